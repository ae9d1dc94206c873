// The header block of a CGI program's output.
#include "server/ext/CgiOutput.h"
#include "server/http/TextUtil.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace sorvane {
namespace {

// Reads the header block that a CGI program writes ahead of its body and sorts the result into a
// plain reply, a local redirect, a remote redirect or an error. ParseCgiOutput takes one line at a
// time, keeps the fields it knows apart from the rest and lets IsRemoteLocation choose the kind of
// redirect. CgiHeaderBlockLength walks the same lines only to find where the body starts. The
// remaining functions judge a script's file name or the first bytes of its output. No state is
// kept between calls.
bool IsWhite(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

// A header name's characters: the token characters of HTTP.
bool IsTokenChar(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool IsToken(std::string_view name) {
    return !name.empty() && std::all_of(name.begin(), name.end(), IsTokenChar);
}

std::string_view TrimEnd(std::string_view text, std::string_view extra = {}) {
    while (!text.empty() && (IsWhite(text.back()) || extra.find(text.back()) != std::string_view::npos)) {
        text.remove_suffix(1);
    }
    return text;
}

// The number atoi would read, held within an int.
int StatusNumber(std::string_view text) {
    // strtol needs a terminated string and a view has no terminator, so at most 31 characters are
    // copied. Text without a leading number gives 0.
    char digits[32];
    const std::size_t length = std::min(text.size(), sizeof digits - 1);
    std::memcpy(digits, text.data(), length);
    digits[length] = '\0';
    errno = 0;
    const long value = std::strtol(digits, nullptr, 10);
    if (value > INT_MAX) return INT_MAX;
    if (value < INT_MIN) return INT_MIN;
    return static_cast<int>(value);
}

}  // namespace

CgiOutputHead ParseCgiOutput(std::span<const char> output) {
    CgiOutputHead head;
    // Starts at the full size and loses each line as it is consumed. For "A: b\r\n\r\nhi" it goes
    // from 10 to 4 and then to 2, the length of "hi". After an early return the count is only
    // partial.
    head.bodyLength = output.size();
    bool redirect = false;
    std::string_view rest(output.data(), output.size());
    // Output that is empty, or that stops right after a complete header line, leaves the loop
    // normally and is not an error.
    for (std::size_t lines = 0; lines < kMaxCgiHeaderLines && !rest.empty(); ++lines) {
        const std::size_t lf = rest.find('\n');
        if (lf == std::string_view::npos) return head;   // outcome stays an error
        std::string_view line = rest.substr(0, lf);
        rest.remove_prefix(lf + 1);
        head.bodyLength -= lf + 1;

        while (!line.empty() && IsWhite(line.front())) line.remove_prefix(1);
        if (line.empty()) break;   // the blank line ends the block

        // A CR anywhere but before the LF, or a NUL, would end or cut the line
        // differently for the client than here: no such header block is answered.
        const std::string_view content = !line.empty() && line.back() == '\r' ? line.substr(0, line.size() - 1) : line;
        // The explicit length 2 matters: built from the literal alone, the view would stop at the
        // NUL and never search for it.
        if (content.find_first_of(std::string_view("\r\0", 2)) != std::string_view::npos) return head;
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) return head;
        const std::string_view name = line.substr(0, colon);
        if (!IsToken(name)) return head;
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && IsWhite(value.front())) value.remove_prefix(1);

        if (EqualsNoCase(name, "Content-type")) {
            value = TrimEnd(value);
            head.contentType.assign(value.substr(0, kMaxCgiValue));
        } else if (EqualsNoCase(name, "Location") || EqualsNoCase(name, "URI")) {
            if (EqualsNoCase(name, "URI")) {
                if (!value.empty() && value.front() == '<') value.remove_prefix(1);
                value = TrimEnd(value, ">");
            } else {
                value = TrimEnd(value);
            }
            // An overlong target is an error rather than being cut like a content type, since a
            // shortened location would name a different place.
            if (value.size() > kMaxCgiValue) return head;
            head.location.assign(value);
            redirect = true;
        } else if (EqualsNoCase(name, "Status")) {
            // "404 Not Found" splits at the first blank into 404 and "Not Found". Without a blank
            // the whole value goes to StatusNumber, which stops at a trailing CR, and the text
            // stays empty.
            const std::size_t blank = value.find(' ');
            head.statusCode = StatusNumber(value.substr(0, blank));
            const std::string_view text =
                blank == std::string_view::npos ? std::string_view() : TrimEnd(value.substr(blank + 1));
            head.statusText.assign(text.substr(0, kMaxCgiStatusText));
        } else if (head.extraHeaders.size() < kMaxCgiHeaderLines) {
            head.extraHeaders.push_back({std::string(name), std::string(TrimEnd(value))});
        }
    }
    if (!redirect) {
        head.outcome = kCgiReply;
    } else {
        head.outcome = IsRemoteLocation(head.location) ? kCgiRemoteRedirect : kCgiLocalRedirect;
    }
    return head;
}

std::size_t CgiHeaderBlockLength(std::span<const char> output) {
    const std::string_view text(output.data(), output.size());
    std::size_t at = 0;
    for (std::size_t lines = 0; lines < kMaxCgiHeaderLines; ++lines) {
        const std::size_t lf = text.find('\n', at);
        // A line without its line feed means the block is still incomplete, and 0 says so. A
        // complete block never gives 0, because its blank line is counted in the length.
        if (lf == std::string_view::npos) return 0;
        const std::string_view line = text.substr(at, lf - at);
        at = lf + 1;
        if (std::all_of(line.begin(), line.end(), IsWhite)) return at;
    }
    return at;
}

bool IsRemoteLocation(std::string_view location) {
    if (!location.empty() && location.front() == '/') return false;
    const std::size_t colon = location.find(':');
    if (colon == std::string_view::npos || colon < 2) return false;
    return location.substr(0, colon).find('\\') == std::string_view::npos;
}

std::string_view ScriptFileName(std::string_view physicalPath) {
    std::size_t cut = physicalPath.rfind('/');
    // Backslashes are considered only when the path has no '/'. With neither, the whole path is
    // the file name.
    if (cut == std::string_view::npos) cut = physicalPath.rfind('\\');
    return cut == std::string_view::npos ? physicalPath : physicalPath.substr(cut + 1);
}

bool IsNonParsedOutput(std::string_view scriptFileName, std::span<const char> output) {
    // The size check comes first because the view reads eight bytes whatever the span holds.
    if (output.size() >= 8 && EqualsNoCase(std::string_view(output.data(), 8), "HTTP/1.0")) return true;
    return scriptFileName.size() >= 4 && EqualsNoCase(scriptFileName.substr(0, 4), "nph-");
}

}  // namespace sorvane
