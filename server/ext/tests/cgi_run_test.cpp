// CGI runs driven in-process with real programs on a loopback connection: the Windows 95
// batch file, the spool files with and without the trace option, a program past its
// time-out, one cut by the abort signal, and the 204 and 500 answers.
#include "server/conn/ConnectionIo.h"
#include "server/conn/ConnectionTask.h"
#include "server/conn/Responses.h"
#include "server/dispatch/Dispatch.h"
#include "server/ext/CgiRun.h"
#include "server/ext/CgiRun.h"
#include "server/state/ServerState.h"
#include "server/tests/ServeConnectionTestSupport.h"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <set>
#include <thread>

namespace sorvane {
namespace {

using namespace testsupport;

// The files of the spool folder and of its numbered sub-folders ("0/KS0001.out").
std::set<std::string> FolderEntries(const std::string& path, const std::string& prefix = "") {
    // Names are gathered one level deep: a numbered folder adds its files with its own name in
    // front, and nothing if it is empty. Anything else, hidden files and other folders included,
    // is listed itself, so a stray entry makes the checks for an empty spool fail.
    std::set<std::string> names;
    if (DIR* dir = ::opendir(path.c_str())) {
        while (const dirent* entry = ::readdir(dir)) {
            const std::string name = entry->d_name;
            if (name == "." || name == "..") continue;
            // The empty prefix marks the top level, so the call made for a sub-folder does not
            // descend again.
            if (prefix.empty() && entry->d_type == DT_DIR && name.find_first_not_of("0123456789") == std::string::npos) {
                names.merge(FolderEntries(path + "/" + name, name + "/"));
            } else {
                names.insert(prefix + name);
            }
        }
        ::closedir(dir);
    }
    return names;
}

std::set<std::string> Extensions(const std::set<std::string>& names) {
    std::set<std::string> extensions;
    // "0/KS0001.out" gives ".out". Each name must contain a dot, as substr throws when rfind finds
    // none.
    for (const std::string& name : names) extensions.insert(name.substr(name.rfind('.')));
    return extensions;
}

// A process that is gone: no such process, or only a zombie left for init.
bool ProcessGone(pid_t pid) {
    // Signal 0 sends nothing and only asks whether the process exists. A refusal for lack of
    // rights still means that it is there, so ESRCH alone counts as gone.
    if (::kill(pid, 0) != 0) return errno == ESRCH;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    // The command name stands in parentheses and may itself hold blanks or a ")", so the search
    // takes the last one. The state letter follows two places on: in "12 (sh) Z" the parenthesis
    // is at 6 and the Z at 8.
    const std::size_t close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

bool WaitProcessGone(pid_t pid) {
    // Waits about five seconds at most (500 times 10 ms), since a killed process does not vanish
    // at the moment the run returns.
    for (int i = 0; i < 500; ++i) {
        if (ProcessGone(pid)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

class CgiRunTest : public ::testing::Test {
protected:
    void SetUp() override {
        context = std::make_unique<RequestContext>();
        connection = ConnectLoopback();
        task.serverHost = "www.test";
        task.port = 8080;
        task.abort = AbortSignal::Create();
        ASSERT_TRUE(task.abort);
        // The context holds a bare pointer to the fixture's task, which therefore has to live
        // through the whole run.
        context->task = &task;
        context->treeData = std::make_unique<TreeDataProps>();
        CopyField(context->treeData->treeAdmin, "admin@test");
        CopyField(context->treeData->treeName, "Test tree");
        BeginConnectionIo(context->connection, connection.server.get(), task.AbortFd(), 5000);
        context->connection.remoteAddr = htonl(INADDR_LOOPBACK);
        context->elapsedMs = TickCount();
        cgiDir = home.dir + "/cgi";
        ::mkdir(cgiDir.c_str(), 0755);
        // The server state outlives each test, so the switches that tests change are set here and
        // again in TearDown, which also runs after a failed assertion.
        TheServerState().isNT = 1;
        TheServerState().debugMask = 0;
        TheServerState().networkTimeOut = 20;
    }
    void TearDown() override {
        TheServerState().isNT = 1;
        TheServerState().debugMask = 0;
        TheServerState().networkTimeOut = 60;
    }

    void Script(const std::string& name, const std::string& text) {
        const std::string path = cgiDir + "/" + name;
        // The unnamed stream is closed at the end of this statement. The script is then complete
        // on disk and no longer open for writing when it is started.
        std::ofstream(path, std::ios::binary) << text;
        ::chmod(path.c_str(), 0755);
    }

    // Runs the program `name` for a GET of /cgi-bin/<name><query> and returns what the
    // client received.
    std::string Run(const std::string& name, const std::string& query = "", TargetKind targetKind = TargetKind::Cgi) {
        CopyField(context->mapping.physicalPath, cgiDir + "/" + name);
        CopyField(context->request->urlPath, "/cgi-bin/" + name);
        CopyField(context->request->queryString, query);
        CopyField(context->request->methodName, "GET");
        context->request->method = Method::Get;
        CopyField(context->request->protocol, "HTTP/1.0");
        CopyField(context->request->requestLine, "GET /cgi-bin/" + name + query + " HTTP/1.0");
        context->mapping.targetKind = targetKind;
        RunCgiRequest(*context, FirstRedispatch());
        // The receive loop ends only when the server's end is closed. The connection is used up by
        // this, so a test can call Run just once.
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

    std::string Spool() const { return home.dir + "/spool"; }

    TestHome home;
    std::unique_ptr<RequestContext> context;
    ConnectionTask task;
    Connection connection;
    std::string cgiDir;
};

std::string BodyOf(const std::string& reply) {
    const std::size_t end = reply.find("\r\n\r\n");
    // A reply without a blank line after its headers gives the same empty string as a reply
    // without a body.
    return end == std::string::npos ? std::string() : reply.substr(end + 4);
}

TEST_F(CgiRunTest, Windows95RunsABatchScriptFromItsBatchFile) {
    // With `isNT` at 0 the run goes through a generated batch file, the one examined further down.
    TheServerState().isNT = 0;
    TheServerState().debugMask = 0x40;   // keep the spool files to look at
    // The ">" would redirect output in a batch line and the "%" would start a variable, so both
    // need treatment in the SET line.
    CopyField(context->request->userAgent, "a>b 100%");
    Script("show.bat",
           "printf 'Content-type: text/plain\\n\\n' > \"$OUTPUT_FILE\"\n"
           "printf 'agent=%s arg=%s count=%s gateway=%s\\n' \"$HTTP_USER_AGENT\" \"$1\" \"$#\" "
           "\"$GATEWAY_INTERFACE\" >> \"$OUTPUT_FILE\"\n");
    const std::string reply = Run("show.bat", "?x=1&y=(2) z=3");
    EXPECT_EQ(reply.rfind("HTTP/1.0 200 Ok\r\n", 0), 0u) << reply;
    // The argument is the query without "?", with "=" as "~" and with "&" and the parentheses
    // escaped. It ends at the first blank, so "z=3" is missing and the count is 1.
    EXPECT_EQ(BodyOf(reply), "agent=a%3Eb 100% arg=x~1%26y~%282%29 count=1 gateway=CGI/1.1 (DOS)\n");

    const std::set<std::string> files = FolderEntries(Spool());
    EXPECT_EQ(Extensions(files), (std::set<std::string>{".acc", ".bat", ".out", ".tmp"}));
    for (const std::string& name : files) {
        if (name.substr(name.rfind('.')) != ".bat") continue;
        const std::string batch = ReadFile(Spool() + "/" + name);
        EXPECT_EQ(batch.rfind("@echo off\nSET OUTPUT_FILE=" + Spool() + "/", 0), 0u) << batch;
        // Escaping comes first and doubling second: ">" becomes %3E, then each "%" is written
        // twice, also the one in "100%". The batch reader halves them again, so the program sees
        // "a%3Eb 100%".
        EXPECT_NE(batch.find("\nSET HTTP_USER_AGENT=a%%3Eb 100%%\n"), std::string::npos) << batch;
        // Unlike the argument, the variable holds the whole query, with the part after the blank,
        // and its parentheses stay plain.
        EXPECT_NE(batch.find("\nSET QUERY_STRING=x~1%%26y~(2) z~3\n"), std::string::npos);
        EXPECT_NE(batch.find("\ncall \"" + cgiDir + "/show.bat\" %1\n"), std::string::npos);
    }
}

TEST_F(CgiRunTest, WithoutTheTraceOptionNoSpoolFileRemains) {
    Script("ok.cgi", "#!/bin/sh\nprintf 'Content-type: text/plain\\n\\nok' > \"$OUTPUT_FILE\"\n");
    const std::string reply = Run("ok.cgi");
    EXPECT_EQ(BodyOf(reply), "ok");
    EXPECT_TRUE(FolderEntries(Spool()).empty());
    ::mode_t mode = 0;
    struct stat status{};
    // `mode` stays 0 when the folder is missing, so the check below fails in that case too.
    if (::stat(Spool().c_str(), &status) == 0) mode = status.st_mode & 0777;
    EXPECT_EQ(mode, 0700u);
    home.StopLogs();
    // The 2 after the status is the length of the body "ok"; the headers are not counted.
    EXPECT_NE(home.AccessLog().find("\"GET /cgi-bin/ok.cgi HTTP/1.0\" 200 2 "), std::string::npos)
        << home.AccessLog();
}

// The reply's own headers do not take the place of the request's: the combined access
// line keeps the Referer the client sent.
TEST_F(CgiRunTest, AccessLineKeepsTheRequestsReferer) {
    home.settings.combinedFormat = true;
    ASSERT_EQ(ApplyLogSettings(home.settings), 0);
    Script("ref.cgi", "#!/bin/sh\nprintf 'Content-type: text/plain\\nX-Reply: 1\\n\\nok' > \"$OUTPUT_FILE\"\n");
    // The reply has a header of its own, X-Reply. If it were stored in the request's list it would
    // take this first slot, and the Referer would be lost from the access line.
    context->request->extraHeaders[0] = {"Referer", "http://r.test/"};
    context->request->extraHeaderCount = 1;
    const std::string reply = Run("ref.cgi");
    EXPECT_NE(reply.find("X-Reply: 1\r\n"), std::string::npos) << reply;
    home.StopLogs();
    EXPECT_NE(home.AccessLog().find("\"GET /cgi-bin/ref.cgi HTTP/1.0\" 200 2 \"http://r.test/\" \""), std::string::npos)
        << home.AccessLog();
}

TEST_F(CgiRunTest, TheTraceOptionKeepsEverySpoolFile) {
    TheServerState().debugMask = 0x40;
    home.SetDebugMask(0x40);
    // A Windows CGI program finds its output file through its third argument, where the other
    // scripts use the OUTPUT_FILE variable.
    Script("win.cgi", "#!/bin/sh\nprintf 'Content-type: text/plain\\n\\n' > \"$3\"\n");
    EXPECT_EQ(Run("win.cgi", "", TargetKind::WinCgi).rfind("HTTP/1.0 200 Ok", 0), 0u);
    // The profile (.ini) takes the place of the .bat and .acc files seen in the Windows 95 run.
    EXPECT_EQ(Extensions(FolderEntries(Spool())), (std::set<std::string>{".ini", ".out", ".tmp"}));
    home.StopLogs();
    // The start and the reply are traced (the test texts carry no inserts).
    const std::string debug = home.DebugLog();
    for (const std::uint32_t id : {MSG_TRACE_CGI_RUN, MSG_TRACE_CGI_BODY}) {
        EXPECT_NE(debug.find("00000040 \"Test tree\" \"" + FallbackText(id) + "\""), std::string::npos) << debug;
    }
}

TEST_F(CgiRunTest, NoOutputFileIsNoContent) {
    Script("quiet.cgi", "#!/bin/sh\nexit 0\n");
    EXPECT_EQ(Run("quiet.cgi").rfind("HTTP/1.0 204", 0), 0u);
    EXPECT_TRUE(FolderEntries(Spool()).empty());
}

TEST_F(CgiRunTest, AnEmptyOutputFileIsAFailure) {
    // The ":" command writes nothing, but the redirection creates the file. An empty file gives
    // 500, whereas in the test above a file that was never made gives 204.
    Script("empty.cgi", "#!/bin/sh\n: > \"$OUTPUT_FILE\"\n");
    EXPECT_EQ(Run("empty.cgi").rfind("HTTP/1.0 500", 0), 0u);
    EXPECT_TRUE(FolderEntries(Spool()).empty());
}

TEST_F(CgiRunTest, AProgramPastItsTimeOutIsKilledWithItsChildren) {
    // One second is far below the 30 seconds of the sleep, so the run can only end by its
    // time-out.
    TheServerState().networkTimeOut = 1;
    const std::string pids = home.dir + "/pids";
    // `$$` is the shell and `$!` the sleep it put in the background, written in the order in which
    // they are read back. Killing the shell alone would leave the sleep running, hence the two
    // checks below.
    Script("slow.cgi", "#!/bin/sh\nsleep 30 &\necho $$ $! > " + pids + "\nwait\n");
    const std::string reply = Run("slow.cgi");
    EXPECT_EQ(reply.rfind("HTTP/1.0 500", 0), 0u) << reply;
    std::ifstream in(pids);
    pid_t shell = 0, sleeper = 0;
    ASSERT_TRUE(in >> shell >> sleeper);
    EXPECT_TRUE(WaitProcessGone(shell));
    EXPECT_TRUE(WaitProcessGone(sleeper));
    EXPECT_TRUE(FolderEntries(Spool()).empty());
}

TEST_F(CgiRunTest, TheAbortSignalKillsTheProgramAndSendsNothing) {
    const std::string pids = home.dir + "/pids";
    // The ids go to a ".new" file that is then renamed, so once the stopper sees the final name
    // both numbers are in it.
    Script("hang.cgi", "#!/bin/sh\nsleep 30 &\necho $$ $! > " + pids + ".new\nmv " + pids + ".new " + pids +
                           "\nwait\n");
    std::thread stopper([&] {
        // After about ten seconds the signal is sent anyway, so a script that never starts cannot
        // leave the test waiting for its file.
        for (int i = 0; i < 1000 && ::access(pids.c_str(), F_OK) != 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        task.abort->Signal();
    });
    const std::string reply = Run("hang.cgi");
    // The thread uses `pids` by reference, so it has to end before the test returns.
    stopper.join();
    EXPECT_TRUE(context->connection.io.aborted);
    // Where a time-out is answered with 500, an aborted run closes the connection without a single
    // byte.
    EXPECT_EQ(reply, "");
    std::ifstream in(pids);
    pid_t shell = 0, sleeper = 0;
    ASSERT_TRUE(in >> shell >> sleeper);
    EXPECT_TRUE(WaitProcessGone(shell));
    EXPECT_TRUE(WaitProcessGone(sleeper));
    EXPECT_TRUE(FolderEntries(Spool()).empty());
}

TEST_F(CgiRunTest, ASpoolFolderThatIsALinkIsRefused) {
    // Another account could point the link at a folder of its own and read the bodies.
    const std::string elsewhere = home.dir + "/elsewhere";
    ::mkdir(elsewhere.c_str(), 0777);
    // The link has to be in place before the run, while no spool folder exists yet.
    ASSERT_EQ(::symlink(elsewhere.c_str(), Spool().c_str()), 0);
    Script("ok.cgi", "#!/bin/sh\nprintf 'Content-type: text/plain\\n\\nok' > \"$OUTPUT_FILE\"\n");
    EXPECT_EQ(Run("ok.cgi").rfind("HTTP/1.0 500", 0), 0u);
    // The error answer alone would not be enough: nothing may have been written through the link
    // either.
    EXPECT_TRUE(FolderEntries(elsewhere).empty());
}

TEST_F(CgiRunTest, AMissingSpoolFolderIsMadeForTheServerAlone) {
    Script("ok.cgi", "#!/bin/sh\nprintf 'Content-type: text/plain\\n\\nok' > \"$OUTPUT_FILE\"\n");
    ASSERT_NE(::access(Spool().c_str(), F_OK), 0);
    EXPECT_EQ(BodyOf(Run("ok.cgi")), "ok");
    struct stat status{};
    // lstat does not follow links, so the check below holds for a real folder only.
    ASSERT_EQ(::lstat(Spool().c_str(), &status), 0);
    EXPECT_TRUE(S_ISDIR(status.st_mode));
    EXPECT_EQ(status.st_mode & 0777, 0700u);
}

TEST_F(CgiRunTest, AFileWithoutAssociationIsABadRequest) {
    // Script marks the file executable, so the 400 shows that the mode bits alone do not make it a
    // program; it has neither a "#!" line nor a known extension.
    Script("data.txt", "just text\n");
    EXPECT_EQ(Run("data.txt").rfind("HTTP/1.0 400", 0), 0u);
}

TEST_F(CgiRunTest, AFolderIsNotFound) {
    ::mkdir((cgiDir + "/sub").c_str(), 0755);
    // The folder exists and is still answered with 404, not with the 400 of a file that cannot be
    // run.
    EXPECT_EQ(Run("sub").rfind("HTTP/1.0 404", 0), 0u);
}

}  // namespace
}  // namespace sorvane
