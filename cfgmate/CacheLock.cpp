// CacheLock: a writer-preferring readers-writer lock whose readers scale with cores.
#include "cfgmate/CacheLock.h"

#include <chrono>
#include <thread>

namespace cfgmate {

namespace {

// What this thread holds of which lock, so that a reader may re-enter and the writer
// may read. A thread rarely holds more than one lock; four entries are plenty.
struct Hold {
    const CacheLock* lock = nullptr;
    int depth = 0;
    bool asWriter = false;   // the thread holds the writer side
    bool bypass = false;     // the read was granted because this thread is the writer
};
thread_local Hold holds[4];

Hold* FindHold(const CacheLock* lock) {
    for (Hold& h : holds) {
        if (h.lock == lock) return &h;
    }
    return nullptr;
}

Hold* NewHold(const CacheLock* lock) {
    for (Hold& h : holds) {
        if (h.lock == nullptr) {
            h = Hold{lock, 0, false, false};
            return &h;
        }
    }
    return nullptr;   // more than four locks at once: no re-entry tracking for this one
}

void ReleaseHold(Hold* h) {
    if (h && h->depth == 0 && !h->asWriter) *h = Hold{};
}

std::atomic<std::size_t> nextSlot{0};

void Backoff(int& round) {
    if (round < 64) {
        ++round;
        std::this_thread::yield();
    } else {
        std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
}

}  // namespace

std::size_t CacheLock::MySlot() const {
    thread_local std::size_t slot = nextSlot.fetch_add(1, std::memory_order_relaxed) % SlotCount;
    return slot;
}

void CacheLock::LockShared() {
    Hold* hold = FindHold(this);
    if (hold && (hold->depth > 0 || hold->asWriter)) {
        if (hold->depth == 0) hold->bypass = hold->asWriter;
        ++hold->depth;
        return;
    }
    if (!hold) hold = NewHold(this);

    Slot& slot = slots[MySlot()];
    for (;;) {
        int writers;
        while ((writers = writersWaiting.load(std::memory_order_seq_cst)) != 0) {
            writersWaiting.wait(writers, std::memory_order_seq_cst);
        }
        slot.readers.fetch_add(1, std::memory_order_seq_cst);
        if (writersWaiting.load(std::memory_order_seq_cst) == 0) break;
        // A writer arrived between the check and the count: let it go first.
        slot.readers.fetch_sub(1, std::memory_order_seq_cst);
    }
    if (hold) {
        hold->depth = 1;
        hold->bypass = false;
    }
}

void CacheLock::UnlockShared() {
    Hold* hold = FindHold(this);
    if (hold) {
        if (--hold->depth > 0) return;
        bool bypass = hold->bypass;
        hold->bypass = false;
        ReleaseHold(hold);
        if (bypass) return;
    }
    slots[MySlot()].readers.fetch_sub(1, std::memory_order_seq_cst);
}

void CacheLock::Lock() {
    writersWaiting.fetch_add(1, std::memory_order_seq_cst);
    writerMutex.lock();
    for (Slot& slot : slots) {
        int round = 0;
        while (slot.readers.load(std::memory_order_seq_cst) != 0) Backoff(round);
    }
    Hold* hold = FindHold(this);
    if (!hold) hold = NewHold(this);
    if (hold) hold->asWriter = true;
}

void CacheLock::Unlock() {
    Hold* hold = FindHold(this);
    if (hold) {
        hold->asWriter = false;
        ReleaseHold(hold);
    }
    // Counted while the cache is still held, so a reader that gets in next sees it.
    writes.fetch_add(1, std::memory_order_release);
    writerMutex.unlock();
    if (writersWaiting.fetch_sub(1, std::memory_order_seq_cst) == 1) {
        writersWaiting.notify_all();
    }
}

}  // namespace cfgmate
