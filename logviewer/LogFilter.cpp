// The filter box's rules.
#include "logviewer/LogFilter.h"

#include <algorithm>

namespace logvista {
namespace {

// Decides which records the filter box keeps. The constructor reads the typed text once and
// settles on a mode, and Matches then only tests records against that mode. A status class or a
// range of days is tried first where the chosen column allows it; other text becomes a plain
// search that ignores case. That search looks at the texts shown, while the status and date tests
// look at the stored fields.
constexpr int kAccessColumn = 3;
constexpr int kStatusColumn = 5;

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string_view Trimmed(std::string_view text) {
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
    return text;
}

// Only the haystack is folded here, so a needle with a capital letter would never match; the
// constructor lowers it beforehand. Folding covers A to Z alone.
bool ContainsNoCase(std::string_view haystack, std::string_view lowerNeedle) {
    if (lowerNeedle.size() > haystack.size()) return false;
    auto found = std::search(haystack.begin(), haystack.end(), lowerNeedle.begin(), lowerNeedle.end(),
                             [](char a, char b) { return Lower(a) == b; });
    return found != haystack.end();
}

}  // namespace

// `day` is written only on success. The day of the month is held to 1..31 whatever the month, so
// "2026-02-31" parses and, as a bound, falls between February and March.
bool ParseIsoDay(std::string_view text, LogDay& day) {
    if (text.size() != 10 || text[4] != '-' || text[7] != '-') return false;
    int parts[3] = {0, 0, 0};
    const std::size_t starts[3] = {0, 5, 8};
    const std::size_t lengths[3] = {4, 2, 2};
    for (int i = 0; i < 3; ++i) {
        for (std::size_t k = 0; k < lengths[i]; ++k) {
            const char c = text[starts[i] + k];
            if (c < '0' || c > '9') return false;
            parts[i] = parts[i] * 10 + (c - '0');
        }
    }
    if (parts[1] < 1 || parts[1] > 12 || parts[2] < 1 || parts[2] > 31) return false;
    day = {parts[0], parts[1], parts[2]};
    return true;
}

LogFilter::LogFilter(LogKind kind, int chosenColumn, std::string_view rawText) : column(chosenColumn) {
    const std::string_view wanted = Trimmed(rawText);
    if (wanted.empty()) return;
    const bool accessLike = kind != LogKind::Debug;
    // On the status column "4xx" or "4XX" keeps '4' as the class; "6xx" drops through to the text
    // search.
    if (accessLike && column == kStatusColumn && wanted.size() == 3 && wanted[0] >= '1' && wanted[0] <= '5' &&
        Lower(wanted[1]) == 'x' && Lower(wanted[2]) == 'x') {
        mode = Mode::StatusClass;
        statusClass = wanted[0];
        return;
    }
    if (accessLike && column == kAccessColumn) {
        const std::size_t dots = wanted.find("..");
        LogDay first, last;
        // "2026-12-01.." sets `from` and leaves `to` at its default, so the range is open at that
        // end. If either side is no day, neither is set and the whole text is searched for.
        if (dots != std::string_view::npos) {
            const std::string_view left = Trimmed(wanted.substr(0, dots));
            const std::string_view right = Trimmed(wanted.substr(dots + 2));
            const bool leftOk = left.empty() || ParseIsoDay(left, first);
            const bool rightOk = right.empty() || ParseIsoDay(right, last);
            if (leftOk && rightOk) {
                mode = Mode::DateRange;
                if (!left.empty()) from = first;
                if (!right.empty()) to = last;
                return;
            }
        } else if (ParseIsoDay(wanted, first)) {
            mode = Mode::DateRange;
            from = to = first;
            return;
        }
    }
    mode = Mode::Contains;
    text.reserve(wanted.size());
    for (char c : wanted) text.push_back(Lower(c));
}

bool LogFilter::ColumnContains(const RecordView& record, int index) const {
    std::string scratch;
    return ContainsNoCase(ShownText(record, index, scratch), text);
}

bool LogFilter::Matches(const RecordView& record) const {
    switch (mode) {
    case Mode::All: return true;
    case Mode::StatusClass: {
        if (record.fields.size() <= kStatusColumn) return false;
        const std::string_view status = record.fields[kStatusColumn];
        return status.size() == 3 && status[0] == statusClass;
    }
    case Mode::DateRange: {
        LogDay day;
        // A record without a readable date is left out even when both ends of the range are open.
        if (record.fields.size() <= kAccessColumn || !DayOf(record.kind, record.fields[kAccessColumn], day))
            return false;
        return from <= day && day <= to;
    }
    case Mode::Contains:
        if (column >= 0) return ColumnContains(record, column);
        for (int i = 0; i < static_cast<int>(record.fields.size()); ++i) {
            if (ColumnContains(record, i)) return true;
        }
        return false;
    }
    return false;
}

}  // namespace logvista
