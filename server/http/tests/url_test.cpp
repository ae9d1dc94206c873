// Table tests of the URL unit: splitting a URL, decoding and folding its path, and every
// escape set byte for byte.
#include "server/http/Url.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

namespace sorvane {
namespace {

// Fixes the behaviour of the URL functions with tables of inputs and exact results. A request path
// passes through three of them: SplitUrl cuts off query and fragment while the escapes are still
// in place, DecodeUrlPath resolves the escapes, and FoldUrlPath removes empty, dot and parent
// segments. The other direction is AppendUrlEscaped, whose escape set depends on where the text
// will stand. The last tests cover the small steps of decoding: UnescapeUrl, PlusToBlank and
// HexDigitValue. Most tables feed one TEST_P body, so a new case is usually just a new row.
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
    // Folding rewrites the path in place, so the literal from the row is copied into a writable
    // buffer first.
    CopyField(path, row.input);
    ASSERT_EQ(FoldUrlPath(path), row.folds);
    // After a refusal the content of the buffer is not checked, so the empty expected texts of
    // those rows carry no meaning.
    if (row.folds) {
        EXPECT_STREQ(path, row.expected);
    }
}

// A parent segment takes the segment before it along with that segment's slash: "/x/a/.." becomes
// "/x", and "/a/.." becomes an empty text, not "/". Empty and dot segments add no level, so
// "//./../x" climbs above the root, as does "/a/../../x" with one level and two steps up.
// Backslashes count as separators throughout, and a path without a leading separator is left as it
// is.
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

struct SplitCase {
    const char* name;
    const char* url;
    const char* path;
    // Keeps the character that started it, '?' or ';', and is empty when the path ends the URL or
    // a fragment follows it.
    const char* query;
};

class SplitUrlTest : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitUrlTest, TakesPathAndQueryAsSent) {
    const SplitCase& row = GetParam();
    const UrlParts parts = SplitUrl(row.url);
    EXPECT_EQ(parts.path, row.path);
    EXPECT_EQ(parts.query, row.query);
}

// The first of '?', ';' and '#' ends the path. With '#' first the rest is dropped, so "/f#x?q" has
// no query, while in "/f?q#x" the '#' stays part of the query. An escaped "%23" cuts nothing,
// which is why splitting must come before decoding: decoded first, "/private%23/" would lose its
// end.
INSTANTIATE_TEST_SUITE_P(
    Rows, SplitUrlTest,
    ::testing::Values(
        SplitCase{"Plain", "/a/b.html", "/a/b.html", ""},
        SplitCase{"QueryCut", "/x?a=1;b=2", "/x", "?a=1;b=2"},
        SplitCase{"SemicolonCut", "/x;y?z", "/x", ";y?z"},
        SplitCase{"FragmentCut", "/file.html#part", "/file.html", ""},
        SplitCase{"FragmentBeforeQueryLeavesNoQuery", "/f#x?q", "/f", ""},
        SplitCase{"FragmentInsideQueryStaysThere", "/f?q#x", "/f", "?q#x"},
        SplitCase{"EscapedHashStays", "/private%23/", "/private%23/", ""},
        SplitCase{"Empty", "", "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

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
    // A refused path has no text to compare; the return value is the whole result.
    if (row.accepted) {
        EXPECT_STREQ(out, row.decoded);
    }
}

// Decoded backslashes stay backslashes, so "/a%5c..%5cb" shows its parent step only after
// decoding, and folding must come later. A path with a NUL is refused, since it would end the C
// string early. The last row makes one from odd digits: byte 0x10 counts as 16, and 16 * 16 + 0 is
// 256, whose low byte is 0. Its literal is in two pieces because "\x10" would otherwise swallow
// the "0b".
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

struct EscapeCase {
    const char* name;
    UrlEscape set;
    std::string input;
    std::string expected;
};

class EscapeSetTest : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(EscapeSetTest, EscapesItsBytesOnly) {
    const EscapeCase& row = GetParam();
    // Text already in the string must survive, because the function appends and doesn't replace.
    std::string out = "kept:";
    AppendUrlEscaped(out, row.input, row.set);
    EXPECT_EQ(out, "kept:" + row.expected);
}

// Location and HeaderLine write upper-case hex digits, the two listing sets lower-case ones.
// HeaderLine leaves '%' alone, so a URL that is already escaped isn't escaped twice, but it
// escapes CR and LF, which would otherwise end the header line. Location does escape '%', so it
// needs a plain path as input. ListingLink also covers quotes, angle brackets, '#', ';' and
// control characters, which ListingName lets through where its rows show them.
INSTANTIATE_TEST_SUITE_P(
    Rows, EscapeSetTest,
    ::testing::Values(
        EscapeCase{"LocationEscapesWhatWouldChangeTheUrl", UrlEscape::Location,
                   std::string("/a b\"#%<>?\x01\x7f\xe9/ok-_.~"), "/a%20b%22%23%25%3C%3E%3F%01%7F%E9/ok-_.~"},
        EscapeCase{"LocationKeepsQuotesSemicolonsAndPlus", UrlEscape::Location, "/it's;a+b&c", "/it's;a+b&c"},
        EscapeCase{"HeaderLineKeepsPrintables", UrlEscape::HeaderLine, "/a/b.html?x=1", "/a/b.html?x=1"},
        EscapeCase{"HeaderLineMarkup", UrlEscape::HeaderLine, "<a href='x'>&\"", "<a%20href='x'>&\""},
        EscapeCase{"HeaderLineBreaks", UrlEscape::HeaderLine, "a\r\nb\tc", "a%0D%0Ab%09c"},
        EscapeCase{"HeaderLineHighBytesAndDel", UrlEscape::HeaderLine, "\xe9\x7f", "%E9%7F"},
        EscapeCase{"HeaderLinePercentStays", UrlEscape::HeaderLine, "/a%20b", "/a%20b"},
        EscapeCase{"ListingNameBlankAndQuestion", UrlEscape::ListingName, "a b?c", "a%20b%3fc"},
        EscapeCase{"ListingNamePercent", UrlEscape::ListingName, "100%", "100%25"},
        EscapeCase{"ListingNamePlusAndAmpersand", UrlEscape::ListingName, "a+b&c", "a%2bb%26c"},
        EscapeCase{"ListingNameKeepsMarkupAndHighBytes", UrlEscape::ListingName, "<\xe9>#;", "<\xe9>#;"},
        EscapeCase{"ListingNameEmpty", UrlEscape::ListingName, "", ""},
        EscapeCase{"ListingLinkMarkupAndFragment", UrlEscape::ListingLink, "a\"b'<c>#d;e",
                   "a%22b%27%3cc%3e%23d%3be"},
        EscapeCase{"ListingLinkControlsAndDel", UrlEscape::ListingLink, "a\tb\x7f", "a%09b%7f"},
        EscapeCase{"ListingLinkKeepsSlashesAndHighBytes", UrlEscape::ListingLink, "/d\xe9j\xe0/", "/d\xe9j\xe0/"},
        EscapeCase{"ListingLinkTheNameSet", UrlEscape::ListingLink, "a b+c", "a%20b%2bc"}),
    [](const auto& info) { return std::string(info.param.name); });

// Unescaping, as every decoder of a URL's path does it.
std::string TestName(const std::string& name) {
    std::string out;
    // The row names already consist of letters, digits and underscores, so they pass through
    // unchanged; the replacement matters for a new row named with blanks or signs.
    for (char c : name) out.push_back(std::isalnum(static_cast<unsigned char>(c)) ? c : '_');
    return out;
}

struct UnescapeCase {
    std::string name;
    std::string input;
    std::string expected;  // bytes, a NUL included where one is produced
};

class UnescapeTest : public ::testing::TestWithParam<UnescapeCase> {};

TEST_P(UnescapeTest, GivesTheBytes) {
    const UnescapeCase& row = GetParam();
    // UnescapeUrl works in place, so it gets a writable copy that ends with a zero like a C
    // string.
    std::vector<char> text(row.input.begin(), row.input.end());
    text.push_back('\0');
    std::size_t length = UnescapeUrl(text.data());
    // The text is built from the returned length, because a decoded NUL may stand inside it and a
    // plain C string would stop there.
    EXPECT_EQ(std::string(text.data(), length), row.expected);
}

// Malformed escapes are decoded, not refused. In "ab%4" the ending zero serves as the second
// digit, giving 0x40, which is '@'. In "%zz" each 'z' counts as its code 122, and 122 * 16 + 122 =
// 2074 = 0x81A, of which the low byte 0x1A remains. Expected texts with a NUL need an explicit
// length, or the string constructor would stop at it.
INSTANTIATE_TEST_SUITE_P(
    Rows, UnescapeTest,
    ::testing::Values(UnescapeCase{"letters", "%41%62", "Ab"}, UnescapeCase{"plain", "/docs/index.html", "/docs/index.html"},
                      UnescapeCase{"blank_in_path", "/a%20b", "/a b"}, UnescapeCase{"upper_and_lower_hex", "%2f%2F", "//"},
                      UnescapeCase{"one_digit_at_end_takes_end_as_zero", "ab%4", "ab@"},
                      UnescapeCase{"percent_at_end_gives_a_zero_byte", "ab%", std::string("ab\0", 3)},
                      UnescapeCase{"non_hex_digits_use_their_codes", "%zz", "\x1a"},
                      UnescapeCase{"nul_escape_is_kept_and_counted", "a%00b", std::string("a\0b", 3)},
                      UnescapeCase{"plus_is_not_a_blank_here", "a+b", "a+b"}),
    [](const auto& info) { return TestName(info.param.name); });

// This step is separate because UnescapeUrl leaves '+' alone. Where both are used it has to run
// first: afterwards, a '+' that came from "%2B" would turn into a blank as well.
TEST(PlusToBlank, TurnsEveryPlusIntoABlank) {
    char text[] = "a+b++c";
    PlusToBlank(text);
    EXPECT_STREQ(text, "a b  c");
}

TEST(HexDigitValue, GivesDigitsAndOtherCodes) {
    EXPECT_EQ(HexDigitValue('0'), 0);
    EXPECT_EQ(HexDigitValue('9'), 9);
    EXPECT_EQ(HexDigitValue('a'), 10);
    EXPECT_EQ(HexDigitValue('F'), 15);
    // A character that is no hex digit comes back as its own code, not as an error, so a caller
    // can't rely on a result below 16.
    EXPECT_EQ(HexDigitValue('g'), 'g');
    // The zero that ends a text gives the same value as '0', which is what lets a cut-off escape
    // such as "%4" decode to 0x40.
    EXPECT_EQ(HexDigitValue('\0'), 0);
}

}  // namespace
}  // namespace sorvane
