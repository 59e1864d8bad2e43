// morvek: renders audio files through a VST 2.x effect, shows what a host
// learns of an effect, measures effects, and plays the built-in demo
// through Morvek.
#include "command_line.h"
#include "handlers.h"

int main(int argc, char** argv)
{
    morvek::host::installHandlers();
    const int code = morvek::host::runCommandLine(argc, argv);
    morvek::host::markFinished();
    return code;
}
