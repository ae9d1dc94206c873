// Tests of the text utilities: Base64, size texts and tokens.
#include "server/http/TextUtil.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace sorvane {
namespace {

// Pins down the text helpers by example: Base64Decode, SizeText and CopyToken. The first two run
// from tables, where each row becomes a test named through TestName, which turns whatever is not a
// letter or digit into an underscore because GoogleTest accepts no other characters in such names.
// CopyToken has plain tests instead, since the pointer it returns has to be compared with a
// position in the source. The edges matter most here: empty input, a full output buffer and the
// zero that ends the text.
std::string TestName(const std::string& name) {
    std::string out;
    // The cast is needed because isalnum is undefined for negative values, which a plain char can
    // hold.
    for (char c : name) out.push_back(std::isalnum(static_cast<unsigned char>(c)) ? c : '_');
    return out;
}

// --- Base64 ---------------------------------------------------------------------------

struct Base64Case {
    std::string name;
    std::string encoded;
    // Size of the output in bytes, the ending zero included, so at most capacity - 1 characters
    // are decoded.
    std::size_t capacity;
    std::string expected;
};

class Base64Test : public ::testing::TestWithParam<Base64Case> {};

TEST_P(Base64Test, Decodes) {
    const Base64Case& row = GetParam();
    // The filler is not zero, so a decoder that forgot to end its text would fail the last check
    // instead of passing by luck.
    std::vector<char> output(row.capacity, '#');
    std::size_t length = Base64Decode(row.encoded, output);
    EXPECT_EQ(std::string(output.data(), length), row.expected);
    // The returned length leaves out the ending zero and must stay below the capacity, or this
    // would read past the vector.
    EXPECT_EQ(output[length], '\0');
}

// Blanks and tabs in front are skipped, and decoding ends at the first foreign character, so
// "YWJj!ZGVm" gives only "abc". With a capacity of 4, "user:pass" is cut to "use" plus the zero.
INSTANTIATE_TEST_SUITE_P(
    Rows, Base64Test,
    ::testing::Values(Base64Case{"user_and_password", "dXNlcjpwYXNz", 64, "user:pass"},
                      Base64Case{"blank_in_front", " dXNlcjpwYXNz", 64, "user:pass"},
                      Base64Case{"tab_in_front", "\tdXNlcjpwYXNz", 64, "user:pass"},
                      Base64Case{"two_pads", "YQ==", 64, "a"}, Base64Case{"one_pad", "YWI=", 64, "ab"},
                      Base64Case{"no_pad_needed", "YWJj", 64, "abc"},
                      Base64Case{"stops_at_first_foreign_character", "YWJj!ZGVm", 64, "abc"},
                      Base64Case{"plus_and_slash", "+/+/", 64, "\xfb\xff\xbf"},
                      Base64Case{"empty", "", 64, ""}, Base64Case{"only_blanks", "   ", 64, ""},
                      Base64Case{"cut_to_the_output", "dXNlcjpwYXNz", 4, "use"},
                      Base64Case{"room_for_the_zero_only", "dXNlcjpwYXNz", 1, ""}),
    [](const auto& info) { return TestName(info.param.name); });

// --- Size texts -----------------------------------------------------------------------

struct SizeCase {
    std::string name;
    std::uint64_t bytes;
    std::string expected;
};

class SizeTextTest : public ::testing::TestWithParam<SizeCase> {};

TEST_P(SizeTextTest, ShowsTheSize) { EXPECT_STREQ(SizeText(GetParam().bytes), GetParam().expected.c_str()); }

// Sizes are cut, not rounded: 2047 / 1024 gives 1K and 1048575 / 1024 gives 1023K. Numbers are
// padded on the left to four places, but zero and sizes below 1K have texts of their own. There is
// no unit above M, so 5 GB shows as 5120M.
INSTANTIATE_TEST_SUITE_P(Rows, SizeTextTest,
                         ::testing::Values(SizeCase{"zero", 0, "0K"}, SizeCase{"one_byte", 1, "&#60; 1K"},
                                           SizeCase{"just_under_a_kilobyte", 1023, "&#60; 1K"},
                                           SizeCase{"one_kilobyte", 1024, "   1K"},
                                           SizeCase{"rounded_down", 2047, "   1K"},
                                           SizeCase{"just_under_a_megabyte", 1048575, "1023K"},
                                           SizeCase{"one_megabyte", 1048576, "   1M"},
                                           SizeCase{"ten_megabytes", 10 * 1048576ULL + 5, "  10M"},
                                           SizeCase{"five_gigabytes", 5ULL << 30, "5120M"},
                                           SizeCase{"largest_fits_the_buffer", ~0ULL, "17592186044415M"}),
                         [](const auto& info) { return TestName(info.param.name); });

// --- Tokens and searches --------------------------------------------------------------

TEST(CopyToken, CopiesUpToTheDelimiter) {
    char token[16];
    const char* source = "GET /index.html HTTP/1.0";
    const char* rest = CopyToken(token, source, ' ', sizeof token);
    EXPECT_STREQ(token, "GET");
    // The result points at the delimiter, not behind it, so a caller that wants the next token
    // must step over it first.
    EXPECT_EQ(rest, source + 3);

    rest = CopyToken(token, "lastword", ' ', sizeof token);
    EXPECT_STREQ(token, "lastword");
    // When no delimiter follows, the result is the end of the source and not null.
    ASSERT_NE(rest, nullptr);
    EXPECT_EQ(*rest, '\0');
}

// An empty token still clears the old text. The result equals the source, so a loop that doesn't
// skip the delimiter itself would never advance.
TEST(CopyToken, SourceStartingWithTheDelimiterCopiesNothing) {
    char token[16] = "old";
    const char* source = " GET";
    EXPECT_EQ(CopyToken(token, source, ' ', sizeof token), source);
    EXPECT_STREQ(token, "");
}

// Null means there was nothing to read, which differs from the empty token above, where the source
// comes back.
TEST(CopyToken, EmptyOrMissingSourceGivesNothing) {
    char token[16] = "old";
    EXPECT_EQ(CopyToken(token, "", ' ', sizeof token), nullptr);
    EXPECT_EQ(CopyToken(token, nullptr, ' ', sizeof token), nullptr);
}

TEST(CopyToken, StopsAtTheCapacityAndStillEndsTheText) {
    char token[4];
    const char* source = "abcdefgh ijk";
    const char* rest = CopyToken(token, source, ' ', sizeof token);
    EXPECT_STREQ(token, "abc");
    // The copy stopped at 'd', because three characters and the zero fill the four bytes. The
    // result therefore need not point at a delimiter or at the end.
    EXPECT_EQ(rest, source + 3);
}

}  // namespace
}  // namespace sorvane
