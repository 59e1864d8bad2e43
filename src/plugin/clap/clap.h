// The part of the CLAP interface a stereo effect with one bypass parameter
// uses, declared from its published binary layout (the same on Linux and
// Windows x86-64): the entry, the factory, the descriptor, the plug-in and
// host structures, the process structure and its buffers, the parameter
// events, and the audio-ports, params and state extensions.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

// Three 32-bit numbers take 12 bytes, so where a pointer follows, as in the descriptor and the
// host structure, the compiler adds 4 bytes of padding before it.
struct clap_version {
    uint32_t major, minor, revision;
};

struct clap_plugin_descriptor {
    clap_version version;
    const char* id;
    const char* name;
    const char* vendor;
    const char* url;
    const char* manual_url;
    const char* support_url;
    const char* version_text;
    const char* description;
    const char* const* features;  // ends with a null pointer
};

// Handed to createPlugin, which reads only version.major and refuses a host below 1; none of the
// request functions is called there.
struct clap_host {
    clap_version version;
    void* host_data;
    const char* name;
    const char* vendor;
    const char* url;
    const char* version_text;
    const void* (*get_extension)(const clap_host* host, const char* id);
    void (*request_restart)(const clap_host* host);
    void (*request_process)(const clap_host* host);
    void (*request_callback)(const clap_host* host);
};

struct clap_audio_buffer {
    float** data32;
    double** data64;
    uint32_t channel_count;
    uint32_t latency;
    // Only 64 channels fit, so silence() sets no bit for channel 64 and up, where the shift would
    // be undefined. A constant left channel beside a varying right one gives 1.
    uint64_t constant_mask;  // bit c: channel c holds one value in every frame
};

// Starts every event, so a reader checks space_id, type and size before casting to a longer
// structure, as bypassEvent does. The time is a frame within the block; process clamps it between
// the frames already done and the block's end: in 256 frames, events at 100, 60 and 300 act at
// 100, 100 and 256.
struct clap_event_header {
    uint32_t size, time;
    uint16_t space_id, type;
    uint32_t flags;
};

// Both functions take the list itself as first argument. eventCount reads a null list, or one
// lacking either function, as empty.
struct clap_input_events {
    void* ctx;
    uint32_t (*size)(const clap_input_events* list);
    const clap_event_header* (*get)(const clap_input_events* list, uint32_t index);
};

struct clap_output_events {
    void* ctx;
    bool (*try_push)(const clap_output_events* list, const clap_event_header* event);
};

// Left incomplete: clap_process holds only a pointer to it, so its layout is not needed.
struct clap_event_transport;

struct clap_process {
    int64_t steady_time;
    uint32_t frames_count;
    const clap_event_transport* transport;
    const clap_audio_buffer* audio_inputs;
    clap_audio_buffer* audio_outputs;
    uint32_t audio_inputs_count;
    uint32_t audio_outputs_count;
    const clap_input_events* in_events;
    const clap_output_events* out_events;
};

// The fixed underlying type matches the int32_t that process returns.
enum : int32_t {
    CLAP_PROCESS_ERROR = 0,
    CLAP_PROCESS_CONTINUE = 1,
};

// createPlugin fills this by position. Several members share one signature (deactivate,
// stop_processing, reset), so swapping two of them would still compile and keep the size at 96.
// plugin_data carries the Instance that self() gets back in each call.
struct clap_plugin {
    const clap_plugin_descriptor* desc;
    void* plugin_data;
    bool (*init)(const clap_plugin* plugin);
    void (*destroy)(const clap_plugin* plugin);
    bool (*activate)(const clap_plugin* plugin, double sample_rate, uint32_t min_frames, uint32_t max_frames);
    void (*deactivate)(const clap_plugin* plugin);
    bool (*start_processing)(const clap_plugin* plugin);
    void (*stop_processing)(const clap_plugin* plugin);
    void (*reset)(const clap_plugin* plugin);
    int32_t (*process)(const clap_plugin* plugin, const clap_process* process);
    const void* (*get_extension)(const clap_plugin* plugin, const char* id);
    void (*on_main_thread)(const clap_plugin* plugin);
};

struct clap_plugin_factory {
    uint32_t (*get_plugin_count)(const clap_plugin_factory* factory);
    const clap_plugin_descriptor* (*get_plugin_descriptor)(const clap_plugin_factory* factory, uint32_t index);
    const clap_plugin* (*create_plugin)(const clap_plugin_factory* factory, const clap_host* host,
                                        const char* plugin_id);
};

struct clap_plugin_entry {
    clap_version version;
    bool (*init)(const char* plugin_path);
    void (*deinit)();
    const void* (*get_factory)(const char* factory_id);
};

constexpr uint32_t CLAP_INVALID_ID = 0xFFFFFFFFu;
constexpr uint32_t CLAP_AUDIO_PORT_IS_MAIN = 1;

// port_type is a pointer, not a copy, so the string must outlive the call; portGet gives a
// literal. The name is copied in with its terminator.
struct clap_audio_port_info {
    uint32_t id;
    char name[256];
    uint32_t flags;
    uint32_t channel_count;
    const char* port_type;
    uint32_t in_place_pair;
};

struct clap_plugin_audio_ports {
    uint32_t (*count)(const clap_plugin* plugin, bool is_input);
    bool (*get)(const clap_plugin* plugin, uint32_t index, bool is_input, clap_audio_port_info* info);
};

// Parameters: their description, the extension, and the event that sets
// one (its value plain, within the parameter's range).
constexpr uint32_t CLAP_PARAM_IS_STEPPED = 1, CLAP_PARAM_IS_BYPASS = 16, CLAP_PARAM_IS_AUTOMATABLE = 32;
// An event type has meaning only within its space, so both numbers must match before an event is
// taken as a parameter value.
constexpr uint16_t CLAP_CORE_EVENT_SPACE_ID = 0, CLAP_EVENT_PARAM_VALUE = 5;

struct clap_param_info {
    uint32_t id;
    uint32_t flags;
    void* cookie;
    char name[256];
    char module[1024];
    double min_value, max_value, default_value;
};

struct clap_plugin_params {
    uint32_t (*count)(const clap_plugin* plugin);
    bool (*get_info)(const clap_plugin* plugin, uint32_t param_index, clap_param_info* info);
    bool (*get_value)(const clap_plugin* plugin, uint32_t param_id, double* out_value);
    // The capacity counts the terminator: with 3 bytes, valueToText writes "Of" and a null.
    bool (*value_to_text)(const clap_plugin* plugin, uint32_t param_id, double value, char* out_buffer,
                          uint32_t out_buffer_capacity);
    bool (*text_to_value)(const clap_plugin* plugin, uint32_t param_id, const char* param_value_text,
                          double* out_value);
    void (*flush)(const clap_plugin* plugin, const clap_input_events* in, const clap_output_events* out);
};

// The header must stay first, since a pointer to it is cast to this type. The three 16-bit fields
// end at byte 42, and 6 bytes of padding bring value to 48.
struct clap_event_param_value {
    clap_event_header header;
    uint32_t param_id;
    void* cookie;
    int32_t note_id;
    int16_t port_index, channel, key;
    double value;
};

// State: the plug-in reads and writes the host's streams, which may move
// fewer bytes per call than asked (0 at the end, -1 on an error).
struct clap_istream {
    void* ctx;
    int64_t (*read)(const clap_istream* stream, void* buffer, uint64_t size);
};

// The signed result leaves room for -1 beside a byte count.
struct clap_ostream {
    void* ctx;
    int64_t (*write)(const clap_ostream* stream, const void* buffer, uint64_t size);
};

struct clap_plugin_state {
    bool (*save)(const clap_plugin* plugin, const clap_ostream* stream);
    bool (*load)(const clap_plugin* plugin, const clap_istream* stream);
};

}  // extern "C"

// The sizes assume 8-byte pointers, so a 32-bit build stops here instead of exchanging wrong
// layouts with a host.
static_assert(sizeof(clap_version) == 12 && sizeof(clap_plugin_entry) == 40, "entry");
static_assert(sizeof(clap_plugin_factory) == 24 && sizeof(clap_plugin_descriptor) == 88, "factory");
static_assert(sizeof(clap_plugin) == 96 && sizeof(clap_host) == 88, "plug-in and host");
static_assert(sizeof(clap_process) == 64 && sizeof(clap_audio_buffer) == 32, "process");
// Offsets catch what a total size cannot, such as two members exchanged.
static_assert(offsetof(clap_process, audio_inputs_count) == 40 && offsetof(clap_audio_buffer, constant_mask) == 24,
              "process fields");
static_assert(sizeof(clap_audio_port_info) == 288 && offsetof(clap_audio_port_info, port_type) == 272 &&
                  offsetof(clap_audio_port_info, in_place_pair) == 280,
              "port info");
static_assert(sizeof(clap_param_info) == 1320 && offsetof(clap_param_info, name) == 16 &&
                  offsetof(clap_param_info, module) == 272 && offsetof(clap_param_info, min_value) == 1296,
              "parameter info");
static_assert(sizeof(clap_plugin_params) == 48 && sizeof(clap_plugin_state) == 16, "params and state");
static_assert(sizeof(clap_event_header) == 16 && sizeof(clap_event_param_value) == 56 &&
                  offsetof(clap_event_param_value, note_id) == 32 && offsetof(clap_event_param_value, value) == 48,
              "parameter event");
static_assert(sizeof(clap_istream) == 16 && sizeof(clap_ostream) == 16, "streams");
