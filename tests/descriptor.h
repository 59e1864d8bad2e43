// Reading a module's descriptor field by field at its byte offset, as a
// host built against another declaration of it would.
#pragma once

#include <cstddef>
#include <cstring>

#include "plugin/vst2/vst.h"

template <typename T>
T fieldAt(const AEffect* e, size_t offset)
{
    T v;
    std::memcpy(&v, reinterpret_cast<const char*>(e) + offset, sizeof v);
    return v;
}
