// A process of the program's own doing one task for it (a batch's render, a
// module's scan), whose standard output (and error) the parent reads: a
// module that crashes, hangs or ends its process takes only that task with
// it. On POSIX the child is a fork that runs the task's body; on Windows the
// program is started again on its own command line, with the task named in
// its environment, and reaches the same body through childTask().
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace morvek::host {

// How a child ended: its exit code, or the signal (POSIX) or exception
// (Windows) that ended it.
struct ChildEnd {
    int code = 0;
    bool crashed = false;
    // What ended a crashed child: "signal 11 (SIGSEGV)", "exception 0xc0000005".
    std::string how;
};

class ChildProcess {
public:
    ChildProcess() = default;
    // A child still running is asked to end and waited for.
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&& other) noexcept;

    // Starts the child for task `index` of `role`, its standard output (and
    // standard error, with captureErrors) read by this process. body runs
    // in a forked child and never returns; prepare runs there first, the
    // ending signals held. Returns 0 or the errno of the failure.
    int start(const char* role, int index, bool captureErrors, const std::function<void()>& prepare,
              const std::function<void()>& body);
    bool running() const { return started_ && !reaped_; }

    // Appends what the child has written since to out and err, without
    // blocking; false once it has closed both.
    bool drain(std::string& out, std::string& err);
    // Asks it to end as the ending signals end the program (it removes what
    // it staged), continued should it be stopped.
    void askToEnd();
    // Ends it outright.
    void kill();
    // Waits for it to end. With untilInterrupted, nothing when an ending
    // signal comes first while they are diverted (the child then still runs).
    std::optional<ChildEnd> wait(bool untilInterrupted);

    // Waits up to ms for one of the children to write or close its output,
    // or for an ending signal while they are diverted.
    static void awaitAny(const std::vector<ChildProcess*>& children, int ms);

private:
    void release();

    bool started_ = false, reaped_ = false;
    long pid_ = -1;
    int out_ = -1, err_ = -1;  // POSIX: the pipes' read ends
    struct Windows;            // Windows: the process, its pipes' readers
    Windows* win_ = nullptr;
};

// In a child started on Windows for a task of role: its index; -1 anywhere
// else (POSIX's children never ask: they run the body).
int childTask(const char* role);

// Wakes awaitAny: for the handler of an ending signal while they are
// diverted. Safe in a signal handler.
void wakeChildWaiters();

}  // namespace morvek::host
