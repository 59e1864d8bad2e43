// A host that a machine makes up: the fuzz input is read as a script of host
// actions on up to four instances of the module (create, open, set a rate,
// process, an unknown request, close). After every call: no sanitizer
// report, every sample written finite and within [-1, 1], the caller's
// floating-point mode unchanged; at the end nothing leaks. While an instance
// has seen only ordinary blocks at a usable rate, its output must be
// bit-identical to the plain form of the chain run beside it.
#include <xmmintrin.h>

#include <cmath>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "dsp/fpmode.h"
#include "plain_chain.h"
#include "plugin/vst2/vst.h"

extern "C" AEffect* VSTPluginMain(audioMasterCallback);

namespace {

class Script {
public:
    Script(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    bool done() const { return pos_ >= size_; }
    uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }
    uint16_t u16() { return static_cast<uint16_t>(byte() | (byte() << 8)); }
    uint32_t u32() { return u16() | (static_cast<uint32_t>(u16()) << 16); }
    float f32()
    {
        const uint32_t bits = u32();
        float f;
        std::memcpy(&f, &bits, 4);
        return f;
    }

private:
    const uint8_t* data_;
    size_t size_, pos_ = 0;
};

struct Slot {
    AEffect* effect = nullptr;
    plain::Effect reference;
    bool clean = true;  // only ordinary input at a usable rate so far
};

// A broken property: say which, then stop (libFuzzer keeps the input).
#define require(ok) check((ok), #ok, __LINE__)
void check(bool ok, const char* what, int line)
{
    if (!ok) {
        std::fprintf(stderr, "property broken at line %d: %s\n", line, what);
        abort();
    }
}

// Rates at which the plain form's tunings are all comfortably stable, so that
// the module tunes every section exactly as it does: clear of twice the
// highest centre frequency (just above it the float arithmetic of the tuning
// can still land past the edge, which the module refuses to tune), and not
// so high that a tuning rounds to the edge of stability.
bool usable(float rate)
{
    return rate >= 12600.0f && rate <= 1.0e6f;
}

bool ordinary(float x)
{
    return std::isfinite(x) && std::fabs(x) <= 1000.0f;
}

intptr_t host(AEffect*, int32_t, int32_t, intptr_t, void*, float)
{
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Script script(data, size);
    Slot slots[4];
    std::vector<float> inL, inR, outL, outR, refL, refR;

    while (!script.done()) {
        const uint8_t op = script.byte();
        Slot& slot = slots[script.byte() % 4];
        AEffect* e = slot.effect;
        switch (op % 6) {
        case 0:  // create
            if (!e) {
                slot = Slot();
                slot.effect = VSTPluginMain(host);
                require(slot.effect && slot.effect->magic == kEffectMagic);
            }
            break;
        case 1:  // open
            if (e) {
                require(e->dispatcher(e, effOpen, 0, 0, nullptr, 0.0f) == 1);
                slot.reference.open();
            }
            break;
        case 2: {  // a sample rate, any bits
            const float rate = script.f32();
            if (e) {
                const intptr_t r = e->dispatcher(e, effSetSampleRate, 0, 0, nullptr, rate);
                require(r == ((std::isfinite(rate) && rate > 0.0f) ? 1 : 0));
                if (usable(rate))
                    slot.reference.setRate(rate);
                else
                    slot.clean = false;
            }
            break;
        }
        case 3: {  // process
            const int32_t n = script.u16() % 4097;
            const uint8_t flags = script.byte();
            const uint8_t kind = script.byte();
            inL.assign(static_cast<size_t>(n), 0.0f);
            inR.assign(static_cast<size_t>(n), 0.0f);
            bool plainBlock = true;
            for (int32_t i = 0; i < n; ++i) {
                float l, r;
                if (kind % 4 == 0) {  // raw bits: NaN, Inf, subnormals, anything
                    l = script.f32();
                    r = script.f32();
                } else {  // a tone scaled by the script: ordinary, loud or huge
                    const float scale = kind % 4 == 1 ? 1.0f : kind % 4 == 2 ? 900.0f : 1e30f;
                    l = scale * std::sin(0.01f * static_cast<float>(i + kind));
                    r = scale * std::cos(0.013f * static_cast<float>(i));
                }
                inL[static_cast<size_t>(i)] = l;
                inR[static_cast<size_t>(i)] = r;
                plainBlock = plainBlock && ordinary(l) && ordinary(r);
            }
            const bool inPlace = flags & 1;
            const bool nullChannel = (flags & 6) == 6;
            outL.assign(static_cast<size_t>(n), 7.0f);
            outR.assign(static_cast<size_t>(n), 7.0f);
            if (inPlace) {
                outL = inL;
                outR = inR;
            }
            float* ins[2] = {inPlace ? outL.data() : inL.data(), inPlace ? outR.data() : inR.data()};
            float* outs[2] = {outL.data(), nullChannel ? nullptr : outR.data()};
            if (e) {
                // Any mode the host may have left, sticky flags included.
                const unsigned csr = 0x1F80u | (flags & 0x38u) << 10 | (flags >> 6);
                _mm_setcsr(csr);
                e->processReplacing(e, ins, outs, n);
                require(_mm_getcsr() == csr);
                _mm_setcsr(0x1F80u);
                if (!nullChannel) {
                    for (int32_t i = 0; i < n; ++i)
                        require(std::isfinite(outL[static_cast<size_t>(i)]) &&
                                std::fabs(outL[static_cast<size_t>(i)]) <= 1.0f &&
                                std::isfinite(outR[static_cast<size_t>(i)]) &&
                                std::fabs(outR[static_cast<size_t>(i)]) <= 1.0f);
                    if (!plainBlock)
                        slot.clean = false;
                    if (slot.clean && n > 0) {
                        refL.assign(static_cast<size_t>(n), 0.0f);
                        refR.assign(static_cast<size_t>(n), 0.0f);
                        {
                            morvek::AudioFloatMode mode;
                            slot.reference.run(n, inL.data(), inR.data(), refL.data(), refR.data());
                        }
                        require(std::memcmp(refL.data(), outL.data(), static_cast<size_t>(n) * 4) == 0 &&
                                std::memcmp(refR.data(), outR.data(), static_cast<size_t>(n) * 4) == 0);
                    }
                }
            }
            break;
        }
        case 4: {  // an unknown request
            const int32_t opcode = static_cast<int32_t>(script.u32());
            const bool known = opcode == effOpen || opcode == effClose || opcode == effSetSampleRate ||
                               opcode == effGetEffectName || opcode == effGetVendorString ||
                               opcode == effGetProductString;
            if (e && !known)
                require(e->dispatcher(e, opcode, 0, 0, nullptr, 0.0f) == 0);
            break;
        }
        case 5:  // close
            if (e) {
                e->dispatcher(e, effClose, 0, 0, nullptr, 0.0f);
                slot.effect = nullptr;
            }
            break;
        }
    }
    for (Slot& s : slots)
        if (s.effect)
            s.effect->dispatcher(s.effect, effClose, 0, 0, nullptr, 0.0f);
    return 0;
}
