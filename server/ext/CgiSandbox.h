// The system calls a CGI program and everything it starts may not make: those that would
// let it take the server's connections or slip out of the run's process group.
#pragma once

#include <linux/filter.h>
#include <sys/types.h>

#include <vector>

namespace sorvane {

// The seccomp program for the CGI runs of the server process `serverPid` (in the process
// group `serverGroup`), for the machine's own system-call interface (a program of another
// one, such as 32-bit x86, is killed at its first call). Refused with EPERM:
//  - joining a listening port's group (SO_REUSEPORT) or steering one (SO_ATTACH_REUSEPORT_*);
//  - leaving the process group (setsid, setpgid), so that the run's end kills them all;
//  - signals to the server, to its group or to every process (kill -1), to a thread by
//    its id alone (tkill) or through a process descriptor, and the server's descriptor
//    (pidfd_open); ptrace and the other process's memory.
// io_uring, which can set socket options past the filter, answers ENOSYS.
// Empty when the program could not be built (errno set).
std::vector<sock_filter> BuildCgiSyscallFilter(pid_t serverPid, pid_t serverGroup);

// The program for this process, built once; empty when it could not be.
const std::vector<sock_filter>& CgiSyscallFilter();

}  // namespace sorvane
