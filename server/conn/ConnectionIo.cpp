// Socket I/O of one connection.
#include "server/conn/ConnectionIo.h"

#include "messages/MessageIds.h"
#include "server/diagnostics/Logger.h"
#include "server/http/TextUtil.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>

#include "platform/FileWrite.h"
#include "platform/UniqueFd.h"
#include "platform/process/ThreadWaits.h"

namespace sorvane {

namespace {

using Clock = std::chrono::steady_clock;

// The enabled check comes first, so formatting the address costs nothing while this trace is off.
// The text lives in the local buffer, which lasts until the message call has returned.
void TraceConnectionRead(const ConnectionState& connection) {
    if (!DebugEnabled(kTraceConnection)) return;
    char address[kDottedSize];
    WriteDebugMessage(kTraceConnection, TraceSourceOf(connection), MSG_TRACE_CONNECTION,
                      connection.socket, DottedAddress(connection.remoteAddr, address));
}

// Rounds down to whole milliseconds and turns a passed deadline into 0. The result goes to poll()
// as its time-out, where a negative number would mean waiting without end.
int RemainingMs(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// Removes the first bytes of the read-ahead and moves the rest to the front, since the held bytes
// must start at index 0. The ranges may overlap, hence memmove. A count above what is held empties
// the buffer.
void DropReadAhead(ConnectionState& connection, std::size_t count) {
    const auto held = static_cast<std::size_t>(connection.readAheadCount);
    count = std::min(count, held);
    if (count < held) std::memmove(connection.readAhead, connection.readAhead + count, held - count);
    connection.readAheadCount = static_cast<std::int32_t>(held - count);
}

// Sends everything; the first `uncounted` bytes are header bytes that do not count in
// bytesSent.
IoResult SendAll(ConnectionState& connection, const char* data, std::size_t length, std::size_t uncounted) {
    // Asked once per call, so all the pieces of one transfer are traced or none are.
    const bool trace = DebugEnabled(kTraceSocketIo);
    // Set before the first send is tried, so it stays set even when that send fails. A call with
    // no bytes leaves it alone.
    if (length != 0) connection.answerStarted = true;
    const std::size_t total = length;
    while (length != 0) {
        // 40000 bytes go out as one piece of 32768 and one of 7232.
        const std::size_t piece = std::min(length, kMaxWritePiece);
        if (trace) {
            WriteDebugMessage(kTraceSocketIo, TraceSourceOf(connection), MSG_TRACE_WRITE_PIECE,
                              static_cast<unsigned long>(piece),
                              static_cast<unsigned long>(length - piece));
        }
        std::size_t done = 0;
        while (done < piece) {
            // Checked before each send, because an abort seen by an earlier wait forbids further
            // I/O. In the result, length still includes the current piece: of 40000 bytes,
            // stopping 1000 into the second piece gives 40000 - 7232 + 1000 = 33768.
            if (connection.io.aborted) return {IoStatus::Aborted, total - length + done};
            if (connection.socket < 0) return {IoStatus::Failed, total - length + done};
            // MSG_NOSIGNAL turns a write to a closed peer into EPIPE instead of a SIGPIPE for the
            // process. MSG_DONTWAIT keeps a full socket buffer from blocking here, so the waiting
            // is done in WaitSocket, where the abort signal and the time-out apply.
            const ssize_t sent = ::send(connection.socket, data + done, piece - done,
                                        MSG_NOSIGNAL | MSG_DONTWAIT);
            if (sent > 0) {
                done += static_cast<std::size_t>(sent);
                continue;
            }
            if (sent < 0 && errno == EINTR) continue;
            if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                // Each wait gets the full time-out again, so the limit is on the time without
                // progress and not on the whole transfer.
                const IoResult waited = WaitSocket(connection, POLLOUT);
                if (waited.Ok()) continue;
                if (waited.status == IoStatus::TimedOut && trace) {
                    WriteDebugMessage(kTraceSocketIo, TraceSourceOf(connection), MSG_WRITE_TIMEOUT);
                }
                return {waited.status, total - length + done};
            }
            // A send that returns 0 leaves no errno of its own, so it is recorded as a broken
            // pipe.
            connection.io.ioError = sent < 0 ? errno : EPIPE;
            if (trace) {
                WriteDebugMessage(kTraceSocketIo, TraceSourceOf(connection), MSG_TRACE_WRITE_FAILED,
                                  connection.io.ioError);
            }
            return {IoStatus::Failed, total - length + done};
        }
        // Header bytes are used up from the front, possibly over several pieces. With 200
        // uncounted bytes in 40000, the first piece adds 32568 to bytesSent and the second 7232. A
        // piece that stops midway adds nothing here; its bytes show only in the result.
        const std::size_t skip = std::min(uncounted, piece);
        uncounted -= skip;
        connection.bytesSent += static_cast<std::uint32_t>(piece - skip);
        data += piece;
        length -= piece;
    }
    if (trace) {
        WriteDebugMessage(kTraceSocketIo, TraceSourceOf(connection), MSG_TRACE_WRITE_TOTAL,
                          static_cast<unsigned long>(total));
    }
    return {IoStatus::Ok, total};
}

}  // namespace

void BeginConnectionIo(ConnectionState& connection, int socket, int abortFd, int timeoutMs,
                       bool nonBlocking) {
    connection.socket = socket;
    // Replaces the whole I/O state, which clears an earlier abort and error and sets idleFd back
    // to -1. It must therefore come before abortFd and timeoutMs are filled in.
    connection.io = ConnectionIoState{};
    connection.io.abortFd = abortFd;
    connection.io.timeoutMs = std::max(timeoutMs, 0);
    connection.outPos = 0;
    connection.outHeaderBytes = 0;
    connection.readAheadCount = 0;
    if (socket >= 0 && !nonBlocking) {
        // The flags are read first so that the other flags are kept and the second call is skipped
        // when the socket is already non-blocking.
        const int flags = ::fcntl(socket, F_GETFL);
        if (flags >= 0 && (flags & O_NONBLOCK) == 0) ::fcntl(socket, F_SETFL, flags | O_NONBLOCK);
    }
}

// Polls the socket together with the abort and idle descriptors. An abort already seen returns at
// once without a system call, and the flag stays set until BeginConnectionIo resets the state.
IoResult WaitSocket(ConnectionState& connection, short events) {
    if (connection.io.aborted) return {IoStatus::Aborted};
    if (connection.socket < 0) {
        connection.io.ioError = EBADF;
        return {IoStatus::Failed};
    }
    // poll() passes over the entries whose descriptor is -1.
    pollfd fds[3] = {{connection.socket, events, 0},
                     {connection.io.abortFd, POLLIN, 0},
                     {connection.io.idleFd, POLLIN, 0}};
    const nfds_t count = 3;
    // Fixed before the loop, so that a poll() interrupted by a signal goes on with the time left
    // instead of starting afresh. With a time-out of 0 the descriptors are still looked at once.
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(connection.io.timeoutMs);
    for (;;) {
        int ready;
        {
            const platform::ThreadWait waiting;
            ready = ::poll(fds, count, RemainingMs(deadline));
        }
        if (ready < 0) {
            if (errno == EINTR) continue;
            connection.io.ioError = errno;
            return {IoStatus::Failed};
        }
        // Looked at before the socket, so a cut wins even when the socket is ready too. Any event
        // counts, errors included, and the idle descriptor has the same effect as the abort one.
        if (fds[1].revents != 0 || fds[2].revents != 0) {
            connection.io.aborted = true;
            return {IoStatus::Aborted};
        }
        if (ready == 0) return {IoStatus::TimedOut};
        // poll() reports a descriptor that is not open as an event and not as a failed call, so it
        // has to be picked out here.
        if (fds[0].revents & POLLNVAL) {
            connection.io.ioError = EBADF;
            return {IoStatus::Failed};
        }
        // Errors and hang-ups are left for the next read or write to report.
        return {IoStatus::Ok};
    }
}

// Tries the read before waiting, so data that is already there costs no poll(). The capacity must
// be above 0, because a read of 0 bytes is taken as the peer having closed.
IoResult ReceiveSome(ConnectionState& connection, char* buffer, std::size_t capacity) {
    for (;;) {
        if (connection.io.aborted) return {IoStatus::Aborted, 0};
        if (connection.socket < 0) {
            connection.io.ioError = EBADF;
            return {IoStatus::Failed, 0};
        }
        const ssize_t got = ::recv(connection.socket, buffer, capacity, MSG_DONTWAIT);
        if (got > 0) return {IoStatus::Ok, static_cast<std::size_t>(got)};
        if (got == 0) return {IoStatus::Closed, 0};
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            connection.io.ioError = errno;
            return {IoStatus::Failed, 0};
        }
        const IoResult waited = WaitSocket(connection, POLLIN);
        if (waited.status == IoStatus::TimedOut) {
            // The client has gone quiet: no more I/O on this connection.
            connection.socket = -1;
            return {IoStatus::TimedOut, 0};
        }
        if (!waited.Ok()) return waited;
    }
}

// A length of 0 returns before the path is opened, so no file is created or emptied then.
IoResult ReadBodyToFile(ConnectionState& connection, const char* path, std::size_t length) {
    if (length == 0) return {IoStatus::Ok, 0};
    // Emptied only when it holds something: ext4 writes a file that was truncated to
    // nothing out to the disk when it is closed (it may be replacing another file's
    // content), and the content file of a CGI run, made empty just before, would then
    // cost a block written and freed again for every request.
    platform::UniqueFd file(::open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    struct stat status{};
    // The tests stop at the first call that fails, so errno belongs to that call.
    if (!file || ::fstat(file.get(), &status) != 0 || (status.st_size != 0 && ::ftruncate(file.get(), 0) != 0)) {
        connection.io.ioError = errno;
        return {IoStatus::Failed, 0};
    }
    TraceConnectionRead(connection);
    const bool trace = DebugEnabled(kTraceSocketIo);
    const std::size_t wanted = length;

    auto writeAll = [&](const char* data, std::size_t count) {
        if (const int error = platform::WriteAll(file.get(), data, count); error != 0) {
            connection.io.ioError = error;
            return false;
        }
        return true;
    };

    // These bytes came before anything still in the socket, so they must be stored first. With 500
    // bytes held and a body of 300, 300 are stored and the other 200 move to the front for the
    // next reader.
    std::size_t stored = std::min(wanted, static_cast<std::size_t>(connection.readAheadCount));
    if (stored != 0) {
        if (!writeAll(connection.readAhead, stored)) return {IoStatus::Failed, 0};
        DropReadAhead(connection, stored);
    }
    if (trace) {
        WriteDebugMessage(kTraceSocketIo, TraceSourceOf(connection), MSG_TRACE_READ_BUFFERED,
                          static_cast<unsigned long>(stored),
                          static_cast<unsigned long>(wanted - stored));
    }

    // The whole body shares one deadline: NetworkTimeOut, and one more for each MiB, so
    // that a client sending a byte now and then cannot hold its worker for ever while a
    // slow but steady upload still gets through.
    const int timeoutMs = connection.io.timeoutMs;
    // At 60000 ms a body under 1 MiB gets 60000 ms, and one of 3 MiB gets 60000 * (1 + 3) = 240000
    // ms. The product is computed in long long so that a large length does not overflow an int.
    const Clock::time_point deadline =
        Clock::now() + std::chrono::milliseconds(static_cast<long long>(timeoutMs) *
                                                 (1 + static_cast<long long>(wanted >> 20)));
    std::unique_ptr<char[]> piece;
    while (stored < wanted) {
        // Allocated on the first pass only, so a body that was wholly in the read-ahead needs no
        // heap buffer.
        if (!piece) piece = std::make_unique<char[]>(kMaxWritePiece);
        if (timeoutMs != 0) {
            const int left = RemainingMs(deadline);
            if (left == 0) return {IoStatus::TimedOut, stored};
            // ReceiveSome takes its limit from the connection, so the setting is lowered for this
            // one call: with 5000 ms left of the body's time, it waits 5000 and not 60000. It is
            // put back right after the call, before any return.
            connection.io.timeoutMs = std::min(left, timeoutMs);
        }
        const IoResult got =
            ReceiveSome(connection, piece.get(), std::min(kMaxWritePiece, wanted - stored));
        connection.io.timeoutMs = timeoutMs;
        if (got.status == IoStatus::Closed) {
            if (trace) {
                WriteDebugMessage(kTraceSocketIo, TraceSourceOf(connection), MSG_TRACE_BODY_ENDED,
                                  static_cast<unsigned long>(wanted - stored));
            }
            return {IoStatus::Closed, stored};
        }
        if (got.status == IoStatus::TimedOut) return {IoStatus::TimedOut, stored};
        // A failed read or a cut reports 0 bytes, whatever the file already holds.
        if (!got.Ok()) return {got.status, 0};
        if (!writeAll(piece.get(), got.bytes)) return {IoStatus::Failed, 0};
        stored += got.bytes;
        if (trace) {
            WriteDebugMessage(kTraceSocketIo, TraceSourceOf(connection), MSG_TRACE_READ,
                              static_cast<unsigned long>(got.bytes),
                              static_cast<unsigned long>(wanted - stored));
        }
    }
    return {IoStatus::Ok, stored};
}

IoResult WriteBytes(ConnectionState& connection, const char* data, std::size_t length) {
    return SendAll(connection, data, length, 0);
}

IoResult AppendResponse(ConnectionState& connection, std::string_view text) {
    const std::size_t total = text.size();
    while (!text.empty()) {
        // A full buffer is written only when more text follows, so text that just fills it stays
        // pending until a flush. With 4000 bytes held, 200 more are split: 96 fill the buffer,
        // 4096 go out, and 104 start the next one.
        if (connection.outPos == kOutBufferSize) {
            const IoResult flushed = FlushResponse(connection);
            if (!flushed.Ok()) return {flushed.status, total - text.size()};
        }
        const std::size_t room = kOutBufferSize - connection.outPos;
        const std::size_t taken = std::min(room, text.size());
        std::memcpy(connection.outBuffer + connection.outPos, text.data(), taken);
        connection.outPos += taken;
        text.remove_prefix(taken);
    }
    return {IoStatus::Ok, total};
}

IoResult AppendResponseFormat(ConnectionState& connection, const char* format, ...) {
    char scratch[kOutBufferSize];
    va_list args;
    va_start(args, format);
    const int length = std::vsnprintf(scratch, sizeof scratch, format, args);
    va_end(args);
    if (length < 0) {
        connection.io.ioError = errno;
        return {IoStatus::Failed, 0};
    }
    // vsnprintf returns the length the whole text would need, which can exceed the buffer. Text of
    // 5000 characters is cut to the 4095 that fit before the ending NUL.
    return AppendResponse(connection, std::string_view(scratch, std::min(static_cast<std::size_t>(length), sizeof scratch - 1)));
}

IoResult FlushResponse(ConnectionState& connection) {
    const std::size_t pending = connection.outPos;
    const std::size_t uncounted = std::min(connection.outHeaderBytes, pending);
    // Emptied before the send, so a send that fails is not repeated by a later flush. The bytes
    // themselves stay in outBuffer while SendAll reads them.
    connection.outPos = 0;
    connection.outHeaderBytes = 0;
    if (pending == 0) return {IoStatus::Ok, 0};
    return SendAll(connection, connection.outBuffer, pending, uncounted);
}

void DiscardResponse(ConnectionState& connection) {
    connection.outPos = 0;
    connection.outHeaderBytes = 0;
}

void MarkHeadersComplete(ConnectionState& connection) {
    // Header bytes that already went out because the buffer filled were counted as body bytes, and
    // this takes them out again. With 5000 bytes of headers, 4096 were sent and counted, and the
    // 904 still held are marked as uncounted.
    connection.bytesSent = 0;
    connection.outHeaderBytes = connection.outPos;
}

// Reads without ever waiting for data, so the deadline matters only while bytes keep coming. It is
// tested after each read.
void DrainConnection(ConnectionState& connection) {
    if (connection.socket < 0 || connection.io.aborted) return;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(kMaxDrainMs);
    char discard[kLineBufferSize];
    std::size_t drained = 0;
    bool shut = false;
    while (drained < kMaxDrainBytes) {
        const std::size_t want = std::min(sizeof discard, kMaxDrainBytes - drained);
        const ssize_t got = ::recv(connection.socket, discard, want, MSG_DONTWAIT);
        if (got < 0 && errno == EINTR) continue;
        // Nothing there (the usual case: the close that follows sends a plain FIN), the
        // peer closed, or a failure.
        if (got <= 0) return;
        if (!shut) {
            // The client sees the end of the response while the rest is read away.
            ::shutdown(connection.socket, SHUT_WR);
            shut = true;
        }
        drained += static_cast<std::size_t>(got);
        if (Clock::now() >= deadline) return;
        if (connection.io.abortFd >= 0) {
            pollfd abort{connection.io.abortFd, POLLIN, 0};
            // A time-out of 0 only looks at the signal, so a cut also ends a drain that always
            // finds more to read.
            if (::poll(&abort, 1, 0) == 1) {
                connection.io.aborted = true;
                return;
            }
        }
    }
}

}  // namespace sorvane
