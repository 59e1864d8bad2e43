// The LV2 face of Morvek: one plug-in, four audio ports, over the same
// per-instance chain as the VST 2.x binding.
#include <lv2/core/lv2.h>

#include <cstdint>

#include "dsp/chain.h"
#include "plugin/export.h"
#include "plugin/identity.h"
#include "plugin/instance.h"

namespace {

enum Port : uint32_t { inL = 0, inR = 1, outL = 2, outR = 3 };

struct Instance {
    morvek::Chain chain;
    const float* in[2] = {nullptr, nullptr};
    float* out[2] = {nullptr, nullptr};
};

// Called by the host on a non-audio thread. The rate comes with the
// instance: the chain is tuned at once, as if opened and then given the
// rate. A rate the chain refuses (not finite, or not above 0 as a float)
// gets no instance.
LV2_Handle instantiate(const LV2_Descriptor*, double rate, const char*, const LV2_Feature* const*)
{
    Instance* self = morvek::plugin::create<Instance>();
    if (self && !self->chain.setSampleRate(rate)) {
        morvek::plugin::destroy(self);
        return nullptr;
    }
    return self;
}

// Called by the host on any thread, never while run() runs.
void connectPort(LV2_Handle instance, uint32_t port, void* data)
{
    Instance* self = static_cast<Instance*>(instance);
    switch (port) {
    case inL:
        self->in[0] = static_cast<const float*>(data);
        break;
    case inR:
        self->in[1] = static_cast<const float*>(data);
        break;
    case outL:
        self->out[0] = static_cast<float*>(data);
        break;
    case outR:
        self->out[1] = static_cast<float*>(data);
        break;
    default:
        break;
    }
}

// Called by the host on a non-audio thread before run(), again after each
// deactivate(): the instance starts from silence, keeping its tuning.
void activate(LV2_Handle instance)
{
    static_cast<Instance*>(instance)->chain.reset();
}

// Called by the host on its audio thread, one block at a time.
void run(LV2_Handle instance, uint32_t frames)
{
    Instance* self = static_cast<Instance*>(instance);
    if (!self || !self->in[0] || !self->in[1] || !self->out[0] || !self->out[1])
        return;
    self->chain.process(frames, self->in, self->out);
}

// Called by the host on a non-audio thread.
void cleanup(LV2_Handle instance)
{
    morvek::plugin::destroy(static_cast<Instance*>(instance));
}

const void* extensionData(const char*)
{
    return nullptr;
}

const LV2_Descriptor descriptor = {
    morvek::identity::kLv2Uri, instantiate, connectPort, activate, run, nullptr, cleanup, extensionData,
};

}  // namespace

LV2_SYMBOL_EXPORT const LV2_Descriptor* lv2_descriptor(uint32_t index)
{
    return index == 0 ? &descriptor : nullptr;
}
