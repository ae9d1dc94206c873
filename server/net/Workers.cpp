// The worker pool: threads with small stacks waiting in accept(), serving what they take.
#include "server/net/Workers.h"

#include "messages/MessageIds.h"
#include "platform/process/ThreadPriority.h"
#include "platform/process/ThreadWaits.h"
#include "server/diagnostics/EventReporter.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <thread>
#include <utility>

namespace sorvane {

struct WorkerPool::StartRecord {
    WorkerPool* pool;
    std::shared_ptr<ListenSocket> socket;   // the thread waits in accept() on it,
    ListenSocket::Shard* shard;             // on this shard of it
    bool kept = false;                      // for the shard's kept connections instead
};

struct WorkerPool::GateContext {
    WorkerPool* pool;
    const std::shared_ptr<ListenSocket>* socket;
    ListenSocket::Shard* shard;
    ListenSocket::Shard::PlaceHolder* holder;   // the worker's record at the gate, if gated
};

WorkerPool::WorkerPool(WorkerHooks hooks, std::chrono::milliseconds parkTime,
                       std::size_t stackSize)
    : hooks(std::move(hooks)), parkTime(parkTime), stackSize(stackSize) {}

WorkerPool::~WorkerPool() {
    EndAll();
    std::unique_lock guard(lock);
    allEnded.wait(guard, [this] { return live == 0; });
}

// Starts a detached thread with the pool's stack size for the record (live already
// counts it). On success the thread owns the record (start is empty); on failure it is
// left in start.
int WorkerPool::StartThread(std::unique_ptr<StartRecord>& start) {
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
    if (error == 0) start.release();   // the thread owns it now
    return error;
}

void WorkerPool::SetRunLimit(unsigned perCore, unsigned cores, unsigned extraPerCore,
                             std::chrono::microseconds longHold, unsigned shardedPerCore) {
    std::lock_guard guard(lock);
    runLimit = perCore;
    runLimitSharded = shardedPerCore != 0 ? shardedPerCore : perCore;
    runCores = cores != 0 ? cores : UsableCoreCount();
    runExtra = extraPerCore;
    runLongHold = longHold;
}

void WorkerPool::SetAdmitter(Admitter admitter) {
    std::lock_guard guard(lock);
    admit = std::move(admitter);
}

int WorkerPool::StartAcceptors(const std::shared_ptr<ListenSocket>& socket) {
    {
        std::lock_guard guard(lock);
        if (ending || !socket->IsOpen()) return 0;
        std::erase_if(acceptSockets, [](const auto& entry) { return entry.expired(); });
        acceptSockets.push_back(socket);
        if (!spareFd) spareFd.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    }
    // A waiting worker gives up after its park time: accept() ends with EAGAIN.
    timeval park{};
    park.tv_sec = static_cast<time_t>(parkTime.count() / 1000);
    park.tv_usec = static_cast<suseconds_t>((parkTime.count() % 1000) * 1000);
    for (ListenSocket::Shard& shard : socket->shards) {
        ::setsockopt(shard.fd, SOL_SOCKET, SO_RCVTIMEO, &park, sizeof park);
    }
    for (ListenSocket::Shard& shard : socket->shards) {
        if (int error = StartAcceptor(socket, shard); error != 0) return error;
    }
    return 0;
}

int WorkerPool::StartAcceptor(const std::shared_ptr<ListenSocket>& socket,
                              ListenSocket::Shard& shard) {
    {
        std::lock_guard guard(lock);
        if (ending || !socket->IsOpen()) return 0;
        ++live;
    }
    shard.waiting.fetch_add(1);
    auto start = std::make_unique<StartRecord>(StartRecord{this, socket, &shard});
    int error = StartThread(start);
    if (error == 0) return 0;
    shard.waiting.fetch_sub(1);
    std::lock_guard guard(lock);
    if (--live == 0) allEnded.notify_all();
    return error;
}

void* WorkerPool::ThreadMain(void* startRecord) {
    std::unique_ptr<StartRecord> start(static_cast<StartRecord*>(startRecord));
    WorkerPool* pool = start->pool;
    // Set before the first acceptor started, so read without the lock.
    if (start->kept) {
        pool->ServeKept(start->socket, *start->shard);
    } else if (pool->runLimit > 0) {
        pool->AcceptGated(start->socket, *start->shard);
    } else {
        pool->Accept(start->socket, *start->shard);
    }
    start.reset();
    if (pool->hooks.workerEnding) pool->hooks.workerEnding();
    // Notified under the lock, so the pool cannot be gone before the notification.
    std::lock_guard guard(pool->lock);
    if (--pool->live == 0) pool->allEnded.notify_all();
    return nullptr;
}

void WorkerPool::CloseTask(std::unique_ptr<ConnectionTask> task) {
    // Unlisted before the socket closes: a full tree may shut down a listed task's
    // socket, which must not be a descriptor already closed and used again.
    if (task->connections) task->connections->Remove(*task);
    task->socket.reset();
    if (hooks.connectionEnded) hooks.connectionEnded();
}

int WorkerPool::KeptWorkersOf(const ListenSocket& socket) const {
    // Set before the first acceptor started, so read without the lock.
    return runLimit > 0 ? std::min(PlacesOf(socket), kMaxWaiting) : kMaxWaiting;
}

WorkerPool::Served WorkerPool::ServeOne(std::unique_ptr<ConnectionTask> task,
                                        const std::shared_ptr<ListenSocket>& socket,
                                        ListenSocket::Shard& shard, bool keptRole) {
    // A kept connection taken again was counted when it came.
    if (!task->kept.resumed && hooks.connectionStarted) hooks.connectionStarted();
    task->kept.mayPark = shard.kept != nullptr;
    Served served;
    served.keepWorker = hooks.serve ? hooks.serve(*task) : true;
    if (std::exchange(task->kept.parked, false) && served.keepWorker && shard.kept) {
        KeptConnections& kept = *shard.kept;
        const bool joined = keptRole || kept.Join(KeptWorkersOf(*socket));
        const bool parked = kept.Park(task, task->kept.until, joined);
        served.waitKept = joined && parked;
        if (joined && !parked && !keptRole) kept.Leave();
        if (parked) {
            // Enough others serve the kept connections, unless all of them wait in the system.
            if (!served.waitKept && kept.NeedsWaiter()) StartKeptWaiter(socket, shard);
            return served;
        }
    }
    CloseTask(std::move(task));
    return served;
}

WorkerPool::Served WorkerPool::ServeAtPriority(std::unique_ptr<ConnectionTask> task, int priority,
                                               int& current,
                                               const platform::ThreadWaitHooks* waitHooks,
                                               const std::shared_ptr<ListenSocket>& socket,
                                               ListenSocket::Shard& shard, bool keptRole) {
    if (priority != current) {
        platform::SetCurrentThreadPriority(priority);
        current = priority;
    }
    task->kept.priority = priority;
    if (waitHooks != nullptr) platform::SetThreadWaitHooks(waitHooks);
    Served served = ServeOne(std::move(task), socket, shard, keptRole);
    if (waitHooks != nullptr) platform::SetThreadWaitHooks(nullptr);
    if (current != platform::THREAD_PRIORITY_NORMAL) {
        // Back to normal for the next tree; a thread that may not raise its priority
        // again ends instead of serving a higher tree too low.
        platform::SetCurrentThreadPriority(platform::THREAD_PRIORITY_NORMAL);
        current = platform::GetCurrentThreadPriority();
        if (current != platform::THREAD_PRIORITY_NORMAL) served.keepWorker = false;
    }
    if (!served.keepWorker && served.waitKept && !keptRole) {
        // It joined the kept workers but ends: another takes its part.
        served.waitKept = false;
        shard.kept->Leave();
        if (shard.kept->NeedsWaiter()) StartKeptWaiter(socket, shard);
    }
    return served;
}

WorkerPool::Served WorkerPool::AdmitAndServe(const std::shared_ptr<ListenSocket>& socket,
                                             ListenSocket::Shard& shard, RouteCache& routes,
                                             platform::UniqueFd connection, const sockaddr_in& peer,
                                             int& current, const platform::ThreadWaitHooks* waitHooks) {
    int priority = platform::THREAD_PRIORITY_NORMAL;
    std::unique_ptr<ConnectionTask> task;
    // Set before the first acceptor started, so read without the lock.
    if (admit) {
        task = admit(*socket, routes, std::move(connection),
                     peer.sin_family == AF_INET ? peer.sin_addr.s_addr : 0, &priority);
    }
    if (!task) return Served{};
    return ServeAtPriority(std::move(task), priority, current, waitHooks, socket, shard);
}

void WorkerPool::StartKeptWaiter(const std::shared_ptr<ListenSocket>& socket,
                                 ListenSocket::Shard& shard) {
    {
        std::lock_guard guard(lock);
        ++live;
    }
    shard.kept->JoinAnyway();
    auto start = std::make_unique<StartRecord>(StartRecord{this, socket, &shard, true});
    if (int error = StartThread(start); error != 0) {
        ReportServerEvent(error, MSG_THREAD_FAILED, "StartWorker");
        shard.kept->Leave();
        std::lock_guard guard(lock);
        if (--live == 0) allEnded.notify_all();
    }
}

void WorkerPool::ServeKept(const std::shared_ptr<ListenSocket>& socket, ListenSocket::Shard& shard) {
    KeptConnections& kept = *shard.kept;
    GateContext context{this, &socket, &shard, nullptr};
    const platform::ThreadWaitHooks waitHooks{&WorkerPool::BeginKeptWait, &WorkerPool::EndKeptWait,
                                              &context};
    int current = platform::THREAD_PRIORITY_NORMAL;
    // Counted in kept.WorkerCount() from its start (Join) to its end here.
    for (;;) {
        KeptConnections::Turn turn = kept.Wait(parkTime);
        for (auto& ended : turn.ended) CloseTask(std::move(ended));
        if (!turn.ready) {
            if (!turn.leave) continue;
            kept.Leave();
            return;
        }
        std::unique_ptr<ConnectionTask> task = std::move(turn.ready);
        task->kept.resumed = true;
        const int priority = task->kept.priority;
        const Served served = ServeAtPriority(std::move(task), priority, current, &waitHooks,
                                              socket, shard, true);
        // More than the shard keeps (one was started while this one waited in the system):
        // this one ends, leaving the parked connections to the others.
        if (!served.keepWorker || kept.LeaveIfMore(KeptWorkersOf(*socket))) {
            if (!served.keepWorker) kept.Leave();
            if (kept.NeedsWaiter()) StartKeptWaiter(socket, shard);
            return;
        }
    }
}

void WorkerPool::Accept(const std::shared_ptr<ListenSocket>& socket, ListenSocket::Shard& shard) {
    RouteCache routes;
    int current = platform::THREAD_PRIORITY_NORMAL;
    for (;;) {
        // Counted in shard.waiting from here until a connection is taken.
        sockaddr_in peer{};
        socklen_t peerLength = sizeof peer;
        const int fd = ::accept4(shard.fd, reinterpret_cast<sockaddr*>(&peer), &peerLength,
                                 SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            const int error = errno;
            if (ending.load() || !socket->IsOpen() || error == EINVAL || error == EBADF) {
                shard.waiting.fetch_sub(1);
                return;
            }
            if (error == EAGAIN || error == EWOULDBLOCK) {
                // Nothing came for the park time: end, unless the last one waiting.
                int waiting = shard.waiting.load();
                while (waiting > 1 && !shard.waiting.compare_exchange_weak(waiting, waiting - 1)) {
                }
                if (waiting > 1) return;
                continue;
            }
            AcceptFailed(shard, error);
            continue;
        }
        platform::UniqueFd connection(fd);
        // The last waiting worker leaves accept(): another takes its place first.
        if (shard.waiting.fetch_sub(1) == 1) {
            if (int error = StartAcceptor(socket, shard); error != 0) {
                ReportServerEvent(error, MSG_THREAD_FAILED, "StartWorker");
            }
        }

        const Served served = AdmitAndServe(socket, shard, routes, std::move(connection), peer, current, nullptr);
        if (served.waitKept) {
            // It waits for the kept connections from now on (another waits in accept()).
            ServeKept(socket, shard);
            return;
        }
        bool keepWorker = served.keepWorker;
        if (ending.load()) keepWorker = false;
        if (!keepWorker || !socket->IsOpen()) {
            // It may have been the one a waiting worker counted on: keep one there.
            if (socket->IsOpen() && shard.waiting.load() == 0 && !keepWorker) {
                if (int error = StartAcceptor(socket, shard); error != 0) {
                    ReportServerEvent(error, MSG_THREAD_FAILED, "StartWorker");
                }
            }
            return;
        }
        // Enough others wait on the shard already: this one ends rather than wait too.
        // accept() wakes its waiters in turn, so every extra waiter would share the
        // shard's connections, each thread running too seldom to keep its memory in the
        // caches (a pool grown to 300 threads for 200 connections served a fifth less).
        // (Counted in one step: workers finishing together must not all see room.)
        int waiting = shard.waiting.load();
        do {
            if (waiting >= kMaxWaiting) return;
        } while (!shard.waiting.compare_exchange_weak(waiting, waiting + 1));
    }
}

namespace {

using GateClock = std::chrono::steady_clock;

// Under shard.gateLock: the holder of a place begins to serve (again); a watcher that
// waits for a holder to watch is told.
void BeginHold(ListenSocket::Shard& shard, ListenSocket::Shard::PlaceHolder& holder) {
    holder.since = GateClock::now();
    holder.next = shard.serving;
    shard.serving = &holder;
    if (shard.watchIdle) {
        shard.watchIdle = false;
        shard.gateWatch.notify_one();
    }
}

// Under shard.gateLock: the holder no longer serves in its place.
void EndHold(ListenSocket::Shard& shard, ListenSocket::Shard::PlaceHolder& holder) {
    for (ListenSocket::Shard::PlaceHolder** link = &shard.serving; *link != nullptr;
         link = &(*link)->next) {
        if (*link == &holder) {
            *link = holder.next;
            break;
        }
    }
    holder.next = nullptr;
}

}  // namespace

int WorkerPool::PlacesOf(const ListenSocket& socket) const {
    const auto shards = static_cast<unsigned>(std::max<std::size_t>(socket.shards.size(), 1));
    const unsigned perCore = shards > 1 ? runLimitSharded : runLimit;
    return static_cast<int>(perCore * std::max(1u, (runCores + shards - 1) / shards));
}

int WorkerPool::OpenPlaces(const ListenSocket& socket, const ListenSocket::Shard& shard,
                           GateClock::time_point now, GateClock::time_point& nextLong) const {
    nextLong = GateClock::time_point::max();
    const int places = PlacesOf(socket);
    if (!Watches()) return places;
    const auto shards = static_cast<unsigned>(std::max<std::size_t>(socket.shards.size(), 1));
    const auto extra = static_cast<int>(runExtra * std::max(1u, (runCores + shards - 1) / shards));
    int longHolds = 0;
    for (const ListenSocket::Shard::PlaceHolder* holder = shard.serving; holder != nullptr;
         holder = holder->next) {
        const GateClock::time_point due = holder->since + runLongHold;
        if (due <= now) {
            ++longHolds;
        } else {
            nextLong = std::min(nextLong, due);
        }
    }
    return places + std::min(longHolds, extra);
}

void WorkerPool::FillPlace(const std::shared_ptr<ListenSocket>& socket,
                           ListenSocket::Shard& shard, std::unique_lock<std::mutex>& held) {
    if (ending.load() || !socket->IsOpen()) return;
    if (shard.running < PlacesOf(*socket)) {
        // A spare at the gate takes the place (the watcher, when it waits there alone);
        // else a new worker.
        if (shard.gated > (shard.watched ? 1 : 0)) {
            shard.gateOpen.notify_one();
            return;
        }
        if (shard.watched) {
            shard.gateWatch.notify_one();
            return;
        }
    } else {
        // Every place is taken: someone at the gate must watch for a long hold.
        if (!Watches() || shard.gated > 0 || shard.watcherComing) return;
        shard.watcherComing = true;
    }
    held.unlock();
    const int error = StartAcceptor(socket, shard);
    if (error != 0) ReportServerEvent(error, MSG_THREAD_FAILED, "StartWorker");
    held.lock();
    if (error != 0) shard.watcherComing = false;
}

void WorkerPool::BeginWait(void* context) {
    auto* gate = static_cast<GateContext*>(context);
    std::unique_lock held(gate->shard->gateLock);
    EndHold(*gate->shard, *gate->holder);
    --gate->shard->running;
    gate->pool->FillPlace(*gate->socket, *gate->shard, held);
}

void WorkerPool::EndWait(void* context) {
    auto* gate = static_cast<GateContext*>(context);
    std::lock_guard held(gate->shard->gateLock);
    // Back from the wait the connection is finished at once, even above the limit.
    ++gate->shard->running;
    BeginHold(*gate->shard, *gate->holder);
}

void WorkerPool::BeginKeptWait(void* context) {
    auto* gate = static_cast<GateContext*>(context);
    gate->shard->kept->BeginBlocked();
    if (gate->shard->kept->NeedsWaiter()) gate->pool->StartKeptWaiter(*gate->socket, *gate->shard);
}

void WorkerPool::EndKeptWait(void* context) {
    static_cast<GateContext*>(context)->shard->kept->EndBlocked();
}

void WorkerPool::AcceptGated(const std::shared_ptr<ListenSocket>& socket,
                             ListenSocket::Shard& shard) {
    shard.waiting.fetch_sub(1);   // counted by StartAcceptor; here only while in accept()
    const int places = PlacesOf(*socket);
    ListenSocket::Shard::PlaceHolder holder;
    GateContext context{this, &socket, &shard, &holder};
    const platform::ThreadWaitHooks hooks{&WorkerPool::BeginWait, &WorkerPool::EndWait, &context};
    RouteCache routes;
    int current = platform::THREAD_PRIORITY_NORMAL;
    bool arriving = true;
    for (;;) {
        // Through the gate: a place among the shard's running workers, or one given
        // because a holder has served its connection too long.
        {
            std::unique_lock held(shard.gateLock);
            if (arriving) shard.watcherComing = false;   // counted at the gate from now on
            arriving = false;
            bool watching = false;   // this worker watches the holders
            // Leaving the gate, the watch passes to another spare waiting there.
            const auto leaveWatch = [&] {
                if (!watching) return;
                shard.watched = false;
                if (shard.gated > 0) shard.gateOpen.notify_one();
            };
            std::optional<GateClock::time_point> parkDeadline;
            for (;;) {
                if (ending.load() || !socket->IsOpen()) {
                    leaveWatch();
                    return;
                }
                if (shard.running < places) break;
                const GateClock::time_point now = GateClock::now();
                GateClock::time_point nextLong;
                if (shard.running < OpenPlaces(*socket, shard, now, nextLong)) break;
                if (!parkDeadline) {
                    if (shard.gated >= kMaxWaiting) return;   // enough spares wait already
                    parkDeadline = now + parkTime;
                } else if (now >= *parkDeadline) {
                    // A spare that waited its park time for nothing ends; running workers
                    // will come back to the gate.
                    leaveWatch();
                    return;
                }
                ++shard.gated;
                if (!shard.watched && Watches()) shard.watched = watching = true;
                if (watching) {
                    shard.watchIdle = nextLong == GateClock::time_point::max();
                    shard.gateWatch.wait_until(held, std::min(*parkDeadline, nextLong));
                    shard.watchIdle = false;
                } else {
                    shard.gateOpen.wait_until(held, *parkDeadline);
                }
                --shard.gated;
            }
            leaveWatch();
            ++shard.running;
        }

        sockaddr_in peer{};
        socklen_t peerLength = sizeof peer;
        shard.waiting.fetch_add(1);
        const int fd = ::accept4(shard.fd, reinterpret_cast<sockaddr*>(&peer), &peerLength,
                                 SOCK_NONBLOCK | SOCK_CLOEXEC);
        shard.waiting.fetch_sub(1);
        if (fd < 0) {
            const int error = errno;
            std::unique_lock held(shard.gateLock);
            --shard.running;
            if (ending.load() || !socket->IsOpen() || error == EINVAL || error == EBADF) return;
            if (error == EAGAIN || error == EWOULDBLOCK) {
                // Nothing came for the park time: end, unless the shard's last.
                if (shard.running > 0 || shard.gated > 0) {
                    if (shard.gated > 0) FillPlace(socket, shard, held);
                    return;
                }
                continue;
            }
            held.unlock();
            AcceptFailed(shard, error);
            continue;
        }
        platform::UniqueFd connection(fd);
        {
            // A place left free: another worker waits in accept() for it.
            std::unique_lock held(shard.gateLock);
            BeginHold(shard, holder);
            FillPlace(socket, shard, held);
        }

        const Served served = AdmitAndServe(socket, shard, routes, std::move(connection), peer, current, &hooks);
        std::unique_lock held(shard.gateLock);
        EndHold(shard, holder);
        --shard.running;
        if (served.waitKept) {
            // It waits for the kept connections from now on; its place goes to another.
            FillPlace(socket, shard, held);
            held.unlock();
            ServeKept(socket, shard);
            return;
        }
        if (!served.keepWorker || ending.load() || !socket->IsOpen()) {
            // Its place goes to another.
            FillPlace(socket, shard, held);
            return;
        }
        // Back to the gate, where the place it left is normally still free.
    }
}

// accept() failed for another reason than a time-out or a closed socket.
void WorkerPool::AcceptFailed(ListenSocket::Shard& shard, int error) {
    if (error == EINTR || error == ECONNABORTED || error == EPROTO) return;
    ReportServerEvent(error, MSG_ACCEPT_FAILED, "Listener");
    if (error == EMFILE || error == ENFILE) {
        // Out of descriptors: give up the spare one to take a connection off the backlog
        // and close it, or every waiting worker would fail again at once. The socket
        // blocks, so a connection is taken only when poll() says one is there (the other
        // waiting workers fail the same way meanwhile, so none takes it first).
        platform::UniqueFd spare;
        {
            std::lock_guard guard(lock);
            spare = std::move(spareFd);
        }
        if (spare) {
            spare.reset();
            pollfd waiting{shard.fd, POLLIN, 0};
            if (::poll(&waiting, 1, 0) == 1) {
                platform::UniqueFd dropped(::accept4(shard.fd, nullptr, nullptr, SOCK_CLOEXEC));
            }
            platform::UniqueFd again(::open("/dev/null", O_RDONLY | O_CLOEXEC));
            std::lock_guard guard(lock);
            if (!spareFd) spareFd = std::move(again);
        }
    }
    // Whatever it was, do not spin on it.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

void WorkerPool::EndAll() {
    std::vector<std::shared_ptr<ListenSocket>> sockets;
    {
        std::lock_guard guard(lock);
        ending = true;
        for (const auto& entry : acceptSockets) {
            if (auto socket = entry.lock()) sockets.push_back(std::move(socket));
        }
        acceptSockets.clear();
    }
    // The server ends: the waiting workers wake and end.
    for (const auto& socket : sockets) socket->Close();
}

bool WorkerPool::WaitAllEnded(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock guard(lock);
    return allEnded.wait_until(guard, deadline, [this] { return live == 0; });
}

std::size_t WorkerPool::LiveCount() const {
    std::lock_guard guard(lock);
    return live;
}

}  // namespace sorvane
