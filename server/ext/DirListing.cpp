// Directory listing layout: order, links, texts, rows and the page around them.
#include "server/ext/DirListing.h"

#include "server/conn/Responses.h"
#include "server/http/Dates.h"
#include "server/http/TextUtil.h"
#include "server/http/Url.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <strings.h>

namespace sorvane {

namespace {

// Lays out a folder's entries as preformatted HTML rows with a linked name, a date, a size and an
// optional description. SortListingEntries puts the entries in order, and FormatListingTable walks
// them in the order given while AppendListingRow adds each row to one growing string. Visible
// names pass through AppendListingText, while icon names, page titles and descriptions are
// inserted unchanged. Rows take dates as ready calendar fields. LocalDates makes such fields from
// epoch seconds and remembers per UTC day what it learned about the zone's offset.
constexpr std::size_t kCellText = 22;        // visible characters of an entry's name
constexpr std::size_t kMaxDescription = 255;

// Text cut to `precision` characters and padded with blanks to `width`, on the right
// (printf "%-W.Ps") or on the left ("%W.Ps").
void AppendPadded(std::string& out, std::string_view text, std::size_t width, std::size_t precision,
                  bool leftAligned) {
    text = text.substr(0, std::min(text.size(), precision));
    // The subtraction is unsigned, so it is made only when the text is shorter than the field.
    // "Size" in a field of 5, aligned right, becomes " Size".
    const std::size_t pad = width > text.size() ? width - text.size() : 0;
    if (!leftAligned) out.append(pad, ' ');
    out += text;
    if (leftAligned) out.append(pad, ' ');
}

std::string NameWithSlash(std::string_view name, bool isDirectory) {
    std::string text(name);
    if (isDirectory && (text.empty() || text.back() != '/')) text += '/';
    return text;
}

std::string_view Extension(std::string_view name) {
    // The result keeps its dot, and only the last dot counts: "a.tar.gz" gives ".gz", and ".htm"
    // gives the whole name.
    const std::size_t dot = name.rfind('.');
    return dot == std::string_view::npos ? std::string_view() : name.substr(dot);
}

// Folds ASCII letters only, whatever the locale; bytes from 0x80 up stay as they are.
int LowerAscii(unsigned char c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; }

int CompareNoCase(std::string_view a, std::string_view b) {
    const std::size_t common = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < common; ++i) {
        const int ca = LowerAscii(static_cast<unsigned char>(a[i]));
        const int cb = LowerAscii(static_cast<unsigned char>(b[i]));
        if (ca != cb) return ca < cb ? -1 : 1;
    }
    // When one name is the start of the other, the shorter comes first: "abc" before "ABCD".
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    return 0;
}

// Writes exactly two characters and moves the caller's pointer past them. The value must be 0 to
// 99, or the characters are no digits: 7 gives "07".
void PutTwoDigits(char*& at, int value) {
    *at++ = static_cast<char>('0' + value / 10);
    *at++ = static_cast<char>('0' + value % 10);
}

// The texts of ListingDate ("%d-%s-%2.2d %2.2d:%2.2d") and SizeText, written without the
// printf machinery, which took a tenth of the time of a large listing's own work. A date
// with a field out of its range is left to ListingDate.
std::string_view ListingDateText(const SystemTime& t, char (&buffer)[32]) {
    // These bounds are what the digit code below needs, not a full calendar check: two digits for
    // the hour and minute, a valid index into kMonthNames, and a year whose remainder by 100 is
    // not negative.
    const bool usual = t.day >= 1 && t.day <= 31 && t.month >= 1 && t.month <= 12 && t.year >= 0 &&
                       t.hour >= 0 && t.hour <= 99 && t.minute >= 0 && t.minute <= 99;
    const std::string_view month = usual ? std::string_view(kMonthNames[t.month - 1]) : std::string_view();
    if (!usual || month.size() != 3) return ListingDate(&t);
    char* at = buffer;
    // The day has no leading zero, unlike the year, hour and minute: 7 January 2005 at 09:03
    // becomes "7-Jan-05 09:03". The longest text has 15 characters, the width of the row's date
    // field.
    if (t.day >= 10) *at++ = static_cast<char>('0' + t.day / 10);
    *at++ = static_cast<char>('0' + t.day % 10);
    *at++ = '-';
    at = std::copy(month.begin(), month.end(), at);
    *at++ = '-';
    PutTwoDigits(at, t.year % 100);
    *at++ = ' ';
    PutTwoDigits(at, t.hour);
    *at++ = ':';
    PutTwoDigits(at, t.minute);
    return std::string_view(buffer, static_cast<std::size_t>(at - buffer));
}

std::string_view ListingSizeText(std::uint64_t bytes, char (&buffer)[32]) {
    if (bytes == 0) return "0K";
    if (bytes < 1024) return "&#60; 1K";
    const bool kilo = bytes < 1048576;
    // The division rounds down: 1536 bytes give "   1K", 1048575 give "1023K" and 5000000 give "
    // 4M". The largest 64-bit size leaves 14 digits, which fit both buffers.
    const std::uint64_t count = kilo ? bytes / 1024 : bytes / 1048576;
    char digits[24];
    const auto [end, error] = std::to_chars(digits, digits + sizeof digits, count);
    const auto length = static_cast<std::size_t>(end - digits);
    char* at = buffer;
    for (std::size_t pad = length; pad < 4; ++pad) *at++ = ' ';   // "%4d"
    at = std::copy(digits, end, at);
    *at++ = kilo ? 'K' : 'M';
    return std::string_view(buffer, static_cast<std::size_t>(at - buffer));
}

// The sort's first key: the folder itself, its parent, then sub-folders, then files.
int Rank(const ListingEntry& entry) {
    if (entry.name == ".") return 0;
    if (entry.name == "..") return 1;
    return entry.isDirectory ? 2 : 3;
}

constexpr long long kDaySeconds = 86400;

// Division rounding down, where C++ rounds toward zero: -1 by 86400 gives -1 instead of 0, so a
// moment before 1970 falls in the day that holds it.
long long FloorDiv(long long a, long long b) { return a / b - (a % b != 0 && (a < 0) != (b < 0) ? 1 : 0); }

// The calendar fields of a count of seconds since the epoch, without a time zone.
SystemTime CivilTime(long long seconds) {
    namespace ch = std::chrono;
    const long long days = FloorDiv(seconds, kDaySeconds);
    // Always 0 to 86399 because the day was rounded down. Second -1 is day -1 with a rest of
    // 86399, which is 23:59:59 on 31 December 1969.
    const long long rest = seconds - days * kDaySeconds;
    const ch::sys_days date{ch::days{days}};
    const ch::year_month_day ymd{date};
    SystemTime time;
    time.year = static_cast<int>(ymd.year());
    time.month = static_cast<int>(static_cast<unsigned>(ymd.month()));
    time.day = static_cast<int>(static_cast<unsigned>(ymd.day()));
    time.dayOfWeek = static_cast<int>(ch::weekday{date}.c_encoding());
    time.hour = static_cast<int>(rest / 3600);
    time.minute = static_cast<int>(rest / 60 % 60);
    time.second = static_cast<int>(rest % 60);
    return time;
}

bool SameTime(const SystemTime& a, const SystemTime& b) {
    return a.year == b.year && a.month == b.month && a.day == b.day && a.dayOfWeek == b.dayOfWeek &&
           a.hour == b.hour && a.minute == b.minute && a.second == b.second;
}

// The C library's local time of a moment, and its offset east of UTC.
SystemTime LocalTimeAt(std::time_t seconds, long& offset) {
    std::tm tm{};
    ::localtime_r(&seconds, &tm);
    offset = tm.tm_gmtoff;
    return SystemTimeFromTm(tm, 0);
}

}  // namespace

// The first moment met in a UTC day goes straight to the C library, so a day met once costs one
// conversion. When the day is met again while still Seen, its two ends are tested, and a steady
// day is from then on plain arithmetic with the stored offset.
SystemTime LocalDates::Of(std::time_t seconds) {
    const long long day = FloorDiv(seconds, kDaySeconds);
    auto [known, fresh] = days_.try_emplace(day);
    long unused = 0;
    if (fresh) return LocalTimeAt(seconds, unused);
    if (known->second.state == Day::Seen) {
        // The first and last second of the UTC day are compared. Where clocks change from 3600 to
        // 7200 seconds east of UTC during the day, the offsets differ, the day becomes Changing,
        // and each later moment of it is converted by the library.
        const auto first = static_cast<std::time_t>(day * kDaySeconds);
        const std::time_t last = first + kDaySeconds - 1;
        long offset = 0;
        long lastOffset = 0;
        const SystemTime firstTime = LocalTimeAt(first, offset);
        const SystemTime lastTime = LocalTimeAt(last, lastOffset);
        // Converting alike also rules out a zone that counts leap seconds.
        const bool steady = lastOffset == offset && SameTime(CivilTime(first + offset), firstTime) &&
                            SameTime(CivilTime(last + offset), lastTime);
        known->second.state = steady ? Day::Steady : Day::Changing;
        known->second.offset = offset;
    }
    if (known->second.state == Day::Changing) return LocalTimeAt(seconds, unused);
    // Adding the offset first lets the UTC calendar give local fields: second 0 with an offset of
    // 3600 becomes 01:00 on 1 January 1970.
    return CivilTime(static_cast<long long>(seconds) + known->second.offset);
}

void SortListingEntries(std::vector<ListingEntry>& entries) {
    // Each entry's rank is found once and the entries themselves are moved once, after
    // the sort of their places.
    struct Place {
        int rank;
        ListingEntry* entry;
    };
    std::vector<Place> places;
    places.reserve(entries.size());
    // The places point into `entries`, so that vector must not grow or be reordered until its
    // elements have been moved out.
    for (ListingEntry& entry : entries) places.push_back({Rank(entry), &entry});
    std::sort(places.begin(), places.end(), [](const Place& a, const Place& b) {
        if (a.rank != b.rank) return a.rank < b.rank;
        const int order = CompareNoCase(a.entry->name, b.entry->name);
        if (order != 0) return order < 0;
        // Names that differ only in case are ordered by their bytes, "README" before "readme".
        // std::sort does not keep the order of equal elements, so without this their order would
        // be left open.
        return a.entry->name < b.entry->name;
    });
    std::vector<ListingEntry> sorted;
    sorted.reserve(entries.size());
    // Moving is possible only now: the comparisons above still read the names through these
    // pointers.
    for (const Place& place : places) sorted.push_back(std::move(*place.entry));
    entries = std::move(sorted);
}

std::optional<std::string> ParentLink(std::string_view urlPath) {
    // Without its final slash the path's last segment can be cut off: "/a/b/" gives "/a/", and
    // "/a/" gives "/". An empty path or one without a separator has no parent link, just like "/".
    if (!urlPath.empty() && urlPath.back() == '/') urlPath.remove_suffix(1);
    const std::size_t slash = urlPath.find_last_of("/\\");
    if (slash == std::string_view::npos) return std::nullopt;   // "/": nothing above it
    std::string link;
    AppendUrlEscaped(link, urlPath.substr(0, slash), UrlEscape::ListingLink);
    link += '/';
    return link;
}

std::string EntryText(std::string_view name, bool isDirectory) {
    std::string text;
    AppendUrlEscaped(text, NameWithSlash(name, isDirectory), UrlEscape::ListingName);
    return text;
}

std::string EntryLink(std::string_view name, bool isDirectory) {
    const std::string full = NameWithSlash(name, isDirectory);
    std::string link;
    // A first segment holding ':' would be read as a scheme.
    const std::size_t colon = full.find(':');
    // A name without any '/' makes find return npos, which is larger than every position, so the
    // test holds for plain files too: "a:b" becomes "./a:b".
    if (colon != std::string::npos && colon < full.find('/')) link += "./";
    AppendUrlEscaped(link, full, UrlEscape::ListingLink);
    return link;
}

// Accepts only complete, well-formed sequences; an empty text passes.
bool IsUtf8Text(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        std::size_t length = 1;
        std::uint32_t code = lead;
        if (lead < 0x80) {
            ++i;
            continue;
        }
        if ((lead & 0xe0) == 0xc0) {
            length = 2;
            code = lead & 0x1f;
        } else if ((lead & 0xf0) == 0xe0) {
            length = 3;
            code = lead & 0x0f;
        } else if ((lead & 0xf8) == 0xf0) {
            length = 4;
            code = lead & 0x07;
        } else {
            return false;
        }
        // Checked before the following bytes are read, so a sequence cut off by the end of the
        // text is refused instead of read past.
        if (text.size() - i < length) return false;
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xc0) != 0x80) return false;
            // Each following byte adds six bits: C3 A9 starts as 3 and becomes 0xE9.
            code = (code << 6) | (next & 0x3f);
        }
        // The shortest form only, no surrogate, nothing above U+10FFFF.
        static constexpr std::uint32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
        // The table is indexed by sequence length; its first two places are unused because single
        // bytes were passed over above. C0 AF decodes to 0x2F, below the 0x80 a two-byte form must
        // reach, and is refused.
        if (code < kLeast[length] || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) return false;
        i += length;
    }
    return true;
}

void AppendListingText(std::string& out, std::string_view text) {
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        // Ordinary bytes are gathered into runs and escaped together. Bytes from 0x80 up count as
        // ordinary, so a run is not broken inside a UTF-8 character.
        if (byte >= 0x20 && byte != 0x7f) continue;
        AppendHtmlEscaped(out, text.substr(start, i - start));
        // The control picture of the byte (U+2400 to U+241F, U+2421 for DEL): one
        // visible column, and no line break in the page or on the screen.
        out += "&#";
        // The reference is added directly, since HTML escaping would turn its '&' into text. A
        // tab, byte 9, becomes 0x2409, written "&#9225;".
        out += std::to_string(byte == 0x7f ? 0x2421 : 0x2400 + byte);
        out += ';';
        start = i + 1;
    }
    AppendHtmlEscaped(out, text.substr(start));
}

std::string ListingText(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    AppendListingText(out, text);
    return out;
}

// Finishes an anchor the caller has opened. The text is cut before escaping, so an entity's extra
// characters do not count toward the width, and the padding follows "</A>" so that the blanks are
// not part of the link.
void AppendAnchorCell(std::string& out, std::string_view text) {
    const std::string_view shown = text.substr(0, std::min(text.size(), kCellText));
    AppendListingText(out, shown);
    out += "</A>";
    out.append(kCellText - shown.size(), ' ');
}

std::string AnchorCell(std::string_view text) {
    std::string cell;
    AppendAnchorCell(cell, text);
    return cell;
}

std::string FormatListingTitles(const ListingLayout& layout) {
    std::string out;
    if (layout.includeIcons) {
        out += "<IMG SRC=\"";
        out += layout.spacerIcon;
        out += "\"> ";
    }
    AppendPadded(out, layout.columns.name, 22, 22, true);
    out += "    ";
    AppendPadded(out, layout.columns.modified, 13, 13, true);
    out += "     ";
    AppendPadded(out, layout.columns.size, 5, 5, false);
    out += "  ";
    out += layout.showDescs ? std::string_view(layout.columns.description) : std::string_view(" ");
    out += "\n<HR>\n";
    return out;
}

std::string FormatListingRow(const ListingLayout& layout, const ListingEntry& entry) {
    std::string row;
    AppendListingRow(row, layout, entry);
    return row;
}

void AppendListingRow(std::string& row, const ListingLayout& layout, const ListingEntry& entry) {
    std::string text;
    std::string link;
    if (entry.name == "..") {
        std::optional<std::string> parent = ParentLink(layout.urlPath);
        // Left before anything is added, so the root's listing has no ".." row and `row` stays
        // unchanged.
        if (!parent) return;
        text = "..";
        link = std::move(*parent);
    } else {
        text = EntryText(entry.name, entry.isDirectory);
        link = EntryLink(entry.name, entry.isDirectory);
    }

    const auto appendLink = [&] {
        row += "<A HREF=\"";
        row += link;
        row += "\">";
    };
    // Each of the three branches leaves the anchor open for AppendAnchorCell to close. They differ
    // in the icon: none, inside the link, or in front of it. BORDER=0 keeps browsers from framing
    // the linked image.
    if (!layout.includeIcons) {
        appendLink();
    } else if (layout.iconsSelectable) {
        appendLink();
        row += "<IMG SRC=\"";
        row += entry.icon;
        row += "\" BORDER=0>";
    } else {
        row += "<IMG SRC=\"";
        row += entry.icon;
        row += "\">";
        appendLink();
    }
    AppendAnchorCell(row, text);
    row += "     ";

    if (entry.isDirectory) {
        // Stands for the date (15), its gap (3), the size (5) and its gap (2), so a folder's
        // description starts in the same column as a file's.
        row.append(25, ' ');
    } else {
        char dateText[32];
        AppendPadded(row, ListingDateText(entry.date, dateText), 15, 15, true);
        row += "   ";
        // An entity shows fewer characters than it has, so it gets a wider field.
        char sizeText[32];
        const std::string_view size = ListingSizeText(entry.size, sizeText);
        // "&#60; 1K" has 8 characters but shows as the 4 of "< 1K". Padded to 9 it gets one blank
        // and fills 5 visible columns, like every other size.
        if (!size.empty() && size[0] == '&') {
            AppendPadded(row, size, 9, 9, false);
        } else {
            AppendPadded(row, size, 5, 5, false);
        }
        row += "  ";
    }
    if (layout.showDescs) row += entry.description;
    row += '\n';
}

std::string FormatListingTable(const ListingLayout& layout, const std::vector<ListingEntry>& entries) {
    std::string out;
    // Only an estimate that spares reallocations; longer rows still fit because the string grows.
    out.reserve(256 + entries.size() * 128);
    out += "<PRE>";
    out += FormatListingTitles(layout);
    for (const ListingEntry& entry : entries) {
        if (entry.name == ".") continue;
        AppendListingRow(out, layout, entry);
    }
    out += "</PRE>";
    return out;
}

// Leaves BODY open; the caller has to close it after the listing.
std::string FormatListingPageStart(std::string_view title) {
    std::string out = "<HEAD><TITLE>";
    out += title;
    out += "</TITLE></HEAD><BODY>\n";
    return out;
}

std::string FormatListingHeading(std::string_view title) {
    std::string out = "<H1>";
    out += title;
    out += "</H1>\n";
    return out;
}

bool IncludeNeedsPre(std::string_view configuredName) { return !IsHtmlName(configuredName); }

bool IsHtmlName(std::string_view name) {
    const std::string_view extension = Extension(name);
    // The compared text includes the dot, so "INDEX.HTM" counts as HTML, while a file named just
    // "html" does not.
    return EqualsNoCase(extension, ".html") || EqualsNoCase(extension, ".htm");
}

std::string IncludeFilePath(std::string_view directoryPath, std::string_view configuredName) {
    std::string path(directoryPath);
    // Adds a slash only where one is missing; an empty folder path therefore gives "/name".
    if (path.empty() || path.back() != '/') path += '/';
    path += configuredName;
    return path;
}

std::optional<std::string> HtmlTitle(std::string_view head) {
    static constexpr std::string_view kStart = "<TITLE>";
    // The search is case-sensitive, so a lower-case "<title>" gives no title. Both tags must lie
    // within `head`: a title whose end tag comes after the part read counts as none.
    const std::size_t start = head.find(kStart);
    const std::size_t end = head.find("</TITLE>");
    if (start == std::string_view::npos || end == std::string_view::npos) return std::nullopt;
    const std::size_t textStart = start + kStart.size();
    // An end tag standing before the start tag would make the unsigned length below wrap around.
    // Equal positions are fine and give an empty title, which is not the same as none.
    if (end < textStart) return std::nullopt;
    return std::string(head.substr(textStart, std::min(end - textStart, kMaxDescription)));
}

}  // namespace sorvane
