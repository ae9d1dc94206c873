// The per-connection record of a worker: the connection's own state (socket, buffers,
// deadlines, client) and the request, mapping and response heads of its request.
#pragma once

#include "cfgmate/cfgmate.h"
#include "server/http/Fields.h"
#include "server/http/Mapping.h"
#include "server/http/RequestHead.h"
#include "server/http/ResponseHead.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

namespace sorvane {

struct ConnectionTask;

// The I/O state of the connection being served (ConnectionIo.h).
struct ConnectionIoState {
    int abortFd = -1;        // readable when the connection must be cut, or -1
    int idleFd = -1;         // readable when a connection still waiting for its request
                             // must close (the server stops), or -1; set only while the
                             // request head is read
    int timeoutMs = 60000;   // NetworkTimeOut in milliseconds; 0 waits not at all
    bool aborted = false;    // the abort signal was seen: nothing more may be done
    int ioError = 0;         // errno of the last failed call
};

// One per worker thread, made when the thread starts and reused for every connection it
// serves. Only that worker touches it. Its own fields are the connection's: the socket,
// the buffers, the client, the counters; the request as sent, where it led and the
// response's entity headers are its three parts.
struct RequestContext {
    ConnectionTask* task = nullptr;   // the connection being served
    int socket = -1;                  // the connection; -1 once it must not be used again
    std::int32_t treeId = 0;          // the tree that accepted the connection

    // Response bytes not yet sent: outBuffer[0, outPos). The first outHeaderBytes of them
    // are header bytes that do not count in bytesSent.
    char outBuffer[kOutBufferSize];
    std::size_t outPos = 0;
    std::size_t outHeaderBytes = 0;

    // Bytes received past the end of the last line read: readAhead[0, readAheadCount).
    char readAhead[kLineBufferSize];
    std::int32_t readAheadCount = 0;

    std::int32_t headOnly = 0;        // HEAD: headers only, no body

    std::string remoteHost;           // client host name from the reverse lookup; empty: none
    std::uint32_t remoteAddr = 0;     // client IPv4 address, network byte order
    bool remoteLookupTried = false;   // the reverse lookup ran for this connection

    RequestHead request;
    Mapping mapping;
    ResponseHead response;

    // 1 once a user rule on the request's path admitted userName with its password; a
    // name sent where no rule asked for one is unchecked and never vouched for.
    std::int32_t userChecked = 0;
    // Why credentials were refused, for the error log's 401 line (empty: none were sent,
    // or the rule asked for them).
    std::string authRefusal;

    std::uint16_t cgiSequence = 0;       // counter for CGI spool-file names
    std::uint32_t elapsedMs = 0;         // tick count at start; elapsed ms before logging
    std::uint32_t bytesSent = 0;         // body bytes sent

    std::unique_ptr<TreeDataProps> treeData;        // the tree's data settings
    std::unique_ptr<DirListProps> dirListSettings;  // set when a listing is made

    ConnectionIoState io;

    RequestContext() { outBuffer[0] = readAhead[0] = '\0'; }
    RequestContext(const RequestContext&) = delete;
    RequestContext& operator=(const RequestContext&) = delete;
};

// The name of the request's tree, the source of its trace messages; empty while no tree
// is known.
inline std::string_view TreeNameOf(const RequestContext& context) {
    return context.treeData ? FieldText(context.treeData->treeName) : std::string_view();
}

}  // namespace sorvane
