// Response headers and the complete short responses.
#include "server/Responses.h"

#include "messages/MessageIds.h"
#include "server/ConnectionIo.h"
#include "server/EventReporter.h"
#include "server/Logger.h"
#include "server/MessageTexts.h"
#include "server/RequestParser.h"
#include "server/TextUtil.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>

namespace sorvane {

namespace {

// Returns a view into the caller's text, not a copy, so the text must outlive the result. Cutting
// at the first CR or LF keeps a multi-line message from adding lines to a header: "200 Ok\r\nX"
// becomes "200 Ok". Text without a line end comes back whole.
std::string_view CutAtLineEnd(std::string_view text) {
    const std::size_t end = text.find_first_of("\r\n");
    return end == std::string_view::npos ? text : text.substr(0, end);
}

// The Server header's value, formatted once per thread for each message table loaded.
std::string_view ServerSoftwareText() {
    thread_local std::string cached;
    thread_local std::string_view cachedFrom;
    const std::string_view source = MessageTemplate(MSG_SERVER_SOFTWARE);
    // Compares the address and size of the template, not its characters, so the check costs no
    // formatting. The string is rebuilt only when the table hands out different storage.
    if (source.data() != cachedFrom.data() || source.size() != cachedFrom.size()) {
        cached = FormatMessage(MSG_SERVER_SOFTWARE);
        cachedFrom = source;
    }
    // The view points into this thread's cached string, so it must be used before a later call on
    // the same thread rebuilds that string.
    return CutAtLineEnd(cached);
}

// A request with no tree assigned yields an empty name, so the pages can print the result without
// a check of their own.
std::string_view TreeAdmin(const RequestContext& context) {
    return context.treeData ? FieldText(context.treeData->treeAdmin) : std::string_view();
}

// Collects the bytes of one short response and remembers whether any write failed.
class PageWriter {
public:
    explicit PageWriter(RequestContext& context) : context(context) {}

    // A failure is sticky: later pieces are still attempted, but the flag never goes back to
    // false. WriteShortResponse relies on this when it compares the flag before and after the
    // footer.
    void Text(std::string_view text) {
        if (AppendResponse(context, text) < 0) failed = true;
    }
    void Message(std::uint32_t id) { Text(FormatMessage(id)); }
    template <typename... Args>
    void Message(std::uint32_t id, const Args&... args) {
        // The arguments go into the message as given, so request text has to pass through
        // HtmlEscaped before it gets here.
        Text(FormatMessage(id, args...));
    }
    void Escaped(std::string_view text) {
        // The scratch string is emptied rather than recreated, so its capacity can serve the next
        // piece.
        scratch.clear();
        AppendHtmlEscaped(scratch, text);
        Text(scratch);
    }
    // Folds the result of the free functions, which report failure as a negative number, into the
    // same flag as the page's own writes.
    void Check(int result) {
        if (result < 0) failed = true;
    }

    RequestContext& context;
    bool failed = false;
    std::string scratch;
};

}  // namespace

std::uint32_t TickCount() {
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now().time_since_epoch());
    return static_cast<std::uint32_t>(now.count());
}

// Several kinds share a status (two give 400, two give 403), so a kind cannot be recovered from
// its status. The default agrees with WriteShortResponse, which turns an unknown kind into an
// internal error.
int StatusOfKind(int kind) {
    switch (kind) {
    case kKindNotImplemented: return 501;
    case kKindRedirect: return 302;
    case kKindInternalError: return 500;
    case kKindAboveRoot: return 400;
    case kKindNotFound: return 404;
    case kKindUnauthorized: return 401;
    case kKindForbidden: return 403;
    case kKindBadRequest: return 400;
    case kKindNotModified: return 304;
    case kKindBadAuthorization: return 403;
    case kKindNoContent: return 204;
    default: return 500;
    }
}

// Appends without clearing the output. Each character is judged alone, so text must be escaped
// exactly once: "&lt;" passed in again comes out as "&amp;lt;".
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
    // Reserves the length of the unescaped text, which is only a lower bound; the string still
    // grows if something is replaced.
    out.reserve(text.size());
    AppendHtmlEscaped(out, text);
    return out;
}

void AppendHeaderSafeUrl(std::string& out, std::string_view url) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (const char c : url) {
        // Where char is signed, a byte such as 0xE9 would be negative and give a negative table
        // index. As unsigned it splits into 0xE and 0x9 and is written "%E9". A "%" already in the
        // URL stays as it is, so existing escapes are not encoded twice.
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte >= 0x7f) {
            out += '%';
            out += kHex[byte >> 4];
            out += kHex[byte & 0x0f];
        } else {
            out += c;
        }
    }
}

int WriteStatusLine(RequestContext& context, std::string_view statusText) {
    if (context.simpleRequest) return 0;
    int result = 0;
    // Remembers a failed write but lets the remaining pieces run, so one result covers the whole
    // block.
    auto put = [&](std::string_view text) {
        if (AppendResponse(context, text) < 0) result = -1;
    };
    put("HTTP/1.0 ");
    put(CutAtLineEnd(statusText));
    put("\r\nDate: ");
    put(Rfc1123Date());
    put("\r\nServer: ");
    put(ServerSoftwareText());
    // No empty line follows here, so callers can add headers of their own and must end the block
    // themselves.
    put("\r\nMIME-version: 1.0\r\n");
    return result;
}

int WriteSuccessHeaders(RequestContext& context, int statusCode, std::string_view statusText,
                        bool withExtraHeaders) {
    if (context.simpleRequest) return 0;
    int result = 0;
    auto put = [&](std::string_view text) {
        if (AppendResponse(context, text) < 0) result = -1;
    };
    // Code 0 selects the fixed "200 Ok" and ignores statusText.
    if (statusCode == 0) {
        if (WriteStatusLine(context, "200 Ok") < 0) result = -1;
    } else {
        char status[kOutBufferSize];
        const std::string_view reason = CutAtLineEnd(statusText);
        // The precision is needed because a string_view need not end in a null character. snprintf
        // returns the length it wanted, which can exceed the buffer, so the length is limited to
        // the characters really stored. For 404 and "Not Found" it is 13; a negative error result
        // becomes an empty status.
        const int length = std::snprintf(status, sizeof status, "%d %.*s", statusCode,
                                         static_cast<int>(reason.size()), reason.data());
        if (WriteStatusLine(context, std::string_view(status, std::min<std::size_t>(
                                                                  static_cast<std::size_t>(std::max(length, 0)),
                                                                  sizeof status - 1))) < 0) {
            result = -1;
        }
    }
    if (context.contentType[0] != '\0') {
        put("Content-type: ");
        put(FieldText(context.contentType));
        put("\r\n");
    }
    if (context.lastModified[0] != '\0') {
        put("Last-modified: ");
        put(FieldText(context.lastModified));
        put("\r\n");
    }
    // Zero stands for "not set", so a response of length zero goes out without this header.
    if (context.contentLength != 0) {
        if (AppendResponseFormat(context, "Content-length: %ld\r\n",
                                 static_cast<long>(context.contentLength)) < 0) {
            result = -1;
        }
    }
    if (context.contentEncoding[0] != '\0') {
        put("Content-encoding: ");
        put(FieldText(context.contentEncoding));
        put("\r\n");
    }
    if (withExtraHeaders) {
        // The count is limited to the size of the array before it is used as a bound. A negative
        // count such as -1 becomes 0 instead of a huge unsigned number.
        const auto count = static_cast<std::size_t>(
            std::clamp<std::int32_t>(context.extraHeaderCount, 0, kMaxExtraHeaders));
        for (std::size_t i = 0; i < count; ++i) {
            put(context.extraHeaders[i].name);
            put(": ");
            put(context.extraHeaders[i].value);
            put("\r\n");
        }
    }
    put("\r\n");
    return result;
}

// The title is written twice and not escaped, so a caller must pass text that is already fit for
// HTML. BODY is left open for the caller to close.
int WritePageHead(RequestContext& context, std::string_view title) {
    int result = 0;
    auto put = [&](std::string_view text) {
        if (AppendResponse(context, text) < 0) result = -1;
    };
    put("<HEAD><TITLE>");
    put(title);
    put("</TITLE></HEAD>\r\n<BODY><H1>");
    put(title);
    put("</H1>\r\n");
    return result;
}

int StartErrorPage(RequestContext& context, std::string_view statusText) {
    int result = 0;
    if (!context.simpleRequest) {
        if (WriteStatusLine(context, statusText) < 0) result = -1;
        if (AppendResponse(context, "Content-type: text/html\r\n\r\n") < 0) result = -1;
    }
    // The head and the page usually leave in one write; only the page counts as sent.
    MarkHeadersComplete(context);
    if (!context.headOnly && WritePageHead(context, CutAtLineEnd(statusText)) < 0) result = -1;
    return result;
}

// First normalises the kind, then writes headers and page for it while choosing the log detail,
// adds the shared footer for error kinds, flushes, and logs last. Bytes already flushed for the
// request cannot be taken back by the discard, so this belongs before any real output.
int WriteShortResponse(RequestContext& context, int kind, std::optional<std::string_view> detail) {
    DiscardResponse(context);
    // Clears a length that may have been set for the response just dropped.
    context.contentLength = 0;

    switch (kind) {
    case kKindNotImplemented:
    case kKindRedirect:
    case kKindInternalError:
    case kKindAboveRoot:
    case kKindNotFound:
    case kKindUnauthorized:
    case kKindForbidden:
    case kKindBadRequest:
    case kKindNotModified:
    case kKindBadAuthorization:
    case kKindNoContent:
        break;
    default:
        // From here on only known kinds remain, and a detail meant for an unknown kind is dropped
        // with it.
        kind = kKindInternalError;
        detail.reset();
        break;
    }

    // Declared outside the block because detail becomes a view of it and is read until the log
    // text is copied further down.
    std::string aboveRootDetail;
    if (kind == kKindAboveRoot) {
        aboveRootDetail = FormatMessage(MSG_ABOVE_ROOT);
        detail = aboveRootDetail;
    }

    PageWriter page(context);
    // The two flags are independent: a HEAD request gets headers without a page, and a simple
    // request gets a page without headers.
    const bool body = !context.headOnly;
    const bool head = !context.simpleRequest;
    const bool errorKind =
        kind != kKindRedirect && kind != kKindNotModified && kind != kKindNoContent;
    const std::string_view method = FieldText(context.method);
    const std::string_view urlPath = FieldText(context.urlPath);
    std::string logDetail;
    bool hasLogDetail = true;

    switch (kind) {
    case kKindNotImplemented:
        page.Check(StartErrorPage(context, FormatMessage(MSG_STATUS_501)));
        if (body) {
            page.Message(MSG_METHOD_BODY, HtmlEscaped(method), '\n');
            page.Message(MSG_METHOD_LIST);
            page.Message(MSG_METHOD_SOFTWARE, FormatMessage(MSG_SERVER_SOFTWARE),
                         FormatMessage(MSG_PROTOCOL), '\n');
        }
        // The log takes the method as received; only the page needs the HTML form.
        logDetail = FormatMessage(MSG_METHOD_DETAIL, method);
        break;

    case kKindRedirect: {
        const std::string_view location = FieldText(context.physicalPath);
        if (head) {
            std::string lines;
            // Room for both copies of the URL plus the 42 characters of fixed text;
            // percent-encoding can still make the string grow.
            lines.reserve(2 * location.size() + 64);
            lines += "Location: ";
            AppendHeaderSafeUrl(lines, location);
            lines += "\nURI: ";
            AppendHeaderSafeUrl(lines, location);
            lines += "\nContent-type: text/html\n\n";
            page.Check(WriteStatusLine(context, FormatMessage(MSG_STATUS_302)));
            page.Text(lines);
        }
        MarkHeadersComplete(context);
        if (body) {
            page.Check(WritePageHead(context, CutAtLineEnd(FormatMessage(MSG_MOVED_TITLE))));
            // The same location is escaped differently in each place: percent-encoded for the
            // header lines above, as character references for the page.
            page.Message(MSG_MOVED_BODY, HtmlEscaped(location), '\n');
            page.Text("</BODY>\n");
        }
        break;
    }

    case kKindInternalError:
        page.Check(StartErrorPage(context, FormatMessage(MSG_STATUS_500)));
        if (body) {
            page.Message(MSG_INTERNAL_ERROR);
            page.Text("\n");
            if (detail) page.Message(MSG_INTERNAL_DETAIL, HtmlEscaped(*detail), '\n');
            page.Message(MSG_INTERNAL_ADMIN, TreeAdmin(context), '\n');
            page.Message(MSG_INTERNAL_LOG, '\n');
            page.Text("<P>");
        }
        break;

    case kKindNotFound: {
        page.Check(StartErrorPage(context, FormatMessage(MSG_STATUS_404)));
        const std::string notFound = FormatMessage(MSG_NOT_FOUND_TEXT);
        if (body) {
            // The tree's setting chooses whether the page names the physical path or the URL path.
            // Without a tree it is the URL path.
            const bool physical = context.treeData && context.treeData->physicalPathOnError != 0;
            page.Text(notFound);
            page.Text(":<P> ");
            page.Escaped(physical ? FieldText(context.physicalPath) : urlPath);
            page.Text(" <P>\n");
        }
        logDetail = notFound;
        break;
    }

    case kKindUnauthorized: {
        // Built by hand instead of through StartErrorPage, which ends the header block itself and
        // would leave no place for WWW-Authenticate.
        if (head) {
            page.Check(WriteStatusLine(context, FormatMessage(MSG_STATUS_401)));
            page.Text("WWW-Authenticate: Basic Realm=");
            page.Text(CutAtLineEnd(FormatMessage(MSG_REALM)));
            page.Text("\n\n");
        }
        MarkHeadersComplete(context);
        const std::string title = FormatMessage(MSG_AUTHORIZATION_TITLE);
        if (body) {
            page.Check(WritePageHead(context, CutAtLineEnd(title)));
            page.Message(MSG_AUTHORIZATION_BODY, '\n', '\n');
        }
        // The log says why credentials that were sent failed; the page says nothing of it.
        logDetail = detail ? title + "; " + std::string(*detail) : title;
        break;
    }

    case kKindForbidden:
        page.Check(StartErrorPage(context, FormatMessage(MSG_STATUS_403)));
        if (body) {
            page.Message(MSG_FORBIDDEN_BODY, HtmlEscaped(urlPath));
            page.Text("\n");
        }
        logDetail = FormatMessage(MSG_FORBIDDEN_BODY, urlPath);
        break;

    case kKindAboveRoot:
    case kKindBadRequest:
        page.Check(StartErrorPage(context, FormatMessage(MSG_STATUS_400)));
        if (body) {
            page.Message(MSG_BAD_REQUEST_BODY, '\n', '\n');
            if (detail) page.Message(MSG_BAD_REQUEST_DETAIL, HtmlEscaped(*detail), '\n');
        }
        break;

    case kKindNotModified:
    case kKindNoContent: {
        // 304 and 204 carry no body: only a simple request, which has no status line to
        // tell it anything, gets the short page.
        const bool notModified = kind == kKindNotModified;
        const std::string status =
            FormatMessage(notModified ? MSG_STATUS_304 : MSG_STATUS_204);
        // The empty line is all that follows the general headers here. StartErrorPage is used only
        // for the simple request, where it skips the header part and writes just the page head.
        if (head) {
            page.Check(WriteStatusLine(context, status));
            page.Text("\r\n");
            MarkHeadersComplete(context);
        } else if (body) {
            page.Check(StartErrorPage(context, status));
            page.Message(notModified ? MSG_NOT_MODIFIED_BODY : MSG_NO_CONTENT_BODY, '\n');
            page.Text("</BODY>\n");
        }
        break;
    }

    case kKindBadAuthorization:
        // The page has no text of its own beyond the heading; the common footer below closes it.
        page.Check(StartErrorPage(context, FormatMessage(MSG_STATUS_403_AUTHORIZATION)));
        logDetail = FormatMessage(MSG_AUTHORIZATION_UNUSABLE);
        break;
    }

    // These kinds log the detail itself. Without one, the flag makes the log receive "no detail"
    // instead of an empty text.
    if (kind == kKindInternalError || kind == kKindAboveRoot || kind == kKindBadRequest) {
        hasLogDetail = detail.has_value();
        if (detail) logDetail.assign(*detail);
    }

    if (errorKind && body) {
        // The footer event is reported only if the first failure happened in the footer. A flag
        // that was already set says nothing about these three writes.
        const bool failedBefore = page.failed;
        page.Text("<P><HR><ADDRESS>");
        page.Text(TreeAdmin(context));
        page.Text("</ADDRESS></BODY>\n");
        if (page.failed && !failedBefore) ReportServerEvent(context.io.ioError, MSG_FOOTER_FAILED);
    }

    // Flushing precedes logging, so bytesSent is read after the last write, and a response that
    // fails here returns before a log line is made.
    if (FlushResponse(context) < 0) return -1;

    if (!errorKind) return WriteRequestAccessLine(context, StatusOfKind(kind), context.bytesSent);
    return WriteRequestErrorLine(context, StatusOfKind(kind),
                                 hasLogDetail ? std::optional<std::string_view>(logDetail) : std::nullopt);
}

int WriteRequestAccessLine(RequestContext& context, int status, std::int64_t bytesSent) {
    // Replaces the start tick by the duration, so this may run only once per start value; a second
    // call would subtract a duration from the clock. Unsigned arithmetic survives the wrap: start
    // 4294967290 and now 10 give 16.
    context.elapsedMs = TickCount() - context.elapsedMs;
    // The buffer for the dotted address lives in this frame, which stays alive until the log
    // writer has returned.
    char address[kDottedSize];
    AccessLogEntry entry;
    entry.clientHost = context.remoteHost;
    entry.clientAddress = DottedAddress(context.remoteAddr, address);
    entry.userName = FieldText(context.userName);
    entry.requestLine = FieldText(context.requestLine);
    entry.status = status;
    entry.bytesSent = bytesSent;
    entry.elapsedMs = context.elapsedMs;
    entry.treeName = TreeNameOf(context);
    entry.referer = FindExtraHeader(context, "Referer");
    entry.userAgent = FieldText(context.userAgent);
    return WriteAccessLog(entry);
}

// Takes the context as const: unlike the access line, it leaves elapsedMs untouched and records
// neither a duration nor a byte count.
int WriteRequestErrorLine(const RequestContext& context, int status,
                          std::optional<std::string_view> detail) {
    char address[kDottedSize];
    ErrorLogEntry entry;
    entry.clientHost = context.remoteHost;
    entry.clientAddress = DottedAddress(context.remoteAddr, address);
    entry.userName = FieldText(context.userName);
    entry.requestLine = FieldText(context.requestLine);
    entry.status = status;
    entry.referer = FindExtraHeader(context, "Referer");
    entry.treeName = TreeNameOf(context);
    // Kept apart from the text so that an empty detail can be told from none at all.
    entry.hasDetail = detail.has_value();
    if (detail) entry.detail = *detail;
    return WriteErrorLog(entry);
}

}  // namespace sorvane
