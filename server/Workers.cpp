// The worker pool: hand-off to parked workers, new threads with small stacks, parking.
#include "server/Workers.h"

#include "platform/process/ThreadPriority.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace sorvane {

struct WorkerPool::Worker {
    std::condition_variable wake;
    std::unique_ptr<ConnectionTask> next;   // set by Dispatch, under the pool lock
    int nextPriority = 0;
    int currentPriority = 0;                // the priority it runs at, under the pool lock
    bool endNow = false;                    // woken without a task: end
};

struct WorkerPool::StartRecord {
    WorkerPool* pool;
    std::unique_ptr<ConnectionTask> task;
    int priority;
};

WorkerPool::WorkerPool(WorkerHooks hooks, std::chrono::milliseconds parkTime,
                       std::size_t stackSize)
    : hooks(std::move(hooks)), parkTime(parkTime), stackSize(stackSize) {}

WorkerPool::~WorkerPool() {
    EndAll();
    std::unique_lock guard(lock);
    allEnded.wait(guard, [this] { return live == 0; });
}

int WorkerPool::Dispatch(std::unique_ptr<ConnectionTask>& task, int priority) {
    {
        std::lock_guard guard(lock);
        if (!parked.empty()) {
            // The newest parked worker that already runs at this priority, else the
            // newest: a thread that lowered its priority may not be allowed to raise it.
            auto chosen = std::find_if(parked.rbegin(), parked.rend(), [&](Worker* w) {
                return w->currentPriority == priority;
            });
            auto place = chosen != parked.rend() ? std::prev(chosen.base()) : parked.end() - 1;
            Worker* worker = *place;
            parked.erase(place);
            worker->next = std::move(task);
            worker->nextPriority = priority;
            worker->wake.notify_one();
            return 0;
        }
        ++live;
    }

    auto start = std::make_unique<StartRecord>(StartRecord{this, std::move(task), priority});
    pthread_attr_t attributes;
    int error = ::pthread_attr_init(&attributes);
    if (error == 0) {
        ::pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
        ::pthread_attr_setstacksize(&attributes, stackSize);
        // A guard wider than the largest buffer a frame holds (32 KiB pieces of a file),
        // so that running off the small stack faults instead of writing past it.
        ::pthread_attr_setguardsize(&attributes, 64 * 1024);
        pthread_t thread;
        error = ::pthread_create(&thread, &attributes, &WorkerPool::ThreadMain, start.get());
        ::pthread_attr_destroy(&attributes);
    }
    if (error == 0) {
        start.release();   // the thread owns it now
        return 0;
    }
    task = std::move(start->task);
    std::lock_guard guard(lock);
    --live;
    if (live == 0) allEnded.notify_all();
    return error;
}

void* WorkerPool::ThreadMain(void* startRecord) {
    std::unique_ptr<StartRecord> start(static_cast<StartRecord*>(startRecord));
    WorkerPool* pool = start->pool;
    Worker self;
    pool->Run(self, std::move(start->task), start->priority);
    // Notified under the lock, so the pool cannot be gone before the notification.
    std::lock_guard guard(pool->lock);
    if (--pool->live == 0) pool->allEnded.notify_all();
    return nullptr;
}

bool WorkerPool::ServeOne(std::unique_ptr<ConnectionTask> task) {
    if (hooks.connectionStarted) hooks.connectionStarted();
    bool keepWorker = hooks.serve ? hooks.serve(*task) : true;
    // The client sees the end of the reply first; the bookkeeping follows.
    task->socket.reset();
    if (task->connections) task->connections->Remove(*task);
    if (hooks.connectionEnded) hooks.connectionEnded();
    return keepWorker;
}

void WorkerPool::Run(Worker& self, std::unique_ptr<ConnectionTask> task, int priority) {
    for (;;) {
        if (priority != self.currentPriority) {
            platform::SetCurrentThreadPriority(priority);
            std::lock_guard guard(lock);
            self.currentPriority = priority;
        }
        bool keepWorker = ServeOne(std::move(task));

        std::unique_lock guard(lock);
        if (ending || !keepWorker) break;
        parked.push_back(&self);
        self.wake.wait_for(guard, parkTime, [&] { return self.next || self.endNow || ending; });
        if (self.next) {
            task = std::move(self.next);
            priority = self.nextPriority;
            continue;
        }
        // Timed out or told to end: whoever woke us without a task has already taken
        // us off the list, except on a time-out or EndAll.
        auto place = std::find(parked.begin(), parked.end(), &self);
        if (place != parked.end()) parked.erase(place);
        break;
    }
}

void WorkerPool::EndParked() {
    std::lock_guard guard(lock);
    for (Worker* worker : parked) {
        worker->endNow = true;
        worker->wake.notify_one();
    }
    parked.clear();
}

void WorkerPool::EndAll() {
    std::lock_guard guard(lock);
    ending = true;
    for (Worker* worker : parked) {
        worker->endNow = true;
        worker->wake.notify_one();
    }
    parked.clear();
}

bool WorkerPool::WaitAllEnded(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock guard(lock);
    return allEnded.wait_until(guard, deadline, [this] { return live == 0; });
}

std::size_t WorkerPool::ParkedCount() const {
    std::lock_guard guard(lock);
    return parked.size();
}

std::size_t WorkerPool::LiveCount() const {
    std::lock_guard guard(lock);
    return live;
}

}  // namespace sorvane
