/*
 * Runs an effect inside the audio server's periods, fed by the server's inputs or by a file, and
 * optionally records what comes out. A reader thread fills the Player's ring, process() takes
 * frames from it, runs the instances and puts the result into the Recorder's ring, and a writer
 * thread drains that to the output. state_ guards the instances and buffers: 0 is idle, 1 a period
 * under way, 2 a retuning. play() and record() come before start(), and finish() after the audio
 * has stopped, when it passes on the threads' errors and commits the recording.
 */
#include "live.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>

#include "dsp/fpmode.h"
#include "failure.h"
#include "sample_passes.h"
#include "samples.h"

namespace morvek::host {

namespace {

// Frames the reader and the writer move at a time.
constexpr size_t kMove = 8192;

// The reader's and the writer's pause when their ring has no room or
// nothing for them: the audio thread cannot wake them (that would be a
// system call), so they look again, far sooner than the ring runs out.
void pause()
{
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

// The effect held for a retuning: waits for a period under way to end; the
// periods that come meanwhile are silence.
class Retuning {
public:
    // Must not be made on the audio thread within process(): state_ would stay 1 and the loop
    // would never end.
    explicit Retuning(std::atomic<int>& state) : state_(state)
    {
        // A failed exchange overwrites idle with the value it found, so it is set back to 0 before
        // each new try; otherwise the next could succeed against a 1.
        for (int idle = 0; !state_.compare_exchange_weak(idle, 2, std::memory_order_acquire); idle = 0)
            std::this_thread::yield();
    }
    // The release pairs with the acquire in process(), so the next period sees the resized buffers
    // and restarted instances.
    ~Retuning() { state_.store(0, std::memory_order_release); }
    Retuning(const Retuning&) = delete;
    Retuning& operator=(const Retuning&) = delete;

private:
    std::atomic<int>& state_;
};

// The bit pattern of a run's largest magnitude (as the render's passes
// measure peaks: ordered as the magnitudes are).
uint32_t peakBits(const float* v, size_t n)
{
    uint32_t most = 0;
    for (size_t i = 0; i < n; ++i) {
        uint32_t b;
        std::memcpy(&b, &v[i], sizeof b);
        // Clearing the sign bit leaves the magnitude: -0.5 (BF000000) becomes 3F000000, below 1.0
        // (3F800000). Comparing integers also keeps a NaN as the largest, where a float comparison
        // with it would be false.
        b &= 0x7FFFFFFFu;
        most = b > most ? b : most;
    }
    return most;
}

}  // namespace

// The file being played. fill() runs first on the thread that calls start(), then on the reader
// thread; the audio thread touches only the ring, consumed and the two atomics.
struct LiveEngine::Player {
    InputFile file;
    SF_INFO info;
    std::string shown;
    bool loop;
    std::optional<InputReader> reader;
    FrameRing ring;
    std::vector<float> runs, buf;  // a read's channel runs, then its frames
    // Set by the reader at the end of a file it does not loop: the frames
    // it held, then atEnd.
    std::atomic<long long> fileFrames{0};
    std::atomic<bool> atEnd{false};
    long long consumed = 0;  // by the audio thread
    std::exception_ptr error;

    Player(InputFile f, const SF_INFO& i, const std::string& s, bool l)
        : file(std::move(f)), info(i), shown(s), loop(l), ring(kLiveRingFrames, static_cast<size_t>(i.channels)),
          runs(kMove * static_cast<size_t>(i.channels)), buf(kMove * static_cast<size_t>(i.channels))
    {
        reader.emplace(file.get(), info, shown);
    }

    // What fits read into the ring; false once a file not looped has ended.
    bool fill()
    {
        for (;;) {
            const size_t room = ring.writable();
            if (room == 0)
                return true;
            // Never more than the room just seen, which the audio thread can only increase, so the
            // ring.write() below takes all n frames and its result needs no check.
            const size_t n = reader->read(runs.data(), kMove, std::min(room, kMove));
            if (n > 0) {
                interleaveFloats(Runs<const float>{runs.data(), kMove, ring.channels()}, n, buf.data());
                ring.write(buf.data(), n);
                continue;
            }
            // A count that is not positive, or is SF_COUNT_MAX, is no usable length and is passed
            // on as 0.
            const long long total = info.frames > 0 && info.frames < SF_COUNT_MAX ? info.frames : 0;
            refuseShortInput(shown, total, reader->frames());
            // A file without a single frame ends even when looped, as starting it again would spin
            // here forever.
            if (!loop || reader->frames() == 0) {
                fileFrames.store(reader->frames(), std::memory_order_relaxed);
                // Stored last, with release: once the audio thread sees atEnd, it also sees
                // fileFrames and the final frames in the ring.
                atEnd.store(true, std::memory_order_release);
                return false;
            }
            if (sf_seek(file.get(), 0, SEEK_SET) != 0)
                fail(Exit::input, "%s: cannot be played again from its start (it cannot be sought)", shown.c_str());
            reader.emplace(file.get(), info, shown);
        }
    }
};

// The recording being written. The audio thread adds to the ring; drain(), on the writer thread,
// empties it in pieces of at most kMove frames.
struct LiveEngine::Recorder {
    std::unique_ptr<AtomicOutput> out;
    std::string shown;
    FrameRing ring;
    std::vector<float> runs, buf;  // a read's channel runs, then its frames
    long long written = 0;
    std::exception_ptr error;

    Recorder(std::unique_ptr<AtomicOutput> o, const std::string& s, size_t channels)
        : out(std::move(o)), shown(s), ring(kLiveRingFrames, channels), buf(kMove * channels)
    {
    }

    // What the ring holds written out; false when it held nothing.
    bool drain(const std::string& plugin)
    {
        const size_t n = ring.read(buf.data(), kMove);
        if (n == 0)
            return false;
        const size_t samples = n * ring.channels();
        // Checked before the write, so a bad sample stays out of the file. The index counts
        // samples, not frames: with two channels, sample 5 is in frame 2 of this piece, and
        // written adds the frames before it.
        const size_t bad = firstNonFinite(buf.data(), samples);
        if (bad < samples)
            fail(Exit::processing, "%s: the effect produced a non-finite sample (%g) at frame %lld of the recording",
                 plugin.c_str(), static_cast<double>(buf[bad]),
                 written + static_cast<long long>(bad / ring.channels()));
        out->write(buf.data(), static_cast<sf_count_t>(n));
        written += static_cast<long long>(n);
        return true;
    }
};

// One instance is made first because its port counts decide the routing, which in turn decides how
// many more are needed. size() reads routing_, so it comes after. A channels value of 0 or less
// means as many as the effect has inputs.
LiveEngine::LiveEngine(const std::string& plugin, int channels, const std::string& channelsOf, int rate, int period)
    : module_(plugin), channels_(channels), rate_(rate), period_(period)
{
    instances_.push_back(std::make_unique<Instance>(module_));
    if (channels_ <= 0)
        channels_ = front().inputs();
    routing_ = routingFor(channels_, front().inputs(), front().outputs(), channelsOf, plugin);
    while (instances_.size() < routing_.in.size())
        instances_.push_back(std::make_unique<Instance>(module_));
    size(static_cast<size_t>(period));
    for (auto& inst : instances_)
        inst->start(static_cast<float>(rate), period);
}

LiveEngine::~LiveEngine()
{
    // Needed when finish() was not reached: destroying a thread that is still joinable ends the
    // program. Errors the threads kept are dropped here.
    stopThreads_ = true;
    if (reader_.joinable())
        reader_.join();
    if (writer_.joinable())
        writer_.join();
}

// Takes the memory block() works in, so that the audio thread allocates none. Called only from the
// constructor or with the effect held by Retuning.
void LiveEngine::size(size_t frames)
{
    maxBlock_ = frames;
    in_.assign(static_cast<size_t>(channels_), std::vector<float>(frames));
    silence_.assign(frames, 0.0f);
    const size_t outsPer = routing_.out[0].size(), insPer = routing_.in[0].size();
    // Each output of each instance gets its own stretch: 256 frames, 2 outputs and 2 instances
    // make 1024 samples.
    discarded_.assign(frames * outsPer * instances_.size(), 0.0f);
    // Holds the file's frames and later the recorded ones in the same block, so it is sized for
    // the wider: 1 channel in, 2 out and 256 frames need 512 samples.
    interleaved_.assign(frames * static_cast<size_t>(std::max(channels_, routing_.outChannels)), 0.0f);
    inPtrs_.assign(insPer * instances_.size(), nullptr);
    outPtrs_.assign(outsPer * instances_.size(), nullptr);
}

void LiveEngine::play(InputFile file, const SF_INFO& info, const std::string& shown, bool loop)
{
    play_ = std::make_unique<Player>(std::move(file), info, shown, loop);
}

void LiveEngine::record(std::unique_ptr<AtomicOutput> output, const std::string& shown)
{
    record_ = std::make_unique<Recorder>(std::move(output), shown, static_cast<size_t>(routing_.outChannels));
}

void LiveEngine::start()
{
    // The ring is filled before any audio runs. When fill() returns false the whole file is
    // already in it and no reader thread is needed. An error in this first fill goes straight to
    // the caller.
    if (play_ && play_->fill())
        reader_ = std::thread([this] { readFile(); });
    if (record_)
        writer_ = std::thread([this] { writeRecording(); });
}

void LiveEngine::readFile()
{
    try {
        while (!stopThreads_.load(std::memory_order_acquire) && play_->fill())
            pause();
    } catch (...) {
        // An exception leaving a thread's function would end the program, so it is kept for
        // finish() to rethrow; threadFailed_ is raised after it is stored.
        play_->error = std::current_exception();
        threadFailed_.store(true, std::memory_order_release);
    }
}

void LiveEngine::writeRecording()
{
    try {
        for (;;) {
            // (Asked first: once the audio has stopped, the ring then holds
            // all that is left.)
            const bool last = stopThreads_.load(std::memory_order_acquire);
            if (record_->drain(module_.path()))
                continue;
            if (last)
                break;
            pause();
        }
    } catch (...) {
        record_->error = std::current_exception();
        threadFailed_.store(true, std::memory_order_release);
    }
}

void LiveEngine::finish(bool keep)
{
    // The audio must have stopped by now: the writer takes this flag to mean that nothing more
    // enters its ring. The joins also make the error fields readable without a lock.
    stopThreads_.store(true, std::memory_order_release);
    if (reader_.joinable())
        reader_.join();
    if (writer_.joinable())
        writer_.join();
    if (play_ && play_->error)
        std::rethrow_exception(play_->error);
    if (!record_)
        return;
    if (record_->error)
        std::rethrow_exception(record_->error);
    // A recording with gaps counts as a failure and is not committed.
    if (const long long lost = lost_.load())
        fail(Exit::output, "%s: %lld frames of the recording were lost: they were not written out as fast as "
             "they came", record_->shown.c_str(), lost);
    if (keep)
        record_->out->commit();
}

void LiveEngine::resize(int period)
{
    const Retuning held(state_);
    // silence_.size() is the largest period sized for so far. Going from 1024 to 256 keeps the
    // buffers and only lowers maxBlock_; going back to 1024 allocates nothing.
    if (static_cast<size_t>(period) > silence_.size())
        size(static_cast<size_t>(period));
    maxBlock_ = static_cast<size_t>(period);
    for (auto& inst : instances_)
        inst->restart(0.0f, period);
    period_ = period;
}

// The buffers depend on the period alone, so a new rate only restarts the instances, at the block
// size in force.
void LiveEngine::retune(int rate)
{
    const Retuning held(state_);
    for (auto& inst : instances_)
        inst->restart(static_cast<float>(rate), static_cast<int32_t>(maxBlock_));
    rate_ = rate;
}

void LiveEngine::process(const float* const* ins, float* const* outs, size_t frames) noexcept
{
    const AudioFloatMode mode;
    int idle = 0;
    // Tried once and never waited for. During a retuning the period is silent and block() is not
    // run, so the file does not advance and nothing is recorded.
    if (!state_.compare_exchange_strong(idle, 1, std::memory_order_acquire)) {
        for (int ch = 0; ch < routing_.outChannels; ++ch)
            std::memset(outs[ch], 0, frames * sizeof(float));
        silentPeriods_.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    // A period longer than the buffers is cut up: 600 frames with maxBlock_ 256 run as 256, 256
    // and 88.
    for (size_t pos = 0; pos < frames; pos += maxBlock_)
        block(ins, outs, pos, std::min(maxBlock_, frames - pos));
    state_.store(0, std::memory_order_release);
}

void LiveEngine::block(const float* const* ins, float* const* outs, size_t pos, size_t n) noexcept
{
    const size_t channels = static_cast<size_t>(channels_);
    // The effect's input: the file's next frames (silence past its end, and
    // counted silence where the reader fell behind), or the server's.
    size_t recordFrames = n;
    if (play_) {
        Player& p = *play_;
        size_t got = 0;
        if (!playedThrough_.load(std::memory_order_relaxed)) {
            got = p.ring.read(interleaved_.data(), n);
            p.consumed += static_cast<long long>(got);
            // Both tests are needed, as the reader may reach the end while frames still wait in
            // the ring. For a file of 1000 frames in blocks of 256, the fourth block gets 232,
            // consumed reaches 1000, and recordFrames becomes 232, so the recording is as long as
            // the file.
            const bool ended = p.atEnd.load(std::memory_order_acquire) &&
                               p.consumed == p.fileFrames.load(std::memory_order_relaxed);
            if (ended) {
                recordFrames = got;
                playedThrough_.store(true, std::memory_order_release);
            } else if (got < n) {
                underruns_.fetch_add(static_cast<long long>(n - got), std::memory_order_relaxed);
            }
        } else {
            recordFrames = 0;
        }
        for (size_t ch = 0; ch < channels; ++ch) {
            float* run = in_[ch].data();
            for (size_t i = 0; i < got; ++i)
                run[i] = interleaved_[i * channels + ch];
            std::fill(run + got, run + n, 0.0f);
        }
    } else {
        // (Copied: an effect may write into its inputs, and the server's
        // are not the client's to change.)
        for (size_t ch = 0; ch < channels; ++ch)
            std::memcpy(in_[ch].data(), ins[ch] + pos, n * sizeof(float));
    }
    // Measured before the effect runs, since it may overwrite its inputs.
    uint32_t peak = 0;
    for (size_t ch = 0; ch < channels; ++ch)
        peak = std::max(peak, peakBits(in_[ch].data(), n));
    raise(peakInNow_, peak);
    raise(peakIn_, peak);

    // Zeroed again for each block, because an effect may have written into it during the last one.
    std::fill(silence_.begin(), silence_.begin() + static_cast<std::ptrdiff_t>(n), 0.0f);
    const size_t insPer = routing_.in[0].size(), outsPer = routing_.out[0].size();
    for (size_t k = 0; k < instances_.size(); ++k) {
        for (size_t i = 0; i < insPer; ++i) {
            const int ch = routing_.in[k][i];
            // The pointers of all instances lie in one flat array: with 2 inputs each, instance 1
            // has slots 2 and 3. A negative channel marks an input with nothing routed to it.
            inPtrs_[k * insPer + i] = ch < 0 ? silence_.data() : in_[static_cast<size_t>(ch)].data();
        }
        for (size_t i = 0; i < outsPer; ++i) {
            const int ch = routing_.out[k][i];
            // An unrouted output still needs somewhere to write: with 2 outputs each and maxBlock_
            // 256, output 1 of instance 1 starts at sample 768.
            outPtrs_[k * outsPer + i] =
                ch < 0 ? discarded_.data() + (k * outsPer + i) * maxBlock_ : outs[ch] + pos;
        }
        instances_[k]->process(&inPtrs_[k * insPer], &outPtrs_[k * outsPer], static_cast<int32_t>(n));
    }

    const size_t outChannels = static_cast<size_t>(routing_.outChannels);
    peak = 0;
    for (size_t ch = 0; ch < outChannels; ++ch)
        peak = std::max(peak, peakBits(outs[ch] + pos, n));
    raise(peakOutNow_, peak);
    raise(peakOut_, peak);

    // Once the file has played through, recordFrames is 0 and the effect's further output is heard
    // but not recorded.
    if (record_ && recordFrames > 0) {
        for (size_t ch = 0; ch < outChannels; ++ch) {
            const float* run = outs[ch] + pos;
            for (size_t i = 0; i < recordFrames; ++i)
                interleaved_[i * outChannels + ch] = run[i];
        }
        // A full ring takes fewer frames; the rest are dropped and counted, as waiting for the
        // writer would stall the audio.
        const size_t kept = record_->ring.write(interleaved_.data(), recordFrames);
        recorded_.fetch_add(static_cast<long long>(kept), std::memory_order_relaxed);
        if (kept < recordFrames)
            lost_.fetch_add(static_cast<long long>(recordFrames - kept), std::memory_order_relaxed);
    }
}

float LiveEngine::bitsToFloat(uint32_t bits)
{
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

float LiveEngine::take(std::atomic<uint32_t>& peak)
{
    // Read and cleared in one step, so a peak raised by the audio thread at that moment is either
    // returned now or kept for the next call.
    return bitsToFloat(peak.exchange(0, std::memory_order_relaxed));
}

void LiveEngine::raise(std::atomic<uint32_t>& peak, uint32_t bits)
{
    // (Non-finite peaks have bit patterns above every finite one, as wanted.)
    uint32_t now = peak.load(std::memory_order_relaxed);
    // A failed exchange reloads now, so the loop stops as soon as the stored peak is at least
    // bits, and tries again if take() has just cleared it.
    while (bits > now && !peak.compare_exchange_weak(now, bits, std::memory_order_relaxed)) {
    }
}

}  // namespace morvek::host
