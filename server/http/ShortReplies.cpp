// The reply table and the file-error mapping.
#include "server/http/ShortReplies.h"

#include "messages/MessageIds.h"

#include <array>
#include <cerrno>

namespace sorvane {

namespace {

// Describes the short replies as data: ShortReplyOf finds a kind's status, texts and logging in
// this constant table, and ReplyForFileError turns an errno value into a kind to look up there.
// Rows are searched by kind, so their order matters only for the InternalError row, which is also
// reached by its index.
constexpr std::array<ShortReply, 11> kRows = {{
    {ReplyKind::NotImplemented, 501, MSG_STATUS_501, MSG_METHOD_BODY, ReplyLog::LogText,
     MSG_METHOD_DETAIL},
    {ReplyKind::Redirect, 302, MSG_STATUS_302, MSG_MOVED_BODY, ReplyLog::Access, 0},
    {ReplyKind::InternalError, 500, MSG_STATUS_500, MSG_INTERNAL_ERROR, ReplyLog::CallerDetail, 0},
    {ReplyKind::AboveRoot, 400, MSG_STATUS_400, MSG_BAD_REQUEST_BODY, ReplyLog::CallerDetail, 0},
    {ReplyKind::NotFound, 404, MSG_STATUS_404, MSG_NOT_FOUND_TEXT, ReplyLog::LogText,
     MSG_NOT_FOUND_TEXT},
    {ReplyKind::Unauthorized, 401, MSG_STATUS_401, MSG_AUTHORIZATION_BODY,
     ReplyLog::LogTextAndDetail, MSG_AUTHORIZATION_TITLE},
    {ReplyKind::Forbidden, 403, MSG_STATUS_403, MSG_FORBIDDEN_BODY, ReplyLog::LogText,
     MSG_FORBIDDEN_BODY},
    {ReplyKind::BadRequest, 400, MSG_STATUS_400, MSG_BAD_REQUEST_BODY, ReplyLog::CallerDetail, 0},
    {ReplyKind::NotModified, 304, MSG_STATUS_304, MSG_NOT_MODIFIED_BODY, ReplyLog::Access, 0},
    {ReplyKind::BadAuthorization, 403, MSG_STATUS_403_AUTHORIZATION, 0, ReplyLog::LogText,
     MSG_AUTHORIZATION_UNUSABLE},
    {ReplyKind::NoContent, 204, MSG_STATUS_204, MSG_NO_CONTENT_BODY, ReplyLog::Access, 0},
}};

// The fallback is bound by position. If a row is inserted or moved before it, the assertion stops
// the build until the index is corrected.
constexpr const ShortReply& kInternalErrorRow = kRows[2];
static_assert(kInternalErrorRow.reply == ReplyKind::InternalError);

}  // namespace

std::span<const ShortReply> ShortReplyRows() { return kRows; }

// The reference is to the constant table, so it stays valid for the whole run.
const ShortReply& ShortReplyOf(ReplyKind reply) {
    for (const ShortReply& row : kRows) {
        if (row.reply == reply) return row;
    }
    return kInternalErrorRow;
}

ReplyKind ReplyForFileError(int error, FileStep step) {
    switch (error) {
    case ENOENT:
    case ENOTDIR:
    case ENAMETOOLONG:
        return ReplyKind::NotFound;
    default:
        // The same EACCES gives Forbidden from Examine but InternalError from Open.
        return step == FileStep::Examine ? ReplyKind::Forbidden : ReplyKind::InternalError;
    }
}

}  // namespace sorvane
