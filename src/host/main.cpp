// morvek: renders audio files through a VST 2.x effect, shows what a host
// learns of an effect, measures effects, and plays the built-in demo
// through Morvek.
#include <string>
#include <vector>

#include "command_line.h"
#include "handlers.h"
#include "platform.h"

int main(int argc, char** argv)
{
    morvek::host::setUpStreams();
    morvek::host::installHandlers();
    std::vector<std::string> args = morvek::host::programArguments(argc, argv);
    std::vector<char*> pointers;
    for (std::string& a : args)
        pointers.push_back(a.data());
    pointers.push_back(nullptr);
    const int code = morvek::host::runCommandLine(static_cast<int>(args.size()), pointers.data());
    morvek::host::markFinished();
    return code;
}
