// Memory shared with the child processes started while it lives: the
// batch's progress and the scanner's step.
#pragma once

#include <cstddef>
#include <new>
#include <type_traits>

namespace morvek::host {

// size bytes of zeroed memory the children started from now on share; null,
// errno set, when it cannot be made. On Windows, in a child, it is the
// memory its parent made, whose objects are the parent's: `inherited` is
// then set.
void* mapSharedMemory(size_t size, bool& inherited);
void unmapSharedMemory(void* p, size_t size);

// `count` objects of T, made in place in memory the children share;
// released when destroyed. get() is null, errno set, when it cannot be made.
template <class T>
class SharedMemory {
    static_assert(std::is_trivially_destructible_v<T>, "released without destroying its objects");

public:
    explicit SharedMemory(size_t count = 1) : size_(count * sizeof(T))
    {
        bool inherited = false;
        void* p = mapSharedMemory(size_, inherited);
        if (!p)
            return;
        items_ = static_cast<T*>(p);
        for (size_t k = 0; k < count && !inherited; ++k)
            new (&items_[k]) T;
    }
    ~SharedMemory()
    {
        if (items_)
            unmapSharedMemory(items_, size_);
    }
    SharedMemory(const SharedMemory&) = delete;
    SharedMemory& operator=(const SharedMemory&) = delete;

    T* get() const { return items_; }

private:
    size_t size_;
    T* items_ = nullptr;
};

}  // namespace morvek::host
