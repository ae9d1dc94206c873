// Named shared memory, mutexes and events shared between the processes of one home.
#include "platform/ipc/NamedObjects.h"

#include "platform/ipc/ObjectHold.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <ctime>
#include <linux/futex.h>
#include <mutex>
#include <new>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <utility>
#include <vector>

#if defined(__SANITIZE_THREAD__)
#define PELORIN_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define PELORIN_TSAN 1
#endif
#endif

namespace platform::ipc {

namespace {

// Every mutex and event occupies one page of its own.
constexpr std::size_t kBlockSize = 4096;
constexpr std::uint32_t kMutexMagic = 0x584D4C50;   // "PLMX"
constexpr std::uint32_t kEventMagic = 0x56454C50;   // "PLEV"

struct MutexBlock {
    std::uint32_t magic;
    pthread_mutex_t mutex;
};

// The state word and its wake-up sequence are guarded by the lock; waiters sleep on the
// sequence with a futex of their own making rather than a pthread condition variable,
// whose bookkeeping a waiter killed in mid-wait would leave wedged for every later signal.
struct EventBlock {
    std::uint32_t magic;
    std::uint32_t manualReset;
    pthread_mutex_t lock;
    std::atomic<std::uint32_t> wakeSequence;   // bumped by every Set; the futex word
    std::uint32_t signaled;
    std::uint32_t setCount;                     // lets a manual-reset waiter see a Set it slept through
    std::uint32_t sleepers;                     // waiters between their check and their wake-up
};

static_assert(sizeof(MutexBlock) <= kBlockSize && sizeof(EventBlock) <= kBlockSize);
static_assert(std::atomic<std::uint32_t>::is_always_lock_free &&
              sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t));

timespec DeadlineOn(clockid_t clock, DWORD timeoutMs) {
    timespec now {};
    ::clock_gettime(clock, &now);
    now.tv_sec += static_cast<time_t>(timeoutMs / 1000);
    now.tv_nsec += static_cast<long>(timeoutMs % 1000) * 1000000L;
    if (now.tv_nsec >= 1000000000L) {
        now.tv_sec += 1;
        now.tv_nsec -= 1000000000L;
    }
    return now;
}

bool Passed(const timespec& deadline) {
    timespec now {};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec > deadline.tv_sec ||
           (now.tv_sec == deadline.tv_sec && now.tv_nsec >= deadline.tv_nsec);
}

LONG InitRobustMutex(pthread_mutex_t* mutex, int type) {
    pthread_mutexattr_t attr;
    if (::pthread_mutexattr_init(&attr) != 0) return ERROR_NOT_ENOUGH_MEMORY;
    int rc = ::pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
    if (rc == 0) rc = ::pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
    if (rc == 0) rc = ::pthread_mutexattr_settype(&attr, type);
    if (rc == 0) rc = ::pthread_mutex_init(mutex, &attr);
    ::pthread_mutexattr_destroy(&attr);
    return rc == 0 ? ERROR_SUCCESS : ERROR_NOT_ENOUGH_MEMORY;
}

// Locks a robust mutex, at most timeoutMs. Returns 0, EOWNERDEAD (the previous owner
// died; the mutex is made consistent and is the caller's now), ETIMEDOUT, or another error.
int LockRobust(pthread_mutex_t* mutex, DWORD timeoutMs) {
    int rc;
    if (timeoutMs == INFINITE) {
        rc = ::pthread_mutex_lock(mutex);
    } else if (timeoutMs == 0) {
        rc = ::pthread_mutex_trylock(mutex);
        if (rc == EBUSY) rc = ETIMEDOUT;
    } else {
#if defined(PELORIN_TSAN)
        // The thread checker follows neither clocklock nor an owner-died timedlock, so
        // its builds poll trylock, which it does follow, up to the deadline.
        const timespec deadline = DeadlineOn(CLOCK_MONOTONIC, timeoutMs);
        while ((rc = ::pthread_mutex_trylock(mutex)) == EBUSY && !Passed(deadline)) ::usleep(1000);
        if (rc == EBUSY) rc = ETIMEDOUT;
#else
        const timespec deadline = DeadlineOn(CLOCK_MONOTONIC, timeoutMs);
        rc = ::pthread_mutex_clocklock(mutex, CLOCK_MONOTONIC, &deadline);
#endif
    }
    if (rc == EOWNERDEAD && ::pthread_mutex_consistent(mutex) != 0) {
        ::pthread_mutex_unlock(mutex);
        return ENOTRECOVERABLE;
    }
    return rc;
}

// Sleeps while *word == expected, until woken or the absolute CLOCK_MONOTONIC deadline.
// Shared (not private) futex, so sleepers of every process that maps the page meet.
void FutexWait(std::atomic<std::uint32_t>* word, std::uint32_t expected, const timespec* deadline) {
    ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(word), FUTEX_WAIT_BITSET, expected,
              deadline, nullptr, FUTEX_BITSET_MATCH_ANY);
}

void FutexWakeAll(std::atomic<std::uint32_t>* word) {
    ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(word), FUTEX_WAKE, INT_MAX, nullptr,
              nullptr, 0);
}

MutexBlock* MutexOf(const ObjectHold& hold) {
    return static_cast<MutexBlock*>(hold.mapping->base());
}

EventBlock* EventOf(const ObjectHold& hold) {
    return static_cast<EventBlock*>(hold.mapping->base());
}

LONG VerifyMagic(const void* base, std::size_t length, std::uint32_t magic) {
    if (length < kBlockSize) return ERROR_INVALID_HANDLE;
    return *static_cast<const std::uint32_t*>(base) == magic ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

// Mappings of mutexes this process still owns when their last handle closes. They stay
// mapped for the life of the process: the thread's robust list points into them, and the
// kernel marks them abandoned (for the next waiter) when the owning thread ends.
void KeepMappedWhileOwned(std::shared_ptr<ObjectMapping> mapping) {
    struct Kept {
        std::mutex lock;
        std::vector<std::shared_ptr<ObjectMapping>> mappings;
    };
    alignas(Kept) static unsigned char storage[sizeof(Kept)];
    static Kept* kept = ::new (storage) Kept();
    std::lock_guard guard(kept->lock);
    kept->mappings.push_back(std::move(mapping));
}

LONG Acquire(ObjectKind kind, const std::string& name, std::size_t size, bool mayCreate,
             ObjectInitialiser initialise, ObjectVerifier verify, std::unique_ptr<ObjectHold>& out,
             bool* created) {
    AcquireRequest request;
    request.kind = kind;
    request.name = name;
    request.size = size;
    request.mayCreate = mayCreate;
    request.initialise = std::move(initialise);
    request.verify = std::move(verify);
    std::shared_ptr<ObjectMapping> mapping;
    bool fresh = false;
    const LONG rc = AcquireObject(request, mapping, &fresh);
    if (rc != ERROR_SUCCESS) return rc;
    auto hold = std::make_unique<ObjectHold>();
    hold->viewSize = size != 0 ? size : mapping->length();
    hold->mapping = std::move(mapping);
    out = std::move(hold);
    if (created) *created = fresh;
    return ERROR_SUCCESS;
}

}  // namespace

// ---- SharedMemory ----

SharedMemory::SharedMemory() = default;
SharedMemory::SharedMemory(SharedMemory&&) noexcept = default;
SharedMemory& SharedMemory::operator=(SharedMemory&&) noexcept = default;
SharedMemory::~SharedMemory() = default;

LONG SharedMemory::CreateOrOpen(const std::string& name, std::size_t size, SharedMemory& out,
                                bool* created) {
    if (size == 0) return ERROR_INVALID_PARAMETER;
    std::unique_ptr<ObjectHold> hold;
    const LONG rc = Acquire(ObjectKind::Memory, name, size, true, nullptr, nullptr, hold, created);
    if (rc == ERROR_SUCCESS) out.hold = std::move(hold);
    return rc;
}

LONG SharedMemory::Open(const std::string& name, std::size_t size, SharedMemory& out) {
    std::unique_ptr<ObjectHold> hold;
    const LONG rc = Acquire(ObjectKind::Memory, name, size, false, nullptr, nullptr, hold, nullptr);
    if (rc == ERROR_SUCCESS) out.hold = std::move(hold);
    return rc;
}

void* SharedMemory::data() const { return hold ? hold->mapping->base() : nullptr; }
std::size_t SharedMemory::size() const { return hold ? hold->viewSize : 0; }
void SharedMemory::reset() { hold.reset(); }

// ---- NamedMutex ----

NamedMutex::NamedMutex() = default;
NamedMutex::NamedMutex(NamedMutex&&) noexcept = default;
NamedMutex& NamedMutex::operator=(NamedMutex&& other) noexcept {
    if (this != &other) {
        reset();
        hold = std::move(other.hold);
    }
    return *this;
}
NamedMutex::~NamedMutex() { reset(); }

LONG NamedMutex::Create(const std::string& name, NamedMutex& out, bool* existed) {
    bool created = false;
    std::unique_ptr<ObjectHold> hold;
    const LONG rc = Acquire(
        ObjectKind::Mutex, name, kBlockSize, true,
        [](void* base, std::size_t) {
            auto* block = static_cast<MutexBlock*>(base);
            const LONG init = InitRobustMutex(&block->mutex, PTHREAD_MUTEX_RECURSIVE);
            if (init == ERROR_SUCCESS) block->magic = kMutexMagic;
            return init;
        },
        [](const void* base, std::size_t length) { return VerifyMagic(base, length, kMutexMagic); },
        hold, &created);
    if (rc != ERROR_SUCCESS) return rc;
    out = NamedMutex();
    out.hold = std::move(hold);
    if (existed) *existed = !created;
    return ERROR_SUCCESS;
}

LONG NamedMutex::Open(const std::string& name, NamedMutex& out) {
    std::unique_ptr<ObjectHold> hold;
    const LONG rc = Acquire(
        ObjectKind::Mutex, name, kBlockSize, false, nullptr,
        [](const void* base, std::size_t length) { return VerifyMagic(base, length, kMutexMagic); },
        hold, nullptr);
    if (rc != ERROR_SUCCESS) return rc;
    out = NamedMutex();
    out.hold = std::move(hold);
    return ERROR_SUCCESS;
}

DWORD NamedMutex::Wait(DWORD timeoutMs) {
    if (!hold) return WAIT_FAILED;
    const int rc = LockRobust(&MutexOf(*hold)->mutex, timeoutMs);
    if (rc == 0 || rc == EOWNERDEAD) {
        hold->mapping->heldByProcess.fetch_add(1);
        return rc == 0 ? WAIT_OBJECT_0 : WAIT_ABANDONED;
    }
    return rc == ETIMEDOUT ? WAIT_TIMEOUT : WAIT_FAILED;
}

bool NamedMutex::Release() {
    if (!hold) return false;
    pthread_mutex_t* mutex = &MutexOf(*hold)->mutex;
    // The C library keeps the owner's thread id in the mutex; asking it first keeps a
    // release by a non-owner a plain refusal (the unlock would refuse it too, but thread
    // checkers report the attempt).
    if (mutex->__data.__owner != static_cast<int>(::gettid())) return false;
    if (::pthread_mutex_unlock(mutex) != 0) return false;
    hold->mapping->heldByProcess.fetch_sub(1);
    return true;
}

void NamedMutex::reset() {
    if (!hold) return;
    if (hold->mapping.use_count() == 1 && hold->mapping->heldByProcess.load() > 0)
        KeepMappedWhileOwned(std::move(hold->mapping));
    hold.reset();
}

// ---- NamedEvent ----

NamedEvent::NamedEvent() = default;
NamedEvent::NamedEvent(NamedEvent&&) noexcept = default;
NamedEvent& NamedEvent::operator=(NamedEvent&&) noexcept = default;
NamedEvent::~NamedEvent() = default;

LONG NamedEvent::Create(const std::string& name, bool manualReset, bool initialState,
                        NamedEvent& out, bool* existed) {
    bool created = false;
    std::unique_ptr<ObjectHold> hold;
    const LONG rc = Acquire(
        ObjectKind::Event, name, kBlockSize, true,
        [manualReset, initialState](void* base, std::size_t) {
            auto* block = static_cast<EventBlock*>(base);
            const LONG init = InitRobustMutex(&block->lock, PTHREAD_MUTEX_NORMAL);
            if (init != ERROR_SUCCESS) return init;
            block->manualReset = manualReset ? 1 : 0;
            block->signaled = initialState ? 1 : 0;
            block->magic = kEventMagic;
            return ERROR_SUCCESS;
        },
        [](const void* base, std::size_t length) { return VerifyMagic(base, length, kEventMagic); },
        hold, &created);
    if (rc != ERROR_SUCCESS) return rc;
    out.hold = std::move(hold);
    if (existed) *existed = !created;
    return ERROR_SUCCESS;
}

LONG NamedEvent::Open(const std::string& name, NamedEvent& out) {
    std::unique_ptr<ObjectHold> hold;
    const LONG rc = Acquire(
        ObjectKind::Event, name, kBlockSize, false, nullptr,
        [](const void* base, std::size_t length) { return VerifyMagic(base, length, kEventMagic); },
        hold, nullptr);
    if (rc != ERROR_SUCCESS) return rc;
    out.hold = std::move(hold);
    return ERROR_SUCCESS;
}

bool NamedEvent::Set() {
    if (!hold) return false;
    EventBlock* block = EventOf(*hold);
    const int rc = LockRobust(&block->lock, INFINITE);
    if (rc != 0 && rc != EOWNERDEAD) return false;
    block->signaled = 1;
    block->setCount += 1;
    block->wakeSequence.fetch_add(1);
    // A waiter killed in its sleep stays counted; that only costs a wake-up call.
    const bool anyoneAsleep = block->sleepers != 0;
    ::pthread_mutex_unlock(&block->lock);
    // Every sleeper wakes and looks: for an auto-reset event one of them takes the signal
    // and the rest sleep on, so a woken waiter that dies cannot swallow it.
    if (anyoneAsleep) FutexWakeAll(&block->wakeSequence);
    return true;
}

bool NamedEvent::Reset() {
    if (!hold) return false;
    EventBlock* block = EventOf(*hold);
    const int rc = LockRobust(&block->lock, INFINITE);
    if (rc != 0 && rc != EOWNERDEAD) return false;
    block->signaled = 0;
    ::pthread_mutex_unlock(&block->lock);
    return true;
}

DWORD NamedEvent::Wait(DWORD timeoutMs) {
    if (!hold) return WAIT_FAILED;
    EventBlock* block = EventOf(*hold);
    const bool bounded = timeoutMs != INFINITE;
    const timespec deadline = bounded ? DeadlineOn(CLOCK_MONOTONIC, timeoutMs) : timespec{};
    int rc = LockRobust(&block->lock, INFINITE);
    if (rc != 0 && rc != EOWNERDEAD) return WAIT_FAILED;
    const std::uint32_t setsAtStart = block->setCount;
    for (;;) {
        if (block->signaled) {
            if (!block->manualReset) block->signaled = 0;
            ::pthread_mutex_unlock(&block->lock);
            return WAIT_OBJECT_0;
        }
        // A manual-reset event set and reset again while we slept still released us.
        if (block->manualReset && block->setCount != setsAtStart) {
            ::pthread_mutex_unlock(&block->lock);
            return WAIT_OBJECT_0;
        }
        if (timeoutMs == 0 || (bounded && Passed(deadline))) {
            ::pthread_mutex_unlock(&block->lock);
            return WAIT_TIMEOUT;
        }
        const std::uint32_t seen = block->wakeSequence.load();
        block->sleepers += 1;
        ::pthread_mutex_unlock(&block->lock);
        FutexWait(&block->wakeSequence, seen, bounded ? &deadline : nullptr);
        rc = LockRobust(&block->lock, INFINITE);
        if (rc != 0 && rc != EOWNERDEAD) return WAIT_FAILED;
        if (block->sleepers != 0) block->sleepers -= 1;
    }
}

void NamedEvent::reset() { hold.reset(); }

}  // namespace platform::ipc
