// The kinds of log the browser shows, the field splitter and the sort keys.
#include "logviewer/LogKinds.h"

#include <cstring>

namespace logvista {
namespace {

// Turns the bytes of a log line into fields and tells the log's kind, the text shown in a column,
// its sort key and its day. SplitFields comes first; DetectKind and IsWholeRecord judge its
// result, while ShownText, SortKey and DayOf work on the fields of a record. The tables of columns
// and value texts are constant, so the functions share no changing state. The texts returned are
// views into the line, the tables or the caller's scratch string, and last only as long as those.
constexpr std::size_t kNumberKeyDigits = 20;  // an int64 has at most 19 digits

// The last number of a column is its sort slot. Slots 0 to 8 name the field to sort by; 9, 10 and
// 11 stand for keys that SortKey builds from fields 3, 6 and 7. A column's place in the list is
// also the index of the field that ShownText gives for it, so moving a column changes what it
// shows.
const LogKindInfo kAccess{LogKind::Access, "AccessLog", 9,
    {{"Host Name", 103, 0}, {" ", 0, 1}, {"User", 42, 2}, {"Access", 149, 9}, {"Request", 224, 4},
     {"Status", 102, 5}, {"Size (bytes)", 67, 10}, {"Process Time (sec)", 107, 11}, {"Document Tree", 112, 8}}};

const LogKindInfo kError{LogKind::Error, "ErrorLog", 9,
    {{"Host Name", 103, 0}, {" ", 0, 1}, {"User", 41, 2}, {"Access", 149, 9}, {"Request", 224, 4},
     {"Status", 102, 5}, {"Referrer URL", 169, 6}, {"Document Tree", 112, 7}, {"Error Message", 325, 8}}};

const LogKindInfo kDebug{LogKind::Debug, "DebugLog", 3,
    {{"Trace Option", 84, 0}, {"Document Tree", 111, 1}, {"Debug Info", 279, 2}}};

const LogKindInfo kCombined{LogKind::Combined, "CombinedLog", 9,
    {{"Host Name", 103, 0}, {" ", 0, 1}, {"User", 42, 2}, {"Access", 149, 9}, {"Request", 224, 4},
     {"Status", 102, 5}, {"Size (bytes)", 67, 10}, {"Referrer URL", 169, 7}, {"User Agent", 250, 8}}};

struct MapEntry {
    std::string_view key;
    std::string_view text;
};

// 201 and 202 are Created and Accepted, as HTTP has them.
constexpr MapEntry kStatusMap[] = {
    {"200", "OK"}, {"201", "Created"}, {"202", "Accepted"}, {"204", "No Content"},
    {"301", "Moved Permanently"}, {"302", "Moved Temporarily"}, {"304", "Not Modified"},
    {"400", "Bad Request"}, {"401", "Unauthorized"}, {"403", "Forbidden"}, {"404", "Not Found"},
    {"500", "Server Error"}, {"501", "Not Implemented"}, {"502", "Bad Gateway"}, {"503", "Unavailable"},
};

// The trace masks the server writes: CGI steps 0x40, connection start 0x40000, socket
// I/O 0x2000, request steps 0x1000, events 0.
constexpr MapEntry kTraceMap[] = {
    {"00000040", "CGI scripts"}, {"00040000", "Connections"}, {"00001000", "HTTP"},
    {"00002000", "TCP/IP"}, {"00000000", "General"},
};

std::string_view Lookup(std::span<const MapEntry> map, std::string_view key) {
    for (const MapEntry& entry : map) {
        if (entry.key == key) return entry.text;
    }
    return {};
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool AllDigits(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text) {
        if (!IsDigit(c)) return false;
    }
    return true;
}

// The callers check the digits first and pass four at most, so the value cannot overflow.
int Number(std::string_view digits) {
    int value = 0;
    for (char c : digits) value = value * 10 + (c - '0');
    return value;
}

constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

int MonthNumber(std::string_view name) {
    for (int i = 0; i < 12; ++i) {
        if (kMonths[i] == name) return i + 1;
    }
    return 0;
}

// "25/12/2026:07:21:36 +0000": the server's date.
bool IsServerDate(std::string_view date) {
    // The size test must come first, as it makes the fixed positions after it valid. Only the
    // shape is checked, not whether day and month are in range.
    return date.size() >= 11 && AllDigits(date.substr(0, 2)) && date[2] == '/' && AllDigits(date.substr(3, 2)) &&
           date[5] == '/' && AllDigits(date.substr(6, 4)) && date[10] == ':';
}

// "25/Dec/2026:07:21:36 +0000": the combined format's date.
bool IsCombinedDate(std::string_view date) {
    return date.size() >= 12 && AllDigits(date.substr(0, 2)) && date[2] == '/' && MonthNumber(date.substr(3, 3)) != 0 &&
           date[6] == '/' && AllDigits(date.substr(7, 4)) && date[11] == ':';
}

// Year, month and day, then the time and zone: "20261225" "07:21:36 +0000".
std::string_view DateKey(LogKind kind, std::string_view date, std::string& scratch) {
    scratch.clear();
    if (kind == LogKind::Combined) {
        // A date of another shape serves as its own key, unchanged.
        if (!IsCombinedDate(date)) return date;
        static const char* const numbers[] = {"01", "02", "03", "04", "05", "06",
                                              "07", "08", "09", "10", "11", "12"};
        scratch.append(date.substr(7, 4));
        scratch.append(numbers[MonthNumber(date.substr(3, 3)) - 1]);
        scratch.append(date.substr(0, 2));
        // The zone is carried along as text and not applied, so records of different zones sort by
        // their local times.
        scratch.append(date.substr(12));
    } else {
        if (!IsServerDate(date)) return date;
        scratch.append(date.substr(6, 4));
        scratch.append(date.substr(3, 2));
        scratch.append(date.substr(0, 2));
        scratch.append(date.substr(11));
    }
    return scratch;
}

// "0" in front until the part before the first "." is kNumberKeyDigits long.
std::string_view NumberKey(std::string_view number, std::string& scratch) {
    // Without this an empty field would become twenty zeros instead of an empty key.
    if (number.empty()) return number;
    std::size_t whole = number.find('.');
    if (whole == std::string_view::npos) whole = number.size();
    // Byte order puts "1024" before "512"; with 16 and 17 zeros in front, the two compare as
    // numbers. "0.25" gets 19 zeros, and its decimals need no padding to compare rightly.
    scratch.assign(whole < kNumberKeyDigits ? kNumberKeyDigits - whole : 0, '0');
    scratch.append(number);
    return scratch;
}

}  // namespace

const LogKindInfo& KindInfo(LogKind kind) {
    switch (kind) {
    case LogKind::Access: return kAccess;
    case LogKind::Error: return kError;
    case LogKind::Debug: return kDebug;
    case LogKind::Combined: return kCombined;
    }
    return kAccess;
}

// The fields are views into `line`, which must outlive the result. Each pass of the loop skips
// blanks and takes one field, so a run of blanks makes no empty fields.
LineFields SplitFields(std::string_view line, bool backslashEscapes) {
    LineFields result;
    std::size_t at = 0;
    while (true) {
        while (at < line.size() && line[at] == ' ') ++at;
        if (at >= line.size()) break;
        // Reached only when something other than blanks follows the sixteenth field; trailing
        // blanks leave the line complete.
        if (result.count == static_cast<int>(kMaxFields)) {
            result.complete = false;
            break;
        }
        std::string_view field;
        const char first = line[at];
        if (first == '"' || first == '[') {
            const char end = first == '"' ? '"' : ']';
            std::size_t close = at + 1;
            while (close < line.size() && line[close] != end) {
                // Steps over the backslash, and the step below passes the byte it guards. In "a \"
                // b" the inner quote does not end the field, and the backslash stays in its text.
                // The size test keeps `close` from passing the line's end.
                if (backslashEscapes && end == '"' && line[close] == '\\' && close + 1 < line.size()) ++close;
                ++close;
            }
            if (close >= line.size()) {
                result.complete = false;
                field = line.substr(at + 1);
                at = line.size();
            } else {
                field = line.substr(at + 1, close - at - 1);
                // No blank is required after the closing mark: "a"b gives the two fields a and b.
                at = close + 1;
            }
        } else {
            std::size_t blank = line.find(' ', at);
            if (blank == std::string_view::npos) blank = line.size();
            field = line.substr(at, blank - at);
            at = blank;
            // Only a bare "-" is emptied here; a quoted or bracketed one keeps its text.
            if (field == "-") field = {};
        }
        result.fields[result.count++] = field;
    }
    return result;
}

bool DetectKind(const LineFields& first, LogKind& kind) {
    if (!first.complete) return false;
    // Access and combined logs hold the size in field 6, where an error log holds the referrer, so
    // a leading digit there decides against the error log.
    if (first.count == 9 && !first.fields[6].empty() && IsDigit(first.fields[6][0])) {
        kind = IsCombinedDate(first.fields[3]) ? LogKind::Combined : LogKind::Access;
        return true;
    }
    if (first.count == 9 && IsCombinedDate(first.fields[3])) {
        kind = LogKind::Combined;  // a first reply without a body: "-" as its size
        return true;
    }
    // Any other nine fields count as an error log, so this has to follow the two tests above.
    if (first.count == 9) {
        kind = LogKind::Error;
        return true;
    }
    if (IsWholeRecord(LogKind::Debug, first)) {
        kind = LogKind::Debug;
        return true;
    }
    return false;
}

bool IsWholeRecord(LogKind kind, const LineFields& fields) {
    if (!fields.complete) return false;
    if (kind == LogKind::Debug) {
        if (fields.count == 1 && !fields.fields[0].empty() && fields.fields[0][0] == '*') return true;
        return fields.count == 3;
    }
    return fields.count == KindInfo(kind).fieldCount;
}

std::string_view StatusText(std::string_view status) { return Lookup(kStatusMap, status); }

std::string_view TraceOptionText(std::string_view traceOption) { return Lookup(kTraceMap, traceOption); }

std::string_view ShownText(const RecordView& record, int column, std::string& scratch) {
    (void)scratch;
    if (column < 0 || static_cast<std::size_t>(column) >= record.fields.size()) return {};
    std::string_view field = record.fields[column];
    if (column == 5 && record.kind != LogKind::Debug) {
        std::string_view text = StatusText(field);
        // A code outside the map is shown as it stands: "418" stays "418".
        return text.empty() ? field : text;
    }
    if (column == 0 && record.kind == LogKind::Debug) {
        std::string_view text = TraceOptionText(field);
        return text.empty() ? field : text;
    }
    return field;
}

std::string_view SortKey(const RecordView& record, int column, std::string& scratch) {
    const LogKindInfo& info = KindInfo(record.kind);
    if (column < 0 || static_cast<std::size_t>(column) >= info.columns.size()) return {};
    const int slot = info.columns[column].sortSlot;
    // A record too short for slot 9, 10 or 11 falls through to the size test below, which gives
    // the empty key.
    if (slot == 9 && record.fields.size() > 3) return DateKey(record.kind, record.fields[3], scratch);
    if (slot == 10 && record.fields.size() > 6) return NumberKey(record.fields[6], scratch);
    if (slot == 11 && record.fields.size() > 7) return NumberKey(record.fields[7], scratch);
    if (slot >= static_cast<int>(record.fields.size())) return {};
    // Status and trace options sort by the text shown, not the code: "201" (Created) comes before
    // "200" (OK).
    return ShownText(record, slot, scratch);
}

// `day` changes only on success. The shape tests guarantee the digits that Number relies on. A
// debug log has no date field and gives false.
bool DayOf(LogKind kind, std::string_view dateField, LogDay& day) {
    if (kind == LogKind::Combined && IsCombinedDate(dateField)) {
        day = {Number(dateField.substr(7, 4)), MonthNumber(dateField.substr(3, 3)), Number(dateField.substr(0, 2))};
        return true;
    }
    if ((kind == LogKind::Access || kind == LogKind::Error) && IsServerDate(dateField)) {
        day = {Number(dateField.substr(6, 4)), Number(dateField.substr(3, 2)), Number(dateField.substr(0, 2))};
        return true;
    }
    return false;
}

}  // namespace logvista
