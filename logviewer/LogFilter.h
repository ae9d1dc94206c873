// The filter box: keeps the records whose chosen column contains a text, whose status
// is of a class such as "4xx", or whose date lies in a range such as
// "2026-12-01..2026-12-24".
#pragma once

#include <string>
#include <string_view>

#include "logviewer/LogKinds.h"

namespace logvista {

class LogFilter {
public:
    LogFilter() = default;
    // `column` -1: any column. An empty text keeps every record.
    LogFilter(LogKind kind, int column, std::string_view text);

    bool IsEmpty() const { return mode == Mode::All; }
    bool Matches(const RecordView& record) const;

private:
    enum class Mode { All, Contains, StatusClass, DateRange };
    bool ColumnContains(const RecordView& record, int column) const;

    Mode mode = Mode::All;
    int column = -1;
    std::string text;       // Contains: lower case
    char statusClass = 0;   // StatusClass: the first digit
    LogDay from{0, 0, 0};   // DateRange, both ends included
    LogDay to{9999, 99, 99};
};

// "2026-12-25" as a day; false when it is not such a date.
bool ParseIsoDay(std::string_view text, LogDay& day);

}  // namespace logvista
