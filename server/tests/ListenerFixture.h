// An in-process server without the registry: stand-in registry calls, the real tree
// list, listener and worker pool, and a stand-in for serving a connection that answers
// "served by tree N".
#pragma once

#include "server/control/ControlMessages.h"
#include "server/diagnostics/MessageTexts.h"
#include "server/net/ActiveConnections.h"
#include "server/net/Listener.h"
#include "server/net/Workers.h"
#include "server/state/ServerState.h"
#include "server/tests/TreeFixture.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

namespace sorvane::testing {

// Loads the table once per process: a count other than 0 means an earlier test has done it.
// Without PELORIN_SOURCE_DIR the path starts at the working directory, which must then be the
// source root. ASSERT_EQ returns from this helper alone, so the caller goes on after a failure.
inline void LoadMessagesForTests() {
    if (LoadedMessageCount() != 0) return;
    const char* source = std::getenv("PELORIN_SOURCE_DIR");
    std::string path = std::string(source ? source : ".") + "/messages/pelorms1.mc";
    ASSERT_EQ(LoadMessageTableFrom(path), 0) << path;
}

// Connects, sends request, reads until the server closes.
inline std::string Exchange(int port, const std::string& request = "GET / HTTP/1.0\r\n\r\n",
                            const char* address = "127.0.0.1") {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_addr.s_addr = ::inet_addr(address);
    peer.sin_port = htons(static_cast<std::uint16_t>(port));
    std::string reply;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof peer) == 0) {
        // An empty request leaves a connected but silent client. MSG_NOSIGNAL turns a send to a
        // closed peer into an error; SIGPIPE would end the whole test binary.
        if (!request.empty()) ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        char buffer[4096];
        for (;;) {
            pollfd readable{fd, POLLIN, 0};
            // Twenty quiet seconds end the loop, so a server that keeps the connection open yields
            // what came so far and the test does not hang.
            if (::poll(&readable, 1, 20000) != 1) break;
            ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            reply.append(buffer, static_cast<std::size_t>(n));
        }
    }
    ::close(fd);
    return reply;
}

// Tests pred every 2 ms for about 20 seconds. The clock is read only after pred has failed, so
// pred runs at least once. It runs on the caller's thread: whatever it reads from server threads
// must be atomic or locked.
template <typename Pred>
bool Eventually(Pred pred) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

class ListenerFixture : public ::testing::Test {
protected:
    void SetUp() override {
        LoadMessagesForTests();
        ServerState& state = TheServerState();
        state.hostName = "engine-test-host";
        state.serverStatus.store(RM_STATUS_RUNNING);
        state.forceExit.store(0);
        state.networkTimeOut.store(20);
        SetBusyIdleSender([](std::uint32_t) {});
        ASSERT_EQ(listener.Init(), 0);
    }
    void TearDown() override {
        // Must come first: a held Serve waits without a time limit, and the wait for the workers
        // below would run out.
        Release();
        listener.RequestStop();
        listener.Join();
        // The workers call into the listener (admission, refusals): all of them end before
        // it goes.
        workers.EndAll();
        EXPECT_TRUE(workers.WaitAllEnded(std::chrono::steady_clock::now() + std::chrono::seconds(20)));
        SetBusyIdleSender({});
        TheServerState().serverStatus.store(RM_STATUS_STOPPED);
    }

    // Loads and opens a tree; the listener must not run yet.
    TreeRuntime& AddTree(const TreeAdminProps& props) {
        // The entry must exist before LoadTree, which gets its settings through the registry
        // hooks. It is written without registry.lock, so no other thread may be using the map yet.
        registry.trees[props.treeNumber] = props;
        EXPECT_EQ(trees.LoadTree(props.treeNumber), RM_OK);
        TreeRuntime& tree = *trees.Find(props.treeNumber);
        EXPECT_EQ(trees.OpenListener(tree), 0);
        return tree;
    }
    void Start() { ASSERT_EQ(listener.Start(), 0); }
    void Send(std::uint32_t id, int tree) {
        auto message = std::make_unique<ControlMessage>();
        // Clears the whole message, so that payload bytes not set below are 0 and not leftovers of
        // the allocation.
        std::memset(message.get(), 0, sizeof *message);
        message->id = id;
        message->payload.integer = tree;
        controlQueue.Append(std::move(message));
    }
    // Serving waits here while held, so that connections stay open.
    void Hold() {
        std::lock_guard guard(holdLock);
        holding = true;
    }
    void Release() {
        {
            // The flag changes under the lock, so a worker between testing it and falling asleep
            // cannot miss the wake-up that follows.
            std::lock_guard guard(holdLock);
            holding = false;
        }
        holdChanged.notify_all();
    }

    bool Serve(ConnectionTask& task) {
        // Every client here sends its whole request at once: it is a request being
        // served, which a full tree does not drop for a newer connection.
        task.requestRead.set();
        // Raised before the hold, so a test can wait with Eventually until its connections are
        // parked here.
        ++serving;
        {
            std::unique_lock guard(holdLock);
            holdChanged.wait(guard, [this] { return !holding; });
        }
        // Read the request head, answer, and let the worker close.
        std::string head;
        char buffer[1024];
        while (head.find("\r\n\r\n") == std::string::npos) {
            pollfd readable{task.socket.get(), POLLIN, 0};
            pollfd waits[2] = {readable, {task.AbortFd(), POLLIN, 0}};
            // Without an abort descriptor only the first entry is polled; the second keeps its
            // initial revents of 0 and the test below it is false.
            if (::poll(waits, task.AbortFd() >= 0 ? 2 : 1, 20000) <= 0) break;
            if (waits[1].revents & POLLIN) return false;
            ssize_t n = ::recv(task.socket.get(), buffer, sizeof buffer, 0);
            if (n <= 0) break;
            head.append(buffer, static_cast<std::size_t>(n));
        }
        std::string reply = "served by tree " + std::to_string(task.treeId) + "\n";
        ::send(task.socket.get(), reply.data(), reply.size(), MSG_NOSIGNAL);
        --serving;
        return true;
    }

    // Members are destroyed in reverse order: the listener goes first and the registry last, so
    // whatever a member refers to outlives it. Keep a new member above those that use it.
    FakeRegistry registry;
    TreeTable trees{registry.Hooks()};
    std::mutex holdLock;
    std::condition_variable holdChanged;
    bool holding = false;
    std::atomic<int> serving{0};
    WorkerPool workers{WorkerHooks{[this](ConnectionTask& task) { return Serve(task); },
                                   &CountConnectionActive, &CountConnectionInactive, {}}};
    ControlQueue controlQueue{true};
    // This hook only asks the workers to end, after the trees have stopped; waiting for them is
    // left to TearDown.
    ControlHandler control{trees, ControlHooks{{}, [this] {
                                                   trees.StopAllTrees();
                                                   workers.EndAll();
                                               },
                                               {},
                                               {}}};
    std::atomic<bool> ended{false};
    Listener listener{trees, workers, controlQueue,
                      [this](const ControlMessage& message) { return control.HandleControlMessage(message); },
                      [this] { ended = true; }};
};

}  // namespace sorvane::testing
