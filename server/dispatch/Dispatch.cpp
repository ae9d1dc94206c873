// Request dispatch: URL to file mapping, aliases, access checks, directories.
#include "server/dispatch/Dispatch.h"

#include "messages/MessageIds.h"
#include "platform/UniqueFd.h"
#include "server/conn/ConnectionTask.h"
#include "server/conn/Responses.h"
#include "server/diagnostics/EventReporter.h"
#include "server/diagnostics/Logger.h"
#include "server/diagnostics/MessageTexts.h"
#include "server/dispatch/DocumentCache.h"
#include "server/dispatch/HandlerTable.h"
#include "server/dispatch/StaticFile.h"
#include "server/http/TextUtil.h"
#include "server/state/ServerState.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <new>

namespace sorvane {

namespace {

// An index document leads to a file at the second round at the latest; the bound only
// guards against a mistake.
constexpr int kMaxIndexRounds = 4;

// What the mapped path turned out to be, kept so that the file rules need not ask again.
// A document is opened here already (without blocking: a FIFO or device never holds the
// worker), so that a request for a file costs one open and one fstat.
struct PathStat {
    bool valid = false;
    int error = 0;           // errno of a failed look; 0 when it worked
    bool isDirectory = false;
    platform::UniqueFd file; // the opened document, when it could be opened
    bool kept = false;       // or its body is in keptBody, from the document cache
    std::string keptBody;
    struct stat status{};    // of `file`, or of the path when the body is kept
};

void StatPath(const char* path, PathStat& found) {
    // A trailing slash asks about the name before it, so that a file named with a slash
    // is told from a missing one.
    char bare[kPathSize];
    std::size_t length = ::strnlen(path, kPathSize - 1);
    while (length > 1 && path[length - 1] == '/') --length;
    std::memcpy(bare, path, length);
    bare[length] = '\0';
    struct stat status{};
    found.valid = true;
    found.file.reset();
    found.kept = false;
    found.keptBody.clear();
    if (::stat(bare, &status) != 0) {
        found.error = errno;
        found.isDirectory = false;
        return;
    }
    found.error = 0;
    found.isDirectory = S_ISDIR(status.st_mode);
}

// Opens a path named without a trailing slash; falls back to stat when it cannot be
// opened, so that an unreadable folder is still known as a folder.
void OpenOrStatPath(const char* path, PathStat& found) {
    DocumentCache::Found kept;
    if (ServerDocuments().Find(path, kept)) {
        found.valid = true;
        found.error = 0;
        found.isDirectory = false;
        found.status = kept.status;
        found.kept = true;
        found.keptBody = std::move(kept.body);
        return;
    }
    platform::UniqueFd file(::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!file || ::fstat(file.get(), &found.status) != 0) {
        StatPath(path, found);
        return;
    }
    found.valid = true;
    found.error = 0;
    found.isDirectory = S_ISDIR(found.status.st_mode);
    if (!found.isDirectory) found.file = std::move(file);
}

// Appends `text` to the physical path; false when it does not fit (a cut path could name
// another file).
bool AppendPhysical(char (&physical)[kPathSize], std::size_t& length, std::string_view text) {
    if (length + text.size() >= kPathSize) return false;
    std::memcpy(physical + length, text.data(), text.size());
    length += text.size();
    physical[length] = '\0';
    return true;
}

bool SetPhysical(char (&physical)[kPathSize], std::size_t& length, std::string_view text) {
    length = 0;
    physical[0] = '\0';
    return AppendPhysical(physical, length, text);
}

TargetKind KindOfAliasType(std::int32_t type) {
    switch (type) {
    case RM_ALIAS_CGI: return TargetKind::Cgi;
    case RM_ALIAS_WINCGI: return TargetKind::WinCgi;
    case RM_ALIAS_STDCGI: return TargetKind::StdCgi;
    case RM_ALIAS_IMAGE: return TargetKind::ImageMap;
    default: return TargetKind::File;
    }
}

// Fills `mapping` from the URL path `urlPath` (folded into mapping.urlPath), the document
// opened on the way in `found`.
TargetKind MapPathWithStat(RequestContext& context, std::string_view urlPath, Mapping& mapping,
                           AccessCheckState& access, PathStat& found) {
    found = PathStat{};
    char (&physicalPath)[kPathSize] = mapping.physicalPath;
    physicalPath[0] = mapping.programQuery[0] = '\0';
    CopyField(mapping.urlPath, urlPath);
    if (!FoldUrlPath(mapping.urlPath)) return TargetKind::AboveRoot;

    const std::string_view url = FieldText(mapping.urlPath);
    mapping.trailingSlash = !url.empty() && url.back() == '/' ? 1 : 0;
    const bool trailingSlash = mapping.trailingSlash != 0;
    if (url.empty() || url.front() != '/') return TargetKind::Failed;
    const AccessSubject subject{*context.request,    context.treeId,      context.connection.remoteAddr,
                                context.remoteHost, context.userChecked, context.authRefusal};

    std::size_t physicalLength = 0;
    const std::string_view root =
        context.treeData ? FieldText(context.treeData->documentRoot) : std::string_view();
    if (!SetPhysical(physicalPath, physicalLength, root)) return TargetKind::Failed;
    // A tree without a document root serves only what its aliases name, never the
    // file system from its top.
    bool rootless = root.empty();

    char prefix[kPathSize];
    char target[kPathSize];
    std::int32_t aliasType = RM_ALIAS_NO;   // of the deepest alias on the way
    std::size_t segmentStart = 0;           // the last segment is url[segmentStart, end)
    std::size_t end = 0;                    // the prefix is url[0, end); first the root
    for (;;) {
        if (end != 0) std::memcpy(prefix, url.data(), end);
        prefix[end] = '\0';

        std::int32_t type = RM_ALIAS_NO;
        target[0] = '\0';
        const std::int32_t lookup = RMIsAlias(context.treeId, prefix, &type, target);
        if (lookup != RM_OK && lookup != RM_ERR_ALIAS_NOT_FOUND) return TargetKind::Failed;
        const std::string_view destination = FieldText(target);

        if (type == RM_ALIAS_STANDARD && destination.size() > 1 &&
            destination.find(':', 1) != std::string_view::npos) {
            // An alias to a URL: the client is sent there with the rest of the path.
            std::string location(destination);
            std::string_view rest = url.substr(end);
            if (location.back() == '/' && !rest.empty() && rest.front() == '/') rest.remove_prefix(1);
            AppendUrlEscaped(location, rest, UrlEscape::Location);
            if (location.size() >= kPathSize) return TargetKind::Failed;
            CopyField(physicalPath, location);
            return TargetKind::Redirect;
        }
        if (type == RM_ALIAS_STANDARD) {
            if (!SetPhysical(physicalPath, physicalLength, destination)) return TargetKind::Failed;
            aliasType = RM_ALIAS_NO;
            rootless = false;
        } else if (type == RM_ALIAS_CGI || type == RM_ALIAS_WINCGI || type == RM_ALIAS_STDCGI ||
                   type == RM_ALIAS_IMAGE) {
            if (!SetPhysical(physicalPath, physicalLength, destination)) return TargetKind::Failed;
            aliasType = type;
            rootless = false;
        } else if (end != 0) {
            // The segment begins with its "/", which is not doubled.
            std::string_view segment = url.substr(segmentStart, end - segmentStart);
            if (physicalLength != 0 && physicalPath[physicalLength - 1] == '/') segment.remove_prefix(1);
            if (!AppendPhysical(physicalPath, physicalLength, segment)) return TargetKind::Failed;
        }

        switch (CheckPrefixAccess(subject, end == 0 ? "/" : prefix, access)) {
        case AccessAnswer::Admitted: break;
        case AccessAnswer::MustAuthenticate: return TargetKind::Login;
        case AccessAnswer::HostRefused: return TargetKind::Refused;
        case AccessAnswer::Failed: return TargetKind::Failed;
        }

        if (end == url.size()) break;
        if (end + 1 == url.size()) {
            // Only the trailing slash is left: the folder just checked.
            if (physicalLength == 0 || physicalPath[physicalLength - 1] != '/') {
                if (!AppendPhysical(physicalPath, physicalLength, "/")) return TargetKind::Failed;
            }
            break;
        }
        segmentStart = end;
        const std::size_t next = url.find('/', end + 1);
        end = next == std::string_view::npos ? url.size() : next;
    }

    if (rootless) physicalPath[0] = '\0';   // found nowhere
    if (!trailingSlash) {
        OpenOrStatPath(physicalPath, found);
        if (found.error == 0 && found.isDirectory) {
            // The client is sent to the folder's own URL, with the slash.
            char address[kDottedSize] = "0.0.0.0";
            std::int32_t port = 0;
            if (context.task) {
                DottedAddress(context.task->LocalAddress(), address);
                port = context.task->port;
            }
            std::string location = "http://";
            location += address;
            location += ':';
            location += std::to_string(port);
            AppendUrlEscaped(location, url, UrlEscape::Location);
            location += '/';
            if (location.size() >= kPathSize) return TargetKind::Failed;
            CopyField(physicalPath, location);
            return TargetKind::Redirect;
        }
    }
    return aliasType == RM_ALIAS_NO ? TargetKind::File : KindOfAliasType(aliasType);
}

}  // namespace

TargetKind MapPath(RequestContext& context, std::string_view urlPath, Mapping& mapping,
                   AccessCheckState& access) {
    PathStat found;
    mapping.targetKind = MapPathWithStat(context, urlPath, mapping, access, found);
    return mapping.targetKind;
}

namespace {

void AnswerUnknownTarget(RequestContext& context) {
    ReportServerEvent(0, MSG_PATH_TRANSLATE_FAILED, ShownUrlPath(context));
    WriteShortResponse(context, ReplyKind::InternalError, FormatMessage(MSG_URL_MAP_UNEXPECTED));
}

// Answers the results that are refusals, redirects or failures; false for the others.
bool AnswerFinalResult(RequestContext& context, TargetKind result, std::uint32_t failureDetail) {
    switch (result) {
    case TargetKind::Redirect: WriteShortResponse(context, ReplyKind::Redirect); return true;
    case TargetKind::AboveRoot: WriteShortResponse(context, ReplyKind::AboveRoot); return true;
    case TargetKind::Login:
        if (context.authRefusal.empty()) WriteShortResponse(context, ReplyKind::Unauthorized);
        else WriteShortResponse(context, ReplyKind::Unauthorized, std::string(context.authRefusal));
        return true;
    case TargetKind::Refused: WriteShortResponse(context, ReplyKind::Forbidden); return true;
    case TargetKind::Failed:
        WriteShortResponse(context, ReplyKind::InternalError, FormatMessage(failureDetail));
        return true;
    default: return false;
    }
}

bool ReadDirListSettings(RequestContext& context) {
    if (!context.dirListSettings) {
        try {
            context.dirListSettings = std::make_unique<DirListProps>();
        } catch (const std::bad_alloc&) {
            ReportServerEvent(ENOMEM, MSG_OUT_OF_MEMORY);
            WriteShortResponse(context, ReplyKind::InternalError, FormatMessage(MSG_INTERNAL_ERROR));
            return false;
        }
    }
    std::memset(context.dirListSettings.get(), 0, sizeof(DirListProps));
    if (RMGetDirListProps(context.treeId, context.dirListSettings.get()) != RM_OK) {
        ReportServerEvent(1, MSG_TREE_SETTINGS_FAILED, std::to_string(context.treeId));
        WriteShortResponse(context, ReplyKind::InternalError, FormatMessage(MSG_INTERNAL_ERROR));
        return false;
    }
    return true;
}

// A file or folder under the root or a Standard alias, with an index document followed.
// Hands a mapped request to the handler registered for its kind.
void ServeByHandler(RequestContext& context, TargetKind kind, const Redispatch& redispatch) {
    const Handler handler = HandlerOf(kind);
    if (handler == nullptr) {
        AnswerUnknownTarget(context);
        return;
    }
    handler(context, redispatch);
}

void ServeFileOrDirectory(RequestContext& context, AccessCheckState& access, PathStat& found,
                          const Redispatch& redispatch) {
    const std::string_view source = TreeNameOf(context);
    for (int round = 0; round < kMaxIndexRounds; ++round) {
        if (DebugEnabled(kTraceRequest)) {
            WriteDebugMessage(kTraceRequest, source, MSG_TRACE_MAPPED, FieldText(context.mapping.physicalPath),
                              FieldText(context.request->queryString));
        }
        if (!found.valid) StatPath(context.mapping.physicalPath, found);
        if (found.error != 0) {
            WriteShortResponse(context, ReplyForFileError(found.error, FileStep::Examine));
            return;
        }
        if (context.mapping.trailingSlash && !found.isDirectory) {
            WriteShortResponse(context, ReplyKind::BadRequest, FormatMessage(MSG_SLASH_NOT_DIRECTORY));
            return;
        }
        if (!context.mapping.trailingSlash) {
            if (found.file) {
                SendOpenedFile(context, std::move(found.file), found.status);
            } else if (found.kept) {
                SendKeptFile(context, found.keptBody, found.status);
            } else {
                SendFile(context);
            }
            return;
        }

        if (!ReadDirListSettings(context)) return;
        const std::string_view indexName = FieldText(context.dirListSettings->directoryIndex);
        if (!indexName.empty()) {
            // The index document's mapping: its path, trailing slash and kind become the
            // request's; the folder's own URL path stays the request's path.
            char indexUrl[kPathSize];
            CopyField(indexUrl, FieldText(context.mapping.urlPath));
            auto indexMapping = std::make_unique<Mapping>();
            PathStat indexFound;
            TargetKind result = TargetKind::Failed;
            if (AppendField(indexUrl, indexName) == indexName.size()) {
                result = MapPathWithStat(context, FieldText(indexUrl), *indexMapping, access, indexFound);
            }
            context.mapping.trailingSlash = indexMapping->trailingSlash;
            context.mapping.targetKind = result;
            if (result == TargetKind::Redirect) CopyField(context.mapping.physicalPath, FieldText(indexMapping->physicalPath));
            if (AnswerFinalResult(context, result, MSG_INDEX_MAP_FAILED)) return;
            if (!indexFound.valid) StatPath(indexMapping->physicalPath, indexFound);
            if (indexFound.error == 0) {
                CopyField(context.mapping.physicalPath, FieldText(indexMapping->physicalPath));
                switch (result) {
                case TargetKind::File: found = std::move(indexFound); continue;
                case TargetKind::ImageMap:
                case TargetKind::WinCgi:
                case TargetKind::StdCgi:
                case TargetKind::Cgi: ServeByHandler(context, result, redispatch); return;
                default: AnswerUnknownTarget(context); return;
                }
            }
        }

        context.mapping.trailingSlash = 1;
        if (DebugEnabled(kTraceRequest)) {
            WriteDebugMessage(kTraceRequest, source, MSG_TRACE_LISTING, FieldText(context.mapping.physicalPath));
        }
        const Handler listing = ListingHandler();
        if (listing == nullptr) {
            AnswerUnknownTarget(context);
            return;
        }
        listing(context, redispatch);
        return;
    }
    AnswerUnknownTarget(context);
}

// From URL mapping on, with the request's path.
void DispatchUrlPath(RequestContext& context, AccessCheckState& access, const Redispatch& redispatch) {
    PathStat found;
    const TargetKind result =
        MapPathWithStat(context, FieldText(context.request->urlPath), context.mapping, access, found);
    context.mapping.targetKind = result;
    if (AnswerFinalResult(context, result, MSG_URL_MAP_FAILED)) return;
    switch (result) {
    case TargetKind::File: ServeFileOrDirectory(context, access, found, redispatch); return;
    case TargetKind::ImageMap:
    case TargetKind::WinCgi:
    case TargetKind::StdCgi:
    case TargetKind::Cgi: ServeByHandler(context, result, redispatch); return;
    default: AnswerUnknownTarget(context); return;
    }
}

}  // namespace

void Dispatch(RequestContext& context, const Redispatch& redispatch) {
    if (context.request->simpleRequest && context.request->method == Method::Head) {
        WriteShortResponse(context, ReplyKind::BadRequest, FormatMessage(MSG_SIMPLE_HEAD));
        return;
    }

    // A path that holds a NUL, or does not start at the root ("\" counts as "/" there too),
    // names no document: the request is wrong, not the server.
    const char first = context.request->urlPath[0];
    if (context.request->pathHasNul || (first != '/' && first != '\\')) {
        WriteShortResponse(context, ReplyKind::BadRequest);
        return;
    }
    DispatchFromMapping(context, redispatch);
}

void DispatchFromMapping(RequestContext& context, const Redispatch& redispatch) {
    AccessCheckState access;
    // The reverse lookup, when it ran, is not run again for the access checks.
    access.lookupTried = context.remoteLookupTried;
    DispatchUrlPath(context, access, redispatch);
}

Redispatch FirstRedispatch() { return Redispatch(&DispatchFromMapping, &Dispatch); }

void Dispatch(RequestContext& context) { Dispatch(context, FirstRedispatch()); }

}  // namespace sorvane
