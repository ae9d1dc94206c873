// The worker threads: one per connection being served, parked between connections.
#pragma once

#include "server/ConnectionTask.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace sorvane {

// What a worker runs for each connection it is given.
struct WorkerHooks {
    // Serves the connection (ServeConnection with the worker's own RequestContext).
    // Returns false when the connection was cut by its abort signal: the worker then ends
    // instead of parking. Must not throw.
    std::function<bool(ConnectionTask&)> serve;
    // Called before serve and after the connection has been cleaned up, for the
    // busy/idle accounting; either may be empty.
    std::function<void()> connectionStarted;
    std::function<void()> connectionEnded;
};

// The pool of worker threads. A parked worker is always preferred to a new thread; a
// worker stays parked parkTime (30 s) and then ends. Threads are started with a small
// stack (stackSize) because a worker keeps its big buffers on the heap.
//
// A worker owns the task it is given. Before serve it counts the connection started;
// after serve it closes the socket, takes the task out of its tree's connection list,
// counts the connection ended and frees the task, then parks.
class WorkerPool {
public:
    static constexpr std::chrono::milliseconds kDefaultParkTime{30000};
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    static constexpr std::size_t kDefaultStackSize = 1024 * 1024;
#else
    static constexpr std::size_t kDefaultStackSize = 256 * 1024;
#endif

    explicit WorkerPool(WorkerHooks hooks,
                        std::chrono::milliseconds parkTime = kDefaultParkTime,
                        std::size_t stackSize = kDefaultStackSize);
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;
    // Ends the parked workers and waits for every worker to end.
    ~WorkerPool();

    // Hands the task to a parked worker, or to a new thread when none is parked; the
    // worker runs it at `priority` (2 Highest .. -2 Lowest). On success the task has been
    // moved away and 0 is returned. When no thread can be started the task is left in
    // `task` and the errno value of the failure is returned.
    int Dispatch(std::unique_ptr<ConnectionTask>& task, int priority);

    // Wakes every parked worker without a task, which ends it. Workers still serving
    // park again when they finish.
    void EndParked();
    // EndParked, and every worker that finishes from now on ends instead of parking.
    void EndAll();
    // Waits until no worker thread is left or the deadline passes; true when none is.
    bool WaitAllEnded(std::chrono::steady_clock::time_point deadline);

    std::size_t ParkedCount() const;
    std::size_t LiveCount() const;

private:
    struct Worker;
    struct StartRecord;
    static void* ThreadMain(void* start);
    void Run(Worker& self, std::unique_ptr<ConnectionTask> task, int priority);
    bool ServeOne(std::unique_ptr<ConnectionTask> task);

    WorkerHooks hooks;
    std::chrono::milliseconds parkTime;
    std::size_t stackSize;

    mutable std::mutex lock;                  // guards everything below
    std::condition_variable allEnded;
    std::vector<Worker*> parked;              // the idle-worker list, newest last
    std::size_t live = 0;
    bool ending = false;
};

}  // namespace sorvane
