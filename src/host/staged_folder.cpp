/*
 * Collects named texts in memory and puts them on disk in commit(), which takes one of two routes.
 * Into an existing folder, the texts go to StagedFile objects that are published after all are
 * flushed. For a new one, a hidden sibling folder is filled, synced and renamed. What the second
 * route has made is kept in written_, staging_ and made_, which the destructor uses to undo a
 * failed commit and which a successful rename empties.
 */
#include "staged_folder.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "delivered.h"
#include "ending_signals.h"
#include "failure.h"
#include "file_names.h"
#include "platform.h"
#include "staged_file.h"
#include "staged_names.h"

namespace morvek::host {

namespace {

// Writes all of text; throws Failure(Exit::output) naming path.
void writeText(int fd, const std::string& text, const std::string& path)
{
    for (size_t done = 0; done < text.size();) {
        const long long n = writeSome(fd, text.data() + done, text.size() - done);
        // Interrupted before writing anything, so the same bytes are tried again.
        if (n < 0 && errno == EINTR)
            continue;
        // Zero counts as failure too, since done would not advance and the loop would not end.
        if (n <= 0)
            fail(Exit::output, "%s: cannot be written (%s)", path.c_str(),
                 n < 0 ? std::strerror(errno) : "only part of it was written");
        done += static_cast<size_t>(n);
    }
}

}  // namespace

StagedFolder::StagedFolder(std::string folder) : folder_(std::move(folder))
{
    // "out/" is "out": its parent is where a new one is made.
    while (folder_.size() > 1 && folder_.back() == '/')
        folder_.pop_back();
}

StagedFolder::~StagedFolder()
{
    // Finds nothing to remove after a successful commit.
    removeStaged();
}

void StagedFolder::add(const std::string& name, std::string text)
{
    files_.emplace_back(name, std::move(text));
}

void StagedFolder::commit()
{
    PathStatus st;
    const int error = pathStatus(folder_, st);
    if (error == 0) {
        if (!st.folder)
            fail(Exit::output, "%s: the folder cannot be made (not a folder)", folder_.c_str());
        intoExisting();
    } else if (error == ENOENT) {
        // Only a missing folder is made; another error, such as denied access, fails below.
        intoNew();
    } else {
        fail(Exit::output, "%s: the folder cannot be made (%s)", folder_.c_str(), std::strerror(error));
    }
}

void StagedFolder::intoExisting()
{
    std::vector<std::unique_ptr<StagedFile>> staged;
    for (const auto& [name, text] : files_) {
        const std::string path = folder_ + "/" + name;
        staged.push_back(std::make_unique<StagedFile>(path, 0644));
        writeText(staged.back()->fd(), text, path);
    }
    // A second pass, so that every text is written and flushed before the first file takes its
    // name: a full disk is met while the folder is unchanged.
    for (const auto& f : staged) {
        refuseFolder(f->target());
        f->flush();
    }
    const EndingSignalsHeld held;
    for (const auto& f : staged)
        f->publish();
}

// Recurses upwards until a folder exists, then makes the missing ones on the way back: with only
// "a" there, "a/b/c" makes "a/b" first.
void StagedFolder::makeMissing(const std::string& folder)
{
    PathStatus st;
    const int error = pathStatus(folder, st);
    if (error == 0) {
        if (!st.folder)
            fail(Exit::output, "%s: the folder cannot be made (%s is not a folder)", folder_.c_str(), folder.c_str());
        return;
    }
    if (error != ENOENT)
        fail(Exit::output, "%s: the folder cannot be made (%s)", folder_.c_str(), std::strerror(error));
    makeMissing(folderOf(folder));
    if (const int made = makeFolder(folder))
        fail(Exit::output, "%s: the folder cannot be made (%s)", folder_.c_str(), std::strerror(made));
    made_.push_back(folder);
    rememberFolder(folder);  // (where there is no room, a signal may leave an empty folder)
}

void StagedFolder::intoNew()
{
    const std::string parent = folderOf(folder_);
    makeMissing(parent);
    staging_ = hiddenName(parent);
    if (const int error = makeFolder(staging_)) {
        // Nothing was made under this name, so the destructor must not try to remove it.
        staging_.clear();
        fail(Exit::output, "%s: the folder cannot be made (%s)", folder_.c_str(), std::strerror(error));
    }
    if (!rememberFolder(staging_))
        fail(Exit::output, "%s: the folder cannot be made (too many files are being written)", folder_.c_str());
    for (const auto& [name, text] : files_) {
        const std::string path = staging_ + "/" + name, shown = folder_ + "/" + name;
        // Remembered before it is created, so a signal in between cannot leave an unknown file.
        // The table has 32 slots and the staging folder takes one, so at most 31 files fit.
        if (!rememberName(path))
            fail(Exit::output, "%s: cannot be written (too many files are being written)", shown.c_str());
        // O_EXCL makes a name added twice fail here instead of overwriting the first text.
        const int fd = openFile(path, O_CREAT | O_EXCL | O_WRONLY, 0644);
        if (fd < 0) {
            forgetName(path);
            fail(Exit::output, "%s: cannot be written (%s)", shown.c_str(), std::strerror(errno));
        }
        // Listed only once created, so removeStaged() deletes only files made here.
        written_.push_back(path);
        // Closes the descriptor when writeText() or fail() throws as well as at the end of each
        // round.
        struct Closed {
            int fd;
            ~Closed() { close(fd); }
        } closed{fd};
        writeText(fd, text, shown);
        if (const int synced = syncFile(fd))
            fail(Exit::output, "%s: write failed (%s)", shown.c_str(), std::strerror(synced));
    }
    syncFolder(staging_);
    int error = 0;
    {
        // Renamed and counted, or neither, whatever signal comes.
        const EndingSignalsHeld held;
        if ((error = renamePath(staging_, folder_)) == 0) {
            for (const std::string& path : written_)
                forgetName(path);
            forgetName(staging_);
            for (const std::string& folder : made_)
                forgetName(folder);
            written_.clear();
            made_.clear();
            staging_.clear();
            delivered().files += static_cast<int>(files_.size());
        }
    }
    // Raised after the signals are released; the lists are still filled, so the destructor cleans
    // up.
    if (error)
        fail(Exit::output, "%s: the folder cannot be made (%s)", folder_.c_str(), std::strerror(error));
    syncFolder(parent);
}

void StagedFolder::removeStaged()
{
    // Files go first, because a folder must be empty to be removed; made_ is then walked
    // backwards, inner folders before outer.
    for (const std::string& path : written_) {
        removeFileNow(path.c_str());
        forgetName(path);
    }
    if (!staging_.empty()) {
        removeFolderNow(staging_.c_str());
        forgetName(staging_);
    }
    for (auto folder = made_.rbegin(); folder != made_.rend(); ++folder) {
        removeFolderNow(folder->c_str());
        forgetName(*folder);
    }
}

}  // namespace morvek::host
