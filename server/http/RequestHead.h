// The request as the client sent it: request line and headers, filled once by the parser
// (RequestParser.h) and read by everyone after it.
#pragma once

#include "server/http/Fields.h"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace sorvane {

// The request's method as the server judges it. GET and POST are taken in any case;
// HEAD only as written so (another spelling is a method not served).
enum class Method { Get, Head, Post, Other };

// The one judgement of a method token.
Method MethodOf(std::string_view name);

// One request or response header that has no field of its own, in arrival order. The
// strings keep their capacity from one connection to the next, so a worker stops
// allocating for them once it has seen its largest headers.
struct ExtraHeader {
    std::string name;
    std::string value;
};

// Every text field is a NUL-ended 8-bit text that never holds more than its size minus
// one; CopyField cuts at the field.
struct RequestHead {
    Method method = Method::Other;
    char methodName[kTokenSize];         // the method token as sent
    char requestLine[kLineBufferSize];   // as received, CR and LF removed
    char rawPath[kUrlTokenSize];         // the path part of the URL as sent (before decoding)
    char urlPath[kPathSize];             // decoded path part of the URL, up to a fragment
    bool pathHasNul = false;             // the decoded path held a NUL byte (cut there)
    char queryString[kPathSize];         // from the first ";" or "?" on, delimiter included;
                                         // empty when a fragment began before it
    char protocol[kTokenSize];           // "HTTP/1.0"; empty for a simple request
    std::int32_t simpleRequest = 0;      // no protocol token: no headers read or written

    char accept[kPathSize];              // all Accept values joined with ", "
    char userAgent[kUserAgentSize];
    char authorization[kPathSize];
    char authScheme[kAuthSchemeSize];
    char userName[kCredentialSize];
    char password[kCredentialSize];
    char ifModifiedSince[kDateTextSize];
    std::int32_t contentLength = 0;      // Content-length
    char contentType[kPathSize];         // first word of Content-type

    std::int32_t extraHeaderCount = 0;
    std::array<ExtraHeader, kMaxExtraHeaders> extraHeaders;

    RequestHead() { Clear(); }
    RequestHead(const RequestHead&) = delete;
    RequestHead& operator=(const RequestHead&) = delete;
    // Empties every field; the extra headers' strings keep their capacity.
    void Clear();
    // Makes this head a copy of `other`, moving only the text each field holds and the
    // extra headers it has (an internal redirect does this on every request it serves).
    void CopyFrom(const RequestHead& other);
    // Wipes the credentials this head holds (a copy that is no longer needed).
    void WipeCredentials();
};

// The value of the header `name` (compared without regard to case) among the extra
// headers, or an empty view with found = false.
std::string_view FindExtraHeader(const RequestHead& request, std::string_view name,
                                 bool* found = nullptr);

}  // namespace sorvane
