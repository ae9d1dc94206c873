// The request-head parser fed every input at every split, and byte by byte.
#include "messages/MessageIds.h"
#include "server/http/RequestParser.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// Rows name only the fields they check; the others stay unset on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace sorvane {
namespace {

// What a connection would see after feeding an input in pieces.
struct Outcome {
    ParseEvent last = ParseEvent::NeedMore;   // NeedMore: input ended before the head did
    ParseFailure failure;
    // Counts lines, not headers: a header folded over three lines adds 3.
    int headerLines = 0;
    std::vector<std::string> hiddenNames;     // per header line whose value must not be traced
    std::string rest;                         // bytes left after the head (the body)
};

// Feeds `pieces` one after the other, as reads from a socket would deliver them, the way
// the connection code does: drop what each step consumed, feed the rest again, add the
// next piece when the parser needs more, and tell it when no more will come.
Outcome Drive(const std::vector<std::string>& pieces, RequestHead& context) {
    RequestParser parser;
    parser.Reset();
    Outcome outcome;
    std::string buffer;
    std::size_t next = 0;
    bool endOfInput = false;
    // Running out of pieces is announced by a call of its own, after the last bytes were fed. The
    // parser therefore first sees all the input with more still possible, and only then learns
    // that it has ended.
    auto deliver = [&] {
        if (next < pieces.size()) buffer += pieces[next++];
        else endOfInput = true;
    };
    deliver();
    // The bound turns a parser that keeps returning events without finishing into a failed test
    // instead of a hang.
    for (int guard = 0; guard < 1000000; ++guard) {
        const ParseStep step = parser.Feed(buffer, endOfInput, context);
        EXPECT_LE(step.consumed, buffer.size());
        // Erased before the event is handled, so that every branch below finds only unconsumed
        // bytes in `buffer`.
        buffer.erase(0, step.consumed);
        switch (step.event) {
        case ParseEvent::RequestLine:
            // A simple request has no headers, so its request line is already the end of the head;
            // for others the loop goes on.
            if (context.simpleRequest) {
                outcome.last = ParseEvent::RequestLine;
                // What was buffered and what was not yet delivered are joined, so the rest is the
                // same wherever the input was cut.
                outcome.rest = buffer;
                while (next < pieces.size()) outcome.rest += pieces[next++];
                return outcome;
            }
            continue;
        case ParseEvent::HeaderLine:
            ++outcome.headerLines;
            // Copied, since the view is only used during this step. It is read after the erase
            // above, so this relies on it not pointing into `buffer`.
            if (!step.hiddenName.empty()) outcome.hiddenNames.emplace_back(step.hiddenName);
            continue;
        case ParseEvent::HeadersDone:
        case ParseEvent::BadRequest:
            outcome.last = step.event;
            // Taken over for both events, but Check looks at it only for a bad request.
            outcome.failure = parser.failure();
            outcome.rest = buffer;
            while (next < pieces.size()) outcome.rest += pieces[next++];
            return outcome;
        case ParseEvent::NeedMore:
            // More was asked for and none will come: the head is incomplete. `rest` stays empty on
            // this path.
            if (endOfInput) {
                outcome.last = ParseEvent::NeedMore;
                return outcome;
            }
            deliver();
            continue;
        }
    }
    ADD_FAILURE() << "the parser never finished";
    return outcome;
}

// Expected results; fields left unset are not checked.
struct Expect {
    // A complete head is the default, so only rows that end in another way name their event.
    ParseEvent event = ParseEvent::HeadersDone;
    // This and `schemeInsert` are not optional: a row expecting a bad request has both compared,
    // and 0 means that no detail message is expected.
    std::uint32_t detail = 0;
    bool schemeInsert = false;
    std::optional<std::string> method;
    std::optional<Method> methodKind;
    std::optional<std::string> rawPath;
    std::optional<std::string> urlPath;
    std::optional<bool> pathHasNul;
    std::optional<std::string> queryString;
    std::optional<std::string> protocol;
    std::optional<std::string> requestLine;
    // Compared with the head's `simpleRequest`: 1 for a request without a usable protocol, 0
    // otherwise.
    std::optional<int> simple;
    // Signed, because a negative length is kept as sent: "-7" is expected as -7.
    std::optional<std::int32_t> contentLength;
    std::optional<std::string> contentType;
    std::optional<std::string> accept;
    std::optional<std::string> userAgent;
    std::optional<std::string> ifModifiedSince;
    std::optional<std::string> authScheme;
    std::optional<std::string> userName;
    std::optional<std::string> password;
    std::optional<int> extraCount;
    std::optional<std::string> lastExtraName;
    std::optional<std::string> lastExtraValue;
    std::optional<std::string> referer;
    std::optional<int> headerLines;
    // Counts the header lines reported with a hidden name, continuation lines included.
    std::optional<int> hiddenLines;
    std::optional<std::string> rest;
};

struct Row {
    const char* name;
    // A std::string and not a literal pointer, so that an input can contain a NUL byte.
    std::string input;
    Expect expect;
};

// Compares the fields a row names and skips the unset ones. The fatal checks leave only this
// function, so a caller that loops has to ask for failures itself. `where` is attached to each
// failure, as the same row is checked for many cuts.
void Check(const Row& row, const RequestHead& c, const Outcome& o, const std::string& where) {
    const Expect& e = row.expect;
    SCOPED_TRACE(where);
    // Fatal, because the fields of a head that ended in another way say little.
    ASSERT_EQ(static_cast<int>(o.last), static_cast<int>(e.event));
    if (e.event == ParseEvent::BadRequest) {
        EXPECT_EQ(o.failure.detailMessage, e.detail);
        EXPECT_EQ(o.failure.schemeInsert, e.schemeInsert);
    }
    if (e.method) {
        // The head's texts are turned into strings so that their characters are compared, not
        // addresses.
        EXPECT_EQ(std::string(c.methodName), *e.method);
    }
    if (e.methodKind) {
        EXPECT_EQ(static_cast<int>(c.method), static_cast<int>(*e.methodKind));
    }
    if (e.rawPath) {
        EXPECT_EQ(std::string(c.rawPath), *e.rawPath);
    }
    if (e.urlPath) {
        // The text ends at its first NUL, so "/a.html%00.txt" compares as "/a.html"; only the flag
        // checked next tells the two apart.
        EXPECT_EQ(std::string(c.urlPath), *e.urlPath);
    }
    if (e.pathHasNul) {
        EXPECT_EQ(c.pathHasNul, *e.pathHasNul);
    }
    if (e.queryString) {
        EXPECT_EQ(std::string(c.queryString), *e.queryString);
    }
    if (e.protocol) {
        EXPECT_EQ(std::string(c.protocol), *e.protocol);
    }
    if (e.requestLine) {
        EXPECT_EQ(std::string(c.requestLine), *e.requestLine);
    }
    if (e.simple) {
        EXPECT_EQ(c.simpleRequest, *e.simple);
    }
    if (e.contentLength) {
        EXPECT_EQ(c.contentLength, *e.contentLength);
    }
    if (e.contentType) {
        EXPECT_EQ(std::string(c.contentType), *e.contentType);
    }
    if (e.accept) {
        EXPECT_EQ(std::string(c.accept), *e.accept);
    }
    if (e.userAgent) {
        EXPECT_EQ(std::string(c.userAgent), *e.userAgent);
    }
    if (e.ifModifiedSince) {
        EXPECT_EQ(std::string(c.ifModifiedSince), *e.ifModifiedSince);
    }
    if (e.authScheme) {
        EXPECT_EQ(std::string(c.authScheme), *e.authScheme);
    }
    if (e.userName) {
        EXPECT_EQ(std::string(c.userName), *e.userName);
    }
    if (e.password) {
        EXPECT_EQ(std::string(c.password), *e.password);
    }
    if (e.extraCount) {
        EXPECT_EQ(c.extraHeaderCount, *e.extraCount);
    }
    if (e.lastExtraName || e.lastExtraValue) {
        // Without this, an empty list would make the index below -1, which the cast turns into a
        // huge one.
        ASSERT_GT(c.extraHeaderCount, 0);
        const ExtraHeader& last = c.extraHeaders[static_cast<std::size_t>(c.extraHeaderCount - 1)];
        if (e.lastExtraName) {
            EXPECT_EQ(last.name, *e.lastExtraName);
        }
        if (e.lastExtraValue) {
            EXPECT_EQ(last.value, *e.lastExtraValue);
        }
    }
    if (e.referer) {
        // Looked up in lower case while the row sends "Referer", so this also checks that the
        // search ignores case.
        EXPECT_EQ(FindExtraHeader(c, "referer"), *e.referer);
    }
    if (e.headerLines) {
        EXPECT_EQ(o.headerLines, *e.headerLines);
    }
    if (e.hiddenLines) {
        EXPECT_EQ(static_cast<int>(o.hiddenNames.size()), *e.hiddenLines);
    }
    if (e.rest) {
        EXPECT_EQ(o.rest, *e.rest);
    }
}

std::string Repeat(char c, std::size_t n) { return std::string(n, c); }

// Leaves the head open: the caller adds further headers or the closing blank line. The names run
// from "X-0" to "X-" and count - 1, and each line is the name, ": ", the value and CR LF, so
// "X-10" with 2000 characters takes 4 + 2 + 2000 + 2 = 2008 bytes.
std::string ManyHeaders(int count, std::size_t valueLength) {
    std::string head = "GET /many HTTP/1.0\r\n";
    for (int i = 0; i < count; ++i) {
        head += "X-" + std::to_string(i) + ": " + Repeat('v', valueLength) + "\r\n";
    }
    return head;
}

// Longer than the 255 characters the user agent keeps, with a different letter in each stretch, so
// a cut at the wrong place changes the text.
const char* const kLongAgent =
    "Agent/1.0 "
    "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"
    "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb"
    "cccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccc";

// Designated initialisers have to follow the order in which Expect declares its fields, so a new
// field must be placed there with the rows in mind. Row names become test names: letters and
// digits only, each used once.
std::vector<Row> Rows() {
    // Over-long parts are cut, not refused, as long as the line fits: the method and the protocol
    // keep 15 characters and the path 255, "/" and 254 letters. A cut part must not disturb the
    // next one, so those rows also check what follows. A length too large for 32 bits is held at
    // 2147483647. Header lines are stricter: one without a colon or a name, or a continuation with
    // no header before it, makes the request bad.
    std::vector<Row> rows = {
        {"EscapeAndPlusBecomeBlanks", "GET /a%20b+c.html HTTP/1.0\r\n\r\n",
         {.method = "GET", .urlPath = "/a b c.html", .queryString = "", .protocol = "HTTP/1.0",
          .requestLine = "GET /a%20b+c.html HTTP/1.0", .simple = 0}},
        {"SimpleRequestReadsNoHeaders", "GET /index.html\r\nAccept: x\r\n\r\n",
         {.event = ParseEvent::RequestLine, .method = "GET", .urlPath = "/index.html",
          .protocol = "", .simple = 1, .accept = "", .rest = "Accept: x\r\n\r\n"}},
        {"ProtocolNotStartingWithLetterIsSimple", "GET /x 1.0\r\n",
         {.event = ParseEvent::RequestLine, .protocol = "1.0", .simple = 1}},
        {"SimpleRequestEndedByClose", "GET /x",
         {.event = ParseEvent::RequestLine, .urlPath = "/x", .simple = 1}},
        {"LowerCaseMethodKeptAsSent", "get /x HTTP/1.0\r\n\r\n",
         {.method = "get", .methodKind = Method::Get, .urlPath = "/x"}},
        {"PostInAnyCase", "pOsT /x HTTP/1.0\r\n\r\n", {.method = "pOsT", .methodKind = Method::Post}},
        {"HeadOnlyInCapitals", "HEAD /x HTTP/1.0\r\n\r\n", {.methodKind = Method::Head}},
        {"LowerCaseHeadIsNotServed", "head /x HTTP/1.0\r\n\r\n", {.methodKind = Method::Other}},
        {"UnknownMethod", "PUT /x HTTP/1.0\r\n\r\n", {.method = "PUT", .methodKind = Method::Other}},
        {"RawPathKeepsEscapes", "GET /a%20b+c?q HTTP/1.0\r\n\r\n",
         {.rawPath = "/a%20b+c", .urlPath = "/a b c", .pathHasNul = false}},
        {"FragmentEndsThePath", "GET /file.html#part HTTP/1.0\r\n\r\n",
         {.rawPath = "/file.html", .urlPath = "/file.html", .queryString = ""}},
        {"FragmentBeforeQueryLeavesNoQuery", "GET /f#x?q HTTP/1.0\r\n\r\n",
         {.urlPath = "/f", .queryString = ""}},
        {"FragmentInsideQueryStaysThere", "GET /f?q#x HTTP/1.0\r\n\r\n",
         {.urlPath = "/f", .queryString = "?q#x"}},
        {"EscapedHashIsPartOfThePath", "GET /private%23/ HTTP/1.0\r\n\r\n",
         {.rawPath = "/private%23/", .urlPath = "/private#/"}},
        {"DecodedNulIsMarked", "GET /a.html%00.txt HTTP/1.0\r\n\r\n",
         {.urlPath = "/a.html", .pathHasNul = true}},
        {"AbsoluteUrlKeepsColonInPath", "GET http://host:80/x HTTP/1.0\r\n\r\n",
         {.urlPath = "http://host:80/x"}},
        {"SemicolonBeforeQuestionMarkSplits", "GET /x;y?z HTTP/1.0\r\n\r\n",
         {.urlPath = "/x", .queryString = ";y?z"}},
        {"QuestionMarkBeforeSemicolonSplits", "GET /x?a=1;b=2 HTTP/1.0\r\n\r\n",
         {.urlPath = "/x", .queryString = "?a=1;b=2"}},
        {"QueryIsNotDecoded", "GET /a+b?c+d%20 HTTP/1.0\r\n\r\n",
         {.urlPath = "/a b", .queryString = "?c+d%20"}},
        {"ContentLengthStopsAtFirstNonDigit", "POST /x HTTP/1.0\r\nContent-length: 12abc\r\n\r\n",
         {.contentLength = 12}},
        {"ContentLengthNegative", "POST /x HTTP/1.0\r\nContent-Length: -7\r\n\r\n",
         {.contentLength = -7}},
        {"ContentLengthHeldAtLimit", "POST /x HTTP/1.0\r\ncontent-length: 99999999999999\r\n\r\n",
         {.contentLength = 2147483647}},
        {"AcceptValuesJoined", "GET / HTTP/1.0\r\nAccept: text/html\r\nACCEPT: image/gif\r\n\r\n",
         {.accept = "text/html, image/gif", .extraCount = 0}},
        {"ContentTypeFirstWordOnly",
         "POST /x HTTP/1.0\r\nContent-type:   text/plain; charset=x\r\n\r\n",
         {.contentType = "text/plain;"}},
        {"ValueSkipsColonsAndBlanks", "GET / HTTP/1.0\r\nUser-Agent:: \t Probe/2  \r\n\r\n",
         {.userAgent = "Probe/2"}},
        {"UserAgentCutAtField", std::string("GET / HTTP/1.0\r\nUser-Agent: ") + kLongAgent + "\r\n\r\n",
         {.userAgent = std::string(kLongAgent).substr(0, 255)}},
        {"OtherHeadersKeptInOrder",
         "GET / HTTP/1.0\r\nReferer: http://a/b\r\nX-Thing: one\r\n\r\n",
         {.extraCount = 2, .lastExtraName = "X-Thing", .lastExtraValue = "one",
          .referer = "http://a/b"}},
        {"FoldedHeaderJoined", "GET / HTTP/1.0\r\nX-Long: first\r\n   second\r\n\tthird\r\n\r\n",
         {.extraCount = 1, .lastExtraName = "X-Long", .lastExtraValue = "first second third",
          .headerLines = 3}},
        {"FoldedUserAgent", "GET / HTTP/1.0\r\nUser-Agent: Probe\r\n (compatible)\r\n\r\n",
         {.userAgent = "Probe (compatible)"}},
        {"ContinuationWithoutHeaderIsBad", "GET / HTTP/1.0\r\n folded: x\r\n\r\n",
         {.event = ParseEvent::BadRequest, .detail = 0}},
        {"HeaderWithoutColonIsBad", "GET / HTTP/1.0\r\nNoColonHere\r\n\r\n",
         {.event = ParseEvent::BadRequest, .detail = 0}},
        {"HeaderWithEmptyNameIsBad", "GET / HTTP/1.0\r\n: value\r\n\r\n",
         {.event = ParseEvent::BadRequest, .detail = 0}},
        {"NulByteIsBad", std::string("GET /a\0b HTTP/1.0\r\n\r\n", 22),
         {.event = ParseEvent::BadRequest, .detail = 0}},
        {"NoBlankAfterMethod", "GET\r\n\r\n",
         {.event = ParseEvent::BadRequest, .detail = MSG_NO_URL, .method = "GET"}},
        {"EmptyUrl", "GET  HTTP/1.0\r\n\r\n",
         {.event = ParseEvent::BadRequest, .detail = MSG_EMPTY_URL, .method = "GET"}},
        {"LongMethodCutUrlIntact", "ABCDEFGHIJKLMNOPQRSTUVWXYZ /x HTTP/1.0\r\n\r\n",
         {.method = "ABCDEFGHIJKLMNO", .urlPath = "/x", .protocol = "HTTP/1.0"}},
        {"LongUrlCutProtocolIntact", "GET /" + Repeat('u', 400) + " HTTP/1.0\r\n\r\n",
         {.urlPath = "/" + Repeat('u', 254), .protocol = "HTTP/1.0", .simple = 0}},
        {"LongProtocolCut", "GET / HTTP/1.0 and more words\r\n\r\n", {.protocol = "HTTP/1.0 and mo"}},
        {"EmptyLinesBeforeRequestLineSkipped", "\r\n\r\nGET /x HTTP/1.0\r\n\r\n", {.urlPath = "/x"}},
        {"BareLineFeeds", "GET /x HTTP/1.0\nAccept: a\n\nbody",
         {.urlPath = "/x", .accept = "a", .rest = "body"}},
        {"BodyStaysAfterHead", "POST /x HTTP/1.0\r\nContent-length: 4\r\n\r\nabcd",
         {.contentLength = 4, .rest = "abcd"}},
        {"InputEndsInsideHeaders", "GET / HTTP/1.0\r\nAccept: a\r\n", {.event = ParseEvent::NeedMore}},
        {"InputEndsBeforeAnything", "", {.event = ParseEvent::NeedMore}},
        {"BasicCredentials", "GET / HTTP/1.0\r\nAuthorization: Basic dXNlcjpwYXNz\r\n\r\n",
         {.authScheme = "Basic", .userName = "user", .password = "pass", .hiddenLines = 1}},
        {"LowerCaseBasicAccepted", "GET / HTTP/1.0\r\nauthorization: basic   dXNlcjpwYXNz\r\n\r\n",
         {.authScheme = "basic", .userName = "user", .password = "pass"}},
        {"CredentialsWithoutColon", "GET / HTTP/1.0\r\nAuthorization: Basic am9l\r\n\r\n",
         {.userName = "joe", .password = ""}},
        {"FoldedAuthorizationHidden", "GET / HTTP/1.0\r\nAuthorization: Basic\r\n dXNlcjpwYXNz\r\n\r\n",
         {.userName = "user", .password = "pass", .headerLines = 2, .hiddenLines = 2}},
        {"SchemeAloneIsBad", "GET / HTTP/1.0\r\nAuthorization: Basic\r\n\r\n",
         {.event = ParseEvent::BadRequest, .detail = MSG_AUTHORIZATION_NO_SCHEME}},
        {"OtherSchemeIsBad", "GET / HTTP/1.0\r\nAuthorization: Digest abc\r\n\r\n",
         {.event = ParseEvent::BadRequest, .detail = MSG_AUTHORIZATION_SCHEME, .schemeInsert = true,
          .authScheme = "Digest"}},
        {"ProxyCredentialsHidden", "GET / HTTP/1.0\r\nProxy-Authorization: Basic eDp5\r\n\r\n",
         {.extraCount = 1, .hiddenLines = 1}},
    };

    // A line of exactly the line buffer (CR LF included) is taken; one byte more is not.
    const std::string fullLineAgent = "User-Agent: " + Repeat('a', kMaxLineLength - 14);
    // The name and its separator take 12 bytes and CR LF takes 2, so 12 + (kMaxLineLength - 14) +
    // 2 is exactly kMaxLineLength. The line is taken, and the value is then cut to its own field.
    rows.push_back({"LineFillingTheBufferTaken", "GET / HTTP/1.0\r\n" + fullLineAgent + "\r\n\r\n",
                    {.userAgent = Repeat('a', 255)}});
    // The added "a" makes the line one byte too long. No extra header is expected, so the "Next"
    // line after it must not have been read.
    rows.push_back({"HeaderLineLongerThanBufferIsBad",
                    "GET / HTTP/1.0\r\n" + fullLineAgent + "a\r\nNext: header\r\n\r\n",
                    {.event = ParseEvent::BadRequest, .detail = 0, .extraCount = 0}});
    // The limit applies to the request line too: a URL that fits in the line is cut, but a line
    // that does not fit is refused.
    rows.push_back({"RequestLineLongerThanBufferIsBad",
                    "GET /" + Repeat('p', 5000) + " HTTP/1.0\r\n\r\n",
                    {.event = ParseEvent::BadRequest, .detail = 0}});

    // 120 headers of their own kind: the first 100 are kept, the rest dropped; a header
    // with a field of its own still counts after them.
    std::string many = ManyHeaders(120, 4) + "Content-type: text/x\r\n\r\n";
    // Dropped headers still count as lines: 120 and the Content-type make 121. Names start at 0,
    // so the hundredth and last one kept is "X-99".
    rows.push_back({"ExtraHeadersPastHundredDropped", many,
                    {.contentType = "text/x", .extraCount = 100, .lastExtraName = "X-99",
                     .headerLines = 121}});
    // Ten lines of 2007 bytes, thirty of 2008, the request line of 20 and the closing 2 make 80332
    // bytes, above 65536. No single line is too long, so it is the total that is refused.
    rows.push_back({"HeadOver64KiBIsBad", ManyHeaders(40, 2000) + "\r\n",
                    {.event = ParseEvent::BadRequest, .detail = 0}});
    // Ten lines of 2007 bytes and 22 of 2008, with the same 20 and 2, make 64268 bytes, just below
    // 65536.
    rows.push_back({"HeadJustUnder64KiBTaken", ManyHeaders(32, 2000) + "\r\n",
                    {.extraCount = 32}});
    return rows;
}

// Built on first use and then shared, so the range of the suite, the test names and the test
// bodies index the same rows, whatever the order in which other globals are set up.
const std::vector<Row>& AllRows() {
    static const std::vector<Row> rows = Rows();
    return rows;
}

// The parameter is an index into AllRows(), not the row itself.
class RequestParserSplit : public ::testing::TestWithParam<std::size_t> {};

TEST_P(RequestParserSplit, SameResultAtEveryCut) {
    const Row& row = AllRows()[GetParam()];
    // Long inputs are cut at a stride: every line boundary is still crossed many times.
    const std::size_t stride = row.input.size() > 8192 ? 257 : 1;
    // Both ends are meant: cut 0 delivers an empty piece first, and a cut at the full size
    // delivers an empty one last. With the stride, the input of 80332 bytes is cut at 313 places,
    // from 0 to 80184.
    for (std::size_t cut = 0; cut <= row.input.size(); cut += stride) {
        // A new head for each cut, so nothing left by the previous run can make this one pass.
        auto context = std::make_unique<RequestHead>();
        const Outcome outcome = Drive({row.input.substr(0, cut), row.input.substr(cut)}, *context);
        Check(row, *context, outcome, "cut at " + std::to_string(cut));
        // One broken row would otherwise report the same failure for each of the remaining cuts.
        if (HasFatalFailure() || HasFailure()) return;
    }
}

TEST_P(RequestParserSplit, SameResultByteByByte) {
    const Row& row = AllRows()[GetParam()];
    std::vector<std::string> pieces;
    // Built from a count and a character, so a NUL byte becomes a piece of length 1 as well. An
    // empty input gives no pieces, and Drive then announces the end at once.
    for (const char c : row.input) pieces.emplace_back(1, c);
    auto context = std::make_unique<RequestHead>();
    const Outcome outcome = Drive(pieces, *context);
    Check(row, *context, outcome, "byte by byte");
}

// The range excludes its end, so the last index is the last row.
INSTANTIATE_TEST_SUITE_P(Rows, RequestParserSplit, ::testing::Range<std::size_t>(0, AllRows().size()),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                             return std::string(AllRows()[info.param].name);
                         });

TEST(RequestParser, OverLongRequestLineKeptCutForTheLog) {
    auto context = std::make_unique<RequestHead>();
    const std::string line = "GET /" + Repeat('p', 5000) + " HTTP/1.0\r\n\r\n";
    const Outcome outcome = Drive({line}, *context);
    ASSERT_EQ(outcome.last, ParseEvent::BadRequest);
    // A refused request line is still stored as far as it fits; one byte of the buffer goes to the
    // terminating NUL, hence the - 1.
    EXPECT_EQ(std::string(context->requestLine), line.substr(0, kLineBufferSize - 1));
}

TEST(RequestParser, IfModifiedSinceCutToItsField) {
    auto context = std::make_unique<RequestHead>();
    const Outcome outcome =
        Drive({"GET / HTTP/1.0\r\nIf-Modified-Since: " + Repeat('d', 100) + "\r\n\r\n"}, *context);
    ASSERT_EQ(outcome.last, ParseEvent::HeadersDone);
    // A value longer than its field is cut to leave room for the NUL, and the head is still
    // accepted.
    EXPECT_EQ(std::string(context->ifModifiedSince), Repeat('d', kDateTextSize - 1));
}

TEST(RequestParser, HiddenNameIsTheHeaderNameOnly) {
    auto context = std::make_unique<RequestHead>();
    const Outcome outcome =
        Drive({"GET / HTTP/1.0\r\nAUTHORIZATION: Basic dXNlcjpwYXNz\r\n secret\r\n\r\n"}, *context);
    // The continuation line carries part of the secret too, so it must be hidden under the name of
    // the header it continues. The name is reported as sent, in capitals, without any of the
    // value. How the parse ended is left unchecked here.
    ASSERT_EQ(outcome.hiddenNames.size(), 2u);
    EXPECT_EQ(outcome.hiddenNames[0], "AUTHORIZATION");
    EXPECT_EQ(outcome.hiddenNames[1], "AUTHORIZATION");
}

TEST(RequestParser, ResetStartsANewRequest) {
    auto context = std::make_unique<RequestHead>();
    RequestParser parser;
    parser.Reset();
    const std::string bad = "GET\r\n";
    // A request line without a URL is refused as soon as the line is complete, without waiting for
    // the rest of the head.
    ASSERT_EQ(parser.Feed(bad, false, *context).event, ParseEvent::BadRequest);
    // Clears the failed state, so the same parser can read another request. The same RequestHead
    // is passed again, and the new request line has to replace what the refused one left in it.
    parser.Reset();
    const std::string good = "GET /y HTTP/1.0\r\n";
    EXPECT_EQ(parser.Feed(good, false, *context).event, ParseEvent::RequestLine);
    EXPECT_STREQ(context->urlPath, "/y");
}

}  // namespace
}  // namespace sorvane
