// The seccomp program of CGI runs, built with libseccomp and exported as instructions
// that the child installs just before it runs the program.
#include "server/ext/CgiSandbox.h"

#include "platform/UniqueFd.h"

#include <seccomp.h>

#include <cerrno>
#include <csignal>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

namespace sorvane {
namespace {

struct FilterFree {
    void operator()(void* filter) const { seccomp_release(filter); }
};
using FilterContext = std::unique_ptr<void, FilterFree>;

bool Refuse(scmp_filter_ctx filter, int error, int call, std::initializer_list<scmp_arg_cmp> arguments = {}) {
    const int rc = seccomp_rule_add_array(filter, SCMP_ACT_ERRNO(static_cast<std::uint16_t>(error)), call,
                                          static_cast<unsigned>(arguments.size()), arguments.begin());
    if (rc == -EDOM || rc == -EOPNOTSUPP) return true;   // a call this machine does not have
    if (rc < 0) errno = -rc;
    return rc == 0;
}

// An argument equal to a value; every field named (the library's macros leave the second
// datum to the compiler, which clang warns of).
scmp_arg_cmp ArgumentIs(unsigned argument, scmp_datum_t value) {
    return scmp_arg_cmp{argument, SCMP_CMP_EQ, value, 0};
}

// A process id as the signal calls take it: a 32-bit int, compared in the low half.
scmp_arg_cmp PidIs(unsigned argument, pid_t pid) {
    return SCMP_CMP64(argument, SCMP_CMP_MASKED_EQ, 0xffffffffu, static_cast<std::uint32_t>(pid));
}

}  // namespace

std::vector<sock_filter> BuildCgiSyscallFilter(pid_t serverPid, pid_t serverGroup) {
    FilterContext filter(seccomp_init(SCMP_ACT_ALLOW));
    if (!filter) {
        errno = ENOMEM;
        return {};
    }
    scmp_filter_ctx ctx = filter.get();
    // The calls with rules are found by a binary search instead of one comparison after
    // another. Every child pays for its filter when it installs it: the kernel then runs
    // the program once for each system call number, to learn which are always allowed,
    // and with the comparisons in a chain that took half as long again as with the tree.
    // A library without the tree keeps the chain: the same rules, only slower.
    (void)seccomp_attr_set(ctx, SCMP_FLTATR_CTL_OPTIMIZE, 2);
    bool built = true;
    for (const int option : {SO_REUSEPORT, SO_ATTACH_REUSEPORT_CBPF, SO_ATTACH_REUSEPORT_EBPF}) {
        built = built && Refuse(ctx, EPERM, SCMP_SYS(setsockopt),
                                {ArgumentIs(1, SOL_SOCKET), ArgumentIs(2, static_cast<unsigned>(option))});
    }
    built = built && Refuse(ctx, ENOSYS, SCMP_SYS(io_uring_setup));
    built = built && Refuse(ctx, EPERM, SCMP_SYS(setsid));
    built = built && Refuse(ctx, EPERM, SCMP_SYS(setpgid));
    std::vector<pid_t> targets{serverPid, -serverPid, -1};
    if (serverGroup != serverPid) targets.push_back(-serverGroup);
    for (const pid_t target : targets) {
        for (const int call : {SCMP_SYS(kill), SCMP_SYS(rt_sigqueueinfo), SCMP_SYS(pidfd_open)}) {
            built = built && Refuse(ctx, EPERM, call, {PidIs(0, target)});
        }
        built = built && Refuse(ctx, EPERM, SCMP_SYS(tgkill), {PidIs(0, target)});
        built = built && Refuse(ctx, EPERM, SCMP_SYS(rt_tgsigqueueinfo), {PidIs(0, target)});
    }
    // A thread of the server is named by its own id, which the filter cannot list; a
    // /proc/PID folder serves as a process descriptor too.
    built = built && Refuse(ctx, EPERM, SCMP_SYS(tkill));
    built = built && Refuse(ctx, EPERM, SCMP_SYS(pidfd_send_signal));
    for (const int call : {SCMP_SYS(ptrace), SCMP_SYS(process_vm_readv), SCMP_SYS(process_vm_writev),
                           SCMP_SYS(pidfd_getfd), SCMP_SYS(kcmp)}) {
        built = built && Refuse(ctx, EPERM, call);
    }
    if (!built) return {};

    // libseccomp writes the program to a descriptor; a memory file takes it back.
    platform::UniqueFd memory(::memfd_create("cgi-filter", MFD_CLOEXEC));
    if (!memory) return {};
    if (const int rc = seccomp_export_bpf(ctx, memory.get()); rc < 0) {
        errno = -rc;
        return {};
    }
    struct stat status{};
    if (::fstat(memory.get(), &status) != 0) return {};
    const auto bytes = static_cast<std::size_t>(status.st_size);
    if (bytes == 0 || bytes % sizeof(sock_filter) != 0) {
        errno = EINVAL;
        return {};
    }
    std::vector<sock_filter> program(bytes / sizeof(sock_filter));
    std::size_t got = 0;
    while (got < bytes) {
        const ssize_t n = ::pread(memory.get(), reinterpret_cast<char*>(program.data()) + got, bytes - got,
                                  static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return {};
        got += static_cast<std::size_t>(n);
    }
    return program;
}

const std::vector<sock_filter>& CgiSyscallFilter() {
    static const std::vector<sock_filter> program = BuildCgiSyscallFilter(::getpid(), ::getpgrp());
    return program;
}

}  // namespace sorvane
