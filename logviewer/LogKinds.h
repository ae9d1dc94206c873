// The kinds of log the browser shows: their columns, how a line splits into fields,
// which kind a first record belongs to, and the sort keys and shown texts of a record.
// Pure functions over byte strings; no Qt, no files.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace logvista {

enum class LogKind : std::uint8_t {
    Access,    // the server's access log
    Error,     // the server's error log
    Debug,     // the server's debug log
    Combined,  // an access log in the NCSA combined format
};

// Fields of one line at most; the server's lines have nine.
inline constexpr std::size_t kMaxFields = 16;

struct LogColumn {
    const char* title;
    int defaultWidth;
    int sortSlot;
};

struct LogKindInfo {
    LogKind kind;
    const char* name;            // the kind's name in the registry's value names
    int fieldCount;              // fields of a whole record of the kind
    std::vector<LogColumn> columns;
};

const LogKindInfo& KindInfo(LogKind kind);

// Where each field of a line lies in it, quotes and brackets removed; "-" is empty.
struct LineFields {
    std::array<std::string_view, kMaxFields> fields;
    int count = 0;
    bool complete = true;  // false: an open quote or bracket without its end, or too many fields
};

// Splits a line: a field that begins with a double quote runs to the next one, one that
// begins with "[" to the next "]", any other to the next blank; a field of just "-" is
// empty. `backslashEscapes`: inside quotes a backslash keeps the next byte from ending
// the field (the combined format writes an inner quote as \").
LineFields SplitFields(std::string_view line, bool backslashEscapes = false);

// The kind whose first record `first` is, or false when it is none of them. The kinds
// are tried in the order access (with the combined format told apart by its month
// names), error, debug.
bool DetectKind(const LineFields& first, LogKind& kind);

// Whether `fields` is a whole record of `kind`. A debug log's start banner is one field
// that begins with "*".
bool IsWholeRecord(LogKind kind, const LineFields& fields);

// A record as it is stored: the texts of the kind's fields in order (a debug banner
// becomes two empty fields and the banner).
struct RecordView {
    LogKind kind;
    std::span<const std::string_view> fields;
};

// The text shown in a column: the field, with the status and trace-option fields put
// through their value maps. `scratch` holds a text that is not a field.
std::string_view ShownText(const RecordView& record, int column, std::string& scratch);

// The sort key of a column's sort slot; keys compare byte-wise. Dates become year,
// month, day, then time and zone; sizes and elapsed times are padded with "0" in front
// to twenty digits before the "."; an empty field has an empty key and sorts first.
std::string_view SortKey(const RecordView& record, int column, std::string& scratch);

// The value maps: the text of an exact key, else an empty view.
std::string_view StatusText(std::string_view status);
std::string_view TraceOptionText(std::string_view traceOption);

// The date of an access or combined record's date field as year, month and day (for
// the filter's date ranges); false when the field is not such a date.
struct LogDay {
    int year = 0;
    int month = 0;
    int day = 0;
    auto operator<=>(const LogDay&) const = default;
};
bool DayOf(LogKind kind, std::string_view dateField, LogDay& day);

}  // namespace logvista
