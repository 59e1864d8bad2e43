// Files that appear in a folder together, or not at all.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace morvek::host {

// Files given to a folder together: a folder that does not exist is made
// under a hidden name beside where it goes (with the folders above it that
// are missing), filled, flushed, and renamed into place in one step, so that
// it appears whole; into a folder that exists each file is staged unnamed
// and all are named at once, the signals that end the program held back
// meanwhile. A failure, or a signal, before then leaves no folder (none of
// the folders it made above it either), or the existing one as it was.
class StagedFolder {
public:
    explicit StagedFolder(std::string folder);
    ~StagedFolder();
    StagedFolder(const StagedFolder&) = delete;
    StagedFolder& operator=(const StagedFolder&) = delete;

    void add(const std::string& name, std::string text);

    // Writes and names every file added; throws Failure(Exit::output).
    void commit();

private:
    void intoExisting();
    void intoNew();
    void makeMissing(const std::string& folder);
    void removeStaged();

    std::string folder_;
    std::vector<std::pair<std::string, std::string>> files_;
    std::vector<std::string> made_;  // folders made above the folder, outer first
    std::string staging_;            // the hidden folder, until renamed
    std::vector<std::string> written_;  // the files in it
};

}  // namespace morvek::host
