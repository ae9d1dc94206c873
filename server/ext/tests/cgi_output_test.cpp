// The header block of CGI output: outcomes, values, the body, and every cut of the output.
#include "server/ext/CgiOutput.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

namespace sorvane {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Copies the extra headers into plain pairs, with order and spelling kept, so that whole lists can
// be compared and printed by GoogleTest.
Headers HeaderPairs(const CgiOutputHead& head) {
    Headers pairs;
    for (const CgiHeader& header : head.extraHeaders) pairs.emplace_back(header.name, header.value);
    return pairs;
}

struct OutputRow {
    const char* name;
    // A std::string and not a char pointer, so that a row can hold a NUL byte in the middle of the
    // output.
    std::string output;
    int outcome;
    int statusCode = 0;
    std::string statusText;
    std::string contentType;
    std::string location;
    Headers extra;
    std::string body;
};

// The parser reports just the length of the body, which is the tail of the output. For "Status:
// 201\n\n" the length is 0 and the result is empty. The length must not exceed the output's size,
// or substr throws.
std::string Body(const OutputRow& row, const CgiOutputHead& head) {
    return row.output.substr(row.output.size() - head.bodyLength);
}

class OutputRows : public ::testing::TestWithParam<OutputRow> {};

TEST_P(OutputRows, ParsesTheHeaderBlock) {
    const OutputRow& row = GetParam();
    const CgiOutputHead head = ParseCgiOutput(std::span<const char>(row.output.data(), row.output.size()));
    ASSERT_EQ(head.outcome, row.outcome);
    // For an error only the outcome is defined by the row; its other columns are fillers.
    if (row.outcome == kCgiOutputError) return;
    EXPECT_EQ(head.statusCode, row.statusCode);
    EXPECT_EQ(head.statusText, row.statusText);
    EXPECT_EQ(head.contentType, row.contentType);
    EXPECT_EQ(head.location, row.location);
    EXPECT_EQ(HeaderPairs(head), row.extra);
    EXPECT_EQ(Body(row, head), row.body);
}

// The output cut at every byte, each cut in a buffer of its own size so that a read past
// the end is seen: a cut inside the header block is an error or a shorter block, and a
// cut after it gives the same head with the body cut.
TEST_P(OutputRows, EveryCutOfTheOutput) {
    const OutputRow& row = GetParam();
    const CgiOutputHead whole = ParseCgiOutput(std::span<const char>(row.output.data(), row.output.size()));
    // The length of the header block with its closing blank line. In the row StatusLine the output
    // has 48 bytes and the body one, so the head takes 47: a cut at 47 must give an empty body,
    // and one at 48 the body "x".
    const std::size_t headLength = row.output.size() - whole.bodyLength;
    // Runs up to and including the full size, so the empty output and the uncut one are tried as
    // well.
    for (std::size_t cut = 0; cut <= row.output.size(); ++cut) {
        std::vector<char> piece(row.output.begin(), row.output.begin() + static_cast<std::ptrdiff_t>(cut));
        const CgiOutputHead head = ParseCgiOutput(std::span<const char>(piece.data(), piece.size()));
        // The one rule that holds for every cut, including those inside the block and those of
        // rows that end in an error.
        ASSERT_LE(head.bodyLength, cut);
        // From here on the block is complete, so what the parser found in it may no longer depend
        // on how much of the body has arrived.
        if (whole.outcome != kCgiOutputError && cut >= headLength) {
            ASSERT_EQ(head.outcome, whole.outcome) << "cut at " << cut;
            ASSERT_EQ(head.bodyLength, cut - headLength) << "cut at " << cut;
            ASSERT_EQ(HeaderPairs(head), HeaderPairs(whole)) << "cut at " << cut;
            ASSERT_EQ(head.statusCode, whole.statusCode);
        }
    }
}

// Exactly as many lines as the parser takes as headers. In the row that uses them the next line,
// "Content-type: late", is therefore the start of the body, though it looks like a header.
std::string HundredHeaderLines() {
    std::string text;
    for (int i = 0; i < 100; ++i) text += "X-" + std::to_string(i) + ": " + std::to_string(i) + "\n";
    return text;
}

// The expected counterpart of HundredHeaderLines; names, values and count have to be changed in
// both together.
Headers HundredHeaders() {
    Headers headers;
    for (int i = 0; i < 100; ++i) headers.emplace_back("X-" + std::to_string(i), std::to_string(i));
    return headers;
}

INSTANTIATE_TEST_SUITE_P(
    Rows, OutputRows,
    ::testing::Values(
        OutputRow{"ContentTypeAndBody", "Content-type: text/html\r\n\r\n<H1>Hi</H1>", kCgiReply, 0, "",
                  "text/html", "", {}, "<H1>Hi</H1>"},
        OutputRow{"StatusLine", "Status: 404 Not here\nContent-type: text/plain\n\nx", kCgiReply, 404, "Not here",
                  "text/plain", "", {}, "x"},
        OutputRow{"StatusWithoutText", "Status: 201\n\n", kCgiReply, 201, "", "", "", {}, ""},
        OutputRow{"RemoteLocation", "Location: ftp://files/pub/\n\n", kCgiRemoteRedirect, 0, "", "",
                  "ftp://files/pub/", {}, ""},
        OutputRow{"UriWithBrackets", "URI: </other/page.htm>\n\n", kCgiLocalRedirect, 0, "", "",
                  "/other/page.htm", {}, ""},
        OutputRow{"LocalPathWithScheme", "Location: /go?to=http://x/\n\n", kCgiLocalRedirect, 0, "", "",
                  "/go?to=http://x/", {}, ""},
        OutputRow{"FileSystemLocation", "Location: D:\\files\\a.txt\n\n", kCgiLocalRedirect, 0, "", "",
                  "D:\\files\\a.txt", {}, ""},
        OutputRow{"LaterLocationWins", "Location: /a\nURI: <http://h/b>\n\n", kCgiRemoteRedirect, 0, "", "",
                  "http://h/b", {}, ""},
        OutputRow{"ExtraHeadersAsSpelled", "X-Thing: 1\ncontent-TYPE: text/plain  \nSet-Cookie:  a=b \n\nabc",
                  kCgiReply, 0, "", "text/plain", "", {{"X-Thing", "1"}, {"Set-Cookie", "a=b"}}, "abc"},
        OutputRow{"BlankLineOfWhiteSpace", "Content-type: a/b\n \t\r\nbody\n", kCgiReply, 0, "", "a/b", "", {},
                  "body\n"},
        OutputRow{"BlockToTheEnd", "Content-type: a/b\n", kCgiReply, 0, "", "a/b", "", {}, ""},
        OutputRow{"NoLineEnd", "Content-type: text/html", kCgiOutputError, 0, "", "", "", {}, ""},
        OutputRow{"NoColon", "Hello world\n\nbody", kCgiOutputError, 0, "", "", "", {}, ""},
        OutputRow{"BodyWithoutHeaders", "<html>no header</html>\n", kCgiOutputError, 0, "", "", "", {}, ""},
        OutputRow{"LoneCarriageReturn", "X-A: 1\rSet-Cookie: a=b\n\nbody", kCgiOutputError, 0, "", "", "", {}, ""},
        OutputRow{"CarriageReturnInName", "X\rA: 1\r\n\nbody", kCgiOutputError, 0, "", "", "", {}, ""},
        OutputRow{"NulInValue", std::string("X-A: 1") + '\0' + "evil\n\nbody", kCgiOutputError, 0, "", "", "", {}, ""},
        OutputRow{"NameWithBlank", "X Thing: 1\n\nbody", kCgiOutputError, 0, "", "", "", {}, ""},
        OutputRow{"NameWithSeparator", "X(A): 1\n\nbody", kCgiOutputError, 0, "", "", "", {}, ""},
        OutputRow{"EmptyName", ": 1\n\nbody", kCgiOutputError, 0, "", "", "", {}, ""},
        OutputRow{"TokenPunctuation", "X-a_b.c~!: 1\r\n\nbody", kCgiReply, 0, "", "", "", {{"X-a_b.c~!", "1"}},
                  "body"},
        OutputRow{"HundredHeaderLinesThenBody", HundredHeaderLines() + "Content-type: late\n\nrest", kCgiReply, 0,
                  "", "", "", HundredHeaders(), "Content-type: late\n\nrest"}),
    [](const auto& info) { return std::string(info.param.name); });

// Three ways to treat too much input: a content type and a status text are cut to their limits, a
// location that is too long is refused, and a status number stops at the largest int.
TEST(OutputLimits, LongValuesNeverOverflow) {
    const std::string type(5000, 't');
    std::string output = "Content-type: " + type + "\nStatus: 200 " + std::string(400, 's') + "\n\n";
    CgiOutputHead head = ParseCgiOutput(std::span<const char>(output.data(), output.size()));
    EXPECT_EQ(head.outcome, kCgiReply);
    EXPECT_EQ(head.contentType.size(), kMaxCgiValue);
    EXPECT_EQ(head.statusText.size(), kMaxCgiStatusText);

    // One "/" and 5000 letters, which is longer than a location may be.
    output = "Location: /" + std::string(5000, 'l') + "\n\n";
    head = ParseCgiOutput(std::span<const char>(output.data(), output.size()));
    EXPECT_EQ(head.outcome, kCgiOutputError);   // a location is never cut into another one

    // Twenty nines are too many even for a 64-bit integer, so the limit has to be applied while
    // the digits are being read, not to a finished number.
    output = "Status: 99999999999999999999 Big\n\n";
    head = ParseCgiOutput(std::span<const char>(output.data(), output.size()));
    EXPECT_EQ(head.statusCode, INT_MAX);
}

struct LocationRow {
    const char* name;
    const char* location;
    bool remote;
};

class Locations : public ::testing::TestWithParam<LocationRow> {};

TEST_P(Locations, RemoteOrLocal) { EXPECT_EQ(IsRemoteLocation(GetParam().location), GetParam().remote); }

INSTANTIATE_TEST_SUITE_P(Rows, Locations,
                         ::testing::Values(LocationRow{"Ftp", "ftp://files/x", true},
                                           LocationRow{"Http", "http://h/", true},
                                           LocationRow{"DrivePath", "C:\\x", false},
                                           LocationRow{"BackslashBeforeColon", "ab\\c:d", false},
                                           LocationRow{"RootedUrl", "/x", false},
                                           LocationRow{"RootedUrlWithScheme", "/go?u=http://h", false},
                                           LocationRow{"Relative", "page.htm", false},
                                           LocationRow{"OneLetterScheme", "a:b", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Either sign is enough: a script name that begins with "nph-", or output that begins with an HTTP
// status line, both in any mix of case. The name "nph" lacks the hyphen, and "HTTP/1." breaks off
// before the minor version, so neither counts.
TEST(NonParsedOutput, ByNameOrByStatusLineInAnyCase) {
    const std::string plain = "Content-type: a/b\n\n";
    const std::string status = "hTtP/1.0 200 OK\r\n\r\n";
    const std::string shortText = "HTTP/1.";
    EXPECT_TRUE(IsNonParsedOutput("nph-test", std::span<const char>(plain.data(), plain.size())));
    EXPECT_TRUE(IsNonParsedOutput("NPH-x.cgi", std::span<const char>(plain.data(), plain.size())));
    EXPECT_TRUE(IsNonParsedOutput("prog", std::span<const char>(status.data(), status.size())));
    EXPECT_FALSE(IsNonParsedOutput("prog", std::span<const char>(plain.data(), plain.size())));
    EXPECT_FALSE(IsNonParsedOutput("nph", std::span<const char>(plain.data(), plain.size())));
    EXPECT_FALSE(IsNonParsedOutput("prog", std::span<const char>(shortText.data(), shortText.size())));
}

// Both kinds of slash end a folder name, and a path without one is returned whole. The result has
// the form in which IsNonParsedOutput is given its name above.
TEST(NonParsedOutput, ScriptFileName) {
    EXPECT_EQ(ScriptFileName("/srv/cgi/nph-x"), "nph-x");
    EXPECT_EQ(ScriptFileName("C:\\cgi\\nph-y"), "nph-y");
    EXPECT_EQ(ScriptFileName("prog"), "prog");
}

}  // namespace
}  // namespace sorvane
