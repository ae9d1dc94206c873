// The poller of kept connections: what hands a parked connection back (its next bytes,
// the client's close), what ends it (its deadline, its tree's kept signal, closing the
// set), and the waiters' rules (who may leave, when another waiter is needed).
#include "server/net/KeptConnections.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <thread>

namespace sorvane {
namespace {

using namespace std::chrono_literals;
using Clock = KeptConnections::Clock;

// A task on one end of a socket pair; the test keeps the other end as the client.
struct Pair {
    std::unique_ptr<ConnectionTask> task = std::make_unique<ConnectionTask>();
    platform::UniqueFd client;
    ConnectionTask* raw = task.get();

    explicit Pair(std::shared_ptr<AbortSignal> signal = nullptr,
                  std::shared_ptr<ConnectionList> list = nullptr) {
        int ends[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
        task->socket.reset(ends[0]);
        client.reset(ends[1]);
        task->closeKept = std::move(signal);
        if (list) {
            task->connections = list;
            list->Append(*task);
        }
    }
    void Send() const { ASSERT_EQ(::send(client.get(), "G", 1, MSG_NOSIGNAL), 1); }
};

class KeptConnectionsTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(kept); }

    // Waits until `count` connections have been handed out to be closed (none ready
    // meanwhile), or 100 turns have passed.
    std::vector<std::unique_ptr<ConnectionTask>> Ended(std::size_t count) {
        std::vector<std::unique_ptr<ConnectionTask>> ended;
        for (int i = 0; i < 100 && ended.size() < count; ++i) {
            KeptConnections::Turn turn = kept->Wait(10s);
            EXPECT_FALSE(turn.ready);
            for (auto& task : turn.ended) ended.push_back(std::move(task));
        }
        return ended;
    }

    std::unique_ptr<KeptConnections> kept = KeptConnections::Create();
};

// The ready task a turn hands out after waiting; ended tasks are collected.
std::unique_ptr<ConnectionTask> WaitReady(KeptConnections& kept,
                                          std::vector<std::unique_ptr<ConnectionTask>>* ended = nullptr) {
    for (int i = 0; i < 100; ++i) {
        KeptConnections::Turn turn = kept.Wait(100ms);
        if (ended) for (auto& task : turn.ended) ended->push_back(std::move(task));
        if (turn.ready) return std::move(turn.ready);
    }
    return nullptr;
}

TEST_F(KeptConnectionsTest, BytesOrTheClientsCloseHandTheConnectionBack) {
    Pair first, second;
    ASSERT_TRUE(kept->Park(first.task, Clock::now() + 30s));
    ASSERT_TRUE(kept->Park(second.task, Clock::now() + 30s));
    EXPECT_FALSE(first.task);   // held by the set now
    EXPECT_EQ(kept->ParkedCount(), 2u);

    second.Send();
    auto ready = WaitReady(*kept);
    ASSERT_TRUE(ready);
    EXPECT_EQ(ready.get(), second.raw);
    EXPECT_EQ(kept->ParkedCount(), 1u);

    // Served (its byte read) and parked again, the socket already in the set: the next
    // bytes wake it again.
    char byte;
    ASSERT_EQ(::recv(second.raw->socket.get(), &byte, 1, 0), 1);
    ASSERT_TRUE(kept->Park(ready, Clock::now() + 30s));
    second.Send();
    ready = WaitReady(*kept);
    ASSERT_TRUE(ready);
    EXPECT_EQ(ready.get(), second.raw);

    first.client.reset();   // the client closes: its worker sees the end
    ready = WaitReady(*kept);
    ASSERT_TRUE(ready);
    EXPECT_EQ(ready.get(), first.raw);
    EXPECT_EQ(kept->ParkedCount(), 0u);
}

TEST_F(KeptConnectionsTest, AQuietConnectionEndsAtItsDeadline) {
    Pair soon, later;
    ASSERT_TRUE(kept->Park(later.task, Clock::now() + 60s));
    ASSERT_TRUE(kept->Park(soon.task, Clock::now() + 50ms));
    const auto ended = Ended(1);
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0].get(), soon.raw);
    EXPECT_EQ(kept->ParkedCount(), 1u);
}

TEST_F(KeptConnectionsTest, ATreesKeptSignalEndsItsConnectionsOnly) {
    auto paused = AbortSignal::Create();
    auto running = AbortSignal::Create();
    Pair a(paused), b(paused), c(running);
    for (Pair* pair : {&a, &b, &c}) ASSERT_TRUE(kept->Park(pair->task, Clock::now() + 60s));
    paused->Signal();
    const auto ended = Ended(2);
    ASSERT_EQ(ended.size(), 2u);
    EXPECT_NE(ended[0].get(), c.raw);
    EXPECT_NE(ended[1].get(), c.raw);
    EXPECT_EQ(kept->ParkedCount(), 1u);

    // The tree runs again: its signal lowered, its new kept connections stay.
    paused->Lower();
    Pair d(paused);
    ASSERT_TRUE(kept->Park(d.task, Clock::now() + 60s));
    d.Send();
    auto ready = WaitReady(*kept);
    EXPECT_EQ(ready.get(), d.raw);
}

TEST_F(KeptConnectionsTest, ClosingHandsOutEveryConnectionAndRefusesMore) {
    Pair a, b;
    ASSERT_TRUE(kept->Park(a.task, Clock::now() + 60s));
    ASSERT_TRUE(kept->Park(b.task, Clock::now() + 60s));
    auto waiter = std::async(std::launch::async, [&] { return kept->Wait(60s); });
    kept->Close();
    ASSERT_EQ(waiter.wait_for(10s), std::future_status::ready);
    KeptConnections::Turn turn = waiter.get();
    EXPECT_TRUE(turn.leave);
    EXPECT_EQ(turn.ended.size(), 2u);
    Pair late;
    EXPECT_FALSE(kept->Park(late.task, Clock::now() + 60s));
    EXPECT_TRUE(late.task);   // still the caller's to close
    EXPECT_TRUE(kept->Wait(60s).leave);
}

TEST_F(KeptConnectionsTest, AWaiterAsleepWakesForAnEarlierDeadline) {
    // Nothing parked: the waiter sleeps for its whole idle time...
    auto waiter = std::async(std::launch::async, [&] { return kept->Wait(60s); });
    ASSERT_TRUE([&] {
        for (int i = 0; i < 1000 && kept->WaitingCount() == 0; ++i) std::this_thread::sleep_for(2ms);
        return kept->WaitingCount() == 1;
    }());
    // ...unless a connection comes whose wait ends sooner.
    Pair quiet;
    ASSERT_TRUE(kept->Park(quiet.task, Clock::now() + 50ms));
    ASSERT_EQ(waiter.wait_for(20s), std::future_status::ready);
    KeptConnections::Turn turn = waiter.get();
    ASSERT_EQ(turn.ended.size(), 1u);
    EXPECT_EQ(turn.ended[0].get(), quiet.raw);
}

TEST_F(KeptConnectionsTest, WhoMayLeaveAndWhenAWaiterIsNeeded) {
    // Nothing parked: an idle waiter may go.
    EXPECT_TRUE(kept->Wait(20ms).leave);

    // The only waiter does not leave connections unwatched: it stays past its idle time.
    Pair a, b;
    ASSERT_TRUE(kept->Park(a.task, Clock::now() + 60s));
    ASSERT_TRUE(kept->Park(b.task, Clock::now() + 60s));
    EXPECT_TRUE(kept->NeedsWaiter());   // no worker counted yet
    kept->JoinAnyway();
    auto waiter = std::async(std::launch::async, [&] { return kept->Wait(20ms); });
    EXPECT_EQ(waiter.wait_for(300ms), std::future_status::timeout);
    a.Send();
    ASSERT_EQ(waiter.wait_for(20s), std::future_status::ready);
    KeptConnections::Turn turn = waiter.get();
    EXPECT_EQ(turn.ready.get(), a.raw);
    EXPECT_FALSE(turn.leave);
    // Its worker serves a: it comes back for b soon, unless it waits in the system.
    EXPECT_FALSE(kept->NeedsWaiter());
    kept->BeginBlocked();
    EXPECT_TRUE(kept->NeedsWaiter());
    kept->EndBlocked();
}

TEST_F(KeptConnectionsTest, TheWorkersAreCountedUpToTheShardsShare) {
    EXPECT_TRUE(kept->Join(2));
    EXPECT_TRUE(kept->Join(2));
    EXPECT_FALSE(kept->Join(2));
    kept->JoinAnyway();                 // started for the parked ones while all waited
    EXPECT_TRUE(kept->LeaveIfMore(2));  // the first back ends
    EXPECT_FALSE(kept->LeaveIfMore(2));
    EXPECT_EQ(kept->WorkerCount(), 2);
}

TEST(KeptConnectionsEndTest, WhatIsLeftAtTheEndLeavesItsConnectionList) {
    auto list = std::make_shared<ConnectionList>();
    {
        auto kept = KeptConnections::Create();
        ASSERT_TRUE(kept);
        Pair a(nullptr, list);
        ASSERT_TRUE(kept->Park(a.task, Clock::now() + 60s));
        EXPECT_EQ(list->Count(), 1u);
    }
    EXPECT_EQ(list->Count(), 0u);
}

}  // namespace
}  // namespace sorvane
