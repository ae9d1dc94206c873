// Many threads of one process on named mutexes and events (run under ThreadSanitizer).
#include "platform/ipc/NamedObjects.h"
#include "platform/testsupport/TestHome.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace platform::ipc {
namespace {

// Runs threads against named objects, mostly with each thread opening its own handle by name, so
// that the name and not a shared handle ties them together. Each test makes its objects in a fresh
// home, starts the threads, joins them and then checks the totals. Worker threads count failures
// in atomics or store results that are read after the join, leaving the checks to the main thread.
class IpcConcurrencyTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(home) << "no test home"; }

    testsupport::TestHome home{"ipc-conc"};
};

// Each of 8 threads adds 1 to a plain long 2000 times, so the total must be 16000. The read and
// the write are separate steps, so two threads inside the mutex together could lose an addition
// and leave the total short.
TEST_F(IpcConcurrencyTest, MutexSerialisesThreadsWithTheirOwnHandles) {
    constexpr int kThreads = 8;
    constexpr int kRounds = 2000;
    SharedMemory memory;
    ASSERT_EQ(SharedMemory::CreateOrOpen("Counter", 4096, memory), ERROR_SUCCESS);
    auto* counter = static_cast<long*>(memory.data());   // guarded by the mutex only
    // Held open for the whole test, so the name exists before any thread starts and Open succeeds
    // whichever thread runs first.
    NamedMutex keeper;
    ASSERT_EQ(NamedMutex::Create("Counter", keeper), ERROR_SUCCESS);
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            NamedMutex mutex;
            // Odd threads open and even ones create, so both ways must lead to the same mutex.
            const LONG rc = t % 2 ? NamedMutex::Open("Counter", mutex) : NamedMutex::Create("Counter", mutex);
            if (rc != ERROR_SUCCESS) {
                ++failures;
                return;
            }
            for (int i = 0; i < kRounds; ++i) {
                if (mutex.Wait() != WAIT_OBJECT_0) {
                    ++failures;
                    return;
                }
                // Every seventh round, starting with round 0, the owner takes the mutex again; a
                // timeout of 0 must succeed at once. That round then needs two releases before
                // another thread can enter.
                if (i % 7 == 0 && mutex.Wait(0) != WAIT_OBJECT_0) ++failures;   // recursion
                const long seen = *counter;
                *counter = seen + 1;
                if (i % 7 == 0) mutex.Release();
                if (!mutex.Release()) ++failures;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 0);
    // The main thread takes the mutex too, because the counter may only be read under it.
    ASSERT_EQ(keeper.Wait(), WAIT_OBJECT_0);
    EXPECT_EQ(*counter, long{kThreads} * kRounds);
    keeper.Release();
}

TEST_F(IpcConcurrencyTest, MutexTimedWaitsBetweenThreads) {
    NamedMutex mutex;
    ASSERT_EQ(NamedMutex::Create("Timed", mutex), ERROR_SUCCESS);
    ASSERT_EQ(mutex.Wait(), WAIT_OBJECT_0);
    // Plain variables suffice because the main thread reads them only after join.
    DWORD whileHeld = 0, afterRelease = 0;
    std::atomic<bool> tried{false}, released{false};
    std::thread other([&] {
        NamedMutex mine;
        if (NamedMutex::Open("Timed", mine) == ERROR_SUCCESS) {
            // The main thread holds the mutex until tried is set, so this wait has to run out.
            whileHeld = mine.Wait(50);
            tried = true;
            while (!released.load()) std::this_thread::yield();
            afterRelease = mine.Wait(10000);
            if (afterRelease == WAIT_OBJECT_0) mine.Release();
        }
        // Set here as well so that a failed Open does not leave the main thread spinning on tried.
        tried = true;
    });
    while (!tried.load()) std::this_thread::yield();
    EXPECT_TRUE(mutex.Release());
    // Set only after the release, so the second wait starts with the mutex already given up.
    released = true;
    other.join();
    EXPECT_EQ(whileHeld, WAIT_TIMEOUT);
    EXPECT_EQ(afterRelease, WAIT_OBJECT_0);
}

// Passes 500 items one at a time: the main thread sets Items, one waiter counts it and sets Ack,
// and only then does the next item follow. Without the Ack, two sets could fall together before a
// waiter woke and count as one.
TEST_F(IpcConcurrencyTest, EachAutoResetSetReleasesOneWaiter) {
    constexpr int kWaiters = 6;
    constexpr int kItems = 500;
    NamedEvent items, ack;
    ASSERT_EQ(NamedEvent::Create("Items", false, false, items), ERROR_SUCCESS);
    ASSERT_EQ(NamedEvent::Create("Ack", false, false, ack), ERROR_SUCCESS);
    std::atomic<int> consumed{0};
    std::atomic<bool> stop{false};
    std::atomic<int> failures{0};
    std::vector<std::thread> waiters;
    for (int t = 0; t < kWaiters; ++t) {
        waiters.emplace_back([&] {
            NamedEvent mineItems, mineAck;
            if (NamedEvent::Open("Items", mineItems) != ERROR_SUCCESS ||
                NamedEvent::Open("Ack", mineAck) != ERROR_SUCCESS) {
                ++failures;
                return;
            }
            while (!stop.load()) {
                // The short timeout brings an idle waiter back to look at stop, so a timeout is no
                // failure.
                const DWORD result = mineItems.Wait(20);
                if (result == WAIT_OBJECT_0) {
                    // Counted before Ack is set, so the main thread finds i + 1 when its wait
                    // returns.
                    ++consumed;
                    mineAck.Set();
                } else if (result != WAIT_TIMEOUT) {
                    ++failures;
                }
            }
        });
    }
    for (int i = 0; i < kItems; ++i) {
        ASSERT_TRUE(items.Set());
        ASSERT_EQ(ack.Wait(10000), WAIT_OBJECT_0) << "item " << i;
        ASSERT_EQ(consumed.load(), i + 1) << "one Set released more than one waiter";
    }
    stop = true;
    for (auto& thread : waiters) thread.join();
    EXPECT_EQ(failures.load(), 0);
    // Checked again after the join, which also catches an extra wake-up that came too late for the
    // check in the loop.
    EXPECT_EQ(consumed.load(), kItems);
}

TEST_F(IpcConcurrencyTest, ManualResetSetReleasesEveryWaitingThread) {
    constexpr int kWaiters = 8;
    NamedEvent gate;
    ASSERT_EQ(NamedEvent::Create("Gate", true, false, gate), ERROR_SUCCESS);
    std::atomic<int> released{0}, waiting{0};
    std::vector<std::thread> waiters;
    for (int t = 0; t < kWaiters; ++t) {
        waiters.emplace_back([&] {
            NamedEvent mine;
            if (NamedEvent::Open("Gate", mine) != ERROR_SUCCESS) return;
            // Counted just before the wait, so a thread may not be blocked yet when the gate is
            // set. It still gets through, because a manual-reset event stays set.
            ++waiting;
            if (mine.Wait(10000) == WAIT_OBJECT_0) ++released;
        });
    }
    while (waiting.load() < kWaiters) std::this_thread::yield();
    ASSERT_TRUE(gate.Set());
    for (auto& thread : waiters) thread.join();
    EXPECT_EQ(released.load(), kWaiters);
}

TEST_F(IpcConcurrencyTest, CreatingAndClosingFromManyThreadsKeepsOneObject) {
    constexpr int kThreads = 8;
    constexpr int kRounds = 150;
    std::atomic<int> failures{0};
    NamedEvent keeper;
    // Keeps the event alive between rounds, so every later Create must report that it existed.
    ASSERT_EQ(NamedEvent::Create("Churn", true, false, keeper), ERROR_SUCCESS);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                // Objects nobody else keeps come and go; the kept one stays the same object.
                NamedMutex passing;
                if (NamedMutex::Create("Passing", passing) != ERROR_SUCCESS) ++failures;
                NamedEvent kept;
                bool existed = false;
                if (NamedEvent::Create("Churn", true, false, kept, &existed) != ERROR_SUCCESS || !existed)
                    ++failures;
                // One thread sets the event once, in round 75. Later rounds call Create with an
                // initial state of false, which must not clear it, or the last check would time
                // out.
                if (t == 0 && i == kRounds / 2) kept.Set();
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(keeper.Wait(0), WAIT_OBJECT_0) << "the Set through another handle reached the kept object";
}

}  // namespace
}  // namespace platform::ipc
