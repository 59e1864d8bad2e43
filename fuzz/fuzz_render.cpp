// Audio files a machine makes up, rendered through the program's own code
// path in-process (libsndfile reading, channel mapping, the block loop, the
// writer into a temporary folder): either a clean failure of a documented
// class, or a complete output of the input's length; never a partial output
// file left behind.
#include <dlfcn.h>
#include <sndfile.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "failure.h"
#include "render.h"

namespace fs = std::filesystem;
using morvek::host::Exit;

namespace {

// A broken property: say which, then stop (libFuzzer keeps the input).
#define require(ok) check((ok), #ok, __LINE__)
void check(bool ok, const char* what, int line)
{
    if (!ok) {
        std::fprintf(stderr, "property broken at line %d: %s\n", line, what);
        abort();
    }
}

// This process's own folder, removed when the process ends.
const fs::path& folder()
{
    static char made[4096];  // no destructor: still there when the removal runs
    static const fs::path dir = [] {
        std::string t = (fs::temp_directory_path() / "morvek-fuzz-XXXXXX").string();
        require(t.size() < sizeof made && mkdtemp(t.data()) != nullptr);
        std::memcpy(made, t.c_str(), t.size() + 1);
        std::atexit([] {
            std::error_code ignored;
            fs::remove_all(made, ignored);
        });
        return fs::path(t);
    }();
    return dir;
}

}  // namespace

// The module is instrumented too; kept loaded for the whole run, so that its
// coverage counters stay mapped while each render opens and closes it.
extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    require(dlopen(MORVEK_MODULE_PATH, RTLD_NOW | RTLD_NODELETE) != nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const fs::path in = folder() / "input", outDir = folder() / "out", out = outDir / "output.wav";
    fs::remove_all(outDir);
    fs::create_directories(outDir);
    {
        std::ofstream f(in, std::ios::binary | std::ios::trunc);
        f.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }

    morvek::host::RenderOptions o;
    o.plugin = MORVEK_MODULE_PATH;
    o.input = in.string();
    o.output = out.string();
    o.block = size > 0 ? 1 + data[0] * 37 : 512;
    try {
        const morvek::host::RenderSummary s = morvek::host::render(o);
        // A complete output of the input's length.
        SF_INFO info{};
        SNDFILE* f = sf_open(out.c_str(), SFM_READ, &info);
        require(f != nullptr);
        sf_close(f);
        require(info.frames == s.frames);
        SF_INFO inInfo{};
        SNDFILE* g = sf_open(in.c_str(), SFM_READ, &inInfo);
        require(g != nullptr);
        sf_close(g);
        // (An MP3 opened so is as long as the decoder estimates, which the
        // render does not take: it reads to the last frame.)
        require(inInfo.frames == s.frames || inInfo.frames == SF_COUNT_MAX ||
                (inInfo.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_MPEG);
        require(std::distance(fs::directory_iterator(outDir), fs::directory_iterator{}) == 1);
    } catch (const morvek::host::Failure& failure) {
        // A documented class, and nothing left in the output folder.
        const Exit c = failure.code();
        require(c == Exit::usage || c == Exit::module || c == Exit::input || c == Exit::output ||
                c == Exit::processing);
        require(c != Exit::module);  // the module is always there
        require(fs::is_empty(outDir));
    }
    return 0;
}
