// The listener loop: epoll over the control queue, the stop event and the refusals the
// workers queue; the admission of the connections workers accept (choosing the tree,
// the connection limit), and refusing without blocking.
#include "server/net/Listener.h"

#include "messages/MessageIds.h"
#include "server/diagnostics/EventReporter.h"
#include "server/diagnostics/Logger.h"
#include "server/diagnostics/MessageTexts.h"
#include "server/http/TextUtil.h"
#include "server/net/ListenerRefusal.h"
#include "server/state/ServerState.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <optional>

namespace sorvane {
namespace {

enum Tag : std::uint64_t { kQueuedTag = 1, kControlTag = 2, kStopTag = 3, kRefusalTag = 4 };

std::uint64_t TagOf(Tag kind, int fd) {
    return (static_cast<std::uint64_t>(kind) << 32) | static_cast<std::uint32_t>(fd);
}

// Refused connections whose text or close is still pending; beyond this a refusal is
// written once without waiting and the connection closed at once.
constexpr std::size_t kMaxPendingRefusals = 4096;
// How long a refused client has to read the text and close after it was written.
constexpr auto kRefusalLinger = std::chrono::milliseconds(2000);

using Clock = std::chrono::steady_clock;

// A refusal when the listener thread no longer takes them: the text is written once
// without waiting and the connection closed.
void RefuseAtOnce(platform::UniqueFd connection, std::uint32_t messageId,
                  const std::string& serverHost) {
    const std::string text = FormatRefusalText(messageId, serverHost);
    [[maybe_unused]] auto sent =
        ::send(connection.get(), text.data(), text.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
}

}  // namespace

Listener::Listener(TreeTable& trees, WorkerPool& workers, ControlQueue& controlQueue,
                   MessageHandler handleMessage, std::function<void()> onEnded)
    : trees(trees), workers(workers), controlQueue(controlQueue), handleMessage(std::move(handleMessage)),
      onEnded(std::move(onEnded)) {}

Listener::~Listener() {
    RequestStop();
    Join();
}

int Listener::Init() {
    epoll.reset(::epoll_create1(EPOLL_CLOEXEC));
    if (!epoll) return errno;
    if (!stopEvent) return stopEvent.error();
    if (!queuedEvent) return queuedEvent.error();
    Watch(stopEvent.fd(), TagOf(kStopTag, stopEvent.fd()), EPOLLIN);
    Watch(queuedEvent.fd(), TagOf(kQueuedTag, queuedEvent.fd()), EPOLLIN);
    {
        std::lock_guard guard(queuedLock);
        takingRefusals = true;
    }
    if (controlQueue.SignalFd() >= 0) {
        Watch(controlQueue.SignalFd(), TagOf(kControlTag, controlQueue.SignalFd()), EPOLLIN);
    }
    workers.SetAdmitter([this](ListenSocket& socket, RouteCache& routes,
                               platform::UniqueFd connection, std::uint32_t peer, int* priority) {
        return Admit(socket, routes, std::move(connection), peer, priority);
    });
    TreeHooks& hooks = trees.Hooks();
    hooks.watch = [this](const std::shared_ptr<ListenSocket>& socket) {
        if (int error = workers.StartAcceptors(socket); error != 0) {
            ReportServerEvent(error, MSG_THREAD_FAILED, "StartWorker");
        }
    };
    // The tree list closes the socket itself, which wakes its waiting workers.
    hooks.unwatch = [](const std::shared_ptr<ListenSocket>&) {};
    stopEventExists.store(true);
    return 0;
}

int Listener::Start() {
    try {
        thread = std::thread([this] { Run(); });
    } catch (const std::system_error& error) {
        return error.code().value();
    }
    return 0;
}

void Listener::RequestStop() {
    // Never consumed: the listener leaves its loop and stays stopped.
    stopEvent.Raise();
}

void Listener::Join() {
    if (thread.joinable()) thread.join();
}

void Listener::Watch(int fd, std::uint64_t tag, std::uint32_t events) {
    epoll_event event{};
    event.events = events;
    event.data.u64 = tag;
    if (::epoll_ctl(epoll.get(), EPOLL_CTL_ADD, fd, &event) != 0 && errno == EEXIST) {
        ::epoll_ctl(epoll.get(), EPOLL_CTL_MOD, fd, &event);
    }
}

void Listener::Unwatch(int fd) { ::epoll_ctl(epoll.get(), EPOLL_CTL_DEL, fd, nullptr); }

void Listener::Run() {
    epoll_event events[64];
    for (;;) {
        int ready = ::epoll_wait(epoll.get(), events, 64, NextTimeoutMs());
        if (ready < 0) {
            if (errno == EINTR) continue;
            ReportServerEvent(errno, MSG_SELECT_FAILED, "Listener");
            continue;
        }
        bool controlWaiting = false;
        bool stopAsked = false;
        for (int i = 0; i < ready; ++i) {
            const auto kind = static_cast<Tag>(events[i].data.u64 >> 32);
            const int fd = static_cast<int>(events[i].data.u64 & 0xffffffffu);
            switch (kind) {
            case kQueuedTag:
                TakeQueuedRefusals();
                break;
            case kControlTag:
                controlWaiting = true;
                break;
            case kStopTag:
                stopAsked = true;
                break;
            case kRefusalTag:
                ContinueRefusal(fd, events[i].events);
                break;
            }
        }
        if (stopAsked) {
            trees.StopAllTrees();
            // The server ends: workers still finishing a connection end instead of
            // waiting for another.
            workers.EndAll();
            break;
        }
        if (controlWaiting && !HandleControlQueue()) break;
        ExpireRefusals();
    }

    stopEventExists.store(false);
    std::vector<QueuedRefusal> left;
    {
        std::lock_guard guard(queuedLock);
        takingRefusals = false;
        left.swap(queued);
    }
    for (QueuedRefusal& refusal : left) {
        RefuseAtOnce(std::move(refusal.socket), refusal.messageId, refusal.serverHost);
    }
    for (auto& [fd, pending] : refusals) Unwatch(fd);
    refusals.clear();
    refusalDeadlines.clear();
    if (onEnded) onEnded();
}

bool Listener::HandleControlQueue() {
    while (auto message = controlQueue.Pop()) {
        if (handleMessage(**message) == -1) return false;
    }
    return true;
}

std::unique_ptr<ConnectionTask> Listener::Admit(ListenSocket& socket, RouteCache& routes,
                                                platform::UniqueFd connection,
                                                std::uint32_t peerAddress, int* priority) {
    ServerState& state = TheServerState();
    if (state.serverStatus.load(std::memory_order_relaxed) != RM_STATUS_RUNNING) {
        QueueRefusal(std::move(connection), MSG_REFUSE_PAUSED, std::string());
        return nullptr;
    }
    std::optional<std::uint32_t> local;
    const AcceptRoute* tree = ChooseRoute(routes.Current(socket), connection.get(), local);
    if (tree == nullptr || tree->status != RM_STATUS_RUNNING) {
        QueueRefusal(std::move(connection), MSG_REFUSE_PAUSED, std::string());
        return nullptr;
    }

    std::unique_ptr<ConnectionTask> task;
    try {
        task = std::make_unique<ConnectionTask>();
        task->serverHost = tree->serverHost;
    } catch (const std::bad_alloc&) {
        QueueRefusal(std::move(connection), MSG_REFUSE_FAILED, std::string());
        return nullptr;
    }
    task->socket = std::move(connection);
    task->treeId = tree->treeId;
    task->nonBlocking = true;
    task->peerAddress = peerAddress;
    task->localAddress = local;
    task->port = tree->port;
    task->abort = tree->abort;
    task->closeIdle = tree->closeIdle;
    task->closeKept = tree->closeKept;
    task->acceptTime = Clock::now();
    task->connections = tree->connections;
    // Counted from here on: MaxConnections holds for connections that several workers
    // take at the same moment.
    // One client address holds at most MaxAddressConnections of them, and a full tree
    // makes room by dropping its oldest connection that has sent no whole request yet.
    const ConnectionList::Admission admission = tree->connections->TryAdmit(
        *task, tree->maxConnections, state.maxAddressConnections.load(std::memory_order_relaxed));
    if (admission != ConnectionList::Admission::Listed) {
        QueueRefusal(std::move(task->socket), MSG_REFUSE_FULL, tree->serverHost);
        const std::string detail = admission == ConnectionList::Admission::AddressFull
                                       ? FormatMessage(MSG_ADDRESS_FULL_DETAIL)
                                       : FormatMessage(MSG_TREE_FULL_DETAIL);
        ErrorLogEntry entry;
        entry.status = 503;
        // A full tree names no client; one address over its share is named (fail2ban).
        char address[kDottedSize];
        if (admission == ConnectionList::Admission::AddressFull) {
            entry.clientAddress = DottedAddress(peerAddress, address);
        }
        entry.treeName = tree->treeName;
        entry.hasDetail = true;
        entry.detail = detail;
        WriteErrorLog(entry);
        return nullptr;
    }
    // Closed while this one was being taken (the trees stop): the stop may already have
    // found the list empty, so the connection is refused rather than served unseen.
    if (!socket.IsOpen()) {
        tree->connections->Remove(*task);
        QueueRefusal(std::move(task->socket), MSG_REFUSE_PAUSED, std::string());
        return nullptr;
    }
    *priority = tree->priority;
    return task;
}

void Listener::QueueRefusal(platform::UniqueFd connection, std::uint32_t messageId,
                            std::string serverHost) {
    try {
        std::unique_lock guard(queuedLock);
        if (!takingRefusals) {
            guard.unlock();
            RefuseAtOnce(std::move(connection), messageId, serverHost);
            return;
        }
        queued.push_back(QueuedRefusal{std::move(connection), messageId, std::move(serverHost)});
    } catch (const std::bad_alloc&) {
        return;   // closed at once
    }
    queuedEvent.Raise();
}

void Listener::TakeQueuedRefusals() {
    queuedEvent.Consume();
    std::vector<QueuedRefusal> taken;
    {
        std::lock_guard guard(queuedLock);
        taken.swap(queued);
    }
    for (QueuedRefusal& refusal : taken) {
        Refuse(std::move(refusal.socket), refusal.messageId, refusal.serverHost);
    }
}

void Listener::Refuse(platform::UniqueFd connection, std::uint32_t messageId,
                      const std::string& serverHost) {
    PendingRefusal pending;
    pending.socket = std::move(connection);
    pending.rest = FormatRefusalText(messageId, serverHost);
    const int fd = pending.socket.get();

    while (!pending.rest.empty()) {
        ssize_t n = ::send(fd, pending.rest.data(), pending.rest.size(),
                           MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
            pending.rest.erase(0, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        return;   // the client is gone: closing is all there is to do
    }
    if (refusals.size() >= kMaxPendingRefusals) return;   // closed at once

    if (pending.rest.empty()) {
        FinishWrite(pending);
        if (!pending.socket) return;
        Watch(fd, TagOf(kRefusalTag, fd), EPOLLIN | EPOLLRDHUP);
    } else {
        pending.deadline = Clock::now() +
                           std::chrono::milliseconds(TheServerState().NetworkTimeOutMs());
        Watch(fd, TagOf(kRefusalTag, fd), EPOLLOUT);
    }
    refusalDeadlines.insert({pending.deadline, fd});
    refusals.emplace(fd, std::move(pending));
}

// The text is out: no more is sent (the client sees the end), and what the client sent
// is read and dropped until it closes or the linger time is over.
void Listener::FinishWrite(PendingRefusal& pending) {
    ::shutdown(pending.socket.get(), SHUT_WR);
    char scratch[4096];
    for (;;) {
        ssize_t n = ::recv(pending.socket.get(), scratch, sizeof scratch, MSG_DONTWAIT);
        if (n > 0) continue;
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        pending.socket.reset();   // closed by the client, or failed
        return;
    }
    pending.deadline = Clock::now() + kRefusalLinger;
}

void Listener::ContinueRefusal(int fd, std::uint32_t events) {
    auto place = refusals.find(fd);
    if (place == refusals.end()) return;
    PendingRefusal& pending = place->second;
    if (!pending.rest.empty()) {
        if ((events & (EPOLLOUT | EPOLLERR | EPOLLHUP)) == 0) return;
        for (;;) {
            ssize_t n = ::send(fd, pending.rest.data(), pending.rest.size(),
                               MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n > 0) {
                pending.rest.erase(0, static_cast<std::size_t>(n));
                if (pending.rest.empty()) break;
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
            DropRefusal(fd);
            return;
        }
        refusalDeadlines.erase({pending.deadline, fd});
        FinishWrite(pending);
        if (!pending.socket) {
            Unwatch(fd);
            refusals.erase(place);
            return;
        }
        refusalDeadlines.insert({pending.deadline, fd});
        Watch(fd, TagOf(kRefusalTag, fd), EPOLLIN | EPOLLRDHUP);
        return;
    }
    char scratch[4096];
    for (;;) {
        ssize_t n = ::recv(fd, scratch, sizeof scratch, MSG_DONTWAIT);
        if (n > 0) continue;
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        DropRefusal(fd);
        return;
    }
}

void Listener::DropRefusal(int fd) {
    auto place = refusals.find(fd);
    if (place == refusals.end()) return;
    refusalDeadlines.erase({place->second.deadline, fd});
    Unwatch(fd);
    refusals.erase(place);   // closes the socket
}

void Listener::ExpireRefusals() {
    const auto now = Clock::now();
    while (!refusalDeadlines.empty() && refusalDeadlines.begin()->first <= now) {
        DropRefusal(refusalDeadlines.begin()->second);
    }
}

int Listener::NextTimeoutMs() const {
    if (refusalDeadlines.empty()) return -1;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        refusalDeadlines.begin()->first - Clock::now());
    return left.count() < 0 ? 0 : static_cast<int>(left.count()) + 1;
}

}  // namespace sorvane
