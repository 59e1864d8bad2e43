// Who Morvek is, once for every binding and for the packaging (the build
// reads the version, the name, the vendor and the LV2 URI from here).
#pragma once

#include <cstdint>

namespace morvek::identity {

constexpr char kName[] = "Morvek";
constexpr char kVendor[] = "Tovelmark";
constexpr char kVersion[] = "0.1.0";

// VST 2.x: the unique ID ('D)E\x11').
constexpr int32_t kVst2UniqueId = 0x44294511;

// LV2.
constexpr char kLv2Uri[] = "urn:tovelmark:morvek";

// VST 3: the class IDs, as four 32-bit words each.
constexpr uint32_t kVst3ProcessorId[4] = {0xCBFF948A, 0x036F4FE8, 0xB73F7266, 0xB02BB88A};
constexpr uint32_t kVst3ControllerId[4] = {0x41551012, 0x96624E66, 0x873EF03D, 0x018F7643};

}  // namespace morvek::identity
