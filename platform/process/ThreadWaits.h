// Tells a thread pool that limits how many of its threads run at once when one of them
// waits in the system (for a socket, a child process, a name lookup) rather than for a core.
#pragma once

namespace platform {

struct ThreadWaitHooks {
    void (*begin)(void* context) = nullptr;   // the thread is about to wait
    void (*end)(void* context) = nullptr;     // the wait is over
    void* context = nullptr;
};

// Sets the hooks of the calling thread (nullptr: none). The record must stay alive while
// it is set.
void SetThreadWaitHooks(const ThreadWaitHooks* hooks);

// Marks a wait of the calling thread for its scope; calls the thread's hooks, if any, at
// the outermost of nested marks only.
class ThreadWait {
public:
    ThreadWait();
    ~ThreadWait();
    ThreadWait(const ThreadWait&) = delete;
    ThreadWait& operator=(const ThreadWait&) = delete;

private:
    const ThreadWaitHooks* hooks;
};

}  // namespace platform
