// The CLAP face of Morvek: one plug-in with one stereo input port and one
// stereo output port, over the same per-instance chain as the other
// bindings.
#include "clap.h"

#include <cstring>

#include "dsp/chain.h"
#include "plugin/export.h"
#include "plugin/identity.h"
#include "plugin/instance.h"

namespace id = morvek::identity;

namespace {

constexpr clap_version kClapVersion = {1, 2, 10};
const char* const kFeatures[] = {"audio-effect", "stereo", "distortion", nullptr};

const clap_plugin_descriptor kDescriptor = {
    kClapVersion, id::kClapId, id::kName, id::kVendor, "", "", "", id::kVersion, id::kDescription, kFeatures,
};

// One instance: the structure the host holds comes first.
struct Instance {
    clap_plugin plugin;
    morvek::Chain chain;
    bool active = false;
};

Instance* self(const clap_plugin* p)
{
    return static_cast<Instance*>(p->plugin_data);
}

// Called by the host on its main thread, once, after creation.
bool init(const clap_plugin*)
{
    return true;
}

// Called by the host on its main thread, while inactive.
void destroy(const clap_plugin* p)
{
    morvek::plugin::destroy(self(p));
}

// Called by the host on its main thread: the rate comes here, through the
// same refusal as the other bindings; the chain is tuned and starts from
// silence.
bool activate(const clap_plugin* p, double rate, uint32_t, uint32_t)
{
    Instance* s = self(p);
    s->active = false;
    if (!s->chain.setSampleRate(rate))
        return false;
    s->chain.reset();
    s->active = true;
    return true;
}

// Called by the host on its main thread, also after an activation that failed.
void deactivate(const clap_plugin* p)
{
    self(p)->active = false;
}

// Called by the host on its audio thread.
bool startProcessing(const clap_plugin*)
{
    return true;
}

// Called by the host on its audio thread.
void stopProcessing(const clap_plugin*) {}

// Called by the host on its audio thread: back to silence, the tuning kept.
void reset(const clap_plugin* p)
{
    self(p)->chain.reset();
}

// Whether every sample of a channel holds one value (a zero of either sign
// counting as one), tested on the bits, so that it needs no floating-point
// operation in the host's mode.
bool constant(const float* x, uint32_t n)
{
    uint32_t first;
    std::memcpy(&first, x, sizeof first);
    for (uint32_t k = 1; k < n; ++k) {
        uint32_t bits;
        std::memcpy(&bits, &x[k], sizeof bits);
        if (bits != first && ((bits | first) & 0x7FFFFFFFu) != 0)
            return false;
    }
    return true;
}

// Silence into the output's channels from the first on, in whichever
// precision the host handed them; the channels written come back as a mask.
uint64_t silence(clap_audio_buffer* out, uint32_t first, uint32_t n)
{
    uint64_t written = 0;
    for (uint32_t c = first; c < out->channel_count; ++c) {
        if (out->data32 && out->data32[c])
            std::memset(out->data32[c], 0, n * sizeof(float));
        else if (out->data64 && out->data64[c])
            std::memset(out->data64[c], 0, n * sizeof(double));
        else
            continue;
        written |= c < 64 ? uint64_t{1} << c : 0;
    }
    return written;
}

// Called by the host on its audio thread, one block at a time. Input
// events are ignored: there are no parameters. Every output sample is
// written, and the output's constant mask says exactly which channels hold
// one value. The chain's output goes to the first two channels; any others
// get silence.
int32_t process(const clap_plugin* p, const clap_process* proc)
{
    Instance* s = self(p);
    if (!proc || proc->frames_count == 0)
        return CLAP_PROCESS_CONTINUE;
    const uint32_t n = proc->frames_count;
    clap_audio_buffer* out = proc->audio_outputs_count >= 1 ? proc->audio_outputs : nullptr;
    const bool outputs = out && out->channel_count >= 2 && out->data32 && out->data32[0] && out->data32[1];
    const clap_audio_buffer* in = proc->audio_inputs_count >= 1 ? proc->audio_inputs : nullptr;
    const bool inputs = in && in->channel_count >= 2 && in->data32 && in->data32[0] && in->data32[1];
    if (!outputs || !inputs || !s->active) {
        // Silence where it can be written: a host may call process on an
        // instance whose activation failed, or hand buffers that are
        // missing. Buffers of 64-bit samples alone, which the ports do not
        // offer, get silence too; the chain is defined in single precision,
        // so it is not run on them, and the call is an error.
        if (out)
            out->constant_mask = silence(out, 0, n);
        return outputs && inputs ? CLAP_PROCESS_CONTINUE : CLAP_PROCESS_ERROR;
    }
    s->chain.process(n, in->data32, out->data32);
    out->constant_mask = silence(out, 2, n) | (constant(out->data32[0], n) ? 1u : 0u) |
                         (constant(out->data32[1], n) ? 2u : 0u);
    return CLAP_PROCESS_CONTINUE;
}

// Called by the host on its main thread.
uint32_t portCount(const clap_plugin*, bool)
{
    return 1;
}

// Called by the host on its main thread.
bool portGet(const clap_plugin*, uint32_t index, bool isInput, clap_audio_port_info* info)
{
    if (index != 0 || !info)
        return false;
    std::memset(info, 0, sizeof *info);
    info->id = 0;
    const char* name = isInput ? "Input" : "Output";
    std::memcpy(info->name, name, std::strlen(name) + 1);
    info->flags = CLAP_AUDIO_PORT_IS_MAIN;
    info->channel_count = 2;
    info->port_type = "stereo";
    info->in_place_pair = CLAP_INVALID_ID;
    return true;
}

const clap_plugin_audio_ports kAudioPorts = {portCount, portGet};

// Called by the host on any thread.
const void* getExtension(const clap_plugin*, const char* extension)
{
    return extension && std::strcmp(extension, "clap.audio-ports") == 0 ? &kAudioPorts : nullptr;
}

// Called by the host on its main thread; never asked for.
void onMainThread(const clap_plugin*) {}

// Called by the host on any thread.
uint32_t pluginCount(const clap_plugin_factory*)
{
    return 1;
}

// Called by the host on any thread.
const clap_plugin_descriptor* descriptorAt(const clap_plugin_factory*, uint32_t index)
{
    return index == 0 ? &kDescriptor : nullptr;
}

// Called by the host on any thread. The host is not called here.
const clap_plugin* createPlugin(const clap_plugin_factory*, const clap_host* host, const char* pluginId)
{
    if (!host || host->version.major < 1 || !pluginId || std::strcmp(pluginId, id::kClapId) != 0)
        return nullptr;
    Instance* s = morvek::plugin::create<Instance>();
    if (!s)
        return nullptr;
    s->plugin = {&kDescriptor, s, init, destroy, activate, deactivate, startProcessing, stopProcessing,
                 reset, process, getExtension, onMainThread};
    s->chain.updateFilters();
    return &s->plugin;
}

const clap_plugin_factory kFactory = {pluginCount, descriptorAt, createPlugin};

// Called by the host on any thread, never with another call into the module.
bool entryInit(const char*)
{
    return true;
}

void entryDeinit() {}

// Called by the host on any thread.
const void* getFactory(const char* factoryId)
{
    return factoryId && std::strcmp(factoryId, "clap.plugin-factory") == 0 ? &kFactory : nullptr;
}

}  // namespace

MORVEK_EXPORT const clap_plugin_entry clap_entry = {kClapVersion, entryInit, entryDeinit, getFactory};
