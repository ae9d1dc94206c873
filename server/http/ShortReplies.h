// The complete short replies (refusals, failures, redirects, "not modified", "no
// content"): what each one's status, texts and log line are, and which reply a failed
// look at a file gets.
#pragma once

#include <cstdint>
#include <span>

namespace sorvane {

// Kinds of complete short replies; the numbers are the kinds' own, logged nowhere.
enum class ReplyKind : int {
    NotImplemented = 1002,    // 501: unknown method, an absolute URL
    Redirect = 1003,          // 302 to the URL in physicalPath
    InternalError = 1004,     // 500, with a detail text
    AboveRoot = 1005,         // 400: the path climbs above the root
    NotFound = 1006,          // 404
    Unauthorized = 1007,      // 401: the user must authenticate
    Forbidden = 1008,         // 403: host refused, file not examinable
    BadRequest = 1010,        // 400, with an optional detail text
    NotModified = 1011,       // 304
    BadAuthorization = 1012,  // 403: unusable Authorization header
    NoContent = 1014,         // 204: the CGI program produced nothing
};

// Where a reply's log line goes and what its detail is.
enum class ReplyLog {
    Access,          // the access log: the reply is an answer, not a failure
    CallerDetail,    // the error log, with the detail the caller gave (none: "-")
    LogText,         // the error log, with the row's logText (inserts: the method or path)
    LogTextAndDetail,  // the same, followed by "; " and the caller's detail when given
};

// One row of the reply table. Texts are message ids; 0 where the reply has none.
struct ShortReply {
    ReplyKind reply;
    int status;                 // the status logged (and sent, in statusText)
    std::uint32_t statusText;   // the status line's text and the page's title
    std::uint32_t bodyText;     // the page's first text
    ReplyLog log;
    std::uint32_t logText;      // the error log's detail when log is LogText...
};

// Every row, one per kind.
std::span<const ShortReply> ShortReplyRows();

// The row of `reply`; the InternalError row for a number that is no kind.
const ShortReply& ShortReplyOf(ReplyKind reply);

// The step at which a mapped file's name failed.
enum class FileStep {
    Examine,   // looking at the path (stat)
    Open,      // opening a path that could be examined
};

// The reply to a file error (an errno value): a name that is not there (ENOENT, ENOTDIR,
// ENAMETOOLONG) is NotFound; anything else is Forbidden when the path could not be
// examined and InternalError when it was examined but would not open.
ReplyKind ReplyForFileError(int error, FileStep step);

}  // namespace sorvane
