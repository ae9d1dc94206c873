// The date forms the server reads and writes, and the clock and zone they come from.
#include "server/http/Dates.h"

#include "server/http/TextUtil.h"

#include <strings.h>
#include <sys/time.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace sorvane {

// Turns clock readings into calendar fields, writes those fields out in the server's date forms,
// and reads HTTP dates back. Data goes from a time_t or the system clock through SystemTimeFromTm
// into a SystemTime, and from there into a formatter's thread-local buffer; ParseDate goes the
// other way, from text to fields, and IsLaterDate compares two such records. The parser and the
// formatters share the name tables, so a changed month name changes both. A returned pointer's
// text lasts only until the same function runs again on that thread, so a caller that keeps it
// must copy it.
const char* const kMonthNames[13] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul",
                                     "Aug", "Sep", "Oct", "Nov", "Dec", ""};
// The empty last entry ends LookUpName's scan, which is given no length; without that entry it
// would read past the table.
const char* const kWeekdayNames[8] = {"Sunday",   "Monday", "Tuesday",  "Wednesday",
                                      "Thursday", "Friday", "Saturday", ""};
const char* const kShortWeekdayNames[8] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat", ""};

namespace {

constexpr std::size_t kDateTokenSize = 33;  // 32 characters and the zero

SystemTime Now(bool local) {
    struct timeval now;
    ::gettimeofday(&now, nullptr);
    std::tm tm{};
    if (local) {
        ::localtime_r(&now.tv_sec, &tm);
    } else {
        ::gmtime_r(&now.tv_sec, &tm);
    }
    return SystemTimeFromTm(tm, static_cast<int>(now.tv_usec / 1000));
}

const char* MonthName(int month) { return month >= 1 && month <= 12 ? kMonthNames[month - 1] : "???"; }
const char* WeekdayName(int day) { return day >= 0 && day <= 6 ? kWeekdayNames[day] : "???"; }

// A decimal number of 1 to 4 digits filling the whole token; -1 otherwise.
int TokenNumber(const char* token) {
    std::size_t length = std::strlen(token);
    // Four digits at most keep the value within 9999, so it cannot overflow; an empty token is
    // refused rather than read as 0.
    if (length == 0 || length > 4) return -1;
    int value = 0;
    for (std::size_t i = 0; i < length; ++i) {
        if (token[i] < '0' || token[i] > '9') return -1;
        value = value * 10 + (token[i] - '0');
    }
    return value;
}

}  // namespace

SystemTime SystemTimeFromTm(const std::tm& tm, int milliseconds) {
    SystemTime time;
    // tm counts years from 1900 and months from 0: 126 and 11 become 2026 and 12. tm_wday already
    // has Sunday as 0.
    time.year = tm.tm_year + 1900;
    time.month = tm.tm_mon + 1;
    time.dayOfWeek = tm.tm_wday;
    time.day = tm.tm_mday;
    time.hour = tm.tm_hour;
    time.minute = tm.tm_min;
    time.second = tm.tm_sec;
    time.milliseconds = milliseconds;
    return time;
}

SystemTime CurrentGmtTime() { return Now(false); }
SystemTime CurrentLocalTime() { return Now(true); }

SystemTime GmtTimeOf(std::time_t seconds) {
    std::tm tm{};
    ::gmtime_r(&seconds, &tm);
    return SystemTimeFromTm(tm, 0);
}

SystemTime LocalTimeOf(std::time_t seconds) {
    std::tm tm{};
    ::localtime_r(&seconds, &tm);
    return SystemTimeFromTm(tm, 0);
}

// tzset must run before timezone is read; call_once does this a single time, so a zone changed
// later goes unnoticed. Five and a half hours east gives -19800 / 60 = -330.
long TimeZoneBias() {
    static std::once_flag once;
    static long bias = 0;
    std::call_once(once, [] {
        ::tzset();
        bias = ::timezone / 60;  // seconds west of Greenwich in standard time
    });
    return bias;
}

int LookUpName(const char* const* table, std::string_view name) {
    if (!table) return -1;
    for (int index = 0; table[index] && table[index][0] != '\0'; ++index) {
        std::string_view entry(table[index]);
        // The sizes must match first, so "Ju" finds nothing, and strncasecmp stays inside both
        // views; name needs no closing zero.
        if (entry.size() == name.size() && ::strncasecmp(entry.data(), name.data(), name.size()) == 0) return index;
    }
    return -1;
}

namespace {

// Appends `value` as "%d" would write it, with at least `digits` digits as "%.Nd" would.
char* AppendDecimal(char* out, char* end, int value, int digits = 1) {
    // Widened before the sign is dropped, since the negative of the smallest int does not fit an
    // int.
    const long long wide = value;
    unsigned long long magnitude = wide < 0 ? static_cast<unsigned long long>(-wide) : static_cast<unsigned long long>(wide);
    char reversed[24];
    int count = 0;
    // Digits come out lowest first and are written back in reverse; the body runs once even for 0,
    // which gives "0". With digits = 2, 7 is held as "70" and written as "07".
    do {
        reversed[count++] = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    while (count < digits) reversed[count++] = '0';
    if (wide < 0 && out < end) *out++ = '-';
    while (count > 0 && out < end) *out++ = reversed[--count];
    return out;
}

char* AppendText(char* out, char* end, const char* text) {
    while (*text != '\0' && out < end) *out++ = *text++;
    return out;
}

}  // namespace

// Written by hand rather than with snprintf: two of these go into every answer.
const char* Rfc1123Date(const SystemTime* gmt) {
    thread_local char buffer[256];
    SystemTime time = gmt ? *gmt : CurrentGmtTime();
    char* out = buffer;
    char* const end = buffer + sizeof buffer - 1;
    out = AppendText(out, end, WeekdayName(time.dayOfWeek));
    out = AppendText(out, end, ", ");
    out = AppendDecimal(out, end, time.day);
    out = AppendText(out, end, " ");
    out = AppendText(out, end, MonthName(time.month));
    out = AppendText(out, end, " ");
    out = AppendDecimal(out, end, time.year);
    out = AppendText(out, end, " ");
    out = AppendDecimal(out, end, time.hour, 2);
    out = AppendText(out, end, ":");
    out = AppendDecimal(out, end, time.minute, 2);
    out = AppendText(out, end, ":");
    out = AppendDecimal(out, end, time.second, 2);
    out = AppendText(out, end, " GMT");
    *out = '\0';
    return buffer;
}

const char* LogDateOf(const SystemTime& local, long biasMinutes) {
    thread_local char buffer[128];
    // 300 becomes 500 and prints as "+0500"; -330 becomes -500 - 30 = -530 and prints as "-0530",
    // because / and % both keep the sign.
    long offset = biasMinutes / 60 * 100 + biasMinutes % 60;
    std::snprintf(buffer, sizeof buffer, "%2.2d/%2.2d/%2.2d:%2.2d:%2.2d:%2.2d %+4.4ld", local.day, local.month,
                  local.year, local.hour, local.minute, local.second, offset);
    return buffer;
}

const char* CombinedLogDateOf(const SystemTime& local, long biasMinutes) {
    thread_local char buffer[64];
    const long east = -biasMinutes;
    // The sign is printed apart from the digits, since 30 minutes west has 0 whole hours and would
    // lose its minus. A bias of 210 gives east = -210 and prints "-0330".
    const long magnitude = east < 0 ? -east : east;
    std::snprintf(buffer, sizeof buffer, "%2.2d/%s/%4.4d:%2.2d:%2.2d:%2.2d %c%2.2ld%2.2ld", local.day,
                  MonthName(local.month), local.year, local.hour, local.minute, local.second,
                  east < 0 ? '-' : '+', magnitude / 60, magnitude % 60);
    return buffer;
}

const char* CombinedLogDate() {
    thread_local std::time_t cachedSecond = -1;
    thread_local char cached[64];
    std::time_t now = std::time(nullptr);
    if (now != cachedSecond) {
        // Copied out of CombinedLogDateOf's own buffer, which a direct call on this thread with
        // another time would overwrite while the cache still counts as current.
        std::snprintf(cached, sizeof cached, "%s", CombinedLogDateOf(LocalTimeOf(now), TimeZoneBias()));
        cachedSecond = now;
    }
    return cached;
}

const char* LogDate() {
    // Formatted once per second and thread: a busy worker writes many lines a second.
    thread_local std::time_t cachedSecond = -1;
    thread_local char cached[128];
    std::time_t now = std::time(nullptr);
    if (now != cachedSecond) {
        std::snprintf(cached, sizeof cached, "%s", LogDateOf(LocalTimeOf(now), TimeZoneBias()));
        cachedSecond = now;
    }
    return cached;
}

const char* ListingDate(const SystemTime* local) {
    thread_local char buffer[256];
    SystemTime time = local ? *local : CurrentLocalTime();
    std::snprintf(buffer, sizeof buffer, "%d-%s-%2.2d %2.2d:%2.2d", time.day, MonthName(time.month), time.year % 100,
                  time.hour, time.minute);
    return buffer;
}

const char* BannerDate(const SystemTime* local) {
    thread_local char buffer[256];
    SystemTime time = local ? *local : CurrentLocalTime();
    std::snprintf(buffer, sizeof buffer, "%d/%s/%2.2d:%2.2d:%2.2d:%2.2d", time.day, MonthName(time.month),
                  time.year % 100, time.hour, time.minute, time.second);
    return buffer;
}

int ParseDate(const char* text, SystemTime& date) {
    if (!text) return -1;
    char token[kDateTokenSize];

    // The weekday word and its comma.
    const char* at = CopyToken(token, text, ' ', sizeof token);
    if (!at || *at != ' ') return -1;
    std::size_t length = std::strlen(token);
    if (length < 2 || token[length - 1] != ',') return -1;
    token[--length] = '\0';
    // The comma is already cut off: "Sunday" has 6 letters and goes to the full names, "Sun" has 3
    // and goes to the short ones.
    int weekday = LookUpName(length >= 4 ? kWeekdayNames : kShortWeekdayNames, token);
    if (weekday < 0) return -1;
    ++at;

    // "-" joins day, month and year when it comes before the next blank.
    const char* blank = std::strchr(at, ' ');
    const char* dash = std::strchr(at, '-');
    // In "06-Nov-94 08:49:37 GMT" the dash at index 2 comes before the blank at index 9, giving
    // '-'; "06 Nov 1994" has no dash and gives ' '.
    char separator = dash && (!blank || dash < blank) ? '-' : ' ';

    at = CopyToken(token, at, separator, sizeof token);
    if (!at || *at != separator) return -1;
    int day = TokenNumber(token);
    at = CopyToken(token, at + 1, separator, sizeof token);
    if (!at || *at != separator) return -1;
    int month = LookUpName(kMonthNames, token);
    at = CopyToken(token, at + 1, ' ', sizeof token);
    if (!at || *at != ' ') return -1;
    int year = TokenNumber(token);
    if (day < 1 || day > 31 || month < 0 || year < 0) return -1;
    // Must follow the check for a negative year: a bad token's -1 is below 100 and would turn into
    // 1999 here.
    if (year < 100) year += year >= 70 ? 1900 : 2000;

    at = CopyToken(token, at + 1, ':', sizeof token);
    if (!at || *at != ':') return -1;
    int hour = TokenNumber(token);
    at = CopyToken(token, at + 1, ':', sizeof token);
    if (!at || *at != ':') return -1;
    int minute = TokenNumber(token);
    at = CopyToken(token, at + 1, ' ', sizeof token);
    // The zone word must follow; it is not examined.
    if (!at || *at != ' ' || at[1] == '\0') return -1;
    int second = TokenNumber(token);
    if (hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59) return -1;

    // Reached only after all checks, so a failed parse leaves the caller's date untouched; the
    // reset leaves milliseconds at 0.
    date = SystemTime{};
    date.year = year;
    date.month = month + 1;
    date.dayOfWeek = weekday;
    date.day = day;
    date.hour = hour;
    date.minute = minute;
    date.second = second;
    return second;
}

bool IsLaterDate(const SystemTime& fileDate, const SystemTime& givenDate) {
    const int file[] = {fileDate.year, fileDate.month, fileDate.day, fileDate.hour, fileDate.minute, fileDate.second};
    const int given[] = {givenDate.year, givenDate.month, givenDate.day,
                         givenDate.hour, givenDate.minute, givenDate.second};
    // The first differing field decides: 2026-01-01 against 2025-12-31 is settled by the year, and
    // the smaller month no longer counts. Milliseconds stay out, as a parsed date has none and a
    // file time within the same second would otherwise seem later.
    for (std::size_t i = 0; i < 6; ++i) {
        if (file[i] != given[i]) return file[i] > given[i];
    }
    return false;
}

}  // namespace sorvane
