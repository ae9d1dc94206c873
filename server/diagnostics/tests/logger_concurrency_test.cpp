// Several threads logging at once: every line arrives once, whole and in each thread's order.
#include "messages/MessageIds.h"
#include "server/diagnostics/Logger.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "server/diagnostics/EventReporter.h"
#include "server/tests/logger_test_support.h"

namespace sorvane {
namespace {

using testing::ReadFile;
using testing::SplitLines;
using testing::TestHome;

// Eight workers write numbered access, error and trace lines at the same time while another thread
// keeps changing the settings, and the finished files are then checked. Each line carries
// "thread-sequence", which Sequences reads back in file order and ExpectAllInOrder compares with
// 0, 1, 2 and so on. Order is checked within a thread only, since lines of different threads may
// interleave freely. The workers are joined before the logger is stopped, and the logger is joined
// before the files are read.
constexpr int kThreads = 8;
// Has to stay a multiple of 500: the event check divides by 500, while the workers report at i =
// 0, 500 and 1000. With 1600 they would report 4 times, but 1600 / 500 gives 3.
constexpr int kLinesPerThread = 1500;

class LoggerConcurrencyTest : public ::testing::Test {
protected:
    void SetUp() override {
        home.LoadMessages();
        settings.debugLog = home.path + "/debug.log";
        settings.accessLog = home.path + "/access.log";
        settings.errorLog = home.path + "/error.log";
        // The workers trace with this flag, so it has to be set for their lines to be written.
        settings.debugMask = kTraceRequest;
        // Keeps the events out of the system log; their copies still reach the debug log, where
        // they are counted.
        SetEventLogEnabled(false);
    }
    void TearDown() override {
        if (LoggerRunning()) RequestLoggerStop();
        JoinLogger();
        SetEventLogEnabled(true);
        UnloadMessageTable();
    }
    TestHome home;
    LogSettings settings;
};

// The sequence number each thread put in its lines, in file order.
std::map<int, std::vector<int>> Sequences(const std::vector<std::string>& lines, const std::string& marker) {
    std::map<int, std::vector<int>> byThread;
    for (const std::string& line : lines) {
        std::size_t at = line.find(marker);
        // The debug log also holds the banner and event lines, which carry no marker.
        if (at == std::string::npos) continue;
        int thread = 0, sequence = 0;
        // In "GET /t3-17 HTTP/1.0" the text after the marker "GET /t" gives thread 3 and sequence
        // 17. A line torn inside the numbers fails to parse and is missed in the count.
        if (std::sscanf(line.c_str() + at + marker.size(), "%d-%d", &thread, &sequence) == 2)
            byThread[thread].push_back(sequence);
    }
    return byThread;
}

void ExpectAllInOrder(const std::map<int, std::vector<int>>& byThread) {
    ASSERT_EQ(byThread.size(), static_cast<std::size_t>(kThreads));
    for (const auto& [thread, sequences] : byThread) {
        // Checked before the loop, which indexes up to kLinesPerThread.
        ASSERT_EQ(sequences.size(), static_cast<std::size_t>(kLinesPerThread)) << "thread " << thread;
        // A lost, doubled or swapped line breaks the match: with 7 and 8 swapped, position 7 holds
        // 8.
        for (int i = 0; i < kLinesPerThread; ++i) ASSERT_EQ(sequences[i], i) << "thread " << thread;
    }
}

TEST_F(LoggerConcurrencyTest, NoLineIsTornLostOrReordered) {
    ASSERT_EQ(StartLogger(settings, {false, {}, &ReportLoggerEvent}), 0);
    // Holds the threads back until they have all been created, so that their writes really
    // overlap.
    std::atomic<bool> go{false};
    std::vector<std::thread> workers;
    for (int thread = 0; thread < kThreads; ++thread) {
        // The thread number is captured by value because the loop goes on changing it; the rest is
        // by reference and outlives the joined workers.
        workers.emplace_back([&, thread] {
            while (!go.load()) std::this_thread::yield();
            for (int i = 0; i < kLinesPerThread; ++i) {
                std::string request = "GET /t" + std::to_string(thread) + "-" + std::to_string(i) + " HTTP/1.0";
                AccessLogEntry entry;
                entry.clientAddress = "10.0.0.1";
                entry.requestLine = request;
                entry.status = 200;
                entry.bytesSent = i;
                entry.treeName = "Main";
                // A failed ASSERT leaves only this lambda, so the worker ends early and its
                // missing lines show up in the counts below.
                ASSERT_EQ(WriteAccessLog(entry), 0);
                ErrorLogEntry error;
                error.clientAddress = "10.0.0.2";
                error.requestLine = request;
                error.status = 404;
                error.treeName = "Main";
                ASSERT_EQ(WriteErrorLog(error), 0);
                ASSERT_EQ(WriteDebugFormat(kTraceRequest, "Main", "trace /t%d-%d", thread, i), 0);
                if (i % 500 == 0) ReportServerEvent(0, MSG_NO_TREES);
            }
        });
    }
    // Settings change while the workers write: the mask and the time field flip live.
    std::thread changer([&] {
        while (!go.load()) std::this_thread::yield();
        for (int round = 0; round < 50; ++round) {
            LogSettings changed = settings;
            changed.accessTime = round % 2 == 0;
            // kTraceRequest stays set in both cases, otherwise worker traces would be dropped and
            // the order check would fail.
            changed.debugMask = kTraceRequest | (round % 2 ? kTraceCgi : 0u);
            ApplyLogSettings(changed);
            std::this_thread::yield();
        }
    });
    go.store(true);
    // A write after the stop request could be refused, so the workers have to finish first.
    for (std::thread& worker : workers) worker.join();
    changer.join();
    ASSERT_EQ(RequestLoggerStop(), 0);
    JoinLogger();

    std::string accessText = ReadFile(settings.accessLog);
    auto access = SplitLines(accessText);
    EXPECT_EQ(access.size(), static_cast<std::size_t>(kThreads * kLinesPerThread));
    for (const std::string& line : access) {
        ASSERT_EQ(line.rfind("10.0.0.1 - - [", 0), 0u) << line;
        ASSERT_NE(line.find(" HTTP/1.0\" 200 "), std::string::npos) << line;
        // The 7 characters are the blank and the quoted name. The checks above ensure that the
        // line is longer than that.
        ASSERT_EQ(line.substr(line.size() - 7), " \"Main\"") << line;
    }
    ExpectAllInOrder(Sequences(access, "GET /t"));

    auto errors = SplitLines(ReadFile(settings.errorLog));
    EXPECT_EQ(errors.size(), static_cast<std::size_t>(kThreads * kLinesPerThread));
    // The dashes stand for the absent referer and the absent detail.
    const std::string errorEnd = " 404 - \"Main\" -";
    for (const std::string& line : errors) ASSERT_EQ(line.substr(line.size() - errorEnd.size()), errorEnd) << line;
    ExpectAllInOrder(Sequences(errors, "GET /t"));

    auto debug = SplitLines(ReadFile(settings.debugLog));
    ExpectAllInOrder(Sequences(debug, "trace /t"));
    int events = 0;
    for (const std::string& line : debug) events += line.find("No document tree is configured") != std::string::npos;
    // 8 threads with 3 events each give 24.
    EXPECT_EQ(events, kThreads * (kLinesPerThread / 500));
}

}  // namespace
}  // namespace sorvane
