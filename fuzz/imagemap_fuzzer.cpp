// Fuzzes the image map reader and its shape tests. The input's first line is the click
// query, the rest the map file. Checked: a click point and a coordinate list read back the
// same when written out again; a line never holds more than its limit of points; a found
// URL is one word; every shape keeps the symmetries of its geometry (an ellipse and a
// circle mirror about their centre, a rectangle is the polygon through its corners, a
// polygon does not depend on where its list of points starts or on its direction).
#include "fuzz/FuzzSupport.h"
#include "server/ext/ImageMap.h"

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

namespace {

using namespace sorvane;
using fuzz::Require;

std::string Describe(const std::vector<MapPoint>& points, MapPoint click) {
    std::string text = "click " + std::to_string(click.x) + "," + std::to_string(click.y) + " points";
    for (const MapPoint& p : points) text += " " + std::to_string(p.x) + "," + std::to_string(p.y);
    return text;
}

bool FitsInt32(std::int64_t value) { return value >= INT32_MIN && value <= INT32_MAX; }

void CheckClickPoint(std::string_view query) {
    const std::optional<MapPoint> click = ParseClickPoint(query);
    if (!click) return;
    Require(query.find(',') != std::string_view::npos, "a click point read from a query without ','", query);
    const std::string written = "?" + std::to_string(click->x) + "," + std::to_string(click->y);
    const std::optional<MapPoint> again = ParseClickPoint(written);
    Require(again && *again == *click, "a click point does not read back as written", written);
}

void CheckCoordinates(std::string_view line, std::vector<MapPoint>& points) {
    if (!ReadMapCoordinates(line, points)) return;
    Require(points.size() <= kMaxMapPoints, "a line holds more points than its limit");
    std::string written;
    for (const MapPoint& p : points) written += std::to_string(p.x) + "," + std::to_string(p.y) + " ";
    std::vector<MapPoint> again;
    Require(ReadMapCoordinates(written, again) && again == points, "a coordinate list does not read back",
            written);
}

void CheckShapes(const std::vector<MapPoint>& points, MapPoint click) {
    if (points.size() >= 2) {
        std::int64_t left = points[0].x, top = points[0].y, right = points[1].x, bottom = points[1].y;
        if (right < left) {
            std::swap(left, right);
            std::swap(top, bottom);
        }
        const bool inRect = RectContains(points, click);
        Require(inRect == (left <= click.x && click.x < right && top <= click.y && click.y < bottom),
                "rect disagrees with its corners", Describe(points, click));

        // A rectangle that is not empty is the polygon through its four corners.
        if (left < right && top < bottom) {
            const std::vector<MapPoint> corners = {
                {static_cast<std::int32_t>(left), static_cast<std::int32_t>(top)},
                {static_cast<std::int32_t>(right), static_cast<std::int32_t>(top)},
                {static_cast<std::int32_t>(right), static_cast<std::int32_t>(bottom)},
                {static_cast<std::int32_t>(left), static_cast<std::int32_t>(bottom)},
            };
            Require(PolygonContains(corners, click) == inRect, "rect and its polygon disagree",
                    Describe(points, click));
        }

        // The ellipse lies inside its box and mirrors about the box's centre lines.
        const bool inEllipse = EllipseContains(points, click);
        if (inEllipse) {
            Require(inRect, "an ellipse holds a point outside its box", Describe(points, click));
            const std::int64_t mirrorX = left + right - 1 - click.x;
            const std::int64_t mirrorY = top + bottom - 1 - click.y;
            Require(EllipseContains(points, {static_cast<std::int32_t>(mirrorX), click.y}),
                    "an ellipse is not symmetric left to right", Describe(points, click));
            Require(EllipseContains(points, {click.x, static_cast<std::int32_t>(mirrorY)}),
                    "an ellipse is not symmetric top to bottom", Describe(points, click));
        }

        // A circle holds a point and its mirror image through the centre alike.
        const std::int64_t mirrorX = 2 * std::int64_t{points[0].x} - click.x;
        const std::int64_t mirrorY = 2 * std::int64_t{points[0].y} - click.y;
        if (FitsInt32(mirrorX) && FitsInt32(mirrorY)) {
            const MapPoint mirror{static_cast<std::int32_t>(mirrorX), static_cast<std::int32_t>(mirrorY)};
            Require(CircleContains(points, click) == CircleContains(points, mirror),
                    "a circle is not symmetric about its centre", Describe(points, click));
        }
        Require(CircleContains(points, points[1]), "a circle does not hold its own rim point",
                Describe(points, click));
    }

    if (points.size() >= 3) {
        const bool inPolygon = PolygonContains(points, click);
        std::vector<MapPoint> turned(points.rbegin(), points.rend());
        Require(PolygonContains(turned, click) == inPolygon, "a polygon depends on its direction",
                Describe(points, click));
        std::rotate(turned.begin(), turned.begin() + 1, turned.end());
        Require(PolygonContains(turned, click) == inPolygon, "a polygon depends on its first point",
                Describe(points, click));
    }
}

void CheckUrl(const MapSearch& search, std::string_view map) {
    const std::string& url = search.url();
    Require(url.size() <= kMaxMapLine, "a URL longer than a map line");
    for (char c : url) {
        Require(!std::isspace(static_cast<unsigned char>(c)), "a URL holds white space", url);
    }
    if (search.state() == MapSearch::State::Found) {
        Require(!url.empty(), "a region was found without a URL");
        Require(map.find(url) != std::string_view::npos, "a URL that the map does not hold", url);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 64 * 1024) return 0;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t firstEnd = input.find('\n');
    const std::string_view query = input.substr(0, firstEnd);
    const std::string_view map = firstEnd == std::string_view::npos ? std::string_view() : input.substr(firstEnd + 1);

    CheckClickPoint(query);
    const MapPoint click = ParseClickPoint(query).value_or(MapPoint{});

    // Each line as the search reads it, with the shape tests over its points.
    std::vector<MapPoint> points;
    std::string_view rest = map;
    std::size_t lines = 0;
    while (!rest.empty() && lines++ < 200) {
        std::size_t length = rest.find('\n');
        length = std::min(length == std::string_view::npos ? rest.size() : length + 1, kMaxMapLine);
        const std::string_view line = rest.substr(0, length);
        rest.remove_prefix(length);
        CheckCoordinates(line, points);
        CheckShapes(points, click);
    }

    const MapSearch search = SearchMapText(map, click);
    Require(search.state() != MapSearch::State::Searching, "the search is still going after the map ended");
    CheckUrl(search, map);

    // A map saved with CR LF line ends gives the same answer (lines kept short of the
    // cut, where the CR would move a character into the next piece).
    if (map.size() < kMaxMapLine) {
        const MapSearch crlf = SearchMapText(fuzz::WithCrLf(map), click);
        Require(crlf.state() == search.state() && crlf.url() == search.url(),
                "a map answers otherwise with CR LF line ends", search.url() + " | " + crlf.url());
    }
    return 0;
}
