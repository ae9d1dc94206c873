// The log kinds, the field splitter, the sort keys, the reader's handling of odd lines
// and the filter's rules, without a window.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "logviewer/LogFilter.h"
#include "logviewer/LogKinds.h"
#include "logviewer/LogReader.h"
#include "logviewer/RecordStore.h"
#include "platform/UniqueFd.h"
#include "platform/testsupport/TestHome.h"

namespace logvista {
namespace {

// Nine fields once split: the quoted user "a b", the bracketed date and the quoted request each
// count as one although they hold blanks. The size is field 6 and the elapsed time field 7.
const char* const kAccessLine =
    "127.0.0.1 - \"a b\" [25/12/2026:08:26:16 +0000] \"GET / HTTP/1.0\" 200 891 1.234 \"Sample site\"";
// Also nine fields, so the number of fields alone does not tell it from an access line. A bare "-"
// stands for the user and for field 6, and the message is field 8.
const char* const kErrorLine =
    "127.0.0.1 - - [25/12/2026:08:26:16 +0000] \"GET /nope HTTP/1.1\" 404 - \"Sample site\" \"Not found\"";
// The month is a name here and a number in the two lines above, so date keys and date filters need
// a case for each form.
const char* const kCombinedLine =
    "10.0.0.7 - frank [25/Dec/2026:07:21:36 +0000] \"GET / HTTP/1.0\" 200 1234 \"http://a/\" \"Agent/1.0\"";

// Copies just the first `count` entries. The array behind `fields` has a fixed size, and what lies
// past `count` is no part of the line.
std::vector<std::string> Texts(const LineFields& fields) {
    return {fields.fields.begin(), fields.fields.begin() + fields.count};
}

struct SplitCase {
    const char* name;
    const char* line;
    std::vector<std::string> fields;
    // False when a quote or bracket is still open at the end of the line, or when there are more
    // fields than fit. The fields found up to then are still expected in `fields`.
    bool complete;
};

class SplitFieldsTest : public testing::TestWithParam<SplitCase> {};

// The texts are compared for incomplete lines too: `a "b c` must give "a" and "b c" along with
// complete == false.
TEST_P(SplitFieldsTest, GivesTheFields) {
    const LineFields fields = SplitFields(GetParam().line);
    EXPECT_EQ(Texts(fields), GetParam().fields);
    EXPECT_EQ(fields.complete, GetParam().complete);
}

// A bare dash becomes an empty field but a quoted one stays "-". The last case has 17 words: the
// first 16 are kept, the 17th is dropped and the line counts as not complete. The lambda turns
// `name` into the test's name, so names must be unique and free of blanks.
INSTANTIATE_TEST_SUITE_P(
    Lines, SplitFieldsTest,
    testing::Values(
        SplitCase{"QuotesAndBracketsRemoved", "a [b c] \"d e\" f", {"a", "b c", "d e", "f"}, true},
        SplitCase{"DashIsEmpty", "- \"-\" x", {"", "-", "x"}, true},
        SplitCase{"BlanksBetweenSkipped", "  a   b  ", {"a", "b"}, true},
        SplitCase{"EmptyQuotes", "\"\" a", {"", "a"}, true},
        SplitCase{"OpenQuoteIsNotComplete", "a \"b c", {"a", "b c"}, false},
        SplitCase{"OpenBracketIsNotComplete", "a [b c", {"a", "b c"}, false},
        SplitCase{"TooManyFields", "1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17",
                  {"1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11", "12", "13", "14", "15", "16"}, false}),
    [](const testing::TestParamInfo<SplitCase>& info) { return std::string(info.param.name); });

TEST(SplitFields, BackslashKeepsAQuoteInsideACombinedField) {
    // With the second argument true, a quote after a backslash does not close the field. The
    // backslashes stay in the text, so the field reads say \"hi\" with both of them.
    const LineFields fields = SplitFields(R"(a "say \"hi\"" b)", true);
    EXPECT_EQ(Texts(fields), (std::vector<std::string>{"a", R"(say \"hi\")", "b"}));
    // The server's own logs never escape a quote that way: a backslash ends a request.
    EXPECT_EQ(Texts(SplitFields(R"("GET /a\" 200)")), (std::vector<std::string>{R"(GET /a\)", "200"}));
}

// `kind` has a meaning only where `known` is true. The rows with false carry LogKind::Access as a
// filler that is not compared.
struct KindCase {
    const char* name;
    const char* line;
    bool known;
    LogKind kind;
};

class DetectKindTest : public testing::TestWithParam<KindCase> {};

TEST_P(DetectKindTest, TellsTheKind) {
    LogKind kind = LogKind::Access;
    const bool known = DetectKind(SplitFields(GetParam().line), kind);
    EXPECT_EQ(known, GetParam().known);
    // When the two `known` values differ, the line above has already failed, and comparing kinds
    // would add nothing but noise.
    if (known && GetParam().known) {
        EXPECT_EQ(kind, GetParam().kind);
    }
}

// The banner is a single word and the event line has three fields, yet both are Debug. EightFields
// is one short of a record. In OpenQuote the request runs on to the quote before x and takes
// status and size with it, so too few fields remain.
INSTANTIATE_TEST_SUITE_P(
    FirstRecords, DetectKindTest,
    testing::Values(
        KindCase{"AccessLine", kAccessLine, true, LogKind::Access},
        KindCase{"ErrorLine", kErrorLine, true, LogKind::Error},
        KindCase{"DebugBanner", "****************************25/Dec/26:08:26:15****************************", true,
                 LogKind::Debug},
        KindCase{"DebugEvent", "00000000 Pelorin \"The server started.\"", true, LogKind::Debug},
        KindCase{"CombinedLine", kCombinedLine, true, LogKind::Combined},
        KindCase{"CombinedWithoutBody",
                 "h - - [01/Jan/2027:00:00:00 +0100] \"HEAD / HTTP/1.0\" 304 - \"-\" \"curl\"", true,
                 LogKind::Combined},
        KindCase{"Prose", "Dear administrator, here is a letter.", false, LogKind::Access},
        KindCase{"EightFields", "a b c [d] \"e\" 200 1 -", false, LogKind::Access},
        KindCase{"OpenQuote", "127.0.0.1 - - [25/12/2026:08:26:16 +0000] \"GET / 200 891 - \"x\"", false,
                 LogKind::Access}),
    [](const testing::TestParamInfo<KindCase>& info) { return std::string(info.param.name); });

// The record of a line as the reader stores it.
struct Parsed {
    LogKind kind;
    LineFields fields;
    // The span points into this object's own `fields`, so the Parsed must outlive the view. It
    // covers `count` entries, not the whole array.
    RecordView View() const { return {kind, std::span(fields.fields.data(), static_cast<std::size_t>(fields.count))}; }
};

// Gives the key as a string of its own, because `scratch` and `parsed`, which the key may refer
// to, end with this call.
std::string Key(LogKind kind, const std::string& line, int column) {
    Parsed parsed{kind, SplitFields(line)};
    std::string scratch;
    return std::string(SortKey(parsed.View(), column, scratch));
}

// Puts the date in column 3, the size in column 6 and the elapsed time in column 7, the columns
// that the sort tests ask for.
std::string AccessLine(const std::string& date, const std::string& size, const std::string& elapsed) {
    return "h - - [" + date + "] \"GET / HTTP/1.0\" 200 " + size + " " + elapsed + " \"t\"";
}

TEST(SortKeys, DatesOrderAcrossMonthsAndYears) {
    const std::vector<std::string> chronological = {"31/12/2025:23:59:59 +0000", "01/01/2026:00:00:00 +0000",
                                                    "28/02/2026:12:00:00 +0000", "01/03/2026:09:00:00 +0000",
                                                    "01/03/2026:10:00:00 +0000", "02/11/2026:08:00:00 +0000"};
    // Compares neighbours only, which is enough for the whole order. As plain text 31/12/2025
    // would come after 01/01/2026, and 28/02 after 01/03, so these pairs fail if the key keeps the
    // day in front.
    for (std::size_t i = 1; i < chronological.size(); ++i) {
        EXPECT_LT(Key(LogKind::Access, AccessLine(chronological[i - 1], "1", "-"), 3),
                  Key(LogKind::Access, AccessLine(chronological[i], "1", "-"), 3))
            << chronological[i - 1] << " before " << chronological[i];
    }
    // Day, month and year are turned round to 20260605 and the rest follows unchanged, without the
    // colon after the year. The +0100 stays as text and does not shift the time.
    EXPECT_EQ(Key(LogKind::Access, AccessLine("05/06/2026:07:08:09 +0100", "1", "-"), 3), "2026060507:08:09 +0100");
    // By letters Dec comes before Nov, and by day 01 comes before 30, so this holds only if the
    // month's name is turned into its number.
    EXPECT_LT(Key(LogKind::Combined, "h - - [30/Nov/2026:00:00:00 +0000] \"r\" 200 1 \"-\" \"a\"", 3),
              Key(LogKind::Combined, "h - - [01/Dec/2026:00:00:00 +0000] \"r\" 200 1 \"-\" \"a\"", 3));
}

TEST(SortKeys, SizesAndElapsedTimesOrderAsNumbers) {
    const std::string date = "25/12/2026:08:00:00 +0000";
    // As text "9" would sort after "10". The next pair does the same at ten and eleven digits,
    // beyond what 32 bits hold, so keys must not pass through a 32-bit number.
    EXPECT_LT(Key(LogKind::Access, AccessLine(date, "9", "-"), 6), Key(LogKind::Access, AccessLine(date, "10", "-"), 6));
    EXPECT_LT(Key(LogKind::Access, AccessLine(date, "9999999999", "-"), 6),
              Key(LogKind::Access, AccessLine(date, "10000000000", "-"), 6));
    EXPECT_LT(Key(LogKind::Access, AccessLine(date, "1", "9.500"), 7),
              Key(LogKind::Access, AccessLine(date, "1", "10.001"), 7));
    // "-" has no key and sorts before every timed entry, even 0.001 seconds.
    EXPECT_EQ(Key(LogKind::Access, AccessLine(date, "1", "-"), 7), "");
    EXPECT_LT(Key(LogKind::Access, AccessLine(date, "1", "-"), 7),
              Key(LogKind::Access, AccessLine(date, "1", "0.001"), 7));
}

TEST(ValueMaps, ShowTextsOfExactCodes) {
    EXPECT_EQ(StatusText("200"), "OK");
    EXPECT_EQ(StatusText("201"), "Created");
    EXPECT_EQ(StatusText("202"), "Accepted");
    EXPECT_EQ(StatusText("404"), "Not Found");
    EXPECT_EQ(StatusText("20"), "");  // a part of a code is no code
    EXPECT_EQ(StatusText(""), "");
    EXPECT_EQ(TraceOptionText("00000000"), "General");
    EXPECT_EQ(TraceOptionText("00000040"), "CGI scripts");
    EXPECT_EQ(TraceOptionText("00001000"), "HTTP");
    EXPECT_EQ(TraceOptionText("00002000"), "TCP/IP");
    EXPECT_EQ(TraceOptionText("00040000"), "Connections");

    Parsed access{LogKind::Access, SplitFields(kAccessLine)};
    std::string scratch;
    EXPECT_EQ(ShownText(access.View(), 5, scratch), "OK");
    EXPECT_EQ(ShownText(access.View(), 2, scratch), "a b");
    std::string odd = AccessLine("25/12/2026:08:00:00 +0000", "1", "-");
    // Swaps the status for 299, searching with the blanks around it so that no other digits match.
    // A code without a text of its own is then shown as it stands.
    odd.replace(odd.find(" 200 ") + 1, 3, "299");
    Parsed unknown{LogKind::Access, SplitFields(odd)};
    EXPECT_EQ(ShownText(unknown.View(), 5, scratch), "299");
}

// A log file in the test's own folder.
class LogFile {
public:
    // Starts with an empty file, so a test can open and read it before writing anything. `path` is
    // built from `folder`, which therefore has to be declared first.
    explicit LogFile(const std::string& name) : folder("logrecords"), path(folder / name) { Write("", false); }
    // The stream closes on return, so the bytes are in the file before the next Open. Binary mode
    // and a std::string let line ends and NUL bytes through unchanged.
    void Write(const std::string& bytes, bool append = true) {
        std::ofstream out(path, append ? std::ios::binary | std::ios::app : std::ios::binary | std::ios::trunc);
        out << bytes;
    }
    // Gives a new descriptor each time, owned by the caller. Where reading goes on is kept in the
    // ReadPosition, not in the descriptor.
    platform::UniqueFd Open() const { return platform::UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)); }
    platform::testsupport::TestFolder folder;
    std::string path;
};

struct ReadAll {
    RecordChunk chunk;
    ReadProblems problems;
    ReadOutcome outcome;
};

// Calls Read until it stops for another reason than a full batch. One chunk and one set of
// problems go through the calls, while `outcome` is that of the last. A second ReadFile with the
// same reader and position goes on where this one stopped.
ReadAll ReadFile(LogReader& reader, const LogFile& file, ReadPosition& position) {
    ReadAll result;
    platform::UniqueFd fd = file.Open();
    do {
        result.outcome = reader.Read(fd.get(), position, result.chunk, result.problems, 7);
    } while (result.outcome.stop == ReadStop::BatchFull);
    return result;
}

const std::string kGood = std::string(kAccessLine) + "\r\n";

TEST(LogReader, LeavesOutOddLinesAndSaysWhere) {
    LogFile file("odd.wac");
    file.Write(kGood);
    // Position 20 lies inside the bracketed date, so the quotes and brackets still pair up and
    // length is the one thing wrong with the line.
    file.Write(std::string(kAccessLine).insert(20, std::string(70000, 'x')) + "\r\n");  // line 2: too long
    std::string withNul = kGood;
    withNul[withNul.find("GET /") + 5] = '\0';
    file.Write(withNul);  // line 3: not text
    file.Write("127.0.0.1 - - [25/12/2026:08:26:16 +0000] \"GET / HTTP/1.0\" 200\r\n");  // line 4: short
    // Replaces the 0 of the year by a lone byte E9, which is not valid UTF-8 before a digit. The
    // record is kept although its date is now no date, so the reader does not check dates.
    file.Write(std::string(kAccessLine).replace(26, 1, "\xe9") + "\r\n");  // Latin-1, kept
    file.Write(kGood);
    LogReader reader(LogKind::Access);
    ReadPosition position;
    ReadAll read = ReadFile(reader, file, position);
    EXPECT_EQ(read.chunk.size(), 3u);
    EXPECT_EQ(read.problems.tooLong, 1u);
    EXPECT_EQ(read.problems.notText, 1u);
    EXPECT_EQ(read.problems.notWhole, 1u);
    EXPECT_EQ(read.problems.firstLine, 2u);
    EXPECT_EQ(read.problems.latin1, 1u);
    EXPECT_TRUE(read.chunk.IsLatin1(1));
    EXPECT_EQ(read.chunk.Field(2, 8), "Sample site");
    EXPECT_EQ(read.outcome.stop, ReadStop::EndOfData);
    EXPECT_FALSE(read.outcome.unfinishedLine);
    EXPECT_EQ(position.lineNumber, 7u);
}

TEST(LogReader, WaitsForTheEndOfALineAtEveryCut) {
    const std::string bytes = kGood + "x y z\r\n" + kGood;
    // Both ends are included: at 0 the first read meets an empty file, and at bytes.size() the
    // second finds nothing new. In between, cuts fall inside fields and between \r and \n.
    // Whatever the cut, the two reads together must give two records and one refused "x y z".
    for (std::size_t cut = 0; cut <= bytes.size(); ++cut) {
        LogFile file("cut.wac");
        LogReader reader(LogKind::Access);
        ReadPosition position;
        file.Write(bytes.substr(0, cut));
        ReadAll first = ReadFile(reader, file, position);
        file.Write(bytes.substr(cut));
        ReadAll second = ReadFile(reader, file, position);
        EXPECT_EQ(first.chunk.size() + second.chunk.size(), 2u) << "cut at " << cut;
        EXPECT_EQ(first.problems.notWhole + second.problems.notWhole, 1u) << "cut at " << cut;
        EXPECT_EQ(position.offset, bytes.size()) << "cut at " << cut;
        EXPECT_FALSE(second.outcome.unfinishedLine) << "cut at " << cut;
    }
}

TEST(LogReader, AnEmptyLineEndsTheLoadAndTheNextGoesOn) {
    LogFile file("empty.wac");
    file.Write(kGood + "\r\n" + kGood + kGood);
    LogReader reader(LogKind::Access);
    ReadPosition position;
    ReadAll first = ReadFile(reader, file, position);
    // The empty line itself is used up by the first read. If the position stayed in front of it,
    // the second read would stop there again and give no records.
    EXPECT_EQ(first.outcome.stop, ReadStop::EmptyLine);
    EXPECT_EQ(first.chunk.size(), 1u);
    ReadAll second = ReadFile(reader, file, position);
    EXPECT_EQ(second.outcome.stop, ReadStop::EndOfData);
    EXPECT_EQ(second.chunk.size(), 2u);
}

TEST(LogReader, TakesLinesEndedByLineFeedAlone) {
    LogFile file("combined.log");
    file.Write(std::string(kCombinedLine) + "\n" + kCombinedLine + "\n" + kCombinedLine);
    LogReader reader(LogKind::Combined);
    ReadPosition position;
    ReadAll read = ReadFile(reader, file, position);
    // The third line has no line feed yet, so it is no record, although its text is already
    // complete.
    EXPECT_EQ(read.chunk.size(), 2u);
    EXPECT_TRUE(read.outcome.unfinishedLine);
    EXPECT_EQ(read.chunk.Field(1, 8), "Agent/1.0");
}

TEST(LogReader, AHugeLineWithoutEndIsLeftOutOnceItEnds) {
    LogFile file("huge.wac");
    file.Write(kGood + std::string(3 << 20, 'y'));
    LogReader reader(LogKind::Access);
    ReadPosition position;
    ReadAll first = ReadFile(reader, file, position);
    EXPECT_EQ(first.chunk.size(), 1u);
    EXPECT_TRUE(first.outcome.unfinishedLine);
    EXPECT_EQ(first.problems.tooLong, 0u);
    file.Write("\r\n" + kGood);
    ReadAll second = ReadFile(reader, file, position);
    EXPECT_EQ(second.chunk.size(), 1u);
    EXPECT_EQ(second.problems.tooLong, 1u);
    EXPECT_EQ(second.problems.firstLine, 2u);
}

struct FilterCase {
    const char* name;
    LogKind kind;
    // The column to search, or -1 for any column.
    int column;
    const char* text;
    const char* line;
    bool kept;
};

class LogFilterTest : public testing::TestWithParam<FilterCase> {};

TEST_P(LogFilterTest, KeepsWhatItShould) {
    const FilterCase& row = GetParam();
    Parsed parsed{row.kind, SplitFields(row.line)};
    EXPECT_EQ(LogFilter(row.kind, row.column, row.text).Matches(parsed.View()), row.kept);
}

// Text matches without regard to case, and on the status column it also looks at the shown text,
// so "ok" keeps a 200. Both ends of a day range are included: ..2026-12-25 keeps the 25th. "08:26"
// does not read as a day and is searched for in the date's text.
INSTANTIATE_TEST_SUITE_P(
    Rules, LogFilterTest,
    testing::Values(
        FilterCase{"EmptyKeepsAll", LogKind::Access, 4, "", kAccessLine, true},
        FilterCase{"ColumnContains", LogKind::Access, 4, "get /", kAccessLine, true},
        FilterCase{"OtherColumnDoesNotCount", LogKind::Access, 0, "GET", kAccessLine, false},
        FilterCase{"AnyColumn", LogKind::Access, -1, "sample", kAccessLine, true},
        FilterCase{"StatusTextContains", LogKind::Access, 5, "ok", kAccessLine, true},
        FilterCase{"StatusClassKeeps", LogKind::Error, 5, "4xx", kErrorLine, true},
        FilterCase{"StatusClassRefuses", LogKind::Access, 5, "4XX", kAccessLine, false},
        FilterCase{"DayInRange", LogKind::Access, 3, "2026-12-01..2026-12-25", kAccessLine, true},
        FilterCase{"DayAfterRange", LogKind::Access, 3, "2026-12-01..2026-12-24", kAccessLine, false},
        FilterCase{"OpenStart", LogKind::Access, 3, "..2026-12-25", kAccessLine, true},
        FilterCase{"OpenEnd", LogKind::Combined, 3, "2026-12-26..", kCombinedLine, false},
        FilterCase{"OneDay", LogKind::Combined, 3, "2026-12-25", kCombinedLine, true},
        FilterCase{"NotADateIsAText", LogKind::Access, 3, "08:26", kAccessLine, true}),
    [](const testing::TestParamInfo<FilterCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace logvista
