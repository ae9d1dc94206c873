// CacheLock: the readers-writer lock of ConfigCache, giving waiting writers precedence.
//
// Readers count themselves in one of several padded slots, so that readers on different
// cores do not fight over one counter; a writer announces itself, waits for every slot
// to drain and then has the cache alone. While a writer waits or writes, new readers
// wait. A reader therefore sees each change completely or not at all.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace cfgmate {

class CacheLock {
public:
    CacheLock() = default;
    CacheLock(const CacheLock&) = delete;
    CacheLock& operator=(const CacheLock&) = delete;

    // Reader side. Re-entrant on one thread; on the thread that holds the writer side
    // it succeeds at once (the writer already has the cache alone).
    void LockShared();
    void UnlockShared();
    // Writer side. Writers are serialised among themselves.
    void Lock();
    void Unlock();
    // How many times the writer side was released: a reader that saw the same count
    // before and after its lookups saw no change in between.
    std::uint64_t Writes() const { return writes.load(std::memory_order_acquire); }

private:
    static constexpr std::size_t SlotCount = 64;
    struct alignas(64) Slot {
        std::atomic<long> readers{0};
    };

    std::size_t MySlot() const;

    std::array<Slot, SlotCount> slots{};
    alignas(64) std::atomic<int> writersWaiting{0};   // writers entering or inside
    std::mutex writerMutex;                           // one writer at a time
    std::atomic<std::uint64_t> writes{0};
};

// Holds the reader side for its lifetime.
class CacheReadLock {
public:
    explicit CacheReadLock(CacheLock& lock) : lock(lock) { lock.LockShared(); }
    ~CacheReadLock() { lock.UnlockShared(); }
    CacheReadLock(const CacheReadLock&) = delete;
    CacheReadLock& operator=(const CacheReadLock&) = delete;

private:
    CacheLock& lock;
};

// Holds the writer side for its lifetime.
class CacheWriteLock {
public:
    explicit CacheWriteLock(CacheLock& lock) : lock(lock) { lock.Lock(); }
    ~CacheWriteLock() { lock.Unlock(); }
    CacheWriteLock(const CacheWriteLock&) = delete;
    CacheWriteLock& operator=(const CacheWriteLock&) = delete;

private:
    CacheLock& lock;
};

}  // namespace cfgmate
