// The keep-alive and HTTP/1.1 rules read off parsed request heads.
#include "server/http/KeepAlive.h"
#include "server/http/RequestParser.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace sorvane {
namespace {

// Parses a whole head the way the connection does; fails the test when it is not one.
std::unique_ptr<RequestHead> Parsed(const std::string& head) {
    auto request = std::make_unique<RequestHead>();
    RequestParser parser;
    parser.Reset();
    // A view into `head`, shortened after each step; the parser is given what it has not consumed
    // yet.
    std::string_view rest = head;
    for (;;) {
        // The whole head is present from the start, so the end of input is announced with the
        // first call.
        const ParseStep step = parser.Feed(std::span<const char>(rest.data(), rest.size()), true, *request);
        rest.remove_prefix(step.consumed);
        // A simple request has no headers and ends with its request line; with a protocol the loop
        // goes on until the headers are done.
        if (step.event == ParseEvent::HeadersDone ||
            (step.event == ParseEvent::RequestLine && request->simpleRequest)) {
            break;
        }
        if (step.event == ParseEvent::BadRequest || step.event == ParseEvent::NeedMore) {
            // A non-fatal failure, as a function that returns a value cannot use the fatal macros;
            // the caller gets the head as far as it was filled.
            ADD_FAILURE() << "not a complete head: " << head;
            break;
        }
    }
    return request;
}

struct Row {
    const char* name;
    const char* head;
    bool keepAsked;
    bool hostMissing;
    bool expectsContinue;
};

class KeepAliveRules : public ::testing::TestWithParam<Row> {};

TEST_P(KeepAliveRules, ReadOffTheHead) {
    const Row& row = GetParam();
    const auto request = Parsed(row.head);
    EXPECT_EQ(KeepAliveAsked(*request), row.keepAsked);
    EXPECT_EQ(HostMissing(*request), row.hostMissing);
    EXPECT_EQ(ExpectsContinue(*request), row.expectsContinue);
}

// HTTP/1.1 keeps the connection unless told otherwise, HTTP/1.0 only when asked, and "close" wins
// wherever it stands. Tokens are compared whole, so "keep-alivex" asks for nothing. A request
// announcing a body is not kept. A missing Host counts only for HTTP/1.1, and "100-continue" is
// honoured only there.
const Row kRows[] = {
    {"Http11Plain", "GET / HTTP/1.1\r\nHost: a\r\n\r\n", true, false, false},
    {"Http11Close", "GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n", false, false, false},
    {"Http11CloseAmongTokens", "GET / HTTP/1.1\r\nHost: a\r\nConnection: TE, Close\r\n\r\n", false, false, false},
    {"Http11CloseInSecondHeader",
     "GET / HTTP/1.1\r\nHost: a\r\nConnection: keep-alive\r\nconnection: close\r\n\r\n", false, false, false},
    {"Http11WithoutHost", "GET / HTTP/1.1\r\n\r\n", true, true, false},
    {"Http11LaterMinor", "GET / HTTP/1.12\r\nHost: a\r\n\r\n", true, false, false},
    {"Http10Plain", "GET / HTTP/1.0\r\n\r\n", false, false, false},
    {"Http10KeepAlive", "GET / HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n", true, false, false},
    {"Http10KeepAliveAndClose", "GET / HTTP/1.0\r\nConnection: keep-alive, close\r\n\r\n", false, false, false},
    {"Http10KeepAliveWord", "GET / HTTP/1.0\r\nConnection: keep-alivex\r\n\r\n", false, false, false},
    {"OtherProtocol", "GET / HTTP/2.0\r\nHost: a\r\n\r\n", false, false, false},
    {"LowerCaseProtocol", "GET / http/1.1\r\nHost: a\r\n\r\n", false, false, false},
    {"SimpleRequest", "GET /\r\n", false, false, false},
    {"BodyOfALength", "POST /x HTTP/1.1\r\nHost: a\r\nContent-length: 3\r\n\r\n", false, false, false},
    {"ChunkedBody", "POST /x HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n", false, false, false},
    {"ExpectContinue",
     "POST /x HTTP/1.1\r\nHost: a\r\nContent-length: 3\r\nExpect: 100-Continue\r\n\r\n", false, false, true},
    {"ExpectContinueFromHttp10", "POST /x HTTP/1.0\r\nContent-length: 3\r\nExpect: 100-continue\r\n\r\n", false,
     false, false},
    {"ExpectOther", "POST /x HTTP/1.1\r\nHost: a\r\nExpect: something\r\n\r\n", true, false, false},
};

// The row names become test names, so they must be unique and hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Heads, KeepAliveRules, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

TEST(KeepAliveRules, AHeadWithDroppedHeadersIsNotKeptNorRefusedForHost) {
    std::string head = "GET / HTTP/1.1\r\n";
    // Five more than the parser keeps, so the list is already full when Host and Connection arrive
    // and both are dropped.
    for (std::size_t i = 0; i < kMaxExtraHeaders + 5; ++i) head += "X-Filler-" + std::to_string(i) + ": 1\r\n";
    head += "Host: a\r\nConnection: close\r\n\r\n";
    const auto request = Parsed(head);
    // With headers lost, a "close" may be among them, so the connection is not kept; a Host may be
    // among them too, so it is not reported missing.
    EXPECT_FALSE(KeepAliveAsked(*request));
    EXPECT_FALSE(HostMissing(*request));
}

}  // namespace
}  // namespace sorvane
