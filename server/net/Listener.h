// The listener thread: carries out control messages and writes refusal texts without
// blocking; the connections themselves are accepted by the workers (WorkerPool), which
// the listener gives to every listening socket and whose admission it decides (Admit).
#pragma once

#include "platform/EventSignal.h"
#include "platform/UniqueFd.h"
#include "server/net/ControlQueue.h"
#include "server/net/TreeRuntime.h"
#include "server/net/Workers.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace sorvane {

class Listener {
public:
    // Carries out one control message; -1 when the server must end, else 0.
    using MessageHandler = std::function<int(const ControlMessage& message)>;

    // handleMessage carries out the messages of controlQueue on the listener thread;
    // onEnded runs on it after it has stopped every tree and told the workers to end (it
    // signals doneEvent).
    Listener(TreeTable& trees, WorkerPool& workers, ControlQueue& controlQueue,
             MessageHandler handleMessage, std::function<void()> onEnded);
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;
    ~Listener();

    // Makes the epoll set, the stop event and the refusal queue, gives the workers the
    // admission and makes the tree list give every listening socket its accepting
    // workers. Returns 0, or an errno value. Call before any tree opens a listener.
    int Init();
    // Starts the listener thread. Returns 0, or an errno value.
    int Start();
    // Signals the listener stop event: the thread stops every tree and ends.
    void RequestStop();
    // True from Init until the thread has left its loop.
    bool StopEventExists() const { return stopEventExists.load(); }
    // Waits for the thread to end.
    void Join();

private:
    void Run();
    bool HandleControlQueue();   // false: the server ends
    // The admission of a connection a worker accepted (any worker thread).
    std::unique_ptr<ConnectionTask> Admit(ListenSocket& socket, RouteCache& routes,
                                          platform::UniqueFd connection,
                                          std::uint32_t peerAddress, int* priority);
    // Hands a connection to the listener thread to be refused (any thread).
    void QueueRefusal(platform::UniqueFd connection, std::uint32_t messageId,
                      std::string serverHost);
    void TakeQueuedRefusals();
    void Refuse(platform::UniqueFd connection, std::uint32_t messageId,
                const std::string& serverHost);
    void ContinueRefusal(int fd, std::uint32_t events);
    void ExpireRefusals();
    int NextTimeoutMs() const;
    void Watch(int fd, std::uint64_t tag, std::uint32_t events);
    void Unwatch(int fd);

    // A refusal text still being written, or the client's input being read until it
    // closes (so that closing never resets the connection before the text is read).
    struct PendingRefusal {
        platform::UniqueFd socket;
        std::string rest;                                // bytes not yet written
        std::chrono::steady_clock::time_point deadline;
    };
    void FinishWrite(PendingRefusal& pending);
    void DropRefusal(int fd);

    TreeTable& trees;
    WorkerPool& workers;
    ControlQueue& controlQueue;
    MessageHandler handleMessage;
    std::function<void()> onEnded;

    platform::UniqueFd epoll;
    platform::EventSignal stopEvent;
    std::atomic<bool> stopEventExists{false};
    std::thread thread;

    // Connections the workers refused, waiting for the listener thread.
    struct QueuedRefusal {
        platform::UniqueFd socket;
        std::uint32_t messageId;
        std::string serverHost;
    };
    std::mutex queuedLock;
    std::vector<QueuedRefusal> queued;
    bool takingRefusals = false;      // from Init until the thread leaves its loop
    platform::EventSignal queuedEvent;   // raised while queued is not empty

    std::map<int, PendingRefusal> refusals;
    std::set<std::pair<std::chrono::steady_clock::time_point, int>> refusalDeadlines;
};

}  // namespace sorvane
