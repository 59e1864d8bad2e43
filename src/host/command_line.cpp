/*
 * Declares the subcommands and their options to CLI11, parses argv, and runs the handler of the
 * subcommand that was named. The options are bound by reference to local variables and option
 * structs, so those must outlive the parse and hold their final values only after it. Mistakes the
 * parser finds return the usage status at once. Those found afterwards, such as a malformed raw
 * format or a wrong number of files, go through fail() and are caught at the end, where a Failure
 * becomes one error line and its own exit code. Help is answered before any module or file is
 * touched.
 */
#include "command_line.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "commands.h"
#include "console.h"
#include "default_module.h"
#include "failure.h"
#include "file_names.h"
#include "file_types.h"
#include "handlers.h"
#include "messages.h"
#include "platform.h"

namespace morvek::host {

namespace {

// The help's footer: every exit status, its meaning wrapped to 80 columns.
std::string exitStatusFooter()
{
    constexpr size_t kWidth = 80;
    std::string footer = "Exit codes:\n";
    for (const ExitStatus& e : kExitStatuses) {
        // The prefix sets the hanging indent: status 2 gives "  2  ", five characters, so its
        // further lines start with five spaces.
        std::string line = "  " + std::to_string(e.code) + "  ";
        const std::string indent(line.size(), ' ');
        // The first word follows the prefix without a space and is placed even if it is too long,
        // so no line holds the prefix alone.
        bool first = true;
        for (const char* at = e.meaning; *at;) {
            // The last word has no space after it: end is null, the word runs to the terminator,
            // and at lands on the terminator, which ends the loop.
            const char* end = std::strchr(at, ' ');
            const std::string word(at, end ? end : at + std::strlen(at));
            at = end ? end + 1 : at + word.size();
            // The 1 counts the space before the word: a line of 74 takes a word of 5, making
            // exactly 80, while a word of 6 starts a new line.
            if (!first && line.size() + 1 + word.size() > kWidth) {
                footer += line + "\n";
                line = indent + word;
            } else {
                line += (first ? "" : " ") + word;
            }
            first = false;
        }
        // The loop writes a line only when the next word overflows it, so the last one is still
        // pending here.
        footer += line + "\n";
    }
    return footer;
}

// The names, separated by commas.
std::string listed(const std::vector<std::string>& names)
{
    std::string s;
    for (const std::string& name : names)
        s += (s.empty() ? "" : ", ") + name;
    return s;
}

// --raw-format ENCODING:CHANNELS:RATE into the options; a field that is
// wrong, or a number out of its range, is named.
void parseRawFormat(const std::string& text, RenderOptions& ro)
{
    std::vector<std::string> fields;
    // Empty fields are kept: "pcm16::44100" gives three fields, and the empty one is refused later
    // as CHANNELS, while "pcm16:2" gives two and fails the count.
    for (size_t at = 0;;) {
        const size_t colon = text.find(':', at);
        fields.push_back(text.substr(at, colon == std::string::npos ? std::string::npos : colon - at));
        if (colon == std::string::npos)
            break;
        at = colon + 1;
    }
    const std::string shown = escaped(text);
    // The count must be settled before fields[1] and fields[2] are read; this relies on fail() not
    // returning.
    if (fields.size() != 3)
        fail(Exit::usage, "--raw-format %s: expected ENCODING:CHANNELS:RATE, e.g. pcm16:2:44100 (see 'morvek render "
             "--help')", shown.c_str());
    const std::string& enc = fields[0];
    // Zero is the answer for a name that is not known, so it can't stand for an encoding here.
    const int subtype = subtypeNamed(enc);
    if (!subtype)
        fail(Exit::usage, "--raw-format %s: the ENCODING '%s' is not one of %s", shown.c_str(), escaped(enc).c_str(),
             listed(encodingNames()).c_str());
    // A whole number from low to high: digits only (no sign, no space), and
    // one too large for any type is out of range, not wrapped.
    auto number = [&](const std::string& field, const char* name, long long low, long long high) {
        // strtoll alone would take " 2", "+2" and the front of "2x", so the characters are checked
        // first; an empty field is refused too.
        const bool digits = !field.empty() && std::all_of(field.begin(), field.end(), [](char c) {
            return c >= '0' && c <= '9';
        });
        // strtoll sets errno on overflow but never clears it, so an ERANGE left from an earlier
        // call would refuse a good number.
        errno = 0;
        const long long v = digits ? std::strtoll(field.c_str(), nullptr, 10) : -1;
        if (!digits || errno == ERANGE || v < low || v > high)
            fail(Exit::usage, "--raw-format %s: %s must be a whole number from %lld to %lld, not '%s'", shown.c_str(),
                 name, low, high, escaped(field).c_str());
        // The cast loses nothing, since both upper limits passed below, 64 and 10000000, fit an
        // int.
        return static_cast<int>(v);
    };
    // Channels are checked before the rate, so "pcm16:0:0" is reported for its CHANNELS, 0 being
    // outside 1 to 64.
    ro.rawChannels = number(fields[1], "CHANNELS", 1, 64);
    ro.rawRate = number(fields[2], "RATE", 1, 10000000);
    ro.rawSubtype = subtype;
}

}  // namespace

// Help, version and a finished render, demo, live or analyze give 0, while a batch and info return
// the status of their own handler.
int runCommandLine(int argc, char** argv)
{
    CLI::App app{"morvek: render audio files through a VST 2.x effect (by default Morvek), run it live "
                 "on a JACK server, show what an effect is, or hear the built-in demo.",
                 "morvek"};
    app.set_version_flag("--version", std::string("morvek ") + MORVEK_VERSION);
    app.footer(exitStatusFooter());
    // Exactly one subcommand is taken. Once it is, a later word that is also a subcommand's name
    // is an ordinary argument, which lets "morvek help render" pass "render" on as the topic.
    app.require_subcommand(1);
    // The same options on every platform: "/name" is a path (the root of the
    // current drive on Windows), never an option.
    app.allow_windows_style_options(false);

    RenderOptions ro;
    std::string encoding, outDir;
    std::vector<std::string> files;
    // Clamped so that the default obeys the same range as --jobs, even if the processor count is 0
    // or above kMostJobs.
    int jobs = std::clamp(processorCount(), 1, kMostJobs);
    // Shared by render and demo, of which only one can be parsed; live keeps its own flag in
    // LiveOptions.
    bool quiet = false;
    auto* render = app.add_subcommand("render", "Render INPUT through the effect into OUTPUT, or many INPUTs into a folder");
    render->add_option("--plugin", ro.plugin, "The VST 2.x module (default: Morvek beside this program)");
    render->add_option("--block", ro.block, "Frames per audio callback, 1 to 65536")
        ->check(CLI::Range(1, 65536))->default_val(512);
    render->add_option("--encoding", encoding, "Output encoding (default: the input's)")
        ->check(CLI::IsMember(encodingNames()));
    // Held as text while parsing and turned into the enum at dispatch; IsMember lets only the two
    // names through.
    std::string dither = "none";
    render->add_option("--dither", dither,
                       "Dither for integer output: none (the default: every render exact and repeatable) or "
                       "tpdf (triangular, +-1 LSB, from a fixed seed, so renders repeat)")
        ->check(CLI::IsMember({"none", "tpdf"}))->default_val("none");
    render->add_option("--format", ro.format,
                       "Output file type: wav, aiff, flac, ogg, opus, mp3, au, caf, w64, rf64, raw, ... "
                       "(default: OUTPUT's extension; with --out-dir, the input's)");
    // The pointer is kept for --quality, which excludes this option: giving both is a parse error,
    // in either order. The check covers only the widest range, 8 to 320; the narrower limits by
    // sample rate are not tested here.
    auto* bitrate = render->add_option("--bitrate", ro.mp3.kbps,
                                       "MP3 output at this constant bit rate in kbps: 32 to 320 at 32 kHz and "
                                       "up, 8 to 160 at 16 to 24 kHz, 8 to 64 below (default: a variable bit "
                                       "rate, --quality 2)")
                        ->check(CLI::Range(8, 320));
    render->add_option("--quality", ro.mp3.quality,
                       "MP3 output at a variable bit rate of this quality, 0 (best) to 9 (default: 2, about "
                       "190 kbps)")
        ->check(CLI::Range(0, 9))
        ->excludes(bitrate);
    // Only stored during the parse; parseRawFormat() splits and checks it afterwards, inside the
    // block that catches Failure.
    std::string rawFormat;
    render->add_option("--raw-format", rawFormat,
                       "The input is raw samples (from a pipe, say): ENCODING:CHANNELS:RATE, ENCODING one of " +
                           listed(encodingNames()) + " (e.g. pcm16:2:44100)");
    render->add_option("--out-dir", outDir, "Render every INPUT into this existing folder, under its own name");
    render->add_option("-j,--jobs", jobs,
                       "With --out-dir: files rendered at once, each through its own instance (default: the "
                       "number of cores)")
        ->check(CLI::Range(1, kMostJobs));
    render->add_flag("--dry-run", ro.dryRun,
                     "Check the inputs (reading them through, with a render's checks), the outputs and the module "
                     "(load it, open it, set the rate); write nothing");
    render->add_flag("--quiet", quiet, "No progress line");
    render->add_flag("--force", ro.force, "With OUTPUT -: write the audio also when standard output is a terminal");
    // The parser only insists on at least one name. How many are right depends on --out-dir, so
    // that is checked after parsing.
    render->add_option("FILES", files,
                       "INPUT OUTPUT: the audio file to read (WAV, AIFF, FLAC, Ogg, MP3, ...) and the one to write, "
                       "whose extension names its type; with --out-dir, one or more INPUTs")
        ->required();

    std::string infoPath;
    auto* info = app.add_subcommand("info", "Show what a host learns on scanning a VST 2.x module");
    info->add_option("PATH", infoPath, "The module (default: Morvek beside this program)");

    std::string analyzePlugin, analyzeDir = "analysis";
    int analyzeRate = 48000;
    auto* analyzeCmd = app.add_subcommand("analyze", "Measure an effect: response by level, level curve, harmonics");
    analyzeCmd->add_option("--plugin", analyzePlugin, "The VST 2.x module (default: Morvek beside this program)");
    analyzeCmd->add_option("--rate", analyzeRate, "Sample rate in Hz, 8000 to 768000")
        ->check(CLI::Range(8000, 768000))->default_val(48000);
    analyzeCmd->add_option("--out", analyzeDir, "Folder for the plots, tables and summary")->default_val("analysis");

    std::string helpTopic;
    auto* help = app.add_subcommand("help", "Show the help of a subcommand (or of the program)");
    help->add_option("SUBCOMMAND", helpTopic, "render, info, analyze, demo or live");

    std::string demoDir = ".";
    auto* demo = app.add_subcommand("demo", "Render the built-in demo clip through Morvek");
    demo->add_option("DIR", demoDir, "Folder for morvek-demo-dry.wav and morvek-demo-wet.wav")
        ->default_val(".");
    demo->add_flag("--quiet", quiet, "No progress line");

    LiveOptions lo;
    auto* live = app.add_subcommand("live", "Run the effect live, as a client of the running JACK server");
    live->add_option("--plugin", lo.plugin, "The VST 2.x module (default: Morvek beside this program)");
    live->add_option("--name", lo.name, "The client's name on the server (default: morvek)")->default_val("morvek");
    live->add_flag("--connect", lo.connect,
                   "Connect the inputs to the physical capture ports and the outputs to the playback ports "
                   "(those --in and --out do not name)");
    // Without allow_extra_args(false) a vector option would also take the words that follow its
    // value. Each --in takes one port, and the order given is the order in which runLive() pairs
    // them with the inputs.
    live->add_option("--in", lo.ins, "A port to connect the next input to (e.g. system:capture_1); repeatable")
        ->allow_extra_args(false);
    live->add_option("--out", lo.outs, "A port to connect the next output to (e.g. system:playback_1); repeatable")
        ->allow_extra_args(false);
    live->add_option("--play", lo.play,
                     "Play this file through the effect instead of the inputs (at the server's rate); the "
                     "program ends once it has played through");
    live->add_flag("--loop", lo.loop, "With --play: repeat the file until stopped");
    live->add_option("--record", lo.record,
                     "Record the effect's output into this file (its type from the extension), kept whole "
                     "however the program ends");
    live->add_flag("--quiet", lo.quiet, "No status line");

    // The subcommands by name, for the messages.
    const std::vector<CLI::App*> subcommands = app.get_subcommands([](const CLI::App*) { return true; });
    std::string names;
    for (const CLI::App* sub : subcommands)
        names += (names.empty() ? "" : ", ") + sub->get_name();
    // An exact match or null; it serves both the first argument and the topic given to help.
    auto named = [&subcommands](const std::string& name) -> const CLI::App* {
        for (const CLI::App* sub : subcommands)
            if (sub->get_name() == name)
                return sub;
        return nullptr;
    };
    // Tested before parsing so that the message can quote the mistyped word and list the valid
    // ones. Anything starting with '-' is left to the parser, and an empty first argument is
    // refused here.
    if (argc > 1 && argv[1][0] != '-' && !named(argv[1])) {
        tell("morvek: error: '%s' is not a subcommand; they are %s (see 'morvek --help')\n",
             escaped(argv[1]).c_str(), names.c_str());
        return static_cast<int>(Exit::usage);
    }
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // CLI11 reports --help and --version as exceptions with exit code 0; app.exit() prints
        // their text.
        if (e.get_exit_code() == 0)
            return app.exit(e);
        // A mistake within a subcommand points at that subcommand's help.
        std::string where = "morvek --help";
        // A subcommand counts as parsed even when its own options were refused, so "morvek render
        // --block 0" points to "morvek render --help".
        for (const CLI::App* sub : subcommands)
            if (sub->parsed())
                where = "morvek " + sub->get_name() + " --help";
        tell("morvek: error: %s (see '%s')\n", e.what(), where.c_str());
        return static_cast<int>(Exit::usage);
    }
    if (help->parsed()) {
        if (helpTopic.empty()) {
            // (help() itself would show the help of the subcommand given, this one.)
            std::printf("%s", app.get_formatter()->make_help(&app, "morvek", CLI::AppFormatMode::Normal).c_str());
        } else {
            const CLI::App* sub = named(helpTopic);
            if (!sub || sub == help) {
                tell("morvek: error: '%s' is not a subcommand; they are %s (see 'morvek --help')\n",
                     escaped(helpTopic).c_str(), names.c_str());
                return static_cast<int>(Exit::usage);
            }
            // The argument puts the program's name before the subcommand's in the usage line.
            std::printf("%s", sub->help("morvek").c_str());
        }
        flushStdout();
        return 0;
    }

    try {
        if (render->parsed()) {
            // The default is filled in before setModulePath(), so that call and the handler get
            // the same path.
            if (ro.plugin.empty())
                ro.plugin = defaultPlugin();
            ro.subtype = subtypeNamed(encoding);
            ro.dither = dither == "tpdf" ? Dither::tpdf : Dither::none;
            // Counted rather than compared, since an explicit --quality equal to the default could
            // not be told from no option by its value.
            ro.mp3.given = render->count("--bitrate") + render->count("--quality") > 0;
            if (!rawFormat.empty())
                parseRawFormat(rawFormat, ro);
            setModulePath(ro.plugin);
            // With --out-dir all FILES are inputs, so the check for exactly two below must not be
            // reached.
            if (!outDir.empty())
                return runBatch(files, outDir, ro, jobs, quiet);
            // The list has at least one name by now; one alone lacks its output, and three or more
            // without --out-dir would leave it unclear which is the output.
            if (files.size() != 2)
                fail(Exit::usage, "render takes INPUT OUTPUT, or INPUT... --out-dir DIR (see 'morvek render --help')");
            ro.input = files[0];
            ro.output = files[1];
            setDoing("rendering " + shownName(ro.output, true));
            runRender(ro, quiet);
        } else if (info->parsed()) {
            const std::string path = infoPath.empty() ? defaultPlugin() : infoPath;
            setDoing("scanning it");
            setModulePath(path);
            return runInfo(path);
        } else if (demo->parsed()) {
            setDoing("writing the demo into " + demoDir);
            setModulePath(defaultPlugin());
            runDemo(demoDir, quiet);
        } else if (live->parsed()) {
            if (lo.plugin.empty())
                lo.plugin = defaultPlugin();
            setDoing("starting live");
            setModulePath(lo.plugin);
            runLive(lo);
        } else if (analyzeCmd->parsed()) {
            setDoing("analysing into " + analyzeDir);
            setModulePath(analyzePlugin.empty() ? defaultPlugin() : analyzePlugin);
            runAnalyze(analyzePlugin.empty() ? defaultPlugin() : analyzePlugin, analyzeRate, analyzeDir);
        }
    } catch (const Failure& f) {
        // Standard output is flushed first, so that text already printed comes before the error
        // line when both streams go to the same place.
        std::fflush(stdout);
        tell("morvek: error: %s\n", escaped(f.what()).c_str());
        return static_cast<int>(f.code());
    } catch (const std::bad_alloc&) {
        // A fixed literal: no string has to be built here after memory has run out.
        tell("morvek: error: out of memory\n");
        return static_cast<int>(Exit::processing);
    }
    return 0;
}

}  // namespace morvek::host
