// The VST 2.x face of Morvek: the exported entry point, which hands out one
// instance per call, and the two callbacks a host reaches it through.
#include <cstddef>
#include <cstring>

#include "dsp/chain.h"
#include "plugin/export.h"
#include "plugin/identity.h"
#include "plugin/instance.h"
#include "plugin/vst2/vst.h"

namespace {

namespace id = morvek::identity;

// One instance: the descriptor the host holds comes first, so the host's
// descriptor pointer is also the instance pointer.
struct Instance {
    AEffect effect;
    morvek::Chain chain;
};
static_assert(offsetof(Instance, effect) == 0, "descriptor first");

Instance* instanceOf(AEffect* effect)
{
    return reinterpret_cast<Instance*>(effect);
}

intptr_t copyText(void* ptr, const char* text, size_t bytes)
{
    if (ptr)
        memcpy(ptr, text, bytes);
    return 1;
}

// Called by the host on its audio thread, one block at a time.
void processReplacing(AEffect* effect, float** inputs, float** outputs, int32_t sampleFrames)
{
    Instance* self = instanceOf(effect);
    if (!self || !inputs || !outputs || sampleFrames <= 0)
        return;
    if (!inputs[0] || !inputs[1] || !outputs[0] || !outputs[1])
        return;
    self->chain.process(sampleFrames, inputs, outputs);
}

// Called by the host on its main (or a loader) thread, never while the same
// instance's audio callback runs.
intptr_t dispatcher(AEffect* effect, int32_t opcode, int32_t /*index*/, intptr_t /*value*/,
                    void* ptr, float opt)
{
    Instance* self = instanceOf(effect);
    switch (opcode) {
    case effOpen:
        if (!self)
            return 0;
        self->chain.updateFilters();
        return 1;
    case effSetSampleRate:
        if (!self)
            return 0;
        return self->chain.setSampleRate(opt) ? 1 : 0;
    case effClose:
        // The host never touches a descriptor after closing it. Still
        // answered 0, as the request has no result of its own.
        morvek::plugin::destroy(self);
        return 0;
    case effGetEffectName:
        return copyText(ptr, id::kName, sizeof id::kName);
    case effGetVendorString:
        return copyText(ptr, id::kVendor, sizeof id::kVendor);
    case effGetProductString:
        return copyText(ptr, id::kName, sizeof id::kName);
    default:
        return 0;
    }
}

}  // namespace

// Called by the host once per instance it creates. The host's callback is
// neither stored nor called: the module never calls the host.
MORVEK_EXPORT AEffect* VSTPluginMain(audioMasterCallback /*audioMaster*/)
{
    Instance* self = morvek::plugin::create<Instance>();
    if (!self)
        return nullptr;
    AEffect& e = self->effect;
    e.magic = kEffectMagic;
    e.dispatcher = dispatcher;
    e.numPrograms = 1;
    e.numParams = 0;
    e.numInputs = 2;
    e.numOutputs = 2;
    e.flags = effFlagsCanReplacing;
    e.uniqueID = id::kVst2UniqueId;
    e.processReplacing = processReplacing;
    return &self->effect;
}
