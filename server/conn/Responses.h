// Response headers and the complete short responses: status lines, general headers,
// error pages, redirects, "not modified" and "no content", each with its log line.
#pragma once

#include "server/conn/RequestContext.h"
#include "server/http/ShortReplies.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace sorvane {

// The status line "HTTP/1.0 <statusText>" (cut at its first CR or LF) and the general
// headers Date, Server and MIME-version, each ended by CR LF, into the response buffer.
// Nothing for a simple request. Returns 0, or -1 when a write failed.
int WriteStatusLine(ConnectionState& connection, const RequestHead& request, std::string_view statusText);

// The header block of a successful response: the status line ("<code> <text>", or
// "200 Ok" for code 0), the general headers, the response's Content-type, Last-modified,
// Content-length and Content-encoding when set, its extra headers when asked (CGI), and
// the empty line. Nothing for a simple request. lengthTold: the Content-length written
// is the whole body's, so the connection may be kept (WriteKeepAliveHeader). Returns 0,
// or -1.
int WriteSuccessHeaders(ConnectionState& connection, const RequestHead& request,
                        const ResponseHead& response, int statusCode, std::string_view statusText,
                        bool withExtraHeaders, bool lengthTold = false);

// When the request's connection may be kept (keepAliveOffered), the header line
// "Connection: keep-alive" into the response buffer, and the connection is kept after
// this answer (keepAlive). Only for an answer whose end its headers tell: one with its
// Content-length, or one without a body. Returns 0, or -1 when the write failed.
int WriteKeepAliveHeader(ConnectionState& connection);

// "<HEAD><TITLE>title</TITLE></HEAD>" and "<BODY><H1>title</H1>", each ended by CR LF.
int WritePageHead(ConnectionState& connection, std::string_view title);

// The start of an HTML page: unless a simple request, the status line, the general headers
// and "Content-type: text/html" with the empty line; bytesSent restarts at 0; unless
// headOnly, the page head with the status text as title. Returns 0, or -1.
int StartErrorPage(ConnectionState& connection, const RequestHead& request, bool headOnly,
                   std::string_view statusText);

// Answers the request with a complete short response of `kind`, dropping whatever response
// bytes were buffered before, and writes its log line: the error log for the error kinds,
// the access log for Redirect, NotModified and NoContent (the table in ShortReplies.h). Text of the request that a page shows (method,
// path, detail) is escaped for HTML. Returns what the log writer returns (0 queued, -1
// no logger), or -1 without a log line when the response could not be written.
int WriteShortResponse(RequestContext& context, ReplyKind kind,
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

// Milliseconds of a steady clock, cut to 32 bits (differences are still right across the
// wrap); elapsedMs holds this at connection start.
std::uint32_t TickCount();

}  // namespace sorvane
