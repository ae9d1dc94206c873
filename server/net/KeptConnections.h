// The kept connections of one listening shard while they wait for their next request:
// held in an epoll set instead of each on a thread of its own.
#pragma once

#include "platform/EventSignal.h"
#include "platform/UniqueFd.h"
#include "server/conn/ConnectionTask.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

namespace sorvane {

// A kept connection is parked here by the worker that answered its request, and handed
// back to a worker waiting in Wait() when the next request's first bytes come (or the
// client closes, or the connection is shut down to make room). One that stays quiet
// until its deadline, whose tree's kept signal (ConnectionTask::closeKept) is raised, or
// that is still here when the set closes, is handed out to be closed, with nothing sent.
//
// Any number of workers may wait at once; each event goes to one of them. The set owns
// the parked tasks: they stay in their tree's connection list (a parked connection still
// counts in MaxConnections, and a full tree may shut it down, which wakes it here).
class KeptConnections {
public:
    using Clock = std::chrono::steady_clock;

    // An open set; nullptr when the system gives no epoll or eventfd descriptor (errno
    // kept), in which case kept connections wait on their own threads.
    static std::unique_ptr<KeptConnections> Create();
    KeptConnections() = default;
    KeptConnections(const KeptConnections&) = delete;
    KeptConnections& operator=(const KeptConnections&) = delete;
    // Takes what is still parked out of its connection lists before it goes.
    ~KeptConnections();

    // Holds the task until its next request begins or `deadline`. False, the task left
    // with the caller, when the set is closed or the socket cannot be watched. waitsNext:
    // the caller goes on to Wait() at once, so no waiter needs to be woken to keep an
    // earlier deadline than its own.
    bool Park(std::unique_ptr<ConnectionTask>& task, Clock::time_point deadline,
              bool waitsNext = false);

    // What a waiting worker is given.
    struct Turn {
        std::unique_ptr<ConnectionTask> ready;               // its next request has begun
        std::vector<std::unique_ptr<ConnectionTask>> ended;  // to close, nothing sent
        // Nothing came for `idle` and the worker may leave: nothing is parked, or
        // another worker waits; also once the set is closed.
        bool leave = false;
    };
    // Waits until a parked connection is ready, some are to be closed, or the worker may
    // leave (see Turn). Safe from any number of threads at once.
    Turn Wait(std::chrono::milliseconds idle);

    // From now on Park refuses; every waiter wakes, and the parked connections are
    // handed out to be closed. Safe from any thread, any number of times.
    void Close();

    // The workers that wait for the set's connections and serve them, counted whether
    // they wait, serve or wait in the system meanwhile. Join counts one more when fewer
    // than `most` are counted; JoinAnyway always; LeaveIfMore counts one less when more
    // than `most` are (true: the caller leaves); Leave one less.
    bool Join(int most);
    void JoinAnyway() { workers.fetch_add(1); }
    bool LeaveIfMore(int most);
    void Leave() { workers.fetch_sub(1); }
    int WorkerCount() const { return workers.load(); }
    // A counted worker waits in the system (a slow client, a CGI program) and is not
    // coming back soon.
    void BeginBlocked() { blocked.fetch_add(1); }
    void EndBlocked() { blocked.fetch_sub(1); }

    std::size_t ParkedCount() const;
    int WaitingCount() const;
    // Connections are parked and every counted worker waits in the system (or none is
    // counted): nobody comes for them soon.
    bool NeedsWaiter() const;

private:
    struct Slot {
        std::unique_ptr<ConnectionTask> task;   // empty: the slot is free
        std::uint32_t generation = 0;           // moves on each time the slot is freed
        Clock::time_point deadline;
        std::int32_t earlier = -1;              // the deadline order, by slot index
        std::int32_t later = -1;
        std::int32_t signal = -1;               // index in signals, or -1
    };
    // A tree's kept signal that parked tasks wait on; watched in the epoll set once.
    struct Watched {
        std::shared_ptr<AbortSignal> signal;    // empty: the entry is free
        std::size_t users = 0;                  // parked tasks that name it
    };

    std::unique_ptr<ConnectionTask> TakeOut(std::int32_t index);   // under the lock
    std::int32_t WatchSignal(const std::shared_ptr<AbortSignal>& signal);   // under the lock
    void ForgetSignal(std::int32_t index);                          // under the lock
    void LinkByDeadline(std::int32_t index);                        // under the lock

    platform::UniqueFd epoll;
    platform::EventSignal wake;   // raised for good by Close
    platform::EventSignal nudge;  // a deadline earlier than every waiter's wake-up came

    std::atomic<int> workers{0};
    std::atomic<int> blocked{0};

    mutable std::mutex lock;      // guards everything below
    bool closed = false;
    int waiting = 0;              // threads inside Wait
    std::vector<Clock::time_point> sleeping;   // when each waiter in epoll_wait wakes at the latest
    std::deque<std::uint64_t> harvested;       // events taken from the set, not yet handled
    std::size_t parked = 0;
    std::vector<Slot> slots;
    std::vector<std::int32_t> freeSlots;
    std::int32_t earliest = -1;   // the first deadline
    std::int32_t latest = -1;
    std::vector<Watched> signals;
};

}  // namespace sorvane
