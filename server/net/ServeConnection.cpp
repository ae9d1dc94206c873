// Serving one accepted connection: the request head is read and parsed, the request is
// answered, the input drained.
#include "server/net/ServeConnection.h"

#include "messages/MessageIds.h"
#include "platform/Sanitizers.h"
#include "server/conn/ConnectionIo.h"
#include "server/conn/Responses.h"
#include "server/diagnostics/EventReporter.h"
#include "server/diagnostics/Logger.h"
#include "server/diagnostics/MessageTexts.h"
#include "server/dispatch/AccessChecks.h"
#include "server/dispatch/Dispatch.h"
#include "server/http/KeepAlive.h"
#include "server/http/RequestParser.h"
#include "server/http/TextUtil.h"
#include "server/net/ActiveConnections.h"
#include "server/net/ListenerRefusal.h"
#include "server/state/ServerState.h"

#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <new>
#include <utility>
#include <string>

namespace sorvane {

namespace {

// A URL with a scheme: a ':' before its first '/' (or '\\').
bool IsAbsoluteUrl(std::string_view rawPath) {
    const std::size_t colon = rawPath.find(':');
    return colon != std::string_view::npos && colon < rawPath.find_first_of("/\\");
}

void WipeField(char* field, std::size_t size) {
    ::explicit_bzero(field, ::strnlen(field, size));
    field[0] = '\0';
}

void ClearExtraHeaders(std::array<ExtraHeader, kMaxExtraHeaders>& headers, std::int32_t& count) {
    for (std::int32_t i = 0; i < count && i < static_cast<std::int32_t>(kMaxExtraHeaders); ++i) {
        headers[static_cast<std::size_t>(i)].name.clear();
        headers[static_cast<std::size_t>(i)].value.clear();
    }
    count = 0;
}

// A fresh record for the next request of the connection: its head, mapping, response,
// counters and user check; nothing of the request before stays, its credentials least of
// all. The buffers and the extra headers' strings are kept, so a worker does not allocate
// for them again; so is what the read-ahead holds past the last head (a pipelined
// request's start).
void BeginRequest(RequestContext& context) {
    context.headOnly = 0;
    context.request = &context.parsedHead;
    WipeField(context.parsedHead.authorization, sizeof context.parsedHead.authorization);
    WipeField(context.parsedHead.password, sizeof context.parsedHead.password);
    ClearExtraHeaders(context.parsedHead.extraHeaders, context.parsedHead.extraHeaderCount);
    ClearExtraHeaders(context.response.extraHeaders, context.response.extraHeaderCount);
    context.parsedHead.Clear();
    context.mapping.Clear();
    context.response.Clear();
    context.userChecked = 0;
    context.authRefusal.clear();
    context.elapsedMs = TickCount();
    context.dirListSettings.reset();
    DiscardResponse(context.connection);
    context.connection.bytesSent = 0;
    context.connection.answerStarted = false;
    context.connection.keepAliveOffered = false;
    context.connection.keepAlive = false;
    context.connection.io.ioError = 0;
}

// Sets the record up for a new connection and its first request.
void InitContext(RequestContext& context, ConnectionTask& task) {
    context.task = &task;
    context.treeId = task.treeId;
    BeginConnectionIo(context.connection, task.socket.get(), task.AbortFd(),
                      TheServerState().NetworkTimeOutMs(), task.nonBlocking);

    context.remoteHost.clear();
    context.connection.remoteAddr = 0;
    context.remoteLookupTried = false;
    context.connection.readAheadCount = 0;
    BeginRequest(context);

    if (task.peerAddress) {
        context.connection.remoteAddr = *task.peerAddress;
    } else {
        sockaddr_in peer{};
        socklen_t peerLength = sizeof peer;
        if (::getpeername(context.connection.socket, reinterpret_cast<sockaddr*>(&peer), &peerLength) == 0 &&
            peer.sin_family == AF_INET) {
            context.connection.remoteAddr = peer.sin_addr.s_addr;
        }
    }

    if (!context.treeData) context.treeData = std::make_unique<TreeDataProps>();
    std::memset(context.treeData.get(), 0, sizeof(TreeDataProps));
    context.connection.traceSource = context.treeData->treeName;
}

// Sets the record up for the next request of a kept connection that waited off its
// worker's thread: the connection's own facts come back from the task.
void ResumeContext(RequestContext& context, ConnectionTask& task) {
    InitContext(context, task);
    context.remoteHost = std::move(task.kept.remoteHost);
    context.remoteLookupTried = task.kept.lookupTried;
    task.kept.remoteHost.clear();
}

// Leaves the connection with its task to wait for its next request off this thread.
void ParkConnection(RequestContext& context, ConnectionTask& task, int keepAliveMs) {
    task.kept.keepAliveMs = keepAliveMs;
    task.kept.until = std::chrono::steady_clock::now() + std::chrono::milliseconds(keepAliveMs);
    task.kept.remoteHost = std::move(context.remoteHost);
    task.kept.lookupTried = context.remoteLookupTried;
    task.kept.parked = true;
}

// Gives back what the connection held; the context stays for the worker's next one.
void CleanUpContext(RequestContext& context) {
    ClearExtraHeaders(context.parsedHead.extraHeaders, context.parsedHead.extraHeaderCount);
    ClearExtraHeaders(context.response.extraHeaders, context.response.extraHeaderCount);
    context.remoteHost.clear();
    context.dirListSettings.reset();
    // Credentials do not outlive their connection.
    WipeField(context.parsedHead.authorization, sizeof context.parsedHead.authorization);
    WipeField(context.parsedHead.password, sizeof context.parsedHead.password);
    context.connection.readAheadCount = 0;
    context.task = nullptr;
    context.connection.socket = -1;
    context.connection.traceSource = nullptr;
}

void TraceRequestPath(const RequestContext& context) {
    if (!DebugEnabled(kTraceRequest)) return;
    char address[kDottedSize];
    const std::string_view client =
        context.remoteHost.empty() ? DottedAddress(context.connection.remoteAddr, address) : std::string_view(context.remoteHost);
    WriteDebugMessage(kTraceRequest, TreeNameOf(context), MSG_TRACE_REQUEST, client,
                      FieldText(context.request->urlPath));
}

void TraceHeader(std::string_view source, const ParseStep& step) {
    if (!DebugEnabled(kTraceRequest)) return;
    if (step.hiddenName.empty()) {
        TraceHeaderLine(source, step.line);
        return;
    }
    std::string shown(step.hiddenName);
    shown += ": [hidden]";
    TraceHeaderLine(source, shown);
}

// The 400 answer of a request head that cannot be read.
void AnswerBadRequest(RequestContext& context, const ParseFailure& failure) {
    if (failure.detailMessage == 0) {
        WriteShortResponse(context, ReplyKind::BadRequest);
        return;
    }
    const std::string detail = failure.schemeInsert
                                   ? FormatMessage(failure.detailMessage, FieldText(context.request->authScheme))
                                   : FormatMessage(failure.detailMessage);
    WriteShortResponse(context, ReplyKind::BadRequest, detail);
}

enum class HeadResult { Complete, Answered, Ended };

// On a kept connection: waits up to idleMs for the first bytes of the next request,
// unless the read-ahead already holds some. False when none came: the client closed, the
// time ran out, the tree paused or stopped (the kept signal) or the connection was cut;
// nothing of it is logged, as for a connection that never sent a request.
bool AwaitNextRequest(RequestContext& context, ConnectionTask& task, int idleMs) {
    if (context.connection.readAheadCount > 0) return true;
    ConnectionIoState& io = context.connection.io;
    const int timeoutMs = io.timeoutMs;
    io.timeoutMs = idleMs;
    io.idleFd = task.CloseKeptFd();
    const IoResult got = ReceiveSome(context.connection, context.connection.readAhead, sizeof context.connection.readAhead);
    io.idleFd = -1;
    io.timeoutMs = timeoutMs;
    if (got.status == IoStatus::Ok && got.bytes > 0) {
        context.connection.readAheadCount = static_cast<std::int32_t>(got.bytes);
        return true;
    }
    // Closed for a pause or a stop: the connection ends like one the client closed, and
    // its worker goes on serving; only the tree's abort signal ends the worker too.
    if (got.status == IoStatus::Aborted && !(task.abort && task.abort->signalled())) io.aborted = false;
    context.connection.socket = -1;
    return false;
}

// Reads and parses the request line and, unless a simple request, the headers. Answered:
// a response has been written (400, 501); Ended: nothing more is to be done.
HeadResult ReadRequestHead(RequestContext& context, ConnectionTask& task) {
    RequestParser parser;
    parser.Reset();
    std::size_t start = 0;   // bytes of readAhead the parser has used
    bool endOfInput = false;
    // The whole head shares one NetworkTimeOut: a client that sends a byte now and then
    // holds its worker no longer than one that sends nothing.
    // That time is HeadTimeOut, apart from NetworkTimeOut, which bounds each wait.
    using Clock = std::chrono::steady_clock;
    const int timeoutMs = context.connection.io.timeoutMs;
    const int headMs = timeoutMs == 0 ? 0 : TheServerState().HeadTimeOutMs();
    const Clock::time_point headDeadline = Clock::now() + std::chrono::milliseconds(headMs);
    // From a result on, a full tree no longer drops this connection for a newer one.
    auto headDone = [&](HeadResult result) {
        task.requestRead.set();
        return result;
    };

    // The bytes after the head stay at the front of readAhead for the body reader.
    auto keepRest = [&] {
        const auto held = static_cast<std::size_t>(context.connection.readAheadCount);
        if (start != 0 && start < held) std::memmove(context.connection.readAhead, context.connection.readAhead + start, held - start);
        context.connection.readAheadCount = static_cast<std::int32_t>(held - std::min(start, held));
        start = 0;
    };

    for (;;) {
        const std::span<const char> input(context.connection.readAhead + start,
                                          static_cast<std::size_t>(context.connection.readAheadCount) - start);
        const ParseStep step = parser.Feed(input, endOfInput, *context.request);
        start += step.consumed;

        switch (step.event) {
        case ParseEvent::RequestLine:
            TraceRequestPath(context);
            context.headOnly = !context.request->simpleRequest && context.request->method == Method::Head;
            // An absolute URL ("http://host/...") is not served here; a ':' in a file's
            // name, as sent or escaped, is.
            if (IsAbsoluteUrl(FieldText(context.request->rawPath))) {
                keepRest();
                WriteShortResponse(context, ReplyKind::NotImplemented);
                return headDone(HeadResult::Answered);
            }
            if (context.request->simpleRequest) {
                keepRest();
                return headDone(HeadResult::Complete);
            }
            continue;

        case ParseEvent::HeaderLine:
            TraceHeader(TreeNameOf(context), step);
            continue;

        case ParseEvent::HeadersDone:
            keepRest();
            return headDone(HeadResult::Complete);

        case ParseEvent::BadRequest:
            keepRest();
            AnswerBadRequest(context, parser.failure());
            return headDone(HeadResult::Answered);

        case ParseEvent::NeedMore:
            break;
        }

        // More bytes are needed.
        const bool inHeaders = parser.requestLineDone();
        if (endOfInput) {
            // The client closed early: before the request line nothing is sent or
            // logged; during the headers the request is given up.
            if (inHeaders) ReportServerEvent(0, MSG_CLIENT_CLOSED);
            return HeadResult::Ended;
        }
        keepRest();
        const auto held = static_cast<std::size_t>(context.connection.readAheadCount);
        if (held >= sizeof context.connection.readAhead) {
            // The parser refuses a line that fills the buffer; never read into no room.
            WriteShortResponse(context, ReplyKind::BadRequest);
            return headDone(HeadResult::Answered);
        }
        const auto leftMs = std::chrono::duration_cast<std::chrono::milliseconds>(headDeadline - Clock::now()).count();
        IoResult got{IoStatus::TimedOut, 0};
        if (timeoutMs == 0 || leftMs > 0) {
            context.connection.io.timeoutMs = static_cast<int>(std::min<long long>(std::max<long long>(leftMs, 0), timeoutMs));
            // Waiting for the request: a stopping server closes the connection at once.
            context.connection.io.idleFd = task.CloseIdleFd();
            got = ReceiveSome(context.connection, context.connection.readAhead + held, sizeof context.connection.readAhead - held);
            context.connection.io.idleFd = -1;
            context.connection.io.timeoutMs = timeoutMs;
        } else {
            context.connection.socket = -1;   // as after a quiet client: no more I/O on this connection
        }
        switch (got.status) {
        case IoStatus::Ok:
            context.connection.readAheadCount = static_cast<std::int32_t>(held + got.bytes);
            if (DebugEnabled(kTraceSocketIo)) {
                WriteDebugMessage(kTraceSocketIo, TreeNameOf(context), MSG_TRACE_READ,
                                  static_cast<unsigned long>(got.bytes),
                                  static_cast<unsigned long>(sizeof context.connection.readAhead - held - got.bytes));
            }
            break;
        case IoStatus::Closed:
            endOfInput = true;
            break;
        case IoStatus::TimedOut:
            if (inHeaders) ReportServerEvent(0, MSG_HEAD_TIMED_OUT);
            return HeadResult::Ended;
        case IoStatus::Aborted:
            return HeadResult::Ended;
        case IoStatus::Failed: {
            if (inHeaders) {
                ReportServerEvent(context.connection.io.ioError, MSG_HEADER_READ_FAILED, "MIME");
            } else {
                char address[kDottedSize];
                ReportServerEvent(context.connection.io.ioError, MSG_REQUEST_READ_FAILED,
                                  DottedAddress(context.connection.remoteAddr, address));
                WriteRefusalText(context.connection.socket, MSG_REFUSE_FAILED, task.serverHost,
                                 context.connection.io.abortFd);
            }
            return HeadResult::Ended;
        }
        }
    }
}

// This is the one place where dispatch takes over.
void AnswerRequest(RequestContext& context) {
    Dispatch(context);
}

// Answers a request whose head is complete.
void AnswerHead(RequestContext& context) {
    switch (context.request->method) {
    case Method::Get:
    case Method::Post:
        context.headOnly = 0;
        AnswerRequest(context);
        break;
    case Method::Head:
        // A simple request has no headers to send, so HEAD leaves its page in place.
        context.headOnly = context.request->simpleRequest ? 0 : 1;
        AnswerRequest(context);
        break;
    case Method::Other:
        WriteShortResponse(context, ReplyKind::NotImplemented);
        break;
    }
}

// The interim answer of a client that waits for it before it sends its body. It counts
// as no part of the answer. False when it could not be sent.
bool SendContinue(ConnectionState& connection) {
    DiscardResponse(connection);
    if (!AppendResponse(connection, "HTTP/1.1 100 Continue\r\n\r\n").Ok()) return false;
    MarkHeadersComplete(connection);
    const bool sent = FlushResponse(connection).Ok();
    connection.answerStarted = false;
    return sent;
}

// After an answer: the connection is kept for another request when the answer said so,
// the connection is whole, and neither the server nor the tree is stopping or pausing.
bool KeepConnection(const RequestContext& context, const ConnectionTask& task, int keepAliveMs) {
    const ConnectionState& connection = context.connection;
    if (keepAliveMs <= 0 || !connection.keepAlive) return false;
    if (connection.socket < 0 || connection.io.aborted || connection.io.ioError != 0) return false;
    if (!task.closeKept || task.closeKept->signalled()) return false;
    return ServerStatus() == RM_STATUS_RUNNING;
}

void Serve(RequestContext& context, ConnectionTask& task, TreeDataReader readTreeData) {
    // A kept connection whose next request has begun while it waited off the thread.
    bool resumed = std::exchange(task.kept.resumed, false);
    if (resumed) {
        ResumeContext(context, task);
    } else {
        InitContext(context, task);
    }

    if (readTreeData(context.treeId, context.treeData.get()) != RM_OK) {
        WriteRefusalText(context.connection.socket, MSG_REFUSE_FAILED, task.serverHost, context.connection.io.abortFd);
        ReportServerEvent(1, MSG_TREE_SETTINGS_FAILED, std::to_string(context.treeId));
        return;
    }

    if (!resumed && DebugEnabled(kTraceConnection)) {
        char address[kDottedSize];
        WriteDebugMessage(kTraceConnection, TreeNameOf(context), MSG_TRACE_CONNECTION,
                          context.connection.socket, DottedAddress(context.connection.remoteAddr, address));
    }

    // With ReverseDNS the client's name goes into every log line of the connection, also
    // those of a request answered before dispatch (400, 501).
    if (!resumed && ReverseDNS()) EnsureRemoteHost(context.connection.remoteAddr, context.remoteHost, context.remoteLookupTried);

    // Read once for the connection: a change of KeepAliveTimeOut applies to the next one.
    const int keepAliveMs = resumed ? task.kept.keepAliveMs : TheServerState().KeepAliveTimeOutMs();
    for (bool first = !resumed;; first = false) {
        if (!first) {
            BeginRequest(context);
            // Idle again: a full tree may drop this connection for a new one.
            task.requestRead.clear();
            int idleMs = keepAliveMs;
            if (resumed) {
                // What is left of its wait (the bytes are normally there already).
                const auto left = std::chrono::ceil<std::chrono::milliseconds>(
                    task.kept.until - std::chrono::steady_clock::now());
                idleMs = static_cast<int>(std::clamp<long long>(left.count(), 1, keepAliveMs));
                resumed = false;
            } else if (task.kept.mayPark && context.connection.readAheadCount == 0) {
                // Nothing of the next request yet: the connection waits for it off this
                // thread, and a worker takes it again when its bytes come.
                ParkConnection(context, task, keepAliveMs);
                return;
            }
            if (!AwaitNextRequest(context, task, idleMs)) return;
            context.elapsedMs = TickCount();
        }
        if (ReadRequestHead(context, task) != HeadResult::Complete) break;
        if (keepAliveMs > 0) {
            if (HostMissing(*context.request)) {
                // A 1.1 client must name the host; one that does not is not kept either.
                WriteShortResponse(context, ReplyKind::BadRequest);
                break;
            }
            context.connection.keepAliveOffered = KeepAliveAsked(*context.request);
            if (ExpectsContinue(*context.request) && context.request->contentLength > 0 &&
                !SendContinue(context.connection)) {
                break;
            }
        }
        AnswerHead(context);
        if (!KeepConnection(context, task, keepAliveMs)) break;
    }

    // The response is complete: what the client still sends is read away.
    if (context.connection.socket >= 0 && !context.connection.io.aborted) DrainConnection(context.connection);
}

}  // namespace

ServeOutcome ServeConnection(RequestContext& context, ConnectionTask& task,
                             TreeDataReader readTreeData) {
    try {
        Serve(context, task, readTreeData);
    } catch (const std::bad_alloc&) {
        ReportServerEvent(ENOMEM, MSG_OUT_OF_MEMORY);
        if (context.connection.socket >= 0 && !context.connection.io.aborted) {
            WriteRefusalText(context.connection.socket, MSG_REFUSE_FAILED, task.serverHost,
                             context.connection.io.abortFd);
        }
    } catch (...) {
        ReportServerEvent(0, MSG_OUT_OF_MEMORY);
    }
    const bool aborted = context.connection.io.aborted;
    CleanUpContext(context);
    return aborted ? ServeOutcome::Aborted : ServeOutcome::Finished;
}

ServeOutcome ServeConnection(RequestContext& context, ConnectionTask& task) {
    return ServeConnection(context, task, &RMGetTreeDataProps);
}

namespace {

thread_local std::unique_ptr<RequestContext> workerContext;

}  // namespace

ServeOutcome ServeConnection(ConnectionTask& task) {
    std::unique_ptr<RequestContext>& context = workerContext;
    if (!context) {
        try {
            context = std::make_unique<RequestContext>();
        } catch (const std::bad_alloc&) {
            ReportServerEvent(ENOMEM, MSG_OUT_OF_MEMORY);
            WriteRefusalText(task.socket.get(), MSG_REFUSE_FAILED, task.serverHost, task.AbortFd());
            return ServeOutcome::Finished;
        }
    }
    return ServeConnection(*context, task);
}

void ReleaseWorkerContext() {
    workerContext.reset();
    // Under a sanitizer the allocator is the sanitizer's, and the C library's arenas that
    // malloc_trim walks were never set up.
    if (!PELORIN_SANITIZED && ActiveConnectionCount() == 0) ::malloc_trim(0);
}

}  // namespace sorvane
