// A live session's audio: an effect run period by period as an audio server
// calls for it, fed by the server's inputs or by a file played through it,
// its output to the server and, when recording, to a file. Free of any
// server's interface, so that its audio thread's work can be run and
// checked on its own.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "audio_input.h"
#include "audiofile.h"
#include "frame_ring.h"
#include "loader.h"
#include "routing.h"

namespace morvek::host {

// Frames the played file's ring and the recording's ring hold each: some
// 5 s at 48 kHz, so that a reader or writer held up that long loses
// nothing. The file's ring is filled before the session starts.
constexpr size_t kLiveRingFrames = size_t{1} << 18;

class LiveEngine {
public:
    // The module's instances, routed as a render routes a file of `channels`
    // channels (named `channelsOf` in a message that they do not fit; 0:
    // as many as the effect has inputs),
    // started at `rate` for periods of `period` frames. Throws Failure.
    LiveEngine(const std::string& plugin, int channels, const std::string& channelsOf, int rate, int period);
    ~LiveEngine();
    LiveEngine(const LiveEngine&) = delete;
    LiveEngine& operator=(const LiveEngine&) = delete;

    const Routing& routing() const { return routing_; }
    int inChannels() const { return channels_; }
    int outChannels() const { return routing_.outChannels; }
    int rate() const { return rate_; }
    int period() const { return period_; }
    Instance& front() { return *instances_.front(); }

    // Before start(): the effect's input is this file (of `channels`
    // channels, at the session's rate) instead of the server's inputs, read
    // on a thread of its own; `loop` repeats it.
    void play(InputFile file, const SF_INFO& info, const std::string& shown, bool loop);
    // Before start(): the effect's output also goes into `output`, written
    // on a thread of its own; `shown` names it in messages.
    void record(std::unique_ptr<AtomicOutput> output, const std::string& shown);

    // The file's ring filled, then the reader and writer threads started.
    // (Made with the ending signals held, the threads never take them.)
    void start();
    // The threads stopped: the reader's, and the writer's once it has
    // written all that was recorded; the recording committed when `keep`.
    // Throws the first failure of either thread (the recording then not
    // committed), also a recording that lost frames.
    void finish(bool keep);

    // The audio thread's work for one period: `ins` are the server's input
    // buffers (inChannels() of them, unread when a file plays), `outs` the
    // output buffers (outChannels()). No allocation, lock or system call.
    // While the effect is being retuned the period is silence.
    void process(const float* const* ins, float* const* outs, size_t frames) noexcept;

    // Off the audio thread, between periods or not: the effect told of a
    // new period or rate (retuned for a rate), waiting for a period under
    // way to end first. Throws Failure.
    void resize(int period);
    void retune(int rate);

    // For the status line and the summary, from any thread.
    bool playedThrough() const { return playedThrough_.load(std::memory_order_acquire); }
    bool threadFailed() const { return threadFailed_.load(std::memory_order_acquire); }
    bool playing() const { return play_ != nullptr; }
    bool recording() const { return record_ != nullptr; }
    long long underruns() const { return underruns_.load(std::memory_order_relaxed); }
    long long recorded() const { return recorded_.load(std::memory_order_relaxed); }
    long long silentPeriods() const { return silentPeriods_.load(std::memory_order_relaxed); }
    // The peaks (linear) since the last call, and since the start.
    float takePeakIn() { return take(peakInNow_); }
    float takePeakOut() { return take(peakOutNow_); }
    float peakIn() const { return bitsToFloat(peakIn_.load(std::memory_order_relaxed)); }
    float peakOut() const { return bitsToFloat(peakOut_.load(std::memory_order_relaxed)); }

private:
    struct Player;
    struct Recorder;

    // Buffers for periods of up to `frames` frames.
    void size(size_t frames);
    void readFile();
    void writeRecording();
    // One block of at most maxBlock_ frames of the period, at `pos`.
    void block(const float* const* ins, float* const* outs, size_t pos, size_t n) noexcept;
    static float bitsToFloat(uint32_t bits);
    static float take(std::atomic<uint32_t>& peak);
    static void raise(std::atomic<uint32_t>& peak, uint32_t bits);

    Module module_;
    std::vector<std::unique_ptr<Instance>> instances_;
    Routing routing_;
    int channels_, rate_, period_;
    size_t maxBlock_ = 0;  // the block size the effect was told of

    // The effect's own buffers: its inputs by channel, silence, and a place
    // for the outputs the routing leaves out; pointer arrays per instance.
    std::vector<std::vector<float>> in_;
    std::vector<float> silence_, discarded_, interleaved_;
    std::vector<float*> inPtrs_, outPtrs_;

    std::unique_ptr<Player> play_;
    std::unique_ptr<Recorder> record_;
    std::thread reader_, writer_;
    std::atomic<bool> stopThreads_{false};
    std::atomic<bool> threadFailed_{false};

    // 0: idle, 1: the audio thread is in a period, 2: being retuned.
    std::atomic<int> state_{0};
    std::atomic<bool> playedThrough_{false};
    std::atomic<long long> underruns_{0}, recorded_{0}, lost_{0}, silentPeriods_{0};
    std::atomic<uint32_t> peakInNow_{0}, peakOutNow_{0}, peakIn_{0}, peakOut_{0};
};

}  // namespace morvek::host
