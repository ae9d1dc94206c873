// Several workers serving connections of one configured tree at once, each with its own
// context: every client gets its own answer and every request its own log line; kept
// connections closed from another thread while their workers wait for a next request.
#include "server/net/ServeConnection.h"

#include "server/tests/ServeConnectionTestSupport.h"

#include <gtest/gtest.h>

#include <poll.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace sorvane {
namespace {

using namespace testsupport;

// Each worker asks for documents that exist and for ones that do not, in turn, so that
// the mapping, the MIME table and both logs are used from every worker at once.
class ServeConnectionConcurrency : public ServedTreeTest {};

TEST_F(ServeConnectionConcurrency, WorkersAnswerTheirOwnClients) {
    SetNetworkTimeOut(5);
    logs->SetDebugMask(kTraceRequest | kTraceSocketIo);
    constexpr int kWorkers = 4;
    constexpr int kConnectionsEach = 25;
    for (int w = 0; w < kWorkers; ++w) {
        WriteDocument("/w" + std::to_string(w) + ".txt", "document of worker " + std::to_string(w) + "\n");
    }
    std::atomic<int> wrongAnswers{0};

    std::vector<std::thread> workers;
    for (int w = 0; w < kWorkers; ++w) {
        workers.emplace_back([w, &wrongAnswers] {
            // The worker's own context, reused for each of its connections.
            auto context = std::make_unique<RequestContext>();
            const std::string document = "document of worker " + std::to_string(w) + "\n";
            for (int c = 0; c < kConnectionsEach; ++c) {
                const bool exists = c % 2 == 0;
                const std::string mark = std::to_string(w) + "-" + std::to_string(c);
                const std::string path = exists ? "/w" + std::to_string(w) + ".txt?" + mark : "/w" + mark;
                Connection pair = ConnectLoopback();
                SendText(pair.client.get(), "GET " + path + " HTTP/1.0\r\nUser-Agent: t\r\n\r\n");
                ::shutdown(pair.client.get(), SHUT_WR);
                ConnectionTask task;
                task.socket = std::move(pair.server);
                task.treeId = kServedTree;
                task.abort = AbortSignal::Create();
                ServeConnection(*context, task);
                task.socket.reset();
                const std::string answer = ReadUntilClosed(pair.client.get());
                const bool right =
                    exists ? answer.rfind("HTTP/1.0 200 Ok\r\n", 0) == 0 &&
                                 answer.find("\r\nContent-type: text/plain\r\n") != std::string::npos &&
                                 answer.size() > document.size() &&
                                 answer.compare(answer.size() - document.size(), document.size(), document) == 0
                           : answer.rfind("HTTP/1.0 404 Not Found\r\n", 0) == 0 &&
                                 answer.find(":<P> " + path + " <P>") != std::string::npos;
                if (!right) ++wrongAnswers;
            }
        });
    }
    for (std::thread& worker : workers) worker.join();
    logs->StopLogs();

    EXPECT_EQ(wrongAnswers.load(), 0);
    // Every request has one whole line of its own: the missing ones in the error log with
    // their status, the others in the access log.
    const auto requestsOf = [](const std::string& log, const std::string& status) {
        std::vector<std::string> requests;
        for (std::size_t start = 0; start < log.size();) {
            const std::size_t end = log.find("\r\n", start);
            if (end == std::string::npos) {
                ADD_FAILURE() << "a torn line at the end of the log";
                break;
            }
            const std::string line = log.substr(start, end - start);
            const std::size_t open = line.find("\"GET ");
            const std::size_t close = open == std::string::npos ? open : line.find('"', open + 1);
            if (close == std::string::npos || line.compare(close, status.size() + 2, "\" " + status) != 0) {
                ADD_FAILURE() << line;
            } else {
                requests.push_back(line.substr(open, close - open));
            }
            start = end + 2;
        }
        return requests;
    };
    const std::size_t found = static_cast<std::size_t>(kWorkers * ((kConnectionsEach + 1) / 2));
    const std::size_t missing = static_cast<std::size_t>(kWorkers * kConnectionsEach) - found;
    for (const auto& [log, status, count] : {std::tuple{logs->ErrorLog(), "404", missing},
                                             std::tuple{logs->AccessLog(), "200", found}}) {
        const std::vector<std::string> requests = requestsOf(log, status);
        EXPECT_EQ(requests.size(), count) << status;
        EXPECT_EQ(std::set<std::string>(requests.begin(), requests.end()).size(), count) << status;
    }
}

// Each worker serves one kept connection with its requests pipelined; once every answer
// is in, another thread closes the kept connections (as a pause does): every worker
// leaves its wait and ends its connection as finished, long before the keep-alive time.
TEST_F(ServeConnectionConcurrency, KeptConnectionsCloseWhenSignalledFromAnotherThread) {
    SetNetworkTimeOut(5);
    TheServerState().keepAliveTimeOut.store(60);
    TheServerState().serverStatus.store(RM_STATUS_RUNNING);
    constexpr int kWorkers = 4;
    constexpr int kRequests = 5;
    WriteDocument("/kept.txt", "kept\n");
    const std::shared_ptr<AbortSignal> closeKept = AbortSignal::Create();
    ASSERT_TRUE(closeKept);

    std::vector<Connection> pairs(kWorkers);
    std::vector<ServeOutcome> outcomes(kWorkers, ServeOutcome::Aborted);
    std::vector<std::thread> workers;
    for (int w = 0; w < kWorkers; ++w) {
        pairs[static_cast<std::size_t>(w)] = ConnectLoopback();
        std::string requests;
        for (int r = 0; r < kRequests; ++r) {
            requests += "GET /kept.txt?" + std::to_string(w) + "-" + std::to_string(r) +
                        " HTTP/1.1\r\nHost: test\r\n\r\n";
        }
        SendText(pairs[static_cast<std::size_t>(w)].client.get(), requests);
        workers.emplace_back([w, &pairs, &outcomes, closeKept] {
            auto context = std::make_unique<RequestContext>();
            ConnectionTask task;
            task.socket = std::move(pairs[static_cast<std::size_t>(w)].server);
            task.treeId = kServedTree;
            task.abort = AbortSignal::Create();
            task.closeKept = closeKept;
            outcomes[static_cast<std::size_t>(w)] = ServeConnection(*context, task);
        });
    }

    // Every answer arrives while the connections stay open.
    std::vector<std::string> received(kWorkers);
    const auto answersOf = [](const std::string& text) {
        std::size_t count = 0;
        for (std::size_t at = text.find("HTTP/1.0 200 Ok\r\n"); at != std::string::npos;
             at = text.find("HTTP/1.0 200 Ok\r\n", at + 1)) {
            ++count;
        }
        return count;
    };
    for (int w = 0; w < kWorkers; ++w) {
        std::string& text = received[static_cast<std::size_t>(w)];
        const int fd = pairs[static_cast<std::size_t>(w)].client.get();
        while (answersOf(text) < kRequests) {
            pollfd ready{fd, POLLIN, 0};
            ASSERT_EQ(::poll(&ready, 1, 20000), 1) << "worker " << w << " answered " << answersOf(text);
            char buffer[4096];
            const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
            ASSERT_GT(got, 0) << "closed after " << answersOf(text) << " answers";
            text.append(buffer, static_cast<std::size_t>(got));
        }
    }
    closeKept->Signal();
    for (std::thread& worker : workers) worker.join();
    TheServerState().serverStatus.store(RM_STATUS_STOPPED);
    TheServerState().keepAliveTimeOut.store(RM_KEEP_ALIVE_TIME_OUT_DEFAULT);

    for (int w = 0; w < kWorkers; ++w) {
        std::string& text = received[static_cast<std::size_t>(w)];
        text += ReadUntilClosed(pairs[static_cast<std::size_t>(w)].client.get());
        EXPECT_EQ(answersOf(text), static_cast<std::size_t>(kRequests)) << text;
        EXPECT_EQ(outcomes[static_cast<std::size_t>(w)], ServeOutcome::Finished);
        std::size_t kept = 0;
        for (std::size_t at = text.find("\r\nConnection: keep-alive\r\n"); at != std::string::npos;
             at = text.find("\r\nConnection: keep-alive\r\n", at + 1)) {
            ++kept;
        }
        EXPECT_EQ(kept, static_cast<std::size_t>(kRequests));
    }
    logs->StopLogs();
    std::size_t lines = 0;
    for (const char c : logs->AccessLog()) lines += c == '\n';
    EXPECT_EQ(lines, static_cast<std::size_t>(kWorkers * kRequests));
}

}  // namespace
}  // namespace sorvane
