// The MIME type file on its own: reading lines and fields, matching extensions, and
// replacing the file without ever leaving half of it.
#include "cfgmate/MimeTypes.h"

#include "platform/Win32Types.h"
#include "platform/testsupport/TestHome.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace cfgmate {
namespace {

// Tables are built from text in memory and turned into plain field triples, so that parsing,
// matching and formatting can be checked without a registry or a server. Parsing yields the file's
// last line first, matching takes the first hit in that order, and formatting writes lines in the
// order given, so the three groups of tests depend on one another's ordering. The last group works
// on real files in a test folder of its own and checks that a replacement either happens
// completely or leaves the old file as it was.
struct Fields {
    std::string extension, type, encoding;
    // EXPECT_EQ on two vectors of Fields needs this comparison; being defaulted, it takes in a new
    // member by itself.
    bool operator==(const Fields&) const = default;
};

// The test framework finds this operator when a comparison fails and prints {.htm|text/html|}
// instead of raw bytes. The bars keep an empty field visible.
std::ostream& operator<<(std::ostream& out, const Fields& f) {
    return out << "{" << f.extension << "|" << f.type << "|" << f.encoding << "}";
}

// Copies each field into strings of its own, so the result stays valid after the table is gone.
// The order is the table's, not the file's.
std::vector<Fields> Lines(const MimeTable& table) {
    std::vector<Fields> lines;
    for (std::size_t i = 0; i < table.Size(); ++i) {
        const MimeLine& line = table.Line(i);
        lines.push_back({std::string(line.Extension()), std::string(line.Type()),
                         std::string(line.Encoding())});
    }
    return lines;
}

struct ParseCase {
    // Becomes part of the test's name, so it must be unique within the suite and hold letters,
    // digits or underscores.
    const char* name;
    std::string content;
    std::vector<Fields> lines;   // in list order: the file's last line first
};

class MimeParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(MimeParse, Lines) { EXPECT_EQ(Lines(MimeTable::Parse(GetParam().content)), GetParam().lines); }

// A line holds at most 255 characters and what is left over is read as a further line. In
// LongLineReadAsSeveral the first 255 characters form one entry without a type; the rest begins
// with a TAB and so has an empty extension. It comes later in the text and is therefore listed
// first. In CrLfAtTheCut, 250 + 1 + 3 characters and the CR fill the line, and the LF left behind
// counts as blank, not as an entry.
INSTANTIATE_TEST_SUITE_P(
    Rows, MimeParse,
    ::testing::Values(
        ParseCase{"ReverseOrder",
                  ".htm\ttext/html\t\n.gif\timage/gif\t\n",
                  {{".gif", "image/gif", ""}, {".htm", "text/html", ""}}},
        ParseCase{"TabRunsCountAsOne", ".gz\t\t\tapplication/x-gzip\t\tgzip\n",
                  {{".gz", "application/x-gzip", "gzip"}}},
        ParseCase{"FewerFields", ".a\ttext/a\n", {{".a", "text/a", ""}}},
        ParseCase{"StrayWord", "word\n", {{"word", "", ""}}},
        ParseCase{"LastLineWithoutFeed", ".htm\ttext/html\tx-enc", {{".htm", "text/html", "x-enc"}}},
        ParseCase{"CarriageReturnOfTextMode", ".htm\ttext/html\t\r\n", {{".htm", "text/html", ""}}},
        ParseCase{"BlankLinesAreNoLines", "\n\n.a\tb\t\n\n", {{".a", "b", ""}}},
        ParseCase{"TrailingTabsOnly", ".x\t\t", {{".x", "", ""}}},
        ParseCase{"LeadingTabMeansEmptyExtension", "\ttext/any\t\n", {{"", "text/any", ""}}},
        ParseCase{"FourthFieldIgnored", ".a\tb\tc\td\n", {{".a", "b", "c"}}},
        ParseCase{"Empty", "", {}},
        ParseCase{"LongLineReadAsSeveral", std::string(255, 'x') + "\tlong\t\n",
                  {{"", "long", ""}, {std::string(255, 'x'), "", ""}}},
        // 254 characters and CR LF: the cut after 255 characters falls between CR and LF.
        ParseCase{"CrLfAtTheCut", std::string(250, 'z') + "\ta/b\r\n.gif\timage/gif\t\r\n",
                  {{".gif", "image/gif", ""}, {std::string(250, 'z'), "a/b", ""}}},
        ParseCase{"LineOfExactly255", std::string(251, 'y') + "\ta/b\n",
                  {{std::string(251, 'y'), "a/b", ""}}}),
    [](const auto& info) { return std::string(info.param.name); });

struct MatchCase {
    const char* name;
    std::string content;
    const char* extension;
    const char* type;   // null: no line matches
};

class MimeMatch : public ::testing::TestWithParam<MatchCase> {};

// Looks up one extension in a table parsed for this row alone.
TEST_P(MimeMatch, FirstMatchingLine) {
    MimeTable table = MimeTable::Parse(GetParam().content);
    const MimeLine* line = table.Match(GetParam().extension);
    // Null and "" mean different things here: null expects no line at all, while "" expects a line
    // that matched but has no type, as the stray word does.
    if (!GetParam().type) {
        EXPECT_EQ(line, nullptr);
    } else {
        // Must stop the test on null, since the next line dereferences the pointer.
        ASSERT_NE(line, nullptr);
        EXPECT_EQ(line->Type(), GetParam().type);
    }
}

// In list order .html comes first. A lookup of .html stops there, while .htm is shorter than that
// field, passes it over and reaches the .htm line.
const std::string kHtmThenHtml = ".htm\ttext/html\t\n.html\ttext/plain\t\n";
// 302 characters, more than a line of the file can hold. The row below keeps a pointer into this
// string, so it must have static lifetime and be defined before the rows.
const std::string kLongExtension = ".h" + std::string(300, 'x');

// A field matches when it is a prefix of the extension, ignoring case, and the first such line in
// list order wins, not the longest. With .htm followed by .h in the file, a lookup of .htm meets
// .h first and gets text/h. An empty field is a prefix of everything, so its line also answers for
// an empty extension, which no other field can match.
INSTANTIATE_TEST_SUITE_P(
    Rows, MimeMatch,
    ::testing::Values(
        MatchCase{"LongerLineLaterWins", kHtmThenHtml, ".html", "text/plain"},
        MatchCase{"ShorterExtension", kHtmThenHtml, ".htm", "text/html"},
        MatchCase{"IgnoresCase", kHtmThenHtml, ".HTM", "text/html"},
        MatchCase{"FieldIsAPrefix", ".htm\ttext/html\t\n", ".html", "text/html"},
        MatchCase{"LastMatchingLineOfTheFileWins", ".htm\ttext/html\t\n.h\ttext/h\t\n", ".htm",
                  "text/h"},
        MatchCase{"ExtensionShorterThanField", ".html\ttext/html\t\n", ".htm", nullptr},
        MatchCase{"NoLine", kHtmThenHtml, ".gif", nullptr},
        MatchCase{"EmptyFieldMatchesAll", "\tapplication/any\t\n", ".zip", "application/any"},
        MatchCase{"EmptyExtensionOnlyByEmptyField", kHtmThenHtml, "", nullptr},
        MatchCase{"EmptyExtensionAndEmptyField", "\tapplication/any\t\n.a\tb\t\n", "",
                  "application/any"},
        MatchCase{"StrayWordHasNoType", "word\n", "words", ""},
        MatchCase{"SameFieldInOtherCaseLaterWins", ".HTM\ta/upper\t\n.htm\ta/lower\t\n", ".Htm",
                  "a/lower"},
        MatchCase{"ShortFieldAfterLongWins", ".html\ta/long\t\n.h\ta/short\t\n", ".html", "a/short"},
        MatchCase{"LongFieldAfterShortWins", ".h\ta/short\t\n.html\ta/long\t\n", ".html", "a/long"},
        MatchCase{"ExtensionLongerThanEveryField", ".h\ta/h\t\n", kLongExtension.c_str(),
                  "a/h"}),
    [](const auto& info) { return std::string(info.param.name); });

// An empty encoding still gets its TAB as long as the line has room for it. An empty list gives an
// empty text, not a lone line feed.
TEST(MimeFile, FormatIsThreeFieldsAndTwoTabsAlways) {
    EXPECT_EQ(FormatMimeFile({{".htm", "text/html", ""}, {".gz", "application/x-gzip", "gzip"}}),
              ".htm\ttext/html\t\n.gz\tapplication/x-gzip\tgzip\n");
    EXPECT_EQ(FormatMimeFile({}), "");
}

// The limit of 255 excludes the line feed. With 252 characters of type the line is 2 + 1 + 252 =
// 255, so the second TAB is dropped; with 251 it is 254 and the TAB just fits.
TEST(MimeFile, AFullLineLeavesOutTheTabsOfEmptyTrailingFields) {
    const std::string type(252, 't');   // ".x" TAB type is 255 characters
    EXPECT_EQ(FormatMimeFile({{".x", type, ""}}), ".x\t" + type + "\n");
    EXPECT_EQ(FormatMimeFile({{std::string(255, 'e'), "", ""}}), std::string(255, 'e') + "\n");
    EXPECT_EQ(FormatMimeFile({{".x", std::string(251, 't'), ""}}), ".x\t" + std::string(251, 't') + "\t\n");

    // What a full line of the file lists as, written back, loads as that one line.
    const std::string file = ".x\t" + type + "\n";
    // Had the second TAB been written, the line would be 256 long and the reader would split off a
    // second entry; the size checks would then see 2 instead of 1.
    MimeTable table = MimeTable::Parse(file);
    ASSERT_EQ(table.Size(), 1u);
    MimeTable again = MimeTable::Parse(
        FormatMimeFile({{table.Line(0).Extension(), table.Line(0).Type(), table.Line(0).Encoding()}}));
    ASSERT_EQ(again.Size(), 1u);
    EXPECT_EQ(again.Line(0).Type(), type);
    EXPECT_EQ(again.Line(0).Encoding(), "");
}

// Formatting keeps the order it is given, so the reversal comes from the parsed list. It also
// changes which line wins when several match, because later lines of a file take precedence.
TEST(MimeFile, ListedAndWrittenBackReversesTheFile) {
    const std::string file = ".a\ttype/a\t\n.b\ttype/b\tenc\n.c\ttype/c\t\n";
    MimeTable table = MimeTable::Parse(file);
    std::vector<MimeFileLine> lines;
    for (std::size_t i = 0; i < table.Size(); ++i) {
        const MimeLine& line = table.Line(i);
        lines.push_back({line.Extension(), line.Type(), line.Encoding()});
    }
    EXPECT_EQ(FormatMimeFile(lines), ".c\ttype/c\t\n.b\ttype/b\tenc\n.a\ttype/a\t\n");
}

// ---- Replacing the file -------------------------------------------------------------------

class ReplaceFile : public ::testing::Test {
protected:
    // A fatal failure here keeps the test body from running with paths in a folder that does not
    // exist.
    void SetUp() override { ASSERT_TRUE(folder) << "no test folder"; }
    // A file that cannot be opened reads as "", so this cannot tell a missing file from an empty
    // one.
    std::string Read(const std::string& p) {
        std::ifstream in(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // Prepares files without going through the function under test. The stream closes on return,
    // so the text is on file before the next step.
    void Write(const std::string& p, const std::string& text) {
        std::ofstream out(p, std::ios::binary | std::ios::trunc);
        out << text;
    }
    // Counts names of any kind, leaving out "." and "..". A result of 1 shows that just the target
    // remains.
    std::size_t EntriesInDir() {
        std::size_t n = 0;
        for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++n;
        return n;
    }

    // Members are initialised in the order declared: dir needs folder, and path needs dir. Keep
    // them in this order.
    platform::testsupport::TestFolder folder{"mimefile"};
    std::string dir = folder.path();
    std::string path = dir + "/mime.types";
};

TEST_F(ReplaceFile, CreatesAndReplaces) {
    ASSERT_EQ(WriteFileReplacing(path, "first\n"), 0);
    EXPECT_EQ(Read(path), "first\n");
    ASSERT_EQ(WriteFileReplacing(path, "second\n"), 0);
    EXPECT_EQ(Read(path), "second\n");
    EXPECT_EQ(EntriesInDir(), 1u);   // no temporary file left behind
}

TEST_F(ReplaceFile, KeepsTheModeOfTheOldFile) {
    Write(path, "old");
    ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
    ASSERT_EQ(WriteFileReplacing(path, "new"), 0);
    struct stat st{};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask drops the file type bits and keeps the permissions with the set-id and sticky bits.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST_F(ReplaceFile, ThroughALinkReplacesItsTarget) {
    Write(dir + "/real.types", "old");
    // The link text is relative, so it has to be resolved from the link's own folder and not from
    // the working directory.
    std::filesystem::create_symlink("real.types", path);
    ASSERT_EQ(WriteFileReplacing(path, "new"), 0);
    // Renaming a new file over the link itself would turn it into a plain file and leave
    // real.types old.
    EXPECT_TRUE(std::filesystem::is_symlink(path));
    EXPECT_EQ(Read(dir + "/real.types"), "new");
}

TEST_F(ReplaceFile, MissingFolderIsAnError) {
    // The two errors differ by cause: a folder that does not exist gives the first, a plain file
    // used as a folder gives the second, and so does an empty path.
    EXPECT_EQ(WriteFileReplacing(dir + "/missing/mime.types", "x"), platform::ERROR_FILE_NOT_FOUND);
    Write(dir + "/plain", "x");
    EXPECT_EQ(WriteFileReplacing(dir + "/plain/mime.types", "x"), platform::ERROR_PATH_NOT_FOUND);
    EXPECT_EQ(WriteFileReplacing("", "x"), platform::ERROR_PATH_NOT_FOUND);
}

TEST_F(ReplaceFile, DirectoryInTheWayIsRefused) {
    std::filesystem::create_directory(path);
    EXPECT_EQ(WriteFileReplacing(path, "x"), platform::ERROR_ACCESS_DENIED);
    // The refusal must leave the directory itself in place.
    EXPECT_TRUE(std::filesystem::is_directory(path));
}

TEST_F(ReplaceFile, FailedWriteLeavesTheOldFileWhole) {
    Write(path, "the old table\n");
    // A file size limit makes the write fail part-way, as a full disk would.
    struct rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    // Going over the limit raises SIGXFSZ, which ends the process by default. Ignored, it lets the
    // write return an error instead, so this has to come before the limit is set.
    auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old;
    // 8 bytes against the 4096 to be written. Just the soft limit is lowered, so the process may
    // raise it again afterwards.
    small.rlim_cur = 8;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    std::int32_t result = WriteFileReplacing(path, std::string(4096, 'n'));
    ::setrlimit(RLIMIT_FSIZE, &old);
    // Limit and handler belong to the whole process, so both are put back before the checks, whose
    // own output could otherwise run into the limit.
    std::signal(SIGXFSZ, oldHandler);
    EXPECT_NE(result, 0);
    EXPECT_EQ(Read(path), "the old table\n");
    // The partly written temporary file must be gone too.
    EXPECT_EQ(EntriesInDir(), 1u);
}

}  // namespace
}  // namespace cfgmate
