/*
 * Scans a module in a child process and prints what its effect tells about itself. The child notes
 * each step in shared memory before taking it, and the parent gathers the child's output until
 * that closes or the deadline passes. The parent then ends or awaits the child, and turns a
 * timeout or a crash into a failure naming the last step noted.
 */
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include "child_process.h"
#include "commands.h"
#include "ending_signals.h"
#include "failure.h"
#include "handlers.h"
#include "loader.h"
#include "messages.h"
#include "platform.h"
#include "shared_memory.h"

namespace morvek::host {

namespace {

// What the scan is doing, in memory shared with the scanning child, so
// that a crash can be told with its step.
struct ScanStep {
    char text[64];
};
// Null except during runInfo; it has to be set before the child starts, as a forked child inherits
// its value.
ScanStep* scanStep = nullptr;

// Call it before the work it names, so that what a crash leaves behind is the step under way. Text
// beyond 63 characters is cut.
void step(const char* what)
{
    if (scanStep)
        std::snprintf(scanStep->text, sizeof scanStep->text, "%s", what);
}

void scan(const std::string& path)
{
    step("loading it");
    Module module(path);
    step("calling its entry point");
    Instance inst(module, Instance::Use::scan);
    step("reading its descriptor and texts");
    const AEffect* e = inst.effect();
    std::printf("module:      %s\n", path.c_str());
    std::printf("effect:      \"%s\"\n", inst.text(effGetEffectName).c_str());
    std::printf("vendor:      \"%s\"\n", inst.text(effGetVendorString).c_str());
    std::printf("product:     \"%s\"\n", inst.text(effGetProductString).c_str());
    std::printf("unique ID:   '%s' (0x%08x)\n", idChars(e->uniqueID).c_str(),
                static_cast<unsigned>(e->uniqueID));
    std::printf("version:     %d\n", e->version);
    std::printf("inputs:      %d\n", e->numInputs);
    std::printf("outputs:     %d\n", e->numOutputs);
    if (e->numInputs == 0)
        std::printf("kind:        an instrument: no audio inputs, %d output%s (render needs an effect)\n",
                    e->numOutputs, e->numOutputs == 1 ? "" : "s");
    else
        std::printf("kind:        an effect\n");
    std::printf("flags:       0x%x (%s)\n", static_cast<unsigned>(e->flags), describeFlags(e->flags).c_str());
    std::printf("programs:    %d\n", e->numPrograms);
    std::printf("parameters:  %d\n", e->numParams);
    std::printf("latency:     %d frames\n", e->initialDelay);
    step("opening it");
    const intptr_t opened = inst.dispatch(effOpen);
    step("setting the rate");
    const intptr_t rated = inst.dispatch(effSetSampleRate, 0, 0, nullptr, 48000.0f);
    std::printf("open:        %ld\n", static_cast<long>(opened));
    std::printf("rate 48 kHz: %ld\n", static_cast<long>(rated));
    // Noted last because inst and then module are destroyed on return, and a crash or hang in
    // there belongs to this step.
    step("closing it");
}


// The limit for the whole scan, not for each step.
constexpr int kScanSeconds = 10;

}  // namespace

// Scans the module in a child process, as DAWs' scanners do: a module that
// crashes, hangs or ends the program while being scanned is reported on one
// line, and what it printed is shown only when the scan succeeded.
int runInfo(const std::string& path)
{
    const SharedMemory<ScanStep> shared;
    if (!shared.get())
        fail(Exit::module, "%s: cannot be scanned (%s)", path.c_str(), std::strerror(errno));
    scanStep = shared.get();
    // Declared after shared and so destroyed before it: the pointer is cleared while the memory
    // still exists, also when fail() throws.
    struct Unshared {
        ~Unshared() { scanStep = nullptr; }
    } unshared;
    step("starting");
    // Both paths end the process, so a child does not run on into the parent's code below.
    auto body = [&path] {
        markScanning();
        try {
            scan(path);
            std::fflush(stdout);
        } catch (const Failure& f) {
            std::fflush(stdout);
            tell("morvek: error: %s\n", escaped(f.what()).c_str());
            endProcessNow(static_cast<int>(f.code()));
        }
        std::fflush(stdout);
        endProcessNow(0);
    };
    // The scan started on Windows, where a child is the program started again.
    if (childTask("scan") >= 0)
        body();
    ChildProcess child;
    // Standard error is not captured: the child's error line goes straight out, and ignored merely
    // fills drain's second parameter.
    if (const int error = child.start("scan", 0, false, [] {}, body))
        fail(Exit::module, "%s: cannot be scanned (%s)", path.c_str(), std::strerror(error));
    std::string text, ignored;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kScanSeconds);
    bool timedOut = false;
    for (;;) {
        // Worked out anew each turn, in whole milliseconds: with 400 left the wait below lasts at
        // most 400, with 5000 left at most 1000.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) {
            timedOut = true;
            break;
        }
        if (!child.drain(text, ignored))
            break;
        ChildProcess::awaitAny({&child}, static_cast<int>(std::min<long long>(left, 1000)));
    }
    // Must come before the wait, which has no time limit and would last as long as a hung module.
    if (timedOut)
        child.kill();
    const ChildEnd end = *child.wait(false);
    // Copied once the child has ended, when it can no longer change the text.
    const std::string during = scanStep->text;
    // Tested before crashed, since a child killed here may count as ended by a signal.
    if (timedOut)
        fail(Exit::module, "%s: did not answer within %d s while %s", path.c_str(), kScanSeconds, during.c_str());
    if (end.crashed)
        fail(Exit::module, "%s: crashed with %s while %s", path.c_str(), end.how.c_str(), during.c_str());
    if (end.code != 0)
        return end.code;  // the child has said why
    // Written by size, so a zero byte in a module's text does not cut the output short.
    std::fwrite(text.data(), 1, text.size(), stdout);
    return 0;
}

}  // namespace morvek::host
