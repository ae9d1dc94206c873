// The per-thread wait hooks.
#include "platform/process/ThreadWaits.h"

namespace platform {
namespace {

// Hooks and nesting depth are kept per thread, so marks on different threads need no lock.
thread_local const ThreadWaitHooks* currentHooks = nullptr;
thread_local int depth = 0;

}  // namespace

void SetThreadWaitHooks(const ThreadWaitHooks* hooks) { currentHooks = hooks; }

// The stored pointer makes end use begin's record, even if the hooks are replaced meanwhile.
ThreadWait::ThreadWait() : hooks(depth++ == 0 ? currentHooks : nullptr) {
    if (hooks != nullptr && hooks->begin != nullptr) hooks->begin(hooks->context);
}

ThreadWait::~ThreadWait() {
    --depth;
    if (hooks != nullptr && hooks->end != nullptr) hooks->end(hooks->context);
}

}  // namespace platform
