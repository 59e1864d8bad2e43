// The command line: the subcommands and their options (CLI11), the help,
// the usage errors, and the subcommand run with what was given.
#pragma once

namespace morvek::host {

// Parses the command line and runs the subcommand it names; its exit code
// (a failure's error line printed on standard error).
int runCommandLine(int argc, char** argv);

}  // namespace morvek::host
