// ServeConnection over a loopback connection, for a tree of an attached configuration: the
// bytes a client receives, the log lines written, the time-outs and the abort signal.
#include "messages/MessageIds.h"
#include "server/net/ServeConnection.h"

#include "server/diagnostics/EventReporter.h"
#include "server/tests/ServeConnectionTestSupport.h"

#include <netinet/tcp.h>
#include <sys/ioctl.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace sorvane {
namespace {

using namespace testsupport;

std::int32_t FailTreeData(std::int32_t, TreeDataProps*) { return RM_ERR_TREE_CORRUPT; }

// Records the events reported while it lives.
class EventLog {
public:
    EventLog() {
        SetEventObserver([this](const ReportedEvent& event) {
            std::lock_guard guard(lock);
            ids.push_back(event.messageId);
        });
    }
    ~EventLog() { SetEventObserver({}); }
    bool Saw(std::uint32_t id) {
        std::lock_guard guard(lock);
        return std::find(ids.begin(), ids.end(), id) != ids.end();
    }

private:
    std::mutex lock;
    std::vector<std::uint32_t> ids;
};

const std::string kFooter = "<P><HR><ADDRESS>webmaster@test</ADDRESS></BODY>\n";

std::string HtmlHeaders(const std::string& status) {
    return "HTTP/1.0 " + status +
           "\r\nDate: *\r\nServer: Pelorin/0.1\r\nMIME-version: 1.0\r\n"
           "Content-type: text/html\r\n\r\n";
}

std::string PageHead(const std::string& title) {
    return "<HEAD><TITLE>" + title + "</TITLE></HEAD>\r\n<BODY><H1>" + title + "</H1>\r\n";
}

std::string NotFoundBody(const std::string& shownPath) {
    return PageHead("404 Not Found") + "The requested URL was not found on this server:<P> " +
           shownPath + " <P>\n" + kFooter;
}

std::string ErrorLine(const std::string& request, int status, const std::string& detail,
                      const std::string& referer = "-") {
    return "127.0.0.1 - - [*] \"" + request + "\" " + std::to_string(status) + " " + referer +
           " \"Test Tree\" " + (detail == "-" ? "-" : "\"" + detail + "\"") + "\r\n";
}

struct Served {
    ServeOutcome outcome = ServeOutcome::Finished;
    std::string response;   // as received, Date masked
};

// Requests are served for the tree of an attached configuration, as in the server.
class ServeConnectionTest : public ServedTreeTest {
protected:
    void SetUp() override {
        ServedTreeTest::SetUp();
        SetNetworkTimeOut(5);
    }

    // Builds the task a worker would be handed for the server end of `pair`.
    static ConnectionTask MakeTask(Connection& pair, std::int32_t tree = kServedTree) {
        ConnectionTask task;
        task.socket = std::move(pair.server);
        task.treeId = tree;
        task.port = 80;
        task.serverHost = "www.test";
        task.abort = AbortSignal::Create();
        return task;
    }

    // Sends the request, optionally ends the client's side, serves the connection and
    // returns what the client received once the worker closed the socket. The tree's
    // settings come from the configuration unless `reader` stands in for it.
    Served Serve(const std::string& request, bool endClientSide = true,
                 TreeDataReader reader = nullptr, std::int32_t tree = kServedTree) {
        Connection pair = ConnectLoopback();
        std::thread writer([&] {
            SendText(pair.client.get(), request);
            if (endClientSide) ::shutdown(pair.client.get(), SHUT_WR);
        });
        ConnectionTask task = MakeTask(pair, tree);
        Served served;
        served.outcome = reader ? ServeConnection(*context, task, reader) : ServeConnection(*context, task);
        writer.join();
        task.socket.reset();
        served.response = MaskDate(ReadUntilClosed(pair.client.get()));
        logs->StopLogs();
        return served;
    }

    std::unique_ptr<RequestContext> context = std::make_unique<RequestContext>();
};

// ---- Answers and their log lines, byte for byte ----------------------------------------

struct AnswerRow {
    const char* name;
    std::string request;
    std::string response;
    std::string errorLog;
};

std::vector<AnswerRow> AnswerRows() {
    const std::string longValue(5000, 'v');
    return {
        {"NotFound", "GET /missing.html HTTP/1.0\r\nAccept: */*\r\n\r\n",
         HtmlHeaders("404 Not Found") + NotFoundBody("/missing.html"),
         ErrorLine("GET /missing.html HTTP/1.0", 404,
                   "The requested URL was not found on this server")},
        {"NotFoundShowsDecodedPath", "GET /a%20b+c.html HTTP/1.0\r\n\r\n",
         HtmlHeaders("404 Not Found") + NotFoundBody("/a b c.html"),
         ErrorLine("GET /a%20b+c.html HTTP/1.0", 404,
                   "The requested URL was not found on this server")},
        {"LowerCaseGetIsServed", "get /x HTTP/1.0\r\n\r\n",
         HtmlHeaders("404 Not Found") + NotFoundBody("/x"),
         ErrorLine("get /x HTTP/1.0", 404, "The requested URL was not found on this server")},
        {"PostIsServed", "POST /form HTTP/1.0\r\nContent-length: 3\r\n\r\nabc",
         HtmlHeaders("404 Not Found") + NotFoundBody("/form"),
         ErrorLine("POST /form HTTP/1.0", 404, "The requested URL was not found on this server")},
        {"HeadGetsHeadersOnly", "HEAD /missing HTTP/1.0\r\n\r\n", HtmlHeaders("404 Not Found"),
         ErrorLine("HEAD /missing HTTP/1.0", 404, "The requested URL was not found on this server")},
        {"SimpleRequestGetsBodyOnly", "GET /missing\r\n", NotFoundBody("/missing"),
         ErrorLine("GET /missing", 404, "The requested URL was not found on this server")},
        {"RefererIsLogged", "GET /gone HTTP/1.0\r\nReferer: http://a.test/from\r\n\r\n",
         HtmlHeaders("404 Not Found") + NotFoundBody("/gone"),
         ErrorLine("GET /gone HTTP/1.0", 404, "The requested URL was not found on this server",
                   "http://a.test/from")},
        {"MarkupInPathIsEscaped", "GET /%3Cscript%3Ealert(1)%3C/script%3E HTTP/1.0\r\n\r\n",
         HtmlHeaders("404 Not Found") + NotFoundBody("/&lt;script&gt;alert(1)&lt;/script&gt;"),
         ErrorLine("GET /%3Cscript%3Ealert(1)%3C/script%3E HTTP/1.0", 404,
                   "The requested URL was not found on this server")},
        {"SimpleHeadIsRefusedWithABodyOnly", "HEAD /missing\r\n",
         PageHead("400 Bad Request") + "The request could not be understood.\n\n"
             "Reason: A simple request cannot use the HEAD method\n" + kFooter,
         ErrorLine("HEAD /missing", 400, "A simple request cannot use the HEAD method")},
        {"UnknownMethodNotImplemented", "PUT /x HTTP/1.0\r\n\r\n",
         HtmlHeaders("501 Not Implemented") + PageHead("501 Not Implemented") +
             "The method PUT is not served here.\n<P>Pelorin/0.1 serves GET, HEAD and POST.\n" + kFooter,
         ErrorLine("PUT /x HTTP/1.0", 501, "Method PUT is not implemented")},
        {"LowerCaseHeadNotImplemented", "head /x HTTP/1.0\r\n\r\n",
         HtmlHeaders("501 Not Implemented") + PageHead("501 Not Implemented") +
             "The method head is not served here.\n<P>Pelorin/0.1 serves GET, HEAD and POST.\n" + kFooter,
         ErrorLine("head /x HTTP/1.0", 501, "Method head is not implemented")},
        {"MarkupInMethodIsEscaped", "<B>X /x HTTP/1.0\r\n\r\n",
         HtmlHeaders("501 Not Implemented") + PageHead("501 Not Implemented") +
             "The method &lt;B&gt;X is not served here.\n<P>Pelorin/0.1 serves GET, HEAD and POST.\n" +
             kFooter,
         ErrorLine("<B>X /x HTTP/1.0", 501, "Method <B>X is not implemented")},
        {"AbsoluteUrlNotImplemented", "GET http://other.test/x HTTP/1.0\r\n\r\n",
         HtmlHeaders("501 Not Implemented") + PageHead("501 Not Implemented") +
             "The method GET is not served here.\n<P>Pelorin/0.1 serves GET, HEAD and POST.\n" + kFooter,
         ErrorLine("GET http://other.test/x HTTP/1.0", 501, "Method GET is not implemented")},
        {"AbsoluteUrlWithHeadSendsNoBody", "HEAD http://other.test/x HTTP/1.0\r\n\r\n",
         HtmlHeaders("501 Not Implemented"),
         ErrorLine("HEAD http://other.test/x HTTP/1.0", 501, "Method HEAD is not implemented")},
        {"NoBlankAfterMethod", "GARBAGE\r\n\r\n",
         HtmlHeaders("400 Bad Request") + PageHead("400 Bad Request") +
             "The request could not be understood.\n\n"
             "Reason: The request line has no blank after the method\n" + kFooter,
         ErrorLine("GARBAGE", 400, "The request line has no blank after the method")},
        {"HeaderLineTooLong", "GET /x HTTP/1.0\r\nX-Long: " + longValue + "\r\nX-Tail: 1\r\n\r\n",
         HtmlHeaders("400 Bad Request") + PageHead("400 Bad Request") +
             "The request could not be understood.\n\n" + kFooter,
         ErrorLine("GET /x HTTP/1.0", 400, "-")},
        {"UnsupportedSchemeNamedEscaped", "GET / HTTP/1.0\r\nAuthorization: <i>x abc\r\n\r\n",
         HtmlHeaders("400 Bad Request") + PageHead("400 Bad Request") +
             "The request could not be understood.\n\n"
             "Reason: The scheme &lt;i&gt;x is not supported\n" + kFooter,
         ErrorLine("GET / HTTP/1.0", 400, "The scheme <i>x is not supported")},
    };
}

class ServeConnectionAnswers : public ServeConnectionTest,
                               public ::testing::WithParamInterface<std::size_t> {};

TEST_P(ServeConnectionAnswers, BytesAndErrorLogLine) {
    const AnswerRow row = AnswerRows()[GetParam()];
    const Served served = Serve(row.request);
    EXPECT_EQ(served.outcome, ServeOutcome::Finished);
    EXPECT_EQ(served.response, row.response);
    EXPECT_EQ(MaskLogDate(logs->ErrorLog()), row.errorLog);
    EXPECT_EQ(logs->AccessLog(), "");
}

INSTANTIATE_TEST_SUITE_P(Rows, ServeConnectionAnswers,
                         ::testing::Range<std::size_t>(0, AnswerRows().size()),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                             return std::string(AnswerRows()[info.param].name);
                         });

// ---- Documents that exist ------------------------------------------------------------

const std::string kDocument = "<P>Hello</P>\n";

std::string DocumentHeaders(const std::string& type) {
    return "HTTP/1.0 200 Ok\r\nDate: *\r\nServer: Pelorin/0.1\r\nMIME-version: 1.0\r\n"
           "Content-type: " + type + "\r\nLast-modified: Sunday, 6 Nov 1994 08:49:37 GMT\r\n"
           "Content-length: " + std::to_string(kDocument.size()) + "\r\n\r\n";
}

std::string AccessLine(const std::string& request, std::size_t bytes) {
    return "127.0.0.1 - - [*] \"" + request + "\" 200 " + std::to_string(bytes) + " - \"Test Tree\"\r\n";
}

struct DocumentRow {
    const char* name;
    std::string request;
    std::string response;
    std::string accessLog;
};

std::vector<DocumentRow> DocumentRows() {
    return {
        {"GetSendsTheDocument", "GET /hello.html HTTP/1.0\r\nAccept: */*\r\n\r\n",
         DocumentHeaders("text/html") + kDocument, AccessLine("GET /hello.html HTTP/1.0", kDocument.size())},
        {"QueryDoesNotChangeTheFile", "GET /hello.html?x=1 HTTP/1.0\r\n\r\n",
         DocumentHeaders("text/html") + kDocument, AccessLine("GET /hello.html?x=1 HTTP/1.0", kDocument.size())},
        {"HeadSendsHeadersOnly", "HEAD /hello.html HTTP/1.0\r\n\r\n", DocumentHeaders("text/html"),
         AccessLine("HEAD /hello.html HTTP/1.0", 0)},
        {"SimpleRequestGetsTheDocumentOnly", "GET /hello.html\r\n", kDocument,
         AccessLine("GET /hello.html", kDocument.size())},
        {"TypeFromTheMimeTypesFile", "GET /sub/notes.txt.gz HTTP/1.0\r\n\r\n",
         "HTTP/1.0 200 Ok\r\nDate: *\r\nServer: Pelorin/0.1\r\nMIME-version: 1.0\r\n"
         "Content-type: application/x-gzip\r\nLast-modified: Sunday, 6 Nov 1994 08:49:37 GMT\r\n"
         "Content-length: " + std::to_string(kDocument.size()) + "\r\nContent-encoding: gzip\r\n\r\n" + kDocument,
         AccessLine("GET /sub/notes.txt.gz HTTP/1.0", kDocument.size())},
    };
}

class ServeConnectionDocuments : public ServeConnectionTest,
                                 public ::testing::WithParamInterface<std::size_t> {
protected:
    void SetUp() override {
        ServeConnectionTest::SetUp();
        if (HasFatalFailure()) return;
        WriteDocument("/hello.html", kDocument);
        WriteDocument("/sub/notes.txt.gz", kDocument);
    }
};

TEST_P(ServeConnectionDocuments, BytesAndAccessLogLine) {
    const DocumentRow row = DocumentRows()[GetParam()];
    const Served served = Serve(row.request);
    EXPECT_EQ(served.outcome, ServeOutcome::Finished);
    EXPECT_EQ(served.response, row.response);
    EXPECT_EQ(MaskLogDate(logs->AccessLog()), row.accessLog);
    EXPECT_EQ(logs->ErrorLog(), "");
}

// A served document ends the connection's sending: the client has all of it and its end
// while the worker still holds the socket (nothing is kept back for the close).
TEST_P(ServeConnectionDocuments, EndArrivesBeforeTheSocketCloses) {
    const DocumentRow row = DocumentRows()[GetParam()];
    Connection pair = ConnectLoopback();
    SendText(pair.client.get(), row.request);
    ::shutdown(pair.client.get(), SHUT_WR);
    ConnectionTask task = MakeTask(pair);
    EXPECT_EQ(ServeConnection(*context, task), ServeOutcome::Finished);
    ASSERT_TRUE(task.socket);
    EXPECT_EQ(MaskDate(ReadUntilClosed(pair.client.get())), row.response);
    task.socket.reset();
}

// The same for a document of many segments, read while it is sent.
TEST_F(ServeConnectionTest, LargeDocumentEndsBeforeTheSocketCloses) {
    const std::string large(300 * 1024 + 7, 'x');
    WriteDocument("/large.bin", large);
    Connection pair = ConnectLoopback();
    SendText(pair.client.get(), "GET /large.bin HTTP/1.0\r\n\r\n");
    ::shutdown(pair.client.get(), SHUT_WR);
    std::string received;
    std::thread reader([&] { received = ReadUntilClosed(pair.client.get()); });
    ConnectionTask task = MakeTask(pair);
    EXPECT_EQ(ServeConnection(*context, task), ServeOutcome::Finished);
    reader.join();
    ASSERT_TRUE(task.socket);
    const std::size_t headEnd = received.find("\r\n\r\n");
    ASSERT_NE(headEnd, std::string::npos);
    EXPECT_NE(received.find("Content-length: " + std::to_string(large.size()) + "\r\n"), std::string::npos);
    EXPECT_TRUE(received.substr(headEnd + 4) == large) << "body of " << received.size() - headEnd - 4 << " bytes";
    task.socket.reset();
}

INSTANTIATE_TEST_SUITE_P(Rows, ServeConnectionDocuments,
                         ::testing::Range<std::size_t>(0, DocumentRows().size()),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                             return std::string(DocumentRows()[info.param].name);
                         });

// ---- Clients that stop, time-outs, abort ---------------------------------------------

TEST_F(ServeConnectionTest, ClientThatSendsNothingTimesOutSilently) {
    SetNetworkTimeOut(1);
    EventLog events;
    const Served served = Serve("", /*endClientSide=*/false);
    EXPECT_EQ(served.outcome, ServeOutcome::Finished);
    EXPECT_EQ(served.response, "");
    EXPECT_EQ(logs->ErrorLog(), "");
    EXPECT_EQ(logs->AccessLog(), "");
    EXPECT_FALSE(events.Saw(MSG_CLIENT_CLOSED));
}

TEST_F(ServeConnectionTest, ClientThatStopsInTheHeadersTimesOut) {
    SetNetworkTimeOut(1);
    EventLog events;
    const Served served = Serve("GET /x HTTP/1.0\r\nAccept: te", /*endClientSide=*/false);
    EXPECT_EQ(served.response, "");
    EXPECT_EQ(logs->ErrorLog(), "");
    // The event says the client was too slow, not that it closed.
    EXPECT_TRUE(events.Saw(MSG_HEAD_TIMED_OUT));
    EXPECT_FALSE(events.Saw(MSG_CLIENT_CLOSED));
}

TEST_F(ServeConnectionTest, ClientThatStopsInTheRequestLineTimesOut) {
    SetNetworkTimeOut(1);
    const Served served = Serve("GET /x HT", /*endClientSide=*/false);
    EXPECT_EQ(served.response, "");
    EXPECT_EQ(logs->ErrorLog(), "");
}

TEST_F(ServeConnectionTest, ClientClosingInTheHeadersGetsNothing) {
    EventLog events;
    const Served served = Serve("GET /x HTTP/1.0\r\nAccept: text/html\r\n");
    EXPECT_EQ(served.response, "");
    EXPECT_EQ(logs->ErrorLog(), "");
    EXPECT_TRUE(events.Saw(MSG_CLIENT_CLOSED));
}

TEST_F(ServeConnectionTest, ClientClosingAtOnceLeavesNoTrace) {
    EventLog events;
    const Served served = Serve("");
    EXPECT_EQ(served.response, "");
    EXPECT_EQ(logs->ErrorLog(), "");
    EXPECT_EQ(logs->AccessLog(), "");
    EXPECT_FALSE(events.Saw(MSG_CLIENT_CLOSED));
}

TEST_F(ServeConnectionTest, AbortCutsABlockedRead) {
    SetNetworkTimeOut(600);
    Connection pair = ConnectLoopback();
    SendText(pair.client.get(), "GET /x HTTP/1.0\r\n");
    ConnectionTask task = MakeTask(pair);
    std::atomic<bool> done{false};
    ServeOutcome outcome = ServeOutcome::Finished;
    std::thread worker([&] {
        outcome = ServeConnection(*context, task);
        done = true;
    });
    // The worker waits for the rest of the head; only the abort signal can end it now.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(done.load());
    task.abort->Signal();
    worker.join();
    EXPECT_EQ(outcome, ServeOutcome::Aborted);
    task.socket.reset();
    EXPECT_EQ(ReadUntilClosed(pair.client.get()), "");
    logs->StopLogs();
    EXPECT_EQ(logs->ErrorLog(), "");
}

TEST_F(ServeConnectionTest, UnreadableTreeSettingsRefuseTheClient) {
    EventLog events;
    const Served served = Serve("GET / HTTP/1.0\r\n\r\n", true, &FailTreeData);
    EXPECT_EQ(served.response, "Cannot serve the request now.");
    EXPECT_TRUE(events.Saw(MSG_TREE_SETTINGS_FAILED));
    EXPECT_EQ(logs->ErrorLog(), "");
}

TEST_F(ServeConnectionTest, TreeGoneFromTheConfigurationRefusesTheClient) {
    EventLog events;
    const Served served = Serve("GET / HTTP/1.0\r\n\r\n", true, nullptr, kServedTree + 1);
    EXPECT_EQ(served.response, "Cannot serve the request now.");
    EXPECT_TRUE(events.Saw(MSG_TREE_SETTINGS_FAILED));
    EXPECT_EQ(logs->ErrorLog(), "");
    EXPECT_EQ(logs->AccessLog(), "");
}

TEST_F(ServeConnectionTest, RequestLineLongerThanTheBufferIsRefused) {
    const Served served = Serve("GET /" + std::string(5000, 'p') + " HTTP/1.0\r\n\r\n");
    EXPECT_EQ(served.response, HtmlHeaders("400 Bad Request") + PageHead("400 Bad Request") +
                                   "The request could not be understood.\n\n" + kFooter);
    // The line is logged, as far as the log takes it.
    EXPECT_EQ(MaskLogDate(logs->ErrorLog()).substr(0, 28), "127.0.0.1 - - [*] \"GET /pppp");
}

TEST_F(ServeConnectionTest, HeadOver64KiBIsRefused) {
    std::string request = "GET /big HTTP/1.0\r\n";
    for (int i = 0; i < 40; ++i) request += "X-Filler-" + std::to_string(i) + ": " + std::string(2000, 'f') + "\r\n";
    request += "\r\n";
    const Served served = Serve(request);
    EXPECT_EQ(served.response.substr(0, 24), "HTTP/1.0 400 Bad Request");
    EXPECT_EQ(MaskLogDate(logs->ErrorLog()), ErrorLine("GET /big HTTP/1.0", 400, "-"));
}

// ---- Heads that take several reads ---------------------------------------------------

TEST_F(ServeConnectionTest, HeadLargerThanTheReadAheadIsReadWhole) {
    std::string request = "GET /big-head HTTP/1.0\r\n";
    for (int i = 0; i < 30; ++i) request += "X-Filler-" + std::to_string(i) + ": " + std::string(200, 'f') + "\r\n";
    request += "Referer: http://last.test/\r\n\r\n";
    const Served served = Serve(request);
    EXPECT_EQ(served.response, HtmlHeaders("404 Not Found") + NotFoundBody("/big-head"));
    EXPECT_EQ(MaskLogDate(logs->ErrorLog()),
              ErrorLine("GET /big-head HTTP/1.0", 404, "The requested URL was not found on this server",
                        "http://last.test/"));
}

TEST_F(ServeConnectionTest, HeadArrivingByteByByteIsReadWhole) {
    Connection pair = ConnectLoopback();
    const int one = 1;
    ::setsockopt(pair.client.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    const std::string request = "GET /slow HTTP/1.0\r\nReferer: http://r.test/\r\n\r\n";
    std::thread writer([&] {
        for (const char c : request) {
            SendText(pair.client.get(), std::string_view(&c, 1));
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    ConnectionTask task = MakeTask(pair);
    EXPECT_EQ(ServeConnection(*context, task), ServeOutcome::Finished);
    writer.join();
    task.socket.reset();
    EXPECT_EQ(MaskDate(ReadUntilClosed(pair.client.get())), HtmlHeaders("404 Not Found") + NotFoundBody("/slow"));
    logs->StopLogs();
    EXPECT_EQ(MaskLogDate(logs->ErrorLog()),
              ErrorLine("GET /slow HTTP/1.0", 404, "The requested URL was not found on this server",
                        "http://r.test/"));
}

// ---- Traces ---------------------------------------------------------------------------

TEST_F(ServeConnectionTest, HeaderTraceHidesCredentials) {
    logs->SetDebugMask(kTraceRequest);
    Serve("GET /private HTTP/1.0\r\nAuthorization: Basic dXNlcjpzM2NyZXQ=\r\n"
          " folded-part\r\nAccept: text/html\r\n\r\n");
    const std::string debug = logs->DebugLog();
    EXPECT_NE(debug.find("Request from 127.0.0.1 for /private"), std::string::npos) << debug;
    EXPECT_NE(debug.find("Header Accept: text/html"), std::string::npos) << debug;
    EXPECT_NE(debug.find("Header Authorization: [hidden]"), std::string::npos) << debug;
    EXPECT_EQ(debug.find("dXNlcjpzM2NyZXQ="), std::string::npos) << debug;
    EXPECT_EQ(debug.find("folded-part"), std::string::npos) << debug;
    EXPECT_EQ(debug.find("s3cret"), std::string::npos) << debug;
    // The user name still reaches the error log, the password never does.
    const std::string errors = logs->ErrorLog();
    EXPECT_NE(errors.find(" user "), std::string::npos) << errors;
    EXPECT_EQ(errors.find("s3cret"), std::string::npos) << errors;
}

// ---- The context between connections --------------------------------------------------

TEST_F(ServeConnectionTest, NextConnectionStartsClean) {
    Serve("GET /one HTTP/1.0\r\nReferer: http://a.test/\r\nAuthorization: Basic dXNlcjpwYXNz\r\n\r\n");
    EXPECT_EQ(context->request->extraHeaderCount, 0);
    EXPECT_STREQ(context->request->password, "");
    EXPECT_STREQ(context->request->authorization, "");

    // The second connection logs to files of its own.
    std::filesystem::create_directories(home + "/second");
    TestHome second(home + "/second", 0);
    Served served;
    {
        Connection pair = ConnectLoopback();
        SendText(pair.client.get(), "GET /two HTTP/1.0\r\n\r\n");
        ::shutdown(pair.client.get(), SHUT_WR);
        ConnectionTask task = MakeTask(pair);
        ServeConnection(*context, task);
        task.socket.reset();
        served.response = MaskDate(ReadUntilClosed(pair.client.get()));
    }
    second.StopLogs();
    EXPECT_EQ(served.response, HtmlHeaders("404 Not Found") + NotFoundBody("/two"));
    EXPECT_EQ(MaskLogDate(second.ErrorLog()),
              ErrorLine("GET /two HTTP/1.0", 404, "The requested URL was not found on this server"));
}

// ---- Drain ----------------------------------------------------------------------------

TEST_F(ServeConnectionTest, DrainStopsAfter64KiB) {
    Connection pair = ConnectLoopback();
    const int bigBuffer = 1 << 20;
    ::setsockopt(pair.server.get(), SOL_SOCKET, SO_RCVBUF, &bigBuffer, sizeof bigBuffer);
    const std::size_t bodySize = 256 * 1024;
    std::thread writer([&] {
        // The server may close before all of it is taken: failures end the writer quietly.
        std::string request = "POST /upload HTTP/1.0\r\nContent-length: 262144\r\n\r\n";
        request += std::string(bodySize, 'b');
        std::string_view rest = request;
        while (!rest.empty()) {
            const ssize_t sent = ::send(pair.client.get(), rest.data(), rest.size(), MSG_NOSIGNAL);
            if (sent <= 0) return;
            rest.remove_prefix(static_cast<std::size_t>(sent));
        }
    });
    // Wait until most of the body waits in the server's receive buffer.
    int queued = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        ::ioctl(pair.server.get(), FIONREAD, &queued);
        if (queued >= 200 * 1024) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (queued < 200 * 1024) {
        writer.join();
        GTEST_SKIP() << "the loopback receive buffer holds only " << queued << " bytes";
    }
    ConnectionTask task = MakeTask(pair);
    ServeConnection(*context, task);
    int left = 0;
    ::ioctl(task.socket.get(), FIONREAD, &left);
    // The head and at most 64 KiB of the body were read; the rest is still there.
    EXPECT_GE(left, queued - 4096 - 64 * 1024);
    EXPECT_GT(left, 0);
    task.socket.reset();
    writer.join();
}

}  // namespace
}  // namespace sorvane
