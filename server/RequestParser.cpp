// The request line and header parser.
#include "server/RequestParser.h"

#include "messages/MessageIds.h"
#include "server/TextUtil.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace sorvane {

namespace {

bool IsBlankOrTab(char c) { return c == ' ' || c == '\t'; }

// ASCII letters only, whatever the locale is.
bool IsLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Removes a whole run of CR and LF, so lines ended by LF alone and by CR LF give the same text.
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
    std::size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    std::int64_t value = 0;
    // One more than the largest 32-bit value, so that -2147483648 can still be reached. Holding
    // the value here after each digit also keeps the 64-bit multiplication from overflowing on
    // long digit runs.
    constexpr std::int64_t kLimit = std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        value = value * 10 + (text[i] - '0');
        if (value > kLimit) value = kLimit;
    }
    if (negative) return static_cast<std::int32_t>(-value);
    // The positive side ends one lower: "2147483648" gives 2147483647.
    return static_cast<std::int32_t>(std::min<std::int64_t>(value, kLimit - 1));
}

}  // namespace

bool IsCredentialHeader(std::string_view name) {
    return EqualsNoCase(name, "Authorization") || EqualsNoCase(name, "Proxy-Authorization");
}

// Returns the first match when a header was sent twice. The view points into the context's entry
// and is good only until that entry is assigned again. `found`, which may be null, tells a missing
// header from one with an empty value.
std::string_view FindExtraHeader(const RequestContext& context, std::string_view name,
                                 bool* found) {
    // Entries past the count can still hold strings of an earlier request, so the search must stop
    // at the count.
    const auto count = static_cast<std::size_t>(
        std::clamp<std::int32_t>(context.extraHeaderCount, 0, kMaxExtraHeaders));
    for (std::size_t i = 0; i < count; ++i) {
        if (EqualsNoCase(context.extraHeaders[i].name, name)) {
            if (found) *found = true;
            return context.extraHeaders[i].value;
        }
    }
    if (found) *found = false;
    return {};
}

// Splits the line at its first two blanks. "GET /a%20b;x?y HTTP/1.0" gives method "GET", urlPath
// "/a b", queryString ";x?y" and protocol "HTTP/1.0". On false, `failure` names the reason and the
// fields filled so far keep their text.
bool ParseRequestLine(std::string_view line, RequestContext& context, ParseFailure& failure) {
    // Stored before the checks, so a refused line is still available to the caller.
    CopyField(context.requestLine, line);
    context.method[0] = context.urlPath[0] = context.queryString[0] = '\0';
    context.protocol[0] = '\0';
    context.simpleRequest = 0;

    // Every token is cut at its field and the scan goes on after the whole token, so a
    // long method or URL never spills into the next field.
    const std::size_t methodEnd = line.find(' ');
    if (methodEnd == std::string_view::npos) {
        CopyField(context.method, line);
        failure = {MSG_NO_URL, false};
        return false;
    }
    CopyField(context.method, line.substr(0, methodEnd));

    std::string_view rest = line.substr(methodEnd + 1);
    const std::size_t urlEnd = rest.find(' ');
    std::string_view url = rest.substr(0, urlEnd);
    // Reached by "GET " and also by two blanks after the method, since the second blank ends the
    // URL at once.
    if (url.empty()) {
        failure = {MSG_EMPTY_URL, false};
        return false;
    }
    if (urlEnd != std::string_view::npos) CopyField(context.protocol, rest.substr(urlEnd + 1));
    // The cut comes before the split, so path and query together keep at most 255 characters.
    url = url.substr(0, kUrlTokenSize - 1);

    // The query part starts at the first ";" when there is one before any "?", else at
    // the first "?".
    const std::size_t semicolon = url.find(';');
    const std::size_t question = url.find('?');
    // npos is the largest size_t, so the minimum picks the delimiter that is present; with
    // neither, split stays npos and the whole URL is path.
    const std::size_t split = std::min(semicolon, question);
    CopyField(context.urlPath, url.substr(0, split));
    if (split != std::string_view::npos) CopyField(context.queryString, url.substr(split));

    // Decoding follows the split, so an escaped "%3F" stays in the path instead of starting a
    // query. Plus signs go first, so that a plus written as "%2B" is not taken for a blank.
    PlusToBlank(context.urlPath);
    UnescapeUrl(context.urlPath);

    // A third token that does not begin with a letter counts as no protocol: "GET /x 1.0" is a
    // simple request, and Feed then expects no headers.
    context.simpleRequest = IsLetter(context.protocol[0]) ? 0 : 1;
    return true;
}

// Takes one complete header, continuation lines already joined. A repeated header with its own
// field replaces the earlier value, except Accept, whose values are joined; other headers each get
// an entry of their own, repeats included.
void ApplyHeader(std::string_view header, RequestContext& context) {
    const std::size_t colon = header.find(':');
    if (colon == std::string_view::npos) return;
    const std::string_view name = header.substr(0, colon);
    std::string_view value = header.substr(colon + 1);
    while (!value.empty() && (value.front() == ':' || IsBlankOrTab(value.front()))) {
        value.remove_prefix(1);
    }
    value = TrimBlanks(value);

    if (EqualsNoCase(name, "Content-type")) {
        std::size_t wordEnd = 0;
        while (wordEnd < value.size() && !IsBlankOrTab(value[wordEnd])) ++wordEnd;
        CopyField(context.contentType, value.substr(0, wordEnd));
    } else if (EqualsNoCase(name, "Authorization")) {
        CopyField(context.authorization, value);
    } else if (EqualsNoCase(name, "If-Modified-Since")) {
        CopyField(context.ifModifiedSince, value);
    } else if (EqualsNoCase(name, "Content-length")) {
        context.contentLength = ReadDecimal(value);
    } else if (EqualsNoCase(name, "Accept")) {
        if (context.accept[0] != '\0') AppendField(context.accept, ", ");
        AppendField(context.accept, value);
    } else if (EqualsNoCase(name, "User-Agent")) {
        CopyField(context.userAgent, value);
    } else if (context.extraHeaderCount >= 0 &&
               static_cast<std::size_t>(context.extraHeaderCount) < kMaxExtraHeaders) {
        ExtraHeader& entry = context.extraHeaders[static_cast<std::size_t>(context.extraHeaderCount)];
        entry.name.assign(name);
        entry.value.assign(value);
        ++context.extraHeaderCount;
    }
    // Headers past the hundredth extra one are dropped.
}

// Splits "Basic dXNlcjpwYXNz" into scheme "Basic", user name "user" and password "pass". Without a
// colon in the decoded text, all of it is the user name and the password stays empty.
bool DecodeAuthorizationHeader(RequestContext& context, ParseFailure& failure) {
    const std::string_view value = FieldText(context.authorization);
    const std::size_t schemeEnd = value.find(' ');
    CopyField(context.authScheme, value.substr(0, schemeEnd));
    context.userName[0] = context.password[0] = '\0';
    if (schemeEnd == std::string_view::npos) {
        failure = {MSG_AUTHORIZATION_NO_SCHEME, false};
        return false;
    }
    std::string_view credentials = value.substr(schemeEnd + 1);
    while (!credentials.empty() && IsBlankOrTab(credentials.front())) credentials.remove_prefix(1);
    if (!EqualsNoCase(FieldText(context.authScheme), "Basic")) {
        failure = {MSG_AUTHORIZATION_SCHEME, true};
        return false;
    }

    // Holds the password in clear text, so it is wiped once both parts are copied out; `text` and
    // `secret` are views into it and must not be used after that.
    char decoded[kPathSize];
    const std::size_t length = Base64Decode(credentials, std::span<char>(decoded, sizeof decoded));
    const std::string_view text(decoded, std::min(length, sizeof decoded - 1));
    const std::size_t colon = text.find(':');
    CopyField(context.userName, text.substr(0, colon));
    if (colon != std::string_view::npos) {
        std::string_view secret = text.substr(colon + 1);
        while (!secret.empty() && (secret.front() == ':' || IsBlankOrTab(secret.front()))) {
            secret.remove_prefix(1);
        }
        CopyField(context.password, secret);
    }
    ::explicit_bzero(decoded, sizeof decoded);
    return true;
}

// Resets the parser alone. The context's accept text and extraHeaderCount only grow during
// parsing, and a leftover authorization would be decoded again, so the caller must clear those
// before a new request.
void RequestParser::Reset() {
    phase = Phase::RequestLine;
    headBytes = 0;
    lastFailure = {};
    pendingLength = 0;
    pendingNameLength = 0;
    pendingHidden = false;
}

// Ends parsing and drops the header still held back. Later Feed calls report HeadersDone, so the
// caller has to act on BadRequest when it is returned.
ParseStep RequestParser::Fail(std::uint32_t detailMessage, std::size_t consumed) {
    lastFailure = {detailMessage, false};
    phase = Phase::Done;
    pendingLength = 0;
    return {ParseEvent::BadRequest, consumed, {}, {}};
}

// Returns one event per call. The caller discards `consumed` bytes and calls again with the rest;
// an incomplete line is not consumed and must be passed again with more bytes behind it. The
// returned line is a view into `input`.
ParseStep RequestParser::Feed(std::span<const char> input, bool endOfInput,
                              RequestContext& context) {
    std::size_t skipped = 0;   // empty lines before the request line
    for (;;) {
        if (phase == Phase::Done) return {ParseEvent::HeadersDone, skipped, {}, {}};

        const std::span<const char> rest = input.subspan(skipped);
        // The search covers one maximum line, LF included; without an LF in that span the line is
        // too long, and waiting for more would not help.
        const std::size_t window = std::min(rest.size(), kMaxLineLength);
        const void* lf = window != 0 ? std::memchr(rest.data(), '\n', window) : nullptr;
        std::size_t lineLength = 0;
        if (lf != nullptr) {
            lineLength = static_cast<std::size_t>(static_cast<const char*>(lf) - rest.data()) + 1;
        } else if (rest.size() >= kMaxLineLength) {
            // Keep what fits of an over-long request line for the log.
            if (phase == Phase::RequestLine) {
                CopyField(context.requestLine,
                          StripLineEnd(std::string_view(rest.data(), kLineBufferSize - 1)));
            }
            // Message 0: the failure carries no detail text.
            return Fail(0, skipped);
        } else if (endOfInput && !rest.empty()) {
            // At the end of input, an unterminated last line is taken as complete.
            lineLength = rest.size();
        } else {
            return {ParseEvent::NeedMore, skipped, {}, {}};
        }

        // Skipped empty lines count as well, so a client cannot send them without end.
        if (headBytes + lineLength > kMaxHeadLength) return Fail(0, skipped);
        headBytes += lineLength;
        const std::size_t consumed = skipped + lineLength;
        const std::string_view line = StripLineEnd(std::string_view(rest.data(), lineLength));
        // The context's fields end at the first zero, so a zero inside a line would silently
        // shorten them.
        if (line.find('\0') != std::string_view::npos) return Fail(0, consumed);

        if (phase == Phase::Headers) return TakeHeaderLine(line, consumed, context);

        if (line.empty()) {
            skipped = consumed;
            continue;
        }
        if (!ParseRequestLine(line, context, lastFailure)) {
            // Fail is not used here because it would overwrite the reason ParseRequestLine put in
            // lastFailure.
            phase = Phase::Done;
            return {ParseEvent::BadRequest, consumed, line, {}};
        }
        phase = context.simpleRequest ? Phase::Done : Phase::Headers;
        return {ParseEvent::RequestLine, consumed, line, {}};
    }
}

// Holds each header back until the next line shows whether it continues. "Accept: text/html,"
// followed by a line with a tab and "image/gif" is applied as "Accept: text/html, image/gif".
ParseStep RequestParser::TakeHeaderLine(std::string_view line, std::size_t consumed,
                                        RequestContext& context) {
    if (line.empty()) {
        ApplyPendingHeader(context);
        phase = Phase::Done;
        // Credentials are decoded only now, when no continuation line can still extend the header.
        if (context.authorization[0] != '\0' &&
            !DecodeAuthorizationHeader(context, lastFailure)) {
            return {ParseEvent::BadRequest, consumed, line, {}};
        }
        return {ParseEvent::HeadersDone, consumed, line, {}};
    }

    if (IsBlankOrTab(line.front())) {
        // A continuation line needs a header before it.
        if (pendingLength == 0) return Fail(0, consumed);
        const std::string_view more = TrimBlanks(line);
        // Text that no longer fits is cut without an error; one byte of the buffer stays unused.
        if (!more.empty() && pendingLength + 1 < sizeof pendingHeader) {
            pendingHeader[pendingLength++] = ' ';
            const std::size_t room = sizeof pendingHeader - 1 - pendingLength;
            const std::size_t taken = std::min(room, more.size());
            std::memcpy(pendingHeader + pendingLength, more.data(), taken);
            pendingLength += taken;
        }
        // Continuation lines of a credential header are marked too, since they may carry part of
        // the credentials. The view names the header and points into pendingHeader.
        const std::string_view hidden =
            pendingHidden ? std::string_view(pendingHeader, pendingNameLength) : std::string_view();
        return {ParseEvent::HeaderLine, consumed, line, hidden};
    }

    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return Fail(0, consumed);
    // Must come before the copy below, which overwrites the previous header.
    ApplyPendingHeader(context);
    pendingLength = std::min(line.size(), sizeof pendingHeader - 1);
    std::memcpy(pendingHeader, line.data(), pendingLength);
    // The colon can lie beyond the part of a long line that was kept.
    pendingNameLength = std::min(colon, pendingLength);
    pendingHidden = IsCredentialHeader(line.substr(0, colon));
    const std::string_view hidden =
        pendingHidden ? std::string_view(pendingHeader, pendingNameLength) : std::string_view();
    return {ParseEvent::HeaderLine, consumed, line, hidden};
}

// Does nothing when no header is held, as before the first header line, so both callers can call
// it unconditionally.
void RequestParser::ApplyPendingHeader(RequestContext& context) {
    if (pendingLength == 0) return;
    ApplyHeader(std::string_view(pendingHeader, pendingLength), context);
    pendingLength = 0;
    pendingNameLength = 0;
    pendingHidden = false;
}

}  // namespace sorvane
