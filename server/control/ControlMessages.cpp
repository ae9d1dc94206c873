// Carrying out control messages, and the busy/idle messages.
#include "server/control/ControlMessages.h"

#include "messages/MessageIds.h"
#include "server/control/ServerState.h"
#include "server/diagnostics/EventReporter.h"
#include "server/diagnostics/Logger.h"

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

namespace sorvane {
namespace {

std::mutex controlQueueLock;
ControlQueue* controlQueue = nullptr;

// Every connection counts itself in and out, so the count is changed without the lock
// while it stays above 0; only the changes from 0 to 1 and from 1 to 0, which send busy and
// idle, take the lock, which keeps those messages in the order of the changes. (A lock
// taken twice by every connection is where the workers of a busy single core queued up
// behind one another that had been preempted holding it.)
struct ActiveCounter {
    std::mutex lock;
    std::atomic<std::uint32_t> count{0};
    std::function<void(std::uint32_t)> sender;   // under lock; read by the notifier too
};

ActiveCounter& Counter() {
    static ActiveCounter counter;
    return counter;
}

// The thread that sends busy and idle, and the messages it has still to send.
struct BusyIdleNotifier {
    std::mutex lock;
    std::condition_variable wake;      // a message waits, or the thread must end
    std::condition_variable progress;  // a message went out, or the thread ended
    std::deque<std::uint32_t> waiting;
    bool running = false;
    bool stopping = false;
    bool sending = false;
    bool delaying = false;   // an idle waits a moment for a busy that takes it back
    std::thread thread;
};

// The least time between two idles sent. A server that serves its connections one after
// the other (one core, a steady load) goes idle and busy again between each two: an idle
// that comes sooner after the last one waits for the rest of that time, and the next busy
// takes it back, so the Control Center is told a few times a second instead of twice a
// connection, and the notifier is not woken for each. A busy is never held back.
constexpr auto kIdleInterval = std::chrono::milliseconds(100);

BusyIdleNotifier& Notifier() {
    static BusyIdleNotifier notifier;
    return notifier;
}

void SendNow(const std::function<void(std::uint32_t)>& sender, std::uint32_t id) {
    if (sender) {
        sender(id);
        return;
    }
    ControlMessage message;
    std::memset(&message, 0, sizeof message);
    message.id = id;
    RMSendMessage(&message, 1);
}

// Called under the counter's lock, which orders the messages.
void SendBusyIdle(ActiveCounter& counter, std::uint32_t id) {
    BusyIdleNotifier& notifier = Notifier();
    {
        std::lock_guard guard(notifier.lock);
        if (notifier.running && !notifier.stopping) {
            // An idle not yet sent followed by a busy: the Control Center stays busy. (A
            // busy is never dropped, so every connection shows as work.)
            if (id == RM_SRV_BUSY && !notifier.waiting.empty() &&
                notifier.waiting.back() == RM_SRV_IDLE) {
                notifier.waiting.pop_back();
            } else {
                notifier.waiting.push_back(id);
                if (!notifier.delaying) notifier.wake.notify_one();
            }
            return;
        }
    }
    SendNow(counter.sender, id);
}

void RunNotifier() {
    BusyIdleNotifier& notifier = Notifier();
    std::unique_lock guard(notifier.lock);
    std::chrono::steady_clock::time_point lastIdle{};   // when the last idle went out
    for (;;) {
        notifier.wake.wait(guard, [&] { return !notifier.waiting.empty() || notifier.stopping; });
        if (notifier.waiting.empty()) break;   // stopping, and everything is out
        const auto idleDue = lastIdle + kIdleInterval;
        if (!notifier.stopping && notifier.waiting.size() == 1 &&
            notifier.waiting.front() == RM_SRV_IDLE && std::chrono::steady_clock::now() < idleDue) {
            notifier.delaying = true;
            notifier.wake.wait_until(guard, idleDue, [&] { return notifier.stopping; });
            notifier.delaying = false;
            continue;   // a busy may have taken it back meanwhile
        }
        std::uint32_t id = notifier.waiting.front();
        notifier.waiting.pop_front();
        notifier.sending = true;
        guard.unlock();
        std::function<void(std::uint32_t)> sender;
        {
            ActiveCounter& counter = Counter();
            std::lock_guard counterGuard(counter.lock);
            sender = counter.sender;
        }
        SendNow(sender, id);
        if (id == RM_SRV_IDLE) lastIdle = std::chrono::steady_clock::now();
        guard.lock();
        notifier.sending = false;
        notifier.progress.notify_all();
    }
    notifier.running = false;
    notifier.progress.notify_all();
}

LogSettings LogSettingsOf(const ServerProps& props) {
    LogSettings settings;
    settings.accessLog = props.accessLog;
    settings.errorLog = props.errorLog;
    settings.debugLog = props.debugLog;
    settings.accessTime = props.accessTime != 0;
    settings.debugMask = static_cast<std::uint32_t>(props.debugMask);
    settings.reverseDns = props.reverseDNS != 0;
    settings.combinedFormat = TheServerState().accessLogFormat.load() == RM_ACCESS_LOG_COMBINED;
    return settings;
}

}  // namespace

void SetControlQueue(ControlQueue* queue) {
    std::lock_guard guard(controlQueueLock);
    controlQueue = queue;
}

extern "C" void OnRegistryMessage(void) {
    ControlMessage message;
    std::memset(&message, 0, sizeof message);
    if (RMGetMessage(&message) != RM_OK) return;
    std::lock_guard guard(controlQueueLock);
    if (controlQueue == nullptr) return;
    controlQueue->Append(std::make_unique<ControlMessage>(message));
}

ControlHandler::ControlHandler(TreeTable& trees, ControlHooks hooks)
    : trees(trees), hooks(std::move(hooks)) {
    if (!this->hooks.getServerProps) {
        this->hooks.getServerProps = [](ServerProps* props) { return RMGetServerProps(props); };
    }
    if (!this->hooks.getServerRunProps) {
        this->hooks.getServerRunProps = [](ServerRunProps* props) { return RMGetServerRunProps(props); };
    }
}

void ControlHandler::ReportServer(std::int32_t status) {
    TheServerState().serverStatus.store(status);
    trees.ReportStatus(0, status);
}

int ControlHandler::HandleControlMessage(const ControlMessage& message) {
    const std::int32_t id = message.payload.integer;
    switch (message.id) {
    case RM_DT_START:
    case RM_DT_CONTINUE:
        StartOrContinue(id);
        return 0;
    case RM_DT_STOP:
        if (id == 0) {
            if (hooks.reportServiceStatus) hooks.reportServiceStatus(SERVICE_STOP_PENDING, 1);
            if (hooks.stopServer) hooks.stopServer();
            return -1;
        }
        Stop(id);
        return 0;
    case RM_DT_PAUSE:
        Pause(id);
        return 0;
    case 0x2000:
    case RM_DT_PROPS_CHG:
        TreePropsChanged(id);
        return 0;
    case RM_SRV_PROPS_CHG:
        ServerPropsChanged();
        return 0;
    case 0x8000:
        RequestLogReopen();
        return 0;
    case RM_DT_NEWTREE_CHG:
        NewTree(id);
        return 0;
    case RM_DT_DELTREE_CHG:
        DeleteTree(id);
        return 0;
    default:
        return 0;
    }
}

void ControlHandler::StartOrContinue(std::int32_t id) {
    if (id == 0) {
        ReportServer(RM_STATUS_RUNNING);
        if (hooks.reportServiceStatus) hooks.reportServiceStatus(SERVICE_RUNNING, 0);
        return;
    }
    TreeRuntime* tree = trees.Find(id);
    if (tree == nullptr) {
        trees.ReportStatus(id, RM_STATUS_STOPPED);
        ReportServerEvent(0, MSG_UNKNOWN_TREE, "RM_DT_STOP_CHG");
        return;
    }
    if (tree->Status() == RM_STATUS_PAUSED) {
        trees.ReportStatus(id, RM_STATUS_RUNNING);
        return;
    }
    trees.OpenListener(*tree);
}

void ControlHandler::Stop(std::int32_t id) {
    TreeRuntime* tree = trees.Find(id);
    if (tree == nullptr) {
        ReportServerEvent(0, MSG_UNKNOWN_TREE, "RM_DT_STOP");
        trees.ReportStatus(id, RM_STATUS_STOPPED);
        return;
    }
    if (tree->Status() == RM_STATUS_STOPPED) {
        trees.ReportStatus(id, RM_STATUS_STOPPED);
        return;
    }
    trees.StopTree(*tree);
}

void ControlHandler::Pause(std::int32_t id) {
    if (id == 0) {
        TheServerState().serverStatus.store(RM_STATUS_PAUSED);
        if (hooks.reportServiceStatus) hooks.reportServiceStatus(SERVICE_PAUSED, 0);
        trees.ReportStatus(0, RM_STATUS_PAUSED);
        return;
    }
    TreeRuntime* tree = trees.Find(id);
    if (tree == nullptr) {
        ReportServerEvent(0, MSG_UNKNOWN_TREE, "RM_DT_PAUSE");
        trees.ReportStatus(id, RM_STATUS_STOPPED);
        return;
    }
    if (tree->Status() == RM_STATUS_RUNNING || tree->Status() == RM_STATUS_PAUSED) {
        // Pausing a paused tree reports it as it is: paused.
        trees.ReportStatus(id, RM_STATUS_PAUSED);
        return;
    }
    trees.ReportStatus(id, RM_STATUS_STOPPED);
}

void ControlHandler::TreePropsChanged(std::int32_t id) {
    TreeRuntime* tree = trees.Find(id);
    if (tree == nullptr) {
        ReportServerEvent(0, MSG_UNKNOWN_TREE, "RM_DT_PROPS_CHG");
        return;
    }
    trees.ReReadTree(*tree);
}

void ControlHandler::ServerPropsChanged() {
    ServerProps props;
    std::memset(&props, 0, sizeof props);
    std::int32_t result = hooks.getServerProps(&props);
    if (result != RM_OK) {
        ReportServerEvent(0, MSG_SERVER_PROPS_CHANGE_FAILED, std::to_string(result));
        return;
    }
    TheServerState().ReplaceSettings(props);
    ServerRunProps runProps{};
    // A value of the wrong type keeps its default; the others still count.
    hooks.getServerRunProps(&runProps);
    TheServerState().SetRunProps(runProps);
    ApplyLogSettings(LogSettingsOf(TheServerState().Props()));
}

void ControlHandler::NewTree(std::int32_t id) {
    if (TreeRuntime* known = trees.Find(id)) {
        // A number used again while the server still had the old tree (its deletion was
        // refused because it ran): take the new settings, keep the status it has.
        trees.ReReadTree(*known);
        trees.ReportStatus(id, known->Status());
        return;
    }
    if (trees.LoadTree(id) != RM_OK) ReportServerEvent(0, MSG_TREE_LOAD_FAILED, std::to_string(id));
    trees.ReportStatus(id, RM_STATUS_STOPPED);
}

void ControlHandler::DeleteTree(std::int32_t id) {
    TreeRuntime* tree = trees.Find(id);
    if (tree == nullptr) {
        ReportServerEvent(0, MSG_UNKNOWN_TREE, "RM_DT_DELTREE_CHG");
        return;
    }
    if (tree->Status() != RM_STATUS_STOPPED) {
        ReportServerEvent(0, MSG_TREE_NOT_STOPPED, "RM_DT_DELTREE_CHG");
        return;
    }
    trees.StopTree(*tree);
    trees.DestroyTree(id);
}

void CountConnectionActive() {
    ActiveCounter& counter = Counter();
    std::uint32_t seen = counter.count.load();
    while (seen > 0) {
        if (counter.count.compare_exchange_weak(seen, seen + 1)) return;
    }
    std::lock_guard guard(counter.lock);
    if (counter.count.fetch_add(1) == 0) SendBusyIdle(counter, RM_SRV_BUSY);
}

void CountConnectionInactive() {
    ActiveCounter& counter = Counter();
    std::uint32_t seen = counter.count.load();
    while (seen > 1) {
        if (counter.count.compare_exchange_weak(seen, seen - 1)) return;
    }
    std::lock_guard guard(counter.lock);
    seen = counter.count.load();
    do {
        if (seen == 0) return;
    } while (!counter.count.compare_exchange_weak(seen, seen - 1));
    if (seen == 1) SendBusyIdle(counter, RM_SRV_IDLE);
}

std::uint32_t ActiveConnectionCount() { return Counter().count.load(); }

void SetBusyIdleSender(std::function<void(std::uint32_t)> sender) {
    ActiveCounter& counter = Counter();
    std::lock_guard guard(counter.lock);
    counter.sender = std::move(sender);
}

int StartBusyIdleNotifier() {
    BusyIdleNotifier& notifier = Notifier();
    std::lock_guard guard(notifier.lock);
    if (notifier.running) return 0;
    if (notifier.thread.joinable()) notifier.thread.detach();   // one left running earlier
    notifier.stopping = false;
    try {
        notifier.thread = std::thread(&RunNotifier);
    } catch (const std::system_error& error) {
        return error.code().value();
    }
    notifier.running = true;
    return 0;
}

bool StopBusyIdleNotifier(std::chrono::milliseconds limit) {
    BusyIdleNotifier& notifier = Notifier();
    std::unique_lock guard(notifier.lock);
    if (!notifier.thread.joinable()) return true;
    notifier.stopping = true;
    notifier.wake.notify_one();
    if (!notifier.progress.wait_for(guard, limit, [&] { return !notifier.running; })) {
        return false;
    }
    guard.unlock();
    notifier.thread.join();
    return true;
}

void FlushBusyIdleNotifier() {
    BusyIdleNotifier& notifier = Notifier();
    std::unique_lock guard(notifier.lock);
    notifier.progress.wait(guard, [&] {
        return !notifier.running || (notifier.waiting.empty() && !notifier.sending);
    });
}

}  // namespace sorvane
