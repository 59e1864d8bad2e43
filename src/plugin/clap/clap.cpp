// The CLAP face of Morvek: one plug-in with one stereo input port and one
// stereo output port, over the same per-instance chain as the other
// bindings, with one parameter, the bypass, kept in the plug-in's state.
#include "clap.h"

#include <cstring>

#include "dsp/chain.h"
#include "plugin/bypass.h"
#include "plugin/export.h"
#include "plugin/identity.h"
#include "plugin/instance.h"
#include "plugin/state_record.h"

namespace id = morvek::identity;
namespace state = morvek::plugin::state;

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
    morvek::plugin::Bypass bypass;
    bool active = false;
};

// The bypass: one stepped parameter, automated by the host, whose plain
// value 1 means bypassed. Its id is what automation and states refer to: it
// never changes.
constexpr uint32_t kBypassId = 0;

// A stepped value's step is its integer part: the bypass is on from 1 up.
bool bypassedAt(double v)
{
    return morvek::plugin::atLeast(v, 1.0);
}

// The event, if it is a value for the bypass.
const clap_event_param_value* bypassEvent(const clap_event_header* h)
{
    if (!h || h->space_id != CLAP_CORE_EVENT_SPACE_ID || h->type != CLAP_EVENT_PARAM_VALUE ||
        h->size < sizeof(clap_event_param_value))
        return nullptr;
    const auto* e = reinterpret_cast<const clap_event_param_value*>(h);
    return e->param_id == kBypassId ? e : nullptr;
}

uint32_t eventCount(const clap_input_events* in)
{
    return in && in->size && in->get ? in->size(in) : 0;
}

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
    s->bypass.setRate(s->chain);
    s->chain.reset();
    s->bypass.settle();  // in its position (a state loaded while inactive included), without a fade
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

// Called by the host on its audio thread: back to silence, the tuning kept,
// the bypass at its target.
void reset(const clap_plugin* p)
{
    self(p)->chain.reset();
    self(p)->bypass.settle();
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

// Called by the host on its audio thread, one block at a time. The
// bypass's value events are applied at their times, also in a call whose
// audio cannot be processed. Every output sample is written, and the
// output's constant mask says exactly which channels hold one value. The
// chain's output, the input or the fade between them goes to the first two
// channels; any others get silence.
int32_t process(const clap_plugin* p, const clap_process* proc)
{
    Instance* s = self(p);
    if (!proc)
        return CLAP_PROCESS_CONTINUE;
    s->bypass.take();
    const uint32_t n = proc->frames_count;
    clap_audio_buffer* out = proc->audio_outputs_count >= 1 ? proc->audio_outputs : nullptr;
    const bool outputs = out && out->channel_count >= 2 && out->data32 && out->data32[0] && out->data32[1];
    const clap_audio_buffer* in = proc->audio_inputs_count >= 1 ? proc->audio_inputs : nullptr;
    const bool inputs = in && in->channel_count >= 2 && in->data32 && in->data32[0] && in->data32[1];
    const bool run = outputs && inputs && s->active;
    // The frames [from, to) with the bypass as it stands.
    auto render = [&](uint32_t from, uint32_t to) {
        if (!run || to <= from)
            return;
        const float* const ins[2] = {in->data32[0] + from, in->data32[1] + from};
        float* const outs[2] = {out->data32[0] + from, out->data32[1] + from};
        s->bypass.process(s->chain, to - from, ins, outs);
    };
    uint32_t done = 0;
    const uint32_t events = eventCount(proc->in_events);
    for (uint32_t k = 0; k < events; ++k) {
        const clap_event_param_value* e = bypassEvent(proc->in_events->get(proc->in_events, k));
        if (!e)
            continue;
        const uint32_t t = e->header.time < done ? done : e->header.time > n ? n : e->header.time;
        render(done, t);
        done = t;
        s->bypass.set(bypassedAt(e->value));
    }
    render(done, n);
    if (n == 0)
        return CLAP_PROCESS_CONTINUE;
    if (!run) {
        // Silence where it can be written: a host may call process on an
        // instance whose activation failed, or hand buffers that are
        // missing. Buffers of 64-bit samples alone, which the ports do not
        // offer, get silence too; the chain is defined in single precision,
        // so it is not run on them, and the call is an error.
        if (out)
            out->constant_mask = silence(out, 0, n);
        return outputs && inputs ? CLAP_PROCESS_CONTINUE : CLAP_PROCESS_ERROR;
    }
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

// The parameter's description and values, called by the host on its main
// thread.
uint32_t paramCount(const clap_plugin*)
{
    return 1;
}

bool paramInfo(const clap_plugin*, uint32_t index, clap_param_info* info)
{
    if (index != 0 || !info)
        return false;
    std::memset(info, 0, sizeof *info);
    info->id = kBypassId;
    info->flags = CLAP_PARAM_IS_STEPPED | CLAP_PARAM_IS_BYPASS | CLAP_PARAM_IS_AUTOMATABLE;
    std::memcpy(info->name, "Bypass", sizeof "Bypass");
    info->min_value = 0.0;
    info->max_value = 1.0;
    info->default_value = 0.0;
    return true;
}

bool paramValue(const clap_plugin* p, uint32_t id, double* value)
{
    if (id != kBypassId || !value)
        return false;
    *value = self(p)->bypass.shown() ? 1.0 : 0.0;
    return true;
}

bool valueToText(const clap_plugin*, uint32_t id, double value, char* text, uint32_t capacity)
{
    if (id != kBypassId || !text || capacity == 0)
        return false;
    const char* shown = bypassedAt(value) ? "On" : "Off";
    uint32_t k = 0;
    for (; k + 1 < capacity && shown[k]; ++k)
        text[k] = shown[k];
    text[k] = '\0';
    return true;
}

bool textToValue(const clap_plugin*, uint32_t id, const char* text, double* value)
{
    if (id != kBypassId || !text || !value)
        return false;
    const bool on = std::strcmp(text, "On") == 0 || std::strcmp(text, "1") == 0;
    if (!on && std::strcmp(text, "Off") != 0 && std::strcmp(text, "0") != 0)
        return false;
    *value = on ? 1.0 : 0.0;
    return true;
}

// Called by the host when it does not process: on the audio thread while
// active, on the main thread otherwise, never beside process. The events'
// values are applied; with no frames to fade over, the next block fades.
void paramFlush(const clap_plugin* p, const clap_input_events* in, const clap_output_events*)
{
    Instance* s = self(p);
    s->bypass.take();
    const uint32_t events = eventCount(in);
    for (uint32_t k = 0; k < events; ++k)
        if (const clap_event_param_value* e = bypassEvent(in->get(in, k)))
            s->bypass.set(bypassedAt(e->value));
}

const clap_plugin_params kParams = {paramCount, paramInfo, paramValue, valueToText, textToValue, paramFlush};

// The state (state_record.h), through the host's streams, on its main
// thread. A state loaded while active reaches the audio thread at its next
// call and fades there; one loaded while inactive is in force from the
// activation, without a fade.
bool stateSave(const clap_plugin* p, const clap_ostream* stream)
{
    if (!stream || !stream->write)
        return false;
    return state::save([stream](unsigned char* b, int64_t n) { return stream->write(stream, b, static_cast<uint64_t>(n)); },
                       self(p)->bypass.shown());
}

bool stateLoad(const clap_plugin* p, const clap_istream* stream)
{
    if (!stream || !stream->read)
        return false;
    const state::Loaded loaded =
        state::load([stream](unsigned char* b, int64_t n) { return stream->read(stream, b, static_cast<uint64_t>(n)); });
    if (loaded.outcome == state::Outcome::refused)
        return false;
    self(p)->bypass.load(loaded.bypassed);
    return true;
}

const clap_plugin_state kState = {stateSave, stateLoad};

// Called by the host on any thread.
const void* getExtension(const clap_plugin*, const char* extension)
{
    if (!extension)
        return nullptr;
    if (std::strcmp(extension, "clap.audio-ports") == 0)
        return &kAudioPorts;
    if (std::strcmp(extension, "clap.params") == 0)
        return &kParams;
    if (std::strcmp(extension, "clap.state") == 0)
        return &kState;
    return nullptr;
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
    s->bypass.clear();
    s->bypass.setRate(s->chain);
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
