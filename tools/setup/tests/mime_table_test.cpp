// The MIME type table that setup installs: its lines keep the file format, and under
// the reader's rules (the first field matches as a prefix of the requested extension,
// the last matching line wins) every listed extension gets its own line's type.
#include "tools/setup/SetupData.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <set>
#include <string>
#include <strings.h>
#include <vector>

namespace setup {
namespace {

// Checks the embedded mime.types table both as text and through a lookup that follows the reader's
// rules. TableLines cuts the bytes into MimeLine records, and Lookup searches those in file order.
// The format test works on the raw bytes instead, because the parser accepts malformed lines. The
// remaining tests depend on the order of the lines as much as on their content, so moving a line
// can break them.
struct MimeLine {
    std::string extension;
    std::string mimeType;
    std::string encoding;
};

// Splits at line feeds and then at the first two tabs. A last line without a line feed is still
// taken, and a line with fewer than two tabs keeps an empty type and encoding. A missing file
// gives an empty list, so callers that only loop over the result would pass without checking
// anything.
std::vector<MimeLine> TableLines() {
    const EmbeddedFile* file = FindEmbeddedFile("mime.types");
    if (!file) return {};
    std::vector<MimeLine> lines;
    std::string_view rest = file->bytes;
    while (!rest.empty()) {
        const auto end = rest.find('\n');
        const std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        const auto firstTab = line.find('\t');
        // When there is no first tab, its npos is passed on, so the test for the second tab covers
        // both cases.
        const auto secondTab = firstTab == std::string_view::npos ? firstTab : line.find('\t', firstTab + 1);
        MimeLine parsed;
        parsed.extension = std::string(line.substr(0, firstTab));
        if (secondTab != std::string_view::npos) {
            parsed.mimeType = std::string(line.substr(firstTab + 1, secondTab - firstTab - 1));
            parsed.encoding = std::string(line.substr(secondTab + 1));
        }
        lines.push_back(parsed);
    }
    return lines;
}

// The lookup as the registry manager does it over the file's lines.
const MimeLine* Lookup(const std::vector<MimeLine>& lines, const std::string& extension) {
    // There is no early exit: a later match overwrites an earlier one, which is how the last
    // matching line wins.
    const MimeLine* found = nullptr;
    for (const MimeLine& line : lines) {
        // The line's extension only has to be a prefix of the requested one, without regard to
        // case. A request for .json thus matches a .js line too, but a request for .js does not
        // match a .json line.
        if (extension.size() >= line.extension.size() &&
            strncasecmp(extension.c_str(), line.extension.c_str(), line.extension.size()) == 0)
            found = &line;
    }
    return found;
}

TEST(MimeTable, EveryLineHasThreeFieldsAndEndsWithALineFeed) {
    const EmbeddedFile* file = FindEmbeddedFile("mime.types");
    ASSERT_NE(file, nullptr);
    ASSERT_FALSE(file->bytes.empty());
    EXPECT_EQ(file->bytes.back(), '\n');
    std::string_view rest = file->bytes;
    int lineNumber = 0;
    while (!rest.empty()) {
        ++lineNumber;
        const auto end = rest.find('\n');
        const std::string_view line = rest.substr(0, end);
        rest = rest.substr(end + 1);
        EXPECT_EQ(std::count(line.begin(), line.end(), '\t'), 2) << "line " << lineNumber;
        // The length is counted without the line feed.
        EXPECT_LE(line.size(), 255u) << "line " << lineNumber;
        EXPECT_EQ(line.find('\r'), std::string_view::npos) << "line " << lineNumber;
    }
}

TEST(MimeTable, ExtensionsAreDottedLowerCaseAndListedOnce) {
    std::set<std::string> seen;
    for (const MimeLine& line : TableLines()) {
        // An empty extension would be a prefix of every request and could take them all. The
        // assertion also makes the index 0 below valid.
        ASSERT_GE(line.extension.size(), 2u);
        EXPECT_EQ(line.extension[0], '.') << line.extension;
        EXPECT_TRUE(std::none_of(line.extension.begin(), line.extension.end(),
                                 [](char c) { return c >= 'A' && c <= 'Z'; }))
            << line.extension;
        EXPECT_NE(line.mimeType.find('/'), std::string::npos) << line.extension;
        EXPECT_TRUE(seen.insert(line.extension).second) << line.extension << " listed twice";
    }
    // The floor also catches a table that is missing or cut short, for which the loop above would
    // have little or nothing to check.
    EXPECT_GE(seen.size(), 300u);
}

// This fixes the order of related extensions: a shorter one must stand before a longer one that
// begins with it. If .js came after .json, a request for .json would end at the .js line.
TEST(MimeTable, EveryExtensionFindsItsOwnLine) {
    const auto lines = TableLines();
    for (const MimeLine& line : lines) {
        const MimeLine* found = Lookup(lines, line.extension);
        ASSERT_NE(found, nullptr) << line.extension;
        EXPECT_EQ(found->extension, line.extension) << "a later line takes " << line.extension;
    }
}

struct CommonType {
    const char* extension;
    const char* mimeType;
};

class CommonTypeTest : public ::testing::TestWithParam<CommonType> {};

TEST_P(CommonTypeTest, HasTheModernType) {
    const auto lines = TableLines();
    const MimeLine* found = Lookup(lines, GetParam().extension);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->mimeType, GetParam().mimeType);
}

// The two upper-case rows can only match through the case-blind comparison, as the table itself is
// kept in lower case.
const CommonType kCommonTypes[] = {
    {".html", "text/html"},        {".htm", "text/html"},         {".css", "text/css"},
    {".js", "text/javascript"},    {".mjs", "text/javascript"},   {".json", "application/json"},
    {".svg", "image/svg+xml"},     {".png", "image/png"},         {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},       {".gif", "image/gif"},         {".webp", "image/webp"},
    {".avif", "image/avif"},       {".ico", "image/vnd.microsoft.icon"},
    {".woff", "font/woff"},        {".woff2", "font/woff2"},      {".wasm", "application/wasm"},
    {".pdf", "application/pdf"},   {".zip", "application/zip"},   {".gz", "application/gzip"},
    {".mp4", "video/mp4"},         {".webm", "video/webm"},       {".mp3", "audio/mpeg"},
    {".txt", "text/plain"},        {".xml", "application/xml"},   {".csv", "text/csv"},
    {".tar", "application/x-tar"}, {".7z", "application/x-7z-compressed"},
    {".HTML", "text/html"},        {".JPG", "image/jpeg"},
};

INSTANTIATE_TEST_SUITE_P(Types, CommonTypeTest, ::testing::ValuesIn(kCommonTypes),
                         [](const auto& info) {
                             // Builds a legal test name by skipping the dot and turning other
                             // characters that are not letters or digits into underscores. An
                             // upper-case first letter adds a suffix: .html gives html and .HTML
                             // gives HTMLUpper.
                             std::string name;
                             for (const char* c = info.param.extension + 1; *c; ++c)
                                 name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
                             return name + (std::isupper(static_cast<unsigned char>(info.param.extension[1])) ? "Upper" : "");
                         });

TEST(MimeTable, CompressedSvgCarriesItsEncoding) {
    const auto lines = TableLines();
    // A .svg line matches this request as well, so the .svgz line must come later in the table.
    // The type alone would not show a mix-up if both carry image/svg+xml, but the encoding does.
    const MimeLine* found = Lookup(lines, ".svgz");
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->mimeType, "image/svg+xml");
    EXPECT_EQ(found->encoding, "gzip");
}

}  // namespace
}  // namespace setup
