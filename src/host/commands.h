// The subcommands, each run by a unit of its own (command_render.cpp,
// command_batch.cpp, command_info.cpp, command_analyze.cpp,
// command_demo.cpp, command_live.cpp) once command_line.cpp has parsed the
// command line. Each
// throws Failure for the error line and the exit code of its class.
#pragma once

#include <string>
#include <vector>

#include "render.h"

namespace morvek::host {

// The most renders a batch runs at once.
constexpr int kMostJobs = 256;

// render INPUT OUTPUT: the render, a progress line on a terminal (unless
// quiet), and the summary line.
void runRender(RenderOptions options, bool quiet);

// render --out-dir FOLDER INPUT...: every input rendered into the folder,
// `parallel` at once, each in a process of its own; the exit code.
int runBatch(const std::vector<std::string>& inputs, const std::string& folder, const RenderOptions& base,
             int parallel, bool quiet);

// info PATH: the module scanned in a child process, and what a host
// learns; the exit code (a scan that failed has said why).
int runInfo(const std::string& path);

// analyze: the measurements written into `folder`, and the summary.
void runAnalyze(const std::string& plugin, int rate, const std::string& folder);

// demo DIR: the demo clip and its render through the Morvek module.
void runDemo(const std::string& dir, bool quiet);

// live: the effect as a client of the running JACK server.
struct LiveOptions {
    std::string plugin;
    std::string name = "morvek";      // the client's name
    bool connect = false;             // to the physical ports
    std::vector<std::string> ins, outs;  // ports to connect the client's inputs and outputs to
    std::string play;                 // a file played through the effect instead of the inputs
    bool loop = false;
    std::string record;               // a file the effect's output is recorded into
    bool quiet = false;               // no status line
};
// Runs until the file has played through, an ending signal comes (the
// normal end: exit 0) or the server goes away; a recording is committed
// whole in each case. Throws Failure.
void runLive(const LiveOptions& options);

}  // namespace morvek::host
