// The connection's own state: its socket, the I/O buffers, the waits' settings and what
// the I/O traces name. Connection I/O (ConnectionIo.h) takes this and nothing else.
#pragma once

#include "server/http/Fields.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace sorvane {

// How the waits of the connection being served are bounded and cut.
struct ConnectionIoState {
    int abortFd = -1;        // readable when the connection must be cut, or -1
    int idleFd = -1;         // readable when a connection still waiting for its request
                             // must close (the server stops), or -1; set only while the
                             // request head is read
    int timeoutMs = 60000;   // NetworkTimeOut in milliseconds; 0 waits not at all
    bool aborted = false;    // the abort signal was seen: nothing more may be done
    int ioError = 0;         // errno of the last failed call
};

struct ConnectionState {
    int socket = -1;                  // the connection; -1 once it must not be used again
    std::uint32_t remoteAddr = 0;     // client IPv4 address, network byte order

    // Response bytes not yet sent: outBuffer[0, outPos). The first outHeaderBytes of them
    // are header bytes that do not count in bytesSent.
    char outBuffer[kOutBufferSize];
    std::size_t outPos = 0;
    std::size_t outHeaderBytes = 0;
    std::uint32_t bytesSent = 0;      // body bytes sent
    bool answerStarted = false;       // bytes of this request's answer went out (through
                                      // the buffer or WriteBytes); cleared per request

    // Bytes received past the end of the last line read: readAhead[0, readAheadCount).
    char readAhead[kLineBufferSize];
    std::int32_t readAheadCount = 0;

    ConnectionIoState io;

    // Keeping the connection for another request, decided anew for every request.
    // keepAliveOffered: the client asked and the server keeps connections, so an answer
    // whose end the client can tell may say so; keepAlive: the answer said
    // "Connection: keep-alive", and the next request is read after it.
    bool keepAliveOffered = false;
    bool keepAlive = false;

    // The NUL-ended name of the tree the traces of this connection's I/O come from
    // (owned by whoever set it, kept for the connection's time); nullptr: none.
    const char* traceSource = nullptr;

    ConnectionState() { outBuffer[0] = readAhead[0] = '\0'; }
    ConnectionState(const ConnectionState&) = delete;
    ConnectionState& operator=(const ConnectionState&) = delete;
};

inline std::string_view TraceSourceOf(const ConnectionState& connection) {
    return connection.traceSource ? std::string_view(connection.traceSource) : std::string_view();
}

}  // namespace sorvane
