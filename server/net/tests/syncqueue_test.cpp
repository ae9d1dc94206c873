// The locked FIFO: order, matching pops, the signal descriptor, ownership of items.
#include "server/net/SyncQueue.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <memory>
#include <string>
#include <thread>

namespace sorvane {
namespace {

// With a zero timeout poll() answers at once and reads nothing, so checking the descriptor does
// not change the signal it reports.
bool Readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
}

TEST(SyncQueueTest, PopsOldestFirst) {
    SyncQueue<int> queue;
    for (int i = 1; i <= 3; ++i) queue.Append(i);
    EXPECT_EQ(queue.Pop(), 1);
    EXPECT_EQ(queue.Count(), 2u);
    EXPECT_EQ(queue.Pop(), 2);
    EXPECT_EQ(queue.Pop(), 3);
    EXPECT_FALSE(queue.Pop().has_value());
    EXPECT_TRUE(queue.Empty());
}

TEST(SyncQueueTest, SignalIsReadableExactlyWhileItemsAreQueued) {
    SyncQueue<int> queue(true);
    ASSERT_TRUE(queue.valid());
    ASSERT_GE(queue.SignalFd(), 0);
    EXPECT_FALSE(Readable(queue.SignalFd()));
    queue.Append(1);
    queue.Append(2);
    EXPECT_TRUE(Readable(queue.SignalFd()));
    // One item is still queued, so the signal has to stay up; a consumer sleeping on it would
    // otherwise miss that item.
    queue.Pop();
    EXPECT_TRUE(Readable(queue.SignalFd()));
    queue.Pop();
    EXPECT_FALSE(Readable(queue.SignalFd()));
    // A second round from empty shows that the signal rises again after it has been cleared.
    queue.Append(3);
    EXPECT_TRUE(Readable(queue.SignalFd()));
    queue.Pop();
    EXPECT_FALSE(Readable(queue.SignalFd()));
}

TEST(SyncQueueTest, QueueWithoutSignalHasNoDescriptor) {
    SyncQueue<int> queue;
    EXPECT_TRUE(queue.valid());
    EXPECT_EQ(queue.SignalFd(), -1);
}

TEST(SyncQueueTest, DestroyingTheQueueDestroysQueuedItems) {
    auto alive = std::make_shared<int>(0);
    {
        SyncQueue<std::shared_ptr<int>> queue;
        queue.Append(alive);
        queue.Append(alive);
        // Three owners: the local pointer and the two queued copies.
        EXPECT_EQ(alive.use_count(), 3);
    }
    EXPECT_EQ(alive.use_count(), 1);
}

TEST(SyncQueueTest, FindKeepsTheLockUntilReleased) {
    SyncQueue<int> queue;
    queue.Append(5);
    queue.Append(7);
    std::unique_lock<std::mutex> held;
    // The pointer leads into the queue's own item, so it is read only while held keeps the lock.
    int* found = queue.Find([](int v) { return v == 7; }, held);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(*found, 7);
    EXPECT_TRUE(held.owns_lock());
    // Another thread cannot append while the lock is held.
    std::atomic<bool> appended{false};
    std::thread other([&] {
        queue.Append(9);
        appended = true;
    });
    // A slow start of the other thread can only let this check pass, never make it fail wrongly.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(appended.load());
    // Unlock before the join: the other thread is blocked in Append, and joining it first would
    // deadlock.
    held.unlock();
    other.join();
    EXPECT_EQ(queue.Count(), 3u);
    EXPECT_EQ(queue.Find([](int v) { return v == 42; }, held), nullptr);
    EXPECT_FALSE(held.owns_lock());
}

TEST(SyncQueueTest, ManyProducersLoseNothing) {
    SyncQueue<int> queue(true);
    std::vector<std::thread> producers;
    for (int t = 0; t < 4; ++t) {
        // t is copied because the loop changes it while the threads run. Each producer has its own
        // range, so producer 2 appends 2000 to 2999.
        producers.emplace_back([&queue, t] {
            for (int i = 0; i < 1000; ++i) queue.Append(t * 1000 + i);
        });
    }
    for (auto& p : producers) p.join();
    std::vector<int> all;
    while (std::optional<int> item = queue.Pop()) all.push_back(*item);
    ASSERT_EQ(all.size(), 4000u);
    // Producers interleave in no fixed order. Once sorted, each value equals its index only if
    // nothing was lost or doubled.
    std::sort(all.begin(), all.end());
    for (int i = 0; i < 4000; ++i) EXPECT_EQ(all[static_cast<std::size_t>(i)], i);
}

}  // namespace
}  // namespace sorvane
