#include "plugin/bypass.h"

#include "dsp/fpmode.h"

namespace morvek::plugin {

namespace {

// The fade's frames at a rate. Kept out of line and called with the tuning
// mode in force, so that no operation on the rate moves out of it.
__attribute__((noinline)) uint32_t fadeLength(const float* rate)
{
    const double frames = static_cast<double>(*rate) / 100.0;
    if (!(frames < 2147483648.0))
        return uint32_t{1} << 31;
    const uint32_t rounded = static_cast<uint32_t>(frames + 0.5);
    return rounded < 1 ? 1 : rounded;
}

// A fade over n frames of both channels: per frame, first one step of the
// position towards the target, then the frame, which at either end is the
// chain's output (wet, where the frame is written) or the input (dry)
// selected, and between them wet * (1 - x) + dry * x at x = position /
// length, in double. Out of line and called with the audio mode in force.
__attribute__((noinline)) void fade(float* const wet[2], const float (*dry)[Bypass::kChunk], int64_t n,
                                    uint32_t* position, uint32_t length, bool target)
{
    uint32_t p = *position;
    for (int64_t k = 0; k < n; ++k) {
        if (target && p < length)
            ++p;
        else if (!target && p > 0)
            --p;
        for (int c = 0; c < 2; ++c) {
            if (p == 0)
                continue;
            if (p == length) {
                wet[c][k] = dry[c][k];
                continue;
            }
            const double x = static_cast<double>(p) / static_cast<double>(length);
            wet[c][k] = static_cast<float>(static_cast<double>(wet[c][k]) * (1.0 - x) +
                                           static_cast<double>(dry[c][k]) * x);
        }
    }
    *position = p;
}

}  // namespace

void Bypass::clear()
{
    position_ = 0;
    target_ = false;
    pending_.store(-1, std::memory_order_release);
    shown_.store(false, std::memory_order_release);
}

void Bypass::setRate(const Chain& chain)
{
    uint32_t frames;
    {
        TuningFloatMode mode;
        frames = fadeLength(&chain.sampleRate);
    }
    length_ = frames;
    position_ = target_ ? length_ : 0;
}

void Bypass::load(bool bypassed)
{
    shown_.store(bypassed, std::memory_order_release);
    pending_.store(bypassed ? 1 : 0, std::memory_order_release);
}

void Bypass::take()
{
    const int8_t loaded = pending_.exchange(-1, std::memory_order_acq_rel);
    if (loaded >= 0)
        target_ = loaded != 0;
}

void Bypass::set(bool bypassed)
{
    target_ = bypassed;
    shown_.store(bypassed, std::memory_order_release);
}

void Bypass::settle()
{
    take();
    position_ = target_ ? length_ : 0;
}

void Bypass::process(Chain& chain, int64_t n, const float* const in[2], float* const out[2])
{
    for (int64_t done = 0; done < n;) {
        const float* const i[2] = {in[0] + done, in[1] + done};
        float* const o[2] = {out[0] + done, out[1] + done};
        if (position_ == 0 && !target_) {
            chain.process(n - done, i, o);  // processing: the chain's output as it is
            return;
        }
        const int64_t k = n - done < kChunk ? n - done : kChunk;
        for (int c = 0; c < 2; ++c)
            std::memcpy(side_[c], i[c], static_cast<size_t>(k) * sizeof(float));
        if (position_ == length_ && target_) {
            // Bypassed: the chain runs on a copy of the input, whose
            // output is dropped; the input is the output.
            float* const s[2] = {side_[0], side_[1]};
            chain.process(k, s, s);
            for (int c = 0; c < 2; ++c)
                if (o[c] != i[c])
                    std::memmove(o[c], i[c], static_cast<size_t>(k) * sizeof(float));
        } else {
            chain.process(k, i, o);
            AudioFloatMode mode;
            fade(o, side_, k, &position_, length_, target_);
        }
        done += k;
    }
}

}  // namespace morvek::plugin
