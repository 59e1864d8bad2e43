// The LV2 face of Morvek: one plug-in, four audio ports and the enable
// control (the host's bypass), over the same per-instance chain as the
// other bindings.
#include <lv2/core/lv2.h>

#include <cstdint>

#include "dsp/chain.h"
#include "plugin/bypass.h"
#include "plugin/export.h"
#include "plugin/identity.h"
#include "plugin/instance.h"

namespace {

enum Port : uint32_t { inL = 0, inR = 1, outL = 2, outR = 3, enable = 4 };

struct Instance {
    morvek::Chain chain;
    morvek::plugin::Bypass bypass;
    const float* in[2] = {nullptr, nullptr};
    float* out[2] = {nullptr, nullptr};
    const float* enable = nullptr;  // above 0: processing; 0 or below: bypassed
};

// The bypass as the enable port says, or as it stands with the port not
// connected.
bool bypassed(const Instance* self)
{
    return self->enable ? !morvek::plugin::above0(*self->enable) : self->bypass.target();
}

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
    if (self) {
        self->bypass.clear();
        self->bypass.setRate(self->chain);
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
    case enable:
        self->enable = static_cast<const float*>(data);
        break;
    default:
        break;
    }
}

// Called by the host on a non-audio thread before run(), again after each
// deactivate(): the instance starts from silence, keeping its tuning, and
// in the position the enable port holds, without a fade.
void activate(LV2_Handle instance)
{
    Instance* self = static_cast<Instance*>(instance);
    self->chain.reset();
    self->bypass.set(bypassed(self));
    self->bypass.settle();
}

// Called by the host on its audio thread, one block at a time. A control
// port holds one value for the block: a change of the enable port takes
// effect at the block's first frame, and fades from there.
void run(LV2_Handle instance, uint32_t frames)
{
    Instance* self = static_cast<Instance*>(instance);
    if (!self || !self->in[0] || !self->in[1] || !self->out[0] || !self->out[1])
        return;
    const bool now = bypassed(self);
    if (now != self->bypass.target())
        self->bypass.set(now);
    self->bypass.process(self->chain, frames, self->in, self->out);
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
