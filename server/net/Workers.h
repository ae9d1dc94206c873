// The worker threads: each waits in accept() on a listening socket and serves the
// connection it takes itself.
#pragma once

#include "platform/Sanitizers.h"
#include "platform/UniqueFd.h"
#include "platform/process/ThreadWaits.h"
#include "server/conn/ConnectionTask.h"
#include "server/net/TreeRuntime.h"

#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace sorvane {

// What a worker runs for each connection it takes.
struct WorkerHooks {
    // Serves the connection (ServeConnection with the worker's own RequestContext).
    // Returns false when the connection was cut by its abort signal: the worker then ends
    // instead of waiting for another. Must not throw.
    std::function<bool(ConnectionTask&)> serve;
    // Called before serve and after the connection has been cleaned up, for the
    // busy/idle accounting; either may be empty.
    std::function<void()> connectionStarted;
    std::function<void()> connectionEnded;
    // Called on a worker's own thread when it ends, to give back what the thread held;
    // may be empty.
    std::function<void()> workerEnding;
};

// Turns a connection that a worker accepted into the task it serves: chooses the tree,
// holds the limits and refuses (the listener's part). Returns nullptr when the connection
// was refused or handed on; otherwise the task, listed in its tree's connection list, and
// the priority to serve it at in *priority. Must not throw.
using Admitter = std::function<std::unique_ptr<ConnectionTask>(
    ListenSocket& socket, RouteCache& routes, platform::UniqueFd connection,
    std::uint32_t peerAddress, int* priority)>;

// The pool of worker threads. A listening socket given to StartAcceptors has, on each of
// its shards and from then until it closes, at least one worker waiting in accept(). The
// worker that takes a connection serves it itself (no hand-over to another thread), and
// first starts a new waiting worker when it was the shard's last. A worker done with its
// connection waits again only while fewer than kMaxWaiting others wait on the shard, and
// a waiting worker that sees no connection for parkTime (30 s) ends, unless it is the
// shard's last. So the pool grows with the connections open at once and shrinks when
// they are gone. Threads are started with a small stack (stackSize) because a worker
// keeps its big buffers on the heap.
//
// With a run limit (SetRunLimit) the pool keeps the threads that use a shard's cores at
// once to that many a core: a worker passes the shard's gate before it waits in accept()
// and holds its place while it serves, except while it waits in the system (a socket, a
// child process, a name lookup: platform::ThreadWait), when it gives the place to a worker
// at the gate or to a new one. Connections beyond those places wait in the kernel's
// queue, in their order, instead of each waking a thread of its own that then takes
// turns on the core with all the others: on one or two cores that costs switches, locks
// held by a preempted thread and a tail of hundreds of milliseconds. Every connection
// still has its worker from its accept() on, at its tree's priority, cut by its abort
// signal. A worker that finds more than kMaxWaiting others at the gate ends; one that
// waits there parkTime ends, unless it is the shard's last.
//
// With a watch (SetRunLimit's extraPerCore and longHold), one worker at the gate watches
// the places' holders: each holder that has served its connection for longer than
// longHold (held in a way no wait mark covers: a file read from the disk, a long
// computation) lets one more worker through, up to extraPerCore more a core. While every
// place is taken, the pool keeps a worker at the gate to watch.
//
// A worker owns the task it serves. Before serve it counts the connection started; after
// serve it closes the socket, takes the task out of its tree's connection list, counts
// the connection ended and frees the task, then waits in accept() again.
//
// A kept connection waiting for its next request is parked with its shard's
// KeptConnections instead (ConnectionTask::kept), still counted started and listed, and
// the worker that parked it waits there for the next connection to get ready, when
// fewer than kMaxWaiting (with a run limit: the shard's places) wait there already, or
// goes back to accept(). Workers waiting there serve what gets ready, close what stays
// quiet for the keep-alive time, and end after parkTime without work unless they are the
// last with connections parked. They take no place at the gate: their number is their
// limit, and new connections keep the gate's places to themselves (counted with the
// kept connections' workers, a steady stream of requests on kept connections held every
// place and left new connections in the kernel's queue for seconds). A shard keeps as
// many of them as may wait there (KeptConnections::Join), counted while they wait,
// serve or wait in the system; one that serves is back within a request's time, unless
// it waits in the system: when all of them do, the one that begins to wait first starts
// another, and the shard has one more until a worker back from its wait finds it so and
// ends. So idle kept connections hold no thread, and busy ones no more threads than the
// shard keeps (counting only those waiting, a worker put aside by the scheduler made
// room for another, and on one core 200 kept connections grew the pool past 100).
class WorkerPool {
public:
    static constexpr std::chrono::milliseconds kDefaultParkTime{30000};
    static constexpr int kMaxWaiting = 4;   // workers waiting in accept() on one shard
    static constexpr std::size_t kDefaultStackSize = PELORIN_SANITIZED ? 1024 * 1024 : 256 * 1024;

    explicit WorkerPool(WorkerHooks hooks,
                        std::chrono::milliseconds parkTime = kDefaultParkTime,
                        std::size_t stackSize = kDefaultStackSize);
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;
    // Ends every worker (EndAll) and waits for them.
    ~WorkerPool();

    // Who admits the connections the workers accept; set once, before the first
    // StartAcceptors (the accepting workers read it without a lock).
    void SetAdmitter(Admitter admit);
    // Workers that may run at once on a shard, per core of the shard (the cores, by
    // default those the server may use, divided among the shards); 0, the default, sets
    // no limit. On a socket of several shards, shardedPerCore a core when not 0. A holder
    // serving one connection for longer than longHold lets one more through, up to
    // extraPerCore more a core (0 or a zero longHold: no watch). Set once, before the
    // first StartAcceptors.
    void SetRunLimit(unsigned perCore, unsigned cores = 0, unsigned extraPerCore = 0,
                     std::chrono::microseconds longHold = {}, unsigned shardedPerCore = 0);
    // Starts a worker waiting in accept() on each of the socket's shards (see above).
    // Returns 0, or the errno value when a thread cannot be started.
    int StartAcceptors(const std::shared_ptr<ListenSocket>& socket);

    // Every worker that finishes from now on ends instead of waiting again, and the
    // listening sockets of the waiting workers are closed, which ends them.
    void EndAll();
    // Waits until no worker thread is left or the deadline passes; true when none is.
    bool WaitAllEnded(std::chrono::steady_clock::time_point deadline);

    std::size_t LiveCount() const;

private:
    struct StartRecord;
    static void* ThreadMain(void* start);
    int StartThread(std::unique_ptr<StartRecord>& start);
    int StartAcceptor(const std::shared_ptr<ListenSocket>& socket, ListenSocket::Shard& shard);
    // Starts a worker that waits for the shard's kept connections.
    void StartKeptWaiter(const std::shared_ptr<ListenSocket>& socket, ListenSocket::Shard& shard);
    // Serves the shard's kept connections as they get ready (see above).
    void ServeKept(const std::shared_ptr<ListenSocket>& socket, ListenSocket::Shard& shard);
    // The workers a shard keeps for its kept connections (KeptConnections::Join).
    int KeptWorkersOf(const ListenSocket& socket) const;
    void Accept(const std::shared_ptr<ListenSocket>& socket, ListenSocket::Shard& shard);
    void AcceptGated(const std::shared_ptr<ListenSocket>& socket, ListenSocket::Shard& shard);
    int PlacesOf(const ListenSocket& socket) const;
    // Under shard.gateLock: the places open now, those given for long holds included,
    // and when the next holder's hold becomes long (max() when none will).
    int OpenPlaces(const ListenSocket& socket, const ListenSocket::Shard& shard,
                   std::chrono::steady_clock::time_point now,
                   std::chrono::steady_clock::time_point& nextLong) const;
    bool Watches() const { return runExtra > 0 && runLongHold.count() > 0; }
    // A gated worker gives up its place while it waits in the system, and takes one back.
    struct GateContext;
    static void BeginWait(void* context);
    static void EndWait(void* context);
    // For a worker serving a kept connection: it sees to a worker waiting for the
    // parked ones.
    static void BeginKeptWait(void* context);
    static void EndKeptWait(void* context);
    // Under shard.gateLock: a place is free and nobody comes for it, wake or start a
    // worker; or every place is taken and nobody watches them, start a worker to watch.
    void FillPlace(const std::shared_ptr<ListenSocket>& socket, ListenSocket::Shard& shard,
                   std::unique_lock<std::mutex>& held);
    void AcceptFailed(ListenSocket::Shard& shard, int error);
    // What became of a served connection.
    struct Served {
        bool keepWorker = true;   // false: the worker must end
        // Kept and parked with the shard's KeptConnections, and the worker is (or
        // became) one of the shard's kept workers.
        bool waitKept = false;
    };
    // Serves the task once (its first request, or the next of a kept connection), then
    // parks it with the shard's kept connections when it is kept, or closes it. keptRole:
    // the worker is one of the shard's kept workers already.
    Served ServeOne(std::unique_ptr<ConnectionTask> task,
                    const std::shared_ptr<ListenSocket>& socket, ListenSocket::Shard& shard,
                    bool keptRole);
    // Closes the socket, unlists the task and counts the connection ended.
    void CloseTask(std::unique_ptr<ConnectionTask> task);
    // Serves the task at the priority given (with the gate's wait hooks, when given),
    // back at normal after it; current is the thread's priority.
    Served ServeAtPriority(std::unique_ptr<ConnectionTask> task, int priority, int& current,
                           const platform::ThreadWaitHooks* waitHooks,
                           const std::shared_ptr<ListenSocket>& socket, ListenSocket::Shard& shard,
                           bool keptRole = false);
    // Admits an accepted connection and serves it at its tree's priority (with the
    // gate's wait hooks, when given).
    Served AdmitAndServe(const std::shared_ptr<ListenSocket>& socket, ListenSocket::Shard& shard,
                         RouteCache& routes, platform::UniqueFd connection, const sockaddr_in& peer,
                         int& current, const platform::ThreadWaitHooks* waitHooks);

    WorkerHooks hooks;
    std::chrono::milliseconds parkTime;
    std::size_t stackSize;

    mutable std::mutex lock;                  // guards everything below
    std::condition_variable allEnded;
    std::size_t live = 0;
    std::atomic<bool> ending{false};          // written under the lock
    Admitter admit;                           // set before the first acceptor starts
    unsigned runLimit = 0;                    // places a core of a shard; 0: no gate
    unsigned runLimitSharded = 0;             // the same on a socket of several shards
    unsigned runCores = 1;                    // the cores the places are counted for
    unsigned runExtra = 0;                    // places a core for long holds
    std::chrono::microseconds runLongHold{0}; // a hold longer than this is long
    std::vector<std::weak_ptr<ListenSocket>> acceptSockets;
    platform::UniqueFd spareFd;               // given up to drop a connection when out of fds
};

}  // namespace sorvane
