// Abort signals and the per-tree connection lists.
#include "server/conn/ConnectionTask.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>

namespace sorvane {

// The event keeps the error of its own creation, and it is put back into errno for the caller, who
// gets only a null pointer.
std::shared_ptr<AbortSignal> AbortSignal::Create() {
    auto signal = std::make_shared<AbortSignal>();
    if (!signal->event) {
        errno = signal->event.error();
        return nullptr;
    }
    return signal;
}

// Never consumed: once raised the descriptor stays readable.
void AbortSignal::Signal() {
    // The flag is raised before the descriptor, so a thread woken by poll() finds signalled()
    // already true.
    raised.store(true, std::memory_order_release);
    event.Raise();
}

// Between the two steps fd() may still be readable while signalled() is already false.
void AbortSignal::Lower() {
    raised.store(false, std::memory_order_release);
    event.Consume();
}

std::int64_t ConnectionTask::ElapsedMs() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now() - acceptTime)
        .count();
}

// Asks the system at most once, since a failure is stored as 0 as well. There is no lock around
// the stored value.
std::uint32_t ConnectionTask::LocalAddress() {
    if (!localAddress) {
        sockaddr_in local{};
        socklen_t length = sizeof local;
        localAddress = ::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&local), &length) == 0 &&
                               local.sin_family == AF_INET
                           ? local.sin_addr.s_addr
                           : 0;
    }
    return *localAddress;
}

// An already listed task succeeds even when the list is full. The count here includes dropped
// tasks, unlike in TryAdmit.
bool ConnectionList::TryAppend(ConnectionTask& task, std::int64_t limit) {
    std::lock_guard guard(lock);
    if (task.listed) return true;
    if (static_cast<std::int64_t>(count) >= limit) return false;
    LinkAtTail(task);
    return true;
}

ConnectionList::Admission ConnectionList::TryAdmit(ConnectionTask& task, std::int64_t limit,
                                                   std::int64_t perAddress) {
    std::lock_guard guard(lock);
    if (task.listed) return Admission::Listed;
    // Tasks without a known peer address share the key 0, and so one per-address limit.
    const std::uint32_t peer = task.peerAddress.value_or(0);
    if (perAddress > 0) {
        const auto place = perAddressCount.find(peer);
        if (place != perAddressCount.end() && static_cast<std::int64_t>(place->second) >= perAddress) {
            return Admission::AddressFull;
        }
    }
    // Connections already dropped are on their way out and do not hold a place.
    if (static_cast<std::int64_t>(count - droppedCount) >= limit) {
        // Starts at the oldest task and skips those already dropped or with their request read.
        // With a limit of 100, 102 listed and 2 dropped, one more is dropped and the new task
        // becomes the 103rd, which leaves 100 not dropped.
        ConnectionTask* waiting = head;
        while (waiting != nullptr &&
               (waiting->dropped || waiting->requestRead.load())) {
            waiting = waiting->newer;
        }
        if (waiting == nullptr || limit <= 0) return Admission::TreeFull;
        // Its worker unlists the task before it closes the socket, so under the lock the
        // descriptor is still that connection's.
        waiting->dropped = true;
        // Counted once per task, as the dropped flag keeps it from being chosen again. The socket
        // is only shut down here; closing it stays with its worker.
        ++droppedCount;
        ::shutdown(waiting->socket.get(), SHUT_RDWR);
    }
    LinkAtTail(task);
    return Admission::Listed;
}

void ConnectionList::Append(ConnectionTask& task) {
    std::lock_guard guard(lock);
    if (!task.listed) LinkAtTail(task);
}

// The peer address is the key of the per-address count, so it must not change while the task is
// listed, or Remove would lower the wrong entry.
void ConnectionList::LinkAtTail(ConnectionTask& task) {
    task.older = tail;
    task.newer = nullptr;
    if (tail != nullptr) tail->newer = &task;
    tail = &task;
    if (head == nullptr) head = &task;
    task.listed = true;
    ++count;
    ++perAddressCount[task.peerAddress.value_or(0)];
}

// A second call for the same task does nothing. A missing neighbour means the task was at that
// end, so head or tail moves instead.
void ConnectionList::Remove(ConnectionTask& task) {
    {
        std::lock_guard guard(lock);
        if (!task.listed) return;
        if (task.older != nullptr) task.older->newer = task.newer;
        else head = task.newer;
        if (task.newer != nullptr) task.newer->older = task.older;
        else tail = task.older;
        task.older = task.newer = nullptr;
        task.listed = false;
        --count;
        if (task.dropped) {
            --droppedCount;
            task.dropped = false;
        }
        const auto place = perAddressCount.find(task.peerAddress.value_or(0));
        // An entry is erased at zero, so the map holds only addresses with listed tasks.
        if (place != perAddressCount.end() && --place->second == 0) perAddressCount.erase(place);
    }
    // Sent after the lock is released, so a woken waiter can take it at once. Each removal
    // notifies, and WaitEmpty goes back to waiting while tasks remain.
    emptied.notify_all();
}

std::size_t ConnectionList::Count() const {
    std::lock_guard guard(lock);
    return count;
}

// An empty list returns true at once, even past the deadline.
bool ConnectionList::WaitEmpty(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock guard(lock);
    return emptied.wait_until(guard, deadline, [this] { return count == 0; });
}

}  // namespace sorvane
