// The message queue: two one-way rings in one named shared-memory block, their events
// and mutexes, the send/get operations and the queue watcher thread.
#include "cfgmate/MessageQueue.h"

#include "cfgmate/Export.h"
#include "cfgmate/ServerStart.h"
#include "cfgmate/Session.h"
#include "cfgmate/ConfigCache.h"
#include "platform/ipc/NamedObjects.h"

#include <syslog.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

namespace cfgmate {

using namespace queue;
using platform::ipc::NamedEvent;
using platform::ipc::NamedMutex;
using platform::ipc::SharedMemory;

namespace {

using Record = unsigned char[RecordSize];

std::int32_t Load32(const unsigned char* block, std::int32_t offset) {
    std::int32_t v;
    std::memcpy(&v, block + offset, 4);
    return v;
}

void Store32(unsigned char* block, std::int32_t offset, std::int32_t v) {
    std::memcpy(block + offset, &v, 4);
}

bool IsSlot(const QueuePlace& q, std::int32_t offset) {
    return offset >= q.first && offset <= q.end - RecordSize && (offset - q.first) % RecordSize == 0;
}

struct Session {
    int role = 0;
    std::uint32_t ignoreMask = 0;
    RMCallback callback = nullptr;
    bool peerFoundAtSetup = false;

    SharedMemory memory;
    unsigned char* block = nullptr;
    QueuePlace own{};
    QueuePlace peer{};
    NamedEvent ownEvent;
    NamedMutex ownMutex;
    std::string peerEventName, peerMutexName;

    std::mutex peerLock;   // guards the two peer handles within this process
    NamedEvent peerEvent;
    NamedMutex peerMutex;

    std::atomic<bool> stopRequested{false};   // this process posted RM_QUEUE_STOP
    std::atomic<bool> stopping{false};        // the watcher must end at once
    std::mutex doneLock;
    std::condition_variable doneSignal;
    bool done = false;
    std::thread watcher;

    ~Session() {
        if (watcher.joinable()) watcher.detach();
    }
};

std::mutex sessionLock;
std::shared_ptr<Session> current;

constexpr std::chrono::milliseconds TeardownSendLimit{1000};

std::shared_ptr<Session> CurrentSession() {
    std::lock_guard lock(sessionLock);
    return current;
}

void ReportBrokenQueue(const Session& s, const QueuePlace& q, const std::string& fault) {
    const char* which = (q.header == ServerQueue.header) ? "server" : "Control Center";
    syslog(LOG_DAEMON | LOG_ERR, "cfgmate: the %s message queue was broken (%s) and has been emptied",
           which, fault.c_str());
    (void)s;
}

void EmptyQueue(unsigned char* block, const QueuePlace& q) {
    Store32(block, q.header + 4, 0);
    Store32(block, q.header + 8, 0);
}

bool Owned(DWORD waitResult) {
    return waitResult == platform::WAIT_OBJECT_0 || waitResult == platform::WAIT_ABANDONED;
}

// Checks the queue with its mutex held; a broken queue is emptied and reported.
bool EnsureQueueSound(Session& s, const QueuePlace& q) {
    std::string fault;
    if (CheckQueue(s.block, q, fault)) return true;
    EmptyQueue(s.block, q);
    ReportBrokenQueue(s, q, fault);
    return false;
}

void BuildRecord(const ControlMessage& message, bool isInteger, Record& record) {
    std::memset(record, 0, RecordSize);
    std::int32_t kind = isInteger ? 1 : 0;
    std::memcpy(record + KindOffset, &kind, 4);
    std::memcpy(record + IdOffset, &message.id, 4);
    if (isInteger) {
        std::memcpy(record + PayloadOffset, &message.payload.integer, 4);
    } else {
        std::string_view text = FieldText(message.payload.text);
        CopyField(reinterpret_cast<char*>(record + PayloadOffset), 256, text);
    }
}

// One attempt to put a record into queue q: RM_OK, RM_ERR_QUEUE_FULL or RM_ERR_QUEUE
// (the mutex failed).
std::int32_t PutRecord(Session& s, const QueuePlace& q, NamedMutex& mutex, NamedEvent& event,
                       const Record& record) {
    if (!Owned(mutex.Wait(platform::INFINITE))) return RM_ERR_QUEUE;
    // A broken queue is emptied and reported; the record then goes into the empty queue,
    // so that the sender loses nothing more than the queue already had.
    EnsureQueueSound(s, q);
    std::int32_t head = Load32(s.block, q.header + 4);
    std::int32_t tail = Load32(s.block, q.header + 8);
    std::int32_t position = 0;
    std::int32_t rc = FindRecordPlace(q, head, tail, position);
    if (rc != RM_OK || position == 0) {
        mutex.Release();
        return rc != RM_OK ? rc : RM_ERR_QUEUE;
    }
    std::memcpy(s.block + position, record, RecordSize);
    if (tail != 0) Store32(s.block, tail + static_cast<std::int32_t>(NextOffset), position);
    if (head == 0) Store32(s.block, q.header + 4, position);
    Store32(s.block, q.header + 8, position);
    mutex.Release();
    event.Set();
    return RM_OK;
}

// Waits politely while a queue is full: a few yields, then short sleeps.
void FullBackoff(int& round) {
    if (round < 8) {
        std::this_thread::yield();
    } else {
        int micros = round < 40 ? 100 : 1000;
        std::this_thread::sleep_for(std::chrono::microseconds(micros));
    }
    ++round;
}

bool IsServerStartRequest(const Session& s, const ControlMessage& message, bool isInteger) {
    return s.role == 0 && message.id == RM_DT_START && isInteger && message.payload.integer == 0;
}

// Whether some process other than this one still holds the peer's event and mutex:
// drop this process's holds and open them again. A receiver that died leaves nothing
// to open.
bool PeerAliveLocked(Session& s) {
    s.peerEvent.reset();
    s.peerMutex.reset();
    NamedEvent::Open(s.peerEventName, s.peerEvent);
    NamedMutex::Open(s.peerMutexName, s.peerMutex);
    if (s.peerEvent && s.peerMutex) return true;
    s.peerEvent.reset();
    s.peerMutex.reset();
    return false;
}

bool PeerAlive(Session& s) {
    std::lock_guard lock(s.peerLock);
    return PeerAliveLocked(s);
}

std::int32_t SendAttempt(Session& s, const ControlMessage& message, bool isInteger,
                         const Record& record) {
    std::unique_lock lock(s.peerLock);
    if (!s.peerEvent) NamedEvent::Open(s.peerEventName, s.peerEvent);
    if (!s.peerMutex) NamedMutex::Open(s.peerMutexName, s.peerMutex);
    const bool startRequest = IsServerStartRequest(s, message, isInteger);
    // A server that has just gone (its RM_PEER_CLOSED not yet applied, or killed) lives
    // on in this process's handles alone: a start request must start it, not fill the
    // dead queue.
    if (startRequest && s.peerEvent && s.peerMutex) PeerAliveLocked(s);
    if (!s.peerEvent || !s.peerMutex) {
        lock.unlock();
        if (startRequest) {
            return StartServer(SessionInstallKind()) == RM_OK ? RM_OK : RM_ERR_GENERIC;
        }
        return RM_ERR_NOT_LISTENING;
    }
    return PutRecord(s, s.peer, s.peerMutex, s.peerEvent, record);
}

// Sends to the other process, waiting while its queue is full. A time limit (teardown
// only) gives up with RM_ERR_QUEUE_FULL, so that detaching never hangs on a peer that
// has stopped taking its messages.
std::int32_t Send(Session& s, const ControlMessage& message, bool isInteger,
                  std::chrono::milliseconds limit = std::chrono::milliseconds::zero()) {
    Record record;
    BuildRecord(message, isInteger, record);
    int round = 0;
    const auto begin = std::chrono::steady_clock::now();
    auto lastCheck = begin;
    for (;;) {
        std::int32_t rc = SendAttempt(s, message, isInteger, record);
        if (rc != RM_ERR_QUEUE_FULL) return rc;
        FullBackoff(round);
        auto now = std::chrono::steady_clock::now();
        if (limit != std::chrono::milliseconds::zero() && now - begin >= limit) return rc;
        if (now - lastCheck >= std::chrono::milliseconds(100)) {
            lastCheck = now;
            // A dead receiver never empties its queue; the next attempt then finds the
            // other process absent.
            PeerAlive(s);
        }
    }
}

std::int32_t Post(Session& s, const ControlMessage& message, bool isInteger) {
    Record record;
    BuildRecord(message, isInteger, record);
    int round = 0;
    for (;;) {
        std::int32_t rc = PutRecord(s, s.own, s.ownMutex, s.ownEvent, record);
        if (rc != RM_ERR_QUEUE_FULL) return rc;
        FullBackoff(round);
    }
}

// Copies the head record of the own queue into message (mutex held, queue sound).
void CopyHead(const Session& s, std::int32_t head, ControlMessage& message) {
    std::memcpy(&message.id, s.block + head + IdOffset, 4);
    std::int32_t kind = Load32(s.block, head + static_cast<std::int32_t>(KindOffset));
    if (kind == 1) {
        std::memcpy(&message.payload.integer, s.block + head + PayloadOffset, 4);
    } else {
        std::string_view text = FieldText(reinterpret_cast<const char*>(s.block + head + PayloadOffset), 256);
        CopyField(message.payload.text, text);
    }
}

// Removes the head record of the own queue (mutex held). True when records remain.
bool RemoveHead(Session& s, std::int32_t head) {
    std::int32_t next = Load32(s.block, head + static_cast<std::int32_t>(NextOffset));
    for (std::size_t offset : {AnnouncedOffset, KindOffset, IdOffset, PayloadOffset, NextOffset}) {
        Store32(s.block, head + static_cast<std::int32_t>(offset), 0);
    }
    Store32(s.block, s.own.header + 4, next);
    if (next == 0) Store32(s.block, s.own.header + 8, 0);
    return next != 0;
}

// Locks the own queue and gives its head offset (0 when empty). RM_OK, or RM_ERR_QUEUE
// when the mutex failed or the queue was broken (then emptied and released).
std::int32_t LockOwnHead(Session& s, std::int32_t& head) {
    if (!Owned(s.ownMutex.Wait(platform::INFINITE))) return RM_ERR_QUEUE;
    if (!EnsureQueueSound(s, s.own)) {
        s.ownMutex.Release();
        return RM_ERR_QUEUE;
    }
    head = Load32(s.block, s.own.header + 4);
    return RM_OK;
}

void Watch(std::shared_ptr<Session> s) {
    for (;;) {
        s->ownEvent.Wait(platform::INFINITE);
        bool wait = false;
        while (!wait) {
            if (s->stopping.load()) goto finished;
            std::int32_t head = 0;
            if (LockOwnHead(*s, head) != RM_OK) break;
            if (head == 0) {
                s->ownMutex.Release();
                break;
            }
            std::int32_t kind = Load32(s->block, head + static_cast<std::int32_t>(KindOffset));
            std::uint32_t id;
            std::memcpy(&id, s->block + head + IdOffset, 4);
            if (kind == 0) {
                // Only this process's own teardown ends the watcher; the same id sent by
                // the other process is consumed like any unknown text message.
                if (id == RM_QUEUE_STOP && s->stopRequested.load()) {
                    s->ownMutex.Release();
                    goto finished;
                }
                ControlMessage message{};
                CopyHead(*s, head, message);
                RemoveHead(*s, head);
                s->ownMutex.Release();
                try {
                    ApplyChangeMessage(id, FieldText(message.payload.text));
                } catch (...) {
                    // An allocation failure loses this change only; the watcher goes on.
                }
                continue;
            }
            if ((id & s->ignoreMask) != 0 || id == RM_QUEUE_STOP) {
                RemoveHead(*s, head);
                s->ownMutex.Release();
                continue;
            }
            std::int32_t announced = Load32(s->block, head + static_cast<std::int32_t>(AnnouncedOffset));
            if (announced == 0) {
                Store32(s->block, head + static_cast<std::int32_t>(AnnouncedOffset), 1);
                s->ownMutex.Release();
                if (s->callback) s->callback();
            } else {
                s->ownMutex.Release();
            }
            wait = true;
        }
    }
finished:
    std::lock_guard lock(s->doneLock);
    s->done = true;
    s->doneSignal.notify_all();
}

// Runs use(session, head) on the head record of the own queue with its mutex held:
// RM_OK, RM_ERR_NO_MESSAGE when the queue is empty or the process detached, or the
// error of taking the queue.
template <typename Use>
std::int32_t WithOwnHead(Use use) {
    return Guarded([&]() -> std::int32_t {
        auto s = CurrentSession();
        if (!s) return RM_ERR_NO_MESSAGE;
        std::int32_t head = 0;
        std::int32_t rc = LockOwnHead(*s, head);
        if (rc != RM_OK) return rc;
        if (head != 0) use(*s, head);
        s->ownMutex.Release();
        return head != 0 ? RM_OK : RM_ERR_NO_MESSAGE;
    });
}

bool WaitWatcherDone(Session& s, std::chrono::milliseconds limit) {
    std::unique_lock lock(s.doneLock);
    return s.doneSignal.wait_for(lock, limit, [&] { return s.done; });
}

}  // namespace

std::int32_t FindRecordPlace(const QueuePlace& q, std::int32_t head, std::int32_t tail,
                             std::int32_t& position) {
    const std::int32_t R = RecordSize;
    if (tail == 0) {
        position = q.first;
        return RM_OK;
    }
    std::int32_t c = tail + R;
    if (c + R > q.end) {
        if (head - q.first < R) return RM_ERR_QUEUE_FULL;
        position = q.first;
        return RM_OK;
    }
    if (c == head) return RM_ERR_QUEUE_FULL;
    if (c < head && head - c < R) return RM_ERR_QUEUE_FULL;
    position = c;
    return RM_OK;
}

bool CheckQueue(const unsigned char* block, const QueuePlace& q, std::string& fault) {
    std::int32_t head = Load32(block, q.header + 4);
    std::int32_t tail = Load32(block, q.header + 8);
    if (head == 0 && tail == 0) return true;
    if (head == 0 || tail == 0) {
        fault = "only one of head and tail is set";
        return false;
    }
    if (!IsSlot(q, head) || !IsSlot(q, tail)) {
        fault = "head or tail outside the record slots";
        return false;
    }
    std::int32_t offset = head;
    for (int count = 1;; ++count) {
        if (count > QueueCapacity) {
            fault = "the chain of records does not end at the tail";
            return false;
        }
        std::int32_t kind = Load32(block, offset + static_cast<std::int32_t>(KindOffset));
        if (kind != 0 && kind != 1) {
            fault = "a record of unknown kind";
            return false;
        }
        if (kind == 0 && !std::memchr(block + offset + PayloadOffset, '\0', 256)) {
            fault = "a text without its end";
            return false;
        }
        std::int32_t next = Load32(block, offset + static_cast<std::int32_t>(NextOffset));
        if (offset == tail) {
            if (next != 0) {
                fault = "the newest record points further";
                return false;
            }
            return true;
        }
        if (!IsSlot(q, next)) {
            fault = "a next offset outside the record slots";
            return false;
        }
        offset = next;
    }
}

std::int32_t SetupQueue(int role, std::uint32_t ignoreMask, RMCallback callback,
                        bool& peerFound) {
    auto s = std::make_shared<Session>();
    s->role = role;
    s->ignoreMask = ignoreMask;
    s->callback = callback;
    const bool server = role == 1;
    const char* ownEventName = server ? ServerEventName : GuiEventName;
    const char* ownMutexName = server ? ServerMutexName : GuiMutexName;
    s->peerEventName = server ? GuiEventName : ServerEventName;
    s->peerMutexName = server ? GuiMutexName : ServerMutexName;
    s->own = PlaceOfRole(role);
    s->peer = PlaceOfRole(server ? 0 : 1);

    bool created = false;
    if (SharedMemory::CreateOrOpen(SharedMemoryName, BlockSize, s->memory, &created) !=
            platform::ERROR_SUCCESS ||
        !s->memory.data() || s->memory.size() < BlockSize) {
        return RM_ERR_QUEUE_INIT;
    }
    s->block = static_cast<unsigned char*>(s->memory.data());
    if (created) std::memset(s->block, 0, BlockSize);

    if (NamedEvent::Create(ownEventName, false, false, s->ownEvent) != platform::ERROR_SUCCESS ||
        NamedMutex::Create(ownMutexName, s->ownMutex) != platform::ERROR_SUCCESS) {
        return RM_ERR_QUEUE_INIT;
    }
    NamedEvent::Open(s->peerEventName, s->peerEvent);
    NamedMutex::Open(s->peerMutexName, s->peerMutex);
    s->peerFoundAtSetup = s->peerEvent && s->peerMutex;
    if (!s->peerFoundAtSetup) {
        s->peerEvent.reset();
        s->peerMutex.reset();
    }
    peerFound = s->peerFoundAtSetup;

    // Messages left by an earlier process of this role are dropped.
    if (!Owned(s->ownMutex.Wait(platform::INFINITE))) return RM_ERR_QUEUE_INIT;
    Store32(s->block, s->own.header, 0);
    EmptyQueue(s->block, s->own);
    s->ownMutex.Release();

    try {
        s->watcher = std::thread(Watch, s);
    } catch (...) {
        return RM_ERR_QUEUE_INIT;
    }
    std::lock_guard lock(sessionLock);
    current = std::move(s);
    return RM_OK;
}

void TeardownQueue() {
    std::shared_ptr<Session> s = CurrentSession();
    if (!s) return;
    ControlMessage stop{};
    stop.id = RM_QUEUE_STOP;
    s->stopRequested = true;
    bool posted = Post(*s, stop, false) == RM_OK;
    bool ended = posted && WaitWatcherDone(*s, std::chrono::milliseconds(1000));
    if (!ended) {
        // The watcher is held back (an application message nobody takes) or busy: stop it.
        s->stopping = true;
        s->ownEvent.Set();
        ended = WaitWatcherDone(*s, std::chrono::milliseconds(1000));
    }
    if (ended) {
        s->watcher.join();
    } else {
        // Stuck in the callback: it keeps its own reference and ends when it returns.
        s->watcher.detach();
    }

    ControlMessage closed{};
    closed.id = RM_PEER_CLOSED;
    Send(*s, closed, false, TeardownSendLimit);

    std::lock_guard lock(sessionLock);
    current.reset();
}

bool PeerFoundAtSetup() {
    auto s = CurrentSession();
    return s && s->peerFoundAtSetup;
}

std::int32_t SendToPeer(const ControlMessage& message, bool isInteger) {
    auto s = CurrentSession();
    if (!s) return RM_ERR_NOT_LISTENING;
    return Send(*s, message, isInteger);
}

std::int32_t SendBeforeDetach(const ControlMessage& message, bool isInteger) {
    auto s = CurrentSession();
    if (!s) return RM_ERR_NOT_LISTENING;
    return Send(*s, message, isInteger, TeardownSendLimit);
}

std::int32_t PostToOwn(const ControlMessage& message, bool isInteger) {
    auto s = CurrentSession();
    if (!s) return RM_ERR_QUEUE;
    return Post(*s, message, isInteger);
}

void ForgetPeer() {
    auto s = CurrentSession();
    if (!s) return;
    std::lock_guard lock(s->peerLock);
    s->peerEvent.reset();
    s->peerMutex.reset();
}

std::int32_t BroadcastChange(std::uint32_t id, std::string_view path) {
    if (path.size() > 255) {
        // Cut to 255 characters the path would name another key (a parent, say, whose
        // deletion would drop the permissions below it from every cache).
        syslog(LOG_DAEMON | LOG_ERR,
               "cfgmate: change %#x not announced: its path of %zu characters exceeds 255",
               id, path.size());
        return RM_ERR_NAME_TOO_LONG;
    }
    ControlMessage message{};
    message.id = id;
    CopyField(message.payload.text, path);
    return RMBrdCastMessage(&message, 0);
}

std::int32_t BroadcastNotice(std::uint32_t id, std::int32_t value) {
    ControlMessage message{};
    message.id = id;
    message.payload.integer = value;
    return RMBrdCastMessage(&message, 1);
}

}  // namespace cfgmate

using namespace cfgmate;

extern "C" {

int32_t RMSendMessage(const ControlMessage* message, int32_t isInteger) {
    if (!message) return RM_ERR_BAD_PARAMETER;
    return Guarded([&] { return SendToPeer(*message, isInteger != 0); });
}

int32_t RMBrdCastMessage(const ControlMessage* message, int32_t isInteger) {
    if (!message) return RM_ERR_BAD_PARAMETER;
    return Guarded([&] {
        auto s = CurrentSession();
        if (!s) return RM_ERR_NOT_LISTENING;
        std::int32_t rc = Send(*s, *message, isInteger != 0);
        if (rc != RM_OK && rc != RM_ERR_NOT_LISTENING) return rc;
        return Post(*s, *message, isInteger != 0);
    });
}

int32_t RMGetMessage(ControlMessage* message) {
    if (!message) return RM_ERR_BAD_PARAMETER;
    return WithOwnHead([&](Session& s, std::int32_t head) {
        CopyHead(s, head, *message);
        if (RemoveHead(s, head)) s.ownEvent.Set();
    });
}

int32_t RMPeekMessage(ControlMessage* message) {
    if (!message) return RM_ERR_BAD_PARAMETER;
    return WithOwnHead([&](Session& s, std::int32_t head) { CopyHead(s, head, *message); });
}

int32_t RMGetPeerAttached(int32_t* attached) {
    if (!attached) return RM_ERR_BAD_PARAMETER;
    return Guarded([&] {
        auto s = CurrentSession();
        if (!s) return RM_ERR_NOT_LISTENING;
        *attached = PeerAlive(*s) ? 1 : 0;
        return RM_OK;
    });
}

int32_t RMGetMessageInfo(uint32_t* id) {
    if (!id) return RM_ERR_BAD_PARAMETER;
    return WithOwnHead([&](Session& s, std::int32_t head) { std::memcpy(id, s.block + head + IdOffset, 4); });
}

}  // extern "C"
