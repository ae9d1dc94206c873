// The per-connection record of a worker: the connection's own state (socket, buffers,
// waits, client address), the request head being served, its mapping and response head.
#pragma once

#include "cfgmate/cfgmate.h"
#include "server/conn/ConnectionState.h"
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

// One per worker thread, made when the thread starts and reused for every connection it
// serves. Only that worker touches it. Its parts: the connection's own state (socket,
// buffers, waits), the request as sent, where it led and the response's entity headers;
// its own fields are the client's name, the tree's settings and the request's counters.
struct RequestContext {
    ConnectionTask* task = nullptr;   // the connection being served
    std::int32_t treeId = 0;          // the tree that accepted the connection
    ConnectionState connection;       // its socket, buffers and waits

    std::int32_t headOnly = 0;        // HEAD: headers only, no body

    std::string remoteHost;           // client host name from the reverse lookup; empty: none
    bool remoteLookupTried = false;   // the reverse lookup ran for this connection

    RequestHead parsedHead;           // the request as the client sent it, as parsed
    // The request being served: parsedHead, or while an internal redirect is served again
    // the fresh head made for its target (ScopedRequestHead).
    RequestHead* request = &parsedHead;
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

    std::unique_ptr<TreeDataProps> treeData;        // the tree's data settings
    std::unique_ptr<DirListProps> dirListSettings;  // set when a listing is made

    RequestContext() = default;
    RequestContext(const RequestContext&) = delete;
    RequestContext& operator=(const RequestContext&) = delete;
};

// Serves `head` as the context's request for the scope's time, then the one before it
// again, which is not touched meanwhile.
class ScopedRequestHead {
public:
    ScopedRequestHead(RequestContext& context, RequestHead& head) : context(context), previous(context.request) {
        context.request = &head;
    }
    ~ScopedRequestHead() { context.request = previous; }
    ScopedRequestHead(const ScopedRequestHead&) = delete;
    ScopedRequestHead& operator=(const ScopedRequestHead&) = delete;

private:
    RequestContext& context;
    RequestHead* previous;
};

// The request's URL path as replies and events show it: as mapping folded it once the
// request has been mapped, as the parser decoded it before.
inline std::string_view ShownUrlPath(const RequestContext& context) {
    return context.mapping.targetKind != TargetKind::NotMapped ? FieldText(context.mapping.urlPath)
                                                               : FieldText(context.request->urlPath);
}

// The query a CGI program of the request is given: its extra path in front of the
// request's query once LocateCgiProgram found one, else the request's query.
inline std::string_view ProgramQueryOf(const RequestContext& context) {
    return context.mapping.programQuery[0] != '\0' ? FieldText(context.mapping.programQuery)
                                                    : FieldText(context.request->queryString);
}

// The name of the request's tree, the source of its trace messages; empty while no tree
// is known.
inline std::string_view TreeNameOf(const RequestContext& context) {
    return context.treeData ? FieldText(context.treeData->treeName) : std::string_view();
}

}  // namespace sorvane
