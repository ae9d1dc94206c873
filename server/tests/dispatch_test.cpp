// Table tests of the pure parts of dispatch: the URL path taken from the request line,
// the decoded NUL check, the folding of segments and the escaping of redirect URLs.
#include "server/Dispatch.h"

#include <gtest/gtest.h>

#include <string>

namespace sorvane {
namespace {

struct FoldCase {
    const char* name;
    const char* input;
    bool folds;            // false: climbs above the root
    const char* expected;  // when it folds
};

class FoldUrlPathTest : public ::testing::TestWithParam<FoldCase> {};

TEST_P(FoldUrlPathTest, FoldsLikeTheFileSystemSees) {
    const FoldCase& row = GetParam();
    char path[kPathSize];
    // FoldUrlPath rewrites its argument in place, so the row's literal goes into a writable buffer
    // first.
    CopyField(path, row.input);
    // ASSERT ends the test on a mismatch. After an expected refusal the buffer is not looked at,
    // so what FoldUrlPath leaves there is not fixed by this table.
    ASSERT_EQ(FoldUrlPath(path), row.folds);
    if (row.folds) {
        EXPECT_STREQ(path, row.expected);
    }
}

// A final ".." takes its parent and the slash before it: "/x/a/.." gives "/x", and "/a/.." gives
// an empty string rather than "/". With a slash behind it, "/a/../" keeps the root. A climb is
// judged by depth: "/a/../../x" goes to 1, 0 and then below the root, so it is refused. Empty and
// "." segments add no depth, which is why "//./../x" is refused too. Without a leading slash or
// backslash the path comes back unchanged, ".." included, and still counts as folded.
INSTANTIATE_TEST_SUITE_P(
    Rows, FoldUrlPathTest,
    ::testing::Values(
        FoldCase{"Root", "/", true, "/"},
        FoldCase{"PlainFile", "/a/b.html", true, "/a/b.html"},
        FoldCase{"TrailingSlashKept", "/a/b/", true, "/a/b/"},
        FoldCase{"ParentInside", "/a/../b.html", true, "/b.html"},
        FoldCase{"ParentAtEndLeavesNothing", "/a/..", true, ""},
        FoldCase{"ParentAtEndOfDeeperPath", "/x/a/..", true, "/x"},
        FoldCase{"ParentWithSlashKeepsRoot", "/a/../", true, "/"},
        FoldCase{"EmptySegments", "//private///x", true, "/private/x"},
        FoldCase{"DotSegments", "/./private/./x", true, "/private/x"},
        FoldCase{"DotAtEndKeepsSlash", "/a/.", true, "/a/"},
        FoldCase{"BackslashesAreSeparators", "\\a\\b.html", true, "/a/b.html"},
        FoldCase{"BackslashParent", "/a\\..\\b.html", true, "/b.html"},
        FoldCase{"DotsInNamesStay", "/a/..b/...", true, "/a/..b/..."},
        FoldCase{"NoLeadingSlashUntouched", "a/../b", true, "a/../b"},
        FoldCase{"ClimbAtStart", "/../x", false, ""},
        FoldCase{"ClimbWithBackslash", "/..\\x", false, ""},
        FoldCase{"ClimbAlone", "/..", false, ""},
        FoldCase{"ClimbAfterOneLevel", "/a/../../x", false, ""},
        FoldCase{"ClimbBehindEmptySegments", "//./../x", false, ""},
        FoldCase{"ClimbFromBackslashLevels", "\\a\\..\\..\\x", false, ""}),
    [](const auto& info) { return std::string(info.param.name); });

struct RawUrlCase {
    const char* name;
    const char* requestLine;
    const char* path;
    // True when a '#' ends the path. A '#' after the '?' belongs to the query and leaves this
    // false.
    bool fragmentBeforeQuery;
};

class RawUrlTest : public ::testing::TestWithParam<RawUrlCase> {};

TEST_P(RawUrlTest, TakesThePathAsSent) {
    const RawUrlCase& row = GetParam();
    const RawUrl raw = RawUrlOfRequestLine(row.requestLine);
    EXPECT_EQ(raw.path, row.path);
    EXPECT_EQ(raw.fragmentBeforeQuery, row.fragmentBeforeQuery);
}

// The path ends at the first '?', ';' or '#'. Nothing is decoded at this stage, so "%23" stays
// three characters and does not start a fragment. A line with no URL gives an empty path.
INSTANTIATE_TEST_SUITE_P(
    Rows, RawUrlTest,
    ::testing::Values(
        RawUrlCase{"Plain", "GET /a/b.html HTTP/1.0", "/a/b.html", false},
        RawUrlCase{"SimpleRequest", "GET /a.html", "/a.html", false},
        RawUrlCase{"QueryCut", "GET /x?a=1;b=2 HTTP/1.0", "/x", false},
        RawUrlCase{"SemicolonCut", "GET /x;y?z HTTP/1.0", "/x", false},
        RawUrlCase{"FragmentCut", "GET /file.html#part HTTP/1.0", "/file.html", true},
        RawUrlCase{"FragmentInsideQueryStaysThere", "GET /f?q#x HTTP/1.0", "/f", false},
        RawUrlCase{"EscapedHashStays", "GET /private%23/ HTTP/1.0", "/private%23/", false},
        RawUrlCase{"NoUrl", "GET", "", false}),
    [](const auto& info) { return std::string(info.param.name); });

// The URL is 401 characters, a slash and 400 letters. The expected length is one below
// kUrlTokenSize, so the line must be lengthened if that constant ever grows past 402.
TEST(RawUrl, IsCutAtTheUrlTokenLimit) {
    const std::string line = "GET /" + std::string(400, 'a') + " HTTP/1.0";
    EXPECT_EQ(RawUrlOfRequestLine(line).path.size(), kUrlTokenSize - 1);
}

struct DecodeCase {
    const char* name;
    const char* raw;
    bool accepted;
    const char* decoded;
};

class DecodeUrlPathTest : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeUrlPathTest, DecodesAndRefusesNul) {
    const DecodeCase& row = GetParam();
    char out[kPathSize];
    ASSERT_EQ(DecodeUrlPath(row.raw, out), row.accepted);
    if (row.accepted) {
        EXPECT_STREQ(out, row.decoded);
    }
}

// "%5c" decodes to a backslash, which FoldUrlPath treats as a separator, so folding must see the
// decoded text. A decoded NUL is refused because the result is a C string: "/a.html%00.txt" would
// otherwise read as "/a.html". In the last row the bytes after '%' are 0x10 and '0'. Its literal
// is split in two so that the hex escape stops after "10".
INSTANTIATE_TEST_SUITE_P(
    Rows, DecodeUrlPathTest,
    ::testing::Values(
        DecodeCase{"EscapesAndPlus", "/a%20b+c.html", true, "/a b c.html"},
        DecodeCase{"EscapedHash", "/private%23/", true, "/private#/"},
        DecodeCase{"EscapedBackslash", "/a%5c..%5cb", true, "/a\\..\\b"},
        DecodeCase{"NulInside", "/a.html%00.txt", false, ""},
        DecodeCase{"NulAtEnd", "/a.html%00", false, ""},
        DecodeCase{"NulFromOddDigits", "/a%\x10" "0b", false, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AppendUrlEscaped, EscapesWhatWouldChangeTheUrl) {
    std::string out = "http://h:1";
    AppendUrlEscaped(out, std::string("/a b\"#%<>?\x01\x7f\xe9/ok-_.~"));
    EXPECT_EQ(out, "http://h:1/a%20b%22%23%25%3C%3E%3F%01%7F%E9/ok-_.~");
}

}  // namespace
}  // namespace sorvane
