// The server's locked FIFO: every list and queue of the server is one of these.
#pragma once

#include "platform/EventSignal.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace sorvane {

// A FIFO of items of type T under its own lock. Items are owned by the queue while
// queued (use std::unique_ptr<X> for records handed between threads: they belong to the
// receiving thread once popped); items still queued when the queue is destroyed are
// destroyed with it.
//
// A queue made with a signal also has a signal descriptor (an eventfd) that is readable
// exactly while the queue holds items: it is set when an item is appended to an empty
// queue and reset when the count drops to 0, so the descriptor can sit in an epoll or
// poll set beside sockets.
template <typename T>
class SyncQueue {
public:
    // withSignal: give the queue a signal descriptor (check valid()).
    explicit SyncQueue(bool withSignal = false) {
        if (withSignal) signal.emplace();
    }
    SyncQueue(const SyncQueue&) = delete;
    SyncQueue& operator=(const SyncQueue&) = delete;

    // False when a signal was asked for and could not be made.
    bool valid() const { return !signal || static_cast<bool>(*signal); }
    // The signal descriptor, or -1 for a queue without one.
    int SignalFd() const { return signal ? signal->fd() : -1; }

    // Appends at the tail (the newest end).
    void Append(T item) {
        std::lock_guard guard(lock);
        items.push_back(std::move(item));
        if (items.size() == 1) Set();
    }

    // Takes the oldest item, or nothing when the queue is empty.
    std::optional<T> Pop() {
        std::lock_guard guard(lock);
        if (items.empty()) return std::nullopt;
        T item = std::move(items.front());
        items.pop_front();
        if (items.empty()) Reset();
        return item;
    }

    // Calls visit(item) for each item, oldest first, under the lock; visit must not
    // touch this queue.
    template <typename Visit>
    void ForEach(Visit visit) {
        std::lock_guard guard(lock);
        for (auto& item : items) visit(item);
    }
    template <typename Visit>
    void ForEach(Visit visit) const {
        std::lock_guard guard(lock);
        for (const auto& item : items) visit(item);
    }

    // The first item, oldest first, for which match(item) is true, as a pointer valid only
    // while `held` keeps the lock; nullptr (and the lock released) when none matches.
    template <typename Match>
    T* Find(Match match, std::unique_lock<std::mutex>& held) {
        held = std::unique_lock(lock);
        for (auto& item : items) {
            if (match(item)) return &item;
        }
        held.unlock();
        return nullptr;
    }

    std::size_t Count() const {
        std::lock_guard guard(lock);
        return items.size();
    }
    bool Empty() const { return Count() == 0; }

private:
    void Set() {
        if (signal) signal->Raise();
    }
    void Reset() {
        if (signal) signal->Consume();
    }

    mutable std::mutex lock;
    std::deque<T> items;
    std::optional<platform::EventSignal> signal;   // only for a queue made with one
};

}  // namespace sorvane
