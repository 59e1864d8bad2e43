// Who Morvek is, once for every binding and for the packaging (the build
// reads the version, the name, the vendor, the description and the LV2 URI
// from here, each from its one line; the LV2 data's minor and micro
// versions are the version's second and third numbers).
#pragma once

#include <cstdint>

namespace morvek::identity {

constexpr char kName[] = "Morvek";
constexpr char kVendor[] = "Tovelmark";
constexpr char kVersion[] = "0.1.0";

// What the effect does, for the formats that show a description.
constexpr char kDescription[] = "Three resonant peaks, a waveshaper whose drive rises with the level, a turbo peak blended in with the level, a level-dependent gain and a tanh clipper.";

// VST 2.x: the unique ID ('D)E\x11').
constexpr int32_t kVst2UniqueId = 0x44294511;

// CLAP: the plug-in's id.
constexpr char kClapId[] = "com.tovelmark.morvek";

// LV2.
constexpr char kLv2Uri[] = "urn:tovelmark:morvek";

// VST 3: the class IDs, as four 32-bit words each.
constexpr uint32_t kVst3ProcessorId[4] = {0xCBFF948A, 0x036F4FE8, 0xB73F7266, 0xB02BB88A};
constexpr uint32_t kVst3ControllerId[4] = {0x41551012, 0x96624E66, 0x873EF03D, 0x018F7643};

}  // namespace morvek::identity
