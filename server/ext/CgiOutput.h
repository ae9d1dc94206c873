// The reply a CGI program left in its output file: the header block it wrote before its
// body, read into a content type, a location, a status and the headers passed on.
#pragma once

#include "server/ext/CgiEnvironment.h"

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace sorvane {

// How the output is to be answered.
inline constexpr int kCgiOutputError = -1;      // no header block: no LF, a line without ':',
                                                // a name that is no token, a lone CR or a NUL
inline constexpr int kCgiLocalRedirect = 1;     // a Location or URI on this server
inline constexpr int kCgiReply = 2;             // headers and a body
inline constexpr int kCgiRemoteRedirect = 3;    // a Location or URI with a scheme

inline constexpr std::size_t kMaxCgiHeaderLines = 100;
inline constexpr std::size_t kMaxCgiValue = 4095;       // content type, location
inline constexpr std::size_t kMaxCgiStatusText = 255;

struct CgiOutputHead {
    int outcome = kCgiOutputError;
    std::string contentType;            // empty: none given
    std::string location;               // of the last Location or URI line
    int statusCode = 0;                 // 0: none given ("200 Ok")
    std::string statusText;
    std::vector<CgiHeader> extraHeaders;   // every other header, as the program spelled it
    std::size_t bodyLength = 0;         // the body is the last bodyLength bytes
};

// Reads the header block: lines ended by LF (a CR before it trimmed), ending at the first
// line of nothing but white space, at the end of the output, or after 100 lines (the rest
// is body). A line with a CR that does not end it, a NUL, or a name that is no HTTP token
// makes the whole block an error. A later Location, URI or Content-type replaces an earlier one. A location
// longer than 4095 characters is refused as an error, never cut; a content type is cut
// at 4095 characters and a status text at 255.
CgiOutputHead ParseCgiOutput(std::span<const char> output);

// The length of the header block at the start of output that is still coming in: up to
// and including its blank line, or its 100th line; 0 while neither has come yet.
std::size_t CgiHeaderBlockLength(std::span<const char> output);

// A location is remote when at least two characters stand before its first ':' and none
// of them is '\'; one that begins with '/' is always a URL of this server.
bool IsRemoteLocation(std::string_view location);

// The script's file name: the part of the path after its last '/', else after its last
// '\', else the whole path.
std::string_view ScriptFileName(std::string_view physicalPath);

// Output passed through as it stands: it begins with "HTTP/1.0" in any case, or the
// script's file name begins with "nph-" in any case.
bool IsNonParsedOutput(std::string_view scriptFileName, std::span<const char> output);

}  // namespace sorvane
