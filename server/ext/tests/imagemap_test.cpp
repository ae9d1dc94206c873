// Image maps: click points, coordinate lists, region shapes and the search of a map text.
#include "server/ext/ImageMap.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

namespace sorvane {

// Stands outside the unnamed namespace, beside MapPoint itself, so that GoogleTest finds it by
// argument-dependent lookup when it prints a point or a list of points in a failed comparison.
void PrintTo(const MapPoint& point, std::ostream* out) { *out << "(" << point.x << "," << point.y << ")"; }

namespace {

// ---- The click point of the query ---------------------------------------------------

struct ClickRow {
    // Becomes the last part of the test's name, so it may hold only letters, digits and
    // underscores and must not repeat within a table.
    const char* name;
    const char* query;
    bool valid;
    MapPoint point;
};

void PrintTo(const ClickRow& row, std::ostream* out) { *out << row.name; }

class ClickPointTest : public ::testing::TestWithParam<ClickRow> {};

TEST_P(ClickPointTest, ReadsTheQuery) {
    const ClickRow& row = GetParam();
    const std::optional<MapPoint> point = ParseClickPoint(row.query);
    // This assertion ends the test on a mismatch, so past it a valid row is sure to have a point
    // and the dereferences below are defined.
    ASSERT_EQ(point.has_value(), row.valid);
    if (row.valid) {
        EXPECT_EQ(point->x, row.point.x);
        EXPECT_EQ(point->y, row.point.y);
    }
}

// The numbers must fit 32 bits: both ends of the range are read, and one past either end refuses
// the click, whereas coordinates in a map stand at the limit instead. A blank may precede y, and
// text after y is ignored, so ?12,45&x=1 is 12,45.
INSTANTIATE_TEST_SUITE_P(
    Queries, ClickPointTest,
    ::testing::Values(
        ClickRow{"QuestionMark", "?120,45", true, {120, 45}},
        ClickRow{"Semicolon", ";3,4", true, {3, 4}},
        ClickRow{"Negative", "?-5,-7", true, {-5, -7}},
        ClickRow{"BlankBeforeY", "?12, 45", true, {12, 45}},
        ClickRow{"TrailingText", "?12,45&x=1", true, {12, 45}},
        ClickRow{"Int32Limits", "?-2147483648,2147483647", true, {INT32_MIN, INT32_MAX}},
        ClickRow{"NoComma", "?12", false, {}},
        ClickRow{"Empty", "", false, {}},
        ClickRow{"XNotANumber", "?a,5", false, {}},
        ClickRow{"YNotANumber", "?5,b", false, {}},
        ClickRow{"NoX", "?,5", false, {}},
        ClickRow{"XTooLarge", "?2147483648,1", false, {}},
        ClickRow{"YTooSmall", "?1,-2147483649", false, {}},
        ClickRow{"FarTooLarge", "?1,99999999999999999999999", false, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Coordinate lists ----------------------------------------------------------------

struct CoordinateRow {
    const char* name;
    std::string text;
    bool valid;
    std::vector<MapPoint> points;
};

void PrintTo(const CoordinateRow& row, std::ostream* out) { *out << row.name; }

class CoordinateTest : public ::testing::TestWithParam<CoordinateRow> {};

TEST_P(CoordinateTest, ReadsThePoints) {
    const CoordinateRow& row = GetParam();
    std::vector<MapPoint> points;
    EXPECT_EQ(ReadMapCoordinates(row.text, points), row.valid);
    if (row.valid) {
        EXPECT_EQ(points, row.points);
    }
}

// Gives 0,0 1,1 2,2 and a closing blank for a count of 3. The numbers have no leading zeros, so
// none is read as octal; DiagonalPoints builds the list that must come of it.
std::string ManyPoints(int count) {
    std::string text;
    for (int i = 0; i < count; ++i) text += std::to_string(i) + "," + std::to_string(i) + " ";
    return text;
}

std::vector<MapPoint> DiagonalPoints(int count) {
    std::vector<MapPoint> points;
    for (int i = 0; i < count; ++i) points.push_back({i, i});
    return points;
}

// Numbers follow C's prefixes: 010 is 8, 020 is 16, 0x1f is 31. The character after a number is
// skipped whatever it is, so in 1,2,3,4 the comma after 2 parts two points as a blank would. A
// list without numbers is valid and has no points, whereas an x without y refuses the whole list.
// 100 points are accepted, 101 are not.
INSTANTIATE_TEST_SUITE_P(
    Lists, CoordinateTest,
    ::testing::Values(
        CoordinateRow{"Plain", "0,0 100,100\n", true, {{0, 0}, {100, 100}}},
        CoordinateRow{"Brackets", "(10,20) (30,40)\n", true, {{10, 20}, {30, 40}}},
        CoordinateRow{"Octal", "010,020", true, {{8, 16}}},
        CoordinateRow{"Hexadecimal", "0x10,0X1f", true, {{16, 31}}},
        CoordinateRow{"BlankAfterComma", "1, 2 3, 4", true, {{1, 2}, {3, 4}}},
        CoordinateRow{"CommasBetweenPoints", "1,2,3,4", true, {{1, 2}, {3, 4}}},
        CoordinateRow{"Signs", "-5,+6", true, {{-5, 6}}},
        CoordinateRow{"Empty", "", true, {}},
        CoordinateRow{"OnlySeparators", " ,;()\r\n", true, {}},
        CoordinateRow{"BeyondInt32StandsAtTheLimit", "99999999999,-99999999999", true,
                      {{INT32_MAX, INT32_MIN}}},
        CoordinateRow{"XWithoutYAtTheEnd", "10,20 30", false, {}},
        CoordinateRow{"XWithoutYBeforeText", "10,abc", false, {}},
        // Exactly one character is skipped after x: a blank before the comma leaves ",20".
        CoordinateRow{"BlankBeforeComma", "10 ,20", false, {}},
        CoordinateRow{"HundredPoints", ManyPoints(100), true, DiagonalPoints(100)},
        CoordinateRow{"HundredAndOnePoints", ManyPoints(101), false, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Numbers read as strtol with base 0 reads them --------------------------------------

// strtol on the text made a C string, as the coordinates were read before.
long StrtolOf(const std::string& text, std::size_t& used) {
    // Base 0 lets the prefix choose the base. If no number is found, end is set to the start of
    // the text, so used is 0 even when blanks or a sign came first.
    char* end = nullptr;
    const long value = std::strtol(text.c_str(), &end, 0);
    used = static_cast<std::size_t>(end - text.c_str());
    return value;
}

// The coordinate list as strtol reads it: numbers, skipping one character before a number
// that is not one, and one after each.
bool StrtolCoordinates(const std::string& text, std::vector<MapPoint>& points) {
    // Clamps only after strtol is done: where long has 64 bits, 99999999999 is read whole and then
    // stands at 2147483647.
    const auto clamp = [](long v) {
        return static_cast<std::int32_t>(v > INT32_MAX ? INT32_MAX : v < INT32_MIN ? INT32_MIN : v);
    };
    points.clear();
    const char* at = text.c_str();
    for (;;) {
        char* end = nullptr;
        const long x = std::strtol(at, &end, 0);
        // No number here: at the terminator the list is complete, otherwise one character is
        // dropped and the read tried again. In (10,20) the opening bracket goes this way, then 10
        // is read, the comma skipped, 20 read and the closing bracket skipped.
        if (end == at) {
            if (*at == '\0') return true;
            ++at;
            continue;
        }
        at = end;
        // The test for the terminator keeps the pointer inside the text. With 10 alone it stays on
        // the terminator, the read of y finds nothing, and the list is refused.
        if (*at != '\0') ++at;
        const long y = std::strtol(at, &end, 0);
        if (end == at) return false;
        at = end;
        if (*at != '\0') ++at;
        // Tested only once a further pair is complete, so a list of exactly the limit is still
        // accepted. On refusal the points before it stay in the list.
        if (points.size() == kMaxMapPoints) return false;
        points.push_back(MapPoint{clamp(x), clamp(y)});
    }
}

void ExpectAsStrtol(const std::string& text) {
    std::size_t used = 0;
    std::size_t strtolUsed = 0;
    const long value = ReadLong(text, used);
    const long expected = StrtolOf(text, strtolUsed);
    EXPECT_EQ(used, strtolUsed) << '"' << text << '"';
    // With nothing consumed there is no number, so the value ReadLong gives then is left open and
    // only the count must agree.
    if (used != 0) {
        EXPECT_EQ(value, expected) << '"' << text << '"';
    }
}

TEST(ReadLongTest, LimitsAndPrefixesAsStrtol) {
    // Several texts stop early: 0x1g gives 1, 0xg and 08 give 0 from one character, 0778 gives 63
    // from three. The literal with byte 0x85 is split because the hex escape would otherwise take
    // in the 5. The longest numbers lie at or past the limits of a 64-bit long, where strtol
    // returns the limit.
    for (const char* text :
         {"", " ", "+", "-", "0", "-0", "0x", "0x1g", "0X1F", "0xg", "08", "0777", "0778", "017", "-017",
          " \t\n\v\f\r12", "\x85" "5", "12abc", "2147483647", "2147483648", "-2147483649",
          "9223372036854775807", "9223372036854775808", "-9223372036854775808", "-9223372036854775809",
          "99999999999999999999999", "-99999999999999999999999", "0x7fffffffffffffff", "0x8000000000000000",
          "-0x8000000000000000", "-0x8000000000000001", "0xffffffffffffffffffff", "01777777777777777777777",
          "02000000000000000000000", "+-1", "- 1", "0x-1"}) {
        ExpectAsStrtol(text);
    }
}

// Every text of up to five characters of an alphabet of digits, signs, prefixes and
// separators reads alike, and so does every coordinate list made of them.
TEST(ReadLongTest, EveryShortTextAsStrtol) {
    static constexpr char kAlphabet[] = "0178x+- ,(\tfa";
    // Without the terminator there are 13 letters, so lengths 0 to 5 give 1 + 13 + 169 + 2197 +
    // 28561 + 371293 = 402234 texts.
    constexpr std::size_t kLetters = sizeof kAlphabet - 1;
    std::string text;
    std::size_t count = 1;
    for (std::size_t length = 0; length <= 5; ++length, count *= kLetters) {
        for (std::size_t n = 0; n < count; ++n) {
            text.clear();
            // Reads n as a number in base 13, lowest digit first, so each n below count spells a
            // different text. With length 2, n = 15 picks letters 2 and 1, counted from 0, which
            // makes 71.
            for (std::size_t k = 0, rest = n; k < length; ++k, rest /= kLetters) text += kAlphabet[rest % kLetters];
            std::size_t used = 0;
            std::size_t strtolUsed = 0;
            const long value = ReadLong(text, used);
            const long expected = StrtolOf(text, strtolUsed);
            ASSERT_EQ(used, strtolUsed) << '"' << text << '"';
            if (used != 0) {
                ASSERT_EQ(value, expected) << '"' << text << '"';
            }
            std::vector<MapPoint> points;
            std::vector<MapPoint> expectedPoints;
            ASSERT_EQ(ReadMapCoordinates(text, points), StrtolCoordinates(text, expectedPoints)) << '"' << text << '"';
            // Compared after a refusal too: the text "1,1 1" is refused for its missing y, yet
            // both readers must leave the point 1,1 in the list.
            ASSERT_EQ(points, expectedPoints) << '"' << text << '"';
        }
    }
}

// ---- Map search: shapes, default and lines ----------------------------------------------

struct MapRow {
    const char* name;
    std::string map;
    MapPoint click;
    // Found means that a region holds the click. Ended means that none does, and the URL is then
    // the default or empty. BadPoint comes from a line with an unreadable list, but only if no
    // earlier line held the click, as the search stops at the first hit.
    MapSearch::State state;
    const char* url;
};

void PrintTo(const MapRow& row, std::ostream* out) { *out << row.name; }

class MapSearchTest : public ::testing::TestWithParam<MapRow> {};

TEST_P(MapSearchTest, FindsTheRegion) {
    const MapRow& row = GetParam();
    const MapSearch search = SearchMapText(row.map, row.click);
    EXPECT_EQ(search.state(), row.state);
    EXPECT_EQ(search.url(), row.url);
}

using State = MapSearch::State;

// The right and bottom edges are outside: 0 to 99 hit, 100 misses. Corners written as 100,100 0,0
// are exchanged and give the same box, but 0,100 100,0 counts as empty.
const std::string kSquare = "rect /a.htm 0,0 100,100\n";
// The outline crosses itself, and a click is inside if an odd number of edges lies to its left. At
// y 45 the edges are near x 16, 35.5, 64.5 and 84, so 50,45 has two on its left and is outside; at
// y 10 they are near 46.8 and 53.2, so 50,10 has one and is inside.
const std::string kPentagram = "poly /star.htm 50,0 79,90 2,35 98,35 21,90\n";
// The centre is 50,25 and the half axes are 50 and 25. The click 10,5 is in the box but outside
// the ellipse: 40/50 and 20/25 are both 0.8, and their squares add up to 1.28, more than 1.
const std::string kEllipse = "ellipse /e.htm 0,0 100,50\n";
// Centre and rim are 4294967295 apart on each axis, so the squared radius is about 3.7e19 and fits
// no 64-bit integer. The default makes a wrong miss show up as /none.htm.
const std::string kHuge = "circle /c.htm -2147483648,-2147483648 2147483647,2147483647\n"
                          "default /none.htm\n";

// A rect line whose coordinates start after the 4095th character: they are read as a line
// of their own, which starts with no known keyword.
std::string CutLongLine() {
    std::string line = "rect /long";
    line.append(kMaxMapLine - line.size(), ' ');
    return line + "0,0 10,10\ndefault /d.htm\n";
}

// A circle includes its rim: with radius 10 the click 50,60 is in, while 58,58 has 64 + 64 = 128
// against 100 and is out. A polygon leaves out its right edge as a rect does: at y 50 the
// triangle's hypotenuse is at x 50, so 48 hits and 50 misses. Of several regions the first wins,
// of several defaults the last, and a default gives way to a region that holds the click even if
// it is written before it.
INSTANTIATE_TEST_SUITE_P(
    Maps, MapSearchTest,
    ::testing::Values(
        MapRow{"RectTopLeftCornerInside", kSquare, {0, 0}, State::Found, "/a.htm"},
        MapRow{"RectLastPixelInside", kSquare, {99, 99}, State::Found, "/a.htm"},
        MapRow{"RectRightEdgeOutside", kSquare, {100, 50}, State::Ended, ""},
        MapRow{"RectBottomEdgeOutside", kSquare, {50, 100}, State::Ended, ""},
        MapRow{"RectLeftOfIt", kSquare, {-1, 50}, State::Ended, ""},
        MapRow{"RectCornersExchanged", "rect /a.htm 100,100 0,0\n", {50, 50}, State::Found, "/a.htm"},
        MapRow{"RectEmptyAfterExchange", "rect /a.htm 0,100 100,0\n", {50, 50}, State::Ended, ""},
        MapRow{"RectEmptyAtItsCorner", "rect /a.htm 0,100 100,0\n", {0, 0}, State::Ended, ""},
        MapRow{"RectOnePointOnly", "rect /a.htm 0,0\n", {0, 0}, State::Ended, ""},
        MapRow{"RectExtraPointsIgnored", "rect /a.htm 0,0 10,10 500,500\n", {200, 200}, State::Ended, ""},
        MapRow{"KeywordAnyCase", "ReCt /a.htm 0,0 10,10\n", {5, 5}, State::Found, "/a.htm"},
        MapRow{"CircleRimInside", "circle /c.htm 50,50 50,60\n", {50, 60}, State::Found, "/c.htm"},
        MapRow{"CircleCentre", "circle /c.htm 50,50 50,60\n", {50, 50}, State::Found, "/c.htm"},
        MapRow{"CircleOutside", "circle /c.htm 50,50 50,60\n", {58, 58}, State::Ended, ""},
        MapRow{"CircleWithoutRim", "circle /c.htm 50,50\n", {50, 50}, State::Ended, ""},
        MapRow{"CircleAcrossTheInt32Range", kHuge, {0, 0}, State::Found, "/c.htm"},
        MapRow{"CircleFarCorner", kHuge, {INT32_MIN, INT32_MAX}, State::Found, "/c.htm"},
        MapRow{"DefaultFirstRegionWins",
               "default /none.htm\ncircle /c.htm 10,10 20,10\n", {12, 12}, State::Found, "/c.htm"},
        MapRow{"DefaultWhenNothingHolds",
               "default /none.htm\ncircle /c.htm 10,10 20,10\n", {90, 90}, State::Ended, "/none.htm"},
        MapRow{"LastDefaultWins",
               "default /one.htm\nrect /a 0,0 1,1\ndefault http://two/\n", {9, 9}, State::Ended,
               "http://two/"},
        MapRow{"FirstRegionWins", "rect /first 0,0 10,10\nrect /second 0,0 10,10\n", {1, 1},
               State::Found, "/first"},
        MapRow{"NoRegionNoDefault", kSquare, {500, 500}, State::Ended, ""},
        MapRow{"PolySquareInside", "poly /p 0,0 100,0 100,100 0,100\n", {0, 0}, State::Found, "/p"},
        MapRow{"PolySquareLastPixel", "poly /p 0,0 100,0 100,100 0,100\n", {99, 99}, State::Found, "/p"},
        MapRow{"PolySquareRightEdge", "poly /p 0,0 100,0 100,100 0,100\n", {100, 50}, State::Ended, ""},
        MapRow{"PolySquareBottomEdge", "poly /p 0,0 100,0 100,100 0,100\n", {50, 100}, State::Ended, ""},
        MapRow{"PolyTriangleLeftOfHypotenuse", "poly /t 0,0 100,0 0,100\n", {48, 50}, State::Found, "/t"},
        MapRow{"PolyTriangleRightOfHypotenuse", "poly /t 0,0 100,0 0,100\n", {50, 50}, State::Ended, ""},
        MapRow{"PolyStarTip", kPentagram, {50, 10}, State::Found, "/star.htm"},
        MapRow{"PolyStarCentreCoveredTwice", kPentagram, {50, 45}, State::Ended, ""},
        MapRow{"PolyTwoPointsOnly", "poly /p 0,0 100,100\n", {50, 50}, State::Ended, ""},
        MapRow{"PolyAcrossTheInt32Range",
               "poly /t -2147483648,-2147483648 2147483647,-2147483648 -2147483648,2147483647\n",
               {-10, -10}, State::Found, "/t"},
        MapRow{"PolyBeyondTheHugeHypotenuse",
               "poly /t -2147483648,-2147483648 2147483647,-2147483648 -2147483648,2147483647\n",
               {10, 10}, State::Ended, ""},
        MapRow{"EllipseCentre", kEllipse, {50, 25}, State::Found, "/e.htm"},
        MapRow{"EllipseLeftmostPixel", kEllipse, {0, 25}, State::Found, "/e.htm"},
        MapRow{"EllipseRightmostPixel", kEllipse, {99, 25}, State::Found, "/e.htm"},
        MapRow{"EllipseTopPixel", kEllipse, {50, 0}, State::Found, "/e.htm"},
        MapRow{"EllipseCornerOutside", kEllipse, {0, 0}, State::Ended, ""},
        MapRow{"EllipseRightBoundOutside", kEllipse, {100, 25}, State::Ended, ""},
        MapRow{"EllipseNearCornerOutside", kEllipse, {10, 5}, State::Ended, ""},
        MapRow{"EllipseCornersExchanged", "ellipse /e 100,50 0,0\n", {50, 25}, State::Found, "/e"},
        MapRow{"EllipseEmptyBox", "ellipse /e 0,50 100,0\n", {50, 25}, State::Ended, ""},
        MapRow{"EllipseAcrossTheInt32Range",
               "ellipse /e -2147483648,-2147483648 2147483647,2147483647\n", {0, 0}, State::Found, "/e"},
        MapRow{"EllipseHugeCornerOutside",
               "ellipse /e -2147483648,-2147483648 2147483647,2147483647\n", {INT32_MIN, INT32_MIN},
               State::Ended, ""},
        MapRow{"BracketedCoordinates", "rect /b (10,20) (30,40)\n", {15, 25}, State::Found, "/b"},
        MapRow{"OctalCoordinatesInside", "rect /o 0,0 010,020\n", {7, 15}, State::Found, "/o"},
        MapRow{"OctalCoordinatesOutside", "rect /o 0,0 010,020\n", {8, 15}, State::Ended, ""},
        MapRow{"CommentSkipped", "#rect /c 0,0 10,10\nrect /r 0,0 10,10\n", {1, 1}, State::Found, "/r"},
        MapRow{"LeadingBlankIgnored", " rect /c 0,0 10,10\n", {1, 1}, State::Ended, ""},
        MapRow{"UnknownKeywordIgnored", "square /s 0,0 10,10\n", {1, 1}, State::Ended, ""},
        MapRow{"LastLineWithoutNewline", "rect /r 0,0 10,10", {1, 1}, State::Found, "/r"},
        MapRow{"CrLfLines", "default /d\r\nrect /r 0,0 10,10\r\n", {1, 1}, State::Found, "/r"},
        MapRow{"RegionWithoutUrl", "rect\n", {1, 1}, State::Ended, ""},
        MapRow{"PointWithoutY", "rect /r 0,0 10\n", {1, 1}, State::BadPoint, ""},
        MapRow{"PointWithoutYAfterAMatchIsNotRead", "rect /r 0,0 10,10\nrect /x 5\n", {1, 1},
               State::Found, "/r"},
        MapRow{"PointWithoutYAfterAMiss", "rect /r 0,0 10,10\nrect /x 5\n", {50, 50}, State::BadPoint, ""},
        MapRow{"DefaultCoordinatesNotRead", "default /d 5\n", {1, 1}, State::Ended, "/d"},
        MapRow{"MoreThanHundredPoints", "poly /p " + ManyPoints(101) + "\n", {1, 1}, State::BadPoint, ""},
        MapRow{"LongLineReadInPieces", CutLongLine(), {5, 5}, State::Ended, "/d.htm"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace sorvane
