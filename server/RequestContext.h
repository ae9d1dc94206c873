// The per-connection record of a worker: the request as read, the response as it is
// built, and the buffers of the connection's I/O.
#pragma once

#include "cfgmate/cfgmate.h"
#include "server/TargetKind.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

namespace sorvane {

struct ConnectionTask;

// Buffer sizes, each including the terminating zero.
inline constexpr std::size_t kLineBufferSize = 4096;     // one request or header line
inline constexpr std::size_t kOutBufferSize = 4096;      // the response buffer
inline constexpr std::size_t kPathSize = 4096;
inline constexpr std::size_t kTokenSize = 16;            // method and protocol
inline constexpr std::size_t kUrlTokenSize = 256;
inline constexpr std::size_t kUserAgentSize = 256;
inline constexpr std::size_t kAuthSchemeSize = 32;
inline constexpr std::size_t kCredentialSize = 128;      // user name and password
inline constexpr std::size_t kDateTextSize = 64;         // Last-modified, If-Modified-Since
inline constexpr std::size_t kMaxExtraHeaders = 100;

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

// One request header that has no field of its own, in arrival order. The strings keep
// their capacity from one connection to the next, so a worker stops allocating for them
// once it has seen its largest headers.
struct ExtraHeader {
    std::string name;
    std::string value;
};

// One per worker thread, made when the thread starts and reused for every connection it
// serves. Only that worker touches it. Every text field is a NUL-ended 8-bit text that
// never holds more than its size minus one; CopyField below cuts at the field.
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

    std::int32_t trailingSlash = 0;   // the request path ends in "/"
    std::int32_t simpleRequest = 0;   // no protocol token: no headers read or written
    std::int32_t headOnly = 0;        // HEAD: headers only, no body

    std::string remoteHost;           // client host name from the reverse lookup; empty: none
    std::uint32_t remoteAddr = 0;     // client IPv4 address, network byte order

    char authScheme[kAuthSchemeSize];
    char requestLine[kLineBufferSize];   // as received, CR and LF removed
    char accept[kPathSize];              // all Accept values joined with ", "
    char userAgent[kUserAgentSize];
    char urlPath[kPathSize];             // decoded path part of the URL
    char physicalPath[kPathSize];        // file-system path, or the URL of a redirect
    TargetKind targetKind = TargetKind::NotMapped;
    char method[kTokenSize];
    char queryString[kPathSize];         // from the first ";" or "?" on, delimiter included
    char protocol[kTokenSize];           // "HTTP/1.0"; empty for a simple request
    char authorization[kPathSize];
    char userName[kCredentialSize];
    char password[kCredentialSize];
    // 1 once a user rule on the request's path admitted userName with its password; a
    // name sent where no rule asked for one is unchecked and never vouched for.
    std::int32_t userChecked = 0;
    // Why credentials were refused, for the error log's 401 line (empty: none were sent,
    // or the rule asked for them).
    std::string authRefusal;
    std::int32_t contentLength = 0;      // request Content-length, then the response's
    char contentType[kPathSize];         // first word of the request's, then the response's
    char contentEncoding[kPathSize];     // response Content-encoding
    char lastModified[kDateTextSize];    // response Last-modified
    char ifModifiedSince[kDateTextSize];

    std::int32_t extraHeaderCount = 0;
    std::array<ExtraHeader, kMaxExtraHeaders> extraHeaders;

    std::uint16_t cgiSequence = 0;       // counter for CGI spool-file names
    std::uint32_t elapsedMs = 0;         // tick count at start; elapsed ms before logging
    std::uint32_t bytesSent = 0;         // body bytes sent

    std::unique_ptr<TreeDataProps> treeData;        // the tree's data settings
    std::unique_ptr<DirListProps> dirListSettings;  // set when a listing is made

    ConnectionIoState io;

    RequestContext() {
        outBuffer[0] = readAhead[0] = '\0';
        authScheme[0] = requestLine[0] = accept[0] = userAgent[0] = urlPath[0] = '\0';
        physicalPath[0] = method[0] = queryString[0] = protocol[0] = authorization[0] = '\0';
        userName[0] = password[0] = contentType[0] = contentEncoding[0] = '\0';
        lastModified[0] = ifModifiedSince[0] = '\0';
    }
    RequestContext(const RequestContext&) = delete;
    RequestContext& operator=(const RequestContext&) = delete;
};

// Copies text into a fixed field, cut to the field's size minus one, and ends it with a
// zero. Returns the number of characters kept.
template <std::size_t N>
std::size_t CopyField(char (&field)[N], std::string_view text) {
    static_assert(N > 0);
    const std::size_t kept = text.size() < N ? text.size() : N - 1;
    if (kept != 0) std::memcpy(field, text.data(), kept);
    field[kept] = '\0';
    return kept;
}

// Appends text to a fixed field as far as it fits. Returns the number of characters added.
template <std::size_t N>
std::size_t AppendField(char (&field)[N], std::string_view text) {
    static_assert(N > 0);
    const std::size_t used = ::strnlen(field, N - 1);
    const std::size_t room = N - 1 - used;
    const std::size_t added = text.size() < room ? text.size() : room;
    if (added != 0) std::memcpy(field + used, text.data(), added);
    field[used + added] = '\0';
    return added;
}

// The value of a field as a view (up to its zero).
template <std::size_t N>
std::string_view FieldText(const char (&field)[N]) {
    return std::string_view(field, ::strnlen(field, N));
}

// The name of the request's tree, the source of its trace messages; empty while no tree
// is known.
inline std::string_view TreeNameOf(const RequestContext& context) {
    return context.treeData ? FieldText(context.treeData->treeName) : std::string_view();
}

}  // namespace sorvane
