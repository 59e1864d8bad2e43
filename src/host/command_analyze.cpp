/*
 * Prints the text the analysis returns, then a line naming its files, and flushes standard output
 * last.
 */
#include <cstdio>

#include "analyze.h"
#include "commands.h"
#include "console.h"

namespace morvek::host {

void runAnalyze(const std::string& plugin, int rate, const std::string& folder)
{
    std::printf("%s", analyze(plugin, rate, folder).c_str());
    std::printf("written: %s\n", analysisFiles(folder).c_str());
    flushStdout();
}

}  // namespace morvek::host
