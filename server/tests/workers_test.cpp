// The worker pool: reuse of parked workers, parking time, clean-up of a served task.
#include "server/Workers.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

namespace sorvane {
namespace {

using namespace std::chrono_literals;

// A connected socket pair: the task gets one end, the test keeps the other.
struct SocketPair {
    SocketPair() {
        int fds[2];
        // EXPECT is used because the ASSERT macros return from the function, which a constructor
        // does not allow.
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        task.reset(fds[0]);
        peer.reset(fds[1]);
    }
    platform::UniqueFd task;
    platform::UniqueFd peer;
};

std::unique_ptr<ConnectionTask> MakeTask(platform::UniqueFd socket,
                                         std::shared_ptr<ConnectionList> list) {
    auto task = std::make_unique<ConnectionTask>();
    task->socket = std::move(socket);
    task->treeId = 1;
    task->connections = std::move(list);
    // The list goes through the task's member because the parameter was moved from on the line
    // above. Listing happens here, before Dispatch, so the tests see the task counted from the
    // start.
    task->connections->Append(*task);
    return task;
}

// Waits (without a timing assertion) until pred holds or 10 s have passed.
template <typename Pred>
bool Eventually(Pred pred) {
    // The steady clock keeps the limit right even if the system time is changed during the wait.
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

TEST(WorkerPoolTest, ParkedWorkerServesTheNextConnection) {
    std::mutex lock;
    std::set<std::thread::id> threads;
    WorkerHooks hooks;
    hooks.serve = [&](ConnectionTask&) {
        std::lock_guard guard(lock);
        threads.insert(std::this_thread::get_id());
        return true;
    };
    // Declared after the mutex and the set that the hook refers to, so the pool is destroyed
    // before them.
    WorkerPool pool(hooks);
    auto list = std::make_shared<ConnectionList>();
    for (int i = 0; i < 5; ++i) {
        SocketPair pair;
        auto task = MakeTask(std::move(pair.task), list);
        ASSERT_EQ(pool.Dispatch(task, 0), 0);
        // Dispatch takes the task over on success and leaves the caller's pointer null.
        EXPECT_EQ(task, nullptr);
        // Without this wait the next Dispatch could come before the worker has parked, and a
        // second thread would be started.
        ASSERT_TRUE(Eventually([&] { return pool.ParkedCount() == 1; }));
    }
    // Read without the lock, since the only worker is parked and no further task is dispatched.
    EXPECT_EQ(threads.size(), 1u);
    EXPECT_EQ(pool.LiveCount(), 1u);
}

TEST(WorkerPoolTest, CleanUpClosesTheSocketUnlistsAndCountsTheEnd) {
    std::atomic<int> started{0}, ended{0};
    std::atomic<std::size_t> listedWhileServing{0};
    auto list = std::make_shared<ConnectionList>();
    WorkerHooks hooks;
    hooks.serve = [&](ConnectionTask& task) {
        listedWhileServing = list->Count();
        const char reply[] = "served";
        // The array holds seven bytes with its terminator; six are sent.
        EXPECT_EQ(::send(task.socket.get(), reply, sizeof reply - 1, 0), 6);
        return true;
    };
    hooks.connectionStarted = [&] { ++started; };
    hooks.connectionEnded = [&] {
        // The socket is closed and the task unlisted before the end is counted.
        EXPECT_EQ(list->Count(), 0u);
        ++ended;
    };
    WorkerPool pool(hooks);
    SocketPair pair;
    auto task = MakeTask(std::move(pair.task), list);
    ASSERT_EQ(pool.Dispatch(task, 0), 0);

    char buffer[16];
    std::string received;
    // The stream may deliver the reply in pieces, so they are gathered until recv reports the end.
    // The loop is also the check that the worker closes its socket: the test keeps the peer open,
    // so nothing else would end it.
    for (;;) {
        ssize_t n = ::recv(pair.peer.get(), buffer, sizeof buffer, 0);
        if (n <= 0) break;
        received.append(buffer, static_cast<std::size_t>(n));
    }
    EXPECT_EQ(received, "served");   // and then the end of the stream
    // The client can see the end of the stream before the hook has run, because the socket is
    // closed first. The count therefore has to be waited for.
    ASSERT_TRUE(Eventually([&] { return ended.load() == 1; }));
    EXPECT_EQ(started.load(), 1);
    EXPECT_EQ(listedWhileServing.load(), 1u);
}

TEST(WorkerPoolTest, ParkedWorkerEndsAfterItsParkTime) {
    WorkerHooks hooks;
    hooks.serve = [](ConnectionTask&) { return true; };
    // The short parking time is what ends the worker here. EndParked is not called, so
    // WaitAllEnded succeeds only if the parked thread gives up by itself.
    WorkerPool pool(hooks, 50ms);
    auto list = std::make_shared<ConnectionList>();
    SocketPair pair;
    auto task = MakeTask(std::move(pair.task), list);
    ASSERT_EQ(pool.Dispatch(task, 0), 0);
    EXPECT_TRUE(pool.WaitAllEnded(std::chrono::steady_clock::now() + 10s));
    EXPECT_EQ(pool.ParkedCount(), 0u);
}

TEST(WorkerPoolTest, AbortedConnectionEndsItsWorkerInsteadOfParking) {
    WorkerHooks hooks;
    // A false result from serve means the worker must not be reused. Its thread ends, yet the task
    // is still taken off the list, as the last check shows.
    hooks.serve = [](ConnectionTask&) { return false; };
    WorkerPool pool(hooks);
    auto list = std::make_shared<ConnectionList>();
    SocketPair pair;
    auto task = MakeTask(std::move(pair.task), list);
    ASSERT_EQ(pool.Dispatch(task, 0), 0);
    EXPECT_TRUE(pool.WaitAllEnded(std::chrono::steady_clock::now() + 10s));
    EXPECT_EQ(pool.ParkedCount(), 0u);
    EXPECT_EQ(list->Count(), 0u);
}

TEST(WorkerPoolTest, BusyWorkersGetNewThreadsAndEndParkedEndsThemAll) {
    std::mutex lock;
    std::condition_variable release;
    bool released = false;
    std::atomic<int> serving{0};
    WorkerHooks hooks;
    hooks.serve = [&](ConnectionTask&) {
        // Counted before blocking, so a count of 8 proves that all eight tasks are being served at
        // the same moment.
        ++serving;
        std::unique_lock guard(lock);
        release.wait(guard, [&] { return released; });
        return true;
    };
    WorkerPool pool(hooks);
    auto list = std::make_shared<ConnectionList>();
    // The vector keeps the test's ends of the sockets open until the test is over.
    std::vector<SocketPair> pairs(8);
    for (auto& pair : pairs) {
        // No worker can park while the hook blocks, so each of the eight dispatches needs a thread
        // of its own.
        auto task = MakeTask(std::move(pair.task), list);
        ASSERT_EQ(pool.Dispatch(task, 0), 0);
    }
    ASSERT_TRUE(Eventually([&] { return serving.load() == 8; }));
    EXPECT_EQ(pool.LiveCount(), 8u);
    EXPECT_EQ(list->Count(), 8u);
    {
        // The flag changes under the mutex so that a worker which has just tested it, but is not
        // yet asleep, cannot miss the notification.
        std::lock_guard guard(lock);
        released = true;
    }
    release.notify_all();
    ASSERT_TRUE(Eventually([&] { return pool.ParkedCount() == 8; }));
    EXPECT_EQ(list->Count(), 0u);
    // All eight workers are known to be parked by now, so this call has to end every one of them.
    pool.EndParked();
    EXPECT_TRUE(pool.WaitAllEnded(std::chrono::steady_clock::now() + 10s));
}

TEST(ConnectionListTest, WaitEmptyWakesWhenTheLastTaskLeaves) {
    auto list = std::make_shared<ConnectionList>();
    ConnectionTask first, second;
    list->Append(first);
    list->Append(second);
    list->Append(first);   // already listed: no second entry
    EXPECT_EQ(list->Count(), 2u);
    std::thread remover([&] {
        // The pause makes it likely that WaitEmpty is already waiting. If it is not, the test
        // still holds, as the list ends up empty either way.
        std::this_thread::sleep_for(20ms);
        // One task is still listed after this, so WaitEmpty must not return true yet.
        list->Remove(first);
        list->Remove(second);
        list->Remove(second);   // not listed any more: nothing happens
    });
    EXPECT_TRUE(list->WaitEmpty(std::chrono::steady_clock::now() + 10s));
    // WaitEmpty may return before the thread's last Remove has run. Joining first keeps the checks
    // below, and the end of both tasks, from overlapping with it.
    remover.join();
    EXPECT_EQ(list->Count(), 0u);
    EXPECT_FALSE(first.listed);
}

// Signalling twice is the same as once, and asking does not use the signal up: the second query
// must still answer true.
TEST(AbortSignalTest, StaysReadableOnceSignalled) {
    auto signal = AbortSignal::Create();
    ASSERT_NE(signal, nullptr);
    EXPECT_FALSE(signal->signalled());
    signal->Signal();
    signal->Signal();
    EXPECT_TRUE(signal->signalled());
    EXPECT_TRUE(signal->signalled());
}

}  // namespace
}  // namespace sorvane
