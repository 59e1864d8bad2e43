// The chain for the web: a WebAssembly module with a small C interface, for
// the page, its audio worklet and any other web tool, each of which
// instantiates the module itself. An instance holds the chain and one
// planar buffer per channel, which the caller fills through the module's
// memory and gets back processed in place.
#include <cstdint>

#include "dsp/chain.h"
#include "plugin/export.h"
#include "plugin/instance.h"

#if defined(__EMSCRIPTEN__)
#include <emscripten/emscripten.h>
#define MORVEK_WEB_EXPORT MORVEK_EXPORT EMSCRIPTEN_KEEPALIVE
#else
#define MORVEK_WEB_EXPORT MORVEK_EXPORT
#endif

namespace {

// The frames one call processes at most: 32 of the 128-frame quanta an
// audio worklet is handed, and few calls for an offline render.
constexpr int kMaxFrames = 4096;

struct Instance {
    morvek::Chain chain;
    float buffer[2][kMaxFrames];
};

Instance* instanceOf(void* p)
{
    return static_cast<Instance*>(p);
}

}  // namespace

// A new instance at 44.1 kHz, or 0 when memory runs out.
MORVEK_WEB_EXPORT void* morvek_create(void)
{
    Instance* self = morvek::plugin::create<Instance>();
    if (self)
        self->chain.updateFilters();
    return self;
}

MORVEK_WEB_EXPORT void morvek_destroy(void* p)
{
    morvek::plugin::destroy(instanceOf(p));
}

// 1 when the chain is tuned for the rate, 0 when the rate is refused (the
// previous one stays in force).
MORVEK_WEB_EXPORT int morvek_set_rate(void* p, double rate)
{
    return p && instanceOf(p)->chain.setSampleRate(rate) ? 1 : 0;
}

// Silence: the state cleared, the tuning kept.
MORVEK_WEB_EXPORT void morvek_reset(void* p)
{
    if (p)
        instanceOf(p)->chain.reset();
}

MORVEK_WEB_EXPORT int morvek_max_frames(void)
{
    return kMaxFrames;
}

// The instance's buffer for channel 0 (left) or 1 (right), morvek_max_frames()
// long; 0 for any other channel.
MORVEK_WEB_EXPORT float* morvek_channel(void* p, int channel)
{
    if (!p || channel < 0 || channel > 1)
        return nullptr;
    return instanceOf(p)->buffer[channel];
}

// The first frames of both buffers through the chain, in place: nothing for
// 0 or fewer, the whole buffers for more than they hold.
MORVEK_WEB_EXPORT void morvek_process(void* p, int frames)
{
    if (!p || frames <= 0)
        return;
    Instance* self = instanceOf(p);
    const int n = frames < kMaxFrames ? frames : kMaxFrames;
    const float* const in[2] = {self->buffer[0], self->buffer[1]};
    float* const out[2] = {self->buffer[0], self->buffer[1]};
    self->chain.process(n, in, out);
}
