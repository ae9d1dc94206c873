// The short responses of every kind, byte for byte, with their log lines; the header
// writers; the escapes that keep request text out of markup and header lines.
#include "server/conn/Responses.h"

#include "server/conn/ConnectionIo.h"
#include "server/http/Url.h"
#include "server/tests/ServeConnectionTestSupport.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace sorvane {
namespace {

using namespace testsupport;

// The address is the treeAdmin that ResponseHarness sets; the two must be changed together.
const std::string kFooter = "<P><HR><ADDRESS>webmaster@test</ADDRESS></BODY>\n";
// Starts with the line break that ends the status line, so it is put straight after the status
// text. The star stands where MaskDate has replaced the date.
const std::string kGeneral = "\r\nDate: *\r\nServer: Pelorin/0.1\r\nMIME-version: 1.0\r\n";

// The status is code and text together, such as "404 Not Found". The result ends with the blank
// line, so a page can be added directly.
std::string HtmlHeaders(const std::string& status) {
    return "HTTP/1.0 " + status + kGeneral + "Content-type: text/html\r\n\r\n";
}

std::string PageHead(const std::string& title) {
    return "<HEAD><TITLE>" + title + "</TITLE></HEAD>\r\n<BODY><H1>" + title + "</H1>\r\n";
}

// A context on one end of a socket pair, as ServeConnection leaves it after parsing.
class ResponseHarness {
public:
    // A constructor cannot use the ASSERT macros, because they return a value-less result from the
    // function; hence ADD_FAILURE and a plain return.
    ResponseHarness() {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
            ADD_FAILURE() << "socketpair failed";
            return;
        }
        server.reset(fds[0]);
        client.reset(fds[1]);
        // -1 stands in for the abort descriptor: these tests never cut a connection.
        BeginConnectionIo(context->connection, server.get(), -1, 5000);
        context->treeData = std::make_unique<TreeDataProps>();
        // Both names turn up in the expected output: the administrator in the page footer, the
        // tree name in the log lines.
        std::strcpy(context->treeData->treeAdmin, "webmaster@test");
        std::strcpy(context->treeData->treeName, "Test Tree");
        // Gives the log lines their leading 127.0.0.1. The address is kept in network byte order,
        // hence htonl.
        context->connection.remoteAddr = htonl(INADDR_LOOPBACK);
        context->elapsedMs = TickCount();
        SetRequest("GET", "/p", "HTTP/1.0");
    }

    // Fills the fields as parsing would. With a protocol the request line is "GET /p HTTP/1.0";
    // with an empty one it is "GET /p", without a trailing space, and the request counts as
    // simple. The strings are copied unchecked, so they must fit their fields.
    void SetRequest(const char* method, const char* path, const char* protocol) {
        std::strcpy(context->request->methodName, method);
        std::strcpy(context->request->urlPath, path);
        std::strcpy(context->request->protocol, protocol);
        std::snprintf(context->request->requestLine, sizeof context->request->requestLine, "%s %s%s%s", method, path,
                      *protocol ? " " : "", protocol);
        context->request->simpleRequest = *protocol ? 0 : 1;
    }

    // Everything written, once the server end is closed.
    std::string Received() {
        // The read below ends only when the server end is closed. The context still holds the old
        // descriptor number afterwards, so call this once, after the last write.
        server.reset();
        return MaskDate(ReadUntilClosed(client.get()));
    }

    std::unique_ptr<RequestContext> context = std::make_unique<RequestContext>();
    platform::UniqueFd server;
    platform::UniqueFd client;
};

// How the request is made: Full is a GET with a protocol, Head also sets headOnly, and Simple has
// no protocol, so the answer is expected without status line or headers.
enum class Mode { Full, Head, Simple };

// One case: the request to set up, the reply to ask for, and the exact bytes and log lines
// expected. The fields without a default are given in every row.
struct KindRow {
    const char* name;
    ReplyKind kind;
    Mode mode = Mode::Full;
    // Without a value the test calls the overload that takes no detail, which is not the same as
    // passing an empty one.
    std::optional<std::string> detail;
    std::string physicalPath;       // Location of a redirect, or the mapped file
    int physicalPathOnError = 0;
    std::string response;
    std::string errorLog;           // whole line with the date masked, or empty
    // When this and errorLog are both empty, the access log is not compared; the error log still
    // has to be empty.
    std::string accessLog;
};

std::string ErrorLine(const std::string& request, int status, const std::string& detail,
                      const std::string& user = "-") {
    return "127.0.0.1 - " + user + " [*] \"" + request + "\" " + std::to_string(status) +
           " - \"Test Tree\" " + (detail == "-" ? "-" : "\"" + detail + "\"") + "\r\n";
}

// bytes is the size of the body without the headers: 0 for a HEAD request or a 304, and the length
// of the page for a redirect.
std::string AccessLine(const std::string& request, int status, std::size_t bytes) {
    return "127.0.0.1 - - [*] \"" + request + "\" " + std::to_string(status) + " " +
           std::to_string(bytes) + " - \"Test Tree\"\r\n";
}

// The position of a row is its test parameter and its name becomes part of the test name, so rows
// can be added or moved without touching anything else.
std::vector<KindRow> KindRows() {
    // Kept apart because its size is needed as well: the access line of a redirect logs the length
    // of this page, with or without headers before it.
    const std::string redirectPage = PageHead("Document moved") +
                                     "It is now <A HREF=\"http://10.0.0.1:80/docs/\">here</A>.\n</BODY>\n";
    // Used twice, as the text of the page and as the detail in the error log.
    const std::string notFound = "The requested URL was not found on this server";
    // The "Reason:" line follows this text only when there is a detail; AboveRoot brings its own
    // without being given one.
    const std::string badRequest = "The request could not be understood.\n\n";
    // Details are escaped in the page but logged as they came: "disk <full>" is shown as "disk
    // &lt;full&gt;". A redirect target is percent-escaped in the Location and URI lines, where a
    // line break would start a new header, while the link in the page keeps the break. Redirect
    // and 401 headers end in bare line feeds, the others in CR LF. A kind outside the enum is
    // answered as a 500, and the detail passed with it appears neither in the page nor in the log.
    return {
        {"NotImplemented", ReplyKind::NotImplemented, Mode::Full, {}, "", 0,
         HtmlHeaders("501 Not Implemented") + PageHead("501 Not Implemented") +
             "The method GET is not served here.\n<P>Pelorin/0.1 serves GET, HEAD and POST.\n" + kFooter,
         ErrorLine("GET /p HTTP/1.0", 501, "Method GET is not implemented"), ""},
        {"Redirect", ReplyKind::Redirect, Mode::Full, {}, "http://10.0.0.1:80/docs/", 0,
         "HTTP/1.0 302 Found" + kGeneral +
             "Location: http://10.0.0.1:80/docs/\nURI: http://10.0.0.1:80/docs/\n"
             "Content-type: text/html\n\n" + redirectPage,
         "", AccessLine("GET /p HTTP/1.0", 302, redirectPage.size())},
        {"RedirectHeadHasNoBody", ReplyKind::Redirect, Mode::Head, {}, "http://10.0.0.1:80/docs/", 0,
         "HTTP/1.0 302 Found" + kGeneral +
             "Location: http://10.0.0.1:80/docs/\nURI: http://10.0.0.1:80/docs/\n"
             "Content-type: text/html\n\n",
         "", AccessLine("HEAD /p HTTP/1.0", 302, 0)},
        {"RedirectSimpleHasOnlyThePage", ReplyKind::Redirect, Mode::Simple, {}, "http://10.0.0.1:80/docs/", 0,
         redirectPage, "", AccessLine("GET /p", 302, redirectPage.size())},
        {"RedirectLocationCannotSplitHeaders", ReplyKind::Redirect, Mode::Full, {},
         "http://h/x\r\nSet-Cookie: a=b", 0,
         "HTTP/1.0 302 Found" + kGeneral +
             "Location: http://h/x%0D%0ASet-Cookie:%20a=b\nURI: http://h/x%0D%0ASet-Cookie:%20a=b\n"
             "Content-type: text/html\n\n" + PageHead("Document moved") +
             "It is now <A HREF=\"http://h/x\r\nSet-Cookie: a=b\">here</A>.\n</BODY>\n",
         "", ""},
        {"InternalErrorWithDetail", ReplyKind::InternalError, Mode::Full, std::string("disk <full>"), "", 0,
         HtmlHeaders("500 Server Error") + PageHead("500 Server Error") +
             "The server failed.\nDetail: disk &lt;full&gt;\nPlease tell webmaster@test.\nSorry.\n<P>" + kFooter,
         ErrorLine("GET /p HTTP/1.0", 500, "disk <full>"), ""},
        {"InternalErrorWithoutDetail", ReplyKind::InternalError, Mode::Full, {}, "", 0,
         HtmlHeaders("500 Server Error") + PageHead("500 Server Error") +
             "The server failed.\nPlease tell webmaster@test.\nSorry.\n<P>" + kFooter,
         ErrorLine("GET /p HTTP/1.0", 500, "-"), ""},
        {"AboveRoot", ReplyKind::AboveRoot, Mode::Full, {}, "", 0,
         HtmlHeaders("400 Bad Request") + PageHead("400 Bad Request") + badRequest +
             "Reason: The path climbs above the root\n" + kFooter,
         ErrorLine("GET /p HTTP/1.0", 400, "The path climbs above the root"), ""},
        {"NotFound", ReplyKind::NotFound, Mode::Full, {}, "/srv/www/p", 0,
         HtmlHeaders("404 Not Found") + PageHead("404 Not Found") + notFound + ":<P> /p <P>\n" + kFooter,
         ErrorLine("GET /p HTTP/1.0", 404, notFound), ""},
        {"NotFoundShowsPhysicalPathWhenAsked", ReplyKind::NotFound, Mode::Full, {}, "/srv/www/p", 1,
         HtmlHeaders("404 Not Found") + PageHead("404 Not Found") + notFound +
             ":<P> /srv/www/p <P>\n" + kFooter,
         ErrorLine("GET /p HTTP/1.0", 404, notFound), ""},
        {"NotFoundHead", ReplyKind::NotFound, Mode::Head, {}, "", 0, HtmlHeaders("404 Not Found"),
         ErrorLine("HEAD /p HTTP/1.0", 404, notFound), ""},
        {"NotFoundSimple", ReplyKind::NotFound, Mode::Simple, {}, "", 0,
         PageHead("404 Not Found") + notFound + ":<P> /p <P>\n" + kFooter,
         ErrorLine("GET /p", 404, notFound), ""},
        {"Unauthorized", ReplyKind::Unauthorized, Mode::Full, {}, "", 0,
         "HTTP/1.0 401 Unauthorized" + kGeneral + "WWW-Authenticate: Basic Realm=\"Pelorin\"\n\n" +
             PageHead("Authorization required") + "Log in first.\n\n" + kFooter,
         ErrorLine("GET /p HTTP/1.0", 401, "Authorization required", "joe"), ""},
        {"UnauthorizedHead", ReplyKind::Unauthorized, Mode::Head, {}, "", 0,
         "HTTP/1.0 401 Unauthorized" + kGeneral + "WWW-Authenticate: Basic Realm=\"Pelorin\"\n\n",
         ErrorLine("HEAD /p HTTP/1.0", 401, "Authorization required", "joe"), ""},
        {"Forbidden", ReplyKind::Forbidden, Mode::Full, {}, "", 0,
         HtmlHeaders("403 Forbidden") + PageHead("403 Forbidden") + "You may not see /p here.\n" + kFooter,
         ErrorLine("GET /p HTTP/1.0", 403, "You may not see /p here."), ""},
        {"BadRequestWithDetail", ReplyKind::BadRequest, Mode::Full, std::string("no <good>"), "", 0,
         HtmlHeaders("400 Bad Request") + PageHead("400 Bad Request") + badRequest +
             "Reason: no &lt;good&gt;\n" + kFooter,
         ErrorLine("GET /p HTTP/1.0", 400, "no <good>"), ""},
        {"BadRequestWithoutDetail", ReplyKind::BadRequest, Mode::Full, {}, "", 0,
         HtmlHeaders("400 Bad Request") + PageHead("400 Bad Request") + badRequest + kFooter,
         ErrorLine("GET /p HTTP/1.0", 400, "-"), ""},
        {"NotModifiedHasNoBody", ReplyKind::NotModified, Mode::Full, {}, "", 0,
         "HTTP/1.0 304 Not Modified" + kGeneral + "\r\n", "", AccessLine("GET /p HTTP/1.0", 304, 0)},
        {"NotModifiedSimpleGetsThePage", ReplyKind::NotModified, Mode::Simple, {}, "", 0,
         PageHead("304 Not Modified") + "Not modified.\n</BODY>\n", "",
         AccessLine("GET /p", 304, (PageHead("304 Not Modified") + "Not modified.\n</BODY>\n").size())},
        {"BadAuthorization", ReplyKind::BadAuthorization, Mode::Full, {}, "", 0,
         HtmlHeaders("403 Forbidden") + PageHead("403 Forbidden") + kFooter,
         ErrorLine("GET /p HTTP/1.0", 403, "The Authorization header cannot be used"), ""},
        {"NoContentHasNoBody", ReplyKind::NoContent, Mode::Full, {}, "", 0,
         "HTTP/1.0 204 No Content" + kGeneral + "\r\n", "", AccessLine("GET /p HTTP/1.0", 204, 0)},
        {"UnknownKindIsInternalError", static_cast<ReplyKind>(999), Mode::Full, std::string("ignored"), "", 0,
         HtmlHeaders("500 Server Error") + PageHead("500 Server Error") +
             "The server failed.\nPlease tell webmaster@test.\nSorry.\n<P>" + kFooter,
         ErrorLine("GET /p HTTP/1.0", 500, "-"), ""},
    };
}

// The parameter is an index into KindRows, so the fixture needs no state of its own.
class ShortResponses : public ::testing::TestWithParam<std::size_t> {};

TEST_P(ShortResponses, BytesAndLogLine) {
    // A copy, because KindRows returns a temporary vector; a reference into it would dangle after
    // this statement.
    const KindRow row = KindRows()[GetParam()];
    // Made before the harness and therefore destroyed after it, so the test home is there for as
    // long as the harness is.
    TestHome home;
    ResponseHarness harness;
    RequestContext& context = *harness.context;
    if (row.mode == Mode::Head) {
        harness.SetRequest("HEAD", "/p", "HTTP/1.0");
        // SetRequest changes only the request text. The flag that holds back the body has to be
        // set beside it, or the reply would carry a page.
        context.headOnly = 1;
    } else if (row.mode == Mode::Simple) {
        harness.SetRequest("GET", "/p", "");
    }
    // The expected 401 lines name this user in the log; the other kinds run without one and log
    // "-".
    if (row.kind == ReplyKind::Unauthorized) std::strcpy(context.request->userName, "joe");
    // Redirect takes its target from this field. NotFound shows it in place of the URL path when
    // physicalPathOnError is set.
    CopyField(context.mapping.physicalPath, row.physicalPath);
    context.treeData->physicalPathOnError = row.physicalPathOnError;

    // The two overloads are called separately so that a missing detail really takes the path
    // without one.
    const int result = row.detail ? WriteShortResponse(context, row.kind, *row.detail)
                                  : WriteShortResponse(context, row.kind);
    EXPECT_EQ(result, 0);
    // Received closes the server end, so it can run only after the response has been written.
    EXPECT_EQ(harness.Received(), row.response);
    // The logs are stopped first and read afterwards, since they are compared as whole files.
    home.StopLogs();
    EXPECT_EQ(MaskLogDate(home.ErrorLog()), row.errorLog);
    // A row that expects no line in either log makes no claim about the access log, as with the
    // redirect whose target holds a line break.
    if (!row.accessLog.empty() || !row.errorLog.empty()) {
        EXPECT_EQ(MaskLogDate(home.AccessLog()), row.accessLog);
    }
}

// The range follows the size of the table. gtest takes only letters, digits and underscores in
// these names and wants no two alike, which binds the row names too.
INSTANTIATE_TEST_SUITE_P(Kinds, ShortResponses, ::testing::Range<std::size_t>(0, KindRows().size()),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                             return std::string(KindRows()[info.param].name);
                         });

TEST(ShortResponse, BufferedOutputIsNeverSent) {
    TestHome home;
    ResponseHarness harness;
    // The start of a successful answer, cut off in the middle, is still in the buffer when the
    // error reply is asked for. The reply has to throw it away, or the client would get two status
    // lines.
    ASSERT_TRUE(AppendResponse(harness.context->connection, "HTTP/1.0 200 Ok\r\nContent-type: text/plain\r\n\r\nhalf a fi").Ok());
    WriteShortResponse(*harness.context, ReplyKind::NotFound);
    const std::string received = harness.Received();
    EXPECT_EQ(received.find("200 Ok"), std::string::npos);
    EXPECT_EQ(received.find("half a fi"), std::string::npos);
    // 22 is the length of the whole status line, so the 404 must be the very first thing received.
    EXPECT_EQ(received.substr(0, 22), "HTTP/1.0 404 Not Found");
}

TEST(ShortResponse, PageLongerThanTheBufferArrivesWhole) {
    TestHome home;
    ResponseHarness harness;
    // Each '<' grows to four characters, so the 3001-byte path becomes 12001 characters in the
    // page, well beyond the response buffer.
    const std::string path = "/" + std::string(3000, '<');
    std::strcpy(harness.context->request->urlPath, path.c_str());
    WriteShortResponse(*harness.context, ReplyKind::NotFound);
    // The expected text is spelled out here and not made with HtmlEscaped, so a mistake in that
    // function cannot hide itself.
    std::string shown = "/";
    for (int i = 0; i < 3000; ++i) shown += "&lt;";
    EXPECT_EQ(harness.Received(), HtmlHeaders("404 Not Found") + PageHead("404 Not Found") +
                                      "The requested URL was not found on this server:<P> " + shown +
                                      " <P>\n" + kFooter);
}

TEST(ShortResponse, FailedWriteReturnsMinusOneWithoutLogLine) {
    TestHome home;
    ResponseHarness harness;
    harness.client.reset();   // nobody reads: the write fails
    // A log line would claim a reply that the client never got, so on failure the caller sees -1
    // and the log stays empty.
    EXPECT_EQ(WriteShortResponse(*harness.context, ReplyKind::NotFound), -1);
    home.StopLogs();
    EXPECT_EQ(home.ErrorLog(), "");
}

// The shipped message file and the kinds agree: each status line names the status the
// kind is logged with.
TEST(ShortResponse, ShippedTextsCarryTheStatusOfEachKind) {
    // The shipped file is found through the environment, so the test fails at once when the
    // variable is not set.
    const char* source = std::getenv("PELORIN_SOURCE_DIR");
    ASSERT_NE(source, nullptr);
    MessageLoadReport report;
    ASSERT_EQ(LoadMessageTableFrom(std::string(source) + "/messages/pelorms1.mc", &report), 0)
        << report.insert;
    // Walks the table of replies itself, so a kind added there is checked without a change here.
    for (const ShortReply& row : ShortReplyRows()) {
        const ReplyKind kind = row.reply;
        // A new one for each kind, because Received closes the server end and so uses the harness
        // up.
        ResponseHarness harness;
        // Serves as the target when the kind is Redirect, which would otherwise have an empty
        // Location.
        std::strcpy(harness.context->mapping.physicalPath, "http://10.0.0.1:80/docs/");
        WriteShortResponse(*harness.context, kind, std::string("detail"));
        const std::string received = harness.Received();
        // 13 characters are "HTTP/1.0 ", the three digits and a space, as in "HTTP/1.0 404 ". The
        // text after them is left free.
        EXPECT_EQ(received.substr(0, 13), "HTTP/1.0 " + std::to_string(row.status) + " ")
            << "kind " << static_cast<int>(kind);
        // Both endings count because some message texts end their headers with bare line feeds.
        // Without a blank line a client would take the page for more headers.
        EXPECT_TRUE(received.find("\r\n\r\n") != std::string::npos ||
                    received.find("\n\n") != std::string::npos)
            << "kind " << static_cast<int>(kind) << ": the header block never ends";
    }
    // The table was loaded without an object that would release it, so it has to be unloaded by
    // hand.
    UnloadMessageTable();
}

TEST(SuccessHeaders, EntityHeadersWhenSet) {
    TestHome home;
    ResponseHarness harness;
    RequestContext& context = *harness.context;
    std::strcpy(context.response.contentType, "text/plain");
    std::strcpy(context.response.lastModified, "Monday, 21 Dec 2026 10:00:00 GMT");
    context.response.contentLength = 1234;
    std::strcpy(context.response.contentEncoding, "x-gzip");
    context.response.extraHeaders[0] = {"Pragma", "no-cache"};
    // The array has a separate count; an entry beyond it would not be written.
    context.response.extraHeaderCount = 1;
    ASSERT_EQ(WriteSuccessHeaders(context.connection, *context.request, context.response, 0, "", false), 0);
    // The status text is cut at the line break, leaving "206 Partial"; otherwise X-Injected would
    // become a header of its own. With true, the extra headers follow the entity headers.
    ASSERT_EQ(WriteSuccessHeaders(context.connection, *context.request, context.response, 206, "Partial\r\nX-Injected: 1", true), 0);
    ASSERT_GT(FlushResponse(context.connection).bytes, 0u);
    const std::string entity =
        "Content-type: text/plain\r\nLast-modified: Monday, 21 Dec 2026 10:00:00 GMT\r\n"
        "Content-length: 1234\r\nContent-encoding: x-gzip\r\n";
    EXPECT_EQ(harness.Received(), "HTTP/1.0 200 Ok" + kGeneral + entity + "\r\n" +
                                      "HTTP/1.0 206 Partial" + kGeneral + entity +
                                      "Pragma: no-cache\r\n\r\n");
}

TEST(SuccessHeaders, NoneForASimpleRequest) {
    TestHome home;
    ResponseHarness harness;
    harness.SetRequest("GET", "/p", "");
    std::strcpy(harness.context->response.contentType, "text/plain");
    // Returns 0 like a normal write: having nothing to send to a simple request is no failure,
    // even with a content type set and extra headers asked for.
    ASSERT_EQ(WriteSuccessHeaders(harness.context->connection, *harness.context->request, harness.context->response, 0, "", true), 0);
    ASSERT_EQ(WriteStatusLine(harness.context->connection, *harness.context->request, "200 Ok"), 0);
    EXPECT_EQ(FlushResponse(harness.context->connection).bytes, 0u);
    EXPECT_EQ(harness.Received(), "");
}

TEST(SuccessHeaders, EmptyFieldsLeaveNoLines) {
    TestHome home;
    ResponseHarness harness;
    // The response is as it was constructed, so the untouched length and the empty strings each
    // drop their whole line; no header appears with an empty value.
    ASSERT_EQ(WriteSuccessHeaders(harness.context->connection, *harness.context->request, harness.context->response, 0, "", false), 0);
    FlushResponse(harness.context->connection);
    EXPECT_EQ(harness.Received(), "HTTP/1.0 200 Ok" + kGeneral + "\r\n");
}

// One input with its two expected forms: as text in a page, and as a URL in a header line.
struct EscapeRow {
    const char* name;
    std::string input;
    std::string html;
    std::string headerUrl;
};

class Escapes : public ::testing::TestWithParam<EscapeRow> {};

// The two escapes guard different places. The HTML form changes markup characters and leaves line
// breaks; the header form changes control characters, spaces and high bytes and leaves quotes and
// angle brackets.
TEST_P(Escapes, HtmlAndHeaderForms) {
    const EscapeRow& row = GetParam();
    EXPECT_EQ(HtmlEscaped(row.input), row.html);
    std::string url;
    // Adds to the end of the string it is given, so url has to start out empty.
    AppendUrlEscaped(url, row.input, UrlEscape::HeaderLine);
    EXPECT_EQ(url, row.headerUrl);
}

// PercentStays shows that an escaped URL is not escaped again: "/a%20b" does not become
// "/a%2520b". In the header form a tab turns into %09 and the byte E9 into %E9, with capital hex
// digits.
INSTANTIATE_TEST_SUITE_P(
    Rows, Escapes,
    ::testing::Values(EscapeRow{"Plain", "/a/b.html?x=1", "/a/b.html?x=1", "/a/b.html?x=1"},
                      EscapeRow{"Markup", "<a href='x'>&\"", "&lt;a href=&#39;x&#39;&gt;&amp;&quot;",
                                "<a%20href='x'>&\""},
                      EscapeRow{"LineBreaks", "a\r\nb\tc", "a\r\nb\tc", "a%0D%0Ab%09c"},
                      EscapeRow{"HighBytesAndDel", "\xe9\x7f", "\xe9\x7f", "%E9%7F"},
                      EscapeRow{"PercentStays", "/a%20b", "/a%20b", "/a%20b"}),
    [](const ::testing::TestParamInfo<EscapeRow>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace sorvane
