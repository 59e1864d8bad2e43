// The program's child processes on POSIX: forks that run the task's body,
// their standard output and error read through pipes.
#include "child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <utility>

#include "ending_signals.h"
#include "failure.h"
#include "handlers.h"

namespace morvek::host {

namespace {

// The pipe that wakes awaitAny, made with the first child; the handler of a
// diverted ending signal writes to it.
int wakeEnds[2] = {-1, -1};
volatile sig_atomic_t wakeWriteEnd = -1;

// The parent's ends of its children's pipes, which a later child closes.
std::vector<int> parentEnds;

void forgetEnd(int fd)
{
    parentEnds.erase(std::remove(parentEnds.begin(), parentEnds.end(), fd), parentEnds.end());
}

void closeEnd(int& fd)
{
    if (fd >= 0) {
        forgetEnd(fd);
        close(fd);
        fd = -1;
    }
}

}  // namespace

void wakeChildWaiters()
{
    const int fd = wakeWriteEnd;
    if (fd >= 0) {
        const char wake = 1;
        const ssize_t ignored = write(fd, &wake, 1);
        (void)ignored;
    }
}

int childTask(const char*)
{
    return -1;
}

void ChildProcess::release()
{
    if (running()) {
        askToEnd();
        wait(false);
    }
    closeEnd(out_);
    closeEnd(err_);
    started_ = false;
}

int ChildProcess::start(const char*, int, bool captureErrors, const std::function<void()>& prepare,
                        const std::function<void()>& body)
{
    release();
    if (wakeEnds[0] < 0) {
        if (pipe2(wakeEnds, O_CLOEXEC | O_NONBLOCK) != 0)
            return errno;
        wakeWriteEnd = wakeEnds[1];
    }
    int out[2] = {-1, -1}, err[2] = {-1, -1};
    auto closeAll = [&] {
        for (int fd : {out[0], out[1], err[0], err[1]})
            if (fd >= 0)
                close(fd);
    };
    if (pipe2(out, O_CLOEXEC) != 0 || (captureErrors && pipe2(err, O_CLOEXEC) != 0)) {
        const int error = errno;
        closeAll();
        return error;
    }
    std::fflush(stdout);
    std::fflush(stderr);
    pid_t pid;
    {
        // The signals that end the program wait until the child knows it
        // is a process of its own, whose handler ends it alone, and its
        // output goes to the parent's pipes.
        const EndingSignalsHeld held;
        pid = fork();
        if (pid == 0) {
            divertEndingSignals(false);
            if (dup2(out[1], STDOUT_FILENO) < 0 || (captureErrors && dup2(err[1], STDERR_FILENO) < 0))
                _exit(static_cast<int>(Exit::processing));
            // No descriptor of the parent's kept: the wake pipe, the other
            // children's pipes.
            for (int fd : parentEnds)
                close(fd);
            for (int fd : {out[0], out[1], err[0], err[1], wakeEnds[0], wakeEnds[1]})
                if (fd > STDERR_FILENO)
                    close(fd);
            wakeEnds[0] = wakeEnds[1] = -1;
            wakeWriteEnd = -1;
            parentEnds.clear();
            prepare();
        }
    }
    if (pid == 0) {
        body();
        _exit(0);
    }
    const int error = errno;
    close(out[1]);
    if (err[1] >= 0)
        close(err[1]);
    if (pid < 0) {
        close(out[0]);
        if (err[0] >= 0)
            close(err[0]);
        return error;
    }
    started_ = true;
    reaped_ = false;
    pid_ = pid;
    out_ = out[0];
    err_ = err[0];
    for (int fd : {out_, err_})
        if (fd >= 0) {
            fcntl(fd, F_SETFL, O_NONBLOCK);
            parentEnds.push_back(fd);
        }
    return 0;
}

bool ChildProcess::drain(std::string& out, std::string& err)
{
    for (int* fd : {&out_, &err_}) {
        if (*fd < 0)
            continue;
        char buf[4096];
        const ssize_t n = read(*fd, buf, sizeof buf);
        if (n > 0)
            (fd == &out_ ? out : err).append(buf, static_cast<size_t>(n));
        else if (n == 0 || (errno != EAGAIN && errno != EINTR))
            closeEnd(*fd);
    }
    return out_ >= 0 || err_ >= 0;
}

void ChildProcess::askToEnd()
{
    if (running()) {
        ::kill(static_cast<pid_t>(pid_), kEndSignal);
        ::kill(static_cast<pid_t>(pid_), SIGCONT);
    }
}

void ChildProcess::kill()
{
    if (running())
        ::kill(static_cast<pid_t>(pid_), SIGKILL);
}

std::optional<ChildEnd> ChildProcess::wait(bool untilInterrupted)
{
    if (!running())
        return ChildEnd{static_cast<int>(Exit::processing), false, ""};
    // The process is waited for without being reaped: until it is, its id
    // is its own, never one the system has given another process, and so
    // may be signalled.
    siginfo_t info;
    while (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0) {
        if (errno != EINTR)
            break;  // (not a child of ours: reaping fails below)
        if (untilInterrupted && divertedSignal())
            return std::nullopt;
    }
    // Reaped and marked so in one step, the ending signals held back: no
    // process id that has been given back is ever signalled.
    int status = 0;
    bool reaped;
    {
        const EndingSignalsHeld held;
        reaped = waitpid(static_cast<pid_t>(pid_), &status, WNOHANG) == static_cast<pid_t>(pid_);
        reaped_ = true;
    }
    ChildEnd end;
    if (!reaped) {
        end.code = static_cast<int>(Exit::processing);  // not to be waited for: a failure
    } else if (WIFSIGNALED(status)) {
        end.crashed = true;
        end.code = static_cast<int>(Exit::module);
        end.how = "signal " + std::to_string(WTERMSIG(status)) + " (" + signalName(WTERMSIG(status)) + ")";
    } else {
        end.code = WEXITSTATUS(status);
    }
    return end;
}

void ChildProcess::awaitAny(const std::vector<ChildProcess*>& children, int ms)
{
    std::vector<struct pollfd> fds;
    if (wakeEnds[0] >= 0)
        fds.push_back({wakeEnds[0], POLLIN, 0});
    for (const ChildProcess* c : children)
        for (int fd : {c->out_, c->err_})
            if (fd >= 0)
                fds.push_back({fd, POLLIN, 0});
    poll(fds.data(), fds.size(), ms);
}

}  // namespace morvek::host
