// One accepted connection on its way from the listener to the worker that serves it, and
// the list of the connections a document tree is serving.
#pragma once

#include "platform/EventSignal.h"
#include "platform/UniqueFd.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace sorvane {

class ConnectionList;

// A flag one thread sets and others read without a lock; a task that is moved (before it
// is listed) takes its value along.
class SharedFlag {
public:
    SharedFlag() = default;
    SharedFlag(SharedFlag&& other) noexcept : value(other.load()) {}
    SharedFlag& operator=(SharedFlag&& other) noexcept {
        value.store(other.load(), std::memory_order_relaxed);
        return *this;
    }
    void set() { value.store(true, std::memory_order_relaxed); }
    void clear() { value.store(false, std::memory_order_relaxed); }
    bool load() const { return value.load(std::memory_order_relaxed); }

private:
    std::atomic<bool> value{false};
};

// Cuts the connections of one tree when it (or the whole server) stops with ForceExit.
// It is an eventfd: once Signal() has been called the descriptor stays readable for good,
// so every poll() that includes it returns at once. A tree gets a fresh signal each time
// its listener opens; the tasks of that run share it.
class AbortSignal {
public:
    // A new, unsignalled signal; nullptr when no eventfd can be made (errno kept).
    static std::shared_ptr<AbortSignal> Create();

    // The descriptor to include in a poll() for POLLIN next to the socket.
    int fd() const { return event.fd(); }
    // Makes fd() readable; safe from any thread, any number of times.
    void Signal();
    // Makes fd() unreadable again, for a signal that is raised and lowered with a state
    // (the one that closes kept connections while a tree pauses). A waiter that had not
    // yet woken may then go on waiting, as if it had come after the lowering.
    void Lower();
    // Read from a flag, without a system call (asked after every answer).
    bool signalled() const { return raised.load(std::memory_order_acquire); }

private:
    platform::EventSignal event;
    std::atomic<bool> raised{false};
};

// What a kept connection carries from one request to the next while it waits for the
// next one off its worker's thread (server/net/KeptConnections.h).
struct KeptState {
    bool mayPark = false;    // set by the worker: the connection may wait off the thread
    bool parked = false;     // set by ServeConnection: kept, and waiting for its next request
    bool resumed = false;    // set by the worker: the next request's first bytes have come
    bool watched = false;    // the socket is in a poller's epoll set
    int priority = 0;        // the tree's priority, for the worker that takes it again
    int keepAliveMs = 0;     // KeepAliveTimeOut as the connection's first request read it
    std::chrono::steady_clock::time_point until;   // the wait for the next request ends then
    std::string remoteHost;  // the client's name (ReverseDNS), looked up once a connection
    bool lookupTried = false;
};

// A connection task: made for an accepted connection by the listener's admission (in the
// worker that accepted it) and owned by one worker from then on. The worker destroys it
// after ServeConnection returns, which closes the socket.
//
// What ServeConnection (RequestContext& context, ConnectionTask& task) may rely on:
//   - socket is the accepted, connected socket, non-blocking when nonBlocking says so and
//     otherwise switched to non-blocking by ServeConnection, which poll()s it. (No SO_LINGER: on Linux a plain close
//     already delivers what is left in the background, where a linger time would block
//     the worker and reset a slow client when it ran out.)
//   - every wait for socket I/O polls {socket, AbortFd()} at most NetworkTimeOut seconds
//     (ServerState.h); AbortFd() readable means "cut now": return at once;
//   - ServeConnection reads, answers and drains (DrainConnection in ConnectionIo.h), one
//     request after the other while the connection is kept (KeepAliveTimeOut); with
//     kept.mayPark it returns instead when a kept connection has nothing of its next
//     request yet (kept.parked set), and is called again with kept.resumed once the
//     next request's bytes have come. It does not close the socket, does not count the connection as active and does not
//     take the task out of the tree's list: the admission enlists the task in its tree's
//     list (so that MaxConnections holds for a burst of connections), the
//     worker counts it active before ServeConnection starts, and right after it returns
//     the worker closes the socket, unlists the task and counts it inactive;
//   - a connection that cannot be served is refused with WriteRefusalText
//     (ListenerRefusal.h) and message MSG_REFUSE_FAILED.
struct ConnectionTask {
    platform::UniqueFd socket;               // the accepted connection
    std::int32_t treeId = 0;                  // the tree that accepted it
    // Set by whoever accepted the connection when it already knows them, so that serving
    // asks the system for neither: the socket is non-blocking, the peer's IPv4 address
    // (network byte order), the local one.
    bool nonBlocking = false;
    std::optional<std::uint32_t> peerAddress;
    std::optional<std::uint32_t> localAddress;
    std::int32_t port = 0;                    // the tree's Port (host byte order)
    std::string serverHost;                   // copy of the tree's ServerHost
    std::shared_ptr<AbortSignal> abort;       // the tree's abort signal of this run
    std::shared_ptr<AbortSignal> closeIdle;   // the tree's signal that closes the
                                              // connections still waiting for a request
    std::shared_ptr<AbortSignal> closeKept;   // the tree's signal that closes the kept
                                              // connections between two requests (the
                                              // tree or the server pauses or stops);
                                              // none: connections are not kept
    std::chrono::steady_clock::time_point acceptTime;  // when the listener accepted it
    // Set by ServeConnection once the whole request head has come (or was answered as
    // bad): from then on a full tree no longer drops this connection for a new one.
    // Cleared again while a kept connection waits for its next request.
    SharedFlag requestRead;
    KeptState kept;

    // The tree's connection list (set by the listener) and this task's place in it,
    // maintained by ConnectionList only.
    std::shared_ptr<ConnectionList> connections;
    ConnectionTask* older = nullptr;
    ConnectionTask* newer = nullptr;
    bool listed = false;
    bool dropped = false;   // shut down to make room for a newer connection

    // The local IPv4 address (network byte order), asked of the socket on first use; 0
    // when it cannot be had.
    std::uint32_t LocalAddress();
    // The descriptor that becomes readable when this connection must be cut, or -1.
    int AbortFd() const { return abort ? abort->fd() : -1; }
    // The descriptor that becomes readable when this connection must close if it has not
    // sent its whole request head yet, or -1.
    int CloseIdleFd() const { return closeIdle ? closeIdle->fd() : -1; }
    // The descriptor that becomes readable when a kept connection waiting for its next
    // request must close, or -1.
    int CloseKeptFd() const { return closeKept ? closeKept->fd() : -1; }
    // Milliseconds since the listener accepted the connection.
    std::int64_t ElapsedMs() const;
};

// The connections one tree is serving: a locked, doubly linked FIFO of tasks that belong
// to their workers (the list only links them). Its length is the count compared with the
// tree's MaxConnections; a task counts from its admission until its clean-up.
// Removing a task is the task's "done" signal: WaitEmpty() wakes then.
class ConnectionList {
public:
    ConnectionList() = default;
    ConnectionList(const ConnectionList&) = delete;
    ConnectionList& operator=(const ConnectionList&) = delete;

    // Links the task at the tail; a task already listed is left where it is.
    void Append(ConnectionTask& task);
    // Links the task only while fewer than `limit` are listed (a negative limit counts as
    // 0); false when the list is full.
    bool TryAppend(ConnectionTask& task, std::int64_t limit);

    enum class Admission {
        Listed,        // linked at the tail
        TreeFull,      // `limit` are listed and none of them is still waiting for its request
        AddressFull,   // `perAddress` of the listed come from the task's peer address
    };
    // The admission of a new connection. A peer address that holds `perAddress` listed
    // connections (0 or less: no limit) gets no more. When `limit` are listed, the oldest
    // connection that has not sent its whole request head (requestRead false) is shut
    // down (its worker sees the end at once and unlists it) and the new task is linked
    // in its place; the list holds more than `limit` only until those workers let go.
    Admission TryAdmit(ConnectionTask& task, std::int64_t limit, std::int64_t perAddress);
    // Unlinks the task (nothing when it is not listed) and wakes WaitEmpty().
    void Remove(ConnectionTask& task);
    std::size_t Count() const;
    // Waits until the list is empty or the deadline has passed; true when empty.
    bool WaitEmpty(std::chrono::steady_clock::time_point deadline);

private:
    void LinkAtTail(ConnectionTask& task);   // under the lock, the task not listed

    mutable std::mutex lock;
    std::condition_variable emptied;
    ConnectionTask* head = nullptr;   // oldest
    ConnectionTask* tail = nullptr;   // newest
    std::size_t count = 0;
    std::unordered_map<std::uint32_t, std::uint32_t> perAddressCount;   // listed, by peer
    std::size_t droppedCount = 0;                                       // listed and dropped
};

}  // namespace sorvane
