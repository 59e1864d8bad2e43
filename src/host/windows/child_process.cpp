// The program's child processes on Windows: the program started again on
// its own command line, the task (its role and index, the shared memory
// and the event that asks it to end) named in its environment; its outputs
// read by a thread per pipe; every child in a job object, so that none
// outlives the program.
#include "child_process.h"

#include <windows.h>

#include <cstdio>
#include <mutex>
#include <thread>
#include <utility>

#include "ending_signals.h"
#include "failure.h"
#include "handlers.h"
#include "platform.h"
#include "shared_memory.h"
#include "windows/wide.h"

namespace morvek::host {

void endAsRequested();  // windows/signals.cpp

namespace {

constexpr const wchar_t* kTaskVariable = L"MORVEK_CHILD_TASK";

// Set when a child writes or closes a pipe, or an ending event comes while
// they are diverted; awaitAny waits for it.
HANDLE activity()
{
    static const HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    return event;
}

// The job every child is put in: closed with the program, it ends them.
HANDLE childrenJob()
{
    static const HANDLE job = [] {
        const HANDLE j = CreateJobObjectW(nullptr, nullptr);
        if (j) {
            JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
            limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
            SetInformationJobObject(j, JobObjectExtendedLimitInformation, &limits, sizeof limits);
        }
        return j;
    }();
    return job;
}

// The memory shared with the children started while it lives (its handle
// passed to them), or in a child its parent's.
HANDLE ownMapping = nullptr;

// What this process was started for, when it is a child.
struct Task {
    std::string role;
    int index = -1;
    HANDLE mapping = nullptr, end = nullptr;
};

const Task& task()
{
    static const Task read = [] {
        Task t;
        wchar_t text[256];
        const DWORD n = GetEnvironmentVariableW(kTaskVariable, text, 256);
        if (n == 0 || n >= 256)
            return t;
        SetEnvironmentVariableW(kTaskVariable, nullptr);  // not the module's children's
        char role[32];
        unsigned long long mapping = 0, end = 0;
        int index = -1;
        if (std::sscanf(narrowed(text).c_str(), "%31s %d %llx %llx", role, &index, &mapping, &end) == 4) {
            t.role = role;
            t.index = index;
            t.mapping = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(mapping));
            t.end = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(end));
        }
        return t;
    }();
    return read;
}

// An inheritable copy of one of this process's standard handles, or null.
HANDLE inheritable(DWORD which)
{
    const HANDLE h = GetStdHandle(which);
    HANDLE copy = nullptr;
    if (h && h != INVALID_HANDLE_VALUE)
        DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &copy, 0, TRUE, DUPLICATE_SAME_ACCESS);
    return copy;
}

std::string exceptionName(DWORD code)
{
    char text[96];
    const char* name = code == EXCEPTION_ACCESS_VIOLATION        ? " (an access violation)"
                       : code == EXCEPTION_ILLEGAL_INSTRUCTION   ? " (an illegal instruction)"
                       : code == EXCEPTION_STACK_OVERFLOW        ? " (a stack overflow)"
                       : code == EXCEPTION_INT_DIVIDE_BY_ZERO    ? " (an integer division by zero)"
                       : code == EXCEPTION_IN_PAGE_ERROR         ? " (a page that could not be read)"
                       : code == 0xC0000409 /* fast fail */      ? " (a failed check)"
                                                                 : "";
    std::snprintf(text, sizeof text, "exception 0x%08lx%s", static_cast<unsigned long>(code), name);
    return text;
}

}  // namespace

// The process, the event that asks it to end, and what its pipes' readers
// have read and not yet handed over.
struct ChildProcess::Windows {
    HANDLE process = nullptr, end = nullptr;
    std::mutex lock;
    std::string out, err;
    bool outOpen = false, errOpen = false;
    std::thread outReader, errReader;

    void read(HANDLE pipe, bool errors)
    {
        char buf[4096];
        DWORD n;
        while (ReadFile(pipe, buf, sizeof buf, &n, nullptr) && n > 0) {
            {
                const std::lock_guard<std::mutex> held(lock);
                (errors ? err : out).append(buf, n);
            }
            SetEvent(activity());
        }
        CloseHandle(pipe);
        {
            const std::lock_guard<std::mutex> held(lock);
            (errors ? errOpen : outOpen) = false;
        }
        SetEvent(activity());
    }
};

void wakeChildWaiters()
{
    SetEvent(activity());
}

int childTask(const char* role)
{
    const Task& t = task();
    if (t.index < 0 || t.role != role)
        return -1;
    // The parent's request to end comes as an event, watched here.
    static std::once_flag watching;
    std::call_once(watching, [&t] {
        if (t.end)
            std::thread([end = t.end] {
                if (WaitForSingleObject(end, INFINITE) == WAIT_OBJECT_0)
                    endAsRequested();
            }).detach();
    });
    return t.index;
}

void* mapSharedMemory(size_t size, bool& inherited)
{
    HANDLE mapping = task().mapping;
    inherited = mapping != nullptr;
    if (!mapping) {
        SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
        mapping = CreateFileMappingW(INVALID_HANDLE_VALUE, &sa, PAGE_READWRITE,
                                     static_cast<DWORD>(static_cast<unsigned long long>(size) >> 32),
                                     static_cast<DWORD>(size), nullptr);
        if (!mapping) {
            errno = errnoOf(GetLastError());
            return nullptr;
        }
    }
    void* p = MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, size);
    if (!p) {
        errno = errnoOf(GetLastError());
        if (!inherited)
            CloseHandle(mapping);
        return nullptr;
    }
    if (!inherited)
        ownMapping = mapping;
    return p;
}

void unmapSharedMemory(void* p, size_t)
{
    UnmapViewOfFile(p);
    if (ownMapping) {
        CloseHandle(ownMapping);
        ownMapping = nullptr;
    }
}

void ChildProcess::release()
{
    if (running()) {
        askToEnd();
        wait(false);
    }
    if (win_) {
        for (std::thread* t : {&win_->outReader, &win_->errReader})
            if (t->joinable())
                t->join();
        for (HANDLE h : {win_->process, win_->end})
            if (h)
                CloseHandle(h);
        delete win_;
        win_ = nullptr;
    }
    started_ = false;
}

int ChildProcess::start(const char* role, int index, bool captureErrors, const std::function<void()>&,
                        const std::function<void()>&)
{
    release();
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE outRead = nullptr, outWrite = nullptr, errRead = nullptr, errWrite = nullptr;
    auto closeAll = [&] {
        for (HANDLE h : {outRead, outWrite, errRead, errWrite})
            if (h)
                CloseHandle(h);
    };
    // Without captureErrors the child writes to this process's standard
    // error, where there is one.
    if (!captureErrors)
        errWrite = inheritable(STD_ERROR_HANDLE);
    if (!CreatePipe(&outRead, &outWrite, &sa, 0) || (captureErrors && !CreatePipe(&errRead, &errWrite, &sa, 0))) {
        const int error = errnoOf(GetLastError());
        closeAll();
        return error;
    }
    for (HANDLE h : {outRead, errRead})
        if (h)
            SetHandleInformation(h, HANDLE_FLAG_INHERIT, 0);
    auto state = std::make_unique<Windows>();
    state->end = CreateEventW(&sa, TRUE, FALSE, nullptr);

    char taskText[160];
    std::snprintf(taskText, sizeof taskText, "%s %d %llx %llx", role, index,
                  static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(ownMapping)),
                  static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(state->end)));
    const std::wstring self = widePath(ownPath());
    std::wstring commandLine = GetCommandLineW();
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = nullptr;
    si.hStdOutput = outWrite;
    si.hStdError = errWrite;
    PROCESS_INFORMATION pi{};
    std::fflush(stdout);
    std::fflush(stderr);
    SetEnvironmentVariableW(kTaskVariable, widened(taskText).c_str());
    // Its own process group: Ctrl-C comes to the parent, which ends the
    // batch's renders itself.
    const BOOL made = CreateProcessW(self.c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                                     CREATE_SUSPENDED | CREATE_NEW_PROCESS_GROUP, nullptr, nullptr, &si, &pi);
    const DWORD why = GetLastError();
    SetEnvironmentVariableW(kTaskVariable, nullptr);
    CloseHandle(outWrite);
    if (errWrite)
        CloseHandle(errWrite);
    outWrite = errWrite = nullptr;
    if (!made) {
        closeAll();
        CloseHandle(state->end);
        return errnoOf(why);
    }
    if (const HANDLE job = childrenJob())
        AssignProcessToJobObject(job, pi.hProcess);
    ResumeThread(pi.hThread);
    CloseHandle(pi.hThread);
    state->process = pi.hProcess;
    state->outOpen = true;
    state->errOpen = errRead != nullptr;
    Windows* w = state.get();
    state->outReader = std::thread([w, outRead] { w->read(outRead, false); });
    if (errRead)
        state->errReader = std::thread([w, errRead] { w->read(errRead, true); });
    win_ = state.release();
    started_ = true;
    reaped_ = false;
    pid_ = static_cast<long>(pi.dwProcessId);
    return 0;
}

bool ChildProcess::drain(std::string& out, std::string& err)
{
    if (!win_)
        return false;
    const std::lock_guard<std::mutex> held(win_->lock);
    out += win_->out;
    err += win_->err;
    win_->out.clear();
    win_->err.clear();
    return win_->outOpen || win_->errOpen;
}

void ChildProcess::askToEnd()
{
    if (running())
        SetEvent(win_->end);
}

void ChildProcess::kill()
{
    if (running())
        TerminateProcess(win_->process, static_cast<UINT>(Exit::module));
}

std::optional<ChildEnd> ChildProcess::wait(bool untilInterrupted)
{
    if (!running())
        return ChildEnd{static_cast<int>(Exit::processing), false, ""};
    const HANDLE waited[2] = {win_->process, activity()};
    for (;;) {
        const DWORD r = WaitForMultipleObjects(untilInterrupted ? 2 : 1, waited, FALSE, INFINITE);
        if (r == WAIT_OBJECT_0 || r == WAIT_FAILED)
            break;
        if (untilInterrupted && divertedSignal())
            return std::nullopt;
    }
    reaped_ = true;
    DWORD code = 0;
    ChildEnd end;
    if (!GetExitCodeProcess(win_->process, &code)) {
        end.code = static_cast<int>(Exit::processing);
    } else if ((code & 0xF0000000u) == 0xC0000000u) {
        end.crashed = true;
        end.code = static_cast<int>(Exit::module);
        end.how = exceptionName(code);
    } else {
        end.code = static_cast<int>(code);
    }
    return end;
}

void ChildProcess::awaitAny(const std::vector<ChildProcess*>&, int ms)
{
    WaitForSingleObject(activity(), static_cast<DWORD>(ms));
}

}  // namespace morvek::host
