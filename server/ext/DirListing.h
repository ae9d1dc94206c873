// The layout of generated directory listings as pure functions: the order of entries,
// their links and texts, the rows of the table and the whole page. Reading the folder,
// the display options and the header and footer files is in DirListingHandler.h.
#pragma once

#include "server/http/Dates.h"
#include "server/http/TextUtil.h"

#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace sorvane {

// The local times of the dates of a listing's files. The C library's conversion takes a
// lock of the whole process, contended when many workers list folders at once, so a UTC
// day is asked about twice (its first and last second) once it has a second file, and
// when both have the same offset and convert alike, the day's other dates are worked out
// from that offset. A day with a change of offset goes to the C library for each date.
class LocalDates {
public:
    SystemTime Of(std::time_t seconds);

private:
    enum class Day { Seen, Steady, Changing };
    struct Known {
        Day state = Day::Seen;
        long offset = 0;   // seconds east of UTC, when Steady
    };
    std::unordered_map<long long, Known> days_;
};

// One shown entry of a listing.
struct ListingEntry {
    std::string name;          // as the folder search returned it; ".." for the parent
    std::string icon;          // icon URL, when icons are included
    std::string description;   // display option or HTML title, when descriptions are shown
    std::uint64_t size = 0;    // bytes; 0 for a directory
    SystemTime date;           // last write, local time; not used for a directory
    bool isDirectory = false;
};

// The message texts of the column titles.
struct ListingColumns {
    std::string name;          // MSG_COLUMN_NAME
    std::string modified;      // MSG_COLUMN_MODIFIED
    std::string size;          // MSG_COLUMN_SIZE
    std::string description;   // MSG_COLUMN_DESCRIPTION
};

// How the table is written.
struct ListingLayout {
    std::string urlPath;           // the listed directory's URL path, ending in "/"
    bool includeIcons = false;     // IncludeIcons, and the title spacer has an icon
    bool iconsSelectable = false;  // IconsSelectable: the icon is part of the link
    bool showDescs = false;        // ShowDescs
    std::string spacerIcon;        // the title spacer's icon, written before the titles
    ListingColumns columns;
};

// Sorts in the order of a listing: "." first, then "..", then directories before files,
// each by name without regard to case (names equal that way by their bytes).
void SortListingEntries(std::vector<ListingEntry>& entries);

// The link of the ".." row: the URL path with its last segment removed ("/docs/sub/"
// gives "/docs/"), escaped as a link; nothing for "/", whose row is left out.
std::optional<std::string> ParentLink(std::string_view urlPath);

// The name of an entry as its row shows it: "/" appended for a directory (unless it
// already ends so), and "%", blank, "?", "+", "&" written as "%" and two lower-case hex
// digits, so the text shows what the link holds ("my file.txt" shows as
// "my%20file.txt").
std::string EntryText(std::string_view name, bool isDirectory);

// The link of an entry, relative to the listed directory: EntryText with the characters
// that could end the attribute or start markup ('"', "'", "<", ">"), those that would end
// the link's path ("#", ";") and the control characters percent-escaped as well, and "./" before a name that would read as a URL
// scheme ("javascript:x", "http:x").
std::string EntryLink(std::string_view name, bool isDirectory);

// True when the bytes are well-formed UTF-8 (the shortest forms, no surrogates): a page of
// such names is declared UTF-8, any other ISO-8859-1.
bool IsUtf8Text(std::string_view text);

// Text from the file system or the request as page text: HTML-escaped, and each control
// byte (below 0x20, and 0x7f) written as the character reference of its control picture
// ("\n" as "&#9226;"), so a name shows in one line and one column per byte.
void AppendListingText(std::string& out, std::string_view text);
std::string ListingText(std::string_view text);

// The text of a row's anchor: the text cut to 22 characters, as ListingText writes it,
// "</A>", and blanks so that the visible text fills 22 columns.
std::string AnchorCell(std::string_view text);
void AppendAnchorCell(std::string& out, std::string_view text);

// The column titles: the spacer's icon when icons are included, then the four titles
// ("%-22.22s    %-13.13s     %5.5s  %s" and LF, "<HR>" and LF).
std::string FormatListingTitles(const ListingLayout& layout);

// One row of the table, LF included; empty for the ".." row of "/". Icon URLs and
// descriptions are the site's own texts and are written as they are.
std::string FormatListingRow(const ListingLayout& layout, const ListingEntry& entry);
void AppendListingRow(std::string& out, const ListingLayout& layout, const ListingEntry& entry);

// "<PRE>", the titles, a row for every entry in the given order ("." skipped), "</PRE>".
std::string FormatListingTable(const ListingLayout& layout, const std::vector<ListingEntry>& entries);

// The start of the page: "<HEAD><TITLE>%s</TITLE></HEAD><BODY>" and LF.
std::string FormatListingPageStart(std::string_view title);
// The heading written when no header file was included: "<H1>%s</H1>" and LF.
std::string FormatListingHeading(std::string_view title);

// Whether a header or footer file of this configured name is written inside "<PRE>" and
// "</PRE>": every name whose extension (from its last '.') is not ".html" or ".htm" in any
// case, and a name without '.'.
bool IncludeNeedsPre(std::string_view configuredName);

// The path of a directory's header or footer file: the directory path, "/" unless it
// ends so, and the configured name.
std::string IncludeFilePath(std::string_view directoryPath, std::string_view configuredName);

// The title of an HTML file from its first bytes: the text between "<TITLE>" and the
// first "</TITLE>" (both in upper case), unchanged, when the end tag does not stand
// before the title text; cut to 255 characters. Nothing otherwise.
std::optional<std::string> HtmlTitle(std::string_view head);

// True when the name's extension (from its last '.') is ".htm" or ".html" in any case.
bool IsHtmlName(std::string_view name);

}  // namespace sorvane
