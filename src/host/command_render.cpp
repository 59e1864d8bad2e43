/*
 * Renders one file and prints its summary, with a progress line on standard error only if that is
 * a terminal and quiet was not asked for.
 */
#include <unistd.h>

#include <cstdio>

#include "commands.h"
#include "console.h"
#include "messages.h"
#include "platform.h"

namespace morvek::host {

namespace {

// The progress line on a terminal: percentage, position, speed.
Progress progressLine()
{
    return [](long long done, long long total, int rate, double wall) {
        // 96000 frames at 48000 Hz are 2 s of audio; done in 0.5 s of wall time, that shows as 4x.
        const double at = static_cast<double>(done) / rate;
        const double speed = wall > 0 ? at / wall : 0;
        // Without a positive total there is no percentage to work out, so only position and speed
        // appear.
        if (total > 0)
            tell("\r\033[K%3.0f%%  %s / %s  %.0fx real time",
                 100.0 * static_cast<double>(done) / static_cast<double>(total), clock(at).c_str(),
                 clock(static_cast<double>(total) / rate).c_str(), speed);
        else
            tell("\r\033[K%s  %.0fx real time", clock(at).c_str(), speed);
    };
}

}  // namespace

void runRender(RenderOptions options, bool quiet)
{
    Progress progress;
    const bool showProgress = !quiet && isTerminal(STDERR_FILENO);
    if (showProgress)
        progress = progressLine();
    const RenderSummary s = render(options, progress);
    if (showProgress)
        tell("\r\033[K");
    // With the audio on standard output, the summary goes beside the progress.
    if (options.output == "-") {
        // Printed on standard output, the summary would end up inside the audio.
        tell("%s\n", describe(s).c_str());
        return;
    }
    std::printf("%s\n", describe(s).c_str());
    flushStdout();
}

}  // namespace morvek::host
