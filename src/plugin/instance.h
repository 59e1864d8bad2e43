// How every binding makes and ends its objects: in memory of the C library,
// as the modules link no C++ runtime (no operator new or delete), with the
// constructor run on the way in and the destructor on the way out.
#pragma once

#include <cstdlib>
#include <new>

namespace morvek::plugin {

// A new T, value-initialised, or null when there is no memory.
template <class T>
T* create()
{
    void* memory = std::calloc(1, sizeof(T));
    return memory ? new (memory) T() : nullptr;
}

// Ends an object create() made; null is ignored.
template <class T>
void destroy(T* object)
{
    if (!object)
        return;
    object->~T();
    std::free(object);
}

}  // namespace morvek::plugin
