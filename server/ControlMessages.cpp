// Carrying out control messages, and the busy/idle messages.
#include "server/ControlMessages.h"

#include "server/EventReporter.h"
#include "server/Logger.h"
#include "server/ServerState.h"

#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

namespace sorvane {
namespace {

// Carries out control messages for the server and its trees, and tells the Control Center when the
// server turns busy or idle. OnRegistryMessage puts incoming messages on the registered queue, and
// HandleControlMessage sorts each by its id to a ControlHandler method. Separately, connection
// counting sends one message when the count leaves zero and one when it returns there. These go
// through the notifier thread while it runs, or straight from the counting thread otherwise. Where
// both locks are held, the counter's is taken before the notifier's.
std::mutex controlQueueLock;
ControlQueue* controlQueue = nullptr;

// The count and the sender share one lock, so a change of the count and the queuing of its message
// are one step, and messages queue in the order of the changes.
struct ActiveCounter {
    std::mutex lock;
    std::uint32_t count = 0;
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
    // True from taking a message off the queue until its sender returns. An empty queue alone does
    // not mean that everything has gone out.
    bool sending = false;
    std::thread thread;
};

BusyIdleNotifier& Notifier() {
    static BusyIdleNotifier notifier;
    return notifier;
}

// Without a sender the message goes out through RMSendMessage, zeroed first so that the fields
// other than the id are 0.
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
                // With busy and idle both waiting, a new busy removes the idle and adds nothing:
                // busy, idle, busy goes out as a single busy.
                notifier.waiting.pop_back();
            } else {
                notifier.waiting.push_back(id);
                notifier.wake.notify_one();
            }
            return;
        }
    }
    // Reached when no notifier runs or it is stopping. The sender then runs under the counter's
    // lock, so it must not call the counting functions, which would lock the same mutex again.
    SendNow(counter.sender, id);
}

void RunNotifier() {
    BusyIdleNotifier& notifier = Notifier();
    std::unique_lock guard(notifier.lock);
    for (;;) {
        notifier.wake.wait(guard, [&] { return !notifier.waiting.empty() || notifier.stopping; });
        // A stop request ends the loop only once the queue is empty, so messages queued before it
        // are still sent.
        if (notifier.waiting.empty()) break;   // stopping, and everything is out
        std::uint32_t id = notifier.waiting.front();
        notifier.waiting.pop_front();
        notifier.sending = true;
        // The lock is dropped before the counter's lock is taken. SendBusyIdle takes the two in
        // the opposite order, so holding both here could deadlock. It also lets connections queue
        // messages during a slow send.
        guard.unlock();
        std::function<void(std::uint32_t)> sender;
        {
            ActiveCounter& counter = Counter();
            std::lock_guard counterGuard(counter.lock);
            // A copy lets the sender run outside the counter's lock, and SetBusyIdleSender may
            // replace the original meanwhile.
            sender = counter.sender;
        }
        SendNow(sender, id);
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
    // The format comes from the server state, not from `props`.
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
    // The lock is held through Append, so once SetControlQueue returns, no append to the earlier
    // queue is still under way. With no queue set, the message has already been fetched and is
    // dropped.
    std::lock_guard guard(controlQueueLock);
    if (controlQueue == nullptr) return;
    controlQueue->Append(std::make_unique<ControlMessage>(message));
}

ControlHandler::ControlHandler(TreeTable& trees, ControlHooks hooks)
    : trees(trees), hooks(std::move(hooks)) {
    // `this->` is needed because the parameter of the same name hides the member and has been
    // moved from. The two getters get defaults since ServerPropsChanged calls them unchecked; the
    // service hooks may stay empty and are tested at each use.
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

// Returns -1 only for a stop of id 0, which means the server itself; every other message, unknown
// ones included, gives 0.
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
        ReportServerEvent(0, 0x8000002f, "RM_DT_STOP_CHG");
        return;
    }
    // A paused tree only has its status changed; OpenListener is for the other states.
    if (tree->Status() == RM_STATUS_PAUSED) {
        trees.ReportStatus(id, RM_STATUS_RUNNING);
        return;
    }
    trees.OpenListener(*tree);
}

void ControlHandler::Stop(std::int32_t id) {
    TreeRuntime* tree = trees.Find(id);
    if (tree == nullptr) {
        ReportServerEvent(0, 0x8000002f, "RM_DT_STOP");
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
        ReportServerEvent(0, 0x8000002f, "RM_DT_PAUSE");
        trees.ReportStatus(id, RM_STATUS_STOPPED);
        return;
    }
    if (tree->Status() == RM_STATUS_RUNNING || tree->Status() == RM_STATUS_PAUSED) {
        // Pausing a paused tree reports it as it is: paused.
        trees.ReportStatus(id, RM_STATUS_PAUSED);
        return;
    }
    // In any other state the pause is not carried out, and the tree is reported stopped.
    trees.ReportStatus(id, RM_STATUS_STOPPED);
}

void ControlHandler::TreePropsChanged(std::int32_t id) {
    TreeRuntime* tree = trees.Find(id);
    if (tree == nullptr) {
        ReportServerEvent(0, 0x8000002f, "RM_DT_PROPS_CHG");
        return;
    }
    trees.ReReadTree(*tree);
}

void ControlHandler::ServerPropsChanged() {
    ServerProps props;
    std::memset(&props, 0, sizeof props);
    std::int32_t result = hooks.getServerProps(&props);
    // On failure the settings in use stay as they are, and the result code goes into the event.
    if (result != RM_OK) {
        ReportServerEvent(0, 0xc00000ac, std::to_string(result));
        return;
    }
    TheServerState().ReplaceSettings(props);
    ServerRunProps runProps{};
    // A value of the wrong type keeps its default; the others still count.
    hooks.getServerRunProps(&runProps);
    TheServerState().SetRunProps(runProps);
    // Comes last because the log settings are built from the server state updated above.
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
    if (trees.LoadTree(id) != RM_OK) ReportServerEvent(0, 0x4000007f, std::to_string(id));
    // Reported stopped whether or not loading worked; a failure shows only in the event.
    trees.ReportStatus(id, RM_STATUS_STOPPED);
}

void ControlHandler::DeleteTree(std::int32_t id) {
    TreeRuntime* tree = trees.Find(id);
    if (tree == nullptr) {
        ReportServerEvent(0, 0x8000002f, "RM_DT_DELTREE_CHG");
        return;
    }
    // Only a stopped tree is deleted. A refused one stays in the table, and NewTree handles its
    // number being used again.
    if (tree->Status() != RM_STATUS_STOPPED) {
        ReportServerEvent(0, 0x80000031, "RM_DT_DELTREE_CHG");
        return;
    }
    trees.StopTree(*tree);
    trees.DestroyTree(id);
}

void CountConnectionActive() {
    ActiveCounter& counter = Counter();
    std::lock_guard guard(counter.lock);
    // Only the step from 0 to 1 sends. Counts going 1, 2, 1, 0 give one busy at the first and one
    // idle at the last.
    if (++counter.count == 1) SendBusyIdle(counter, RM_SRV_BUSY);
}

void CountConnectionInactive() {
    ActiveCounter& counter = Counter();
    std::lock_guard guard(counter.lock);
    // The count is unsigned, so going below 0 would wrap to 4294967295, and the next connection
    // would not be seen as the first.
    if (counter.count == 0) return;
    if (--counter.count == 0) SendBusyIdle(counter, RM_SRV_IDLE);
}

std::uint32_t ActiveConnectionCount() {
    ActiveCounter& counter = Counter();
    std::lock_guard guard(counter.lock);
    return counter.count;
}

void SetBusyIdleSender(std::function<void(std::uint32_t)> sender) {
    ActiveCounter& counter = Counter();
    std::lock_guard guard(counter.lock);
    counter.sender = std::move(sender);
}

int StartBusyIdleNotifier() {
    BusyIdleNotifier& notifier = Notifier();
    std::lock_guard guard(notifier.lock);
    if (notifier.running) return 0;
    // Assigning to a std::thread that is still joinable ends the process, so an old one that was
    // never joined is let go first.
    if (notifier.thread.joinable()) notifier.thread.detach();   // one left running earlier
    notifier.stopping = false;
    try {
        notifier.thread = std::thread(&RunNotifier);
    } catch (const std::system_error& error) {
        return error.code().value();
    }
    // The new thread blocks on the lock held here, so it cannot clear `running` before this sets
    // it.
    notifier.running = true;
    return 0;
}

bool StopBusyIdleNotifier(std::chrono::milliseconds limit) {
    BusyIdleNotifier& notifier = Notifier();
    std::unique_lock guard(notifier.lock);
    if (!notifier.thread.joinable()) return true;
    notifier.stopping = true;
    notifier.wake.notify_one();
    // After a timeout the thread is left joinable and still told to stop, so a later call can wait
    // for it again.
    if (!notifier.progress.wait_for(guard, limit, [&] { return !notifier.running; })) {
        return false;
    }
    guard.unlock();
    // The thread clears `running` as its last step, so the join waits only for its exit.
    notifier.thread.join();
    return true;
}

// Returns at once when no notifier runs. Called from the sender on the notifier thread it would
// never return, as `sending` stays true until that sender is done.
void FlushBusyIdleNotifier() {
    BusyIdleNotifier& notifier = Notifier();
    std::unique_lock guard(notifier.lock);
    notifier.progress.wait(guard, [&] {
        return !notifier.running || (notifier.waiting.empty() && !notifier.sending);
    });
}

}  // namespace sorvane
