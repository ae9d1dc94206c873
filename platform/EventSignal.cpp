// The eventfd behind EventSignal.
#include "platform/EventSignal.h"

#include <cerrno>
#include <cstdint>
#include <sys/eventfd.h>
#include <unistd.h>

namespace platform {

EventSignal::EventSignal() : counter(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (!counter) creationError = errno;
}

bool EventSignal::Raise() const {
    if (!counter) return false;
    const std::uint64_t one = 1;
    for (;;) {
        if (::write(counter.get(), &one, sizeof one) == static_cast<ssize_t>(sizeof one)) return true;
        // EAGAIN: the counter is at its ceiling, which is raised all the same.
        if (errno == EAGAIN) return true;
        if (errno != EINTR) return false;
    }
}

bool EventSignal::Consume() const {
    if (!counter) return false;
    std::uint64_t count = 0;
    for (;;) {
        if (::read(counter.get(), &count, sizeof count) == static_cast<ssize_t>(sizeof count)) return count != 0;
        if (errno != EINTR) return false;
    }
}

}  // namespace platform
