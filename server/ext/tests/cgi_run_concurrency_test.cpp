// CGI runs of several workers at once: each run gets a spool base of its own and its own
// program's reply, and no spool file is left behind.
#include "server/conn/ConnectionIo.h"
#include "server/conn/ConnectionTask.h"
#include "server/conn/Responses.h"
#include "server/dispatch/Dispatch.h"
#include "server/ext/CgiRun.h"
#include "server/state/ServerState.h"
#include "server/tests/ServeConnectionTestSupport.h"

#include <dirent.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace sorvane {
namespace {

using namespace testsupport;

// The files of the spool folder and of its sub-folders.
int SpoolEntries(const std::string& path) {
    // A folder does not count itself, only the files below it, and a folder that cannot be opened
    // counts as 0. Empty sub-folders therefore do not disturb the final check.
    int count = 0;
    if (DIR* dir = ::opendir(path.c_str())) {
        while (const dirent* entry = ::readdir(dir)) {
            // Skipping the dot names also skips "." and "..", without which the recursion would
            // never end.
            if (entry->d_name[0] == '.') continue;
            count += entry->d_type == DT_DIR ? SpoolEntries(path + "/" + entry->d_name) : 1;
        }
        ::closedir(dir);
    }
    return count;
}

// One run of `program` for the query "?n=<tag>" on a loopback connection of its own;
// returns what the client received.
std::string RunOnce(const std::string& program, const std::string& tag) {
    auto context = std::make_unique<RequestContext>();
    Connection connection = ConnectLoopback();
    ConnectionTask task;
    task.serverHost = "www.test";
    task.port = 8080;
    task.abort = AbortSignal::Create();
    context->task = &task;
    context->treeData = std::make_unique<TreeDataProps>();
    BeginConnectionIo(context->connection, connection.server.get(), task.AbortFd(), 10000);
    context->elapsedMs = TickCount();
    CopyField(context->mapping.physicalPath, program);
    CopyField(context->request->urlPath, "/cgi-bin/echo.cgi");
    // The query is stored with its leading "?"; the program sees it without that mark and with "="
    // turned into "~".
    CopyField(context->request->queryString, "?n=" + tag);
    CopyField(context->request->methodName, "GET");
    context->request->method = Method::Get;
    CopyField(context->request->protocol, "HTTP/1.0");
    CopyField(context->request->requestLine, "GET /cgi-bin/echo.cgi?n=" + tag + " HTTP/1.0");
    context->mapping.targetKind = TargetKind::Cgi;
    RunCgiRequest(*context, FirstRedispatch());
    // Closing the server's end lets the loop below reach the end of the stream; while it stayed
    // open, the last recv would wait.
    connection.server.reset();
    std::string received;
    char piece[4096];
    for (;;) {
        const ssize_t got = ::recv(connection.client.get(), piece, sizeof piece, 0);
        if (got <= 0) break;
        received.append(piece, static_cast<std::size_t>(got));
    }
    return received;
}

TEST(CgiRunsAtOnce, EachRunGetsItsOwnFilesAndReply) {
    TestHome home;
    // The server state is shared by all threads, so it is set before the first worker starts.
    TheServerState().isNT = 1;
    TheServerState().networkTimeOut = 30;
    const std::string program = home.dir + "/echo.cgi";
    std::ofstream(program) << "#!/bin/sh\nprintf 'Content-type: text/plain\\n\\n%s|%s' \"$QUERY_STRING\" "
                              "\"$OUTPUT_FILE\" > \"$OUTPUT_FILE\"\n";
    ::chmod(program.c_str(), 0755);

    constexpr int kWorkers = 6;
    constexpr int kRuns = 4;
    // The outer vector gets its full size before the threads start, so each worker appends to its
    // own element and no lock is needed.
    std::vector<std::vector<std::string>> replies(kWorkers);
    std::vector<std::thread> workers;
    for (int w = 0; w < kWorkers; ++w) {
        // `w` is copied because the loop goes on changing it; the other locals are captured by
        // reference and outlive the threads, which are joined below.
        workers.emplace_back([&, w] {
            // With four runs to a worker the tags cannot collide: worker 2, run 3 sends 203.
            for (int r = 0; r < kRuns; ++r) replies[w].push_back(RunOnce(program, std::to_string(w * 100 + r)));
        });
    }
    for (std::thread& worker : workers) worker.join();

    std::set<std::string> outputFiles;
    for (int w = 0; w < kWorkers; ++w) {
        ASSERT_EQ(replies[w].size(), static_cast<std::size_t>(kRuns));
        for (int r = 0; r < kRuns; ++r) {
            const std::string& reply = replies[w][r];
            const std::size_t body = reply.find("\r\n\r\n");
            ASSERT_NE(body, std::string::npos) << reply;
            const std::string text = reply.substr(body + 4);
            const std::string expected = "n~" + std::to_string(w * 100 + r) + "|";
            // Searching backwards from position 0 is a test for a prefix. Run 203 must answer
            // "n~203|", and a reply meant for another run would carry a different number.
            ASSERT_EQ(text.rfind(expected, 0), 0u) << text;
            outputFiles.insert(text.substr(expected.size()));
        }
    }
    // Runs at the same time never shared a spool base.
    EXPECT_GE(outputFiles.size(), static_cast<std::size_t>(kWorkers));
    EXPECT_EQ(SpoolEntries(home.dir + "/spool"), 0);
    TheServerState().networkTimeOut = 60;
}

}  // namespace
}  // namespace sorvane
