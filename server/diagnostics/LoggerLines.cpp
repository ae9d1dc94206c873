// The access, error and debug log lines, formatted on the caller's thread.
#include "server/diagnostics/LoggerLines.h"

#include <strings.h>

#include <cstdio>

#include "messages/MessageIds.h"
#include "server/diagnostics/MessageTexts.h"

namespace sorvane {
namespace {

// Request text is cut to this before it goes into a line, and a whole line (CR LF
// included) to kMaxLine.
constexpr std::size_t kMaxRequestText = 1023;
// Both limits are needed: request text is cut before it is escaped, and 1023 escaped bytes can
// grow to 4092 characters, so EndLine has to shorten the finished line again.
constexpr std::size_t kMaxLine = 1023;
constexpr std::size_t kMaxDebugText = 255;

// Where the request text stands in a line: [begin, end) between its quotes.
struct RequestSpan {
    // Offsets, not pointers, because the string may reallocate while later fields are appended.
    // The default 0, 0 means there is no request text to shorten.
    std::size_t begin = 0;
    std::size_t end = 0;
};

// Takes an unsigned char so that bytes from 0x80 up, such as those of UTF-8 text, do not count as
// negative and so below 0x20. Those bytes and the backslash pass through unchanged.
bool NeedsEscape(unsigned char c, bool blanks) { return c < 0x20 || c == 0x7f || c == '"' || (blanks && c == ' '); }

// An empty field is "-"; otherwise the escaped text.
void AppendField(std::string& out, std::string_view text, bool blanks) {
    if (text.empty()) {
        out.push_back('-');
    } else {
        AppendLogEscaped(out, text, blanks);
    }
}

// An empty text comes out as "-" within its quotes. Fields that must tell empty from absent call
// AppendLogEscaped directly instead.
void AppendQuoted(std::string& out, std::string_view text) {
    out.push_back('"');
    AppendField(out, text, false);
    out.push_back('"');
}

// The host name needs both the setting and a known name; a client whose name was not found still
// appears by its address.
std::string_view ClientOf(std::string_view host, std::string_view address, const LogSettings& settings) {
    return settings.reverseDns && !host.empty() ? host : address;
}

// Quotes keep a name such as "Ann Lee" readable as one field. A tab also brings the quotes but is
// still written as \x09, since control bytes are escaped in either form.
void AppendUser(std::string& out, std::string_view user) {
    if (user.find_first_of(" \t") != std::string_view::npos) {
        AppendQuoted(out, user);
    } else {
        AppendField(out, user, true);
    }
}

// Line ends are removed before the cut; otherwise each request would show its own CR LF as
// \x0d\x0a.
std::string_view RequestText(std::string_view requestLine) {
    while (!requestLine.empty() && (requestLine.back() == '\r' || requestLine.back() == '\n'))
        requestLine.remove_suffix(1);
    return requestLine.substr(0, kMaxRequestText);
}

// The five fields both lines begin with: client ident user [date] "request". Returns
// where the request text stands.
RequestSpan AppendRequestFields(std::string& out, std::string_view client, std::string_view user,
                                std::string_view logDate, std::string_view requestLine) {
    AppendField(out, client, true);
    out.append(" - ");
    AppendUser(out, user);
    out.append(" [");
    out.append(logDate);
    out.append("] ");
    RequestSpan span;
    // One past the current size, to skip the opening quote that AppendQuoted is about to write;
    // span.end likewise leaves out the closing quote. An empty request still gives a span of one
    // character, its "-".
    span.begin = out.size() + 1;
    AppendQuoted(out, RequestText(requestLine));
    span.end = out.size() - 1;
    return span;
}

// The start of a "\xHH" escape that a cut at `cut` would split, or `cut` itself.
std::size_t CutBeforeEscape(const std::string& line, std::size_t cut, std::size_t floor) {
    // An escape is four characters long, so only one that starts in the three characters before
    // the cut can be split by it. With an escape at 100 to 103 and a cut at 102, the search finds
    // the backslash at 100 and returns that. It does not look below `floor`, the start of the
    // request text.
    const std::size_t from = cut >= floor + 3 ? cut - 3 : floor;
    for (std::size_t i = cut; i-- > from;) {
        if (line[i] == '\\' && i + 1 < line.size() && line[i + 1] == 'x' && i + 4 > cut) return i;
    }
    return cut;
}

// Cuts a line to kMaxLine with its CR LF, never inside a "\xHH" escape, and ends it. A
// long request text gives way first, so that the status and the fields after it stay.
void EndLine(std::string& line, RequestSpan request = {}, std::string_view lineEnd = "\r\n") {
    // The line end is counted in the limit: 1021 characters are left before CR LF, 1022 before a
    // single LF.
    const std::size_t maxBody = kMaxLine - lineEnd.size();
    if (line.size() > maxBody && request.end > request.begin) {
        const std::size_t excess = line.size() - maxBody;
        // The request text is shortened only if it can give up the whole excess. For a body of
        // 1100 characters the excess is 79, so the last 79 characters of the request go, or up to
        // three more when the cut moves back before an escape. The closing quote and the later
        // fields then move up unchanged.
        if (request.end - request.begin >= excess) {
            const std::size_t cut = CutBeforeEscape(line, request.end - excess, request.begin);
            line.erase(cut, request.end - cut);
        }
    }
    // Reached still too long when there is no request span, as in debug lines, or when other
    // fields are what makes the line long. The end of the line is then cut off.
    if (line.size() > maxBody) {
        line.resize(maxBody);
        std::size_t backslash = line.rfind('\\');
        // A backslash among the last three characters may begin an escape that lost its end: "\",
        // "\x" or "\x0" is removed, while a complete "\x0a" has four characters and stays.
        if (backslash != std::string::npos && line.size() - backslash < 4) {
            std::string_view tail(line.data() + backslash, line.size() - backslash);
            if (tail.size() == 1 || tail[1] == 'x') line.resize(backslash);
        }
    }
    line.append(lineEnd);
}

void AppendNumber(std::string& out, long long value) { out.append(std::to_string(value)); }

}  // namespace

void AppendLogEscaped(std::string& out, std::string_view text, bool blanks) {
    static const char hex[] = "0123456789abcdef";
    for (char c : text) {
        unsigned char byte = static_cast<unsigned char>(c);
        if (NeedsEscape(byte, blanks)) {
            out.append("\\x");
            // The high half of the byte comes first: a quote, 0x22, becomes \x22 and a line feed,
            // 0x0a, becomes \x0a.
            out.push_back(hex[byte >> 4]);
            out.push_back(hex[byte & 0xf]);
        } else {
            out.push_back(c);
        }
    }
}

// The NCSA combined line (see the header).
std::string FormatCombinedAccessLine(const AccessLogEntry& entry, const LogSettings& settings,
                                     std::string_view logDate) {
    std::string line;
    line.reserve(200 + entry.requestLine.size() + entry.referer.size() + entry.userAgent.size());
    AppendField(line, ClientOf(entry.clientHost, entry.clientAddress, settings), true);
    line.append(" - ");
    AppendField(line, entry.userName, true);
    line.append(" [");
    line.append(logDate);
    line.append("] ");
    RequestSpan request;
    // Marks the request text between its quotes, as AppendRequestFields does, so that EndLine can
    // shorten it. That helper is not used here because it would put a user name with blanks in
    // quotes.
    request.begin = line.size() + 1;
    AppendQuoted(line, RequestText(entry.requestLine));
    request.end = line.size() - 1;
    line.push_back(' ');
    AppendNumber(line, entry.status);
    line.push_back(' ');
    if (entry.bytesSent > 0) {
        AppendNumber(line, entry.bytesSent);
    } else {
        line.push_back('-');
    }
    line.push_back(' ');
    // Referer and agent are cut to 255 characters each before escaping, so that long headers leave
    // room for the rest of the line.
    AppendQuoted(line, entry.referer.substr(0, kMaxRequestText / 4));
    line.push_back(' ');
    AppendQuoted(line, entry.userAgent.substr(0, kMaxRequestText / 4));
    EndLine(line, request, "\n");
    return line;
}

std::string FormatAccessLine(const AccessLogEntry& entry, const LogSettings& settings, std::string_view logDate) {
    if (settings.combinedFormat) return FormatCombinedAccessLine(entry, settings, logDate);
    std::string line;
    line.reserve(160 + entry.requestLine.size());
    const RequestSpan request = AppendRequestFields(
        line, ClientOf(entry.clientHost, entry.clientAddress, settings), entry.userName, logDate, entry.requestLine);
    line.push_back(' ');
    AppendNumber(line, entry.status);
    line.push_back(' ');
    AppendNumber(line, entry.bytesSent);
    line.push_back(' ');
    if (settings.accessTime && entry.elapsedMs != 0) {
        char elapsed[48];
        // Milliseconds become seconds with three decimals, padded with zeros: 1234 gives "1.234"
        // and 45 gives "0.045".
        std::snprintf(elapsed, sizeof elapsed, "%lld.%3.3lld", static_cast<long long>(entry.elapsedMs / 1000),
                      static_cast<long long>(entry.elapsedMs % 1000));
        line.append(elapsed);
    } else {
        line.push_back('-');
    }
    line.push_back(' ');
    AppendQuoted(line, entry.treeName);
    EndLine(line, request);
    return line;
}

std::string FormatErrorLine(const ErrorLogEntry& entry, const LogSettings& settings, std::string_view logDate) {
    std::string line;
    line.reserve(200 + entry.requestLine.size() + entry.detail.size());
    const RequestSpan request = AppendRequestFields(
        line, ClientOf(entry.clientHost, entry.clientAddress, settings), entry.userName, logDate, entry.requestLine);
    line.push_back(' ');
    AppendNumber(line, entry.status);
    line.push_back(' ');
    // Written without quotes, so its blanks are escaped; a raw blank would shift the fields after
    // it.
    AppendField(line, entry.referer, true);
    line.push_back(' ');
    AppendQuoted(line, entry.treeName);
    line.push_back(' ');
    // A detail that is present but empty is written as "" and an absent one as a bare -, which is
    // why AppendQuoted, with its "-" for empty text, is not used.
    if (entry.hasDetail) {
        line.push_back('"');
        AppendLogEscaped(line, entry.detail, false);
        line.push_back('"');
    } else {
        line.push_back('-');
    }
    EndLine(line, request);
    return line;
}

std::string FormatDebugLine(std::uint32_t mask, std::string_view source, std::string_view text) {
    char head[16];
    // The mask has at most eight hex digits, so with the blank and the terminator it needs ten
    // characters of the buffer.
    std::snprintf(head, sizeof head, "%8.8x ", mask);
    std::string line(head);
    if (source.empty()) {
        std::string_view caption = MessageTemplate(MSG_SERVER_CAPTION);
        AppendField(line, caption, false);
    } else {
        line.push_back('"');
        AppendLogEscaped(line, source, false);
        line.push_back('"');
    }
    line.append(" \"");
    // The 255 characters can grow to 1020 when each one is escaped, so even a cut text can make
    // EndLine shorten the line.
    AppendLogEscaped(line, text.substr(0, kMaxDebugText), false);
    line.push_back('"');
    EndLine(line);
    return line;
}

std::string HeaderLineForLog(std::string_view headerLine) {
    // The name ends at the colon or at a blank before it, so "authorization : Basic abc" is
    // recognised too and becomes "authorization: [hidden]". Without any of these characters the
    // whole line is the name.
    std::size_t nameEnd = headerLine.find_first_of(": \t");
    std::string_view name = headerLine.substr(0, nameEnd);
    auto is = [&](std::string_view credentials) {
        // Equal lengths are checked first: a longer name that merely begins the same does not
        // match, and strncasecmp stays inside the view, which need not end in a zero byte.
        return name.size() == credentials.size() && ::strncasecmp(name.data(), credentials.data(), name.size()) == 0;
    };
    if (!is("Authorization") && !is("Proxy-Authorization")) return std::string(headerLine);
    return std::string(name) + ": [hidden]";
}

}  // namespace sorvane
