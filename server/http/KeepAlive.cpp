// The keep-alive and HTTP/1.1 rules of a request head.
#include "server/http/KeepAlive.h"

#include "server/http/Fields.h"
#include "server/http/TextUtil.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace sorvane {

namespace {

// Answers yes-or-no questions about a parsed request head: its HTTP/1.x version, whether the
// connection may stay open, whether Host is absent and whether the client expects a 100 answer.
// The version in the protocol field is settled first, and the extra headers are looked at after
// that. Nothing here changes the head or keeps state, so the questions may be asked in any order
// once the head is filled.
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

std::string_view Trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// The minor version of an "HTTP/1.<minor>" protocol token, or -1 for anything else.
int Http1Minor(std::string_view protocol) {
    constexpr std::string_view prefix = "HTTP/1.";
    if (protocol.substr(0, prefix.size()) != prefix) return -1;
    const std::string_view minor = protocol.substr(prefix.size());
    // At most three digits, so the value stays within 999; "HTTP/1." with nothing after it is
    // refused, and "HTTP/1.12" gives 12.
    if (minor.empty() || minor.size() > 3) return -1;
    int value = 0;
    for (const char c : minor) {
        if (!IsDigit(c)) return -1;
        value = value * 10 + (c - '0');
    }
    return value;
}

struct ConnectionTokens {
    bool close = false;
    bool keepAlive = false;
};

// The tokens of every Connection header, compared without regard to case.
ConnectionTokens TokensOf(const RequestHead& request) {
    ConnectionTokens tokens;
    // A negative count becomes 0 first, as the unsigned cast would turn it into a huge one.
    const auto count = static_cast<std::size_t>(request.extraHeaderCount < 0 ? 0 : request.extraHeaderCount);
    for (std::size_t i = 0; i < count && i < kMaxExtraHeaders; ++i) {
        const ExtraHeader& header = request.extraHeaders[i];
        if (!EqualsNoCase(header.name, "Connection")) continue;
        std::string_view rest = header.value;
        while (!rest.empty()) {
            const std::size_t comma = rest.find(',');
            // With no comma left, substr takes the whole rest. "close, Keep-Alive" sets both
            // flags, and KeepAliveAsked lets close win.
            const std::string_view token = Trimmed(rest.substr(0, comma));
            if (EqualsNoCase(token, "close")) tokens.close = true;
            if (EqualsNoCase(token, "keep-alive")) tokens.keepAlive = true;
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
    }
    return tokens;
}

}  // namespace

bool IsHttp11OrLater(const RequestHead& request) {
    // Http1Minor's -1 for another protocol, "HTTP/2.0" say, fails this test too.
    return !request.simpleRequest && Http1Minor(FieldText(request.protocol)) >= 1;
}

bool KeepAliveAsked(const RequestHead& request) {
    if (request.simpleRequest) return false;
    const int minor = Http1Minor(FieldText(request.protocol));
    if (minor < 0) return false;
    bool transferCoded = false;
    FindExtraHeader(request, "Transfer-Encoding", &transferCoded);
    // The presence of Transfer-Encoding alone counts, whatever coding it names.
    if (request.contentLength != 0 || transferCoded) return false;
    // Headers past the last extra one were dropped, a "Connection: close" perhaps.
    if (request.extraHeaderCount >= static_cast<std::int32_t>(kMaxExtraHeaders)) return false;
    const ConnectionTokens tokens = TokensOf(request);
    if (tokens.close) return false;
    return minor >= 1 || tokens.keepAlive;
}

bool HostMissing(const RequestHead& request) {
    if (!IsHttp11OrLater(request)) return false;
    if (request.extraHeaderCount >= static_cast<std::int32_t>(kMaxExtraHeaders)) return false;
    bool found = false;
    FindExtraHeader(request, "Host", &found);
    return !found;
}

bool ExpectsContinue(const RequestHead& request) {
    if (!IsHttp11OrLater(request)) return false;
    // An absent Expect gives an empty view, which does not match.
    return EqualsNoCase(Trimmed(FindExtraHeader(request, "Expect")), "100-continue");
}

}  // namespace sorvane
