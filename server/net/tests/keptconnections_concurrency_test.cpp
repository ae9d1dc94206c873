// Many kept connections going back and forth between the worker pool and its poller
// while their tree's kept signal is raised and lowered from another thread, then the
// pool's end; run under ThreadSanitizer.
#include "server/net/Workers.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <thread>
#include <vector>

namespace sorvane {
namespace {

using namespace std::chrono_literals;

// Echoes single bytes between six client threads and a WorkerPool listening on a loopback port,
// then checks that the counts add up. A client's byte reaches the serve hook, which sends it back
// and marks the task parked until the next byte arrives. All tasks share one closeKept signal,
// which a controller thread keeps raising and lowering, so a connection may close under a client
// at any moment and the client must reconnect. Clients and controller are joined before EndAll,
// and the started and ended counters are compared after the pool has finished.
class KeptPoolConcurrency : public ::testing::TestWithParam<unsigned> {
protected:
    void SetUp() override {
        socket->fd.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The port is still zero here, so the kernel picks a free one and getsockname reads it
        // back below.
        ASSERT_EQ(::bind(socket->fd.get(), reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
        ASSERT_EQ(::listen(socket->fd.get(), 256), 0);
        socklen_t length = sizeof local;
        ::getsockname(socket->fd.get(), reinterpret_cast<sockaddr*>(&local), &length);
        port = ntohs(local.sin_port);
        socket->shards.emplace_back().fd = socket->fd.get();
        ASSERT_TRUE(closeKept);
    }

    // Answers each byte with itself and keeps the connection for the next.
    WorkerHooks Hooks() {
        WorkerHooks hooks;
        hooks.serve = [](ConnectionTask& task) {
            task.kept.resumed = false;
            char byte = 0;
            pollfd wanted{task.socket.get(), POLLIN, 0};
            // A timeout, an error or the client's close (recv gives 0) leaves here with parked
            // unset; only a completed echo goes on to ask for parking.
            if (::poll(&wanted, 1, 20000) != 1 || ::recv(task.socket.get(), &byte, 1, 0) != 1) return true;
            if (::send(task.socket.get(), &byte, 1, MSG_NOSIGNAL) != 1) return true;
            if (task.kept.mayPark) {
                task.kept.parked = true;
                task.kept.until = std::chrono::steady_clock::now() + 30s;
            }
            return true;
        };
        hooks.connectionStarted = [this] { ++started; };
        hooks.connectionEnded = [this] { ++ended; };
        return hooks;
    }

    platform::UniqueFd Connect() const {
        platform::UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in peer{};
        peer.sin_family = AF_INET;
        peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        peer.sin_port = htons(static_cast<std::uint16_t>(port));
        EXPECT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&peer), sizeof peer), 0);
        return client;
    }

    std::shared_ptr<ListenSocket> socket = std::make_shared<ListenSocket>();
    std::shared_ptr<ConnectionList> list = std::make_shared<ConnectionList>();
    std::shared_ptr<AbortSignal> closeKept = AbortSignal::Create();
    int port = 0;
    // Atomic because the hooks may run on several pool threads at once.
    std::atomic<int> started{0}, ended{0};
};

TEST_P(KeptPoolConcurrency, RequestsOnKeptConnectionsWhileTheTreePausesAndContinues) {
    // Declared inside the test, so the pool is destroyed before the fixture whose counters the
    // hooks reach through this.
    WorkerPool pool(Hooks(), 30s);
    pool.SetRunLimit(GetParam(), 1);
    pool.SetAdmitter([this](ListenSocket&, RouteCache&, platform::UniqueFd connection, std::uint32_t,
                            int*) {
        auto task = std::make_unique<ConnectionTask>();
        task->socket = std::move(connection);
        task->closeKept = closeKept;
        task->connections = list;
        // Append gets a reference to the heap object, which stays at the same address when the
        // unique_ptr is returned.
        list->Append(*task);
        return task;
    });
    ASSERT_EQ(pool.StartAcceptors(socket), 0);

    constexpr int kClients = 6, kConnections = 8, kRequests = 400;
    std::atomic<int> answered{0}, reconnected{0}, wrong{0};
    std::atomic<bool> clientsDone{false};
    // Sized once and never grown, so each thread can use its own element without a lock. Being
    // outside the threads, it also keeps the connections open for the check after EndAll.
    std::vector<std::vector<platform::UniqueFd>> held(kClients);
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
        clients.emplace_back([&, c] {
            std::vector<platform::UniqueFd>& mine = held[static_cast<std::size_t>(c)];
            for (int i = 0; i < kConnections; ++i) mine.push_back(Connect());
            for (int r = 0; r < kRequests; ++r) {
                // Connections take turns: requests 0, 8 and 16 all use the first, 50 requests on
                // each. The letter differs between neighbouring requests of one connection ('a',
                // 'i', 'q'), so a stale answer counts as wrong.
                platform::UniqueFd& connection = mine[static_cast<std::size_t>(r % kConnections)];
                const char byte = static_cast<char>('a' + r % 26);
                // A connection closed by a pause is opened again, as a client does.
                for (int attempt = 0; attempt < 50; ++attempt) {
                    char back = 0;
                    // A send can still succeed on a connection the pool has just closed, so only a
                    // received byte counts as an answer.
                    if (::send(connection.get(), &byte, 1, MSG_NOSIGNAL) == 1) {
                        pollfd ready{connection.get(), POLLIN, 0};
                        if (::poll(&ready, 1, 20000) == 1 && ::recv(connection.get(), &back, 1, 0) == 1) {
                            if (back == byte) ++answered;
                            else ++wrong;
                            break;
                        }
                    }
                    // Replaces the entry in held through the reference, and the count is needed
                    // for the total of started connections at the end.
                    connection = Connect();
                    ++reconnected;
                }
            }
        });
    }
    std::thread controller([&] {
        while (!clientsDone.load()) {
            closeKept->Signal();
            std::this_thread::sleep_for(1ms);
            // Each round ends with the signal lowered, so it is down when the controller stops.
            closeKept->Lower();
            std::this_thread::sleep_for(3ms);
        }
    });
    for (auto& client : clients) client.join();
    // Must come before joining the controller, which loops until it sees this flag.
    clientsDone = true;
    controller.join();
    EXPECT_EQ(answered.load(), kClients * kRequests);
    EXPECT_EQ(wrong.load(), 0);

    // The end closes what is still kept: every client sees its connection close.
    pool.EndAll();
    for (auto& mine : held) {
        for (auto& connection : mine) {
            pollfd closed{connection.get(), POLLIN, 0};
            ASSERT_EQ(::poll(&closed, 1, 20000), 1);
            char byte;
            // Zero means an orderly end with no stray bytes before it; a reset would give -1.
            EXPECT_EQ(::recv(connection.get(), &byte, 1, 0), 0);
        }
    }
    EXPECT_TRUE(pool.WaitAllEnded(std::chrono::steady_clock::now() + 20s));
    EXPECT_EQ(list->Count(), 0u);
    EXPECT_EQ(started.load(), ended.load());
    // 6 * 8 = 48 first connections plus one for each reconnect: 5 reconnects make 53.
    EXPECT_EQ(started.load(), kClients * kConnections + reconnected.load());
}

INSTANTIATE_TEST_SUITE_P(Gates, KeptPoolConcurrency, ::testing::Values(0u, 2u),
                         [](const ::testing::TestParamInfo<unsigned>& info) {
                             return info.param == 0 ? std::string("NoRunLimit") : std::string("TwoPlaces");
                         });

}  // namespace
}  // namespace sorvane
