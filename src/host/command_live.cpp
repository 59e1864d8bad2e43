/*
 * Runs an effect as a JACK client until a signal, the server or the end of a played file stops it.
 * runLive() checks the options, joins the server, builds the engine, and then waits in a loop that
 * a pipe can wake. Session passes each period's port buffers to the engine and turns the server's
 * notifications into flags the loop reads. Order matters: ports are added and the engine started
 * before the client is activated, and the client is deactivated before the engine finishes, so no
 * callback meets an engine that is half set up or being taken down.
 */
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "commands.h"
#include "console.h"
#include "ending_signals.h"
#include "failure.h"
#include "file_names.h"
#include "file_types.h"
#include "handlers.h"
#include "jack_client.h"
#include "live.h"
#include "messages.h"

namespace morvek::host {

namespace {

using Clock = std::chrono::steady_clock;

// How often the status line is redrawn, and the flags of the session
// looked at: the audio thread cannot wake the program's own thread (that
// would be a system call), the server's notifications and the signals do.
constexpr int kLookMs = 100;

// Port names for n channels: _l and _r for two, numbered otherwise.
std::vector<std::string> channelNames(int n)
{
    // One channel is numbered too, giving "in_1"; zero channels give an empty list.
    if (n == 2)
        return {"l", "r"};
    std::vector<std::string> names;
    for (int k = 1; k <= n; ++k)
        names.push_back(std::to_string(k));
    return names;
}

// Touches only a to z, whatever the locale: "l" becomes "L" and "2" stays as it is.
std::string upper(std::string s)
{
    for (char& c : s)
        c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    return s;
}

// The session as the server sees it: the ports' buffers handed to the
// engine each period, and what the server says between periods.
class Session : public JackListener {
public:
    // Holds references and a borrowed descriptor: the client, the engine and the pipe must outlive
    // the session.
    Session(JackClient& client, LiveEngine& engine, int wakeFd) : client_(client), engine_(engine), wakeFd_(wakeFd) {}

    // Must be called before the client is activated, because process() walks these vectors without
    // a lock. A played file replaces the inputs, so no input ports are made then. For a stereo
    // effect "Morvek" the first input is in_l, shown as "Morvek in L".
    void addPorts(const std::string& pretty)
    {
        const std::vector<std::string> ins = engine_.playing() ? std::vector<std::string>{}
                                                               : channelNames(engine_.inChannels());
        for (const std::string& c : ins) {
            inNames_.push_back("in_" + c);
            inPorts_.push_back(client_.addPort("in_" + c, true, pretty + " in " + upper(c)));
        }
        for (const std::string& c : channelNames(engine_.outChannels())) {
            outNames_.push_back("out_" + c);
            outPorts_.push_back(client_.addPort("out_" + c, false, pretty + " out " + upper(c)));
        }
        // Sized once here, so that process() only fills the slots and allocates nothing on the
        // audio thread.
        inBuffers_.assign(inPorts_.size(), nullptr);
        outBuffers_.assign(outPorts_.size(), nullptr);
    }

    const std::vector<std::string>& inNames() const { return inNames_; }
    const std::vector<std::string>& outNames() const { return outNames_; }

    void process(uint32_t frames) noexcept override
    {
        // JACK's buffer pointers hold for the current period only, so they are fetched anew on
        // each call.
        for (size_t i = 0; i < inPorts_.size(); ++i)
            inBuffers_[i] = static_cast<const float*>(jack_port_get_buffer(inPorts_[i], frames));
        for (size_t i = 0; i < outPorts_.size(); ++i)
            outBuffers_[i] = static_cast<float*>(jack_port_get_buffer(outPorts_[i], frames));
        engine_.process(inBuffers_.data(), outBuffers_.data(), frames);
    }

    void periodChanged(uint32_t frames) noexcept override
    {
        // A notice of the period already in use leaves the engine alone.
        if (static_cast<int>(frames) == engine_.period())
            return;
        // An exception leaving a noexcept callback would end the program, so it is stored and
        // rethrown by runLive() on its own thread.
        try {
            engine_.resize(static_cast<int>(frames));
        } catch (...) {
            failed(std::current_exception());
        }
    }

    void rateChanged(uint32_t rate) noexcept override
    {
        if (static_cast<int>(rate) == engine_.rate())
            return;
        // A file plays, and a recording is written, at one rate: the session
        // ends there. Otherwise the effect is retuned.
        if (engine_.playing() || engine_.recording()) {
            // Any nonzero value is the flag that ends the loop, and also the number its messages
            // report.
            newRate_ = static_cast<int>(rate);
            wake();
            return;
        }
        try {
            engine_.retune(static_cast<int>(rate));
        } catch (...) {
            failed(std::current_exception());
        }
    }

    // Relaxed order is enough: the count guards no other data.
    void xrun() noexcept override { xruns_.fetch_add(1, std::memory_order_relaxed); }

    void serverGone() noexcept override
    {
        // The client is marked before the flag is set, so whoever sees gone_ finds the client
        // already marked.
        client_.markGone();
        gone_ = true;
        wake();
    }

    long long xruns() const { return xruns_.load(std::memory_order_relaxed); }
    bool gone() const { return gone_; }
    int newRate() const { return newRate_; }
    bool failedNow() const { return hasFailure_; }
    std::exception_ptr failure() const { return failure_; }

private:
    void wake()
    {
        const char byte = 1;
        // The pipe does not block: if it is full the write fails at once, and the bytes already
        // waiting wake the loop anyway, so the result can be ignored.
        const ssize_t ignored = write(wakeFd_, &byte, 1);
        (void)ignored;
    }

    void failed(std::exception_ptr e)
    {
        // The exchange lets in the first failure alone; later ones are dropped.
        if (!hasFailure_.exchange(true)) {
            failure_ = e;
            wake();
        }
    }

    JackClient& client_;
    LiveEngine& engine_;
    int wakeFd_;
    std::vector<jack_port_t*> inPorts_, outPorts_;
    std::vector<std::string> inNames_, outNames_;
    std::vector<const float*> inBuffers_;
    std::vector<float*> outBuffers_;
    // These are written by the server's callbacks and read by the session's loop.
    std::atomic<long long> xruns_{0};
    std::atomic<bool> gone_{false}, hasFailure_{false};
    std::atomic<int> newRate_{0};
    std::exception_ptr failure_;
};

// A pipe the signals and the server's notifications wake the session's
// loop through.
class WakePipe {
public:
    WakePipe()
    {
        // Non-blocking serves both ends: a writer never stalls, and the draining read in wait()
        // stops once the pipe is empty.
        if (pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0)
            fail(Exit::processing, "cannot make a pipe");
    }
    ~WakePipe()
    {
        close(fds_[0]);
        close(fds_[1]);
    }
    // A copy would close the same two descriptors a second time.
    WakePipe(const WakePipe&) = delete;
    WakePipe& operator=(const WakePipe&) = delete;
    int writeEnd() const { return fds_[1]; }
    // Waits for a byte, at most ms milliseconds, and takes what came.
    void wait(int ms)
    {
        pollfd p{fds_[0], POLLIN, 0};
        // The result is not needed: after a timeout or an interruption the read below finds
        // nothing, and the caller looks at its flags either way.
        poll(&p, 1, ms);
        char buf[64];
        // Takes all waiting bytes, so several wakes count as one; a byte left behind would make
        // the next poll return at once.
        while (read(fds_[0], buf, sizeof buf) > 0) {
        }
    }

private:
    int fds_[2];
};

// The client active while it lives: deactivated before the session's
// engine goes, also on a failure.
class Activation {
public:
    explicit Activation(JackClient& client) : client_(client) { client_.activate(); }
    // runLive() also deactivates the client itself when the loop ends, so in that case this is the
    // second call.
    ~Activation() { client_.deactivate(); }
    Activation(const Activation&) = delete;
    Activation& operator=(const Activation&) = delete;

private:
    JackClient& client_;
};

// The ports named on the command line, or the physical ones with
// --connect; checked before the client starts.
std::vector<std::string> peers(JackClient& client, const std::vector<std::string>& named, bool connect, bool sends,
                               const char* option, size_t ports)
{
    // Two --in for an effect with one input are refused here, before anything is connected.
    if (named.size() > ports)
        fail(Exit::usage, "%s is given %zu times, and the client has %zu %s (see 'morvek live --help')", option,
             named.size(), ports, sends ? "inputs" : "outputs");
    for (const std::string& p : named)
        client.checkPort(p, sends, option);
    // Named ports win over --connect for their own direction only: with --in and --connect, the
    // outputs still go to the physical ports. Without either, the list is empty and nothing is
    // connected.
    if (!named.empty() || !connect)
        return named;
    std::vector<std::string> physical = client.physicalPorts(sends);
    // One output is heard on both speakers.
    if (!sends && ports == 1 && physical.size() > 2)
        physical.resize(2);
    return physical;
}

std::string listed(const std::vector<std::string>& names)
{
    std::string s;
    for (const std::string& n : names)
        s += (s.empty() ? "" : ", ") + n;
    return s.empty() ? "none" : s;
}

}  // namespace

// Option mistakes are reported before the program joins the server. A session ended by a lost
// server or a changed rate still prints its summary, and then fails.
void runLive(const LiveOptions& o)
{
    if (o.loop && o.play.empty())
        fail(Exit::usage, "--loop repeats the file --play names: give --play FILE (see 'morvek live --help')");
    if (!o.play.empty() && !o.ins.empty())
        fail(Exit::usage, "--in connects the inputs, which --play replaces with the file: give one of them");
    if (o.record == "-")
        fail(Exit::usage, "--record -: a recording is written to a file, not to standard output");
    std::string recordType;
    if (!o.record.empty()) {
        recordType = outputType(o.record, "");
        refuseFolder(o.record);
        formatForType(recordType, o.record);
        if (!o.play.empty() && o.play != "-")
            refuseSameFile(o.play, o.record);
    }

    // Declared first and so destroyed last, since the session and the signal diversion both write
    // into it.
    WakePipe wake;
    // The server's threads, and the reader's and writer's, never take the
    // ending signals: they come to the session's loop.
    std::optional<EndingSignalsHeld> held(std::in_place);
    JackClient client(o.name);
    const int rate = static_cast<int>(client.rate()), period = static_cast<int>(client.period());

    SF_INFO info{};
    InputFile file;
    const std::string playShown = shownName(o.play, false);
    if (!o.play.empty()) {
        file = openInput(o.play, info);
        // Nothing here converts the rate, so a file at 44100 Hz is refused on a server at 48000
        // Hz.
        if (info.samplerate != rate)
            fail(Exit::input, "%s: is at %d Hz, and the JACK server '%s' runs at %d Hz: a file plays at the "
                 "server's rate (convert it, or run the server at %d Hz)", playShown.c_str(), info.samplerate,
                 jackServerName().c_str(), rate, info.samplerate);
    }
    // Zero channels stands for no file: the engine then takes its input from the ports.
    LiveEngine engine(o.plugin, o.play.empty() ? 0 : info.channels, playShown, rate, period);
    const std::string effectName = engine.front().text(effGetEffectName);
    const std::string vendor = engine.front().text(effGetVendorString);
    if (!o.record.empty()) {
        SF_INFO out{};
        out.samplerate = rate;
        out.channels = engine.outChannels();
        // With no file to follow, the format passed on is a WAV of 32-bit floats; otherwise it is
        // that of the played file.
        out.format = outputFormat(o.record, recordType, o.play.empty() ? SF_FORMAT_WAV | SF_FORMAT_FLOAT : info.format,
                                  0, rate, out.channels);
        // The tags are read here, before the file is moved into the engine below.
        engine.record(std::make_unique<AtomicOutput>(o.record, out, Dither::none, file.tags), o.record);
    }
    if (!o.play.empty())
        engine.play(std::move(file), info, playShown, o.loop);

    Session session(client, engine, wake.writeEnd());
    session.addPorts(effectName.empty() ? "morvek" : effectName);
    // JACK may give a client another name than the one asked for, so full port names are built
    // from the name it reports.
    const std::string me = client.name();
    const std::vector<std::string> sources =
        peers(client, o.ins, o.connect && o.play.empty(), true, "--in", session.inNames().size());
    const std::vector<std::string> sinks = peers(client, o.outs, o.connect, false, "--out", session.outNames().size());
    client.listen(session);
    engine.start();
    setDoing("running live as the JACK client " + me);
    const EndingSignalsDiverted diverted(wake.writeEnd());  // the ending signals to the wake pipe
    const Activation active(client);
    // Released only once the diversion is in place and the threads are started, so a signal that
    // arrived during the start reaches the pipe.
    held.reset();
    // JACK connects ports only of active clients, hence after the activation. Pairing stops at the
    // shorter list, leaving surplus capture ports alone.
    for (size_t i = 0; i < sources.size() && i < session.inNames().size(); ++i)
        client.connect(sources[i], me + ":" + session.inNames()[i]);
    // The index stops at the last output, so a mono effect feeds both speakers: min(0, 0) and
    // min(1, 0) are both port 0.
    for (size_t i = 0; i < sinks.size(); ++i)
        client.connect(me + ":" + session.outNames()[std::min(i, session.outNames().size() - 1)], sinks[i]);

    std::printf("running \"%s\" by \"%s\" as the JACK client %s on the server '%s' at %d Hz, %d frames per period%s; "
                "inputs %s; outputs %s%s%s%s%s\n",
                escaped(effectName).c_str(), escaped(vendor).c_str(), me.c_str(), jackServerName().c_str(), rate,
                period, engine.routing().note.c_str(), o.play.empty() ? listed(session.inNames()).c_str() : "the file",
                listed(session.outNames()).c_str(), o.play.empty() ? "" : "; playing ",
                o.play.empty() ? "" : (escaped(playShown) + (o.loop ? " in a loop" : "")).c_str(),
                o.record.empty() ? "" : "; recording into ", escaped(o.record).c_str());
    flushStdout();

    const auto started = Clock::now();
    // The line redraws itself with control sequences, so it is left out when standard error is not
    // a terminal.
    const bool status = !o.quiet && isatty(STDERR_FILENO);
    for (;;) {
        wake.wait(kLookMs);
        if (divertedSignal() || session.gone() || session.newRate() || session.failedNow() || engine.playedThrough() ||
            engine.threadFailed())
            break;
        if (status) {
            const double at = std::chrono::duration<double>(Clock::now() - started).count();
            tell("\r\033[K%s  %d Hz  %d frames  load %.1f%%  xruns %lld  underruns %lld  in %s  out %s", clock(at).c_str(),
                 engine.rate(), engine.period(), static_cast<double>(client.cpuLoad()), session.xruns(),
                 engine.underruns(), dbfs(engine.takePeakIn()).c_str(), dbfs(engine.takePeakOut()).c_str());
        }
    }
    // Taken before the shutdown, so the time spent finishing the recording is not counted.
    const double ran = std::chrono::duration<double>(Clock::now() - started).count();
    if (status)
        tell("\r\033[K");
    // Stops the callbacks first, so process() can't run while the engine finishes.
    client.deactivate();
    if (session.failedNow()) {
        engine.finish(false);
        std::rethrow_exception(session.failure());
    }
    // The recording is kept whole whatever ended the session.
    engine.finish(true);

    // The signal is tested first and wins if several causes coincide; a lost server still makes
    // the run fail further down.
    std::string why;
    if (const int sig = divertedSignal())
        why = std::string("stopped by ") + signalName(sig);
    else if (session.gone())
        why = "the server went away";
    else if (session.newRate())
        why = "the server changed its rate to " + std::to_string(session.newRate()) + " Hz";
    else
        why = "the file played through";
    std::string recorded;
    if (!o.record.empty()) {
        char buf[64];
        // 96000 frames at 48000 Hz give "2.00 s". The starting rate is the right divisor, since a
        // change of rate ends a session that records.
        std::snprintf(buf, sizeof buf, "; recorded %.2f s into ", static_cast<double>(engine.recorded()) / rate);
        recorded = buf + escaped(o.record);
    }
    std::printf("ran %s through \"%s\" by \"%s\" at %d Hz, %d frames per period: %s; %lld xrun%s, %lld underrun "
                "frame%s; peak in %s, out %s%s\n",
                clock(ran).c_str(), escaped(effectName).c_str(), escaped(vendor).c_str(), engine.rate(),
                engine.period(), why.c_str(), session.xruns(), session.xruns() == 1 ? "" : "s", engine.underruns(),
                engine.underruns() == 1 ? "" : "s", dbfs(engine.peakIn()).c_str(), dbfs(engine.peakOut()).c_str(),
                recorded.c_str());
    flushStdout();
    if (session.gone())
        fail(Exit::server, "JACK server '%s': went away after %s%s", jackServerName().c_str(), clock(ran).c_str(),
             o.record.empty() ? "" : "; what was recorded until then was kept");
    // rateChanged() sets this only while playing or recording, so with no file played it must be a
    // recording.
    if (session.newRate())
        fail(Exit::server, "JACK server '%s': changed its rate from %d to %d Hz, which a %s cannot follow%s",
             jackServerName().c_str(), rate, session.newRate(), o.play.empty() ? "recording" : "file played",
             o.record.empty() ? "" : "; what was recorded until then was kept");
}

}  // namespace morvek::host
