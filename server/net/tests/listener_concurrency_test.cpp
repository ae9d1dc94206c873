// Many short connections against the listener and the worker pool while trees and the
// server are paused and continued; run under ThreadSanitizer.
#include "server/net/Listener.h"

#include "server/tests/ListenerFixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace sorvane {
namespace {

using namespace sorvane::testing;

class ListenerConcurrencyTest : public ListenerFixture {};

TEST_F(ListenerConcurrencyTest, ShortConnectionsWhilePausingAndContinuing) {
    int firstPort = FreePort();
    int secondPort = FreePortBesides(firstPort);
    AddTree(MakeTree(1, "127.0.0.1", firstPort, 4));
    AddTree(MakeTree(2, "127.0.0.1", secondPort));
    // Busy and idle go through the notifier thread, as in the server.
    std::atomic<int> busy{0}, idle{0};
    SetBusyIdleSender([&](std::uint32_t id) { ++(id == RM_SRV_BUSY ? busy : idle); });
    ASSERT_EQ(StartBusyIdleNotifier(), 0);
    Start();

    std::atomic<bool> clientsDone{false};
    std::atomic<int> served{0}, refused{0}, other{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < 6; ++c) {
        clients.emplace_back([&, c] {
            int port = c % 2 == 0 ? firstPort : secondPort;
            for (int i = 0; i < 60; ++i) {
                std::string reply = Exchange(port);
                if (reply.rfind("served by tree ", 0) == 0) ++served;
                else if (reply.rfind("HTTP/1.0 503 ", 0) == 0) ++refused;
                else ++other;
            }
        });
    }
    std::thread controller([&] {
        while (!clientsDone.load()) {
            Send(RM_DT_PAUSE, 1);
            Send(RM_DT_CONTINUE, 1);
            Send(RM_DT_PAUSE, 0);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            Send(RM_DT_CONTINUE, 0);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    for (auto& client : clients) client.join();
    clientsDone = true;
    controller.join();

    // Every connection got exactly one of the two answers, whole.
    EXPECT_EQ(served.load() + refused.load(), 6 * 60);
    EXPECT_EQ(other.load(), 0);
    EXPECT_GT(served.load(), 0);

    // After the last continue both trees serve again.
    Send(RM_DT_CONTINUE, 0);
    Send(RM_DT_CONTINUE, 1);
    EXPECT_TRUE(Eventually([&] { return Exchange(firstPort) == "served by tree 1\n"; }));
    EXPECT_TRUE(Eventually([&] { return Exchange(secondPort) == "served by tree 2\n"; }));
    EXPECT_TRUE(Eventually([] { return ActiveConnectionCount() == 0; }));
    FlushBusyIdleNotifier();
    EXPECT_TRUE(StopBusyIdleNotifier(std::chrono::seconds(10)));
    // Every busy the Control Center saw was followed by its idle.
    EXPECT_GE(busy.load(), 1);
    EXPECT_EQ(busy.load(), idle.load());
}

TEST_F(ListenerConcurrencyTest, StopWhileConnectionsArriveEndsCleanly) {
    int port = FreePort();
    AddTree(MakeTree(1, "127.0.0.1", port));
    Start();
    std::atomic<bool> stop{false};
    std::vector<std::thread> clients;
    for (int c = 0; c < 4; ++c) {
        clients.emplace_back([&] {
            while (!stop.load()) Exchange(port);
        });
    }
    EXPECT_TRUE(Eventually([&] { return workers.LiveCount() > 0; }));
    listener.RequestStop();
    listener.Join();
    stop = true;
    for (auto& client : clients) client.join();
    EXPECT_TRUE(ended.load());
    EXPECT_FALSE(Connects(port));
}

}  // namespace
}  // namespace sorvane
