// Tests of the dates: the forms written, the parser, the comparison, the name tables.
#include "server/http/Dates.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>

namespace sorvane {
namespace {

// Compares the date writers, the parser, the comparison and the name lookup with fixed
// expectations. Moment builds the SystemTime values field by field, and the parameterised suites
// run one test per row, with TestName turning the row's name into one the test framework accepts.
// ParseDate returns the second of the parsed time, or -1 on failure, so a successful parse is
// checked by its seconds as well as by the fields it fills. Only the test of the current dates
// depends on the clock, and it checks shape instead of exact text.
std::string TestName(const std::string& name) {
    std::string out;
    for (char c : name) out.push_back(std::isalnum(static_cast<unsigned char>(c)) ? c : '_');
    return out;
}

// --- Dates written --------------------------------------------------------------------

SystemTime Moment(int year, int month, int dayOfWeek, int day, int hour, int minute, int second) {
    // The weekday comes before the day of the month and counts from 0 for Sunday, while months
    // count from 1. Nothing is checked or computed, so a row can hold a weekday that does not fit
    // its date, or fields out of range.
    SystemTime time;
    time.year = year;
    time.month = month;
    time.dayOfWeek = dayOfWeek;
    time.day = day;
    time.hour = hour;
    time.minute = minute;
    time.second = second;
    return time;
}

TEST(DatesWritten, HaveTheirForms) {
    SystemTime moment = Moment(1994, 11, 0, 6, 8, 49, 37);
    // The weekday is written in full and the day has no leading zero, unlike the log date below,
    // which pads day and month to two digits.
    EXPECT_STREQ(Rfc1123Date(&moment), "Sunday, 6 Nov 1994 08:49:37 GMT");
    EXPECT_STREQ(ListingDate(&moment), "6-Nov-94 08:49");
    EXPECT_STREQ(BannerDate(&moment), "6/Nov/94:08:49:37");
    // The bias is in minutes: 300 / 60 = 5 hours and 0 minutes give "+0500".
    EXPECT_STREQ(LogDateOf(moment, 300), "06/11/1994:08:49:37 +0500");

    // Single-digit parts after the day show the padding: minute 5 is written "05", and 2005
    // shortens to "05", not "5".
    SystemTime later = Moment(2005, 1, 3, 19, 23, 5, 9);
    EXPECT_STREQ(Rfc1123Date(&later), "Wednesday, 19 Jan 2005 23:05:09 GMT");
    EXPECT_STREQ(ListingDate(&later), "19-Jan-05 23:05");
    EXPECT_STREQ(BannerDate(&later), "19/Jan/05:23:05:09");
}

struct BiasCase {
    std::string name;
    // Minutes, positive to the west of Greenwich. The text carries the sign of the bias itself, so
    // a zone east of Greenwich is written with "-".
    long bias;
    std::string expected;
};

class LogDateBiasTest : public ::testing::TestWithParam<BiasCase> {};

TEST_P(LogDateBiasTest, WritesTheBiasAsHoursAndMinutes) {
    SystemTime moment = Moment(2026, 12, 2, 22, 3, 11, 54);
    EXPECT_EQ(std::string(LogDateOf(moment, GetParam().bias)), "22/12/2026:03:11:54 " + GetParam().expected);
}

// The rows with half hours show that the sign is written once: -330 is 5 * 60 + 30 with a minus in
// front, "-0530", with no second sign on the minutes.
INSTANTIATE_TEST_SUITE_P(Rows, LogDateBiasTest,
                         ::testing::Values(BiasCase{"greenwich", 0, "+0000"}, BiasCase{"five_hours_west", 300, "+0500"},
                                           BiasCase{"one_hour_east", -60, "-0100"},
                                           BiasCase{"five_and_a_half_east", -330, "-0530"},
                                           BiasCase{"three_and_a_half_west", 210, "+0330"}),
                         [](const auto& info) { return TestName(info.param.name); });

// The date of the Date and Last-modified headers, at the edges of its fields.
struct HeaderDateCase {
    std::string name;
    SystemTime moment;
    const char* expected;
};

class HeaderDateTest : public ::testing::TestWithParam<HeaderDateCase> {};

TEST_P(HeaderDateTest, IsWrittenInFull) {
    EXPECT_STREQ(Rfc1123Date(&GetParam().moment), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, HeaderDateTest,
    ::testing::Values(
        HeaderDateCase{"midnight", Moment(2026, 12, 5, 25, 0, 0, 0), "Friday, 25 Dec 2026 00:00:00 GMT"},
        HeaderDateCase{"last_second_of_a_day", Moment(1999, 12, 5, 31, 23, 59, 59),
                       "Friday, 31 Dec 1999 23:59:59 GMT"},
        HeaderDateCase{"saturday_first_of_a_month", Moment(2000, 1, 6, 1, 9, 5, 3), "Saturday, 1 Jan 2000 09:05:03 GMT"},
        HeaderDateCase{"three_digit_year", Moment(999, 7, 1, 4, 12, 30, 45), "Monday, 4 Jul 999 12:30:45 GMT"},
        HeaderDateCase{"fields_out_of_range", Moment(-5, 13, 7, -1, 100, -1, 7),
                       "???, -1 ??? -5 100:-01:07 GMT"}),
    [](const auto& info) { return TestName(info.param.name); });

TEST(DatesWritten, CurrentDatesHaveTheirShape) {
    std::string rfc = Rfc1123Date();
    EXPECT_EQ(rfc.substr(rfc.size() - 4), " GMT");
    SystemTime parsed;
    // The result is the current second, so 0 is a success and only a negative value means the text
    // was refused.
    EXPECT_GE(ParseDate(rfc.c_str(), parsed), 0) << rfc;
    std::string log = LogDate();
    // The time and the zone vary between runs, but every field of this form has a fixed width, so
    // the length can be compared.
    EXPECT_EQ(log.size(), std::string("22/12/2026:03:11:54 +0000").size()) << log;
}

// --- Date parser ----------------------------------------------------------------------

struct ParseCase {
    std::string name;
    std::string text;
    bool parses;
    // Read only when `parses` is true; rejected rows leave it empty.
    SystemTime expected;
};

class ParseDateTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseDateTest, AcceptsOrRejects) {
    const ParseCase& row = GetParam();
    SystemTime date;
    int result = ParseDate(row.text.c_str(), date);
    if (!row.parses) {
        // What a failed parse leaves in `date` is not checked, so no caller should rely on it from
        // these tests.
        EXPECT_EQ(result, -1);
        return;
    }
    // Fatal on purpose: after a wrong result the field checks below would only add noise.
    ASSERT_EQ(result, row.expected.second);
    EXPECT_EQ(date.year, row.expected.year);
    EXPECT_EQ(date.month, row.expected.month);
    EXPECT_EQ(date.day, row.expected.day);
    EXPECT_EQ(date.hour, row.expected.hour);
    EXPECT_EQ(date.minute, row.expected.minute);
    EXPECT_EQ(date.second, row.expected.second);
    // The weekday is taken from the name in the text, not worked out from the date: the rows for
    // 2069 and 1970 both say Sunday and expect 0, though 6 November 1970 was a Friday.
    EXPECT_EQ(date.dayOfWeek, row.expected.dayOfWeek);
}

const SystemTime kNov6 = Moment(1994, 11, 0, 6, 8, 49, 37);

// Two-digit years turn at 70: 69 gives 2069 and 70 gives 1970. The "seconds_zero" row expects a
// result of 0, which must not be taken for a failure. Among the rejected rows, a name has to match
// whole, so "Tues" and "Nov." fail, and a zone word must follow the time although its content is
// not examined.
INSTANTIATE_TEST_SUITE_P(
    Rows, ParseDateTest,
    ::testing::Values(
        ParseCase{"rfc850", "Sunday, 06-Nov-94 08:49:37 GMT", true, kNov6},
        ParseCase{"rfc1123", "Sun, 06 Nov 1994 08:49:37 GMT", true, kNov6},
        ParseCase{"rfc1123_full_weekday_as_written", "Sunday, 6 Nov 1994 08:49:37 GMT", true, kNov6},
        ParseCase{"names_in_any_case", "sUNDAY, 06-nov-94 08:49:37 GMT", true, kNov6},
        ParseCase{"zone_word_not_examined", "Sun, 06 Nov 1994 08:49:37 XYZ", true, kNov6},
        ParseCase{"year_69_is_2069", "Sunday, 06-Nov-69 08:49:37 GMT", true, Moment(2069, 11, 0, 6, 8, 49, 37)},
        ParseCase{"year_70_is_1970", "Sunday, 06-Nov-70 08:49:37 GMT", true, Moment(1970, 11, 0, 6, 8, 49, 37)},
        ParseCase{"seconds_zero", "Mon, 01 Jan 2001 00:00:00 GMT", true, Moment(2001, 1, 1, 1, 0, 0, 0)},
        ParseCase{"asctime_has_no_comma", "Sun Nov  6 08:49:37 1994", false, {}},
        ParseCase{"rfc1123_without_zone", "Sun, 06 Nov 1994 08:49:37", false, {}},
        ParseCase{"blank_but_no_zone", "Sun, 06 Nov 1994 08:49:37 ", false, {}},
        ParseCase{"unknown_weekday", "Sundae, 06-Nov-94 08:49:37 GMT", false, {}},
        ParseCase{"four_letter_weekday_is_not_short", "Tues, 08 Nov 1994 08:49:37 GMT", false, {}},
        ParseCase{"unknown_month", "Sun, 06 Nov. 1994 08:49:37 GMT", false, {}},
        ParseCase{"day_not_a_number", "Sun, 6x Nov 1994 08:49:37 GMT", false, {}},
        ParseCase{"hour_out_of_range", "Sun, 06 Nov 1994 24:49:37 GMT", false, {}},
        ParseCase{"seconds_out_of_range", "Sun, 06 Nov 1994 08:49:60 GMT", false, {}},
        ParseCase{"time_without_seconds", "Sun, 06 Nov 1994 08:49 GMT", false, {}},
        ParseCase{"weekday_only", "Sun,", false, {}}, ParseCase{"empty", "", false, {}}),
    [](const auto& info) { return TestName(info.param.name); });

TEST(ParseDate, BothFormsOfOneMomentGiveTheSameDate) {
    SystemTime rfc850, rfc1123;
    ASSERT_EQ(ParseDate("Sunday, 06-Nov-94 08:49:37 GMT", rfc850), 37);
    ASSERT_EQ(ParseDate("Sun, 06 Nov 1994 08:49:37 GMT", rfc1123), 37);
    // Neither date being later than the other means that all the compared fields are equal.
    EXPECT_FALSE(IsLaterDate(rfc850, rfc1123));
    EXPECT_FALSE(IsLaterDate(rfc1123, rfc850));
}

TEST(ParseDate, ReadsWhatTheServerWrites) {
    SystemTime moment = Moment(2026, 12, 2, 22, 3, 11, 54), parsed;
    // Passes through the full weekday name and the unpadded day form, so the parser must accept
    // the server's own output, not only the standard spelling.
    ASSERT_EQ(ParseDate(Rfc1123Date(&moment), parsed), 54);
    EXPECT_FALSE(IsLaterDate(parsed, moment));
    EXPECT_FALSE(IsLaterDate(moment, parsed));
}

TEST(ParseDate, ReturnsFailureForNull) {
    SystemTime date;
    EXPECT_EQ(ParseDate(nullptr, date), -1);
}

struct LaterCase {
    std::string name;
    SystemTime file;
    SystemTime given;
    // True when `file` is strictly later than `given`; equal dates give false.
    bool later;
};

class IsLaterDateTest : public ::testing::TestWithParam<LaterCase> {};

TEST_P(IsLaterDateTest, ComparesFieldByField) {
    EXPECT_EQ(IsLaterDate(GetParam().file, GetParam().given), GetParam().later);
}

// Each deciding row sets the smaller fields against the larger one: 31 October 23:59:59 has a
// higher day, hour, minute and second than 6 November 08:49:37, yet the lower month makes it
// earlier.
INSTANTIATE_TEST_SUITE_P(
    Rows, IsLaterDateTest,
    ::testing::Values(LaterCase{"equal_is_not_later", kNov6, kNov6, false},
                      LaterCase{"one_second_later", Moment(1994, 11, 0, 6, 8, 49, 38), kNov6, true},
                      LaterCase{"one_second_earlier", Moment(1994, 11, 0, 6, 8, 49, 36), kNov6, false},
                      LaterCase{"year_decides_before_month", Moment(1995, 1, 0, 1, 0, 0, 0), kNov6, true},
                      LaterCase{"month_decides_before_day", Moment(1994, 10, 0, 31, 23, 59, 59), kNov6, false},
                      LaterCase{"weekday_is_ignored", Moment(1994, 11, 3, 6, 8, 49, 37), kNov6, false}),
    [](const auto& info) { return TestName(info.param.name); });

// The result is an index from 0, so a month found here is one less than SystemTime's month: "jan"
// gives 0 where Moment takes 1. A prefix such as "Dece", a full name looked up among the short
// ones and an empty text all give -1.
TEST(LookUpName, FindsWithoutRegardToCase) {
    EXPECT_EQ(LookUpName(kMonthNames, "jan"), 0);
    EXPECT_EQ(LookUpName(kMonthNames, "DEC"), 11);
    EXPECT_EQ(LookUpName(kMonthNames, "Dece"), -1);
    EXPECT_EQ(LookUpName(kWeekdayNames, "saturday"), 6);
    EXPECT_EQ(LookUpName(kShortWeekdayNames, "Sunday"), -1);
    EXPECT_EQ(LookUpName(kMonthNames, ""), -1);
}

}  // namespace
}  // namespace sorvane
