// Reaps children that were let go (ChildProcess::Detach) once they end, so that a server
// which leaves timed-out programs running does not collect zombies.
#pragma once

#include "platform/UniqueFd.h"

#include <sys/types.h>

namespace platform {

// Hands the child (its pid and pidfd) to the background reaper thread, started on first
// use. Returns false when the reaper cannot run; the child then stays unreaped.
bool ReapWhenEnded(pid_t pid, UniqueFd pidFd);

}  // namespace platform
