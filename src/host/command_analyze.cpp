#include <cstdio>

#include "analyze.h"
#include "commands.h"
#include "console.h"

namespace morvek::host {

void runAnalyze(const std::string& plugin, int rate, const std::string& folder)
{
    std::printf("%s", analyze(plugin, rate, folder).c_str());
    std::printf("written: %s/{response,levels,harmonics}.{svg,csv}, %s/summary.txt\n", folder.c_str(),
                folder.c_str());
    flushStdout();
}

}  // namespace morvek::host
