// What the program has delivered so far, for the line that says what an
// interrupted command had written.
#pragma once

#include <atomic>

namespace morvek::host {

// What has reached its destination so far: files published (each counted
// while the signals that end the program are held back, so that a handler
// never misses one) and bytes written to standard output. Read by signal
// handlers, so lock-free.
struct Delivered {
    std::atomic<int> files{0};
    std::atomic<long long> bytesToStdout{0};
};
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<long long>::is_always_lock_free);

// Where this process counts what it delivers: its own storage, unless
// pointed elsewhere (a batch's child counts into memory its parent reads).
Delivered& delivered();
void countDeliveredIn(Delivered* d);

}  // namespace morvek::host
