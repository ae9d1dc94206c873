// The count of active connections and the busy/idle messages it sends.
#include "server/net/ActiveConnections.h"

#include "cfgmate/cfgmate.h"

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

namespace sorvane {
namespace {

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

}  // namespace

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
