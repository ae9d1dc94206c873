// Sending a static document.
#include "server/dispatch/StaticFile.h"

#include "messages/MessageIds.h"
#include "platform/UniqueFd.h"
#include "server/conn/ConnectionIo.h"
#include "server/conn/Responses.h"
#include "server/diagnostics/EventReporter.h"
#include "server/diagnostics/Logger.h"
#include "server/diagnostics/MessageTexts.h"
#include "server/dispatch/DocumentCache.h"
#include "server/http/Dates.h"
#include "server/http/RequestParser.h"
#include "server/state/ServerState.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>

namespace sorvane {

namespace {

// One sendfile call moves at most this much, so the abort signal is seen between pieces.
constexpr std::size_t kSendPiece = std::size_t{1} << 30;

enum class Transfer { Done, ClientGone, TimedOut, Failed, Aborted };

bool ClientWentAway(int error) {
    return error == EPIPE || error == ECONNRESET || error == ENOTCONN || error == ECONNABORTED;
}

Transfer OfWait(IoResult waited) {
    switch (waited.status) {
    case IoStatus::Ok: return Transfer::Done;
    case IoStatus::TimedOut: return Transfer::TimedOut;
    case IoStatus::Aborted: return Transfer::Aborted;
    default: return Transfer::Failed;
    }
}

// Sends the buffered block (the headers, and a small document with them), telling the
// kernel when more follows so that it leaves in as few segments as it can.
Transfer SendHeaders(ConnectionState& connection, bool bodyFollows) {
    const char* data = connection.outBuffer;
    std::size_t left = connection.outPos;
    const int flags = MSG_NOSIGNAL | MSG_DONTWAIT | (bodyFollows ? MSG_MORE : 0);
    while (left != 0) {
        if (connection.io.aborted || connection.socket < 0) return Transfer::Aborted;
        const ssize_t sent = ::send(connection.socket, data, left, flags);
        if (sent > 0) {
            data += sent;
            left -= static_cast<std::size_t>(sent);
            continue;
        }
        if (sent < 0 && errno == EINTR) continue;
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            const Transfer waited = OfWait(WaitSocket(connection, POLLOUT));
            if (waited != Transfer::Done) return waited;
            continue;
        }
        connection.io.ioError = sent < 0 ? errno : EPIPE;
        return ClientWentAway(connection.io.ioError) ? Transfer::ClientGone : Transfer::Failed;
    }
    DiscardResponse(connection);
    connection.bytesSent = 0;
    return Transfer::Done;
}

// Copies the file with read and write where sendfile cannot take it.
Transfer CopyBody(ConnectionState& connection, int fd, std::int64_t offset, std::int64_t size,
                  std::int64_t& sent) {
    char piece[kMaxWritePiece];
    while (offset < size) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(size - offset, sizeof piece));
        const ssize_t got = ::pread(fd, piece, want, offset);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            connection.io.ioError = got < 0 ? errno : EIO;
            return Transfer::Failed;
        }
        const IoResult written = WriteBytes(connection, piece, static_cast<std::size_t>(got));
        if (!written.Ok()) {
            if (written.status == IoStatus::Aborted) return Transfer::Aborted;
            if (written.status == IoStatus::TimedOut) return Transfer::TimedOut;
            return ClientWentAway(connection.io.ioError) ? Transfer::ClientGone : Transfer::Failed;
        }
        offset += got;
        sent += got;
    }
    return Transfer::Done;
}

// Sends `size` bytes of the file straight from the kernel's page cache.
Transfer SendBody(ConnectionState& connection, int fd, std::int64_t size, std::int64_t& sent) {
    off_t offset = 0;
    while (offset < size) {
        if (connection.io.aborted || connection.socket < 0) return Transfer::Aborted;
        const std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(size - offset, kSendPiece));
        const ssize_t moved = ::sendfile(connection.socket, fd, &offset, want);
        if (moved > 0) {
            sent += moved;
            continue;
        }
        if (moved == 0) {
            // The file became shorter while it was sent: the promised length cannot be met.
            connection.io.ioError = EIO;
            return Transfer::Failed;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            const Transfer waited = OfWait(WaitSocket(connection, POLLOUT));
            if (waited != Transfer::Done) return waited;
            continue;
        }
        if (errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP) {
            connection.io.ioError = 0;
            return CopyBody(connection, fd, offset, size, sent);
        }
        connection.io.ioError = errno;
        return ClientWentAway(errno) ? Transfer::ClientGone : Transfer::Failed;
    }
    return Transfer::Done;
}

// Sends a kept body that did not fit beside the headers.
Transfer SendKept(ConnectionState& connection, std::string_view body, std::int64_t& sent) {
    const IoResult written = WriteBytes(connection, body.data(), body.size());
    sent += static_cast<std::int64_t>(written.bytes);
    switch (written.status) {
    case IoStatus::Ok: return Transfer::Done;
    case IoStatus::Aborted: return Transfer::Aborted;
    case IoStatus::TimedOut: return Transfer::TimedOut;
    default: return ClientWentAway(connection.io.ioError) ? Transfer::ClientGone : Transfer::Failed;
    }
}

// A transfer that broke after the headers went out: the client has part of the body and
// sees from Content-length that it is short, so no error page is appended to it; the
// failure goes to the event log and the error log.
void ReportBrokenTransfer(RequestContext& context, Transfer how) {
    const int error = how == Transfer::TimedOut ? ETIMEDOUT : context.connection.io.ioError;
    ReportServerEvent(error == 0 ? EIO : error, MSG_SEND_FAILED);
    const std::string detail = how == Transfer::TimedOut ? FormatMessage(MSG_WRITE_TIMEOUT) : std::string();
    WriteRequestErrorLine(context, 500,
                          detail.empty() ? std::nullopt : std::optional<std::string_view>(detail));
}

}  // namespace

std::string_view FileExtension(std::string_view path) {
    const std::size_t dot = path.rfind('.');
    if (dot == std::string_view::npos) return {};
    const std::size_t slash = path.rfind('/');
    if (slash != std::string_view::npos && slash > dot) return {};
    return path.substr(dot);
}

bool IsNotModifiedSince(const char* ifModifiedSince, const SystemTime& fileTime) {
    if (ifModifiedSince == nullptr || ifModifiedSince[0] == '\0') return false;
    SystemTime given;
    if (ParseDate(ifModifiedSince, given) < 0) return false;
    return !IsLaterDate(fileTime, given);
}

namespace {

// Sets contentType and contentEncoding from the path's extension; false when answered.
bool LookUpMimeType(RequestContext& context) {
    WriteDebugMessage(kTraceRequest, TreeNameOf(context), MSG_TRACE_STATIC);
    // The lookup leaves a field alone when no line matches, so neither the request's own
    // Content-type nor an old encoding can slip into the answer.
    char extension[kPathSize];
    CopyField(extension, FileExtension(FieldText(context.mapping.physicalPath)));
    context.response.contentType[0] = context.response.contentEncoding[0] = '\0';
    if (RMGetExtMIMEType(extension, context.response.contentType, context.response.contentEncoding) != RM_OK) {
        WriteShortResponse(context, ReplyKind::InternalError, FormatMessage(MSG_INTERNAL_ERROR));
        return false;
    }
    return true;
}

// Sends the document open as `file`, or the body kept for it when `kept` is given.
void SendDocument(RequestContext& context, platform::UniqueFd file, const struct stat& status,
                  const std::string_view* kept = nullptr);

}  // namespace

void SendFile(RequestContext& context) {
    if (!LookUpMimeType(context)) return;
    // Never blocks on a FIFO or a device: it is opened without waiting and refused below.
    platform::UniqueFd file(::open(context.mapping.physicalPath, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!file) {
        const ReplyKind kind = ReplyForFileError(errno, FileStep::Open);
        if (kind == ReplyKind::NotFound) {
            WriteShortResponse(context, kind);
        } else {
            WriteShortResponse(context, kind, FormatMessage(MSG_DOCUMENT_UNREADABLE));
        }
        return;
    }
    struct stat status{};
    if (::fstat(file.get(), &status) != 0) {
        WriteShortResponse(context, ReplyKind::InternalError, FormatMessage(MSG_DOCUMENT_UNREADABLE));
        return;
    }
    SendDocument(context, std::move(file), status);
}

void SendOpenedFile(RequestContext& context, platform::UniqueFd file, const struct stat& status) {
    if (!LookUpMimeType(context)) return;
    SendDocument(context, std::move(file), status);
}

void SendKeptFile(RequestContext& context, std::string_view body, const struct stat& status) {
    if (!LookUpMimeType(context)) return;
    SendDocument(context, platform::UniqueFd(), status, &body);
}

namespace {

void SendDocument(RequestContext& context, platform::UniqueFd file, const struct stat& status,
                  const std::string_view* kept) {
    const std::string_view source = TreeNameOf(context);
    if (!S_ISREG(status.st_mode)) {
        WriteShortResponse(context, ReplyKind::Forbidden);
        return;
    }
    const std::int64_t size = status.st_size;
    context.response.contentLength = static_cast<std::int32_t>(
        std::min<std::int64_t>(size, std::numeric_limits<std::int32_t>::max()));

    const SystemTime fileTime = GmtTimeOf(status.st_mtim.tv_sec);
    if (IsNotModifiedSince(context.request->ifModifiedSince, fileTime)) {
        file.reset();
        WriteShortResponse(context, ReplyKind::NotModified);
        return;
    }
    CopyField(context.response.lastModified, Rfc1123Date(&fileTime));

    if (!context.request->simpleRequest) {
        // The block of a success, with the length in 64 bits (and written for an empty
        // document too, so that the client knows it has all of it).
        // Put together from its pieces (no format to parse): it goes out with every file.
        auto line = [&](std::string_view name, std::string_view value) {
            return AppendResponse(context.connection, name).Ok() && AppendResponse(context.connection, value).Ok() &&
                   AppendResponse(context.connection, "\r\n").Ok();
        };
        char length[24];
        const auto converted = std::to_chars(length, length + sizeof length, static_cast<long long>(size));
        bool written = WriteStatusLine(context.connection, *context.request, "200 Ok") == 0;
        if (context.response.contentType[0] != '\0') {
            written &= line("Content-type: ", FieldText(context.response.contentType));
        }
        written &= line("Last-modified: ", FieldText(context.response.lastModified));
        written &= line("Content-length: ", std::string_view(length, static_cast<std::size_t>(converted.ptr - length)));
        if (context.response.contentEncoding[0] != '\0') {
            written &= line("Content-encoding: ", FieldText(context.response.contentEncoding));
        }
        written &= WriteKeepAliveHeader(context.connection) == 0;
        written &= AppendResponse(context.connection, "\r\n").Ok();
        if (!written) return;   // the client is gone
    }
    if (DebugEnabled(kTraceRequest)) {
        WriteDebugMessage(kTraceRequest, source, MSG_TRACE_SENDING_FILE, FieldText(context.mapping.physicalPath),
                          FieldText(context.request->queryString));
    }

    std::int64_t sent = 0;
    const bool body = !context.headOnly && size > 0;
    // A document that fits beside the headers goes out with them in one send, held
    // (MSG_MORE) for the FIN below: one call instead of a send and a sendfile. A kept
    // connection sends no FIN, so nothing is held for one.
    const bool keepConnection = context.connection.keepAlive;
    const std::size_t room = kOutBufferSize - context.connection.outPos;
    bool bodyBuffered = false;
    if (body && static_cast<std::uint64_t>(size) <= room) {
        char* into = context.connection.outBuffer + context.connection.outPos;
        if (kept != nullptr) {
            std::memcpy(into, kept->data(), kept->size());
            bodyBuffered = true;
        } else if (::pread(file.get(), into, static_cast<std::size_t>(size), 0) == size) {
            ServerDocuments().Offer(context.mapping.physicalPath, status,
                                    std::string_view(into, static_cast<std::size_t>(size)));
            bodyBuffered = true;
        }
        if (bodyBuffered) context.connection.outPos += static_cast<std::size_t>(size);
    }
    if (!bodyBuffered) {
        // The answer is held in the socket until it is complete: its last segment leaves
        // together with the FIN (below), or on a kept connection when the cork comes off,
        // instead of one packet for the headers and another for the data. Not a TCP
        // socket: nothing held, nothing lost.
        const int cork = 1;
        ::setsockopt(context.connection.socket, IPPROTO_TCP, TCP_CORK, &cork, sizeof cork);
    }
    Transfer how = SendHeaders(context.connection, body && !(bodyBuffered && keepConnection));
    if (how == Transfer::Done && bodyBuffered) {
        sent = size;
        context.connection.bytesSent = static_cast<std::uint32_t>(size);
    } else if (how == Transfer::Done && body && kept != nullptr) {
        how = SendKept(context.connection, *kept, sent);
        context.connection.bytesSent = static_cast<std::uint32_t>(sent);
    } else if (how == Transfer::Done && body) {
        how = SendBody(context.connection, file.get(), size, sent);
        context.connection.bytesSent = static_cast<std::uint32_t>(
            std::min<std::int64_t>(sent, std::numeric_limits<std::uint32_t>::max()));
        if (how == Transfer::Done && DebugEnabled(kTraceSocketIo)) {
            WriteDebugMessage(kTraceSocketIo, source, MSG_TRACE_FILE_TRANSMITTED, static_cast<unsigned long long>(sent));
        }
    }
    file.reset();

    // Done: nothing more is written, the FIN goes out with what is held; on a kept
    // connection what is held goes out now. Otherwise the close sends or drops what is
    // left.
    if (how == Transfer::Done && context.connection.socket >= 0) {
        if (!keepConnection) {
            ::shutdown(context.connection.socket, SHUT_WR);
        } else if (!bodyBuffered) {
            const int uncork = 0;
            ::setsockopt(context.connection.socket, IPPROTO_TCP, TCP_CORK, &uncork, sizeof uncork);
        }
    }
    // A broken transfer leaves the client unsure where the answer ended.
    if (how != Transfer::Done) context.connection.keepAlive = false;

    switch (how) {
    case Transfer::Done:
        WriteDebugMessage(kTraceRequest, source, MSG_TRACE_FILE_SENT);
        WriteRequestAccessLine(context, 200, sent);
        return;
    case Transfer::ClientGone:
    case Transfer::Aborted:
        return;
    case Transfer::TimedOut:
    case Transfer::Failed:
        ReportBrokenTransfer(context, how);
        return;
    }
}

}  // namespace

}  // namespace sorvane
