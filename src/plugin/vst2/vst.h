// The part of the VST 2.x host interface this module speaks: the descriptor
// record a host reaches the effect through, the callback signatures, the
// requests the module answers and the one capability flag it sets.
//
// The plug-in binding speaks it, and the host program, its tests and its
// fuzzer load the module through it; the signal processing knows nothing of
// the format.
#pragma once

#include <cstddef>
#include <cstdint>

struct AEffect;

// The host's own callback, handed to the entry point. The module never calls it.
typedef intptr_t (*audioMasterCallback)(AEffect* effect, int32_t opcode, int32_t index,
                                        intptr_t value, void* ptr, float opt);

typedef intptr_t (*AEffectDispatcherProc)(AEffect* effect, int32_t opcode, int32_t index,
                                          intptr_t value, void* ptr, float opt);
typedef void (*AEffectProcessProc)(AEffect* effect, float** inputs, float** outputs,
                                   int32_t sampleFrames);
typedef void (*AEffectProcessDoubleProc)(AEffect* effect, double** inputs, double** outputs,
                                         int32_t sampleFrames);
typedef void (*AEffectSetParameterProc)(AEffect* effect, int32_t index, float value);
typedef float (*AEffectGetParameterProc)(AEffect* effect, int32_t index);

// 'VstP' read as a native 32-bit integer, 'V' the most significant byte.
constexpr int32_t kEffectMagic = ('V' << 24) | ('s' << 16) | ('t' << 8) | 'P';

// Requests (the dispatcher's opcode).
enum : int32_t {
    effOpen = 0,
    effClose = 1,
    effSetSampleRate = 10,
    effGetEffectName = 45,
    effGetVendorString = 47,
    effGetProductString = 48,
};

// The effect offers the replacing audio callback.
constexpr int32_t effFlagsCanReplacing = 1 << 4;

// The descriptor. Its layout is fixed by the binary interface hosts were
// built against, so every field keeps its place even where this module leaves
// it zero; the reserved fields only hold that place.
struct AEffect {
    int32_t magic;
    AEffectDispatcherProc dispatcher;
    AEffectProcessProc process;  // legacy accumulating callback
    AEffectSetParameterProc setParameter;
    AEffectGetParameterProc getParameter;
    int32_t numPrograms;
    int32_t numParams;
    int32_t numInputs;
    int32_t numOutputs;
    int32_t flags;
    intptr_t reserved1;
    intptr_t reserved2;
    int32_t initialDelay;
    int32_t reservedQualities1;
    int32_t reservedQualities2;
    float ioRatio;
    void* object;
    void* user;
    int32_t uniqueID;
    int32_t version;
    AEffectProcessProc processReplacing;
    AEffectProcessDoubleProc processDoubleReplacing;
    char reservedTail[56];
};

#if INTPTR_MAX == INT64_MAX
static_assert(sizeof(AEffect) == 192, "descriptor size of the 64-bit interface");
static_assert(offsetof(AEffect, magic) == 0, "magic");
static_assert(offsetof(AEffect, dispatcher) == 8, "dispatcher");
static_assert(offsetof(AEffect, process) == 16, "process");
static_assert(offsetof(AEffect, numPrograms) == 40, "numPrograms");
static_assert(offsetof(AEffect, numParams) == 44, "numParams");
static_assert(offsetof(AEffect, numInputs) == 48, "numInputs");
static_assert(offsetof(AEffect, numOutputs) == 52, "numOutputs");
static_assert(offsetof(AEffect, flags) == 56, "flags");
static_assert(offsetof(AEffect, initialDelay) == 80, "initialDelay");
static_assert(offsetof(AEffect, ioRatio) == 92, "ioRatio");
static_assert(offsetof(AEffect, object) == 96, "object");
static_assert(offsetof(AEffect, user) == 104, "user");
static_assert(offsetof(AEffect, uniqueID) == 112, "uniqueID");
static_assert(offsetof(AEffect, version) == 116, "version");
static_assert(offsetof(AEffect, processReplacing) == 120, "processReplacing");
static_assert(offsetof(AEffect, processDoubleReplacing) == 128, "processDoubleReplacing");
#endif
