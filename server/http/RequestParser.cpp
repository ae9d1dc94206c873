// The request line and header parser.
#include "server/http/RequestParser.h"

#include "messages/MessageIds.h"
#include "server/http/TextUtil.h"
#include "server/http/Url.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace sorvane {

namespace {

// Turns the bytes of a request head into a RequestHead, one line per call of RequestParser::Feed.
// Feed finds a line and checks its limits, then passes the first non-empty one to ParseRequestLine
// and later ones to TakeHeaderLine. A header waits in pendingHeader until the next header or the
// empty line shows that no continuation follows; only then does ApplyHeader store it. Credentials
// are decoded last, when the headers are complete. The phase and the pending header carry over
// between calls, so Reset must come before each further request.
bool IsBlankOrTab(char c) { return c == ' ' || c == '\t'; }

bool IsLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

std::string_view StripLineEnd(std::string_view line) {
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    return line;
}

std::string_view TrimBlanks(std::string_view text) {
    while (!text.empty() && IsBlankOrTab(text.front())) text.remove_prefix(1);
    while (!text.empty() && IsBlankOrTab(text.back())) text.remove_suffix(1);
    return text;
}

// A signed decimal number from the start of the text; reading stops at the first
// character that is not a digit ("12abc" is 12). Values beyond 32 bits are held at the
// nearest limit.
std::int32_t ReadDecimal(std::string_view text) {
    // A sign is taken only as the first character, and text without digits gives 0. The value is
    // capped after every digit, so the next multiplication cannot overflow 64 bits however many
    // digits follow: "99999999999" ends as 2147483647.
    std::size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    std::int64_t value = 0;
    // One more than the largest 32-bit value, because the negative range reaches one further:
    // "-2147483648" is kept exactly, while the positive result is cut to kLimit - 1 on return.
    constexpr std::int64_t kLimit = std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        value = value * 10 + (text[i] - '0');
        if (value > kLimit) value = kLimit;
    }
    if (negative) return static_cast<std::int32_t>(-value);
    return static_cast<std::int32_t>(std::min<std::int64_t>(value, kLimit - 1));
}

}  // namespace

bool IsCredentialHeader(std::string_view name) {
    return EqualsNoCase(name, "Authorization") || EqualsNoCase(name, "Proxy-Authorization");
}

// The first match wins when a name was sent more than once. The view points into the request's own
// entry, so it lasts only until that entry changes. An absent header and one with an empty value
// both give empty text; `found`, which may be null, tells them apart.
std::string_view FindExtraHeader(const RequestHead& request, std::string_view name,
                                 bool* found) {
    const auto count = static_cast<std::size_t>(
        std::clamp<std::int32_t>(request.extraHeaderCount, 0, kMaxExtraHeaders));
    for (std::size_t i = 0; i < count; ++i) {
        if (EqualsNoCase(request.extraHeaders[i].name, name)) {
            if (found) *found = true;
            return request.extraHeaders[i].value;
        }
    }
    if (found) *found = false;
    return {};
}

Method MethodOf(std::string_view name) {
    if (EqualsNoCase(name, "GET")) return Method::Get;
    if (EqualsNoCase(name, "POST")) return Method::Post;
    if (name == "HEAD") return Method::Head;
    return Method::Other;
}

// Empties each text by its first byte only; what follows stays in memory. WipeCredentials measures
// the texts up to their zero, so it has to run before Clear, or it finds nothing to overwrite. The
// strings of the extra headers stay too, but a count of 0 hides them.
void RequestHead::Clear() {
    method = Method::Other;
    methodName[0] = requestLine[0] = rawPath[0] = urlPath[0] = queryString[0] = protocol[0] = '\0';
    pathHasNul = false;
    simpleRequest = 0;
    accept[0] = userAgent[0] = authorization[0] = authScheme[0] = '\0';
    userName[0] = password[0] = ifModifiedSince[0] = contentType[0] = '\0';
    contentLength = 0;
    extraHeaderCount = 0;
}

// Copies only the extra headers within the clamped count. Entries beyond it keep older strings,
// which lookups do not reach because FindExtraHeader stops at the count.
void RequestHead::CopyFrom(const RequestHead& other) {
    if (&other == this) return;
    method = other.method;
    CopyField(methodName, FieldText(other.methodName));
    CopyField(requestLine, FieldText(other.requestLine));
    CopyField(rawPath, FieldText(other.rawPath));
    CopyField(urlPath, FieldText(other.urlPath));
    pathHasNul = other.pathHasNul;
    CopyField(queryString, FieldText(other.queryString));
    CopyField(protocol, FieldText(other.protocol));
    simpleRequest = other.simpleRequest;
    CopyField(accept, FieldText(other.accept));
    CopyField(userAgent, FieldText(other.userAgent));
    CopyField(authorization, FieldText(other.authorization));
    CopyField(authScheme, FieldText(other.authScheme));
    CopyField(userName, FieldText(other.userName));
    CopyField(password, FieldText(other.password));
    CopyField(ifModifiedSince, FieldText(other.ifModifiedSince));
    contentLength = other.contentLength;
    CopyField(contentType, FieldText(other.contentType));
    extraHeaderCount = std::clamp<std::int32_t>(other.extraHeaderCount, 0, kMaxExtraHeaders);
    for (std::size_t i = 0; i < static_cast<std::size_t>(extraHeaderCount); ++i) {
        extraHeaders[i].name.assign(other.extraHeaders[i].name);
        extraHeaders[i].value.assign(other.extraHeaders[i].value);
    }
}

void RequestHead::WipeCredentials() {
    ::explicit_bzero(authorization, ::strnlen(authorization, sizeof authorization));
    ::explicit_bzero(password, ::strnlen(password, sizeof password));
    authorization[0] = password[0] = '\0';
}

bool ParseRequestLine(std::string_view line, RequestHead& request, ParseFailure& failure) {
    // The line is stored and the old results are emptied before anything can fail, so a refused
    // line leaves its own text and nothing of an earlier request line. Header fields are not
    // touched here.
    CopyField(request.requestLine, line);
    request.methodName[0] = request.rawPath[0] = request.urlPath[0] = request.queryString[0] = '\0';
    request.protocol[0] = '\0';
    request.method = Method::Other;
    request.pathHasNul = false;
    request.simpleRequest = 0;

    // Every token is cut at its field and the scan goes on after the whole token, so a
    // long method or URL never spills into the next field.
    const std::size_t methodEnd = line.find(' ');
    if (methodEnd == std::string_view::npos) {
        // With no blank the whole line is taken as the method, so "GET" alone still sets
        // methodName and method before the failure is reported.
        CopyField(request.methodName, line);
        request.method = MethodOf(FieldText(request.methodName));
        failure = {MSG_NO_URL, false};
        return false;
    }
    CopyField(request.methodName, line.substr(0, methodEnd));
    request.method = MethodOf(FieldText(request.methodName));

    std::string_view rest = line.substr(methodEnd + 1);
    const std::size_t urlEnd = rest.find(' ');
    std::string_view url = rest.substr(0, urlEnd);
    // Exactly one blank separates method and URL: "GET " and "GET  /x" both arrive here with an
    // empty URL.
    if (url.empty()) {
        failure = {MSG_EMPTY_URL, false};
        return false;
    }
    // Everything after the second blank counts as protocol, further blanks included. It is taken
    // before the URL is cut below, so a long URL does not disturb it.
    if (urlEnd != std::string_view::npos) CopyField(request.protocol, rest.substr(urlEnd + 1));
    url = url.substr(0, kUrlTokenSize - 1);

    const UrlParts parts = SplitUrl(url);
    CopyField(request.queryString, parts.query);
    CopyField(request.rawPath, parts.path);
    // rawPath keeps the path as sent, while the decoding works in place on this copy. For "GET
    // /a+b%20c?x=1 HTTP/1.0" rawPath is "/a+b%20c", urlPath becomes "/a b c" and queryString is
    // "x=1".
    CopyField(request.urlPath, FieldText(request.rawPath));
    // Must come before the unescaping: a plus sent as %2B is decoded afterwards and so remains a
    // plus.
    PlusToBlank(request.urlPath);
    // The decoded length is needed for the NUL search, since a search by string length would stop
    // at the very NUL it looks for.
    const std::size_t decoded = UnescapeUrl(request.urlPath);
    // A decoded NUL names one thing to the checks and another to the file system.
    request.pathHasNul = std::memchr(request.urlPath, '\0', decoded) != nullptr;

    // Only the first character of the protocol decides. "GET /x" has none and is a simple request,
    // which makes Feed finish without reading headers.
    request.simpleRequest = IsLetter(request.protocol[0]) ? 0 : 1;
    return true;
}

// A repeated header replaces the earlier value in the single fields, is joined to it for Accept,
// and gets an entry of its own among the extra headers. Text without a colon is ignored.
void ApplyHeader(std::string_view header, RequestHead& request) {
    const std::size_t colon = header.find(':');
    if (colon == std::string_view::npos) return;
    const std::string_view name = header.substr(0, colon);
    std::string_view value = header.substr(colon + 1);
    while (!value.empty() && (value.front() == ':' || IsBlankOrTab(value.front()))) {
        value.remove_prefix(1);
    }
    value = TrimBlanks(value);

    if (EqualsNoCase(name, "Content-type")) {
        // Only the first word is kept, so "a/b c" is stored as "a/b".
        std::size_t wordEnd = 0;
        while (wordEnd < value.size() && !IsBlankOrTab(value[wordEnd])) ++wordEnd;
        CopyField(request.contentType, value.substr(0, wordEnd));
    } else if (EqualsNoCase(name, "Authorization")) {
        CopyField(request.authorization, value);
    } else if (EqualsNoCase(name, "If-Modified-Since")) {
        CopyField(request.ifModifiedSince, value);
    } else if (EqualsNoCase(name, "Content-length")) {
        request.contentLength = ReadDecimal(value);
    } else if (EqualsNoCase(name, "Accept")) {
        // Two headers "Accept: a/b" and "Accept: c/d" give "a/b, c/d". Because this appends,
        // accept must be empty when a new request starts.
        if (request.accept[0] != '\0') AppendField(request.accept, ", ");
        AppendField(request.accept, value);
    } else if (EqualsNoCase(name, "User-Agent")) {
        CopyField(request.userAgent, value);
    } else if (request.extraHeaderCount >= 0 &&
               static_cast<std::size_t>(request.extraHeaderCount) < kMaxExtraHeaders) {
        ExtraHeader& entry = request.extraHeaders[static_cast<std::size_t>(request.extraHeaderCount)];
        entry.name.assign(name);
        entry.value.assign(value);
        // Counted only after both strings are filled, so the entries below the count are complete.
        ++request.extraHeaderCount;
    }
    // Headers past the hundredth extra one are dropped.
}

// Works on the stored authorization text: "Basic YTpi" gives authScheme "Basic" and, from the
// decoded "a:b", userName "a" and password "b". Decoded text without a colon is all user name and
// leaves the password empty.
bool DecodeAuthorizationHeader(RequestHead& request, ParseFailure& failure) {
    const std::string_view value = FieldText(request.authorization);
    const std::size_t schemeEnd = value.find(' ');
    // Set before any failure is reported, because the MSG_AUTHORIZATION_SCHEME detail takes
    // authScheme as its insert.
    CopyField(request.authScheme, value.substr(0, schemeEnd));
    request.userName[0] = request.password[0] = '\0';
    if (schemeEnd == std::string_view::npos) {
        failure = {MSG_AUTHORIZATION_NO_SCHEME, false};
        return false;
    }
    std::string_view credentials = value.substr(schemeEnd + 1);
    while (!credentials.empty() && IsBlankOrTab(credentials.front())) credentials.remove_prefix(1);
    if (!EqualsNoCase(FieldText(request.authScheme), "Basic")) {
        failure = {MSG_AUTHORIZATION_SCHEME, true};
        return false;
    }

    // Holds the password in clear, so it is overwritten before returning, with a call the compiler
    // may not drop as a useless store. The views `text` and `secret` point into it; the copies
    // into the request must therefore come before the wipe.
    char decoded[kPathSize];
    const std::size_t length = Base64Decode(credentials, std::span<char>(decoded, sizeof decoded));
    const std::string_view text(decoded, std::min(length, sizeof decoded - 1));
    const std::size_t colon = text.find(':');
    CopyField(request.userName, text.substr(0, colon));
    if (colon != std::string_view::npos) {
        std::string_view secret = text.substr(colon + 1);
        while (!secret.empty() && (secret.front() == ':' || IsBlankOrTab(secret.front()))) {
            secret.remove_prefix(1);
        }
        CopyField(request.password, secret);
    }
    ::explicit_bzero(decoded, sizeof decoded);
    return true;
}

// Resets the parser's state but not the RequestHead. The caller has to clear that itself, or
// Accept texts and extra headers would add to those of the request before. The bytes of
// pendingHeader may stay, as a length of 0 means nothing is pending.
void RequestParser::Reset() {
    phase = Phase::RequestLine;
    headBytes = 0;
    lastFailure = {};
    pendingLength = 0;
    pendingNameLength = 0;
    pendingHidden = false;
}

// A header still pending is dropped, not applied. The step returned carries no line.
ParseStep RequestParser::Fail(std::uint32_t detailMessage, std::size_t consumed) {
    lastFailure = {detailMessage, false};
    phase = Phase::Done;
    pendingLength = 0;
    return {ParseEvent::BadRequest, consumed, {}, {}};
}

ParseStep RequestParser::Feed(std::span<const char> input, bool endOfInput,
                              RequestHead& request) {
    std::size_t skipped = 0;   // empty lines before the request line
    for (;;) {
        // Once finished, a further call uses up nothing and reports HeadersDone, even if the end
        // was a BadRequest; the reason is still in failure().
        if (phase == Phase::Done) return {ParseEvent::HeadersDone, skipped, {}, {}};

        const std::span<const char> rest = input.subspan(skipped);
        // The search stops at the longest line allowed, so an LF further on counts as not found
        // and the line is refused as too long.
        const std::size_t window = std::min(rest.size(), kMaxLineLength);
        const void* lf = window != 0 ? std::memchr(rest.data(), '\n', window) : nullptr;
        std::size_t lineLength = 0;
        if (lf != nullptr) {
            lineLength = static_cast<std::size_t>(static_cast<const char*>(lf) - rest.data()) + 1;
        } else if (rest.size() >= kMaxLineLength) {
            // Keep what fits of an over-long request line for the log.
            if (phase == Phase::RequestLine) {
                CopyField(request.requestLine,
                          StripLineEnd(std::string_view(rest.data(), kLineBufferSize - 1)));
            }
            return Fail(0, skipped);
        } else if (endOfInput && !rest.empty()) {
            lineLength = rest.size();
        } else {
            // Skipped empty lines are reported as consumed and are already in headBytes; feeding
            // them again would count them twice. For CR LF and "GET", 2 bytes are consumed and
            // "GET" must be fed again with more. An empty input at endOfInput also ends here, so
            // the caller must notice that end itself.
            return {ParseEvent::NeedMore, skipped, {}, {}};
        }

        // Skipped empty lines count too, so an endless run of them also reaches the limit.
        if (headBytes + lineLength > kMaxHeadLength) return Fail(0, skipped);
        headBytes += lineLength;
        const std::size_t consumed = skipped + lineLength;
        const std::string_view line = StripLineEnd(std::string_view(rest.data(), lineLength));
        if (line.find('\0') != std::string_view::npos) return Fail(0, consumed);

        if (phase == Phase::Headers) return TakeHeaderLine(line, consumed, request);

        if (line.empty()) {
            skipped = consumed;
            continue;
        }
        if (!ParseRequestLine(line, request, lastFailure)) {
            phase = Phase::Done;
            return {ParseEvent::BadRequest, consumed, line, {}};
        }
        // A simple request is finished at once, and bytes after its line are left unconsumed in
        // the input.
        phase = request.simpleRequest ? Phase::Done : Phase::Headers;
        return {ParseEvent::RequestLine, consumed, line, {}};
    }
}

ParseStep RequestParser::TakeHeaderLine(std::string_view line, std::size_t consumed,
                                        RequestHead& request) {
    if (line.empty()) {
        // Must precede the credentials check, since Authorization may be the last header and still
        // be pending.
        ApplyPendingHeader(request);
        phase = Phase::Done;
        if (request.authorization[0] != '\0' &&
            !DecodeAuthorizationHeader(request, lastFailure)) {
            return {ParseEvent::BadRequest, consumed, line, {}};
        }
        return {ParseEvent::HeadersDone, consumed, line, {}};
    }

    if (IsBlankOrTab(line.front())) {
        if (pendingLength == 0) return Fail(0, consumed);
        const std::string_view more = TrimBlanks(line);
        // There must be room for the joining blank; this also keeps `room` from going below zero.
        // "Authorization: Basic" followed by a tab and "YTpi" becomes "Authorization: Basic YTpi".
        // Text that no longer fits is dropped without an error.
        if (!more.empty() && pendingLength + 1 < sizeof pendingHeader) {
            pendingHeader[pendingLength++] = ' ';
            const std::size_t room = sizeof pendingHeader - 1 - pendingLength;
            const std::size_t taken = std::min(room, more.size());
            std::memcpy(pendingHeader + pendingLength, more.data(), taken);
            pendingLength += taken;
        }
        // A continuation line does not contain the header's name, so the view points into
        // pendingHeader. It must be used before the next Feed, which may overwrite that buffer.
        const std::string_view hidden =
            pendingHidden ? std::string_view(pendingHeader, pendingNameLength) : std::string_view();
        return {ParseEvent::HeaderLine, consumed, line, hidden};
    }

    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return Fail(0, consumed);
    // The earlier header has to be applied first, because the new one is copied over it in the
    // same buffer.
    ApplyPendingHeader(request);
    pendingLength = std::min(line.size(), sizeof pendingHeader - 1);
    std::memcpy(pendingHeader, line.data(), pendingLength);
    pendingNameLength = std::min(colon, pendingLength);
    // Remembered with the header, so its continuation lines are hidden as well.
    pendingHidden = IsCredentialHeader(line.substr(0, colon));
    const std::string_view hidden =
        pendingHidden ? std::string_view(pendingHeader, pendingNameLength) : std::string_view();
    return {ParseEvent::HeaderLine, consumed, line, hidden};
}

// Does nothing when no header is pending, as before the first header or in a head without any.
// Zeroing the length keeps a header from being applied twice.
void RequestParser::ApplyPendingHeader(RequestHead& request) {
    if (pendingLength == 0) return;
    ApplyHeader(std::string_view(pendingHeader, pendingLength), request);
    pendingLength = 0;
    pendingNameLength = 0;
    pendingHidden = false;
}

}  // namespace sorvane
