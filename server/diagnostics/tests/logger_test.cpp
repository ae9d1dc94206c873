// Tests of the log lines and the logger thread: formats, reopening, lost lines.
#include "messages/MessageIds.h"
#include "server/diagnostics/Logger.h"
#include "server/http/Dates.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <string>

#include "server/http/TextUtil.h"
#include "server/tests/logger_test_support.h"

namespace sorvane {
namespace {

using testing::EventLog;
using testing::ReadFile;
using testing::SplitLines;
using testing::TestHome;
using testing::WaitUntil;

// Checks the log lines in two ways: the formatting functions are called directly with a fixed
// date, so that whole lines can be compared, and the running logger is tested through the files it
// leaves behind. The tables cover access, combined, error and header lines. LoggerTest gives each
// test its own folder and settings, starts the logger, writes through the public functions and
// stops it before the final reading. A test that moves or deletes files in between waits until
// earlier lines have arrived. EventLog objects show what the logger reported about its own
// failures.
const std::string kDate = "22/12/2026:03:11:54 +0000";

std::string TestName(const std::string& name) {
    std::string out;
    // GoogleTest rejects other characters in the names of parameterized tests. The cast is needed
    // because isalnum takes no negative values other than EOF.
    for (char c : name) out.push_back(std::isalnum(static_cast<unsigned char>(c)) ? c : '_');
    return out;
}

// The remaining settings keep their defaults, so a test that needs another format sets it on the
// result.
LogSettings LineSettings(bool accessTime, bool reverseDns) {
    LogSettings settings;
    settings.accessTime = accessTime;
    settings.reverseDns = reverseDns;
    return settings;
}

// --- Access lines ---------------------------------------------------------------------

struct AccessCase {
    std::string name;
    AccessLogEntry entry;
    // Turns on the time field, which shows a dash while this is false.
    bool accessTime;
    bool reverseDns;
    // The whole expected line, including its line end.
    std::string line;
};

// The host comes before the address. Referer and user agent are not set here, so the combined
// format tests add them afterwards.
AccessLogEntry Access(std::string_view host, std::string_view address, std::string_view user,
                      std::string_view request, int status, std::int64_t bytes, std::int64_t elapsed,
                      std::string_view tree) {
    AccessLogEntry entry;
    entry.clientHost = host;
    entry.clientAddress = address;
    entry.userName = user;
    entry.requestLine = request;
    entry.status = status;
    entry.bytesSent = bytes;
    entry.elapsedMs = elapsed;
    entry.treeName = tree;
    return entry;
}

class AccessLineTest : public ::testing::TestWithParam<AccessCase> {};

TEST_P(AccessLineTest, IsWrittenByteForByte) {
    const AccessCase& row = GetParam();
    // The date is passed in, so the result does not depend on the clock.
    EXPECT_EQ(FormatAccessLine(row.entry, LineSettings(row.accessTime, row.reverseDns), kDate), row.line);
}

// Milliseconds are written as seconds with three decimals: 1234 gives 1.234 and 5 gives 0.005, but
// 0 gives a dash as if nothing was measured. A user name with a blank or tab is quoted, while a
// blank in a host becomes \x20. A line end at the end of the request is removed, but one inside it
// is escaped, so a request cannot start a second line. With reverse DNS on and no host known, the
// address is used.
INSTANTIATE_TEST_SUITE_P(
    Rows, AccessLineTest,
    ::testing::Values(
        AccessCase{"access_time_off", Access("", "10.0.0.1", "", "GET / HTTP/1.0", 200, 512, 1234, "Main"), false,
                   false, "10.0.0.1 - - [" + kDate + "] \"GET / HTTP/1.0\" 200 512 - \"Main\"\r\n"},
        AccessCase{"access_time_on", Access("", "10.0.0.1", "", "GET / HTTP/1.0", 200, 512, 1234, "Main"), true,
                   false, "10.0.0.1 - - [" + kDate + "] \"GET / HTTP/1.0\" 200 512 1.234 \"Main\"\r\n"},
        AccessCase{"access_time_on_small", Access("", "10.0.0.1", "", "GET / HTTP/1.0", 304, 0, 5, "Main"), true,
                   false, "10.0.0.1 - - [" + kDate + "] \"GET / HTTP/1.0\" 304 0 0.005 \"Main\"\r\n"},
        AccessCase{"access_time_on_but_zero", Access("", "10.0.0.1", "", "GET / HTTP/1.0", 200, 1, 0, "Main"), true,
                   false, "10.0.0.1 - - [" + kDate + "] \"GET / HTTP/1.0\" 200 1 - \"Main\"\r\n"},
        AccessCase{"user_name", Access("", "10.0.0.1", "alice", "GET /p HTTP/1.0", 200, 9, 0, "Main"), false, false,
                   "10.0.0.1 - alice [" + kDate + "] \"GET /p HTTP/1.0\" 200 9 - \"Main\"\r\n"},
        AccessCase{"user_name_with_blank_is_quoted",
                   Access("", "10.0.0.1", "Alice Smith", "GET /p HTTP/1.0", 200, 9, 0, "Main"), false, false,
                   "10.0.0.1 - \"Alice Smith\" [" + kDate + "] \"GET /p HTTP/1.0\" 200 9 - \"Main\"\r\n"},
        AccessCase{"user_name_with_tab_is_quoted_and_escaped",
                   Access("", "10.0.0.1", "a\tb", "GET /p HTTP/1.0", 200, 9, 0, "Main"), false, false,
                   "10.0.0.1 - \"a\\x09b\" [" + kDate + "] \"GET /p HTTP/1.0\" 200 9 - \"Main\"\r\n"},
        AccessCase{"reverse_dns_with_known_host",
                   Access("client.example.org", "10.0.0.1", "", "GET / HTTP/1.0", 200, 1, 0, "Main"), false, true,
                   "client.example.org - - [" + kDate + "] \"GET / HTTP/1.0\" 200 1 - \"Main\"\r\n"},
        AccessCase{"reverse_dns_without_host", Access("", "10.0.0.1", "", "GET / HTTP/1.0", 200, 1, 0, "Main"),
                   false, true, "10.0.0.1 - - [" + kDate + "] \"GET / HTTP/1.0\" 200 1 - \"Main\"\r\n"},
        AccessCase{"host_ignored_without_reverse_dns",
                   Access("client.example.org", "10.0.0.1", "", "GET / HTTP/1.0", 200, 1, 0, "Main"), false, false,
                   "10.0.0.1 - - [" + kDate + "] \"GET / HTTP/1.0\" 200 1 - \"Main\"\r\n"},
        AccessCase{"trailing_line_end_removed", Access("", "10.0.0.1", "", "GET / HTTP/1.0\r\n", 200, 1, 0, "Main"),
                   false, false, "10.0.0.1 - - [" + kDate + "] \"GET / HTTP/1.0\" 200 1 - \"Main\"\r\n"},
        AccessCase{"empty_fields_are_dashes", Access("", "", "", "", 200, 0, 0, ""), false, false,
                   "- - - [" + kDate + "] \"-\" 200 0 - \"-\"\r\n"},
        AccessCase{"request_cannot_forge_a_line",
                   Access("", "10.0.0.1", "", "GET /a\r\n10.6.6.6 - - [x] \"GET /\" 200 1 - \"Main\" HTTP/1.0", 200,
                          1, 0, "Main"),
                   false, false,
                   "10.0.0.1 - - [" + kDate +
                       "] \"GET /a\\x0d\\x0a10.6.6.6 - - [x] \\x22GET /\\x22 200 1 - \\x22Main\\x22 HTTP/1.0\" 200 1 "
                       "- \"Main\"\r\n"},
        AccessCase{"format_characters_are_plain_text",
                   Access("", "10.0.0.1", "%s%n", "GET /%s%n%d HTTP/1.0", 200, 1, 0, "%x"), false, false,
                   "10.0.0.1 - %s%n [" + kDate + "] \"GET /%s%n%d HTTP/1.0\" 200 1 - \"%x\"\r\n"},
        AccessCase{"delete_byte_and_host_blank_escaped",
                   Access("bad host\x7f", "10.0.0.1", "", "GET / HTTP/1.0", 200, 1, 0, "Main"), false, true,
                   "bad\\x20host\\x7f - - [" + kDate + "] \"GET / HTTP/1.0\" 200 1 - \"Main\"\r\n"}),
    [](const auto& info) { return TestName(info.param.name); });

// --- Access lines in the NCSA combined format ------------------------------------------

const std::string kCombinedDate = "25/Dec/2026:07:21:36 +0000";

struct CombinedCase {
    std::string name;
    AccessLogEntry entry;
    // A view is enough here because the rows pass string literals, which live as long as the
    // program.
    std::string_view referer;
    std::string_view userAgent;
    std::string line;
};

class CombinedLineTest : public ::testing::TestWithParam<CombinedCase> {};

TEST_P(CombinedLineTest, IsWrittenByteForByte) {
    const CombinedCase& row = GetParam();
    // GetParam returns a const reference, so the headers are added to a copy.
    AccessLogEntry entry = row.entry;
    entry.referer = row.referer;
    entry.userAgent = row.userAgent;
    // The access time is on, yet the expected lines have no time field: the 1234 ms of the first
    // row must not appear.
    LogSettings settings = LineSettings(true, false);
    settings.combinedFormat = true;
    EXPECT_EQ(FormatAccessLine(entry, settings, kCombinedDate), row.line);
}

// The rows differ from the other format in several ways: no bytes sent is a dash instead of 0, the
// tree name is missing, and the line ends in a single line feed. A blank in the user name becomes
// \x20 instead of causing quotes. In the last row the quotes inside the agent become \x22, so the
// text " 500 1 " stays within one field, and its trailing line break is escaped instead of
// removed.
INSTANTIATE_TEST_SUITE_P(
    Rows, CombinedLineTest,
    ::testing::Values(
        CombinedCase{"referer_and_agent", Access("", "10.0.0.1", "", "GET /a.html HTTP/1.0", 200, 512, 1234, "Main"),
                     "http://example.org/", "Mozilla/5.0 (X11)",
                     "10.0.0.1 - - [" + kCombinedDate +
                         "] \"GET /a.html HTTP/1.0\" 200 512 \"http://example.org/\" \"Mozilla/5.0 (X11)\"\n"},
        CombinedCase{"no_headers_and_no_bytes", Access("", "10.0.0.1", "", "GET / HTTP/1.0", 304, 0, 0, "Main"), "",
                     "", "10.0.0.1 - - [" + kCombinedDate + "] \"GET / HTTP/1.0\" 304 - \"-\" \"-\"\n"},
        CombinedCase{"user_blank_stays_one_field",
                     Access("", "10.0.0.1", "Alice Smith", "GET /p HTTP/1.0", 200, 9, 0, "Main"), "", "curl/8",
                     "10.0.0.1 - Alice\\x20Smith [" + kCombinedDate + "] \"GET /p HTTP/1.0\" 200 9 \"-\" \"curl/8\"\n"},
        CombinedCase{"agent_cannot_forge_a_field",
                     Access("", "10.0.0.1", "", "GET / HTTP/1.0", 200, 1, 0, "Main"), "",
                     "x\" 500 1 \"y\r\n",
                     "10.0.0.1 - - [" + kCombinedDate +
                         "] \"GET / HTTP/1.0\" 200 1 \"-\" \"x\\x22 500 1 \\x22y\\x0d\\x0a\"\n"}),
    [](const auto& info) { return TestName(info.param.name); });

TEST(CombinedLine, DateNamesTheMonthAndTheOffsetEastOfGreenwich) {
    // The braces set the fields that are not assigned below to zero.
    SystemTime local{};
    local.year = 2026;
    local.month = 12;
    // A single digit, to show that the day is padded to "05"; the second does the same with 6.
    local.day = 5;
    local.hour = 7;
    local.minute = 21;
    local.second = 6;
    EXPECT_STREQ(CombinedLogDateOf(local, 0), "05/Dec/2026:07:21:06 +0000");
    // The bias counts minutes west of Greenwich, so the sign turns round: -90 is one hour and 30
    // minutes east and gives +0130, while 300 is five hours west and gives -0500.
    EXPECT_STREQ(CombinedLogDateOf(local, -90), "05/Dec/2026:07:21:06 +0130");   // bias: west positive
    EXPECT_STREQ(CombinedLogDateOf(local, 300), "05/Dec/2026:07:21:06 -0500");
}

TEST(AccessLine, ALongRequestIsCutAndTheLineStillEnds) {
    // Alone far longer than the 1023 characters a line may have.
    std::string request = "GET /" + std::string(5000, 'a') + " HTTP/1.0";
    std::string line = FormatAccessLine(Access("", "10.0.0.1", "", request, 200, 1, 0, "Main"), LogSettings{}, kDate);
    EXPECT_LE(line.size(), 1023u);
    EXPECT_EQ(line.substr(line.size() - 2), "\r\n");
    // The first line end found is also the last two characters, so there is exactly one.
    EXPECT_EQ(line.find("\r\n"), line.size() - 2);
    // The request text gives way: the status and the fields after it stay whole.
    EXPECT_EQ(line.substr(line.size() - 18), "\" 200 1 - \"Main\"\r\n");
}

TEST(ErrorLine, ALongRequestKeepsTheStatusAndDetail) {
    const std::string request = "GET /" + std::string(5000, 'a') + " HTTP/1.0";
    ErrorLogEntry entry;
    entry.clientAddress = "10.0.0.1";
    entry.requestLine = request;
    entry.status = 400;
    entry.treeName = "Main";
    entry.hasDetail = true;
    entry.detail = "Bad request";
    std::string line = FormatErrorLine(entry, LogSettings{}, kDate);
    // Exactly the limit, because plain letters can be cut at any point and so fill the room to the
    // last character.
    EXPECT_EQ(line.size(), 1023u);
    // The leading "aaa" shows that the request text runs right up to its closing quote.
    const std::string tail = "aaa\" 400 - \"Main\" \"Bad request\"\r\n";
    EXPECT_EQ(line.substr(line.size() - tail.size()), tail);
}

TEST(AccessLine, ACutNeverSplitsAnEscape) {
    // Each of these bytes is written as the four characters \x01, so the request would need 8000
    // characters.
    std::string request(2000, '\x01');
    std::string line = FormatAccessLine(Access("", "10.0.0.1", "", request, 200, 1, 0, "Main"), LogSettings{}, kDate);
    // Not an exact length: when fewer than four characters of room are left, the next escape does
    // not fit.
    ASSERT_LE(line.size(), 1023u);
    std::string body = line.substr(0, line.size() - 2);
    std::size_t firstEscape = body.find("\\x01");
    ASSERT_NE(firstEscape, std::string::npos);
    // The request holds no quote, so this finds its closing quote together with the fields after
    // it.
    std::size_t closingQuote = body.find("\" 200 1 ");
    ASSERT_NE(closingQuote, std::string::npos) << body.substr(body.size() - 24);
    // Whole escapes make the distance a multiple of 4. A cut that left "\x0" at the end would give
    // a remainder of 3.
    EXPECT_EQ((closingQuote - firstEscape) % 4, 0u) << body.substr(closingQuote - 8);
}

// --- Error lines ----------------------------------------------------------------------

struct ErrorCase {
    std::string name;
    ErrorLogEntry entry;
    bool reverseDns;
    std::string line;
};

// An absent detail clears hasDetail, which keeps "no detail" apart from a detail that is an empty
// text.
ErrorLogEntry Error(std::string_view host, std::string_view address, std::string_view user, std::string_view request,
                    int status, std::string_view referer, std::string_view tree, std::optional<std::string_view> detail) {
    ErrorLogEntry entry;
    entry.clientHost = host;
    entry.clientAddress = address;
    entry.userName = user;
    entry.requestLine = request;
    entry.status = status;
    entry.referer = referer;
    entry.treeName = tree;
    entry.hasDetail = detail.has_value();
    // Dereferencing an empty optional is undefined, hence the test.
    if (detail) entry.detail = *detail;
    return entry;
}

class ErrorLineTest : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(ErrorLineTest, IsWrittenByteForByte) {
    const ErrorCase& row = GetParam();
    // The access time setting is off here; the expected error lines have no time field.
    EXPECT_EQ(FormatErrorLine(row.entry, LineSettings(false, row.reverseDns), kDate), row.line);
}

// The referer stands without quotes, so a blank in it becomes \x20 and a quote \x22 to keep it a
// single field. A missing detail is a bare dash, a present one is quoted. The row with status 503
// has no client, user or request and still yields a complete line with dashes. An empty tree name
// gives a dash inside the quotes.
INSTANTIATE_TEST_SUITE_P(
    Rows, ErrorLineTest,
    ::testing::Values(
        ErrorCase{"with_detail_and_referer",
                  Error("", "10.0.0.1", "", "GET /x HTTP/1.0", 404, "http://a.example/", "Main",
                        "The requested document was not found on this server"),
                  false,
                  "10.0.0.1 - - [" + kDate +
                      "] \"GET /x HTTP/1.0\" 404 http://a.example/ \"Main\" \"The requested document was not found on "
                      "this server\"\r\n"},
        ErrorCase{"without_detail", Error("", "10.0.0.1", "", "GET /x HTTP/1.0", 500, "", "Main", std::nullopt), false,
                  "10.0.0.1 - - [" + kDate + "] \"GET /x HTTP/1.0\" 500 - \"Main\" -\r\n"},
        ErrorCase{"unauthorized_with_quoted_user",
                  Error("", "10.0.0.1", "Bob Jones", "GET /s HTTP/1.0", 401, "", "Main", "Authorization Required"),
                  false,
                  "10.0.0.1 - \"Bob Jones\" [" + kDate +
                      "] \"GET /s HTTP/1.0\" 401 - \"Main\" \"Authorization Required\"\r\n"},
        ErrorCase{"refused_on_a_full_tree",
                  Error("", "", "", "", 503, "", "Main", "The document tree has reached its connection limit"), false,
                  "- - - [" + kDate + "] \"-\" 503 - \"Main\" \"The document tree has reached its connection limit\"\r\n"},
        ErrorCase{"referer_with_blank_stays_one_field",
                  Error("", "10.0.0.1", "", "GET / HTTP/1.0", 400, "http://a b/\"", "Main", std::nullopt), false,
                  "10.0.0.1 - - [" + kDate + "] \"GET / HTTP/1.0\" 400 http://a\\x20b/\\x22 \"Main\" -\r\n"},
        ErrorCase{"reverse_dns_host", Error("c.example", "10.0.0.1", "", "GET / HTTP/1.0", 403, "", "", std::nullopt),
                  true, "c.example - - [" + kDate + "] \"GET / HTTP/1.0\" 403 - \"-\" -\r\n"}),
    [](const auto& info) { return TestName(info.param.name); });

// --- Debug lines and header traces -----------------------------------------------------

class DebugLineTest : public ::testing::Test {
protected:
    void SetUp() override { home.LoadMessages(); }
    void TearDown() override { UnloadMessageTable(); }
    TestHome home;
};

// The trace flag is written as 8 hex digits, so 0x40 gives 00000040, and 0 marks an event. An
// empty tree name is replaced by Pelorin without quotes, while a given name is quoted.
TEST_F(DebugLineTest, HasItsForms) {
    EXPECT_EQ(FormatDebugLine(0x1000, "", "Request from a for /"), "00001000 Pelorin \"Request from a for /\"\r\n");
    EXPECT_EQ(FormatDebugLine(0x40, "Main Site", "Running x"), "00000040 \"Main Site\" \"Running x\"\r\n");
    EXPECT_EQ(FormatDebugLine(0, "", "event"), "00000000 Pelorin \"event\"\r\n");
    std::string longText(400, 'z');
    // The text is cut to 255 characters, and the closing quote and line end still follow.
    EXPECT_EQ(FormatDebugLine(0x2000, "", longText), "00002000 Pelorin \"" + std::string(255, 'z') + "\"\r\n");
}

struct HeaderCase {
    std::string name;
    std::string line;
    std::string shown;
};

class HeaderLineTest : public ::testing::TestWithParam<HeaderCase> {};

// The line is judged by its header name alone; the value is not inspected.
TEST_P(HeaderLineTest, HidesCredentials) { EXPECT_EQ(HeaderLineForLog(GetParam().line), GetParam().shown); }

// The name is matched in full and in either case: "authorization:" is hidden, while the longer
// "Authorization-Hint" passes through. The spelling of the name is kept. A line that lacks the
// colon is hidden as well and is shown with one, so a malformed header does not put its
// credentials into the log.
INSTANTIATE_TEST_SUITE_P(
    Rows, HeaderLineTest,
    ::testing::Values(HeaderCase{"authorization", "Authorization: Basic dXNlcjpwYXNz", "Authorization: [hidden]"},
                      HeaderCase{"any_case_no_blank", "authorization:Basic dXNlcjpwYXNz", "authorization: [hidden]"},
                      HeaderCase{"proxy", "Proxy-Authorization: Basic dXNlcjpwYXNz", "Proxy-Authorization: [hidden]"},
                      HeaderCase{"without_colon", "Authorization Basic dXNlcjpwYXNz", "Authorization: [hidden]"},
                      HeaderCase{"other_header", "Accept: */*", "Accept: */*"},
                      HeaderCase{"longer_name", "Authorization-Hint: x", "Authorization-Hint: x"}),
    [](const auto& info) { return TestName(info.param.name); });

// --- The logger thread ----------------------------------------------------------------

class LoggerTest : public ::testing::Test {
protected:
    void SetUp() override {
        home.LoadMessages();
        // The logs get a folder of their own, so that a test can delete it without touching the
        // rest of the home.
        std::filesystem::create_directories(home.path + "/logs");
        settings.debugLog = home.path + "/logs/debug.log";
        settings.accessLog = home.path + "/logs/access.log";
        settings.errorLog = home.path + "/logs/error.log";
    }
    void TearDown() override {
        // Some tests leave the logger running or end early on a failed ASSERT, and a logger left
        // over would make the next StartLogger fail.
        if (LoggerRunning()) RequestLoggerStop();
        JoinLogger();
        UnloadMessageTable();
    }
    // Lines queued before the request are still written, so after the join the files are final. A
    // failed ASSERT leaves only this function, and the test goes on.
    void Stop() {
        ASSERT_EQ(RequestLoggerStop(), 0);
        JoinLogger();
    }
    static AccessLogEntry Request(std::string_view request) {
        return Access("", "10.0.0.1", "", request, 200, 10, 0, "Main");
    }
    // Reads the file anew on each call, which lets WaitUntil poll a file that the logger is still
    // writing.
    static bool Contains(const std::string& path, const std::string& text) {
        return ReadFile(path).find(text) != std::string::npos;
    }

    TestHome home;
    LogSettings settings;
};

TEST_F(LoggerTest, WritesBannerLinesAndStopLineInOrder) {
    EventLog events;
    // Atomic, so the count holds whichever thread runs the callback.
    std::atomic<int> stopped{0};
    LoggerOptions options;
    options.onStopped = [&] { ++stopped; };
    options.report = &ReportLoggerEvent;
    ASSERT_EQ(StartLogger(settings, options), 0);
    EXPECT_TRUE(LoggerRunning());
    EXPECT_EQ(WriteAccessLog(Request("GET /one HTTP/1.0")), 0);
    EXPECT_EQ(WriteAccessLog(Request("GET /two HTTP/1.0")), 0);
    EXPECT_EQ(WriteErrorLog(Error("", "10.0.0.1", "", "GET /x HTTP/1.0", 404, "", "Main", std::nullopt)), 0);
    Stop();
    EXPECT_FALSE(LoggerRunning());
    // The callback has run exactly once by the time the join returns.
    EXPECT_EQ(stopped.load(), 1);

    auto debug = SplitLines(ReadFile(settings.debugLog));
    // The three lines are the banner, the start event and the stop line; the accesses and the
    // error went to their own files.
    ASSERT_EQ(debug.size(), 3u) << ReadFile(settings.debugLog);
    EXPECT_EQ(debug[0].substr(0, 28), std::string(28, '*'));
    EXPECT_EQ(debug[0].substr(debug[0].size() - 28), std::string(28, '*'));
    EXPECT_EQ(debug[1], "00000000 Pelorin \"The server started as an application and its logs are open.\"");
    // The stop line contains the current time, so only its beginning and its end are compared.
    EXPECT_EQ(debug[2].rfind("00000000 Pelorin \"Logging stopped on ", 0), 0u) << debug[2];
    EXPECT_EQ(debug[2].substr(debug[2].size() - 6), " GMT.\"");

    auto access = SplitLines(ReadFile(settings.accessLog));
    ASSERT_EQ(access.size(), 2u);
    EXPECT_NE(access[0].find("\"GET /one HTTP/1.0\" 200 10 - \"Main\""), std::string::npos);
    EXPECT_NE(access[1].find("\"GET /two HTTP/1.0\""), std::string::npos);
    EXPECT_EQ(SplitLines(ReadFile(settings.errorLog)).size(), 1u);
    EXPECT_EQ(events.Count(MSG_LOG_OPEN_FAILED), 0);
}

TEST_F(LoggerTest, ServiceModeReportsItsOwnStartEvent) {
    EventLog events;
    LoggerOptions options;
    // Selects the start event: service mode reports one message, application mode the other, and
    // never both.
    options.serviceMode = true;
    options.report = &ReportLoggerEvent;
    ASSERT_EQ(StartLogger(settings, options), 0);
    Stop();
    EXPECT_EQ(events.Count(MSG_LOGGER_STARTED_SERVICE), 1);
    EXPECT_EQ(events.Count(MSG_LOGGER_STARTED_APPLICATION), 0);
}

TEST_F(LoggerTest, AppendsToWhatIsThere) {
    // Written before the start, so a logger that truncated its files would lose it.
    testing::WriteFile(settings.accessLog, "old line\r\n");
    ASSERT_EQ(StartLogger(settings, {false, {}, &ReportLoggerEvent}), 0);
    WriteAccessLog(Request("GET /new HTTP/1.0"));
    Stop();
    auto access = SplitLines(ReadFile(settings.accessLog));
    ASSERT_EQ(access.size(), 2u);
    EXPECT_EQ(access[0], "old line");
}

TEST_F(LoggerTest, WritersDropTheirLinesWhenTheLoggerDoesNotRun) {
    EXPECT_FALSE(LoggerRunning());
    // -1 tells the caller that the line was dropped. Nothing is kept for a later start, and the
    // two requests below are refused in the same way.
    EXPECT_EQ(WriteAccessLog(Request("GET / HTTP/1.0")), -1);
    EXPECT_EQ(WriteDebugMessage(kTraceEvent, "", MSG_TRACE_REQUEST, "a", "/"), -1);
    EXPECT_EQ(RequestLoggerStop(), -1);
    EXPECT_EQ(RequestLogReopen(), -1);
    ASSERT_EQ(StartLogger(settings, {false, {}, &ReportLoggerEvent}), 0);
    // The second start is refused while the first logger runs; TearDown stops that one.
    EXPECT_EQ(StartLogger(settings, {false, {}, &ReportLoggerEvent}), -1);  // only one logger
}

TEST_F(LoggerTest, DebugMaskSelectsTracesAndChangesLive) {
    settings.debugMask = 0;
    ASSERT_EQ(StartLogger(settings, {false, {}, &ReportLoggerEvent}), 0);
    // A trace that the mask filters out returns 0, so only a logger that is not running counts as
    // a failure.
    EXPECT_EQ(WriteDebugMessage(kTraceRequest, "", MSG_TRACE_REQUEST, "10.0.0.1", "/hidden"), 0);
    EXPECT_FALSE(DebugEnabled(kTraceRequest));
    LogSettings changed = settings;
    changed.debugMask = kTraceRequest | kTraceCgi;
    EXPECT_EQ(ApplyLogSettings(changed), 0);
    // The new mask is in force as soon as ApplyLogSettings has returned, without a restart.
    EXPECT_TRUE(DebugEnabled(kTraceRequest));
    EXPECT_EQ(WriteDebugMessage(kTraceRequest, "", MSG_TRACE_REQUEST, "10.0.0.1", "/shown"), 0);
    // The %s is part of the insert and has to reach the file unchanged.
    EXPECT_EQ(WriteDebugMessage(kTraceCgi, "Main", MSG_TRACE_CGI_RUN, "/cgi-bin/x %s"), 0);
    // This flag is not in the new mask, so the call succeeds but its text must not appear.
    EXPECT_EQ(WriteDebugMessage(kTraceSocketIo, "", MSG_TRACE_READ, 10, 20), 0);
    // Here the first string is a real format: %d and %s are replaced, but the %n that arrives as
    // an argument stays text.
    EXPECT_EQ(WriteDebugFormat(kTraceRequest, "", "literal %d of %s", 3, "%n"), 0);
    Stop();
    std::string debug = ReadFile(settings.debugLog);
    EXPECT_EQ(debug.find("/hidden"), std::string::npos);
    // The line end in front makes sure that the match begins a line; it can be there because the
    // banner comes first.
    EXPECT_NE(debug.find("\r\n00001000 Pelorin \"Request from 10.0.0.1 for /shown\"\r\n"), std::string::npos);
    EXPECT_NE(debug.find("\r\n00000040 \"Main\" \"Running /cgi-bin/x %s\"\r\n"), std::string::npos);
    EXPECT_EQ(debug.find("Read 10 bytes"), std::string::npos);
    EXPECT_NE(debug.find("\r\n00001000 Pelorin \"literal 3 of %n\"\r\n"), std::string::npos);
}

TEST_F(LoggerTest, HeaderTraceHidesCredentialsInTheFile) {
    settings.debugMask = kTraceRequest;
    ASSERT_EQ(StartLogger(settings, {false, {}, &ReportLoggerEvent}), 0);
    EXPECT_EQ(TraceHeaderLine("", "Authorization: Basic dXNlcjpzZWNyZXQ="), 0);
    EXPECT_EQ(TraceHeaderLine("", "User-Agent: test/1.0"), 0);
    Stop();
    std::string debug = ReadFile(settings.debugLog);
    // The credentials are searched for in the whole file, so they may not turn up in some other
    // line either.
    EXPECT_EQ(debug.find("dXNlcjpzZWNyZXQ="), std::string::npos);
    EXPECT_NE(debug.find("00001000 Pelorin \"Header line: Authorization: [hidden]\"\r\n"), std::string::npos);
    EXPECT_NE(debug.find("00001000 Pelorin \"Header line: User-Agent: test/1.0\"\r\n"), std::string::npos);
}

TEST_F(LoggerTest, AccessTimeAndReverseDnsChangeLive) {
    ASSERT_EQ(StartLogger(settings, {false, {}, &ReportLoggerEvent}), 0);
    // The entry has both a host and a time, so the same entry shows the effect of both settings.
    AccessLogEntry entry = Access("host.example", "10.0.0.1", "", "GET / HTTP/1.0", 200, 1, 1234, "Main");
    WriteAccessLog(entry);
    LogSettings changed = settings;
    changed.accessTime = true;
    changed.reverseDns = true;
    // There is no wait before this call: the first line must keep its old form even if it is still
    // in the queue.
    ApplyLogSettings(changed);
    WriteAccessLog(entry);
    Stop();
    auto access = SplitLines(ReadFile(settings.accessLog));
    ASSERT_EQ(access.size(), 2u);
    // Before the change the address and a dash are written, afterwards the host and 1.234.
    EXPECT_EQ(access[0].rfind("10.0.0.1 - - [", 0), 0u);
    EXPECT_NE(access[0].find(" 200 1 - \"Main\""), std::string::npos);
    EXPECT_EQ(access[1].rfind("host.example - - [", 0), 0u);
    EXPECT_NE(access[1].find(" 200 1 1.234 \"Main\""), std::string::npos);
}

TEST_F(LoggerTest, ReopenAfterARenameStartsANewFile) {
    ASSERT_EQ(StartLogger(settings, {false, {}, &ReportLoggerEvent}), 0);
    WriteAccessLog(Request("GET /before HTTP/1.0"));
    // The file has to exist before it can be renamed, since rename throws when its source is
    // missing.
    ASSERT_TRUE(WaitUntil([&] { return Contains(settings.accessLog, "/before"); }));
    std::filesystem::rename(settings.accessLog, settings.accessLog + ".1");
    WriteAccessLog(Request("GET /still-old HTTP/1.0"));  // queued before the reopen
    // The reopen keeps its place in the queue: the line before it goes to the renamed file and the
    // line after it to a new file under the old name.
    ASSERT_EQ(RequestLogReopen(), 0);
    WriteAccessLog(Request("GET /after HTTP/1.0"));
    Stop();
    std::string old = ReadFile(settings.accessLog + ".1");
    std::string fresh = ReadFile(settings.accessLog);
    EXPECT_NE(old.find("/before"), std::string::npos);
    EXPECT_NE(old.find("/still-old"), std::string::npos);
    EXPECT_EQ(old.find("/after"), std::string::npos);
    // Exactly one line, so nothing queued before the reopen slipped into the new file.
    EXPECT_EQ(SplitLines(fresh).size(), 1u);
    EXPECT_NE(fresh.find("/after"), std::string::npos);
}

TEST_F(LoggerTest, ANewLogNameTakesTheLaterLines) {
    ASSERT_EQ(StartLogger(settings, {false, {}, &ReportLoggerEvent}), 0);
    WriteAccessLog(Request("GET /first HTTP/1.0"));
    LogSettings changed = settings;
    changed.accessLog = home.path + "/logs/access-new.log";
    // A changed name acts like a reopen in queue order: "/first" stays in the old file even though
    // the test does not wait for it to be written.
    ASSERT_EQ(ApplyLogSettings(changed), 0);
    WriteAccessLog(Request("GET /second HTTP/1.0"));
    Stop();
    std::string first = ReadFile(settings.accessLog);
    std::string second = ReadFile(changed.accessLog);
    EXPECT_NE(first.find("/first"), std::string::npos);
    EXPECT_EQ(first.find("/second"), std::string::npos);
    EXPECT_NE(second.find("/second"), std::string::npos);
    EXPECT_EQ(second.find("/first"), std::string::npos);
}

TEST_F(LoggerTest, AVanishedFolderLosesLinesReportsAndRecovers) {
    EventLog events;
    ASSERT_EQ(StartLogger(settings, {false, {}, &ReportLoggerEvent}), 0);
    WriteAccessLog(Request("GET /kept HTTP/1.0"));
    // Makes sure that this line was written before the folder goes, so that the loss concerns the
    // next one.
    ASSERT_TRUE(WaitUntil([&] { return Contains(settings.accessLog, "/kept"); }));

    // On Linux a write through a handle to a deleted file still succeeds, so the logger has to
    // notice by other means that its file is gone.
    std::filesystem::remove_all(home.path + "/logs");
    WriteAccessLog(Request("GET /lost HTTP/1.0"));
    // The folder may come back only after the failure was reported, otherwise "/lost" could still
    // find a place.
    ASSERT_TRUE(WaitUntil([&] { return events.Count(MSG_LOG_WRITE_FAILED) >= 1; }));
    EXPECT_TRUE(LoggerRunning());

    std::filesystem::create_directories(home.path + "/logs");
    WriteAccessLog(Request("GET /recovered HTTP/1.0"));
    Stop();

    std::string access = ReadFile(settings.accessLog);
    // A lost line is not tried again once the folder is back.
    EXPECT_EQ(access.find("/lost"), std::string::npos);
    EXPECT_NE(access.find("/recovered"), std::string::npos);
    // A lower bound, because the other two logs were in the same folder and may have failed as
    // well.
    EXPECT_GE(events.Count(MSG_LOG_WRITE_FAILED), 1);
    bool namedTheFile = false;
    for (const ReportedEvent& event : events.Events()) {
        // For the same reason the events are searched for one that names the access log. The test
        // for empty strings protects the access to element 0.
        if (event.messageId == MSG_LOG_WRITE_FAILED && !event.strings.empty() && event.strings[0] == settings.accessLog)
            namedTheFile = true;
    }
    EXPECT_TRUE(namedTheFile);
}

TEST_F(LoggerTest, AFullDiskIsReportedOnceAndTheLoggerGoesOn) {
    // The device exists on Linux but not on every system. Writing to it fails with ENOSPC, as on a
    // full disk.
    if (::access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
    EventLog events;
    settings.accessLog = "/dev/full";
    ASSERT_EQ(StartLogger(settings, {false, {}, &ReportLoggerEvent}), 0);
    WriteAccessLog(Request("GET /a HTTP/1.0"));
    // Waits for the first report, so that the second line meets a log already known to fail.
    ASSERT_TRUE(WaitUntil([&] { return events.Count(MSG_LOG_WRITE_FAILED) == 1; }));
    WriteAccessLog(Request("GET /b HTTP/1.0"));
    WriteErrorLog(Error("", "10.0.0.1", "", "GET /c HTTP/1.0", 404, "", "Main", std::nullopt));
    Stop();
    // Counted after the join, when no further report can come: the second failed write to the same
    // log stays silent.
    EXPECT_EQ(events.Count(MSG_LOG_WRITE_FAILED), 1);
    for (const ReportedEvent& event : events.Events()) {
        if (event.messageId != MSG_LOG_WRITE_FAILED) continue;
        EXPECT_EQ(event.systemError, ENOSPC);
        EXPECT_EQ(event.strings.at(0), "/dev/full");
    }
    // One failing log does not hold up the others.
    EXPECT_NE(ReadFile(settings.errorLog).find("/c HTTP/1.0"), std::string::npos);
    EXPECT_NE(ReadFile(settings.debugLog).find("was lost because the write failed"), std::string::npos);
}

TEST_F(LoggerTest, ALogThatCannotBeOpenedIsReportedAndTheOthersWork) {
    EventLog events;
    // This folder is never created, so the error log cannot be opened.
    settings.errorLog = home.path + "/missing-folder/error.log";
    // The start succeeds even though one of the three logs does not open.
    ASSERT_EQ(StartLogger(settings, {false, {}, &ReportLoggerEvent}), 0);
    // 0 means only that the logger accepted the line; it is lost all the same.
    EXPECT_EQ(WriteErrorLog(Error("", "10.0.0.1", "", "GET / HTTP/1.0", 404, "", "Main", std::nullopt)), 0);
    WriteAccessLog(Request("GET /ok HTTP/1.0"));
    Stop();
    ASSERT_EQ(events.Count(MSG_LOG_OPEN_FAILED), 1);
    for (const ReportedEvent& event : events.Events()) {
        if (event.messageId == MSG_LOG_OPEN_FAILED) {
            EXPECT_EQ(event.strings.at(0), settings.errorLog);
        }
    }
    EXPECT_NE(ReadFile(settings.accessLog).find("/ok"), std::string::npos);
    // The logger does not create missing folders to make a log fit.
    EXPECT_FALSE(std::filesystem::exists(settings.errorLog));
}

TEST_F(LoggerTest, AnEmptyDebugLogNameWritesTheBannerToDebugLogInTheCurrentFolder) {
    EventLog events;
    // The current folder belongs to the whole process, so it is saved here to be restored.
    std::filesystem::path before = std::filesystem::current_path();
    std::filesystem::current_path(home.path);
    settings.debugLog.clear();
    ASSERT_EQ(StartLogger(settings, {false, {}, &ReportLoggerEvent}), 0);
    WriteAccessLog(Request("GET /still-logged HTTP/1.0"));
    Stop();
    // Set back before the checks, so that one of them ending the test cannot leave the process in
    // the test folder.
    std::filesystem::current_path(before);
    auto banner = SplitLines(ReadFile(home.path + "/DEBUG.LOG"));
    // Only the banner goes to this substitute file; the start and stop lines are not written
    // there.
    ASSERT_EQ(banner.size(), 1u);
    EXPECT_EQ(banner[0].substr(0, 28), std::string(28, '*'));
    // The empty name is reported once as a log that did not open, and the access log works on.
    EXPECT_EQ(events.Count(MSG_LOG_OPEN_FAILED), 1);
    EXPECT_NE(ReadFile(settings.accessLog).find("/still-logged"), std::string::npos);
}

TEST_F(LoggerTest, TheLoggerCanStartAgainAfterItStopped) {
    ASSERT_EQ(StartLogger(settings, {false, {}, &ReportLoggerEvent}), 0);
    WriteAccessLog(Request("GET /run-1 HTTP/1.0"));
    Stop();
    // Possible only because Stop has joined the first logger; a start while one runs returns -1.
    ASSERT_EQ(StartLogger(settings, {false, {}, &ReportLoggerEvent}), 0);
    WriteAccessLog(Request("GET /run-2 HTTP/1.0"));
    Stop();
    auto access = SplitLines(ReadFile(settings.accessLog));
    // The second run appends to the file of the first, so both lines are there.
    ASSERT_EQ(access.size(), 2u);
    EXPECT_NE(access[1].find("/run-2"), std::string::npos);
}

}  // namespace
}  // namespace sorvane
