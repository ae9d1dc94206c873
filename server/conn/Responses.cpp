// Response headers and the complete short responses.
#include "server/conn/Responses.h"

#include "messages/MessageIds.h"
#include "server/conn/ConnectionIo.h"
#include "server/diagnostics/EventReporter.h"
#include "server/diagnostics/Logger.h"
#include "server/diagnostics/MessageTexts.h"
#include "server/http/Dates.h"
#include "server/http/RequestParser.h"
#include "server/http/TextUtil.h"
#include "server/http/Url.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

namespace sorvane {

namespace {

// The result points into the caller's text, so that text must outlive it. Message texts go through
// here before they enter a header line, since a line end inside one would end the header early:
// "200 Ok\r\nrest" becomes "200 Ok".
std::string_view CutAtLineEnd(std::string_view text) {
    const std::size_t end = text.find_first_of("\r\n");
    return end == std::string_view::npos ? text : text.substr(0, end);
}

// The Server header's value, formatted once per thread for each message table loaded.
std::string_view ServerSoftwareText() {
    thread_local std::string cached;
    thread_local std::string_view cachedFrom;
    const std::string_view source = MessageTemplate(MSG_SERVER_SOFTWARE);
    // Address and length stand for the loaded table; the characters are not compared. cachedFrom
    // may therefore refer to a table that is gone, which is harmless because its text is not read.
    if (source.data() != cachedFrom.data() || source.size() != cachedFrom.size()) {
        cached = FormatMessage(MSG_SERVER_SOFTWARE);
        cachedFrom = source;
    }
    // The view refers to this thread's cached string and holds until a later call on the same
    // thread formats the text anew.
    return CutAtLineEnd(cached);
}

std::string_view TreeAdmin(const RequestContext& context) {
    return context.treeData ? FieldText(context.treeData->treeAdmin) : std::string_view();
}

// Collects the bytes of one short response and remembers whether any write failed.
class PageWriter {
public:
    explicit PageWriter(ConnectionState& connection) : connection(connection) {}

    void Text(std::string_view text) {
        // The flag stays set after a failure while later pieces are still tried, so one test at
        // the end covers the whole reply.
        if (!AppendResponse(connection, text).Ok()) failed = true;
    }
    void Message(std::uint32_t id) { Text(FormatMessage(id)); }
    template <typename... Args>
    void Message(std::uint32_t id, const Args&... args) {
        Text(FormatMessage(id, args...));
    }
    void Escaped(std::string_view text) {
        // Clearing keeps the capacity, so repeated calls can reuse the memory. The text passed in
        // must not be a view of scratch itself.
        scratch.clear();
        AppendHtmlEscaped(scratch, text);
        Text(scratch);
    }
    // Takes in the result of the Write functions, where a negative number means failure, so that
    // it counts like a failed Text.
    void Check(int result) {
        if (result < 0) failed = true;
    }

    ConnectionState& connection;
    bool failed = false;
    std::string scratch;
};

// A short reply still whole in the buffer can tell its length: its Content-length (none
// for a reply without a body) and "Connection: keep-alive" go in before the empty line
// that ends its headers, written with that line's own line end. A reply that did not fit
// goes out as it is and its connection closes.
void KeepShortReply(ConnectionState& connection, bool withBody) {
    // keepAlive already set means WriteKeepAliveHeader has written the line, as for NotModified; a
    // second one would repeat it.
    if (!connection.keepAliveOffered || connection.keepAlive || connection.answerStarted) return;
    const std::size_t headEnd = connection.outHeaderBytes;
    // outHeaderBytes is read as the position just past the empty line. It must leave two bytes to
    // look back on, lie within the filled part and follow a line feed.
    if (headEnd < 2 || headEnd > connection.outPos || connection.outBuffer[headEnd - 1] != '\n') return;
    const bool crlf = connection.outBuffer[headEnd - 2] == '\r';
    // blankAt is where the empty line starts. With headEnd 180 and CR LF it is 178, with a bare LF
    // 179. The byte before it must end the last header line, or the new lines would be glued to
    // other text.
    const std::size_t blankAt = headEnd - (crlf ? 2 : 1);
    if (blankAt == 0 || connection.outBuffer[blankAt - 1] != '\n') return;   // no empty line there
    const std::string_view lineEnd = crlf ? "\r\n" : "\n";
    std::string lines;
    if (withBody) {
        lines = "Content-length: ";
        // Everything after the headers is body, so this must be counted before the insertion moves
        // outPos. With headEnd 180 and outPos 400 the length is 220.
        lines += std::to_string(connection.outPos - headEnd);
        lines += lineEnd;
    }
    lines += "Connection: keep-alive";
    lines += lineEnd;
    // Nothing has been changed yet at this point, so a reply without room for the lines leaves
    // intact and keepAlive stays false.
    if (connection.outPos + lines.size() > kOutBufferSize) return;
    // The old and new places overlap, hence memmove. In the example the two lines take 21 + 24 =
    // 45 bytes: the empty line and body, 222 bytes from 178, move to 223, and the gap is filled
    // next.
    std::memmove(connection.outBuffer + blankAt + lines.size(), connection.outBuffer + blankAt,
                 connection.outPos - blankAt);
    std::memcpy(connection.outBuffer + blankAt, lines.data(), lines.size());
    connection.outPos += lines.size();
    // Both counters grow by the same amount, so their difference is still the body length just
    // announced: 445 - 225 = 220.
    connection.outHeaderBytes += lines.size();
    connection.keepAlive = true;
}

}  // namespace

// A steady clock does not jump when the system time is set. Unsigned subtraction handles the wrap:
// a start of 4294967290 and a later 4 give 10 ms.
std::uint32_t TickCount() {
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now().time_since_epoch());
    return static_cast<std::uint32_t>(now.count());
}

// Appends to out without clearing it. Each input character is looked at once, so the "&" of a
// reference just written is not escaped again; calling this on text already escaped would turn
// "&lt;" into "&amp;lt;".
void AppendHtmlEscaped(std::string& out, std::string_view text) {
    for (const char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        default: out += c; break;
        }
    }
}

std::string HtmlEscaped(std::string_view text) {
    std::string out;
    // The input length is a lower bound, since escaping can only lengthen the text.
    out.reserve(text.size());
    AppendHtmlEscaped(out, text);
    return out;
}

// Leaves the header block open: the caller adds its own headers and the empty line. After a failed
// piece the others are still tried, and the result stays -1.
int WriteStatusLine(ConnectionState& connection, const RequestHead& request, std::string_view statusText) {
    if (request.simpleRequest) return 0;
    int result = 0;
    auto put = [&](std::string_view text) {
        if (!AppendResponse(connection, text).Ok()) result = -1;
    };
    put("HTTP/1.0 ");
    put(CutAtLineEnd(statusText));
    put("\r\nDate: ");
    put(Rfc1123Date());
    put("\r\nServer: ");
    put(ServerSoftwareText());
    put("\r\nMIME-version: 1.0\r\n");
    return result;
}

int WriteSuccessHeaders(ConnectionState& connection, const RequestHead& request,
                        const ResponseHead& response, int statusCode, std::string_view statusText,
                        bool withExtraHeaders, bool lengthTold) {
    if (request.simpleRequest) return 0;
    int result = 0;
    auto put = [&](std::string_view text) {
        if (!AppendResponse(connection, text).Ok()) result = -1;
    };
    // Code 0 selects the fixed "200 Ok", and statusText is then ignored.
    if (statusCode == 0) {
        if (WriteStatusLine(connection, request, "200 Ok") < 0) result = -1;
    } else {
        char status[kOutBufferSize];
        const std::string_view reason = CutAtLineEnd(statusText);
        // The precision bounds the copy, because a string_view need not end in a null character.
        const int length = std::snprintf(status, sizeof status, "%d %.*s", statusCode,
                                         static_cast<int>(reason.size()), reason.data());
        // snprintf returns the length it wanted, which may exceed the buffer, or a negative number
        // on error. The clamp turns that into the characters really present: 13 for "404 Not
        // Found", 0 on error, at most sizeof status - 1.
        if (WriteStatusLine(connection, request, std::string_view(status, std::min<std::size_t>(
                                                                  static_cast<std::size_t>(std::max(length, 0)),
                                                                  sizeof status - 1))) < 0) {
            result = -1;
        }
    }
    if (response.contentType[0] != '\0') {
        put("Content-type: ");
        put(FieldText(response.contentType));
        put("\r\n");
    }
    if (response.lastModified[0] != '\0') {
        put("Last-modified: ");
        put(FieldText(response.lastModified));
        put("\r\n");
    }
    // Zero means no length is stated, so an empty body gets no Content-length here and, by the
    // same test below, no keep-alive line.
    if (response.contentLength != 0) {
        if (!AppendResponseFormat(connection, "Content-length: %ld\r\n",
                                  static_cast<long>(response.contentLength)).Ok()) {
            result = -1;
        }
    }
    if (response.contentEncoding[0] != '\0') {
        put("Content-encoding: ");
        put(FieldText(response.contentEncoding));
        put("\r\n");
    }
    if (withExtraHeaders) {
        // Clamped before the cast, since a negative count would become a huge index limit; -1
        // gives no extra headers.
        const auto count = static_cast<std::size_t>(
            std::clamp<std::int32_t>(response.extraHeaderCount, 0, kMaxExtraHeaders));
        for (std::size_t i = 0; i < count; ++i) {
            put(response.extraHeaders[i].name);
            put(": ");
            put(response.extraHeaders[i].value);
            put("\r\n");
        }
    }
    // Must come before the empty line that closes the header block. Without a Content-length the
    // client could find the end of the body only by the connection closing.
    if (lengthTold && response.contentLength != 0 && WriteKeepAliveHeader(connection) < 0) result = -1;
    put("\r\n");
    return result;
}

int WriteKeepAliveHeader(ConnectionState& connection) {
    if (!connection.keepAliveOffered) return 0;
    if (!AppendResponse(connection, "Connection: keep-alive\r\n").Ok()) return -1;
    // Set only once the line is in the buffer. A return of 0 also covers the case where nothing
    // was offered, so callers that need the difference must look at keepAlive.
    connection.keepAlive = true;
    return 0;
}

// The title goes out twice and as given, with no escaping here. BODY stays open for the caller to
// fill and close.
int WritePageHead(ConnectionState& connection, std::string_view title) {
    int result = 0;
    auto put = [&](std::string_view text) {
        if (!AppendResponse(connection, text).Ok()) result = -1;
    };
    put("<HEAD><TITLE>");
    put(title);
    put("</TITLE></HEAD>\r\n<BODY><H1>");
    put(title);
    put("</H1>\r\n");
    return result;
}

// Writes the page head but neither the body text nor the closing tags. A simple request gets no
// headers, yet its headers are still marked complete before any page text is written.
int StartErrorPage(ConnectionState& connection, const RequestHead& request, bool headOnly,
                   std::string_view statusText) {
    int result = 0;
    if (!request.simpleRequest) {
        if (WriteStatusLine(connection, request, statusText) < 0) result = -1;
        if (!AppendResponse(connection, "Content-type: text/html\r\n\r\n").Ok()) result = -1;
    }
    // The head and the page usually leave in one write; only the page counts as sent.
    MarkHeadersComplete(connection);
    if (!headOnly && WritePageHead(connection, CutAtLineEnd(statusText)) < 0) result = -1;
    return result;
}

// The row found for the kind supplies status, texts and log choice, while the switch builds the
// page. The order after that matters: footer, then the keep-alive lines that need the final
// length, then the flush, then the log line that reports what was sent.
int WriteShortResponse(RequestContext& context, ReplyKind kind, std::optional<std::string_view> detail) {
    DiscardResponse(context.connection);
    // A length set for the dropped response does not describe this reply.
    context.response.contentLength = 0;
    // Whatever headers were dropped, only this reply can say the connection is kept.
    context.connection.keepAlive = false;

    const ShortReply& row = ShortReplyOf(kind);
    if (row.reply != kind) detail.reset();   // a number that is no kind: a bare 500
    kind = row.reply;

    // Declared outside the block because detail becomes a view of it and is read again when the
    // page and the log line are written. For AboveRoot it replaces whatever detail the caller
    // gave.
    std::string aboveRootDetail;
    if (kind == ReplyKind::AboveRoot) {
        aboveRootDetail = FormatMessage(MSG_ABOVE_ROOT);
        detail = aboveRootDetail;
    }

    PageWriter page(context.connection);
    const bool body = !context.headOnly;
    const bool head = !context.request->simpleRequest;
    // The log column also decides the page's ending: kinds logged as errors get the address footer
    // below, the others close BODY themselves.
    const bool errorKind = row.log != ReplyLog::Access;
    const std::string_view method = FieldText(context.request->methodName);
    const std::string_view urlPath = ShownUrlPath(context);

    switch (kind) {
    case ReplyKind::NotImplemented:
        page.Check(StartErrorPage(context.connection, *context.request, context.headOnly, FormatMessage(row.statusText)));
        if (body) {
            page.Message(row.bodyText, HtmlEscaped(method), '\n');
            page.Message(MSG_METHOD_LIST);
            page.Message(MSG_METHOD_SOFTWARE, FormatMessage(MSG_SERVER_SOFTWARE),
                         FormatMessage(MSG_PROTOCOL), '\n');
        }
        break;

    case ReplyKind::Redirect: {
        // For this kind the mapping's physicalPath holds the target to send the client to. It is
        // URL-escaped for the header lines and HTML-escaped for the page.
        const std::string_view location = FieldText(context.mapping.physicalPath);
        if (head) {
            std::string lines;
            lines.reserve(2 * location.size() + 64);
            lines += "Location: ";
            AppendUrlEscaped(lines, location, UrlEscape::HeaderLine);
            // These lines end in a bare LF although the status line's headers use CR LF;
            // KeepShortReply looks at the empty line and follows its style.
            lines += "\nURI: ";
            AppendUrlEscaped(lines, location, UrlEscape::HeaderLine);
            lines += "\nContent-type: text/html\n\n";
            page.Check(WriteStatusLine(context.connection, *context.request, FormatMessage(row.statusText)));
            page.Text(lines);
        }
        MarkHeadersComplete(context.connection);
        if (body) {
            page.Check(WritePageHead(context.connection, CutAtLineEnd(FormatMessage(MSG_MOVED_TITLE))));
            page.Message(row.bodyText, HtmlEscaped(location), '\n');
            page.Text("</BODY>\n");
        }
        break;
    }

    case ReplyKind::InternalError:
        page.Check(StartErrorPage(context.connection, *context.request, context.headOnly, FormatMessage(row.statusText)));
        if (body) {
            page.Message(row.bodyText);
            page.Text("\n");
            if (detail) page.Message(MSG_INTERNAL_DETAIL, HtmlEscaped(*detail), '\n');
            page.Message(MSG_INTERNAL_ADMIN, TreeAdmin(context), '\n');
            page.Message(MSG_INTERNAL_LOG, '\n');
            page.Text("<P>");
        }
        break;

    case ReplyKind::NotFound:
        page.Check(StartErrorPage(context.connection, *context.request, context.headOnly, FormatMessage(row.statusText)));
        if (body) {
            // The tree's setting chooses between the mapped path and the URL path; without a tree
            // the URL path is shown.
            const bool physical = context.treeData && context.treeData->physicalPathOnError != 0;
            page.Message(row.bodyText);
            page.Text(":<P> ");
            page.Escaped(physical ? FieldText(context.mapping.physicalPath) : urlPath);
            page.Text(" <P>\n");
        }
        break;

    case ReplyKind::Unauthorized:
        // Written by hand rather than through StartErrorPage, because the challenge header has to
        // stand before the empty line that StartErrorPage would already have written.
        if (head) {
            page.Check(WriteStatusLine(context.connection, *context.request, FormatMessage(row.statusText)));
            page.Text("WWW-Authenticate: Basic Realm=");
            page.Text(CutAtLineEnd(FormatMessage(MSG_REALM)));
            page.Text("\n\n");
        }
        MarkHeadersComplete(context.connection);
        if (body) {
            page.Check(WritePageHead(context.connection, CutAtLineEnd(FormatMessage(MSG_AUTHORIZATION_TITLE))));
            page.Message(row.bodyText, '\n', '\n');
        }
        break;

    case ReplyKind::Forbidden:
        page.Check(StartErrorPage(context.connection, *context.request, context.headOnly, FormatMessage(row.statusText)));
        if (body) {
            page.Message(row.bodyText, HtmlEscaped(urlPath));
            page.Text("\n");
        }
        break;

    case ReplyKind::AboveRoot:
    case ReplyKind::BadRequest:
        page.Check(StartErrorPage(context.connection, *context.request, context.headOnly, FormatMessage(row.statusText)));
        if (body) {
            page.Message(row.bodyText, '\n', '\n');
            if (detail) page.Message(MSG_BAD_REQUEST_DETAIL, HtmlEscaped(*detail), '\n');
        }
        break;

    case ReplyKind::NotModified:
    case ReplyKind::NoContent: {
        // 304 and 204 carry no body: only a simple request, which has no status line to
        // tell it anything, gets the short page.
        const std::string status = FormatMessage(row.statusText);
        if (head) {
            page.Check(WriteStatusLine(context.connection, *context.request, status));
            // The keep-alive line is written here because KeepShortReply would treat a GET as
            // having a body and add "Content-length: 0". With keepAlive set, that function returns
            // at once.
            page.Check(WriteKeepAliveHeader(context.connection));
            page.Text("\r\n");
            MarkHeadersComplete(context.connection);
        } else if (body) {
            page.Check(StartErrorPage(context.connection, *context.request, context.headOnly, status));
            page.Message(row.bodyText, '\n');
            page.Text("</BODY>\n");
        }
        break;
    }

    case ReplyKind::BadAuthorization:
        // This kind has no text of its own: the page is the title and heading followed by the
        // common footer.
        page.Check(StartErrorPage(context.connection, *context.request, context.headOnly, FormatMessage(row.statusText)));
        break;
    }

    if (errorKind && body) {
        // Remembered so that the event is reported only when the footer is the first part to fail,
        // not after an earlier failure in the page.
        const bool failedBefore = page.failed;
        page.Text("<P><HR><ADDRESS>");
        page.Text(TreeAdmin(context));
        page.Text("</ADDRESS></BODY>\n");
        if (page.failed && !failedBefore) ReportServerEvent(context.connection.io.ioError, MSG_FOOTER_FAILED);
    }

    // Must follow the last body byte and precede the flush, since the length is measured in the
    // buffer. After a failed write that measure could be wrong, so the connection is not offered
    // for reuse.
    if (head && !page.failed) KeepShortReply(context.connection, body);
    if (!FlushResponse(context.connection).Ok()) return -1;

    // The log says why credentials that were sent failed; the page says nothing of it.
    std::string logDetail;
    switch (row.log) {
    case ReplyLog::Access:
        // bytesSent is read after the flush, so it covers what the flush counted.
        return WriteRequestAccessLine(context, row.status, context.connection.bytesSent);
    case ReplyLog::CallerDetail:
        // The optional is handed on as it is, so a missing detail stays distinct from an empty one
        // in the log entry.
        return WriteRequestErrorLine(context, row.status, detail);
    case ReplyLog::LogText:
        // The inserts of a log text are the request's own, unescaped.
        logDetail = kind == ReplyKind::NotImplemented ? FormatMessage(row.logText, method)
                                                       : FormatMessage(row.logText, urlPath);
        break;
    case ReplyLog::LogTextAndDetail:
        logDetail = FormatMessage(row.logText);
        // Joins both parts with a semicolon, as in "text; detail"; without a detail the log text
        // stands alone.
        if (detail) logDetail.append("; ").append(*detail);
        break;
    }
    return WriteRequestErrorLine(context, row.status, logDetail);
}

namespace {

// What the access and the error line say alike of a request: its client, user, request
// line, status, Referer and tree. The dotted address is written into `address`.
template <typename Entry>
void FillRequestFields(Entry& entry, const RequestContext& context, int status,
                       char (&address)[kDottedSize]) {
    entry.clientHost = context.remoteHost;
    // The caller owns the array, so the dotted text lives as long as the entry that is logged.
    entry.clientAddress = DottedAddress(context.connection.remoteAddr, address);
    entry.userName = FieldText(context.request->userName);
    // Request fields come through context.request, so during an internal redirect they are those
    // of the head being served, not of parsedHead.
    entry.requestLine = FieldText(context.request->requestLine);
    entry.status = status;
    entry.referer = FindExtraHeader(*context.request, "Referer");
    entry.treeName = TreeNameOf(context);
}

}  // namespace

int WriteRequestAccessLine(RequestContext& context, int status, std::int64_t bytesSent) {
    // Turns the start tick into a duration in place: start 1000 and now 1250 leave 250. It must
    // run once per start tick, as a second call would subtract the duration instead of the start.
    context.elapsedMs = TickCount() - context.elapsedMs;
    char address[kDottedSize];
    AccessLogEntry entry;
    FillRequestFields(entry, context, status, address);
    entry.bytesSent = bytesSent;
    entry.elapsedMs = context.elapsedMs;
    entry.userAgent = FieldText(context.request->userAgent);
    return WriteAccessLog(entry);
}

// Leaves elapsedMs alone, so the start tick is still there afterwards.
int WriteRequestErrorLine(const RequestContext& context, int status,
                          std::optional<std::string_view> detail) {
    char address[kDottedSize];
    ErrorLogEntry entry;
    FillRequestFields(entry, context, status, address);
    // Lets the log writer tell no detail from an empty one, which the text alone could not show.
    entry.hasDetail = detail.has_value();
    if (detail) entry.detail = *detail;
    return WriteErrorLog(entry);
}

}  // namespace sorvane
