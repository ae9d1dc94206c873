// The epoll set of a shard's kept connections between two requests.
#include "server/net/KeptConnections.h"

#include <sys/epoll.h>

#include <algorithm>
#include <cerrno>

namespace sorvane {

namespace {

// An event's data: a parked task's slot (its generation in the high half, so that an
// event of a slot freed and used again meanwhile is known as old), a watched signal, or
// the set's own wake-up.
constexpr std::uint64_t kWakeKey = ~std::uint64_t{0};
constexpr std::uint64_t kNudgeKey = kWakeKey - 1;
constexpr std::uint64_t kSignalKey = std::uint64_t{1} << 62;

std::uint64_t SlotKey(std::int32_t index, std::uint32_t generation) {
    return (std::uint64_t{generation & 0x3fffffffu} << 32) | static_cast<std::uint32_t>(index);
}

// A watched signal whose last user left stays watched (a connection that goes back and
// forth would add and remove it for every request); beyond this many such, they go.
constexpr std::size_t kIdleSignalsKept = 4;

// Events taken from the epoll set in one call.
constexpr int kHarvest = 64;

}  // namespace

std::unique_ptr<KeptConnections> KeptConnections::Create() {
    auto set = std::make_unique<KeptConnections>();
    set->epoll.reset(::epoll_create1(EPOLL_CLOEXEC));
    if (!set->epoll) return nullptr;
    for (const auto& [signal, key] : {std::pair{&set->wake, kWakeKey}, std::pair{&set->nudge, kNudgeKey}}) {
        if (!*signal) {
            errno = signal->error();
            return nullptr;
        }
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.u64 = key;
        if (::epoll_ctl(set->epoll.get(), EPOLL_CTL_ADD, signal->fd(), &event) != 0) return nullptr;
    }
    return set;
}

KeptConnections::~KeptConnections() {
    // Normally nothing is left: the workers close what Close hands out. A task must not
    // stay linked in its tree's list once it is gone.
    for (Slot& slot : slots) {
        if (slot.task && slot.task->connections) slot.task->connections->Remove(*slot.task);
    }
}

void KeptConnections::LinkByDeadline(std::int32_t index) {
    Slot& slot = slots[static_cast<std::size_t>(index)];
    // Deadlines come mostly in order: look from the latest back.
    std::int32_t before = latest;
    while (before >= 0 && slots[static_cast<std::size_t>(before)].deadline > slot.deadline) {
        before = slots[static_cast<std::size_t>(before)].earlier;
    }
    slot.earlier = before;
    slot.later = before >= 0 ? slots[static_cast<std::size_t>(before)].later : earliest;
    if (slot.later >= 0) slots[static_cast<std::size_t>(slot.later)].earlier = index;
    else latest = index;
    if (before >= 0) slots[static_cast<std::size_t>(before)].later = index;
    else earliest = index;
}

std::int32_t KeptConnections::WatchSignal(const std::shared_ptr<AbortSignal>& signal) {
    std::int32_t free = -1;
    std::size_t idle = 0;
    for (std::size_t i = 0; i < signals.size(); ++i) {
        if (signals[i].signal == signal) {
            ++signals[i].users;
            return static_cast<std::int32_t>(i);
        }
        if (!signals[i].signal) {
            if (free < 0) free = static_cast<std::int32_t>(i);
        } else if (signals[i].users == 0) {
            ++idle;
        }
    }
    if (idle >= kIdleSignalsKept) {
        for (std::size_t i = 0; i < signals.size(); ++i) {
            if (signals[i].signal && signals[i].users == 0) ForgetSignal(static_cast<std::int32_t>(i));
        }
        if (free < 0) {
            const auto place = std::find_if(signals.begin(), signals.end(),
                                            [](const Watched& entry) { return !entry.signal; });
            if (place != signals.end()) free = static_cast<std::int32_t>(place - signals.begin());
        }
    }
    if (free < 0) {
        signals.emplace_back();
        free = static_cast<std::int32_t>(signals.size() - 1);
    }
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = kSignalKey | static_cast<std::uint32_t>(free);
    if (::epoll_ctl(epoll.get(), EPOLL_CTL_ADD, signal->fd(), &event) != 0) return -1;
    signals[static_cast<std::size_t>(free)] = Watched{signal, 1};
    return free;
}

void KeptConnections::ForgetSignal(std::int32_t index) {
    Watched& entry = signals[static_cast<std::size_t>(index)];
    if (!entry.signal) return;
    ::epoll_ctl(epoll.get(), EPOLL_CTL_DEL, entry.signal->fd(), nullptr);
    entry = Watched{};
}

bool KeptConnections::Park(std::unique_ptr<ConnectionTask>& task, Clock::time_point deadline,
                           bool waitsNext) {
    std::lock_guard guard(lock);
    if (closed || !task || !task->socket) return false;
    std::int32_t index;
    if (!freeSlots.empty()) {
        index = freeSlots.back();
        freeSlots.pop_back();
    } else {
        slots.emplace_back();
        index = static_cast<std::int32_t>(slots.size() - 1);
    }
    Slot& slot = slots[static_cast<std::size_t>(index)];
    auto giveBack = [&] {
        freeSlots.push_back(index);
        return false;
    };

    std::int32_t signal = -1;
    if (task->closeKept) {
        signal = WatchSignal(task->closeKept);
        if (signal < 0) return giveBack();
    }
    // One event, then the socket stays quiet (the worker that takes it reads it) until
    // it is parked again.
    epoll_event event{};
    event.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
    event.data.u64 = SlotKey(index, slot.generation);
    const int fd = task->socket.get();
    int done = ::epoll_ctl(epoll.get(), task->kept.watched ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &event);
    if (done != 0 && task->kept.watched && errno == ENOENT) {
        done = ::epoll_ctl(epoll.get(), EPOLL_CTL_ADD, fd, &event);
    }
    if (done != 0) {
        if (signal >= 0) --signals[static_cast<std::size_t>(signal)].users;
        return giveBack();
    }
    task->kept.watched = true;
    slot.task = std::move(task);
    slot.deadline = deadline;
    slot.signal = signal;
    LinkByDeadline(index);
    ++parked;
    // Every waiter sleeps past this deadline (it came while nothing earlier was parked):
    // one wakes to keep it.
    if (!waitsNext && !sleeping.empty() &&
        deadline < *std::min_element(sleeping.begin(), sleeping.end())) {
        nudge.Raise();
    }
    return true;
}

std::unique_ptr<ConnectionTask> KeptConnections::TakeOut(std::int32_t index) {
    Slot& slot = slots[static_cast<std::size_t>(index)];
    if (slot.earlier >= 0) slots[static_cast<std::size_t>(slot.earlier)].later = slot.later;
    else earliest = slot.later;
    if (slot.later >= 0) slots[static_cast<std::size_t>(slot.later)].earlier = slot.earlier;
    else latest = slot.earlier;
    slot.earlier = slot.later = -1;
    if (slot.signal >= 0) --signals[static_cast<std::size_t>(slot.signal)].users;
    slot.signal = -1;
    ++slot.generation;
    --parked;
    freeSlots.push_back(index);
    return std::move(slot.task);
}

KeptConnections::Turn KeptConnections::Wait(std::chrono::milliseconds idle) {
    Turn turn;
    std::unique_lock held(lock);
    ++waiting;
    const Clock::time_point idleEnd = Clock::now() + idle;
    for (;;) {
        if (closed) {
            harvested.clear();
            for (std::size_t i = 0; i < slots.size(); ++i) {
                if (slots[i].task) turn.ended.push_back(TakeOut(static_cast<std::int32_t>(i)));
            }
            turn.leave = true;
            break;
        }
        const Clock::time_point now = Clock::now();
        while (earliest >= 0 && slots[static_cast<std::size_t>(earliest)].deadline <= now) {
            turn.ended.push_back(TakeOut(earliest));
        }
        if (!turn.ended.empty()) break;
        if (now >= idleEnd && (parked == 0 || waiting > 1)) {
            turn.leave = true;
            break;
        }

        if (harvested.empty()) {
            Clock::time_point until = now >= idleEnd ? now + idle : idleEnd;
            if (earliest >= 0) until = std::min(until, slots[static_cast<std::size_t>(earliest)].deadline);
            // Rounded up, so that a deadline is never met a millisecond early and spun on.
            const auto waitMs = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
            epoll_event events[kHarvest];
            sleeping.push_back(until);
            held.unlock();
            const int got = ::epoll_wait(epoll.get(), events, kHarvest,
                                         static_cast<int>(std::min<long long>(waitMs, 60000)));
            held.lock();
            sleeping.erase(std::find(sleeping.begin(), sleeping.end(), until));
            // Everything that is ready is taken at once and handed out in order: taken one
            // by one, the connections that got ready while another waiter took its one
            // would go ahead of those waiting longer, and some would wait for seconds.
            for (int i = 0; i < got; ++i) harvested.push_back(events[i].data.u64);
            continue;
        }
        const std::uint64_t key = harvested.front();
        harvested.pop_front();
        // More for others than this one: a waiter still asleep takes its share.
        if (!harvested.empty() && !sleeping.empty()) nudge.Raise();
        if (key == kWakeKey) continue;
        if (key == kNudgeKey) {
            nudge.Consume();
            continue;
        }

        if ((key & kSignalKey) != 0) {
            // A tree's kept signal: its parked connections close now.
            const auto signal = static_cast<std::int32_t>(key & 0xffffffffu);
            // (Its entry may have been forgotten and given to another signal meanwhile.)
            if (static_cast<std::size_t>(signal) >= signals.size() ||
                !signals[static_cast<std::size_t>(signal)].signal ||
                !signals[static_cast<std::size_t>(signal)].signal->signalled()) {
                continue;
            }
            for (std::size_t i = 0; i < slots.size(); ++i) {
                if (slots[i].task && slots[i].signal == signal) {
                    turn.ended.push_back(TakeOut(static_cast<std::int32_t>(i)));
                }
            }
            ForgetSignal(signal);
            if (!turn.ended.empty()) break;
            continue;
        }

        const auto index = static_cast<std::int32_t>(key & 0xffffffffu);
        const auto generation = static_cast<std::uint32_t>(key >> 32);
        if (static_cast<std::size_t>(index) >= slots.size()) continue;
        Slot& slot = slots[static_cast<std::size_t>(index)];
        if (!slot.task || (slot.generation & 0x3fffffffu) != generation) continue;   // an old event
        turn.ready = TakeOut(index);
        break;
    }
    --waiting;
    return turn;
}

void KeptConnections::Close() {
    std::lock_guard guard(lock);
    closed = true;
    wake.Raise();
}

bool KeptConnections::Join(int most) {
    int counted = workers.load();
    do {
        if (counted >= most) return false;
    } while (!workers.compare_exchange_weak(counted, counted + 1));
    return true;
}

bool KeptConnections::LeaveIfMore(int most) {
    int counted = workers.load();
    do {
        if (counted <= most) return false;
    } while (!workers.compare_exchange_weak(counted, counted - 1));
    return true;
}

std::size_t KeptConnections::ParkedCount() const {
    std::lock_guard guard(lock);
    return parked;
}

int KeptConnections::WaitingCount() const {
    std::lock_guard guard(lock);
    return waiting;
}

bool KeptConnections::NeedsWaiter() const {
    if (workers.load() > blocked.load()) return false;
    std::lock_guard guard(lock);
    return parked > 0;
}

}  // namespace sorvane
