// Response headers and the complete short responses: status lines, general headers,
// error pages, redirects, "not modified" and "no content", each with its log line.
#pragma once

#include "server/RequestContext.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace sorvane {

// Kinds of complete short responses (the number passed to WriteShortResponse).
inline constexpr int kKindNotImplemented = 1002;   // 501: unknown method, an absolute URL
inline constexpr int kKindRedirect = 1003;         // 302 to the URL in physicalPath
inline constexpr int kKindInternalError = 1004;    // 500, with a detail text
inline constexpr int kKindAboveRoot = 1005;        // 400: the path climbs above the root
inline constexpr int kKindNotFound = 1006;         // 404
inline constexpr int kKindUnauthorized = 1007;     // 401: the user must authenticate
inline constexpr int kKindForbidden = 1008;        // 403: host refused, file not examinable
inline constexpr int kKindBadRequest = 1010;       // 400, with an optional detail text
inline constexpr int kKindNotModified = 1011;      // 304
inline constexpr int kKindBadAuthorization = 1012; // 403: unusable Authorization header
inline constexpr int kKindNoContent = 1014;        // 204: the CGI program produced nothing

// The status a kind is logged with (501, 302, 500, 400, 404, 401, 403, 304, 204); 500
// for a number that is no kind.
int StatusOfKind(int kind);

// The status line "HTTP/1.0 <statusText>" (cut at its first CR or LF) and the general
// headers Date, Server and MIME-version, each ended by CR LF, into the response buffer.
// Nothing for a simple request. Returns 0, or -1 when a write failed.
int WriteStatusLine(RequestContext& context, std::string_view statusText);

// The header block of a successful response: the status line ("<code> <text>", or
// "200 Ok" for code 0), the general headers, Content-type, Last-modified, Content-length
// and Content-encoding when set, the extra headers when asked (CGI), and the empty line.
// Nothing for a simple request. Returns 0, or -1.
int WriteSuccessHeaders(RequestContext& context, int statusCode, std::string_view statusText,
                        bool withExtraHeaders);

// "<HEAD><TITLE>title</TITLE></HEAD>" and "<BODY><H1>title</H1>", each ended by CR LF.
int WritePageHead(RequestContext& context, std::string_view title);

// The start of an HTML page: unless a simple request, the status line, the general headers
// and "Content-type: text/html" with the empty line; bytesSent restarts at 0; unless HEAD,
// the page head with the status text as title. Returns 0, or -1.
int StartErrorPage(RequestContext& context, std::string_view statusText);

// Answers the request with a complete short response of `kind`, dropping whatever response
// bytes were buffered before, and writes its log line: the error log for the error kinds,
// the access log for 1003, 1011 and 1014. Text of the request that a page shows (method,
// path, detail) is escaped for HTML. Returns what the log writer returns (0 queued, -1
// no logger), or -1 without a log line when the response could not be written.
int WriteShortResponse(RequestContext& context, int kind,
                       std::optional<std::string_view> detail = std::nullopt);

// The log lines of an answered request, with the client, user, request line and tree of
// the context. The access line takes the elapsed time since the connection started
// (context.elapsedMs holds it afterwards). Each returns what the log writer returns.
int WriteRequestAccessLine(RequestContext& context, int status, std::int64_t bytesSent);
int WriteRequestErrorLine(const RequestContext& context, int status,
                          std::optional<std::string_view> detail);

// Text with "&", "<", ">", '"' and "'" written as character references.
void AppendHtmlEscaped(std::string& out, std::string_view text);
std::string HtmlEscaped(std::string_view text);

// A URL made safe for a header line: control characters, blanks, DEL and bytes from 0x80
// on are written as "%" and two upper-case hex digits; everything else stays as it is.
void AppendHeaderSafeUrl(std::string& out, std::string_view url);

// Milliseconds of a steady clock, cut to 32 bits (differences are still right across the
// wrap); elapsedMs holds this at connection start.
std::uint32_t TickCount();

}  // namespace sorvane
