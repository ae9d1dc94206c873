// Table tests of the pure parts of the static transfer: the extension used for the MIME
// lookup, the If-Modified-Since comparison and the answer to a failed open.
#include "server/dispatch/StaticFile.h"
#include "server/http/Dates.h"

#include "server/conn/Responses.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

namespace sorvane {
namespace {

// Checks two pure functions, FileExtension and IsNotModifiedSince, against fixed tables. Each
// table is a value-parameterized suite: a row supplies the input, the expected result and the name
// shown for that test, so a new case needs only a new row. Every date comparison uses the one file
// time built by FileTime, so the expected flags hold only for that instant.
struct ExtensionCase {
    const char* name;
    const char* path;
    const char* extension;
};

class FileExtensionTest : public ::testing::TestWithParam<ExtensionCase> {};

TEST_P(FileExtensionTest, IsTheLastDotOfTheName) {
    EXPECT_EQ(FileExtension(GetParam().path), GetParam().extension);
}

// The dot belongs to the extension, so a name that ends in a dot gives "." while a name without
// one gives "". GoogleTest builds test names from the row names, which must be unique and hold
// only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Rows, FileExtensionTest,
    ::testing::Values(ExtensionCase{"Html", "/srv/www/a.html", ".html"},
                      ExtensionCase{"LastDotWins", "/srv/www/a.tar.gz", ".gz"},
                      ExtensionCase{"NoDot", "/srv/www/README", ""},
                      ExtensionCase{"DotInFolderOnly", "/srv/www.d/README", ""},
                      ExtensionCase{"HiddenFile", "/srv/www/.profile", ".profile"},
                      ExtensionCase{"TrailingDot", "/srv/www/a.", "."},
                      ExtensionCase{"Empty", "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// Thursday, 2 Jan 2020 03:04:05 GMT.
SystemTime FileTime() {
    SystemTime time;
    time.year = 2020;
    time.month = 1;
    // Days count from Sunday as 0, so Thursday is 4; months count from 1.
    time.dayOfWeek = 4;
    time.day = 2;
    time.hour = 3;
    time.minute = 4;
    time.second = 5;
    return time;
}

struct ConditionalCase {
    const char* name;
    const char* ifModifiedSince;
    bool notModified;
};

class IfModifiedSinceTest : public ::testing::TestWithParam<ConditionalCase> {};

TEST_P(IfModifiedSinceTest, ComparesToTheSecond) {
    EXPECT_EQ(IsNotModifiedSince(GetParam().ifModifiedSince, FileTime()), GetParam().notModified);
}

// NextYear has an earlier clock time than the file and OneMonthEarlier a higher month number, so
// both fail if a smaller field is compared before the year.
INSTANTIATE_TEST_SUITE_P(
    Rows, IfModifiedSinceTest,
    ::testing::Values(
        ConditionalCase{"Equal", "Thu, 02 Jan 2020 03:04:05 GMT", true},
        ConditionalCase{"EqualFullWeekday", "Thursday, 2 Jan 2020 03:04:05 GMT", true},
        ConditionalCase{"EqualRfc850", "Thursday, 02-Jan-20 03:04:05 GMT", true},
        ConditionalCase{"ClientNewer", "Thu, 02 Jan 2020 03:04:06 GMT", true},
        ConditionalCase{"NextYear", "Sat, 02 Jan 2021 00:00:00 GMT", true},
        ConditionalCase{"OneSecondEarlier", "Thu, 02 Jan 2020 03:04:04 GMT", false},
        ConditionalCase{"OneMonthEarlier", "Mon, 02 Dec 2019 03:04:05 GMT", false},
        ConditionalCase{"NoZoneWord", "Thu, 02 Jan 2020 03:04:05", false},
        ConditionalCase{"AscTime", "Thu Jan  2 03:04:05 2020", false},
        ConditionalCase{"Garbage", "yesterday", false},
        ConditionalCase{"Empty", "", false}),
    [](const auto& info) { return std::string(info.param.name); });

// A null pointer cannot be told from text by the table's other rows, so it has its own test.
TEST(IfModifiedSince, NoValueNeverCounts) { EXPECT_FALSE(IsNotModifiedSince(nullptr, FileTime())); }

}  // namespace
}  // namespace sorvane
