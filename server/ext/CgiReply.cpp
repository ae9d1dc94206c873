// The reply of a CGI program from its output file: passed through, parsed into headers
// and a body, or followed as a redirect.
#include "server/ext/CgiReply.h"

#include "messages/MessageIds.h"
#include "server/conn/ConnectionIo.h"
#include "server/conn/Responses.h"
#include "server/diagnostics/EventReporter.h"
#include "server/diagnostics/Logger.h"
#include "server/diagnostics/MessageTexts.h"
#include "server/dispatch/StaticFile.h"
#include "server/ext/CgiOutput.h"
#include "server/http/RequestParser.h"
#include "server/http/TextUtil.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <utility>

namespace sorvane {
namespace {

void InternalError(RequestContext& context, std::uint32_t detailMessage) {
    WriteShortResponse(context, ReplyKind::InternalError, FormatMessage(detailMessage));
}

// The output file for reading: read into memory when it is small, mapped otherwise. A
// mapping is made and unmade under the lock of the process's address space, which every
// worker's page faults and thread stacks contend for; a small file costs less read.
class OutputMapping {
public:
    OutputMapping() = default;
    OutputMapping(const OutputMapping&) = delete;
    OutputMapping& operator=(const OutputMapping&) = delete;
    ~OutputMapping() { Release(); }

    // 0, or the errno value; ENOENT when the program wrote no output file, ENODATA when
    // it is empty.
    int Open(const std::string& path) {
        platform::UniqueFd file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
        if (!file) return errno;
        struct stat status{};
        if (::fstat(file.get(), &status) != 0) return errno;
        if (!S_ISREG(status.st_mode)) return EINVAL;
        if (status.st_size == 0) return ENODATA;
        if (status.st_size <= static_cast<off_t>(kReadLimit)) {
            copy.resize(static_cast<std::size_t>(status.st_size));
            std::size_t got = 0;
            while (got < copy.size()) {
                const ssize_t n = ::pread(file.get(), copy.data() + got, copy.size() - got, static_cast<off_t>(got));
                if (n < 0 && errno == EINTR) continue;
                if (n < 0) return errno;
                if (n == 0) break;   // shorter than it was a moment ago
                got += static_cast<std::size_t>(n);
            }
            if (got == 0) return ENODATA;
            copy.resize(got);
            data = copy.data();
            size = got;
            return 0;
        }
        void* mapped = ::mmap(nullptr, static_cast<std::size_t>(status.st_size), PROT_READ, MAP_PRIVATE,
                              file.get(), 0);
        if (mapped == MAP_FAILED) return errno;
        data = static_cast<const char*>(mapped);
        size = static_cast<std::size_t>(status.st_size);
        return 0;
    }
    void Release() {
        if (data != nullptr && data != copy.data()) ::munmap(const_cast<char*>(data), size);
        data = nullptr;
        size = 0;
        copy.clear();
    }
    std::span<const char> bytes() const { return {data, size}; }

private:
    static constexpr std::size_t kReadLimit = 65536;
    const char* data = nullptr;
    std::size_t size = 0;
    std::string copy;   // the bytes of a small file
};

// A local location that is a file-system path: served as a document, a relative path
// taken from the program's own folder.
void ServeLocalFile(RequestContext& context, std::string location, std::string_view programPath) {
    std::string query;
    if (const std::size_t mark = location.find('?'); mark != std::string::npos) {
        query = location.substr(mark);
        location.resize(mark);
    }
    if (location.empty() || location.front() != '/') {
        const std::size_t slash = programPath.rfind('/');
        const std::string folder(programPath.substr(0, slash == std::string_view::npos ? 0 : slash));
        location = folder + "/" + location;
    }
    if (location.size() >= kPathSize || query.size() >= kPathSize) {
        InternalError(context, MSG_CGI_BAD_HEADER);
        return;
    }
    // The file is served for a request head of its own that carries the location's query.
    auto served = std::make_unique<RequestHead>();
    served->CopyFrom(*context.request);
    CopyField(served->queryString, query);
    CopyField(context.mapping.physicalPath, location);
    context.mapping.trailingSlash = 0;
    {
        const ScopedRequestHead serving(context, *served);
        SendFile(context);
    }
    served->WipeCredentials();
}

// A location on this server: the request is served again for the new URL with GET, as if
// the client had asked for it.
void RedispatchLocation(RequestContext& context, const std::string& location, const Redispatch& redispatch) {
    if (redispatch.Depth() >= kMaxLocalRedirects) {
        InternalError(context, MSG_CGI_BAD_HEADER);
        return;
    }
    std::string requestLine = "GET " + location;
    if (!context.request->simpleRequest) {
        requestLine += ' ';
        requestLine += FieldText(context.request->protocol);
    }
    if (requestLine.size() >= kLineBufferSize) {
        InternalError(context, MSG_CGI_BAD_HEADER);
        return;
    }
    // The new request is what a client asking for the location would have sent: its own
    // request line, no body, no headers but the ones that say who asks.
    auto redirected = std::make_unique<RequestHead>();
    ParseFailure failure;
    ParseRequestLine(requestLine, *redirected, failure);
    const RequestHead& asked = *context.request;
    CopyField(redirected->protocol, FieldText(asked.protocol));
    redirected->simpleRequest = asked.simpleRequest;
    CopyField(redirected->accept, FieldText(asked.accept));
    CopyField(redirected->userAgent, FieldText(asked.userAgent));
    CopyField(redirected->authorization, FieldText(asked.authorization));
    CopyField(redirected->authScheme, FieldText(asked.authScheme));
    CopyField(redirected->userName, FieldText(asked.userName));
    CopyField(redirected->password, FieldText(asked.password));
    CopyField(redirected->ifModifiedSince, FieldText(asked.ifModifiedSince));
    context.mapping.Clear();
    context.response.Clear();

    // The original request is served again once the location has been answered; the
    // credentials never stay in the heap copy.
    {
        const ScopedRequestHead serving(context, *redirected);
        redispatch.FromStart(context);
    }
    redirected->WipeCredentials();
}

// A failed send of the reply: reported, no log line.
void ReportSendFailure(const ConnectionState& connection) {
    if (connection.io.aborted) return;
    ReportServerEvent(connection.io.ioError != 0 ? connection.io.ioError : EPIPE, MSG_CGI_SEND_FAILED);
}

bool HasLineBreak(std::string_view text) { return text.find_first_of("\r\n") != std::string_view::npos; }

void AnswerFromMapping(RequestContext& context, SpoolRun& run, OutputMapping& output,
                       std::string_view commandLine, bool trace, const Redispatch& redispatch) {
    const std::string_view source = TreeNameOf(context);
    const std::string programPath(FieldText(context.mapping.physicalPath));

    if (IsNonParsedOutput(ScriptFileName(programPath), output.bytes())) {
        if (trace) {
            WriteDebugMessage(kTraceCgi, source, MSG_TRACE_CGI_NONPARSED, commandLine, run.files.outputFile);
        }
        DiscardResponse(context.connection);
        context.connection.bytesSent = 0;
        const auto bytes = output.bytes();
        if (!WriteBytes(context.connection, bytes.data(), bytes.size()).Ok()) {
            ReportSendFailure(context.connection);
            return;
        }
        output.Release();
        WriteRequestAccessLine(context, 200, context.connection.bytesSent);
        return;
    }

    if (trace) WriteDebugMessage(kTraceCgi, source, MSG_TRACE_CGI_PARSE, programPath);
    CgiOutputHead head = ParseCgiOutput(output.bytes());
    if (head.outcome != kCgiOutputError && head.outcome != kCgiReply && HasLineBreak(head.location)) {
        head.outcome = kCgiOutputError;   // a location never splits the reply's header block
    }

    switch (head.outcome) {
    case kCgiOutputError:
        output.Release();
        if (trace) WriteDebugMessage(kTraceCgi, source, MSG_TRACE_CGI_BAD_HEADER, programPath, run.files.outputFile);
        InternalError(context, MSG_CGI_BAD_HEADER);
        return;
    case kCgiRemoteRedirect:
        output.Release();
        if (trace) WriteDebugMessage(kTraceCgi, source, MSG_TRACE_CGI_REDIRECT, programPath, head.location);
        run.RemoveInputs();
        run.RemoveOutput();
        CopyField(context.mapping.physicalPath, head.location);
        WriteShortResponse(context, ReplyKind::Redirect);
        return;
    case kCgiLocalRedirect:
        output.Release();
        if (trace) WriteDebugMessage(kTraceCgi, source, MSG_TRACE_CGI_LOCAL_REDIRECT, programPath, head.location);
        run.RemoveOutput();
        FollowLocalLocation(context, head.location, programPath, redispatch);
        return;
    default: break;
    }

    // A reply with its body.
    if (trace) {
        WriteDebugMessage(kTraceCgi, source, MSG_TRACE_CGI_BODY, programPath,
                          static_cast<unsigned long long>(head.bodyLength), run.files.outputFile);
    }
    const auto bytes = output.bytes();
    const char* body = bytes.data() + (bytes.size() - head.bodyLength);
    context.response.contentLength = static_cast<std::int32_t>(std::min<std::size_t>(head.bodyLength, INT32_MAX));
    CopyField(context.response.contentType, head.contentType);
    context.response.contentEncoding[0] = context.response.lastModified[0] = '\0';
    std::size_t stored = 0;
    for (CgiHeader& header : head.extraHeaders) {
        if (stored == kMaxExtraHeaders) break;
        // The length is the server's own when it sends a body; no header may carry a
        // line break into the reply.
        if (header.name.empty() || HasLineBreak(header.name) || HasLineBreak(header.value)) continue;
        const bool isLength = header.name.size() == 14 &&
                              std::equal(header.name.begin(), header.name.end(), "content-length",
                                         [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
        if (isLength && head.bodyLength != 0) continue;
        context.response.extraHeaders[stored].name = std::move(header.name);
        context.response.extraHeaders[stored].value = std::move(header.value);
        ++stored;
    }
    context.response.extraHeaderCount = static_cast<std::int32_t>(stored);

    DiscardResponse(context.connection);
    if (!context.request->simpleRequest) {
        // The length the server counted itself tells the client where the answer ends,
        // unless the program says something of the connection or the transfer itself.
        bool lengthTold = head.bodyLength != 0 && head.bodyLength <= INT32_MAX;
        for (std::size_t i = 0; i < stored; ++i) {
            const std::string& name = context.response.extraHeaders[i].name;
            if (EqualsNoCase(name, "Connection") || EqualsNoCase(name, "Transfer-Encoding")) lengthTold = false;
        }
        if (WriteSuccessHeaders(context.connection, *context.request, context.response, head.statusCode, head.statusText, true,
                                lengthTold) < 0 ||
            !FlushResponse(context.connection).Ok()) {
            ReportSendFailure(context.connection);
            return;
        }
    }
    context.connection.bytesSent = 0;
    if (!context.headOnly && head.bodyLength != 0) {
        if (!WriteBytes(context.connection, body, head.bodyLength).Ok()) {
            context.connection.keepAlive = false;
            ReportSendFailure(context.connection);
            return;
        }
    }
    output.Release();
    WriteRequestAccessLine(context, 200, context.connection.bytesSent);
}

}  // namespace

void FollowLocalLocation(RequestContext& context, const std::string& location, std::string_view programPath,
                         const Redispatch& redispatch) {
    if (!location.empty() && location.front() == '/') {
        RedispatchLocation(context, location, redispatch);
    } else {
        ServeLocalFile(context, location, programPath);
    }
}

void AnswerFromCgiOutput(RequestContext& context, SpoolRun& run, std::string_view commandLine, bool trace,
                         const Redispatch& redispatch) {
    OutputMapping output;
    const int error = output.Open(run.files.outputFile);
    if (error == ENOENT) {
        WriteShortResponse(context, ReplyKind::NoContent);
        return;
    }
    if (error != 0) {
        ReportServerEvent(error, MSG_CGI_OUTPUT_FAILED, run.files.outputFile);
        InternalError(context, MSG_CGI_FAILED);
        return;
    }
    AnswerFromMapping(context, run, output, commandLine, trace, redispatch);
}

}  // namespace sorvane
