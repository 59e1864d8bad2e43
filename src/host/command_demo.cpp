#include <cstdio>

#include "audiofile.h"
#include "commands.h"
#include "default_module.h"
#include "demo.h"
#include "file_names.h"
#include "loader.h"

namespace morvek::host {

void runDemo(const std::string& dir, bool quiet)
{
    requireFolder(dir);
    RenderOptions o;
    o.plugin = defaultPlugin();
    o.input = dir + "/morvek-demo-dry.wav";
    o.output = dir + "/morvek-demo-wet.wav";
    // Load the module first, so that a missing module writes nothing at all.
    { Module probe(o.plugin); }
    writeFloatFile(o.input, demoClip(), 2, kDemoRate);
    runRender(o, quiet);
    std::printf("dry: %s\nwet: %s\n", o.input.c_str(), o.output.c_str());
}

}  // namespace morvek::host
