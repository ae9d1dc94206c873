// Fuzzes the date parser of If-Modified-Since. A date that parses has every field in its
// range, returns its seconds, and written in the server's own RFC 1123 form parses to the
// same date; the date comparison is a strict order on what the parser gives.
#include "fuzz/FuzzSupport.h"
#include "server/http/Dates.h"
#include "server/http/TextUtil.h"

#include <string>

namespace {

using namespace sorvane;
using fuzz::Require;

std::string Describe(const SystemTime& t) {
    return std::to_string(t.year) + "-" + std::to_string(t.month) + "-" + std::to_string(t.day) + " " +
           std::to_string(t.hour) + ":" + std::to_string(t.minute) + ":" + std::to_string(t.second) + " w" +
           std::to_string(t.dayOfWeek);
}

bool SameDate(const SystemTime& a, const SystemTime& b) {
    return a.year == b.year && a.month == b.month && a.day == b.day && a.hour == b.hour &&
           a.minute == b.minute && a.second == b.second && a.dayOfWeek == b.dayOfWeek;
}

void CheckParsed(const std::string& text, const SystemTime& date, int result) {
    Require(result == date.second, "the result is not the seconds value", text);
    Require(date.year >= 0 && date.year <= 9999, "year out of range", text);
    Require(date.month >= 1 && date.month <= 12, "month out of range", text);
    Require(date.day >= 1 && date.day <= 31, "day out of range", text);
    Require(date.dayOfWeek >= 0 && date.dayOfWeek <= 6, "weekday out of range", text);
    Require(date.hour >= 0 && date.hour <= 23, "hour out of range", text);
    Require(date.minute >= 0 && date.minute <= 59, "minute out of range", text);
    Require(date.second >= 0 && date.second <= 59, "second out of range", text);

    // The server's own Last-modified form of the date reads back as the same date.
    const std::string written = Rfc1123Date(&date);
    SystemTime again;
    Require(ParseDate(written.c_str(), again) == date.second, "the server's own date form does not parse",
            written);
    Require(SameDate(again, date), "the server's own date form parses to another date",
            written + " -> " + Describe(again));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The header value as the request field holds it: at most 63 characters, but the
    // parser is given longer texts too (it is a plain C-string routine).
    if (size > 512) return 0;
    const std::string whole(reinterpret_cast<const char*>(data), size);
    // Two dates, split at the first LF, for the comparison.
    const std::size_t split = whole.find('\n');
    const std::string first = whole.substr(0, split);
    const std::string second = split == std::string::npos ? std::string() : whole.substr(split + 1);

    SystemTime a, b;
    const int resultA = ParseDate(first.c_str(), a);
    Require(resultA >= -1 && resultA <= 59, "the parser returned something else than -1 or seconds", first);
    if (resultA >= 0) CheckParsed(first, a, resultA);
    const int resultB = ParseDate(second.c_str(), b);
    if (resultB >= 0) CheckParsed(second, b, resultB);

    if (resultA >= 0 && resultB >= 0) {
        const bool aLater = IsLaterDate(a, b);
        const bool bLater = IsLaterDate(b, a);
        Require(!(aLater && bLater), "each of two dates is later than the other", whole);
        const bool same = a.year == b.year && a.month == b.month && a.day == b.day && a.hour == b.hour &&
                          a.minute == b.minute && a.second == b.second;
        Require(same == (!aLater && !bLater), "two different dates compare as equal, or equal ones as not",
                whole);
        Require(!IsLaterDate(a, a), "a date is later than itself", first);
    }
    return 0;
}
