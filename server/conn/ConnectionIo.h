// Socket I/O of one connection: every wait bounded by NetworkTimeOut and cut by the
// task's abort signal; the request-body reader taking the read-ahead first, the
// response buffer and the bounded drain.
#pragma once

#include "server/conn/ConnectionState.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace sorvane {

// How one wait or transfer ended; every connection I/O call below returns it.
enum class IoStatus {
    Ok,        // the socket is ready, or bytes moved
    Closed,    // the peer closed its side (a read of 0 bytes)
    TimedOut,  // nothing happened within NetworkTimeOut
    Aborted,   // the task's abort signal fired: the connection is cut, stop at once
    Failed,    // the system call failed; the connection's io.ioError holds errno
};

// What one call did: how it ended, and the bytes it moved (read, stored, sent or taken
// into the response buffer) before it ended.
struct IoResult {
    IoStatus status = IoStatus::Ok;
    std::size_t bytes = 0;

    bool Ok() const { return status == IoStatus::Ok; }
};

// Sets the connection's I/O state afresh and makes the socket non-blocking
// (unless the caller knows it already is).
void BeginConnectionIo(ConnectionState& connection, int socket, int abortFd, int timeoutMs,
                       bool nonBlocking = false);

// Waits until the socket is ready for `events` (POLLIN, POLLOUT), the abort signal fires
// or the time-out passes. The socket of a served connection is non-blocking: everyone
// who reads or writes it directly (sendfile, CGI) waits here first. Moves no bytes.
IoResult WaitSocket(ConnectionState& connection, short events);

// Reads what has arrived, at most `capacity` bytes, waiting when nothing is there yet.
// A time-out marks the socket unusable (connection.socket = -1).
IoResult ReceiveSome(ConnectionState& connection, char* buffer, std::size_t capacity);

// Reads `length` bytes of request body into the file `path` (created, replacing any old
// file, mode 0600): the read-ahead first, then the socket in pieces of at most 32768
// bytes. The whole body must come within NetworkTimeOut plus one NetworkTimeOut per MiB
// of `length`. The bytes are those stored: Ok when the whole body is there, Closed when
// the peer closed before the end, TimedOut when the body's time ran out (the file holds
// what came); Failed (0 bytes) when the file cannot be written or a read fails, Aborted
// (0 bytes) when the connection was cut.
IoResult ReadBodyToFile(ConnectionState& connection, const char* path, std::size_t length);

// Writes bytes to the client in pieces of at most 32768, each adding to bytesSent. Ok when
// everything was written; otherwise how it stopped (Failed, TimedOut, Aborted).
IoResult WriteBytes(ConnectionState& connection, const char* data, std::size_t length);

// Appends to the response buffer; when it is full, its 4096 bytes are written and the
// rest starts again at the beginning. Ok, or how the write of a full buffer stopped.
IoResult AppendResponse(ConnectionState& connection, std::string_view text);
// The same with a format of the program, never one taken from a request.
IoResult AppendResponseFormat(ConnectionState& connection, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
// Writes the buffered response bytes and empties the buffer. Ok with the bytes written
// (0 when there were none), or how the write stopped.
IoResult FlushResponse(ConnectionState& connection);
// Drops the unsent response bytes.
void DiscardResponse(ConnectionState& connection);
// The headers are complete: bytesSent restarts at 0 and the header bytes still in the
// buffer are not counted when they go out.
void MarkHeadersComplete(ConnectionState& connection);

// Reads and discards what the client still sends, so that closing does not reset the
// connection under the response (the socket is shut for writing first when there is
// anything to read): stops when nothing is there, the peer closed, a read failed, 64 KiB
// were read or one second has passed.
void DrainConnection(ConnectionState& connection);

inline constexpr std::size_t kMaxWritePiece = 32768;
inline constexpr std::size_t kMaxDrainBytes = 64 * 1024;
inline constexpr int kMaxDrainMs = 1000;

}  // namespace sorvane
