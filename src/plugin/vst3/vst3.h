// The part of the VST 3 interface a stereo effect with one bypass parameter uses,
// declared from its published binary layout: identifiers, result codes,
// the interfaces' tables in slot order, and the structures. Each interface
// is an abstract class with only pure virtual functions, no data and no
// virtual destructor, so that the compiler's table is the interface's.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vst3 {

// Lets a plug-in and its host call each other using nothing but an agreed memory layout. Objects
// are found by 16-byte identifier: the factory creates one, queryInterface hands out its other
// interfaces, and calls then go through numbered table slots. Audio travels through
// setupProcessing, which announces the format and block limit, and then process, whose ProcessData
// points at the buffers and parameter changes. The order of virtual functions, the order and width
// of fields and the numeric values are all part of the contract, so reordering or inserting
// anything breaks callers without a compile error, except where a static_assert catches a changed
// size or offset.
typedef int32_t tresult;
typedef uint8_t TBool;
typedef char16_t char16;
typedef const char* FIDString;
typedef uint32_t ParamID;
typedef double ParamValue;
typedef uint64_t SpeakerArrangement;

// ---- identifiers --------------------------------------------------------------

// 16 bytes, written as four 32-bit numbers. Linux stores each number most
// significant byte first; Windows (the COM layout) stores the first number
// and the two halves of the second least significant byte first.
struct Tuid {
    unsigned char bytes[16];
};

// Being constexpr, it lets the identifiers below be built at compile time. For example 0x22888DDB
// becomes 22 88 8D DB on Linux and DB 8D 88 22 on Windows.
constexpr Tuid tuid(uint32_t l1, uint32_t l2, uint32_t l3, uint32_t l4)
{
    // The initializer is needed before C++20, where a constexpr function may not declare an
    // uninitialized variable.
    Tuid t{};
    const uint32_t words[4] = {l1, l2, l3, l4};
    // Shifts by 24, 16, 8 and 0 pick the bytes from the top down, so the result doesn't depend on
    // the machine's own byte order.
    for (int w = 0; w < 4; ++w)
        for (int b = 0; b < 4; ++b)
            t.bytes[4 * w + b] = static_cast<unsigned char>(words[w] >> (24 - 8 * b));
#ifdef _WIN32
    // The swaps read from a copy because they overwrite their own source: at b = 3 the loop needs
    // the old byte 0, which b = 0 has already replaced.
    const Tuid big = t;
    for (int b = 0; b < 4; ++b)
        t.bytes[b] = big.bytes[3 - b];
    // Each 16-bit half is swapped on its own, so 0x156E45AE is stored as 6E 15 AE 45. Bytes 8 to
    // 15 stay as they are, since a COM GUID ends in a plain byte array.
    t.bytes[4] = big.bytes[5];
    t.bytes[5] = big.bytes[4];
    t.bytes[6] = big.bytes[7];
    t.bytes[7] = big.bytes[6];
#endif
    return t;
}

// With the Windows byte order this is the same identifier as COM's IUnknown.
constexpr Tuid kFUnknownIid = tuid(0x00000000, 0x00000000, 0xC0000000, 0x00000046);
constexpr Tuid kPluginBaseIid = tuid(0x22888DDB, 0x156E45AE, 0x8358B348, 0x08190625);
constexpr Tuid kPluginFactoryIid = tuid(0x7A4D811C, 0x52114A1F, 0xAED9D2EE, 0x0B43BF9F);
constexpr Tuid kPluginFactory2Iid = tuid(0x0007B650, 0xF24B4C0B, 0xA464EDB9, 0xF00B2ABB);
constexpr Tuid kPluginFactory3Iid = tuid(0x4555A2AB, 0xC1234E57, 0x9B122910, 0x36878931);
constexpr Tuid kComponentIid = tuid(0xE831FF31, 0xF2D54301, 0x928EBBEE, 0x25697802);
constexpr Tuid kAudioProcessorIid = tuid(0x42043F99, 0xB7DA453C, 0xA569E79D, 0x9AAEC33D);
constexpr Tuid kProcessContextRequirementsIid = tuid(0x2A654303, 0xEF764E3D, 0x95B5FE83, 0x730EF6D0);
constexpr Tuid kEditControllerIid = tuid(0xDCD7BBE3, 0x7742448D, 0xA874AACC, 0x979C759E);
constexpr Tuid kConnectionPointIid = tuid(0x70A4156F, 0x6E6E4026, 0x989148BF, 0xAA60D8D1);

// ---- result codes -------------------------------------------------------------

#ifdef _WIN32
constexpr tresult kResultOk = 0;
// Positive, so a COM-style test for a negative result would take it for success; compare with
// kResultOk instead.
constexpr tresult kResultFalse = 1;
// The constant is too large for a signed 32-bit integer; the cast keeps its bits and makes the
// value negative, as COM failure codes are.
constexpr tresult kNoInterface = static_cast<tresult>(0x80004002);
constexpr tresult kInvalidArgument = static_cast<tresult>(0x80070057);
constexpr tresult kNotImplemented = static_cast<tresult>(0x80004001);
#else
constexpr tresult kResultOk = 0;
constexpr tresult kResultFalse = 1;
// Outside Windows the failures differ in sign (-1 here, 2 and 3 below), so testing for a negative
// result misses some of them. Use the names, never the numbers, in code shared by both platforms.
constexpr tresult kNoInterface = -1;
constexpr tresult kInvalidArgument = 2;
constexpr tresult kNotImplemented = 3;
#endif
constexpr tresult kResultTrue = kResultOk;

// ---- constants ----------------------------------------------------------------

enum : int32_t { kAudio = 0, kEvent = 1 };            // MediaType
enum : int32_t { kInput = 0, kOutput = 1 };           // BusDirection
enum : int32_t { kMain = 0, kAux = 1 };               // BusType
enum : uint32_t { kDefaultActive = 1 };               // BusInfo flags
// The value in ProcessSetup and ProcessData that decides which pointer of the AudioBusBuffers
// union is valid.
enum : int32_t { kSample32 = 0, kSample64 = 1 };      // SymbolicSampleSizes
// One bit for each speaker: bits 0 and 1 make 3, and the number of set bits is the number of
// channels.
constexpr SpeakerArrangement kStereo = 3;             // L and R
constexpr int32_t kManyInstances = 0x7FFFFFFF;
constexpr int32_t kUnicode = 16;                      // PFactoryInfo flags
constexpr uint32_t kDistributable = 1;                // class flags
enum : int32_t { kSeekSet = 0, kSeekCur = 1, kSeekEnd = 2 };
constexpr uint32_t kInfiniteTail = 0xFFFFFFFFu;       // getTailSamples: it never ends

// ---- structures (natural alignment; the same on Linux and Windows) -----------

struct PFactoryInfo {
    // Text in these structures sits in fixed arrays with a terminating zero, so 64 elements hold
    // at most 63 characters.
    char vendor[64];
    char url[256];
    char email[128];
    int32_t flags;
};

struct PClassInfo {
    unsigned char cid[16];
    int32_t cardinality;
    char category[32];
    char name[64];
};

// Begins with the same fields as PClassInfo, 116 bytes, and then adds 4 + 128 + 3 * 64 to reach
// 440.
struct PClassInfo2 {
    unsigned char cid[16];
    int32_t cardinality;
    char category[32];
    char name[64];
    uint32_t classFlags;
    char subCategories[128];
    char vendor[64];
    char version[64];
    char sdkVersion[64];
};

struct PClassInfoW {
    unsigned char cid[16];
    int32_t cardinality;
    // The category and subCategories stay 8-bit even in this wide variant; only the name, vendor
    // and versions are char16.
    char category[32];
    char16 name[64];
    uint32_t classFlags;
    char subCategories[128];
    char16 vendor[64];
    char16 version[64];
    char16 sdkVersion[64];
};

struct BusInfo {
    int32_t mediaType;
    int32_t direction;
    int32_t channelCount;
    char16 name[128];
    int32_t busType;
    uint32_t flags;
};

struct RoutingInfo {
    int32_t mediaType;
    int32_t busIndex;
    int32_t channel;
};

struct ProcessSetup {
    int32_t processMode;
    int32_t symbolicSampleSize;
    int32_t maxSamplesPerBlock;
    // The three integers before it take 12 bytes, so the compiler pads 4 to align the double at
    // 16, giving 24 in all.
    double sampleRate;
};

struct AudioBusBuffers {
    int32_t numChannels;
    // Bit n stands for channel n, so 3 marks both channels of a stereo bus as silent.
    uint64_t silenceFlags;
    // Both members share one pointer, and nothing in this structure tells which is meant; check
    // symbolicSampleSize before reading either.
    union {
        float** channelBuffers32;
        double** channelBuffers64;
    };
};

// Declared ahead because ProcessData only stores pointers to them. ProcessContext and IEventList
// get no definition here, so their pointers can be passed on or tested for null but not
// dereferenced.
class IParameterChanges;
class IEventList;
struct ProcessContext;

struct ProcessData {
    int32_t processMode;
    int32_t symbolicSampleSize;
    int32_t numSamples;
    int32_t numInputs;
    int32_t numOutputs;
    // Points to numInputs buses, as outputs does to numOutputs, and each bus has its own channel
    // count.
    AudioBusBuffers* inputs;
    AudioBusBuffers* outputs;
    IParameterChanges* inputParameterChanges;
    IParameterChanges* outputParameterChanges;
    IEventList* inputEvents;
    IEventList* outputEvents;
    ProcessContext* processContext;
};

// A parameter as the controller describes it.
struct ParameterInfo {
    ParamID id;
    char16 title[128];
    char16 shortTitle[128];
    char16 units[128];
    int32_t stepCount;  // 0 continuous, 1 an on/off toggle, n: n + 1 states
    ParamValue defaultNormalizedValue;
    int32_t unitId;  // 0: the root unit
    int32_t flags;
};
// Single bits, to be combined with or: an automatable bypass is 1 | 0x10000 = 0x10001.
enum : int32_t { kCanAutomate = 1, kIsReadOnly = 2, kIsList = 8, kIsHidden = 16, kIsBypass = 0x10000 };

// The three titles take 3 * 256 bytes after the 4-byte id, which puts stepCount at 772 and the
// double at 776, already a multiple of 8, so there is no padding.
static_assert(sizeof(ParameterInfo) == 792 && offsetof(ParameterInfo, stepCount) == 772 &&
                  offsetof(ParameterInfo, defaultNormalizedValue) == 776 && offsetof(ParameterInfo, flags) == 788,
              "parameter info");
static_assert(sizeof(PFactoryInfo) == 452 && sizeof(PClassInfo) == 116, "factory structures");
static_assert(sizeof(PClassInfo2) == 440 && sizeof(PClassInfoW) == 696, "class structures");
static_assert(sizeof(BusInfo) == 276 && sizeof(ProcessSetup) == 24, "bus and setup structures");
// These sizes include pointers of 8 bytes, so a 32-bit build stops here. ProcessData is five
// integers, 4 bytes of padding and seven pointers: 20 + 4 + 56 = 80.
static_assert(sizeof(AudioBusBuffers) == 24 && sizeof(ProcessData) == 80, "process structures");

// ---- interfaces, slots in order ----------------------------------------------

class FUnknown {
public:
    // The identifier is 16 raw bytes, to be compared in full. A successful call hands the caller a
    // reference, which it gives back with release.
    virtual tresult queryInterface(const unsigned char* iid, void** obj) = 0;  // 0
    virtual uint32_t addRef() = 0;                                             // 1
    virtual uint32_t release() = 0;                                            // 2
};

class IBStream : public FUnknown {
public:
    // The count actually read comes back through numBytesRead and may be smaller than asked for,
    // so a good result alone doesn't prove the buffer is full.
    virtual tresult read(void* buffer, int32_t numBytes, int32_t* numBytesRead) = 0;      // 3
    virtual tresult write(void* buffer, int32_t numBytes, int32_t* numBytesWritten) = 0;  // 4
    virtual tresult seek(int64_t pos, int32_t mode, int64_t* result) = 0;                 // 5
    virtual tresult tell(int64_t* pos) = 0;                                               // 6
};

class IPluginFactory : public FUnknown {
public:
    virtual tresult getFactoryInfo(PFactoryInfo* info) = 0;                             // 3
    virtual int32_t countClasses() = 0;                                                 // 4
    virtual tresult getClassInfo(int32_t index, PClassInfo* info) = 0;                  // 5
    // Despite the string type, cid and iid point at 16 raw identifier bytes. They may contain
    // zeros, so string functions would cut them short.
    virtual tresult createInstance(FIDString cid, FIDString iid, void** obj) = 0;       // 6
};

// Each later factory appends to the table of the one before, so one object's single pointer serves
// for all three versions.
class IPluginFactory2 : public IPluginFactory {
public:
    virtual tresult getClassInfo2(int32_t index, PClassInfo2* info) = 0;  // 7
};

class IPluginFactory3 : public IPluginFactory2 {
public:
    virtual tresult getClassInfoUnicode(int32_t index, PClassInfoW* info) = 0;  // 8
    virtual tresult setHostContext(FUnknown* context) = 0;                      // 9
};

class IPluginBase : public FUnknown {
public:
    virtual tresult initialize(FUnknown* context) = 0;  // 3
    virtual tresult terminate() = 0;                    // 4
};

class IComponent : public IPluginBase {
public:
    virtual tresult getControllerClassId(unsigned char* classId) = 0;                                 // 5
    virtual tresult setIoMode(int32_t mode) = 0;                                                      // 6
    virtual int32_t getBusCount(int32_t type, int32_t dir) = 0;                                       // 7
    // A reference crosses the binary boundary as a plain pointer, so the structure is filled in
    // the caller's memory.
    virtual tresult getBusInfo(int32_t type, int32_t dir, int32_t index, BusInfo& bus) = 0;           // 8
    virtual tresult getRoutingInfo(RoutingInfo& inInfo, RoutingInfo& outInfo) = 0;                    // 9
    virtual tresult activateBus(int32_t type, int32_t dir, int32_t index, TBool state) = 0;           // 10
    virtual tresult setActive(TBool state) = 0;                                                       // 11
    virtual tresult setState(IBStream* state) = 0;                                                    // 12
    virtual tresult getState(IBStream* state) = 0;                                                    // 13
};

// Derives from FUnknown and not from IComponent, so a class implementing both holds two separate
// table pointers. Going from one to the other takes queryInterface or a static_cast through the
// implementing class; reinterpreting the pointer would call the wrong slots.
class IAudioProcessor : public FUnknown {
public:
    virtual tresult setBusArrangements(SpeakerArrangement* inputs, int32_t numIns, SpeakerArrangement* outputs,
                                       int32_t numOuts) = 0;                                    // 3
    virtual tresult getBusArrangement(int32_t dir, int32_t index, SpeakerArrangement& arr) = 0;  // 4
    virtual tresult canProcessSampleSize(int32_t symbolicSampleSize) = 0;                        // 5
    virtual uint32_t getLatencySamples() = 0;                                                    // 6
    // Comes before processing starts; its maxSamplesPerBlock bounds the numSamples of later
    // process calls, so buffers can be sized here.
    virtual tresult setupProcessing(ProcessSetup& setup) = 0;                                    // 7
    virtual tresult setProcessing(TBool state) = 0;                                              // 8
    virtual tresult process(ProcessData& data) = 0;                                              // 9
    virtual uint32_t getTailSamples() = 0;                                                       // 10
};

class IProcessContextRequirements : public FUnknown {
public:
    virtual uint32_t getProcessContextRequirements() = 0;  // 3
};

class IMessage;

class IConnectionPoint : public FUnknown {
public:
    virtual tresult connect(IConnectionPoint* other) = 0;     // 3
    virtual tresult disconnect(IConnectionPoint* other) = 0;  // 4
    virtual tresult notify(IMessage* message) = 0;            // 5
};

// The host's: the changes of one parameter within a block, each a value
// from a sample offset on.
class IParamValueQueue : public FUnknown {
public:
    virtual ParamID getParameterId() = 0;                                                      // 3
    virtual int32_t getPointCount() = 0;                                                       // 4
    // The offset counts samples from the start of the current block, not from the start of the
    // stream.
    virtual tresult getPoint(int32_t index, int32_t& sampleOffset, ParamValue& value) = 0;     // 5
    virtual tresult addPoint(int32_t sampleOffset, ParamValue value, int32_t& index) = 0;      // 6
};

// The host's: one queue for each parameter that changed within a block.
class IParameterChanges : public FUnknown {
public:
    virtual int32_t getParameterCount() = 0;                                           // 3
    // Takes a position among the queues of this block, not a parameter id; ask the queue itself
    // through getParameterId.
    virtual IParamValueQueue* getParameterData(int32_t index) = 0;                     // 4
    virtual IParamValueQueue* addParameterData(const ParamID& id, int32_t& index) = 0;  // 5
};

// The host's, handed to the controller: how a plug-in's own editor reports
// its edits (this one has none, and only holds it).
class IComponentHandler : public FUnknown {
public:
    virtual tresult beginEdit(ParamID id) = 0;                            // 3
    virtual tresult performEdit(ParamID id, ParamValue valueNormalized) = 0;  // 4
    virtual tresult endEdit(ParamID id) = 0;                              // 5
    virtual tresult restartComponent(int32_t flags) = 0;                  // 6
};

class IPlugView;

class IEditController : public IPluginBase {
public:
    virtual tresult setComponentState(IBStream* state) = 0;                                              // 5
    // Has the same signature as IComponent::setState, as getState does, so a class deriving from
    // both interfaces has one override answering both. setComponentState is the separate slot
    // through which the controller receives the component's state.
    virtual tresult setState(IBStream* state) = 0;                                                       // 6
    virtual tresult getState(IBStream* state) = 0;                                                       // 7
    virtual int32_t getParameterCount() = 0;                                                             // 8
    // The index runs from 0 to getParameterCount() - 1, while the methods below take the id
    // reported in the info.
    virtual tresult getParameterInfo(int32_t paramIndex, ParameterInfo& info) = 0;                       // 9
    // No length is passed: the caller's buffer holds 128 char16, including the terminating zero.
    virtual tresult getParamStringByValue(ParamID id, ParamValue valueNormalized, char16* string) = 0;   // 10
    virtual tresult getParamValueByString(ParamID id, char16* string, ParamValue& valueNormalized) = 0;  // 11
    virtual ParamValue normalizedParamToPlain(ParamID id, ParamValue valueNormalized) = 0;               // 12
    virtual ParamValue plainParamToNormalized(ParamID id, ParamValue plainValue) = 0;                    // 13
    virtual ParamValue getParamNormalized(ParamID id) = 0;                                               // 14
    virtual tresult setParamNormalized(ParamID id, ParamValue value) = 0;                                // 15
    virtual tresult setComponentHandler(IComponentHandler* handler) = 0;                                 // 16
    virtual IPlugView* createView(FIDString name) = 0;                                                   // 17
};

}  // namespace vst3
