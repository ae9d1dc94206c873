// Several workers serving connections at once, each with its own context: every client
// gets its own answer and every request its own log line.
#include "server/ServeConnection.h"

#include "server/tests/ServeConnectionTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace sorvane {
namespace {

using namespace testsupport;

// Gives the same data for every tree id and writes only to the caller's struct, so the workers can
// call it at the same time without a lock.
std::int32_t ReadTreeData(std::int32_t, TreeDataProps* props) {
    *props = TreeDataProps{};
    std::snprintf(props->treeAdmin, sizeof props->treeAdmin, "webmaster@test");
    std::snprintf(props->treeName, sizeof props->treeName, "Test Tree");
    return RM_OK;
}

TEST(ServeConnectionConcurrency, WorkersAnswerTheirOwnClients) {
    SetNetworkTimeOut(5);
    TestHome home(kTraceRequest | kTraceSocketIo);
    constexpr int kWorkers = 4;
    constexpr int kConnectionsEach = 25;
    std::atomic<int> wrongAnswers{0};

    std::vector<std::thread> workers;
    for (int w = 0; w < kWorkers; ++w) {
        // The worker number is captured by value because the loop goes on changing it. The counter
        // is shared by reference and outlives the threads, which are joined below.
        workers.emplace_back([w, &wrongAnswers] {
            // The worker's own context, reused for each of its connections.
            auto context = std::make_unique<RequestContext>();
            for (int c = 0; c < kConnectionsEach; ++c) {
                // Each path, such as "/w2-17", occurs once in the whole run, so an answer or log
                // line that went to the wrong connection can be recognised.
                const std::string path = "/w" + std::to_string(w) + "-" + std::to_string(c);
                Connection pair = ConnectLoopback();
                // One thread plays both client and server. The whole request must therefore be
                // sent, and the sending side shut, before ServeConnection runs.
                SendText(pair.client.get(), "GET " + path + " HTTP/1.0\r\nUser-Agent: t\r\n\r\n");
                ::shutdown(pair.client.get(), SHUT_WR);
                ConnectionTask task;
                task.socket = std::move(pair.server);
                task.treeId = 1;
                task.abort = AbortSignal::Create();
                ServeConnection(*context, task, &ReadTreeData);
                // The server's end has to be closed before the read, or ReadUntilClosed would wait
                // for a close that only this same thread can make.
                task.socket.reset();
                const std::string answer = ReadUntilClosed(pair.client.get());
                // The 404 page repeats the requested path, which ties the answer to this
                // connection; the status line alone would be alike for all of them.
                if (answer.rfind("HTTP/1.0 404 Not Found\r\n", 0) != 0 ||
                    answer.find(":<P> " + path + " <P>") == std::string::npos) {
                    ++wrongAnswers;
                }
            }
        });
    }
    for (std::thread& worker : workers) worker.join();
    // Stopped after the joins and before the log is read, so that no worker is still serving when
    // the lines are counted.
    home.StopLogs();

    EXPECT_EQ(wrongAnswers.load(), 0);
    const std::string log = home.ErrorLog();
    std::set<std::string> requests;
    std::size_t lines = 0;
    for (std::size_t start = 0; start < log.size();) {
        const std::size_t end = log.find("\r\n", start);
        ASSERT_NE(end, std::string::npos) << "a torn line at the end of the log";
        const std::string line = log.substr(start, end - start);
        const std::size_t open = line.find("\"GET ");
        ASSERT_NE(open, std::string::npos) << line;
        // Takes the request from its opening quote up to the closing one, for example "GET /w0-3
        // HTTP/1.0. The search starts one past the opening quote so as not to find that again.
        requests.insert(line.substr(open, line.find('"', open + 1) - open));
        ++lines;
        start = end + 2;
    }
    EXPECT_EQ(lines, static_cast<std::size_t>(kWorkers * kConnectionsEach));
    // Both counts must be 100, from 4 workers with 25 connections. The line count shows lost or
    // extra lines; the set shows mixed-up ones, since 100 lines with one request repeated would
    // leave only 99 entries.
    EXPECT_EQ(requests.size(), static_cast<std::size_t>(kWorkers * kConnectionsEach));
}

}  // namespace
}  // namespace sorvane
