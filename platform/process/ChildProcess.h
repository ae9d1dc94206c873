// Child processes started with an argument vector (never a shell string), waited with
// a time-out and an abort descriptor, and killed with their process group.
#pragma once

#include "platform/UniqueFd.h"
#include "platform/Win32Types.h"

#include <linux/filter.h>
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
    std::string stdoutPath;              // empty: /dev/null; created or truncated, mode 0666 less umask
    std::string stderrPath;              // empty: /dev/null; the same path as stdoutPath shares its file
    bool inheritStdio = false;           // true: the caller's stdin/stdout/stderr, paths ignored
    // Descriptors of the caller (pipe ends) to be the child's 0, 1 and 2 in place of the
    // paths (which are then not opened); -1: the path. The caller keeps and closes them.
    int stdioFds[3] = {-1, -1, -1};
    bool newProcessGroup = true;         // the child leads a process group of its own
    bool searchPath = false;             // look argv[0] up on PATH when it has no "/"
    // A seccomp program (classic BPF instructions, as the kernel takes them) the child is
    // put under before it runs the program, with no_new_privs; empty: none.
    std::vector<sock_filter> syscallFilter;
    bool killWithParent = false;         // SIGKILL to the child when the starting thread ends
};

enum class WaitResult { Exited, TimedOut, Aborted, PeerGone, Failed };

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

    // Starts the child; returns a Win32-style error and leaves out untouched on failure:
    //  ERROR_INVALID_PARAMETER  argv empty, argv[0] empty, or a NUL byte inside an argument
    //                           or environment entry;
    //  ERROR_FILE_NOT_FOUND     the program (or a script's interpreter) does not exist, or
    //                           stdinPath does not exist;
    //  ERROR_PATH_NOT_FOUND     a directory on the program's path is not a directory, or
    //                           workingDirectory does not exist or is no directory;
    //  ERROR_ACCESS_DENIED      the program may not run (no execute right, a directory, not
    //                           an executable format), or a redirection file may not be opened;
    //  ERROR_NOT_ENOUGH_MEMORY  no memory or process slots left; ERROR_TOO_MANY_OPEN_FILES.
    // A relative program path is taken from the caller's working directory, never the
    // child's. The child gets no descriptor beyond 0, 1 and 2, default signal handling and
    // an empty signal mask.
    static LONG Spawn(const SpawnOptions& options, ChildProcess& out);

    // Waits for the child to end, at most timeoutMs (INFINITE: no limit), returning early
    // with Aborted when abortFd (an eventfd or pipe, -1 for none) becomes readable; the
    // abort descriptor is only looked at, never read. When the child has ended and the
    // abort is signalled too, Exited wins. Failed: no child (never started, detached), or
    // poll failed (abortFd not open). peerFd (a connected socket, -1 for none) ends the
    // wait with PeerGone when its peer has closed it or reset it (what it sent and has not
    // been read is no matter). After Exited the zombie stays until Terminate,
    // Detach or the destructor, so the child's pid and group id cannot pass to another
    // process meanwhile; nobody else should waitpid for it.
    WaitResult Wait(DWORD timeoutMs, int abortFd = -1, int peerFd = -1);
    // SIGKILL to the child's process group (to the child alone when it has none), then
    // reaps it. Also clears away what is left of the group after the child itself ended.
    void Terminate();
    // Gives up ownership: the child runs on and is not killed by the destructor; it is
    // reaped in the background when it ends, so it never lingers as a zombie.
    void Detach();

    pid_t pid() const { return childPid; }
    // Readable once the child has ended (for a caller's own poll); -1 when there is none.
    int processFd() const { return pidFd.get(); }
    int exitStatus() const { return status; }   // as waitpid reports it, after Exited
    bool running() const { return childPid > 0 && !exited && !detached; }

private:
    void Collect(int waitStatus);
    void Reap();
    void Release();

    pid_t childPid = -1;
    UniqueFd pidFd;
    bool ownGroup = false;   // the child leads a process group of its own
    bool exited = false;     // the child ended and status holds how
    bool reaped = false;     // its zombie is collected: the pid (and group id) may be reused
    bool detached = false;
    int status = 0;
};

}  // namespace platform
