// Thread priorities as Windows numbers them, applied as the nice value of one thread.
#include "platform/process/ThreadPriority.h"

#include "platform/ipc/Win32Errors.h"

#include <cerrno>
#include <cstdlib>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace platform {

namespace {

id_t CurrentThreadId() { return static_cast<id_t>(::syscall(SYS_gettid)); }

// The nice value the process was started with (nice -n 10 pelorin): the priorities are
// steps from it, as Windows thread priorities are steps from the process's class.
int ReadBaseNice() {
    errno = 0;
    const int nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::getpid()));
    return nice == -1 && errno != 0 ? 0 : nice;
}
const int kBaseNice = ReadBaseNice();

int ClampNice(int nice) { return nice < -20 ? -20 : nice > 19 ? 19 : nice; }

}  // namespace

bool NiceValueForPriority(int priority, int& nice) {
    if (priority < THREAD_PRIORITY_LOWEST || priority > THREAD_PRIORITY_HIGHEST) return false;
    nice = -5 * priority;
    return true;
}

LONG SetCurrentThreadPriority(int priority) {
    int nice = 0;
    if (!NiceValueForPriority(priority, nice)) return ERROR_INVALID_PARAMETER;
    if (::setpriority(PRIO_PROCESS, CurrentThreadId(), ClampNice(kBaseNice + nice)) == 0) return ERROR_SUCCESS;
    // Lowering the nice value needs a privilege an ordinary account lacks.
    if (errno == EACCES || errno == EPERM) return ERROR_SUCCESS;
    return ipc::Win32ErrorFromErrno(errno);
}

int BaseNiceValue() { return kBaseNice; }

int GetCurrentThreadPriority() {
    errno = 0;
    const int nice = ::getpriority(PRIO_PROCESS, CurrentThreadId());
    if (nice == -1 && errno != 0) return THREAD_PRIORITY_NORMAL;
    int best = THREAD_PRIORITY_LOWEST;
    int bestDistance = 1 << 30;
    for (int priority = THREAD_PRIORITY_LOWEST; priority <= THREAD_PRIORITY_HIGHEST; ++priority) {
        const int distance = std::abs(nice - (kBaseNice - 5 * priority));
        if (distance < bestDistance) {
            best = priority;
            bestDistance = distance;
        }
    }
    return best;
}

}  // namespace platform
