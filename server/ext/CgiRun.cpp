// One CGI run from the mapped request to the reply: program, spool files, interface
// data, the process and its output.
#include "server/ext/CgiRun.h"

#include "messages/MessageIds.h"
#include "platform/FileWrite.h"
#include "platform/Home.h"
#include "platform/process/ChildProcess.h"
#include "server/conn/ConnectionIo.h"
#include "server/conn/ConnectionTask.h"
#include "server/conn/Responses.h"
#include "server/diagnostics/EventReporter.h"
#include "server/diagnostics/Logger.h"
#include "server/diagnostics/MessageTexts.h"
#include "server/dispatch/Dispatch.h"
#include "server/ext/CgiEnvironment.h"
#include "server/ext/CgiPipeRun.h"
#include "server/ext/CgiProfile.h"
#include "server/ext/CgiReply.h"
#include "server/ext/CgiRunParts.h"
#include "server/ext/CgiSandbox.h"
#include "server/ext/CgiSpool.h"
#include "server/http/Dates.h"
#include "server/http/TextUtil.h"
#include "server/state/ServerState.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

namespace sorvane {

bool TraceOn() { return (static_cast<std::uint32_t>(DebugMask()) & kTraceCgi) != 0; }

std::string CommandLineText(const std::vector<std::string>& argv) {
    std::string text;
    for (const std::string& word : argv) {
        if (!text.empty()) text += ' ';
        text += word;
    }
    return text;
}

namespace {

void InternalError(RequestContext& context, std::uint32_t detailMessage) {
    WriteShortResponse(context, ReplyKind::InternalError, FormatMessage(detailMessage));
}

}  // namespace

// An errno value for a Win32 code of the process layer.
int ErrnoOfWin32(platform::LONG error) {
    switch (error) {
    case platform::ERROR_FILE_NOT_FOUND: return ENOENT;
    case platform::ERROR_PATH_NOT_FOUND: return ENOTDIR;
    case platform::ERROR_ACCESS_DENIED: return EACCES;
    case platform::ERROR_NOT_ENOUGH_MEMORY: return ENOMEM;
    case platform::ERROR_TOO_MANY_OPEN_FILES: return EMFILE;
    case platform::ERROR_INVALID_PARAMETER: return EINVAL;
    default: return EIO;
    }
}

namespace {

// A new file holding `text`; false (errno kept) when it cannot be made or written whole.
bool WriteNewFile(const std::string& path, std::string_view text) {
    platform::UniqueFd file = CreateNewFile(path);
    if (!file) return false;
    if (const int error = platform::WriteAll(file.get(), text); error != 0) {
        file.reset();
        ::unlink(path.c_str());
        errno = error;
        return false;
    }
    return true;
}

// The accept file, one media type a line: the file that claimed the run's base, or a new
// one. A failure is not reported: the file is then missing and the variable still names it.
void WriteAcceptFile(const std::string& path, std::string_view accept, bool claimed) {
    std::string text;
    for (const std::string& type : AcceptMediaTypes(accept)) {
        text += type;
        text += '\n';
    }
    platform::UniqueFd file = claimed ? platform::UniqueFd(::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC))
                                      : CreateNewFile(path);
    if (!file) return;
    if (platform::WriteAll(file.get(), text) != 0) {
        file.reset();
        ::unlink(path.c_str());
    }
}

}  // namespace

// PATH_TRANSLATED: the path info mapped as a URL of the tree. A folder named without its
// slash is mapped with it, so that it gives its path and not the redirect to it.
bool TranslatePathInfo(RequestContext& context, const std::string& pathInfo, std::string& translated) {
    auto mapping = std::make_unique<Mapping>();
    auto map = [&context, &mapping](const std::string& url, std::string& out) {
        if (url.size() >= kPathSize) return TargetKind::Failed;
        mapping->Clear();
        AccessCheckState access;
        const TargetKind result = MapPath(context, url, *mapping, access);
        out = FieldText(mapping->physicalPath);
        return result;
    };
    TargetKind result = map(pathInfo, translated);
    if (result == TargetKind::Redirect && pathInfo.back() != '/') {
        result = map(pathInfo + "/", translated);
        if (!translated.empty() && translated.back() == '/' && translated.size() > 1) translated.pop_back();
    }
    const bool mapped = result == TargetKind::File || result == TargetKind::Cgi || result == TargetKind::WinCgi ||
                        result == TargetKind::ImageMap;
    return mapped && !translated.empty();
}

CgiRequestFacts GatherFacts(RequestContext& context, const SpoolFiles& files, bool isPost, bool trace) {
    CgiRequestFacts facts;
    facts.method = FieldText(context.request->methodName);
    facts.simpleRequest = context.request->simpleRequest != 0;
    facts.isPost = isPost;
    facts.contentLength = context.request->contentLength;
    facts.contentType = FieldText(context.request->contentType);
    // A program learns of a user only when a user rule checked the name and password.
    if (context.userChecked) facts.authScheme = FieldText(context.request->authScheme);
    facts.userAgent = FieldText(context.request->userAgent);
    char address[kDottedSize];
    facts.remoteAddress = DottedAddress(context.connection.remoteAddr, address);
    facts.remoteHost = context.remoteHost;
    if (context.userChecked) facts.userName = FieldText(context.request->userName);
    facts.scriptName = FieldText(context.mapping.urlPath);
    if (context.treeData) facts.serverAdmin = FieldText(context.treeData->treeAdmin);
    if (context.task) {
        facts.serverName = context.task->serverHost;
        facts.serverPort = context.task->port;
    }
    facts.serverSoftware = FormatMessage(MSG_SERVER_SOFTWARE);
    const auto count = static_cast<std::size_t>(
        std::clamp<std::int32_t>(context.request->extraHeaderCount, 0, static_cast<std::int32_t>(kMaxExtraHeaders)));
    for (std::size_t i = 0; i < count; ++i) {
        facts.headers.push_back({context.request->extraHeaders[i].name, context.request->extraHeaders[i].value});
    }
    facts.contentFile = isPost ? files.contentFile : std::string();
    facts.outputFile = files.outputFile;
    facts.acceptFile = files.acceptFile;
    facts.traceOn = trace;
    facts.hasGmtOffset = true;
    facts.gmtOffsetSeconds = -TimeZoneBias() * 60;
    return facts;
}

namespace {

// The request's headers are used up by the interface data: the headers of the reply
// start from an empty table.
void ConsumeRequestHeaders(ResponseHead& response) { response.extraHeaderCount = 0; }

}  // namespace

std::vector<std::string> ServerEnvironment() {
    std::vector<std::string> entries;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) entries.emplace_back(*entry);
    return entries;
}

namespace {

// The form fields of a POST body into the profile, external values into files of their
// own. Returns 0, or -1 after answering 500.
int WriteFormSections(RequestContext& context, ProfileWriter& profile, const SpoolFiles& files) {
    platform::UniqueFd content(::open(files.contentFile.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!content) {
        ReportServerEvent(errno, MSG_CGI_CONTENT_FAILED, files.contentFile);
        InternalError(context, MSG_CGI_PREPARE_FAILED);
        return -1;
    }
    int fieldError = 0;
    FormFieldReader reader(
        [&](const FormField& field) {
            std::string externalPath;
            if (field.kind == FormField::Kind::External) {
                if (context.cgiSequence == UINT16_MAX) {
                    fieldError = EMFILE;
                    return false;
                }
                externalPath = files.ExternalFile(context.cgiSequence);
                platform::UniqueFd external = CreateNewFile(externalPath);
                if (!external) {
                    fieldError = errno;
                    return false;
                }
                ++context.cgiSequence;
                if (const int error = platform::WriteAll(external.get(), field.value); error != 0) {
                    fieldError = error;
                    return false;
                }
            }
            AddFormField(profile, field, externalPath);
            return true;
        },
        [] { ReportServerEvent(0, MSG_CGI_FIELD_TOO_LONG, "128"); });
    char piece[65536];
    for (;;) {
        const ssize_t got = ::read(content.get(), piece, sizeof piece);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            fieldError = errno;
            break;
        }
        if (got == 0) {
            reader.Finish();
            break;
        }
        if (!reader.Feed(std::span<const char>(piece, static_cast<std::size_t>(got)))) break;
    }
    if (fieldError != 0) {
        ReportServerEvent(fieldError, MSG_CGI_FIELD_FAILED, files.contentFile);
        InternalError(context, MSG_CGI_PREPARE_FAILED);
        return -1;
    }
    return 0;
}

// True when the client has reset the connection `socket` (or it is no connection). A
// client that only ended its sending may still read a reply.
bool ClientReset(int socket) {
    if (socket < 0) return true;
    pollfd peer{socket, 0, 0};
    return ::poll(&peer, 1, 0) == 1 && (peer.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
}

}  // namespace

// The request body into the content file. Returns true when it is there whole; a body
// that did not arrive whole never reaches a program: the request is answered 400 while
// the client is there and dropped when it is gone, logged in the error log either way.
// The program is told the length it finds (never a negative or clamped one).
bool SpoolBody(RequestContext& context, const SpoolFiles& files) {
    const std::int32_t wanted = std::max<std::int32_t>(context.request->contentLength, 0);
    const IoResult body = ReadBodyToFile(context.connection, files.contentFile.c_str(), static_cast<std::size_t>(wanted));
    if (body.Ok()) {
        context.request->contentLength = wanted;
        return true;
    }
    // A body that could not be stored counts as none of it.
    const bool storeFailed = body.status == IoStatus::Failed || body.status == IoStatus::Aborted;
    const std::int32_t stored = storeFailed ? 0 : static_cast<std::int32_t>(body.bytes);
    if (context.connection.io.aborted) return false;
    // A read that timed out leaves the connection for no more I/O; the client that is
    // still there is told why nothing ran all the same.
    const int socket = context.connection.socket >= 0 ? context.connection.socket : context.task ? context.task->socket.get() : -1;
    const bool reset = ClientReset(socket) || (storeFailed && (context.connection.io.ioError == ECONNRESET ||
                                                               context.connection.io.ioError == EPIPE));
    if (storeFailed && !reset) {
        // The server could not store it: the client is not to blame.
        ReportServerEvent(context.connection.io.ioError, MSG_CGI_BODY_FAILED, FieldText(context.mapping.physicalPath));
        context.connection.socket = socket;
        InternalError(context, MSG_CGI_PREPARE_FAILED);
        return false;
    }
    const std::string detail = FormatLiteral("request body cut short: %d of %d bytes", stored, wanted);
    ReportServerEvent(context.connection.io.ioError, MSG_CGI_BODY_SHORT,
                      FormatLiteral("%s, %d < %d", FieldText(context.mapping.physicalPath), stored, wanted));
    if (!reset) {
        context.connection.socket = socket;
        if (WriteShortResponse(context, ReplyKind::BadRequest, detail) >= 0) return false;
    }
    // Nobody to answer: the reply is dropped, the error log still has the request.
    WriteRequestErrorLine(context, 400, detail + ", client gone");
    context.connection.socket = -1;
    return false;
}

void PrepareCgiRuns() {
    if (const int error = StartSpool(TraceOn()); error != 0) {
        ReportServerEvent(error, MSG_CGI_SPOOL_FAILED, platform::HomeDir() + "/spool");
    }
    if (CgiSyscallFilter().empty()) ReportServerEvent(errno != 0 ? errno : EINVAL, MSG_PROCESS_FAILED, "CGI");
}

int LocateCgiProgram(RequestContext& context) {
    const std::string path(FieldText(context.mapping.physicalPath));
    if (path.empty()) {
        WriteShortResponse(context, ReplyKind::NotFound);
        return -1;
    }
    // The usual case first: the whole path is the program. Every folder on the way is then
    // a folder (a file on the way fails the look with ENOTDIR), as the walk below would
    // find them one by one; a path with "\\" in it is walked, since the walk cuts there.
    if (path.find('\\') == std::string::npos) {
        struct stat status{};
        if (::stat(path.c_str(), &status) == 0 && !S_ISDIR(status.st_mode)) return 0;
    }
    std::size_t at = 1;
    for (;;) {
        const std::size_t cut = path.find_first_of("/\\", at);
        const std::string prefix = path.substr(0, cut);
        struct stat status{};
        if (::stat(prefix.c_str(), &status) != 0) {
            WriteShortResponse(context, ReplyKind::NotFound);
            return -1;
        }
        if (S_ISDIR(status.st_mode)) {
            if (cut == std::string::npos) {
                WriteShortResponse(context, ReplyKind::NotFound);
                return -1;
            }
            at = cut + 1;
            continue;
        }
        if (cut == std::string::npos) return 0;   // no extra path
        std::string extra = path.substr(cut);
        const std::string query = extra + std::string(FieldText(context.request->queryString));
        if (query.size() >= kPathSize) {
            InternalError(context, MSG_CGI_PREPARE_FAILED);
            return -1;
        }
        CopyField(context.mapping.programQuery, query);
        for (char* c = context.mapping.programQuery; *c != '\0'; ++c) {
            if (*c == '\\') *c = '/';
        }
        context.mapping.physicalPath[cut] = '\0';
        const std::size_t urlLength = ::strnlen(context.mapping.urlPath, kPathSize);
        context.mapping.urlPath[urlLength - std::min(urlLength, extra.size())] = '\0';
        return 0;
    }
}

void RunCgiRequest(RequestContext& context, const Redispatch& redispatch) {
    if (LocateCgiProgram(context) != 0) return;
    const std::string path(FieldText(context.mapping.physicalPath));
    const bool isNT = TheServerState().isNT != 0;

    // The first bytes tell an executable from a script and name a script's interpreter.
    char head[256];
    std::size_t headLength = 0;
    {
        platform::UniqueFd file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
        if (file) {
            const ssize_t got = ::read(file.get(), head, sizeof head);
            if (got > 0) headLength = static_cast<std::size_t>(got);
        } else if (::access(path.c_str(), X_OK) == 0) {
            // A program that may be run but not read runs itself.
            std::memcpy(head, "\x7f" "ELF", 4);
            headLength = 4;
        } else {
            WriteShortResponse(context, ReplyKind::NotFound);
            return;
        }
    }
    const std::string_view headText(head, headLength);

    CgiCommand command;
    switch (ChooseCgiCommand(path, headText, isNT, command)) {
    case CommandChoice::NotFound: WriteShortResponse(context, ReplyKind::NotFound); return;
    case CommandChoice::NoAssociation:
        WriteShortResponse(context, ReplyKind::BadRequest, FormatMessage(MSG_CGI_NO_PROGRAM));
        return;
    case CommandChoice::Chosen: break;
    }
    if (isNT && command.binaryType == kBinaryUnknown) {
        command.binaryType = BinaryTypeOf(headText);
        if (command.binaryType == kBinaryUnknown) {
            WriteShortResponse(context, ReplyKind::BadRequest, FormatMessage(MSG_CGI_NO_PROGRAM));
            return;
        }
    }
    if (context.mapping.targetKind == TargetKind::StdCgi) {
        ExecuteStandardCgi(context, command, redispatch);
        return;
    }
    ExecuteCgi(context, command, redispatch);
}

void ExecuteCgi(RequestContext& context, const CgiCommand& command, const Redispatch& redispatch) {
    const bool trace = TraceOn();
    const bool isNT = TheServerState().isNT != 0;
    const std::string_view source = TreeNameOf(context);
    const std::string programPath(FieldText(context.mapping.physicalPath));
    std::vector<std::string> argv = command.argv.empty() ? std::vector<std::string>{programPath} : command.argv;
    context.mapping.targetKind = FlavourForBinaryType(context.mapping.targetKind, command.binaryType, isNT);
    const bool dosFlavour = context.mapping.targetKind != TargetKind::WinCgi;
    context.cgiSequence = 0;

    const bool isPost = context.request->method == Method::Post;
    // A DOS CGI run without a body is never told of a content file: its accept file
    // claims the base, which spares a creation and a removal in the spool folder, each
    // waiting for the folder's lock. With the trace option the content file is made
    // still, so that the files left behind are those of every run.
    const SpoolName claim = dosFlavour && !isPost && !trace ? kSpoolAccept : kSpoolContent;
    SpoolRun run(trace, context.cgiSequence);
    run.made = claim;
    std::string spoolDirectory;
    unsigned shard = 0;
    int error = PrepareSpoolShard(spoolDirectory, shard);
    if (error == 0) error = CreateSpoolFiles(spoolDirectory, run.files, claim, shard);
    if (error != 0) {
        ReportServerEvent(error, MSG_CGI_SPOOL_FAILED, programPath);
        InternalError(context, MSG_CGI_PREPARE_FAILED);
        return;
    }
    // Only the DOS flavour has a batch file; a Windows CGI script runs through /bin/sh.
    run.batchMode = command.batchMode && dosFlavour;
    const SpoolFiles& files = run.files;

    if (isPost && !SpoolBody(context, files)) return;

    // The interface data.
    CgiRequestFacts facts = GatherFacts(context, files, isPost, trace);
    const CgiQuerySplit split = SplitCgiQuery(ProgramQueryOf(context));
    facts.pathInfo = split.pathInfo;
    facts.urlArguments = UrlArguments(split.query);
    if (!facts.pathInfo.empty() && !TranslatePathInfo(context, facts.pathInfo, facts.pathTranslated)) {
        ReportServerEvent(0, MSG_PATH_TRANSLATE_FAILED, facts.pathInfo);
        InternalError(context, MSG_CGI_PREPARE_FAILED);
        return;
    }

    std::vector<std::string> arguments = SplitArguments(facts.urlArguments);
    if (command.commandInterpreter) {
        for (std::string& argument : arguments) argument = EscapeInterpreterArgument(argument);
    }

    platform::SpawnOptions options;
    options.workingDirectory = files.directory;
    bool ownEnvironment = false;
    if (dosFlavour) {
        run.made |= kSpoolAccept;
        WriteAcceptFile(files.acceptFile, FieldText(context.request->accept), claim == kSpoolAccept);
        ConsumeRequestHeaders(context.response);
        if (run.batchMode) {
            const std::string batchText = BuildBatchFile(facts, programPath);
            if (!WriteNewFile(files.batchFile, batchText)) {
                InternalError(context, MSG_CGI_PREPARE_FAILED);
                return;
            }
            // The command interpreter's reading of the batch file: the variables it sets
            // and the script it calls with the first URL argument.
            const BatchFileRun batch = InterpretBatchFile(batchText);
            argv = {"/bin/sh", batch.script};
            if (batch.passesFirstArgument && !arguments.empty()) argv.push_back(arguments.front());
            options.env = BuildEnvironmentBlock(ServerEnvironment(), batch.variables);
        } else {
            argv.insert(argv.end(), arguments.begin(), arguments.end());
            options.env = BuildEnvironmentBlock(ServerEnvironment(), BuildCgiVariables(facts));
        }
        options.inheritEnvironment = false;
        ownEnvironment = !run.batchMode;
    } else {
        ProfileWriter profile;
        AddProfileHead(profile, facts);
        if (isPost && IsUrlEncodedForm(facts.contentType)) {
            if (WriteFormSections(context, profile, files) != 0) return;
        }
        AddProfileTail(profile, facts, FieldText(context.request->accept));
        ConsumeRequestHeaders(context.response);
        run.made |= kSpoolProfile;
        if (!WriteNewFile(files.profileFile, profile.Text())) {
            InternalError(context, MSG_CGI_PREPARE_FAILED);
            return;
        }
        argv.push_back(files.profileFile);
        argv.push_back(files.contentFile);
        argv.push_back(files.outputFile);
        argv.insert(argv.end(), arguments.begin(), arguments.end());
    }
    options.argv = argv;

    if (trace) {
        WriteDebugMessage(kTraceCgi, source, ownEnvironment ? MSG_TRACE_CGI_RUN_ENVIRONMENT : MSG_TRACE_CGI_RUN,
                          CommandLineText(argv));
    }
    // The program and all it starts run under the filter that keeps them off the tree's
    // port and inside their process group, which the run's end kills whatever happened.
    options.syscallFilter = CgiSyscallFilter();
    options.killWithParent = true;
    if (options.syscallFilter.empty()) {
        ReportServerEvent(errno != 0 ? errno : EINVAL, MSG_PROCESS_FAILED, "CGI");
        InternalError(context, MSG_CGI_START_FAILED);
        return;
    }
    platform::ChildProcess child;
    if (const platform::LONG started = platform::ChildProcess::Spawn(options, child); started != 0) {
        ReportServerEvent(ErrnoOfWin32(started), MSG_PROCESS_FAILED, "CGI");
        InternalError(context, MSG_CGI_START_FAILED);
        return;
    }
    struct GroupNote {
        unsigned base;
        GroupNote(unsigned base, pid_t group) : base(base) { NoteProgramGroup(base, group); }
        GroupNote(const GroupNote&) = delete;
        GroupNote& operator=(const GroupNote&) = delete;
        ~GroupNote() { ForgetProgramGroup(base); }
    } note(files.groupSlot, child.pid());

    const int timeoutMs = TheServerState().NetworkTimeOutMs();
    const platform::WaitResult waited =
        child.Wait(static_cast<platform::DWORD>(std::max(timeoutMs, 0)), context.connection.io.abortFd, context.connection.socket);
    // Whatever the program left running in its group ends with it, before its files go.
    const int waitError = errno != 0 ? errno : EIO;
    child.Terminate();
    run.RemoveInputs();
    switch (waited) {
    case platform::WaitResult::Aborted:
    case platform::WaitResult::PeerGone:
        run.RemoveOutput();
        context.connection.io.aborted = true;
        return;
    case platform::WaitResult::TimedOut:
        // A program that never ends would hold its files and its share of the machine
        // for good: it ends with the reply.
        run.RemoveOutput();
        ReportServerEvent(0, MSG_CGI_TIMEOUT, programPath);
        WriteDebugMessage(kTraceCgi, source, MSG_CGI_TIMEOUT, programPath);
        InternalError(context, MSG_CGI_FAILED);
        return;
    case platform::WaitResult::Failed: {
        ReportServerEvent(waitError, MSG_CGI_WAIT_FAILED, programPath);
        WriteDebugMessage(kTraceCgi, source, MSG_TRACE_CGI_WAIT_FAILED, programPath, waitError);
        WriteShortResponse(context, ReplyKind::InternalError, std::string_view("CGI WaitFailure"));
        return;
    }
    case platform::WaitResult::Exited: break;
    }

    AnswerFromCgiOutput(context, run, CommandLineText(argv), trace, redispatch);
}

}  // namespace sorvane
