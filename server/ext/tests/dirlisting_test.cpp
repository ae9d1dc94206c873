// Directory listing layout: order, links and texts of entries, rows, titles, include
// names and HTML titles.
#include "server/ext/DirListing.h"
#include "server/http/Dates.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <ostream>
#include <string>
#include <vector>

namespace sorvane {
namespace {

// Formats like printf so that an expected text can be written with the same width and precision
// fields as the listing. The arguments go through C varargs, so a std::string has to be passed as
// c_str(). Text beyond 2047 characters is cut by snprintf, which keeps the last byte of the buffer
// for the terminator.
std::string Printf(const char* format, auto... args) {
    char buffer[2048];
    std::snprintf(buffer, sizeof buffer, format, args...);
    return buffer;
}

// ---- Order -----------------------------------------------------------------------------

struct OrderRow {
    // Becomes the last part of the test's name, so googletest needs it unique within the suite and
    // made of letters, digits and underscores. The other row structs follow the same rule.
    const char* name;
    std::vector<std::pair<std::string, bool>> entries;   // name, is directory
    std::vector<std::string> expected;
};

// Found by googletest through argument-dependent lookup, so it has to stay in the namespace of the
// row type. Without it a failure message would show the raw bytes of the row.
void PrintTo(const OrderRow& row, std::ostream* out) { *out << row.name; }

class ListingOrderTest : public ::testing::TestWithParam<OrderRow> {};

TEST_P(ListingOrderTest, SortsEntries) {
    std::vector<ListingEntry> entries;
    for (const auto& [name, isDirectory] : GetParam().entries) {
        ListingEntry entry;
        entry.name = name;
        entry.isDirectory = isDirectory;
        entries.push_back(entry);
    }
    // Sorts in place; the names are collected afterwards because ListingEntry objects are not
    // compared directly.
    SortListingEntries(entries);
    std::vector<std::string> names;
    for (const ListingEntry& entry : entries) names.push_back(entry.name);
    EXPECT_EQ(names, GetParam().expected);
}

// Directories come before files whatever their names: "zeta" precedes "A.txt". "." and ".." lead
// even when given last and in reverse. In the last row the names tie once case is ignored, and the
// expected order is then by byte value, capitals first: README, ReadMe, readme. The input order,
// readme first, does not survive.
INSTANTIATE_TEST_SUITE_P(
    Orders, ListingOrderTest,
    ::testing::Values(
        OrderRow{"ParentThenDirectoriesThenFiles",
                 {{"b.txt", false}, {"A.txt", false}, {"zeta", true}, {"..", true}, {".", true}},
                 {".", "..", "zeta", "A.txt", "b.txt"}},
        OrderRow{"NamesWithoutRegardToCase",
                 {{"beta", false}, {"Alpha", false}, {"ALPHA2", false}, {"alpha1", false}},
                 {"Alpha", "alpha1", "ALPHA2", "beta"}},
        OrderRow{"DirectoriesByNameToo", {{"b", true}, {"C", true}, {"a", true}}, {"a", "b", "C"}},
        OrderRow{"NamesEqualButForCaseStayApartAndStable",
                 {{"readme", false}, {"README", false}, {"ReadMe", false}},
                 {"README", "ReadMe", "readme"}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Links and texts --------------------------------------------------------------------

struct NameRow {
    const char* name;
    const char* fileName;
    bool isDirectory;
    // Text shown for the entry, before markup is escaped; AnchorCell does that later.
    const char* text;
    // Value for the HREF attribute, which escapes more characters than the text does.
    const char* link;
};

void PrintTo(const NameRow& row, std::ostream* out) { *out << row.name; }

class EntryNameTest : public ::testing::TestWithParam<NameRow> {};

TEST_P(EntryNameTest, EscapesTextAndLink) {
    const NameRow& row = GetParam();
    EXPECT_EQ(EntryText(row.fileName, row.isDirectory), row.text);
    EXPECT_EQ(EntryLink(row.fileName, row.isDirectory), row.link);
}

// Blank, %, ?, + and & are escaped in both columns, so "a%b?c+d&e" reads "a%25b%3fc%2bd%26e" in
// text and link alike. Quotes, angle brackets, tab, # and ; are escaped in the link and left as
// they are in the text. A colon in the name puts "./" before the link, because a browser would
// otherwise take what precedes the colon for a URL scheme; "a.b:c" needs it too, since a scheme
// may contain dots.
INSTANTIATE_TEST_SUITE_P(
    Names, EntryNameTest,
    ::testing::Values(
        NameRow{"Plain", "a.txt", false, "a.txt", "a.txt"},
        NameRow{"Blank", "my file.txt", false, "my%20file.txt", "my%20file.txt"},
        NameRow{"FiveUrlCharacters", "a%b?c+d&e", false, "a%25b%3fc%2bd%26e", "a%25b%3fc%2bd%26e"},
        NameRow{"DirectoryGetsSlash", "zeta", true, "zeta/", "zeta/"},
        NameRow{"MarkupCharactersInTheLink", "<b>\"x'.txt", false, "<b>\"x'.txt",
                "%3cb%3e%22x%27.txt"},
        NameRow{"ControlCharacterInTheLink", "a\tb", false, "a\tb", "a%09b"},
        NameRow{"SchemeLikeName", "javascript:alert(1)", false, "javascript:alert(1)",
                "./javascript:alert(1)"},
        NameRow{"SchemeLikeDirectory", "http:x", true, "http:x/", "./http:x/"},
        NameRow{"ColonAfterDot", "a.b:c", false, "a.b:c", "./a.b:c"},
        NameRow{"FragmentMarkInTheLink", "hash#frag.txt", false, "hash#frag.txt", "hash%23frag.txt"},
        NameRow{"QueryMarkInTheLink", "semi;colon.txt", false, "semi;colon.txt", "semi%3bcolon.txt"}),
    [](const auto& info) { return std::string(info.param.name); });

struct Utf8Row {
    const char* name;
    std::string text;
    bool utf8;
};

void PrintTo(const Utf8Row& row, std::ostream* out) { *out << row.name; }

class Utf8Test : public ::testing::TestWithParam<Utf8Row> {};

TEST_P(Utf8Test, TellsWellFormedText) { EXPECT_EQ(IsUtf8Text(GetParam().text), GetParam().utf8); }

// The rejected texts cover the separate rules of UTF-8: a lead byte without its continuation
// bytes, a sequence that ends early, a character written in more bytes than it needs, a surrogate
// code point, and a value just past U+10FFFF. A check that looked at lead and continuation bits
// alone would let the last three through.
INSTANTIATE_TEST_SUITE_P(
    Texts, Utf8Test,
    ::testing::Values(Utf8Row{"Ascii", "plain.txt", true}, Utf8Row{"TwoBytes", "caf\xc3\xa9", true},
                      Utf8Row{"FourBytes", "\xf0\x9f\x98\x80", true}, Utf8Row{"Latin1", "caf\xe9", false},
                      Utf8Row{"CutShort", "\xe2\x82", false}, Utf8Row{"Overlong", "\xc0\xaf", false},
                      Utf8Row{"Surrogate", "\xed\xa0\x80", false},
                      Utf8Row{"AboveTheLast", "\xf4\x90\x80\x80", false}),
    [](const auto& info) { return std::string(info.param.name); });

struct ParentRow {
    const char* name;
    const char* urlPath;
    const char* link;   // nullptr: no ".." row
};

void PrintTo(const ParentRow& row, std::ostream* out) { *out << row.name; }

class ParentLinkTest : public ::testing::TestWithParam<ParentRow> {};

TEST_P(ParentLinkTest, ResolvesTheDotSegment) {
    const ParentRow& row = GetParam();
    const std::optional<std::string> link = ParentLink(row.urlPath);
    if (row.link == nullptr) {
        // The streamed part is evaluated only when the expectation fails, so *link is read just
        // when there is a value to show.
        EXPECT_FALSE(link.has_value()) << *link;
    } else {
        // ASSERT rather than EXPECT: it leaves the test here, before the next line would
        // dereference an empty optional.
        ASSERT_TRUE(link.has_value());
        EXPECT_EQ(*link, row.link);
    }
}

// The last segment is dropped and the rest is returned as an absolute path with its closing slash:
// "/docs/sub/" gives "/docs/". The path comes in unescaped, so the remaining segments are escaped
// while the slashes between them stay.
INSTANTIATE_TEST_SUITE_P(
    Parents, ParentLinkTest,
    ::testing::Values(ParentRow{"Root", "/", nullptr},
                      ParentRow{"FirstLevel", "/docs/", "/"},
                      ParentRow{"SecondLevel", "/docs/sub/", "/docs/"},
                      ParentRow{"EscapedOnTheWay", "/my docs/<x>/sub/", "/my%20docs/%3cx%3e/"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AnchorCellTest, CutsLongNamesAndClosesTheAnchor) {
    const std::string name = "abcdefghijklmnopqrstuvwxyz0123";   // 30 characters
    // The cell is 26 characters wide and the closing tag counts towards it, which leaves 22 for
    // the name: 22 + 4 for "</A>" = 26. Cutting the finished text at 26 instead would lose the tag
    // and leave the anchor open.
    EXPECT_EQ(AnchorCell(name), Printf("%-26.26s", (name.substr(0, 22) + "</A>").c_str()));
    EXPECT_EQ(AnchorCell("a.txt"), Printf("%-26.26s", "a.txt</A>"));
    // An empty name still closes its anchor; 22 blanks fill the rest of the cell.
    EXPECT_EQ(AnchorCell(""), Printf("%-26.26s", "</A>"));
}

TEST(AnchorCellTest, EscapesMarkupButKeepsTheColumns) {
    // The visible text is "<b>.txt" (7 columns): 15 blanks follow the anchor.
    EXPECT_EQ(AnchorCell("<b>.txt"), "&lt;b&gt;.txt</A>" + std::string(15, ' '));
    // The cut happens before escaping, so no character reference is ever cut in half.
    const std::string name = std::string(21, 'x') + "\"quoted\"";
    // The name has 29 characters, and the 22nd is the opening quote, which survives the cut and
    // becomes "&quot;". The result is 31 characters long but still takes 22 visible columns, so no
    // blanks are added.
    EXPECT_EQ(AnchorCell(name), std::string(21, 'x') + "&quot;</A>");
}

// ---- Rows and titles, against the format strings of the listing ----------------------

struct RowRow {
    const char* name;
    std::uint64_t size;
    const char* sizeText;      // as the listing shows it
    // Sizes below 1K need a wider field because "&#60;" takes five characters in the source and
    // one column on the page. "&#60; 1K" has 8 characters; padded to 9 it shows as 5 columns, the
    // same as the "%5.5s" of the other sizes.
    const char* sizeFormat;    // the field it is written with
};

void PrintTo(const RowRow& row, std::ostream* out) { *out << row.name; }

class FileRowTest : public ::testing::TestWithParam<RowRow> {};

TEST_P(FileRowTest, WritesDateAndSizeColumns) {
    const RowRow& row = GetParam();
    ListingLayout layout;
    layout.urlPath = "/docs/";
    layout.showDescs = true;
    ListingEntry entry;
    entry.name = "report.txt";
    entry.size = row.size;
    // The fourth value is the day and the third the day of the week: Thursday (4), 5 March 2026,
    // 07:08:09. The row shows the time without its seconds.
    entry.date = SystemTime{2026, 3, 4, 5, 7, 8, 9, 0};
    entry.description = "Text file";
    const std::string expected = Printf("<A HREF=\"%s\">%-26.26s     ", "report.txt", "report.txt</A>") +
                                 Printf("%-15.15s   ", "5-Mar-26 07:08") + Printf(row.sizeFormat, row.sizeText) +
                                 Printf("%s\n", "Text file");
    EXPECT_EQ(FormatListingRow(layout, entry), expected);
}

// Sizes are rounded down: 3000000 / 1048576 is about 2.86 and shows as 2M. 5ull << 30 does not fit
// in 32 bits, so it would show a size narrowed on its way; 5120M also fills the five columns
// exactly.
INSTANTIATE_TEST_SUITE_P(
    Sizes, FileRowTest,
    ::testing::Values(RowRow{"Empty", 0, "0K", "%5.5s  "},
                      RowRow{"BelowOneK", 500, "&#60; 1K", "%9.9s  "},
                      RowRow{"Kilobytes", 2048, "   2K", "%5.5s  "},
                      RowRow{"Megabytes", 3000000, "   2M", "%5.5s  "},
                      RowRow{"BeyondFourGigabytes", 5ull << 30, "5120M", "%5.5s  "}),
    [](const auto& info) { return std::string(info.param.name); });

// The row writes its date and size without printf: the texts are those of ListingDate
// and SizeText, for every kind of date and size.
TEST(ListingRowTest, DateAndSizeTextsAreTheServersOwn) {
    ListingLayout layout;
    layout.urlPath = "/";
    const SystemTime dates[] = {
        {2026, 3, 4, 5, 7, 8, 9, 0},      {2026, 12, 0, 31, 23, 59, 59, 0}, {2000, 1, 6, 1, 0, 0, 0, 0},
        {1999, 10, 0, 10, 9, 5, 0, 0},    {1969, 12, 3, 31, 12, 30, 0, 0},  {2126, 7, 0, 15, 0, 1, 0, 0},
        {2026, 13, 0, 40, 25, 61, 0, 0},  // out of range: left to ListingDate as it stands
    };
    // Values on both sides of the changes of unit at 1024 and 1048576, then 9999 and 10000
    // megabytes, where the number grows from four digits to five and no longer leaves room for a
    // unit in a five-column field. The largest 64-bit value closes the list.
    const std::uint64_t sizes[] = {0,       1,        1023,           1024,          1025,
                                   10240,   1048575,  1048576,        9999ull << 20, 10000ull << 20,
                                   1ull << 40, ~0ull};
    for (const SystemTime& date : dates) {
        for (const std::uint64_t size : sizes) {
            ListingEntry entry;
            entry.name = "a";
            entry.size = size;
            entry.date = date;
            const std::string sizeText = SizeText(size);
            // The field is chosen by the first character of the size text: '&' marks the form
            // below 1K, whose character reference needs nine characters. showDescs keeps its
            // default, so the newline follows directly after the size column.
            const std::string expected =
                Printf("<A HREF=\"a\">%-26.26s     ", "a</A>") + Printf("%-15.15s   ", ListingDate(&date)) +
                Printf(sizeText[0] == '&' ? "%9.9s  " : "%5.5s  ", sizeText.c_str()) + "\n";
            EXPECT_EQ(FormatListingRow(layout, entry), expected) << ListingDate(&date) << ", " << size;
        }
    }
}

TEST(ListingRowTest, DirectoryHasNoDateOrSize) {
    ListingLayout layout;
    layout.urlPath = "/";
    ListingEntry entry;
    entry.name = "readonly";
    entry.isDirectory = true;
    // The blanks keep the columns aligned: 15 + 3 for the date and 5 + 2 for the size, 25 in all.
    // The slash is part of both the link and the text.
    EXPECT_EQ(FormatListingRow(layout, entry),
              Printf("<A HREF=\"%s\">%-26.26s     ", "readonly/", "readonly/</A>") +
                  Printf("%15.15s   %5.5s  ", "", "") + "\n");
}

TEST(ListingRowTest, IconColumnByIconsSelectable) {
    ListingEntry entry;
    entry.name = "sub";
    entry.isDirectory = true;
    entry.icon = "/icons/MENU.GIF";
    ListingLayout layout;
    layout.urlPath = "/a/";
    layout.includeIcons = true;
    layout.iconsSelectable = true;
    const std::string cell = Printf("%-26.26s     ", "sub/</A>");
    // Width of the empty date and size columns of a directory, 15 + 3 + 5 + 2.
    const std::string dateAndSize(25, ' ');
    // A selectable icon stands inside the anchor, with BORDER=0 to suppress the frame browsers
    // draw around a linked image. Otherwise the image comes before the anchor opens and needs no
    // such attribute.
    EXPECT_EQ(FormatListingRow(layout, entry),
              Printf("<A HREF=\"%s\"><IMG SRC=\"%s\" BORDER=0>", "sub/", "/icons/MENU.GIF") + cell +
                  dateAndSize + "\n");
    layout.iconsSelectable = false;
    EXPECT_EQ(FormatListingRow(layout, entry),
              Printf("<IMG SRC=\"%s\"><A HREF=\"%s\">", "/icons/MENU.GIF", "sub/") + cell + dateAndSize + "\n");
}

TEST(ListingRowTest, ParentRowOnlyBelowTheRoot) {
    ListingEntry parent;
    parent.name = "..";
    parent.isDirectory = true;
    ListingLayout layout;
    layout.urlPath = "/";
    // ParentLink has no value for "/", and the row is then empty, without even a newline.
    EXPECT_EQ(FormatListingRow(layout, parent), "");
    layout.urlPath = "/docs/sub/";
    // The link is the parent's absolute path rather than "../", and the text stays ".." without
    // the slash other directories get.
    EXPECT_EQ(FormatListingRow(layout, parent),
              Printf("<A HREF=\"%s\">%-26.26s     ", "/docs/", "..</A>") + std::string(25, ' ') + "\n");
}

TEST(ListingTitlesTest, TitlesWithAndWithoutIconsAndDescriptions) {
    ListingLayout layout;
    layout.columns = {"Name", "Last modified", "Size", "Description"};
    // With descriptions off, the fourth title is replaced by a single blank although columns holds
    // "Description".
    EXPECT_EQ(FormatListingTitles(layout),
              Printf("%-22.22s    %-13.13s     %5.5s  %s%c<HR>%c", "Name", "Last modified", "Size", " ", '\n', '\n'));
    // The spacer image goes before the titles to make room for the icon column of the rows; a
    // blank separates it from the first title.
    layout.showDescs = true;
    layout.includeIcons = true;
    layout.spacerIcon = "/icons/DBLANK.GIF";
    EXPECT_EQ(FormatListingTitles(layout),
              Printf("<IMG SRC=\"%s\"> ", "/icons/DBLANK.GIF") +
                  Printf("%-22.22s    %-13.13s     %5.5s  %s%c<HR>%c", "Name", "Last modified", "Size",
                         "Description", '\n', '\n'));
}

TEST(ListingTitlesTest, LongColumnTitlesAreCut) {
    ListingLayout layout;
    // The titles are cut to 22, 13 and 5 characters, so "Bytes in all" becomes "Bytes". The "d"
    // does not appear, as descriptions are off.
    layout.columns = {std::string(30, 'n'), std::string(20, 'm'), "Bytes in all", "d"};
    EXPECT_EQ(FormatListingTitles(layout),
              std::string(22, 'n') + "    " + std::string(13, 'm') + "     Bytes  " + " \n<HR>\n");
}

// ---- Include files and HTML titles -----------------------------------------------------

struct IncludeRow {
    const char* name;
    const char* configured;
    bool pre;
};

void PrintTo(const IncludeRow& row, std::ostream* out) { *out << row.name; }

class IncludeNameTest : public ::testing::TestWithParam<IncludeRow> {};

TEST_P(IncludeNameTest, PreUnlessHtml) {
    EXPECT_EQ(IncludeNeedsPre(GetParam().configured), GetParam().pre);
}

// The text after the last dot decides, compared as a whole and without regard to case.
// "header.html.txt" therefore counts as text, and "html5" is not taken for "html". A name without
// a dot counts as text too.
INSTANTIATE_TEST_SUITE_P(Names, IncludeNameTest,
                         ::testing::Values(IncludeRow{"Text", "HEADER.txt", true},
                                           IncludeRow{"Html", "header.html", false},
                                           IncludeRow{"HtmUpperCase", "HEADER.HTM", false},
                                           IncludeRow{"NoDot", "README", true},
                                           IncludeRow{"HtmlNotLast", "header.html.txt", true},
                                           IncludeRow{"LongerExtension", "x.html5", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The slash is added when the directory lacks one and not doubled when it has one.
TEST(IncludeFilePathTest, EachDirectoryHasItsOwn) {
    EXPECT_EQ(IncludeFilePath("/srv/htdocs/docs/", "HEADER.txt"), "/srv/htdocs/docs/HEADER.txt");
    EXPECT_EQ(IncludeFilePath("/srv/htdocs/docs", "HEADER.txt"), "/srv/htdocs/docs/HEADER.txt");
}

struct TitleRow {
    const char* name;
    std::string head;
    const char* title;   // nullptr: the registry's description stays
};

void PrintTo(const TitleRow& row, std::ostream* out) { *out << row.name; }

class HtmlTitleTest : public ::testing::TestWithParam<TitleRow> {};

TEST_P(HtmlTitleTest, ReadsTheTitle) {
    const std::optional<std::string> title = HtmlTitle(GetParam().head);
    if (GetParam().title == nullptr) {
        EXPECT_FALSE(title.has_value()) << *title;
    } else {
        ASSERT_TRUE(title.has_value());
        EXPECT_EQ(*title, GetParam().title);
    }
}

// The tags are matched in capitals, and what stands between them is returned untouched, inner
// markup and blanks included. An empty title is a value, distinct from no title at all. An end tag
// ahead of the start tag does not count, so the last row has no title.
INSTANTIATE_TEST_SUITE_P(
    Titles, HtmlTitleTest,
    ::testing::Values(
        TitleRow{"UpperCase", "<HTML><HEAD><TITLE>Annual <b>report</b></TITLE>", "Annual <b>report</b>"},
        TitleRow{"NotTrimmed", "<TITLE>  spaced  </TITLE>", "  spaced  "},
        TitleRow{"Empty", "<TITLE></TITLE>", ""},
        TitleRow{"LowerCaseKeepsTheDescription", "<title>x</title>", nullptr},
        TitleRow{"NoEndTag", "<TITLE>never ends", nullptr},
        TitleRow{"EndTagBeforeTheTitle", "</TITLE><TITLE>x", nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// 300 characters go in and 255 come out; a long title is shortened, not dropped.
TEST(HtmlTitleTest, LongTitleIsCutToTheDescriptionField) {
    const std::optional<std::string> title = HtmlTitle("<TITLE>" + std::string(300, 't') + "</TITLE>");
    ASSERT_TRUE(title.has_value());
    EXPECT_EQ(*title, std::string(255, 't'));
}

// The dot is required, so a file called "html" is not an HTML name, and the extension has to be
// the last one.
TEST(HtmlNameTest, HtmAndHtmlInAnyCase) {
    EXPECT_TRUE(IsHtmlName("a.htm"));
    EXPECT_TRUE(IsHtmlName("A.HTML"));
    EXPECT_FALSE(IsHtmlName("a.txt"));
    EXPECT_FALSE(IsHtmlName("html"));
    EXPECT_FALSE(IsHtmlName("a.html.bak"));
}

// ---- Local dates of the listed files -------------------------------------------------------

// A time zone for the length of a test.
class ZoneScope {
public:
    // TZ belongs to the whole process, so the zone holds for all code that runs while the object
    // lives. The old value is copied before setenv, which may invalidate the pointer from getenv;
    // tzset then makes the C library read the new zone.
    explicit ZoneScope(const char* zone) {
        const char* old = std::getenv("TZ");
        if (old) saved_ = old;
        hadZone_ = old != nullptr;
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    // Restores the zone even when an assertion leaves the test early. A variable that was unset is
    // removed again rather than set to an empty string, which the C library treats differently.
    ~ZoneScope() {
        if (hadZone_) {
            ::setenv("TZ", saved_.c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
    }
    // A copy would restore the zone a second time, possibly while another scope is active.
    ZoneScope(const ZoneScope&) = delete;
    ZoneScope& operator=(const ZoneScope&) = delete;

private:
    std::string saved_;
    // Tells an unset TZ from an empty one, which saved_ alone cannot do.
    bool hadZone_ = false;
};

// Puts the fields into one text, so a single comparison covers them all and a failure shows both
// dates in full. Milliseconds are left out, since a time_t has none.
std::string Fields(const SystemTime& t) {
    return Printf("%04d-%02d-%02d (%d) %02d:%02d:%02d", t.year, t.month, t.day, t.dayOfWeek, t.hour, t.minute,
                  t.second);
}

struct ZoneRow {
    const char* name;
    const char* zone;
    std::time_t day;   // a moment of the UTC day whose dates are converted
};

void PrintTo(const ZoneRow& row, std::ostream* out) { *out << row.name; }

class LocalDatesTest : public ::testing::TestWithParam<ZoneRow> {};

// Every date of a day, the first of it and the ones worked out from its offset alike, is
// the C library's local time; on a day the offset changes as well.
TEST_P(LocalDatesTest, AgreesWithTheCLibrary) {
    const ZoneRow& row = GetParam();
    ZoneScope zone(row.zone);
    // Start of the UTC day, rounded down for negative times too. % keeps the sign in C++: for -1
    // it gives -1, which + 86400 and the second % turn into 86399, so the day starts at -86400
    // rather than at 0.
    const std::time_t start = row.day - ((row.day % 86400) + 86400) % 86400;
    // One object serves all the queries, so what it remembers from earlier dates is put to the
    // test as well.
    LocalDates dates;
    // 599 seconds is just short of ten minutes, so the seconds differ from one step to the next.
    // The last step lands on 86256, which is why the final second of the day is checked separately
    // below.
    for (std::time_t t = start; t < start + 86400; t += 599) {
        EXPECT_EQ(Fields(dates.Of(t)), Fields(LocalTimeOf(t))) << row.zone << " at " << t;
    }
    EXPECT_EQ(Fields(dates.Of(start + 86399)), Fields(LocalTimeOf(start + 86399)));
    // A day asked about after others keeps its own offset.
    EXPECT_EQ(Fields(dates.Of(start - 1)), Fields(LocalTimeOf(start - 1)));
    // A second moment of the previous day, so its date can come from the offset kept for that day.
    EXPECT_EQ(Fields(dates.Of(start - 3600)), Fields(LocalTimeOf(start - 3600)));
}

// Both Berlin changes happen at 01:00 UTC, inside the tested day, so a single offset for the day
// would give wrong hours on one side. Lord Howe shifts by half an hour, during the UTC day of 4
// April. "XYZ+05:30" follows POSIX, where plus means west: 07:08 UTC is 01:38 local time. The
// "right/" zone counts leap seconds, so its offset is not a whole number of minutes.
INSTANTIATE_TEST_SUITE_P(
    Zones, LocalDatesTest,
    ::testing::Values(ZoneRow{"Utc", "UTC", 1772694480},
                      ZoneRow{"BerlinWinter", "Europe/Berlin", 1772694480},
                      ZoneRow{"BerlinSpringForward", "Europe/Berlin", 1774746000},   // 29 March 2026
                      ZoneRow{"BerlinFallBack", "Europe/Berlin", 1792890000},        // 25 October 2026
                      ZoneRow{"StJohnsHalfHour", "America/St_Johns", 1772694480},
                      ZoneRow{"LordHoweHalfHourShift", "Australia/Lord_Howe", 1775318400},   // 5 April 2026
                      ZoneRow{"BeforeTheEpoch", "Europe/Berlin", -86400 * 400},
                      ZoneRow{"LeapSecondsCounted", "right/UTC", 1772694480},
                      ZoneRow{"FixedOffsetWest", "XYZ+05:30", 1772694480}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace sorvane
