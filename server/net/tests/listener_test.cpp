// The listener in-process: accepting workers, refusals and their texts, the connection
// limit, control messages carried out while it waits, stopping.
#include "messages/MessageIds.h"
#include "server/net/Listener.h"

#include "server/net/ListenerRefusal.h"
#include "server/tests/ListenerFixture.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace sorvane {
namespace {

using namespace sorvane::testing;

bool IsRefusal(const std::string& reply) {
    return reply.rfind("HTTP/1.0 503 Service Unavailable\r\n", 0) == 0 &&
           reply.find("engine-test-host") != std::string::npos;
}

class ListenerTest : public ListenerFixture {};

TEST_F(ListenerTest, AcceptedConnectionIsServedByAWorker) {
    int port = FreePort();
    const std::shared_ptr<ListenSocket> socket = AddTree(MakeTree(1, "127.0.0.1", port)).listenSocket;
    const std::size_t shards = socket->shards.size();
    Start();
    // One after the other, the connections reuse the waiting workers: on each of the
    // port's sockets the one that takes a connection starts the next to wait, and both
    // wait again afterwards, so the pool does not grow with the connections.
    auto allWaiting = [&] {
        int waiting = 0;
        for (const auto& shard : socket->shards) waiting += shard.waiting.load();
        return waiting == static_cast<int>(workers.LiveCount());
    };
    for (int i = 0; i < 40; ++i) {
        EXPECT_EQ(Exchange(port), "served by tree 1\n");
        // The client sees the end before its worker is back in accept().
        ASSERT_TRUE(Eventually(allWaiting));
    }
    EXPECT_LE(workers.LiveCount(), 2 * shards);
    EXPECT_GE(workers.LiveCount(), shards);
}

TEST_F(ListenerTest, ConnectionsGoToTheTreeOfTheirAddress) {
    int port = FreePort();
    AddTree(MakeTree(1, "127.0.0.2", port));
    AddTree(MakeTree(2, "127.0.0.3", port));
    Start();
    EXPECT_EQ(Exchange(port, "GET / HTTP/1.0\r\n\r\n", "127.0.0.3"), "served by tree 2\n");
    EXPECT_EQ(Exchange(port, "GET / HTTP/1.0\r\n\r\n", "127.0.0.2"), "served by tree 1\n");
    // No tree for this address: nothing listens there.
    EXPECT_FALSE(Connects(port, "127.0.0.4"));
    EXPECT_FALSE(Connects(port, "127.0.0.1"));
}

TEST_F(ListenerTest, EveryListeningSocketIsWatchedEvenPastSixtyFour) {
    std::set<int> ports;
    while (ports.size() < 70) ports.insert(FreePort());
    int id = 0;
    int last = 0;
    for (int port : ports) {
        AddTree(MakeTree(++id, "127.0.0.1", port));
        last = port;
    }
    Start();
    EXPECT_EQ(Exchange(last), "served by tree 70\n");
}

TEST_F(ListenerTest, PausedServerRefusesWithTheText) {
    int port = FreePort();
    AddTree(MakeTree(1, "127.0.0.1", port));
    TheServerState().serverStatus.store(RM_STATUS_PAUSED);
    Start();
    std::string reply = Exchange(port);
    EXPECT_TRUE(IsRefusal(reply)) << reply;
    // The whole text and nothing else (the date aside).
    auto withoutDate = [](std::string text) {
        auto date = text.find("Date: ");
        if (date != std::string::npos) text.erase(date, text.find('\n', date) - date);
        return text;
    };
    EXPECT_EQ(withoutDate(reply), withoutDate(FormatRefusalText(MSG_REFUSE_PAUSED, "")));
    EXPECT_EQ(serving.load(), 0);
}

TEST_F(ListenerTest, FullTreeIsRefusedWithItsServerHost) {
    int port = FreePort();
    AddTree(MakeTree(1, "127.0.0.1", port, 0));
    Start();
    std::string reply = Exchange(port);
    EXPECT_TRUE(IsRefusal(reply)) << reply;
    EXPECT_NE(reply.find("tree1.example.test"), std::string::npos) << reply;
}

TEST_F(ListenerTest, ConnectionLimitHoldsForABurstOfConnections) {
    int port = FreePort();
    AddTree(MakeTree(1, "127.0.0.1", port, 2));
    Hold();
    Start();
    std::mutex lock;
    std::vector<std::string> replies;
    std::vector<std::thread> clients;
    for (int i = 0; i < 6; ++i) {
        clients.emplace_back([&, port] {
            std::string reply = Exchange(port);
            std::lock_guard guard(lock);
            replies.push_back(reply);
        });
    }
    // While two connections are held the other four are refused at once.
    EXPECT_TRUE(Eventually([&] {
        std::lock_guard guard(lock);
        return replies.size() == 4;
    }));
    // The two handed over are served (their workers may still be starting).
    EXPECT_TRUE(Eventually([&] { return serving.load() == 2; }));
    Release();
    for (auto& client : clients) client.join();
    int refused = 0, served = 0;
    for (const std::string& reply : replies) {
        if (IsRefusal(reply)) ++refused;
        if (reply == "served by tree 1\n") ++served;
    }
    EXPECT_EQ(refused, 4);
    EXPECT_EQ(served, 2);
}

TEST_F(ListenerTest, ControlMessageIsCarriedOutWhileNoConnectionArrives) {
    int port = FreePort();
    AddTree(MakeTree(1, "127.0.0.1", port));
    Start();
    Send(RM_DT_PAUSE, 1);
    ASSERT_TRUE(Eventually([&] { return registry.LastReport(1) == RM_STATUS_PAUSED; }));
    EXPECT_TRUE(IsRefusal(Exchange(port)));
    Send(RM_DT_CONTINUE, 1);
    ASSERT_TRUE(Eventually([&] { return registry.LastReport(1) == RM_STATUS_RUNNING; }));
    EXPECT_EQ(Exchange(port), "served by tree 1\n");
}

TEST_F(ListenerTest, ClientsThatNeverReadTheirRefusalDoNotStallOtherTrees) {
    int fullPort = FreePort();
    int openPort = FreePortBesides(fullPort);
    AddTree(MakeTree(1, "127.0.0.1", fullPort, 0));
    AddTree(MakeTree(2, "127.0.0.1", openPort));
    Start();
    std::vector<platform::UniqueFd> silent;
    for (int i = 0; i < 100; ++i) {
        platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        int small = 256;
        ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        sockaddr_in peer{};
        peer.sin_family = AF_INET;
        peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        peer.sin_port = htons(static_cast<std::uint16_t>(fullPort));
        ASSERT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&peer), sizeof peer), 0);
        silent.push_back(std::move(fd));
    }
    EXPECT_EQ(Exchange(openPort), "served by tree 2\n");
}

TEST_F(ListenerTest, StopEventStopsEveryTreeAndEndsTheThread) {
    int port = FreePort();
    AddTree(MakeTree(1, "127.0.0.1", port));
    Start();
    EXPECT_TRUE(listener.StopEventExists());
    listener.RequestStop();
    listener.Join();
    EXPECT_TRUE(ended.load());
    EXPECT_FALSE(listener.StopEventExists());
    EXPECT_EQ(registry.LastReport(1), RM_STATUS_STOPPED);
    EXPECT_FALSE(Connects(port));
}

TEST_F(ListenerTest, ServerStopMessageEndsTheThread) {
    int port = FreePort();
    AddTree(MakeTree(1, "127.0.0.1", port));
    Start();
    Send(RM_DT_STOP, 0);
    listener.Join();
    EXPECT_TRUE(ended.load());
    EXPECT_FALSE(Connects(port));
}

TEST_F(ListenerTest, StoppingATreeWithForceExitCutsItsOpenConnection) {
    int port = FreePort();
    // The list belongs to the listener once it runs; its connection list may be watched.
    std::shared_ptr<ConnectionList> connections =
        AddTree(MakeTree(1, "127.0.0.1", port)).connections;
    Start();
    TheServerState().forceExit.store(1);
    auto reply = std::async(std::launch::async, [port] {
        return Exchange(port, "GET / HTTP/1.0\r\n");   // headers never end
    });
    ASSERT_TRUE(Eventually([&] { return serving.load() == 1; }));
    Send(RM_DT_STOP, 1);
    EXPECT_EQ(reply.get(), "");
    EXPECT_TRUE(Eventually([&] { return connections->Count() == 0; }));
}

}  // namespace
}  // namespace sorvane
