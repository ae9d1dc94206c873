// Server-side image maps: the click point of the query, the map file's lines and the
// region shapes, as pure functions. Reading the file and answering the request are in
// ImageMapHandler.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sorvane {

// One point of a click or of a map line. Map coordinates are read as 32-bit numbers (a
// number beyond the range stands at its limit); every sum over them is taken wider, so
// no coordinate can overflow a test.
struct MapPoint {
    std::int32_t x = 0;
    std::int32_t y = 0;
    friend bool operator==(const MapPoint&, const MapPoint&) = default;
};

// The click point of a map request's query ("?120,45" or ";120,45"): x is the decimal
// number after the delimiter, y the decimal number after the first ','. Nothing when the
// query has no ',', when either is not a number, or when a number does not fit in 32 bits.
std::optional<MapPoint> ParseClickPoint(std::string_view queryString);

// A line holds at most this many points; a line with more is refused like a point
// without y.
inline constexpr std::size_t kMaxMapPoints = 100;
// The longest map line read as one; a longer line is read as several.
inline constexpr std::size_t kMaxMapLine = 4095;

// Reads the coordinate list of a map line: numbers as strtol with base 0 reads them
// (decimal, "0x" hexadecimal, leading "0" octal), any character before a number passed
// over, exactly one character between x and y. Returns false when a point has an x but
// no y, or when the line holds more than kMaxMapPoints points.
bool ReadMapCoordinates(std::string_view text, std::vector<MapPoint>& points);

// A number as strtol with base 0 reads it in the C locale: white space, a sign, then
// "0x" and hexadecimal digits, "0" and octal digits, or decimal digits; a magnitude
// beyond a long's gives LONG_MAX or LONG_MIN. `used` is the count of characters read,
// 0 when no number stands there. Reads the text only, with no zero byte after it, and
// without the C library's locale calls, which took a quarter of a click's time.
long ReadLong(std::string_view text, std::size_t& used);

// The shapes of a map line. A shape with fewer points than its test needs contains
// nothing; points beyond the first two are ignored except by the polygon.
//
// "rect": two opposite corners; after the corner exchange (when right < left the two
// corners change places; nothing else is reordered) left <= x < right, top <= y < bottom.
bool RectContains(const std::vector<MapPoint>& points, MapPoint click);
// "circle": centre and a point on the rim; the rim is inside.
bool CircleContains(const std::vector<MapPoint>& points, MapPoint click);
// "ellipse": the ellipse inscribed in the box of two opposite corners (corner exchange as
// for "rect"; a box whose bottom lies above its top is empty), by the pixel-centre test
// ((x + 0.5 - cx) / rx)^2 + ((y + 0.5 - cy) / ry)^2 <= 1.
bool EllipseContains(const std::vector<MapPoint>& points, MapPoint click);
// "poly": at least three points; the pixel centre (x + 0.5, y + 0.5) is inside the closed
// polygon by the even-odd rule.
bool PolygonContains(const std::vector<MapPoint>& points, MapPoint click);

// Looks for the region of one click, fed the map file's lines in order.
class MapSearch {
public:
    enum class State {
        Searching,   // more lines are wanted
        Found,       // a region holds the click: url() is its URL
        BadPoint,    // a line holds a point without y, or too many points
        Ended,       // the file ended with no region holding the click: url() is the
                     // last "default" URL, empty when there was none
    };

    explicit MapSearch(MapPoint click) : click(click) {}

    // One line of the map file as read (its LF, if any, included). Returns the state
    // after it; once it is not Searching, further lines change nothing.
    State Feed(std::string_view line);

    // The file has ended: a search still going becomes Ended.
    void Finish();

    State state() const { return current; }
    // The region's URL when Found, the default URL when Ended.
    const std::string& url() const { return result; }

private:
    MapPoint click;
    State current = State::Searching;
    std::string defaultUrl;
    std::string result;
    std::vector<MapPoint> points;
};

// Runs a whole map text through MapSearch, cut into lines as the file reader cuts them
// (at each LF, and after kMaxMapLine characters of a longer line).
MapSearch SearchMapText(std::string_view text, MapPoint click);

}  // namespace sorvane
