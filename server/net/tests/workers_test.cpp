// The worker pool: accepting workers, their park time, clean-up of a served task,
// priorities; the connection list and the abort signal.
#include "server/net/Workers.h"

#include "platform/process/ThreadPriority.h"
#include "platform/process/ThreadWaits.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace sorvane {
namespace {

using namespace std::chrono_literals;

// Waits (without a timing assertion) until pred holds or 10 s have passed.
template <typename Pred>
bool Eventually(Pred pred) {
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// The gate of a test pool (WorkerPool::SetRunLimit), counted for one core.
struct GateSettings {
    unsigned perCore = 0;   // 0: no gate
    unsigned extra = 0;     // places a long hold gives
    std::chrono::microseconds longHold{};
    unsigned shardedPerCore = 0;
    int shards = 1;         // the connections come to the first; the others are other ports
};

// A listening socket on a free loopback port, and a pool whose admission lists every
// connection in one list (at `priority`).
class AcceptingPool {
public:
    explicit AcceptingPool(WorkerHooks hooks, std::chrono::milliseconds parkTime = 30s,
                           GateSettings gate = {})
        : pool(std::move(hooks), parkTime) {
        pool.SetRunLimit(gate.perCore, 1, gate.extra, gate.longHold, gate.shardedPerCore);
        for (int shard = 0; shard < gate.shards; ++shard) {
            platform::UniqueFd listening(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
            sockaddr_in local{};
            local.sin_family = AF_INET;
            local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            EXPECT_EQ(::bind(listening.get(), reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
            EXPECT_EQ(::listen(listening.get(), 64), 0);
            socket->shards.emplace_back().fd = listening.get();
            if (shard > 0) {
                socket->moreFds.push_back(std::move(listening));
                continue;
            }
            socklen_t length = sizeof local;
            ::getsockname(listening.get(), reinterpret_cast<sockaddr*>(&local), &length);
            port = ntohs(local.sin_port);
            socket->fd = std::move(listening);
        }
        pool.SetAdmitter([this](ListenSocket&, RouteCache&, platform::UniqueFd connection,
                                std::uint32_t, int* chosen) {
            auto task = std::make_unique<ConnectionTask>();
            task->socket = std::move(connection);
            task->treeId = 1;
            task->connections = list;
            list->Append(*task);
            *chosen = priority.load();
            return task;
        });
        EXPECT_EQ(pool.StartAcceptors(socket), 0);
    }

    // Connects; the client end.
    platform::UniqueFd Connect() const {
        platform::UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in peer{};
        peer.sin_family = AF_INET;
        peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        peer.sin_port = htons(static_cast<std::uint16_t>(port));
        EXPECT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&peer), sizeof peer), 0);
        return client;
    }
    // Reads until the server closes.
    static std::string ReadAll(int fd) {
        std::string received;
        char buffer[256];
        for (;;) {
            ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) return received;
            received.append(buffer, static_cast<std::size_t>(n));
        }
    }

    std::shared_ptr<ConnectionList> list = std::make_shared<ConnectionList>();
    std::shared_ptr<ListenSocket> socket = std::make_shared<ListenSocket>();
    std::atomic<int> priority{0};
    int port = 0;
    WorkerPool pool;   // last: its workers end before the socket and the list go
};

void SendReply(ConnectionTask& task, const std::string& reply) {
    EXPECT_EQ(::send(task.socket.get(), reply.data(), reply.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(reply.size()));
}

TEST(WorkerPoolTest, WaitingWorkersServeOneConnectionAfterTheOther) {
    std::mutex lock;
    std::set<std::thread::id> threads;
    WorkerHooks hooks;
    hooks.serve = [&](ConnectionTask& task) {
        {
            std::lock_guard guard(lock);
            threads.insert(std::this_thread::get_id());
        }
        SendReply(task, "served");
        return true;
    };
    AcceptingPool accepting(hooks);
    for (int i = 0; i < 20; ++i) {
        platform::UniqueFd client = accepting.Connect();
        EXPECT_EQ(AcceptingPool::ReadAll(client.get()), "served");
        // The client sees the end before the worker is back in accept(): wait for that,
        // or the next connection could rightly find only the other one waiting.
        ASSERT_TRUE(Eventually([&] {
            return accepting.socket->shards[0].waiting.load() ==
                   static_cast<int>(accepting.pool.LiveCount());
        }));
    }
    // The first connection takes the one waiting worker, which starts a second; from
    // then on the two take turns: the pool does not grow with the connections.
    std::lock_guard guard(lock);
    EXPECT_LE(threads.size(), 2u);
    EXPECT_LE(accepting.pool.LiveCount(), 2u);
}

TEST(WorkerPoolTest, CleanUpClosesTheSocketUnlistsAndCountsTheEnd) {
    std::atomic<int> started{0}, ended{0};
    std::atomic<std::size_t> listedWhileServing{0};
    std::shared_ptr<ConnectionList> list;
    WorkerHooks hooks;
    hooks.serve = [&](ConnectionTask& task) {
        listedWhileServing = task.connections->Count();
        SendReply(task, "served");
        return true;
    };
    hooks.connectionStarted = [&] { ++started; };
    hooks.connectionEnded = [&] {
        // The socket is closed and the task unlisted before the end is counted.
        EXPECT_EQ(list->Count(), 0u);
        ++ended;
    };
    AcceptingPool accepting(hooks);
    list = accepting.list;
    platform::UniqueFd client = accepting.Connect();
    EXPECT_EQ(AcceptingPool::ReadAll(client.get()), "served");   // and then the end
    ASSERT_TRUE(Eventually([&] { return ended.load() == 1; }));
    EXPECT_EQ(started.load(), 1);
    EXPECT_EQ(listedWhileServing.load(), 1u);
}

TEST(WorkerPoolTest, WaitingWorkerEndsAfterItsParkTimeButNeverTheLast) {
    WorkerHooks hooks;
    hooks.serve = [](ConnectionTask& task) {
        SendReply(task, "x");
        return true;
    };
    AcceptingPool accepting(hooks, 50ms);
    platform::UniqueFd client = accepting.Connect();
    EXPECT_EQ(AcceptingPool::ReadAll(client.get()), "x");
    // Two waited after the connection; one gives up, the shard's last stays.
    ASSERT_TRUE(Eventually([&] { return accepting.pool.LiveCount() == 1; }));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(accepting.pool.LiveCount(), 1u);
    EXPECT_EQ(accepting.socket->shards[0].waiting.load(), 1);
    client = accepting.Connect();
    EXPECT_EQ(AcceptingPool::ReadAll(client.get()), "x");
}

// Every worker that ends, after its park time or at the end of the pool, runs the
// ending hook once on its own thread (where the server frees the thread's context).
TEST(WorkerPoolTest, EveryEndingWorkerRunsTheEndingHookOnItsOwnThread) {
    std::mutex lock;
    std::set<std::thread::id> serving, ending;
    int endings = 0;
    WorkerHooks hooks;
    hooks.serve = [&](ConnectionTask& task) {
        {
            std::lock_guard guard(lock);
            serving.insert(std::this_thread::get_id());
        }
        SendReply(task, "x");
        return true;
    };
    hooks.workerEnding = [&] {
        std::lock_guard guard(lock);
        ending.insert(std::this_thread::get_id());
        ++endings;
    };
    AcceptingPool accepting(hooks, 50ms);
    platform::UniqueFd client = accepting.Connect();
    EXPECT_EQ(AcceptingPool::ReadAll(client.get()), "x");
    ASSERT_TRUE(Eventually([&] { return accepting.pool.LiveCount() == 1; }));
    ASSERT_TRUE(Eventually([&] {
        std::lock_guard guard(lock);
        return endings >= 1;
    }));
    accepting.pool.EndAll();
    ASSERT_TRUE(accepting.pool.WaitAllEnded(std::chrono::steady_clock::now() + 10s));
    std::lock_guard guard(lock);
    EXPECT_EQ(static_cast<std::size_t>(endings), ending.size()) << "a thread ran the hook twice";
    EXPECT_EQ(ending.count(std::this_thread::get_id()), 0u);
    EXPECT_GE(endings, 2);   // the one that gave up waiting and the shard's last
    for (const auto& id : serving) EXPECT_EQ(ending.count(id), 1u) << "a serving worker ended without the hook";
}

TEST(WorkerPoolTest, AbortedConnectionEndsItsWorkerInsteadOfWaiting) {
    std::atomic<int> servedByAnEarlierServer{0};
    WorkerHooks hooks;
    hooks.serve = [&](ConnectionTask&) {
        thread_local int servedHere = 0;
        if (++servedHere > 1) ++servedByAnEarlierServer;
        return false;
    };
    AcceptingPool accepting(hooks);
    for (int i = 0; i < 3; ++i) {
        platform::UniqueFd client = accepting.Connect();
        EXPECT_EQ(AcceptingPool::ReadAll(client.get()), "");
    }
    ASSERT_TRUE(Eventually([&] { return accepting.list->Count() == 0; }));
    ASSERT_TRUE(Eventually([&] { return accepting.pool.LiveCount() == 1; }));
    EXPECT_EQ(servedByAnEarlierServer.load(), 0);   // each served one and ended
}

// Workers that serve by holding each connection until Release, then replying "late";
// with markWait, the hold counts as a wait in the system (platform::ThreadWait). While
// hold is false they reply "quick" at once instead.
class HeldConnections {
public:
    WorkerHooks Hooks(bool markWait = false) {
        WorkerHooks hooks;
        hooks.serve = [this, markWait](ConnectionTask& task) {
            if (!hold) {
                SendReply(task, "quick");
                return true;
            }
            {
                std::lock_guard guard(lock);
                starts.push_back(std::chrono::steady_clock::now());
            }
            ++serving;
            {
                std::optional<platform::ThreadWait> waiting;
                if (markWait) waiting.emplace();
                std::unique_lock guard(lock);
                release.wait(guard, [this] { return released; });
            }
            SendReply(task, "late");
            return true;
        };
        return hooks;
    }
    void Release() {
        {
            std::lock_guard guard(lock);
            released = true;
        }
        release.notify_all();
    }
    // When the held connection number `index` (from 0) began to be served.
    std::chrono::steady_clock::time_point StartOf(std::size_t index) {
        std::lock_guard guard(lock);
        return starts.at(index);
    }
    std::atomic<int> serving{0};
    std::atomic<bool> hold{true};

private:
    std::mutex lock;
    std::condition_variable release;
    bool released = false;
    std::vector<std::chrono::steady_clock::time_point> starts;
};

TEST(WorkerPoolTest, BusyWorkersGetNewThreadsAndEndAllEndsThemAll) {
    HeldConnections held;
    AcceptingPool accepting(held.Hooks());
    std::vector<platform::UniqueFd> clients;
    for (int i = 0; i < 8; ++i) clients.push_back(accepting.Connect());
    ASSERT_TRUE(Eventually([&] { return held.serving.load() == 8; }));
    // Eight serving and one waiting for the next connection.
    EXPECT_TRUE(Eventually([&] { return accepting.pool.LiveCount() == 9; }));
    EXPECT_EQ(accepting.list->Count(), 8u);
    held.Release();
    for (auto& client : clients) EXPECT_EQ(AcceptingPool::ReadAll(client.get()), "late");
    ASSERT_TRUE(Eventually([&] { return accepting.list->Count() == 0; }));
    accepting.pool.EndAll();
    EXPECT_TRUE(accepting.pool.WaitAllEnded(std::chrono::steady_clock::now() + 10s));
    EXPECT_FALSE(accepting.socket->IsOpen());
}

TEST(WorkerPoolTest, WorkersBeyondTheSpareOnesEndWithTheirConnections) {
    HeldConnections held;
    AcceptingPool accepting(held.Hooks());   // parks for 30 s: no worker ends of idleness here
    static_assert(WorkerPool::kMaxWaiting < 12, "more connections than spare workers");
    std::vector<platform::UniqueFd> clients;
    for (int i = 0; i < 12; ++i) clients.push_back(accepting.Connect());
    ASSERT_TRUE(Eventually([&] { return held.serving.load() == 12; }));
    held.Release();
    for (auto& client : clients) EXPECT_EQ(AcceptingPool::ReadAll(client.get()), "late");
    // The twelve do not all go back to wait: beyond the shard's spare ones they end.
    EXPECT_TRUE(Eventually([&] {
        return accepting.pool.LiveCount() <= static_cast<std::size_t>(WorkerPool::kMaxWaiting) &&
               accepting.socket->shards[0].waiting.load() == static_cast<int>(accepting.pool.LiveCount());
    })) << accepting.pool.LiveCount();
    EXPECT_GE(accepting.socket->shards[0].waiting.load(), 1);
}

// A pool with a run limit: two places (two a core, one core) on the one shard.
// A pool with a run limit and no watch, one core: the places of the shard the
// connections come to.
struct PlacesCase {
    const char* name;
    GateSettings gate;
    int places;
};

void PrintTo(const PlacesCase& row, std::ostream* out) { *out << row.name; }

class GatedPlacesTest : public ::testing::TestWithParam<PlacesCase> {};

TEST_P(GatedPlacesTest, ConnectionsBeyondThePlacesWaitInTheQueue) {
    const PlacesCase& row = GetParam();
    HeldConnections held;
    AcceptingPool accepting(held.Hooks(), 30s, row.gate);
    const std::shared_ptr<void> releaseAtEnd(nullptr, [&](void*) { held.Release(); });
    std::vector<platform::UniqueFd> clients;
    for (int i = 0; i < 6; ++i) clients.push_back(accepting.Connect());
    ASSERT_TRUE(Eventually([&] { return held.serving.load() == row.places; }));
    // The others stay in the kernel's queue: no other worker takes one, however long.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(held.serving.load(), row.places);
    EXPECT_EQ(accepting.list->Count(), static_cast<std::size_t>(row.places));
    const std::size_t most = static_cast<std::size_t>(row.places * row.gate.shards) + WorkerPool::kMaxWaiting;
    EXPECT_LE(accepting.pool.LiveCount(), most);
    held.Release();
    for (auto& client : clients) EXPECT_EQ(AcceptingPool::ReadAll(client.get()), "late");
    EXPECT_EQ(held.serving.load(), 6);
    ASSERT_TRUE(Eventually([&] { return accepting.list->Count() == 0; }));
    EXPECT_LE(accepting.pool.LiveCount(), most);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, GatedPlacesTest,
    ::testing::Values(PlacesCase{"TwoACore", {.perCore = 2}, 2},
                      PlacesCase{"OneACore", {.perCore = 1, .shardedPerCore = 2}, 1},
                      // Several sockets of one port: each shard's places count apart.
                      PlacesCase{"SeveralSocketsTwoACore", {.perCore = 1, .shardedPerCore = 2, .shards = 2}, 2}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(GatedWorkerPoolTest, AWorkerWaitingInTheSystemGivesUpItsPlace) {
    HeldConnections held;
    AcceptingPool accepting(held.Hooks(true), 30s, {.perCore = 1, .extra = 1, .longHold = 5ms});
    std::vector<platform::UniqueFd> clients;
    // Every connection has its worker at once, though one runs at a time.
    for (int i = 0; i < 8; ++i) clients.push_back(accepting.Connect());
    ASSERT_TRUE(Eventually([&] { return held.serving.load() == 8; }));
    EXPECT_EQ(accepting.list->Count(), 8u);
    held.Release();
    for (auto& client : clients) EXPECT_EQ(AcceptingPool::ReadAll(client.get()), "late");
    ASSERT_TRUE(Eventually([&] { return accepting.list->Count() == 0; }));
    // Back at the gate, beyond the spare ones they end.
    EXPECT_TRUE(Eventually([&] {
        return accepting.pool.LiveCount() <= 1u + WorkerPool::kMaxWaiting;
    })) << accepting.pool.LiveCount();
    // A connection after the wave is still taken.
    platform::UniqueFd late = accepting.Connect();
    EXPECT_EQ(AcceptingPool::ReadAll(late.get()), "late");
    accepting.pool.EndAll();
    EXPECT_TRUE(accepting.pool.WaitAllEnded(std::chrono::steady_clock::now() + 10s));
}

TEST(GatedWorkerPoolTest, ClosingTheSocketEndsTheWorkersAtTheGate) {
    HeldConnections held;
    // A long hold far off: the worker watching at the gate has no reason to wake but
    // the socket's end.
    AcceptingPool accepting(held.Hooks(), 30s, {.perCore = 1, .extra = 1, .longHold = 30s});
    platform::UniqueFd first = accepting.Connect();
    ASSERT_TRUE(Eventually([&] { return held.serving.load() == 1; }));
    ASSERT_TRUE(Eventually([&] { return accepting.pool.LiveCount() == 2; }));   // and the watcher
    accepting.socket->Close();
    held.Release();
    EXPECT_EQ(AcceptingPool::ReadAll(first.get()), "late");
    EXPECT_TRUE(accepting.pool.WaitAllEnded(std::chrono::steady_clock::now() + 10s));
}

// One place with a watch: a worker that holds its place serving one connection for
// longer than the long hold lets one more through, not before, and one more only.
struct LongHoldCase {
    const char* name;
    bool quickFirst;   // a connection served at once first: the watcher waits idle
};

void PrintTo(const LongHoldCase& row, std::ostream* out) { *out << row.name; }

class GatedLongHoldTest : public ::testing::TestWithParam<LongHoldCase> {};

TEST_P(GatedLongHoldTest, AHeldPlaceLetsOneMoreInAfterTheLongHoldOnly) {
    constexpr auto kLongHold = 300ms;
    HeldConnections held;
    AcceptingPool accepting(held.Hooks(), 30s, {.perCore = 1, .extra = 1, .longHold = kLongHold});
    // Released before the pool ends, also when an assertion leaves early.
    const std::shared_ptr<void> releaseAtEnd(nullptr, [&](void*) { held.Release(); });
    if (GetParam().quickFirst) {
        held.hold = false;
        platform::UniqueFd quick = accepting.Connect();
        EXPECT_EQ(AcceptingPool::ReadAll(quick.get()), "quick");
        // Past the long hold of that connection: nobody serves, the watcher waits untimed.
        std::this_thread::sleep_for(2 * kLongHold);
        held.hold = true;
    }
    const auto connected = std::chrono::steady_clock::now();
    std::vector<platform::UniqueFd> clients;
    for (int i = 0; i < 6; ++i) clients.push_back(accepting.Connect());
    ASSERT_TRUE(Eventually([&] { return held.serving.load() == 2; })) << held.serving.load();
    // The second was let in only once the first had held its place that long.
    EXPECT_GE(held.StartOf(1) - connected, kLongHold);
    // Both hold long now, but the watch gives one place more, no other.
    std::this_thread::sleep_for(3 * kLongHold);
    EXPECT_EQ(held.serving.load(), 2);
    EXPECT_EQ(accepting.list->Count(), 2u);
    held.Release();
    for (auto& client : clients) EXPECT_EQ(AcceptingPool::ReadAll(client.get()), "late");
    EXPECT_EQ(held.serving.load(), 6);
    ASSERT_TRUE(Eventually([&] { return accepting.list->Count() == 0; }));
    EXPECT_LE(accepting.pool.LiveCount(), 2u + WorkerPool::kMaxWaiting);
}

INSTANTIATE_TEST_SUITE_P(Rows, GatedLongHoldTest,
                         ::testing::Values(LongHoldCase{"FromTheFirstConnection", false},
                                           LongHoldCase{"AfterTheWatcherWaitedIdle", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(WorkerPoolTest, ClosingTheSocketEndsItsWaitingWorkers) {
    WorkerHooks hooks;
    hooks.serve = [](ConnectionTask&) { return true; };
    AcceptingPool accepting(hooks);
    ASSERT_TRUE(Eventually([&] { return accepting.pool.LiveCount() == 1; }));
    accepting.socket->Close();
    EXPECT_TRUE(accepting.pool.WaitAllEnded(std::chrono::steady_clock::now() + 10s));
}

TEST(WorkerPoolTest, ATreesPriorityLastsForItsConnectionOnly) {
    if (platform::BaseNiceValue() + 5 > 19) {
        GTEST_SKIP() << "started at nice " << platform::BaseNiceValue() << ": no room to lower";
    }
    std::mutex lock;
    std::vector<int> seen;
    WorkerHooks hooks;
    hooks.serve = [&](ConnectionTask& task) {
        {
            std::lock_guard guard(lock);
            seen.push_back(platform::GetCurrentThreadPriority());
        }
        SendReply(task, "p");
        return true;
    };
    AcceptingPool accepting(hooks);
    accepting.priority = platform::THREAD_PRIORITY_BELOW_NORMAL;
    platform::UniqueFd client = accepting.Connect();
    EXPECT_EQ(AcceptingPool::ReadAll(client.get()), "p");
    accepting.priority = platform::THREAD_PRIORITY_NORMAL;
    for (int i = 0; i < 4; ++i) {
        client = accepting.Connect();
        EXPECT_EQ(AcceptingPool::ReadAll(client.get()), "p");
    }
    // Whichever worker takes them, the later connections run at normal priority again
    // (restored, or served by a thread that never lowered its own).
    std::lock_guard guard(lock);
    ASSERT_EQ(seen.size(), 5u);
    EXPECT_EQ(seen[0], platform::THREAD_PRIORITY_BELOW_NORMAL);
    for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_EQ(seen[i], platform::THREAD_PRIORITY_NORMAL) << i;
}

// Workers that answer each byte a client sends with the same byte and keep the
// connection (a byte 'q' is answered and closes it), as ServeConnection does with a kept
// connection: the task is marked parked, and waits for its next byte off the thread.
class EchoKept {
public:
    WorkerHooks Hooks() {
        WorkerHooks hooks;
        hooks.serve = [this](ConnectionTask& task) {
            ++serves;
            if (task.kept.resumed) ++resumed;
            task.kept.resumed = false;
            char byte = 0;
            pollfd wanted{task.socket.get(), POLLIN, 0};
            if (::poll(&wanted, 1, 10000) != 1 || ::recv(task.socket.get(), &byte, 1, 0) != 1) return true;
            if (byte == 'w') {
                // Held until Release, as a wait in the system.
                platform::ThreadWait waiting;
                ++holding;
                std::unique_lock guard(lock);
                release.wait(guard, [this] { return released; });
            }
            SendReply(task, std::string(1, byte));
            if (byte != 'q' && task.kept.mayPark) {
                task.kept.parked = true;
                task.kept.until = std::chrono::steady_clock::now() + keepFor;
            }
            return true;
        };
        hooks.connectionStarted = [this] { ++started; };
        hooks.connectionEnded = [this] { ++ended; };
        return hooks;
    }
    void Release() {
        {
            std::lock_guard guard(lock);
            released = true;
        }
        release.notify_all();
    }
    std::chrono::milliseconds keepFor{30000};
    std::atomic<int> serves{0}, resumed{0}, started{0}, ended{0}, holding{0};

private:
    std::mutex lock;
    std::condition_variable release;
    bool released = false;
};

// Sends one byte and reads the echo; false when none came within `limit`.
bool Exchange(int fd, char byte, int limitMs = 20000) {
    if (::send(fd, &byte, 1, MSG_NOSIGNAL) != 1) return false;
    pollfd ready{fd, POLLIN, 0};
    char back = 0;
    return ::poll(&ready, 1, limitMs) == 1 && ::recv(fd, &back, 1, 0) == 1 && back == byte;
}

class KeptWorkerPoolTest : public ::testing::TestWithParam<unsigned> {};

// Fifty kept connections between their requests hold a few threads, not fifty; each is
// served again for each request; counted once from its start to its close; and the
// pool's end closes those still kept.
TEST_P(KeptWorkerPoolTest, IdleKeptConnectionsHoldNoThreads) {
    EchoKept echo;
    AcceptingPool accepting(echo.Hooks(), 30s, {.perCore = GetParam()});
    constexpr int kClients = 50;
    std::vector<platform::UniqueFd> clients;
    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < kClients; ++i) {
            if (round == 0) clients.push_back(accepting.Connect());
            const char byte = static_cast<char>('a' + round);
            ASSERT_EQ(::send(clients[i].get(), &byte, 1, MSG_NOSIGNAL), 1);
            char back = 0;
            ASSERT_EQ(::recv(clients[i].get(), &back, 1, 0), 1);
            EXPECT_EQ(back, byte);
        }
    }
    EXPECT_EQ(echo.serves.load(), 3 * kClients);
    EXPECT_EQ(echo.resumed.load(), 2 * kClients);
    ASSERT_TRUE(Eventually([&] { return accepting.socket->shards[0].kept->ParkedCount() == kClients; }));
    // Spares at the gate and in accept(), a few waiting for the kept ones: far from one
    // thread a connection.
    EXPECT_LT(accepting.pool.LiveCount(), static_cast<std::size_t>(kClients / 2));
    EXPECT_EQ(accepting.list->Count(), static_cast<std::size_t>(kClients));   // still counted
    EXPECT_EQ(echo.started.load(), kClients);
    EXPECT_EQ(echo.ended.load(), 0);

    // One says goodbye: closed, unlisted and counted ended.
    ASSERT_EQ(::send(clients[0].get(), "q", 1, MSG_NOSIGNAL), 1);
    EXPECT_EQ(AcceptingPool::ReadAll(clients[0].get()), "q");
    ASSERT_TRUE(Eventually([&] { return echo.ended.load() == 1; }));
    EXPECT_EQ(accepting.list->Count(), static_cast<std::size_t>(kClients - 1));

    accepting.pool.EndAll();
    for (int i = 1; i < kClients; ++i) EXPECT_EQ(AcceptingPool::ReadAll(clients[i].get()), "");
    EXPECT_TRUE(accepting.pool.WaitAllEnded(std::chrono::steady_clock::now() + 10s));
    EXPECT_EQ(echo.ended.load(), kClients);
    EXPECT_EQ(accepting.list->Count(), 0u);
}

// A kept connection left quiet closes at its time, with nothing sent.
TEST_P(KeptWorkerPoolTest, AQuietKeptConnectionClosesAtItsTime) {
    EchoKept echo;
    echo.keepFor = 100ms;
    AcceptingPool accepting(echo.Hooks(), 30s, {.perCore = GetParam()});
    platform::UniqueFd client = accepting.Connect();
    ASSERT_EQ(::send(client.get(), "a", 1, MSG_NOSIGNAL), 1);
    EXPECT_EQ(AcceptingPool::ReadAll(client.get()), "a");
    ASSERT_TRUE(Eventually([&] { return echo.ended.load() == 1; }));
    EXPECT_EQ(accepting.list->Count(), 0u);
}

// Workers serving kept connections all wait in the system at once: the connections still
// parked are not left without a worker to notice their next request.
TEST_P(KeptWorkerPoolTest, ParkedConnectionsAreWatchedWhileTheirWorkersWait) {
    EchoKept echo;
    AcceptingPool accepting(echo.Hooks(), 30s, {.perCore = GetParam()});
    constexpr int kHeld = 5;
    std::vector<platform::UniqueFd> clients;
    for (int i = 0; i <= kHeld; ++i) {
        clients.push_back(accepting.Connect());
        ASSERT_TRUE(Exchange(clients.back().get(), 'a'));
    }
    ASSERT_TRUE(Eventually([&] {
        return accepting.socket->shards[0].kept->ParkedCount() == static_cast<std::size_t>(kHeld + 1);
    }));
    // More held requests than workers were waiting for the kept connections.
    for (int i = 0; i < kHeld; ++i) ASSERT_EQ(::send(clients[i].get(), "w", 1, MSG_NOSIGNAL), 1);
    ASSERT_TRUE(Eventually([&] { return echo.holding.load() == kHeld; }));
    EXPECT_TRUE(Exchange(clients[kHeld].get(), 'b', 10000)) << "the last kept connection was not served";
    echo.Release();
    for (int i = 0; i < kHeld; ++i) {
        char back = 0;
        EXPECT_EQ(::recv(clients[i].get(), &back, 1, 0), 1);
        EXPECT_EQ(back, 'w');
    }
}

INSTANTIATE_TEST_SUITE_P(Gates, KeptWorkerPoolTest, ::testing::Values(0u, 2u),
                         [](const ::testing::TestParamInfo<unsigned>& info) {
                             return info.param == 0 ? std::string("NoRunLimit") : std::string("TwoPlaces");
                         });

TEST(ConnectionListTest, WaitEmptyWakesWhenTheLastTaskLeaves) {
    auto list = std::make_shared<ConnectionList>();
    ConnectionTask first, second;
    list->Append(first);
    list->Append(second);
    list->Append(first);   // already listed: no second entry
    EXPECT_EQ(list->Count(), 2u);
    std::thread remover([&] {
        std::this_thread::sleep_for(20ms);
        list->Remove(first);
        list->Remove(second);
        list->Remove(second);   // not listed any more: nothing happens
    });
    EXPECT_TRUE(list->WaitEmpty(std::chrono::steady_clock::now() + 10s));
    remover.join();
    EXPECT_EQ(list->Count(), 0u);
    EXPECT_FALSE(first.listed);
}

// A task on one end of a socket pair, from a peer address; the other end is kept to see
// whether the list shut the task's socket down.
struct PairedTask {
    explicit PairedTask(std::uint32_t peer, bool requestRead = false) {
        int ends[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
        task.socket.reset(ends[0]);
        client.reset(ends[1]);
        task.peerAddress = peer;
        if (requestRead) task.requestRead.set();
    }
    // True when the task's side was shut down: the client reads the end at once.
    bool ShutDown() const {
        pollfd readable{client.get(), POLLIN, 0};
        char byte;
        return ::poll(&readable, 1, 0) == 1 && ::recv(client.get(), &byte, 1, MSG_DONTWAIT) == 0;
    }
    ConnectionTask task;
    platform::UniqueFd client;
};

using Admission = ConnectionList::Admission;
constexpr std::uint32_t kAddressA = 0x0100007f;
constexpr std::uint32_t kAddressB = 0x0200007f;

TEST(ConnectionListTest, OneAddressHoldsAtMostItsShare) {
    ConnectionList list;
    PairedTask first(kAddressA), second(kAddressA), third(kAddressA), other(kAddressB);
    EXPECT_EQ(list.TryAdmit(first.task, 10, 2), Admission::Listed);
    EXPECT_EQ(list.TryAdmit(second.task, 10, 2), Admission::Listed);
    EXPECT_EQ(list.TryAdmit(third.task, 10, 2), Admission::AddressFull);
    EXPECT_EQ(list.TryAdmit(other.task, 10, 2), Admission::Listed);
    // A connection that ends gives its address a place again.
    list.Remove(first.task);
    EXPECT_EQ(list.TryAdmit(third.task, 10, 2), Admission::Listed);
    EXPECT_EQ(list.Count(), 3u);
    EXPECT_FALSE(second.ShutDown());
}

TEST(ConnectionListTest, NoShareWithoutALimit) {
    ConnectionList list;
    std::vector<std::unique_ptr<PairedTask>> tasks;
    for (int i = 0; i < 5; ++i) {
        tasks.push_back(std::make_unique<PairedTask>(kAddressA));
        EXPECT_EQ(list.TryAdmit(tasks.back()->task, 10, 0), Admission::Listed);
    }
}

TEST(ConnectionListTest, FullTreeDropsTheOldestConnectionStillWaitingForItsRequest) {
    ConnectionList list;
    PairedTask answering(kAddressA, /*requestRead=*/true), waitingOld(kAddressB), waitingNew(kAddressB);
    PairedTask newcomer(kAddressA), another(kAddressA), last(kAddressA);
    ASSERT_EQ(list.TryAdmit(answering.task, 3, 0), Admission::Listed);
    ASSERT_EQ(list.TryAdmit(waitingOld.task, 3, 0), Admission::Listed);
    ASSERT_EQ(list.TryAdmit(waitingNew.task, 3, 0), Admission::Listed);

    // Full: the oldest that has not sent its request goes, never the one being answered.
    EXPECT_EQ(list.TryAdmit(newcomer.task, 3, 0), Admission::Listed);
    EXPECT_FALSE(answering.ShutDown());
    EXPECT_TRUE(waitingOld.ShutDown());
    EXPECT_FALSE(waitingNew.ShutDown());
    // A dropped connection holds no place while its worker lets go of it.
    newcomer.task.requestRead.set();
    EXPECT_EQ(list.TryAdmit(another.task, 3, 0), Admission::Listed);
    EXPECT_TRUE(waitingNew.ShutDown());
    another.task.requestRead.set();
    // Every place is taken by a request in progress now.
    EXPECT_EQ(list.TryAdmit(last.task, 3, 0), Admission::TreeFull);
    EXPECT_FALSE(last.ShutDown());
    list.Remove(waitingOld.task);
    list.Remove(waitingNew.task);
    EXPECT_EQ(list.Count(), 3u);
    EXPECT_EQ(list.TryAdmit(last.task, 3, 0), Admission::TreeFull);
}

TEST(ConnectionListTest, NoLimitAdmitsNothing) {
    ConnectionList list;
    PairedTask task(kAddressA);
    EXPECT_EQ(list.TryAdmit(task.task, 0, 0), Admission::TreeFull);
    EXPECT_EQ(list.TryAdmit(task.task, -1, 0), Admission::TreeFull);
    EXPECT_EQ(list.Count(), 0u);
}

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
