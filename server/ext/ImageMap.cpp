// Image map click points, coordinate lists and region shapes.
#include "server/ext/ImageMap.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <strings.h>

namespace sorvane {

namespace {

// Wide enough for every product of two differences of 32-bit coordinates and their sums.
using Wide = __int128;

// White space of the C locale, the server's.
bool IsSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::int32_t ClampToInt32(long value) {
    if (value > INT32_MAX) return INT32_MAX;
    if (value < INT32_MIN) return INT32_MIN;
    return static_cast<std::int32_t>(value);
}

// A decimal number as strtol with base 10 reads it (white space, sign, digits), which
// must fit in 32 bits.
std::optional<std::int32_t> ReadDecimal(std::string_view text) {
    std::size_t at = 0;
    while (at < text.size() && IsSpace(text[at])) ++at;
    bool negative = false;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) negative = text[at++] == '-';
    std::int64_t value = 0;
    std::size_t digits = 0;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
        value = value * 10 + (text[at++] - '0');
        ++digits;
        if (value > std::int64_t{INT32_MAX} + 1) return std::nullopt;
    }
    if (digits == 0) return std::nullopt;
    if (negative) value = -value;
    if (value > INT32_MAX || value < INT32_MIN) return std::nullopt;
    return static_cast<std::int32_t>(value);
}

int DigitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'z') return c - 'a' + 10;
    if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
    return 99;
}

}  // namespace

long ReadLong(std::string_view text, std::size_t& used) {
    std::size_t at = 0;
    while (at < text.size() && IsSpace(text[at])) ++at;
    bool negative = false;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) negative = text[at++] == '-';
    int base = 10;
    if (at < text.size() && text[at] == '0') {
        base = 8;
        if (at + 2 < text.size() && (text[at + 1] == 'x' || text[at + 1] == 'X') && DigitValue(text[at + 2]) < 16) {
            base = 16;
            at += 2;
        }
    }
    // The magnitude is gathered up to the largest a long can take with its sign; beyond it
    // the digits are still read and the value stays at the limit.
    const unsigned long limit = negative ? static_cast<unsigned long>(LONG_MAX) + 1 : LONG_MAX;
    unsigned long magnitude = 0;
    bool over = false;
    const std::size_t first = at;
    while (at < text.size() && DigitValue(text[at]) < base) {
        const auto digit = static_cast<unsigned long>(DigitValue(text[at++]));
        if (!over && (magnitude > (limit - digit) / static_cast<unsigned long>(base))) over = true;
        if (!over) magnitude = magnitude * static_cast<unsigned long>(base) + digit;
    }
    if (at == first) {
        used = 0;
        return 0;
    }
    used = at;
    if (over) return negative ? LONG_MIN : LONG_MAX;
    if (negative) return magnitude == static_cast<unsigned long>(LONG_MAX) + 1 ? LONG_MIN : -static_cast<long>(magnitude);
    return static_cast<long>(magnitude);
}

namespace {

// The rectangle of two corners after the corner exchange.
struct Box {
    std::int64_t left, top, right, bottom;
};

Box CornerBox(const std::vector<MapPoint>& points) {
    Box box{points[0].x, points[0].y, points[1].x, points[1].y};
    if (box.right < box.left) box = Box{points[1].x, points[1].y, points[0].x, points[0].y};
    return box;
}

bool KeywordIs(std::string_view keyword, const char* name) {
    const std::size_t length = std::char_traits<char>::length(name);
    return keyword.size() == length && ::strncasecmp(keyword.data(), name, length) == 0;
}

}  // namespace

std::optional<MapPoint> ParseClickPoint(std::string_view queryString) {
    const std::size_t comma = queryString.find(',');
    if (comma == std::string_view::npos || queryString.empty()) return std::nullopt;
    const std::optional<std::int32_t> x = ReadDecimal(queryString.substr(1));
    const std::optional<std::int32_t> y = ReadDecimal(queryString.substr(comma + 1));
    if (!x || !y) return std::nullopt;
    return MapPoint{*x, *y};
}

bool ReadMapCoordinates(std::string_view text, std::vector<MapPoint>& points) {
    points.clear();
    text = text.substr(0, text.find('\0'));   // the line ends at a zero byte, as a C string
    std::size_t at = 0;
    for (;;) {
        std::size_t used = 0;
        const long x = ReadLong(text.substr(at), used);
        if (used == 0) {
            if (at == text.size()) return true;
            ++at;   // a bracket, a comma or another separator before a number
            continue;
        }
        at += used;
        if (at < text.size()) ++at;   // the ',' between x and y
        const long y = ReadLong(text.substr(at), used);
        if (used == 0) return false;   // x without y
        at += used;
        if (at < text.size()) ++at;
        if (points.size() == kMaxMapPoints) return false;
        points.push_back(MapPoint{ClampToInt32(x), ClampToInt32(y)});
    }
}

bool RectContains(const std::vector<MapPoint>& points, MapPoint click) {
    if (points.size() < 2) return false;
    const Box box = CornerBox(points);
    return box.left <= click.x && click.x < box.right && box.top <= click.y && click.y < box.bottom;
}

bool CircleContains(const std::vector<MapPoint>& points, MapPoint click) {
    if (points.size() < 2) return false;
    const Wide dx = Wide{points[0].x} - click.x;
    const Wide dy = Wide{points[0].y} - click.y;
    const Wide rx = Wide{points[0].x} - points[1].x;
    const Wide ry = Wide{points[0].y} - points[1].y;
    return dx * dx + dy * dy <= rx * rx + ry * ry;
}

bool EllipseContains(const std::vector<MapPoint>& points, MapPoint click) {
    if (points.size() < 2) return false;
    const Box box = CornerBox(points);
    // Only pixels of the box can hold their centre inside the ellipse.
    if (!(box.left <= click.x && click.x < box.right && box.top <= click.y && click.y < box.bottom)) {
        return false;
    }
    // Doubled, the centre offsets are whole numbers: X = 2x + 1 - (left + right) against
    // the width W = right - left, so the test is (X / W)^2 + (Y / H)^2 <= 1, that is
    // X^2 H^2 <= W^2 (H^2 - Y^2). Inside the box |X| < W and |Y| < H, both below 2^32,
    // so every product fits an unsigned 128-bit number exactly.
    using Unsigned = unsigned __int128;
    const std::int64_t doubledX = 2 * std::int64_t{click.x} + 1 - (box.left + box.right);
    const std::int64_t doubledY = 2 * std::int64_t{click.y} + 1 - (box.top + box.bottom);
    const Unsigned ax = static_cast<std::uint64_t>(doubledX < 0 ? -doubledX : doubledX);
    const Unsigned ay = static_cast<std::uint64_t>(doubledY < 0 ? -doubledY : doubledY);
    const Unsigned width = static_cast<std::uint64_t>(box.right - box.left);
    const Unsigned height = static_cast<std::uint64_t>(box.bottom - box.top);
    return ax * ax * (height * height) <= width * width * (height * height - ay * ay);
}

bool PolygonContains(const std::vector<MapPoint>& points, MapPoint click) {
    if (points.size() < 3) return false;
    // Doubled coordinates: the pixel centre (2x + 1, 2y + 1) is odd, every vertex even, so
    // the ray to the right never passes through a vertex. A centre on an edge counts for
    // the edge's right side, which puts left and top boundaries inside and right and
    // bottom ones outside.
    const Wide px = 2 * Wide{click.x} + 1;
    const Wide py = 2 * Wide{click.y} + 1;
    bool inside = false;
    for (std::size_t i = 0, j = points.size() - 1; i < points.size(); j = i++) {
        const Wide xi = 2 * Wide{points[i].x}, yi = 2 * Wide{points[i].y};
        const Wide xj = 2 * Wide{points[j].x}, yj = 2 * Wide{points[j].y};
        if ((yi > py) == (yj > py)) continue;
        // The edge crosses the line y = py at xi + (py - yi) (xj - xi) / (yj - yi); the
        // centre lies left of it when (px - xi) (yj - yi) < (py - yi) (xj - xi), with the
        // comparison turned round for a downward edge.
        const Wide lhs = (px - xi) * (yj - yi);
        const Wide rhs = (py - yi) * (xj - xi);
        if (yj > yi ? lhs < rhs : lhs > rhs) inside = !inside;
    }
    return inside;
}

MapSearch::State MapSearch::Feed(std::string_view line) {
    if (current != State::Searching || line.empty() || line[0] == '#') return current;

    std::size_t at = 0;
    while (at < line.size() && !IsSpace(line[at])) ++at;
    const std::string_view keyword = line.substr(0, at);
    if (keyword.empty()) return current;   // the line starts with white space
    while (at < line.size() && IsSpace(line[at])) ++at;
    const std::size_t urlStart = at;
    while (at < line.size() && !IsSpace(line[at])) ++at;
    const std::string_view url = line.substr(urlStart, at - urlStart);

    if (KeywordIs(keyword, "default")) {
        defaultUrl.assign(url);
        return current;
    }
    bool (*contains)(const std::vector<MapPoint>&, MapPoint) = nullptr;
    if (KeywordIs(keyword, "poly")) {
        contains = &PolygonContains;
    } else if (KeywordIs(keyword, "circle")) {
        contains = &CircleContains;
    } else if (KeywordIs(keyword, "ellipse")) {
        contains = &EllipseContains;
    } else if (KeywordIs(keyword, "rect")) {
        contains = &RectContains;
    } else {
        return current;
    }
    if (!ReadMapCoordinates(line.substr(at), points)) {
        current = State::BadPoint;
        return current;
    }
    if (contains(points, click)) {
        result.assign(url);
        current = State::Found;
    }
    return current;
}

void MapSearch::Finish() {
    if (current != State::Searching) return;
    result = defaultUrl;
    current = State::Ended;
}

MapSearch SearchMapText(std::string_view text, MapPoint click) {
    MapSearch search(click);
    while (!text.empty() && search.state() == MapSearch::State::Searching) {
        std::size_t length = text.find('\n');
        length = length == std::string_view::npos ? text.size() : length + 1;
        if (length > kMaxMapLine) length = kMaxMapLine;
        search.Feed(text.substr(0, length));
        text.remove_prefix(length);
    }
    search.Finish();
    return search;
}

}  // namespace sorvane
