// Child processes started with an argument vector, waited with a time-out and an abort
// descriptor, and killed with their process group.
#include "platform/process/ChildProcess.h"

#include "platform/Sanitizers.h"
#include "platform/ipc/Win32Errors.h"
#include "platform/process/DetachedReaper.h"
#include "platform/process/ThreadWaits.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <spawn.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <memory>
#include <utility>
#include <vector>

extern char** environ;

// The sanitizers keep state per thread that a child running on its parent's memory would
// share; under them every child is started through posix_spawn.
#define PELORIN_SPAWN_OWN_STACK (!PELORIN_SANITIZED)

namespace platform {

namespace {

using ipc::Win32ErrorFromErrno;

// The C library's own wrappers come without C linkage in some versions; the system calls
// are stable, so call them directly.
int PidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

int PidfdSendKill(int pidFd) {
    return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidFd, SIGKILL, nullptr, 0));
}

bool HasNul(const std::string& text) { return text.find('\0') != std::string::npos; }

// Owners of the spawn attribute objects, destroyed on every path.
struct FileActions {
    posix_spawn_file_actions_t actions;
    bool ready = false;
    FileActions() { ready = ::posix_spawn_file_actions_init(&actions) == 0; }
    ~FileActions() {
        if (ready) ::posix_spawn_file_actions_destroy(&actions);
    }
};

struct SpawnAttributes {
    posix_spawnattr_t attr;
    bool ready = false;
    SpawnAttributes() { ready = ::posix_spawnattr_init(&attr) == 0; }
    ~SpawnAttributes() {
        if (ready) ::posix_spawnattr_destroy(&attr);
    }
};

// The path that is run: relative paths are taken from the caller's working directory, so
// that the child's working directory cannot change which program starts.
LONG ProgramPath(const SpawnOptions& options, std::string& path, bool& usePathSearch) {
    const std::string& program = options.argv[0];
    usePathSearch = options.searchPath && program.find('/') == std::string::npos;
    if (usePathSearch || program[0] == '/') {
        path = program;
        return ERROR_SUCCESS;
    }
    std::vector<char> cwd(PATH_MAX);
    if (::getcwd(cwd.data(), cwd.size()) == nullptr) return Win32ErrorFromErrno(errno);
    path = std::string(cwd.data()) + "/" + program;
    return ERROR_SUCCESS;
}

LONG OpenFor(const std::string& path, int flags, UniqueFd& out) {
    UniqueFd fd(::open(path.c_str(), flags | O_CLOEXEC | O_NOCTTY, 0666));
    if (!fd) return Win32ErrorFromErrno(errno);
    out = std::move(fd);
    return ERROR_SUCCESS;
}

// The files of the standard streams that no descriptor of the caller replaces (a stream
// given as a descriptor costs no open of /dev/null).
LONG OpenRedirections(const SpawnOptions& options, UniqueFd& in, UniqueFd& out, UniqueFd& err) {
    if (options.stdioFds[0] < 0) {
        const LONG rc = OpenFor(options.stdinPath.empty() ? "/dev/null" : options.stdinPath, O_RDONLY, in);
        if (rc != ERROR_SUCCESS) return rc;
    }
    const int writeFlags = O_WRONLY | O_CREAT | O_TRUNC;
    const bool sharedFile = !options.stderrPath.empty() && options.stderrPath == options.stdoutPath;
    if (options.stdioFds[1] < 0 || (sharedFile && options.stdioFds[2] < 0)) {
        const LONG rc = options.stdoutPath.empty() ? OpenFor("/dev/null", O_WRONLY, out)
                                                   : OpenFor(options.stdoutPath, writeFlags, out);
        if (rc != ERROR_SUCCESS) return rc;
    }
    if (sharedFile || options.stdioFds[2] >= 0) return ERROR_SUCCESS;
    return options.stderrPath.empty() ? OpenFor("/dev/null", O_WRONLY, err)
                                      : OpenFor(options.stderrPath, writeFlags, err);
}

LONG WorkingDirectoryError(int err) {
    return err == ENOENT || err == ENOTDIR ? ERROR_PATH_NOT_FOUND : Win32ErrorFromErrno(err);
}

int RemainingMs(const timespec& deadline) {
    timespec now {};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    const long long ms = (deadline.tv_sec - now.tv_sec) * 1000LL +
                         (deadline.tv_nsec - now.tv_nsec + 999999) / 1000000;
    if (ms <= 0) return 0;
    return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

// The status waitpid would report, from what waitid saw.
int WaitStatusOf(const siginfo_t& info) {
    switch (info.si_code) {
    case CLD_EXITED: return (info.si_status & 0xFF) << 8;
    case CLD_KILLED: return info.si_status & 0x7F;
    case CLD_DUMPED: return (info.si_status & 0x7F) | 0x80;
    default: return 0;
    }
}

// The child to start: its program, arguments and environment, its standard streams and
// folder, its process group.
struct ChildPlan {
    const char* path = nullptr;
    bool searchPath = false;       // path is a name to look up on PATH
    char** argv = nullptr;
    char** envp = nullptr;
    int stdio[3] = {-1, -1, -1};   // -1: keep the parent's
    int directoryFd = -1;
    bool newProcessGroup = false;
    const sock_fprog* filter = nullptr;   // the seccomp program, or none
    bool killWithParent = false;
    pid_t parent = 0;              // the starting process, for the parent-death check
    int error = 0;                 // set by a cloned child when it could not run the program
    int reportFd = -1;             // a forked child writes that error here instead
};

// The steps before the program runs that posix_spawn has no attribute for.
bool NeedsOwnSteps(const ChildPlan& plan) { return plan.filter != nullptr || plan.killWithParent; }

// Takes a started child over through its process descriptor; a child that cannot be held
// so is killed and reaped at once. Returns 0 or an errno value.
int AdoptChild(const ChildPlan& plan, pid_t child, pid_t& pid, UniqueFd& processFd) {
    UniqueFd opened(PidfdOpen(child));
    if (!opened) {
        const int openError = errno;
        if (plan.newProcessGroup) ::kill(-child, SIGKILL);
        ::kill(child, SIGKILL);
        int ignored;
        while (::waitpid(child, &ignored, 0) < 0 && errno == EINTR) {
        }
        return openError;
    }
    pid = child;
    processFd = std::move(opened);
    return 0;
}

// Starts the child through posix_spawn. Returns 0 or an errno value.
int SpawnThroughPosixSpawn(const ChildPlan& plan, pid_t& pid, UniqueFd& processFd) {
    FileActions actions;
    SpawnAttributes attributes;
    if (!actions.ready || !attributes.ready) return ENOMEM;
    int step = 0;
    // dup2 onto 0, 1 and 2 clears close-on-exec on the copies only.
    for (int target = 0; step == 0 && target < 3; ++target) {
        if (plan.stdio[target] >= 0)
            step = ::posix_spawn_file_actions_adddup2(&actions.actions, plan.stdio[target], target);
    }
    if (step == 0 && plan.directoryFd >= 0)
        step = ::posix_spawn_file_actions_addfchdir_np(&actions.actions, plan.directoryFd);
    // Whatever a careless caller left open without close-on-exec stays behind too.
    if (step == 0) step = ::posix_spawn_file_actions_addclosefrom_np(&actions.actions, 3);

    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (plan.newProcessGroup) flags |= POSIX_SPAWN_SETPGROUP;
    sigset_t noSignals, allSignals;
    sigemptyset(&noSignals);
    sigfillset(&allSignals);
    if (step == 0) step = ::posix_spawnattr_setflags(&attributes.attr, flags);
    if (step == 0) step = ::posix_spawnattr_setsigmask(&attributes.attr, &noSignals);
    if (step == 0) step = ::posix_spawnattr_setsigdefault(&attributes.attr, &allSignals);
    if (step == 0 && plan.newProcessGroup) step = ::posix_spawnattr_setpgroup(&attributes.attr, 0);
    if (step != 0) return step;

    pid_t child = -1;
    const int spawned =
        plan.searchPath ? ::posix_spawnp(&child, plan.path, &actions.actions, &attributes.attr, plan.argv, plan.envp)
                        : ::posix_spawn(&child, plan.path, &actions.actions, &attributes.attr, plan.argv, plan.envp);
    if (spawned != 0) return spawned;

    return AdoptChild(plan, child, pid, processFd);
}

long Raw(long number, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0) {
    return ::syscall(number, a, b, c, d, e);
}

// The parent-death signal and the seccomp program, by system calls only (the cloned
// child runs on its parent's memory). A parent that ended before the signal was set
// would never send it: the child ends then. Returns what the last call did (< 0: failed).
long OwnSteps(const ChildPlan& plan) {
    long step = 0;
    if (plan.killWithParent) {
        step = Raw(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL);
        if (step >= 0 && Raw(SYS_getppid) != plan.parent) Raw(SYS_exit, 127);
    }
    if (step >= 0 && plan.filter != nullptr) {
        step = Raw(SYS_prctl, PR_SET_NO_NEW_PRIVS, 1, 0, 0);
        if (step >= 0) step = Raw(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, reinterpret_cast<long>(plan.filter));
    }
    return step;
}

// What a started child does until its execve. A cloned child runs on the parent's memory
// (the parent thread waits meanwhile), so it makes system calls only: no allocation, no
// lock, nothing of the C library's state; a forked one does the same.
int RunChild(void* argument) {
    ChildPlan& plan = *static_cast<ChildPlan*>(argument);
    // Default handling for every signal (a handler of the parent must never run here, and
    // what the parent ignores the program must not), then the program's empty mask.
    struct kernel_sigaction {
        void (*handler)(int);
        unsigned long flags;
        void (*restorer)();
        unsigned long mask;
    } defaultAction{SIG_DFL, 0, nullptr, 0};
    for (int sig = 1; sig < 65; ++sig) {
        if (sig == SIGKILL || sig == SIGSTOP) continue;
        Raw(SYS_rt_sigaction, sig, reinterpret_cast<long>(&defaultAction), 0, 8);
    }
    long step = 0;
    if (plan.newProcessGroup) step = Raw(SYS_setpgid, 0, 0);
    if (step >= 0) step = OwnSteps(plan);
    for (int target = 0; step >= 0 && target < 3; ++target) {
        const int fd = plan.stdio[target];
        if (fd < 0) continue;
        // dup2 onto itself would keep close-on-exec.
        step = fd == target ? Raw(SYS_fcntl, fd, F_SETFD, 0) : Raw(SYS_dup2, fd, target);
    }
    if (step >= 0 && plan.directoryFd >= 0) step = Raw(SYS_fchdir, plan.directoryFd);
    // Whatever a careless caller left open without close-on-exec stays behind too.
    if (step >= 0) step = Raw(SYS_close_range, 3, ~0U, 0);
    const unsigned long noSignals = 0;
    if (step >= 0) step = Raw(SYS_rt_sigprocmask, SIG_SETMASK, reinterpret_cast<long>(&noSignals), 0, 8);
    if (step >= 0) {
        Raw(SYS_execve, reinterpret_cast<long>(plan.path), reinterpret_cast<long>(plan.argv),
            reinterpret_cast<long>(plan.envp));
    }
    plan.error = errno != 0 ? errno : ENOEXEC;
    if (plan.reportFd >= 0) Raw(SYS_write, plan.reportFd, reinterpret_cast<long>(&plan.error), sizeof plan.error);
    Raw(SYS_exit, 127);
    return 127;
}

// Starts the child with fork, for the steps posix_spawn has no attribute for when the
// start on the thread's own stack is not built (under the sanitizers). Returns 0 or an
// errno value.
int SpawnThroughFork(ChildPlan& plan, pid_t& pid, UniqueFd& processFd) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return errno;
    UniqueFd reader(ends[0]);
    UniqueFd writer(ends[1]);
    sigset_t all, previous;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &previous);
    const pid_t child = ::fork();
    if (child == 0) {
        plan.reportFd = writer.get();
        RunChild(&plan);
    }
    const int forkError = errno;
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (child < 0) return forkError;
    writer.reset();
    int childError = 0;
    ssize_t got;
    do {
        got = ::read(reader.get(), &childError, sizeof childError);
    } while (got < 0 && errno == EINTR);
    if (got == static_cast<ssize_t>(sizeof childError)) {
        int ignored;
        while (::waitpid(child, &ignored, 0) < 0 && errno == EINTR) {
        }
        return childError;
    }
    return AdoptChild(plan, child, pid, processFd);
}

#if PELORIN_SPAWN_OWN_STACK

// The stack a thread's children run on until their execve: made once per thread, so that
// starting a child maps and unmaps nothing (which would take the lock of the address space
// that every other thread's page faults and the children's execve wait for).
constexpr std::size_t kChildStackBytes = 64 * 1024;

// Starts the program as glibc's posix_spawn does (a clone sharing the memory, the parent
// waiting until the execve), on the thread's own stack, with the process descriptor from
// the clone itself. Returns 0 or an errno value.
int SpawnOnOwnStack(ChildPlan& plan, pid_t& pid, UniqueFd& processFd) {
    thread_local std::unique_ptr<char[]> stack;
    if (!stack) stack = std::make_unique_for_overwrite<char[]>(kChildStackBytes);
    auto top = reinterpret_cast<std::uintptr_t>(stack.get() + kChildStackBytes);
    top &= ~static_cast<std::uintptr_t>(63);

    // No signal may reach the child before its handlers are reset.
    sigset_t all, previous;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &previous);
    int pidFd = -1;
    const int savedErrno = errno;
    const pid_t child = ::clone(&RunChild, reinterpret_cast<void*>(top), CLONE_VM | CLONE_VFORK | CLONE_PIDFD | SIGCHLD,
                                &plan, &pidFd, nullptr, nullptr);
    const int cloneError = errno;
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (child < 0) return cloneError;
    errno = savedErrno;
    UniqueFd owned(pidFd);
    if (plan.error != 0) {
        int ignored;
        while (::waitpid(child, &ignored, 0) < 0 && errno == EINTR) {
        }
        return plan.error;
    }
    pid = child;
    processFd = std::move(owned);
    return 0;
}

#endif

}  // namespace

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : childPid(std::exchange(other.childPid, -1)),
      pidFd(std::move(other.pidFd)),
      ownGroup(other.ownGroup),
      exited(other.exited),
      reaped(other.reaped),
      detached(other.detached),
      status(other.status) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
        Release();
        childPid = std::exchange(other.childPid, -1);
        pidFd = std::move(other.pidFd);
        ownGroup = other.ownGroup;
        exited = other.exited;
        reaped = other.reaped;
        detached = other.detached;
        status = other.status;
    }
    return *this;
}

ChildProcess::~ChildProcess() { Release(); }

void ChildProcess::Release() {
    if (childPid <= 0 || detached) return;
    if (!exited) Terminate();
    else Reap();
    childPid = -1;
    pidFd.reset();
}

LONG ChildProcess::Spawn(const SpawnOptions& options, ChildProcess& out) {
    if (options.argv.empty() || options.argv[0].empty()) return ERROR_INVALID_PARAMETER;
    for (const std::string& arg : options.argv)
        if (HasNul(arg)) return ERROR_INVALID_PARAMETER;
    if (!options.inheritEnvironment)
        for (const std::string& entry : options.env)
            if (HasNul(entry)) return ERROR_INVALID_PARAMETER;

    std::string programPath;
    bool usePathSearch = false;
    LONG rc = ProgramPath(options, programPath, usePathSearch);
    if (rc != ERROR_SUCCESS) return rc;

    UniqueFd in, outFd, err, directory;
    if (!options.inheritStdio) {
        rc = OpenRedirections(options, in, outFd, err);
        if (rc != ERROR_SUCCESS) return rc;
    }
    if (!options.workingDirectory.empty()) {
        directory.reset(::open(options.workingDirectory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!directory) return WorkingDirectoryError(errno);
    }

    std::vector<char*> argv;
    argv.reserve(options.argv.size() + 1);
    for (const std::string& arg : options.argv) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    if (!options.inheritEnvironment) {
        envp.reserve(options.env.size() + 1);
        for (const std::string& entry : options.env) envp.push_back(const_cast<char*>(entry.c_str()));
        envp.push_back(nullptr);
    }

    ChildPlan plan;
    plan.path = programPath.c_str();
    plan.searchPath = usePathSearch;
    plan.argv = argv.data();
    plan.envp = options.inheritEnvironment ? environ : envp.data();
    if (!options.inheritStdio) {
        plan.stdio[0] = in.get();
        plan.stdio[1] = outFd.get();
        plan.stdio[2] = err ? err.get() : outFd.get();
        for (int target = 0; target < 3; ++target) {
            if (options.stdioFds[target] >= 0) plan.stdio[target] = options.stdioFds[target];
        }
    }
    plan.directoryFd = directory ? directory.get() : -1;
    plan.newProcessGroup = options.newProcessGroup;
    sock_fprog filter{};
    if (!options.syscallFilter.empty()) {
        if (usePathSearch || options.syscallFilter.size() > BPF_MAXINSNS) return ERROR_INVALID_PARAMETER;
        filter.len = static_cast<unsigned short>(options.syscallFilter.size());
        filter.filter = const_cast<sock_filter*>(options.syscallFilter.data());
        plan.filter = &filter;
    }
    plan.killWithParent = options.killWithParent;
    plan.parent = ::getpid();
    if (plan.killWithParent && usePathSearch) return ERROR_INVALID_PARAMETER;

    pid_t pid = -1;
    UniqueFd processFd;
    int failed = ENOSYS;
#if PELORIN_SPAWN_OWN_STACK
    if (!usePathSearch) failed = SpawnOnOwnStack(plan, pid, processFd);
#endif
    // posix_spawn for a name to look up on PATH, under the sanitizers, and on a kernel
    // without what the start on the thread's stack needs (the process descriptor from
    // clone, close_range): the program never ran then.
    if (failed == ENOSYS || failed == EINVAL) {
        failed = NeedsOwnSteps(plan) ? SpawnThroughFork(plan, pid, processFd)
                                     : SpawnThroughPosixSpawn(plan, pid, processFd);
    }
    if (failed != 0) return Win32ErrorFromErrno(failed);

    ChildProcess child;
    child.childPid = pid;
    child.pidFd = std::move(processFd);
    child.ownGroup = options.newProcessGroup;
    out = std::move(child);
    return ERROR_SUCCESS;
}

void ChildProcess::Collect(int waitStatus) {
    status = waitStatus;
    exited = true;
}

// Collects the zombie; only then may the kernel hand the pid to another process.
void ChildProcess::Reap() {
    if (childPid <= 0 || reaped) return;
    int waitStatus = 0;
    pid_t done;
    do {
        done = ::waitpid(childPid, &waitStatus, 0);
    } while (done < 0 && errno == EINTR);
    if (done == childPid && !exited) Collect(waitStatus);
    if (!exited) Collect(0);   // somebody else reaped it (SIGCHLD ignored): it ended all the same
    reaped = true;
}

WaitResult ChildProcess::Wait(DWORD timeoutMs, int abortFd, int peerFd) {
    if (childPid <= 0 || detached) return WaitResult::Failed;
    if (exited) return WaitResult::Exited;
    const bool bounded = timeoutMs != INFINITE;
    timespec deadline {};
    if (bounded) {
        ::clock_gettime(CLOCK_MONOTONIC, &deadline);
        deadline.tv_sec += static_cast<time_t>(timeoutMs / 1000);
        deadline.tv_nsec += static_cast<long>(timeoutMs % 1000) * 1000000L;
        if (deadline.tv_nsec >= 1000000000L) {
            deadline.tv_sec += 1;
            deadline.tv_nsec -= 1000000000L;
        }
    }
    for (;;) {
        pollfd fds[3] = {{pidFd.get(), POLLIN, 0}, {abortFd, POLLIN, 0}, {peerFd, POLLRDHUP, 0}};
        nfds_t count = 1;
        int peerAt = -1;
        if (abortFd >= 0) count = 2;
        if (peerFd >= 0) {
            fds[count] = {peerFd, POLLRDHUP, 0};
            peerAt = static_cast<int>(count++);
        }
        const int waitMs = bounded ? RemainingMs(deadline) : -1;
        int ready;
        {
            const ThreadWait waiting;
            ready = ::poll(fds, count, waitMs);
        }
        if (ready < 0) {
            if (errno == EINTR) continue;
            return WaitResult::Failed;
        }
        if (fds[0].revents & POLLNVAL) return WaitResult::Failed;
        if (fds[0].revents != 0) {
            // Read the status but leave the zombie, so the group id stays ours for Terminate.
            siginfo_t info {};
            int rc;
            do {
                rc = ::waitid(P_PID, static_cast<id_t>(childPid), &info, WEXITED | WNOWAIT);
            } while (rc < 0 && errno == EINTR);
            if (rc == 0 && info.si_pid == childPid) {
                Collect(WaitStatusOf(info));
            } else if (rc < 0 && errno == ECHILD) {
                Collect(0);   // reaped behind our back (SIGCHLD ignored)
                reaped = true;
            } else {
                return WaitResult::Failed;
            }
            return WaitResult::Exited;
        }
        if (abortFd >= 0 && (fds[1].revents & POLLNVAL)) return WaitResult::Failed;
        if (abortFd >= 0 && fds[1].revents != 0) return WaitResult::Aborted;
        if (peerAt >= 0 && (fds[peerAt].revents & POLLNVAL)) return WaitResult::Failed;
        if (peerAt >= 0 && (fds[peerAt].revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) return WaitResult::PeerGone;
        if (bounded && RemainingMs(deadline) == 0) return WaitResult::TimedOut;
    }
}

void ChildProcess::Terminate() {
    if (childPid <= 0 || detached || reaped) return;
    // The child is not reaped yet, so its pid (and the group named after it) cannot have
    // passed to anybody else.
    if (ownGroup) ::kill(-childPid, SIGKILL);
    if (!exited) PidfdSendKill(pidFd.get());
    Reap();
}

void ChildProcess::Detach() {
    if (childPid <= 0 || detached) return;
    if (exited) Reap();
    // Should the reaper be unable to run, the child still runs on; only its zombie stays.
    else (void)ReapWhenEnded(childPid, std::move(pidFd));
    pidFd.reset();
    detached = true;
}

}  // namespace platform
