// Memory shared with the child processes forked while it is mapped: the
// batch's progress and the scanner's step.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <new>
#include <type_traits>

namespace morvek::host {

// `count` objects of T, made in place in anonymous memory that children
// forked from now on share (MAP_SHARED); unmapped when destroyed. get() is
// null, errno set, when it cannot be mapped.
template <class T>
class SharedMemory {
    static_assert(std::is_trivially_destructible_v<T>, "unmapped without destroying its objects");

public:
    explicit SharedMemory(size_t count = 1) : size_(count * sizeof(T))
    {
        void* p = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED)
            return;
        items_ = static_cast<T*>(p);
        for (size_t k = 0; k < count; ++k)
            new (&items_[k]) T;
    }
    ~SharedMemory()
    {
        if (items_)
            munmap(items_, size_);
    }
    SharedMemory(const SharedMemory&) = delete;
    SharedMemory& operator=(const SharedMemory&) = delete;

    T* get() const { return items_; }

private:
    size_t size_;
    T* items_ = nullptr;
};

}  // namespace morvek::host
