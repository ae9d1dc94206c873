// The date forms the server reads and writes (RFC 1123 headers, log lines, listings),
// and the clock and zone they come from. Pure formatting and parsing: nothing reports.
#pragma once

#include <ctime>
#include <string_view>

namespace sorvane {

// A calendar time with the fields of a Windows SYSTEMTIME: month 1 to 12, dayOfWeek 0
// (Sunday) to 6, the year in full.
struct SystemTime {
    int year = 0;
    int month = 0;
    int dayOfWeek = 0;
    int day = 0;
    int hour = 0;
    int minute = 0;
    int second = 0;
    int milliseconds = 0;
};

// The current time in GMT, and as local time.
// The fields of a broken-down time.
SystemTime SystemTimeFromTm(const std::tm& tm, int milliseconds);
SystemTime CurrentGmtTime();
SystemTime CurrentLocalTime();
// A time_t as GMT or as local time.
SystemTime GmtTimeOf(std::time_t seconds);
SystemTime LocalTimeOf(std::time_t seconds);
// The zone's standard bias in minutes, positive west of Greenwich (five hours west: 300).
long TimeZoneBias();

// Name tables, each ended by an empty entry: "Jan" to "Dec"; "Sunday" to "Saturday";
// "Sun" to "Sat".
extern const char* const kMonthNames[13];
extern const char* const kWeekdayNames[8];
extern const char* const kShortWeekdayNames[8];

// Index of the first entry of `table` (ended by an empty entry) equal to `name` without
// regard to case, or -1.
int LookUpName(const char* const* table, std::string_view name);

// The date forms the server writes. Each returns a per-thread buffer of its own, valid
// until the same routine is called again on the same thread.
//
// RFC 1123 date, given time or the current GMT time: "Tuesday, 22 Dec 2026 03:11:54 GMT"
// (full weekday name, day without leading zero).
const char* Rfc1123Date(const SystemTime* gmt = nullptr);
// Log date, the current local time and the zone's standard bias as hours * 100 + minutes:
// "22/12/2026:03:11:54 +0500" for a zone five hours west of Greenwich.
const char* LogDate();
// The same for a given local time and bias (for tests and for callers that kept a time).
const char* LogDateOf(const SystemTime& local, long biasMinutes);
// The date of an NCSA combined log line: "25/Dec/2026:07:21:36 +0100", local time and the
// zone's offset east of Greenwich (the bias is positive west). Thread-local buffer.
const char* CombinedLogDateOf(const SystemTime& local, long biasMinutes);
// CombinedLogDateOf for now, formatted once per second and thread.
const char* CombinedLogDate();
// Listing date, given time or the current local time: "22-Dec-26 03:11".
const char* ListingDate(const SystemTime* local = nullptr);
// Banner date, given time or the current local time: "22/Dec/26:03:11:54".
const char* BannerDate(const SystemTime* local = nullptr);

// Parses the RFC 850 form ("Sunday, 06-Nov-94 08:49:37 GMT") and the RFC 1123 form
// ("Sun, 06 Nov 1994 08:49:37 GMT") into `date` (dayOfWeek from the weekday word).
// Returns the seconds value (0 to 59) on success, -1 when the text does not parse:
// no comma after the weekday, an unknown weekday or month, a field that is not a number
// or out of range, or no zone word after the time. Two-digit years 70-99 are 19xx and
// 0-69 are 20xx.
int ParseDate(const char* text, SystemTime& date);

// True when `fileDate` is later than `givenDate`, comparing year, month, day, hour,
// minute, second in that order. Equal dates are not later.
bool IsLaterDate(const SystemTime& fileDate, const SystemTime& givenDate);

}  // namespace sorvane
