// One CGI/1.1 run on pipes, driven by one poll over the program's standard streams, its
// process, the abort signal and the client.
#include "server/ext/CgiPipeRun.h"

#include "messages/MessageIds.h"
#include "platform/process/ChildProcess.h"
#include "server/conn/ConnectionIo.h"
#include "server/conn/ConnectionTask.h"
#include "server/conn/Responses.h"
#include "server/diagnostics/EventReporter.h"
#include "server/diagnostics/Logger.h"
#include "server/diagnostics/MessageTexts.h"
#include "server/ext/CgiOutput.h"
#include "server/ext/CgiReply.h"
#include "server/ext/CgiRunParts.h"
#include "server/ext/CgiSandbox.h"
#include "server/ext/CgiSpool.h"
#include "server/ext/CgiStandard.h"
#include "server/http/TextUtil.h"
#include "server/state/ServerState.h"

#include <fcntl.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

namespace sorvane {
namespace {

// A header block longer than this is no header block.
constexpr std::size_t kMaxHeaderBlock = 64 * 1024;
// Standard error: lines cut at this length, at most this many lines of one run logged.
constexpr std::size_t kMaxErrorLine = 2000;
constexpr int kMaxErrorLines = 200;
constexpr std::size_t kPipePiece = 65536;
// The body held behind the head while the program may still end: at most this much, for
// at most this long.
constexpr std::size_t kMaxHeldBody = 65536;
constexpr long long kHoldMs = 100;

void InternalError(RequestContext& context, std::uint32_t detailMessage) {
    WriteShortResponse(context, ReplyKind::InternalError, FormatMessage(detailMessage));
}

// The request's body when the bytes read past its head hold all of it; what follows
// the body (a pipelined request) stays read ahead.
bool TakeBodyFromReadAhead(ConnectionState& connection, const RequestHead& request, std::string& body) {
    const auto wanted = static_cast<std::size_t>(std::max<std::int32_t>(request.contentLength, 0));
    const auto held = static_cast<std::size_t>(std::max<std::int32_t>(connection.readAheadCount, 0));
    if (wanted == 0 || held < wanted) return false;
    body.assign(connection.readAhead, wanted);
    std::memmove(connection.readAhead, connection.readAhead + wanted, held - wanted);
    connection.readAheadCount = static_cast<std::int32_t>(held - wanted);
    return true;
}

bool IsDecimal(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

long long NowMs() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// One end of a pipe each for the parent and the child; the parent's is non-blocking.
struct Pipe {
    platform::UniqueFd parent;
    platform::UniqueFd child;
};

int MakePipe(Pipe& pipe, bool childReads) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return errno;
    platform::UniqueFd readEnd(ends[0]);
    platform::UniqueFd writeEnd(ends[1]);
    pipe.parent = childReads ? std::move(writeEnd) : std::move(readEnd);
    pipe.child = childReads ? std::move(readEnd) : std::move(writeEnd);
    const int flags = ::fcntl(pipe.parent.get(), F_GETFL);
    if (flags < 0 || ::fcntl(pipe.parent.get(), F_SETFL, flags | O_NONBLOCK) != 0) return errno;
    return 0;
}

// The program's standard error, one error-log line per line it writes.
class ErrorLines {
public:
    ErrorLines(const RequestContext& context, std::string program) : context(context), program(std::move(program)) {}
    void Feed(std::string_view bytes) {
        for (char c : bytes) {
            if (c == '\n') {
                Emit();
            } else if (pending.size() < kMaxErrorLine) {
                pending += c;
            }
        }
    }
    void Finish() {
        if (!pending.empty()) Emit();
    }

private:
    void Emit() {
        if (!pending.empty() && pending.back() == '\r') pending.pop_back();
        if (logged < kMaxErrorLines) {
            WriteRequestErrorLine(context, 0, "CGI standard error of " + program + ": " + pending);
        } else if (logged == kMaxErrorLines) {
            WriteRequestErrorLine(context, 0, "CGI standard error of " + program + ": further lines dropped");
        }
        ++logged;
        pending.clear();
    }
    const RequestContext& context;
    std::string program;
    std::string pending;
    int logged = 0;
};

// The group record's slot of the run, noted while its program runs.
class GroupSlot {
public:
    GroupSlot() : slot(TakeGroupSlot()) {}
    GroupSlot(const GroupSlot&) = delete;
    GroupSlot& operator=(const GroupSlot&) = delete;
    ~GroupSlot() {
        if (slot == kNoGroupSlot) return;
        if (noted) ForgetProgramGroup(slot);
        GiveGroupSlot(slot);
    }
    void Note(pid_t group) {
        if (slot == kNoGroupSlot) return;
        NoteProgramGroup(slot, group);
        noted = true;
    }

private:
    unsigned slot;
    bool noted = false;
};

// The answer as the program writes it: the header block collected, then the reply's head
// written by the server and the body passed on piece by piece; an "nph-" program's bytes
// passed on untouched.
class StreamedReply {
public:
    StreamedReply(RequestContext& context, const Redispatch& redispatch, std::string programPath, bool nonParsed,
                  bool trace)
        : context(context), redispatch(redispatch), programPath(std::move(programPath)), nonParsed(nonParsed),
          trace(trace) {}

    enum class Step { More, Done, Failed };

    // Bytes from standard output. Done: the reply is answered otherwise (a redirect or an
    // error), nothing more is wanted; Failed: the client cannot be written to.
    Step Feed(std::string_view bytes) {
        if (bytes.empty()) return Step::More;
        if (nonParsed) {
            if (!started) {
                DiscardResponse(context.connection);
                context.connection.bytesSent = 0;
                started = true;
            }
            return Send(bytes);
        }
        if (holding) {
            held.append(bytes);
            return held.size() > kMaxHeldBody ? Release() : Step::More;
        }
        if (headDone) return context.headOnly ? Step::More : Send(bytes);
        head.append(bytes);
        const std::size_t blockLength = CgiHeaderBlockLength(std::span<const char>(head.data(), head.size()));
        if (blockLength == 0) {
            if (head.size() > kMaxHeaderBlock) return AnswerHead(true);
            return Step::More;
        }
        return AnswerHead(false);
    }

    // Standard output has ended. Failed: nothing was answered (the caller answers 500)
    // when Started() is false, else the client could not be written to.
    Step Finish() {
        if (nonParsed) return started ? Step::Done : Step::Failed;
        if (holding) return SendHeld(true) == Step::Failed ? Step::Failed : Step::Done;
        if (headDone) return Step::Done;
        if (head.empty()) return Step::Failed;
        const Step step = AnswerHead(false);
        if (step != Step::More) return step;
        if (!holding) return Step::Done;   // sent already: the held body outgrew its room
        return SendHeld(true) == Step::Failed ? Step::Failed : Step::Done;
    }

    // When the held head and body are to go out though the output has not ended; -1 when
    // nothing is held.
    long long ReleaseTime() const { return holding ? holdUntil : -1; }

    // Sends what is held without a length: the body goes on as it comes.
    Step Release() { return SendHeld(false); }

    bool Started() const { return started; }
    bool Answered() const { return answered; }

private:
    Step Send(std::string_view bytes) {
        started = true;
        if (!WriteBytes(context.connection, bytes.data(), bytes.size()).Ok()) return Step::Failed;
        return Step::More;
    }

    Step AnswerHead(bool tooLong) {
        headDone = true;
        if (trace) WriteDebugMessage(kTraceCgi, TreeNameOf(context), MSG_TRACE_CGI_PARSE, programPath);
        CgiOutputHead parsed = ParseCgiOutput(std::span<const char>(head.data(), head.size()));
        if (tooLong || (parsed.outcome != kCgiReply && parsed.location.find_first_of("\r\n") != std::string::npos)) {
            parsed.outcome = kCgiOutputError;
        }
        answered = true;
        switch (parsed.outcome) {
        case kCgiOutputError: InternalError(context, MSG_CGI_BAD_HEADER); return Step::Done;
        case kCgiRemoteRedirect:
            CopyField(context.mapping.physicalPath, parsed.location);
            WriteShortResponse(context, ReplyKind::Redirect);
            return Step::Done;
        case kCgiLocalRedirect: FollowLocalLocation(context, parsed.location, programPath, redispatch); return Step::Done;
        default: break;
        }
        answered = false;
        // A length the program gives passes on when it is digits; otherwise the server
        // tells it only when the program ends while the head is held (SendHeld).
        context.response.contentLength = 0;
        CopyField(context.response.contentType, parsed.contentType);
        context.response.contentEncoding[0] = context.response.lastModified[0] = '\0';
        std::size_t stored = 0;
        for (CgiHeader& header : parsed.extraHeaders) {
            if (stored == kMaxExtraHeaders) break;
            if (header.value.find_first_of("\r\n") != std::string::npos) continue;
            if (EqualsNoCase(header.name, "Content-length") && !IsDecimal(header.value)) continue;
            context.response.extraHeaders[stored].name = std::move(header.name);
            context.response.extraHeaders[stored].value = std::move(header.value);
            ++stored;
        }
        context.response.extraHeaderCount = static_cast<std::int32_t>(stored);
        statusCode = parsed.statusCode;
        statusText = std::move(parsed.statusText);
        // The head waits a moment with the body's start: a program that ends meanwhile
        // (most do) has its length told, so that the client knows its reply is whole.
        held.assign(std::string_view(head).substr(head.size() - parsed.bodyLength));
        head.clear();
        head.shrink_to_fit();
        holding = true;
        holdUntil = NowMs() + kHoldMs;
        return held.size() > kMaxHeldBody ? Release() : Step::More;
    }

    // The reply's head and the body held so far; with `whole` the body is all there is
    // and its length goes in the head, unless the program gave one.
    Step SendHeld(bool whole) {
        holding = false;
        bool programLength = false;
        for (std::int32_t i = 0; i < context.response.extraHeaderCount; ++i) {
            if (EqualsNoCase(context.response.extraHeaders[i].name, "Content-length")) programLength = true;
        }
        context.response.contentLength =
            whole && !programLength ? static_cast<std::int32_t>(std::min<std::size_t>(held.size(), INT32_MAX)) : 0;
        DiscardResponse(context.connection);
        started = true;
        if (!context.request->simpleRequest) {
            if (WriteSuccessHeaders(context.connection, *context.request, context.response, statusCode, statusText, true) < 0 || !FlushResponse(context.connection).Ok()) {
                return Step::Failed;
            }
        }
        context.connection.bytesSent = 0;
        if (!context.headOnly && !held.empty()) {
            if (!WriteBytes(context.connection, held.data(), held.size()).Ok()) return Step::Failed;
        }
        held.clear();
        held.shrink_to_fit();
        return Step::More;
    }

    RequestContext& context;
    const Redispatch& redispatch;
    std::string programPath;
    bool nonParsed;
    bool trace;
    std::string head;
    bool headDone = false;
    bool holding = false;    // the head is parsed, its reply and the body's start held
    long long holdUntil = 0;
    std::string held;
    int statusCode = 0;
    std::string statusText;
    bool started = false;    // bytes of a reply went (or are going) to the client
    bool answered = false;   // the reply was one of the server's own (redirect, error)
};

}  // namespace

void ExecuteStandardCgi(RequestContext& context, const CgiCommand& command, const Redispatch& redispatch) {
    const bool trace = TraceOn();
    const std::string_view source = TreeNameOf(context);
    const std::string programPath(FieldText(context.mapping.physicalPath));

    // A body is spooled whole before the program starts: a program then never waits for
    // a slow client, and a client never for a program that reads slowly.
    const bool hasBody = context.request->contentLength > 0 && context.request->method == Method::Post;
    std::uint16_t noExternalFiles = 0;
    SpoolRun run(trace, noExternalFiles);
    platform::UniqueFd body;
    // A body that came whole with the request's head (a form, mostly) goes to the program
    // from memory: making, writing, opening and removing its spool file, each step through
    // the spool folder, was a good part of the server's work on such a run. The trace
    // option keeps every body's file, and the socket trace tells of the body's bytes as
    // the spooling reads them.
    std::string bodyInMemory;
    const bool bodyFromMemory =
        hasBody && !trace && !DebugEnabled(kTraceSocketIo) && TakeBodyFromReadAhead(context.connection, *context.request, bodyInMemory);
    if (hasBody && !bodyFromMemory) {
        std::string spoolDirectory;
        unsigned shard = 0;
        int error = PrepareSpoolShard(spoolDirectory, shard);
        if (error == 0) error = CreateSpoolFiles(spoolDirectory, run.files, kSpoolContent, shard);
        if (error != 0) {
            ReportServerEvent(error, MSG_CGI_SPOOL_FAILED, programPath);
            InternalError(context, MSG_CGI_PREPARE_FAILED);
            return;
        }
        run.made = kSpoolContent;
        if (!SpoolBody(context, run.files)) return;
        body.reset(::open(run.files.contentFile.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        if (!body) {
            ReportServerEvent(errno, MSG_CGI_SPOOL_FAILED, programPath);
            InternalError(context, MSG_CGI_PREPARE_FAILED);
            return;
        }
        run.RemoveInputs();   // the open descriptor reads it on
    }

    CgiRequestFacts facts = GatherFacts(context, run.files, hasBody, trace);
    const CgiQuerySplit split = SplitStandardQuery(ProgramQueryOf(context));
    facts.pathInfo = split.pathInfo;
    if (!facts.pathInfo.empty() && !TranslatePathInfo(context, facts.pathInfo, facts.pathTranslated)) {
        ReportServerEvent(0, MSG_PATH_TRANSLATE_FAILED, facts.pathInfo);
        InternalError(context, MSG_CGI_PREPARE_FAILED);
        return;
    }
    StandardCgiRequest request;
    request.query = split.query;
    request.accept = FieldText(context.request->accept);
    request.hasBody = hasBody;
    context.response.extraHeaderCount = 0;   // the reply's headers start from an empty table

    platform::SpawnOptions options;
    options.argv = command.argv.empty() ? std::vector<std::string>{programPath} : command.argv;
    for (std::string& word : StandardCgiArguments(request.query)) options.argv.push_back(std::move(word));
    options.env = BuildStandardEnvironment(ServerEnvironment(), BuildStandardCgiVariables(facts, request));
    options.inheritEnvironment = false;
    const std::size_t slash = programPath.rfind('/');
    options.workingDirectory = slash == std::string::npos || slash == 0 ? std::string("/") : programPath.substr(0, slash);
    options.syscallFilter = CgiSyscallFilter();
    options.killWithParent = true;
    if (options.syscallFilter.empty()) {
        ReportServerEvent(errno != 0 ? errno : EINVAL, MSG_PROCESS_FAILED, "CGI");
        InternalError(context, MSG_CGI_START_FAILED);
        return;
    }
    Pipe input, output, errors;
    int error = hasBody ? MakePipe(input, true) : 0;
    if (error == 0) error = MakePipe(output, false);
    if (error == 0) error = MakePipe(errors, false);
    if (error != 0) {
        ReportServerEvent(error, MSG_PROCESS_FAILED, "CGI");
        InternalError(context, MSG_CGI_START_FAILED);
        return;
    }
    options.stdioFds[0] = hasBody ? input.child.get() : -1;
    options.stdioFds[1] = output.child.get();
    options.stdioFds[2] = errors.child.get();
    const std::string commandLine = CommandLineText(options.argv);
    if (trace) WriteDebugMessage(kTraceCgi, source, MSG_TRACE_CGI_RUN_ENVIRONMENT, commandLine);

    GroupSlot group;
    // The program has NetworkTimeOut from its start, as in the other flavours.
    const long long deadline = NowMs() + std::max(TheServerState().NetworkTimeOutMs(), 0);
    platform::ChildProcess child;
    if (const platform::LONG started = platform::ChildProcess::Spawn(options, child); started != 0) {
        ReportServerEvent(ErrnoOfWin32(started), MSG_PROCESS_FAILED, "CGI");
        InternalError(context, MSG_CGI_START_FAILED);
        return;
    }
    group.Note(child.pid());
    input.child.reset();
    output.child.reset();
    errors.child.reset();

    const bool nonParsed = [&] {
        const std::string_view name = ScriptFileName(programPath);
        return name.size() >= 4 && EqualsNoCase(name.substr(0, 4), "nph-");
    }();
    if (nonParsed && trace) WriteDebugMessage(kTraceCgi, source, MSG_TRACE_CGI_NONPARSED, commandLine, std::string_view("-"));
    StreamedReply reply(context, redispatch, programPath, nonParsed, trace);
    ErrorLines errorLines(context, programPath);
    std::vector<char> piece(kPipePiece);
    std::vector<char> bodyPiece;
    std::size_t bodyPieceAt = 0;
    off_t bodyOffset = 0;
    const int socket = context.connection.socket;
    bool programEnded = false;
    bool timedOut = false;
    bool cut = false;          // the abort signal or the client gone
    bool sendFailed = false;
    bool answeredEarly = false;   // a redirect or an error answered before the output ended

    // Runs until standard output ends: the program closed it or ended (its group is then
    // killed, so that nothing it started holds the pipe).
    while (output.parent) {
        pollfd fds[6];
        nfds_t count = 0;
        auto watch = [&](int fd, short events) {
            if (fd < 0) return -1;
            fds[count] = {fd, events, 0};
            return static_cast<int>(count++);
        };
        const int outAt = watch(output.parent.get(), POLLIN);
        const int errAt = watch(errors.parent ? errors.parent.get() : -1, POLLIN);
        const int inAt = watch(input.parent ? input.parent.get() : -1, POLLOUT);
        const int childAt = watch(programEnded ? -1 : child.processFd(), POLLIN);
        const int abortAt = watch(context.connection.io.abortFd, POLLIN);
        const int peerAt = watch(socket, POLLRDHUP);
        const long long now = NowMs();
        const long long left = deadline - now;
        if (left <= 0) {
            timedOut = true;
            break;
        }
        if (const long long release = reply.ReleaseTime(); release >= 0 && release <= now) {
            if (reply.Release() == StreamedReply::Step::Failed) {
                sendFailed = true;
                break;
            }
            continue;
        }
        long long wait = left;
        if (const long long release = reply.ReleaseTime(); release >= 0) wait = std::min(wait, release - now);
        const int ready = ::poll(fds, count, static_cast<int>(std::min<long long>(wait, INT_MAX)));
        if (ready < 0) {
            if (errno == EINTR) continue;
            timedOut = true;   // cannot wait: ends as a program that never answered
            break;
        }
        if (ready == 0) continue;
        if (abortAt >= 0 && fds[abortAt].revents != 0) {
            cut = true;
            break;
        }
        if (peerAt >= 0 && (fds[peerAt].revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0) {
            cut = true;
            break;
        }
        if (childAt >= 0 && fds[childAt].revents != 0) {
            // The program has ended; whatever it left in its group goes with it, and the
            // output it wrote is read to its end below.
            programEnded = true;
            child.Terminate();
            input.parent.reset();
        }
        if (inAt >= 0 && fds[inAt].revents != 0 && input.parent) {
            // The rest of the body's piece in hand: of the body in memory, or of the last
            // piece read from its spool file (the next one once that is written).
            if (!bodyFromMemory && bodyPieceAt == bodyPiece.size()) {
                bodyPiece.resize(kPipePiece);
                const ssize_t got = ::pread(body.get(), bodyPiece.data(), bodyPiece.size(), bodyOffset);
                bodyPiece.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
                bodyPieceAt = 0;
                if (got > 0) bodyOffset += got;
            }
            const std::string_view pending =
                (bodyFromMemory ? std::string_view(bodyInMemory) : std::string_view(bodyPiece.data(), bodyPiece.size()))
                    .substr(bodyPieceAt);
            if (pending.empty()) {
                input.parent.reset();   // all of it: the program sees the end
            } else {
                const ssize_t written = ::write(input.parent.get(), pending.data(), pending.size());
                if (written > 0) {
                    bodyPieceAt += static_cast<std::size_t>(written);
                } else if (written < 0 && errno != EAGAIN && errno != EINTR) {
                    input.parent.reset();   // it stopped reading: its answer is what counts
                }
            }
        }
        if (errAt >= 0 && fds[errAt].revents != 0) {
            const ssize_t got = ::read(errors.parent.get(), piece.data(), piece.size());
            if (got > 0) {
                errorLines.Feed(std::string_view(piece.data(), static_cast<std::size_t>(got)));
            } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
                errors.parent.reset();
            }
        }
        if (outAt >= 0 && fds[outAt].revents != 0) {
            const ssize_t got = ::read(output.parent.get(), piece.data(), piece.size());
            if (got > 0) {
                const auto step = reply.Feed(std::string_view(piece.data(), static_cast<std::size_t>(got)));
                if (step == StreamedReply::Step::Failed) {
                    sendFailed = true;
                    break;
                }
                if (step == StreamedReply::Step::Done) {
                    answeredEarly = true;
                    break;
                }
            } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
                output.parent.reset();
            }
        }
    }

    // The run ends here on every path: the program's group is killed, and what it wrote
    // to standard error before is logged.
    child.Terminate();
    input.parent.reset();
    if (errors.parent) {
        for (;;) {
            const ssize_t got = ::read(errors.parent.get(), piece.data(), piece.size());
            if (got <= 0) break;
            errorLines.Feed(std::string_view(piece.data(), static_cast<std::size_t>(got)));
        }
    }
    errorLines.Finish();

    if (cut) {
        context.connection.io.aborted = true;
        return;
    }
    if (sendFailed) {
        if (!context.connection.io.aborted) {
            ReportServerEvent(context.connection.io.ioError != 0 ? context.connection.io.ioError : EPIPE, MSG_CGI_SEND_FAILED);
        }
        return;
    }
    if (answeredEarly) return;
    if (timedOut) {
        ReportServerEvent(0, MSG_CGI_TIMEOUT, programPath);
        WriteDebugMessage(kTraceCgi, source, MSG_CGI_TIMEOUT, programPath);
        if (!reply.Started()) {
            InternalError(context, MSG_CGI_FAILED);
        } else {
            WriteRequestErrorLine(context, 500, "CGI program timed out during its reply: " + programPath);
        }
        return;
    }
    switch (reply.Finish()) {
    case StreamedReply::Step::Failed:
        if (reply.Started()) {
            ReportServerEvent(context.connection.io.ioError != 0 ? context.connection.io.ioError : EPIPE, MSG_CGI_SEND_FAILED);
        } else {
            InternalError(context, MSG_CGI_FAILED);   // no output at all
        }
        return;
    case StreamedReply::Step::Done:
        if (reply.Answered()) return;
        break;
    case StreamedReply::Step::More: break;
    }
    WriteRequestAccessLine(context, 200, context.connection.bytesSent);
}

}  // namespace sorvane
