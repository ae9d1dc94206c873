// Child processes started with an argument vector (never a shell string), waited with
// a time-out and an abort descriptor, and killed with their process group.
#pragma once

#include "platform/UniqueFd.h"
#include "platform/Win32Types.h"

#include <string>
#include <sys/types.h>
#include <vector>

namespace platform {

struct SpawnOptions {
    std::vector<std::string> argv;       // argv[0] is the program's path
    std::vector<std::string> env;        // "NAME=value" entries, used when not inheriting
    bool inheritEnvironment = true;      // true: pass the caller's environ and ignore env
    std::string workingDirectory;        // empty: the caller's
    std::string stdinPath;               // empty: /dev/null
    std::string stdoutPath;              // empty: /dev/null
    bool inheritStdio = false;           // true: the caller's stdin/stdout/stderr, paths ignored
    bool newProcessGroup = true;         // the child leads a process group of its own
    bool searchPath = false;             // look argv[0] up on PATH when it has no "/"
};

enum class WaitResult { Exited, TimedOut, Aborted, Failed };

class ChildProcess {
public:
    ChildProcess() = default;
    ChildProcess(ChildProcess&&) noexcept;
    ChildProcess& operator=(ChildProcess&&) noexcept;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    // A child still running is killed with its group and reaped; one that was detached
    // is left alone.
    ~ChildProcess();

    // Starts the child; returns a Win32-style error (ERROR_FILE_NOT_FOUND when the
    // program does not exist, ERROR_ACCESS_DENIED when it may not run).
    static LONG Spawn(const SpawnOptions& options, ChildProcess& out);

    // Waits for the child to end, at most timeoutMs (INFINITE: no limit), returning early
    // with Aborted when abortFd (an eventfd or pipe, -1 for none) becomes readable.
    WaitResult Wait(DWORD timeoutMs, int abortFd = -1);
    // SIGKILL to the child's process group, then reaps it.
    void Terminate();
    // Gives up ownership: the child runs on and is not killed by the destructor.
    void Detach();

    pid_t pid() const { return childPid; }
    int exitStatus() const { return status; }   // as waitpid reports it, after Exited
    bool running() const { return childPid > 0 && !reaped; }

private:
    pid_t childPid = -1;
    UniqueFd pidFd;
    bool reaped = false;
    bool detached = false;
    int status = 0;
};

}  // namespace platform
