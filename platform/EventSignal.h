// A wake-up signal between threads (or from a signal handler) that poll() can wait on.
#pragma once

#include "platform/UniqueFd.h"

namespace platform {

// An eventfd counter: Raise marks the signal, Consume clears it, fd() becomes readable
// while it is raised. Raising several times before a Consume counts as once.
class EventSignal {
public:
    // A lowered signal; an empty one (operator bool false, error() the errno) when the
    // system has no descriptor to give.
    EventSignal();
    EventSignal(EventSignal&&) noexcept = default;
    EventSignal& operator=(EventSignal&&) noexcept = default;

    // True when the signal is raised (or already was); false only for an empty signal.
    // Safe in a signal handler.
    bool Raise() const;
    // Lowers the signal; true when it had been raised. Never blocks.
    bool Consume() const;
    // For poll() with POLLIN; -1 for an empty signal.
    int fd() const { return counter.get(); }
    explicit operator bool() const { return static_cast<bool>(counter); }
    int error() const { return creationError; }

private:
    UniqueFd counter;
    int creationError = 0;
};

}  // namespace platform
