// The image-map handler: reads the map file line by line for each click.
#include "server/ext/ImageMapHandler.h"

#include "platform/UniqueFd.h"
#include "server/Dispatch.h"
#include "server/EventReporter.h"
#include "server/Handlers.h"
#include "server/MessageTexts.h"
#include "server/Responses.h"
#include "server/ext/ImageMap.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

namespace sorvane {

namespace {

constexpr std::uint32_t kMsgNoClickPoint = 0x40000014;
constexpr std::uint32_t kMsgMapOpenFailed = 0xc000007c;   // C library error text
constexpr std::uint32_t kMsgMapOpenDetail = 0xc000007d;
constexpr std::uint32_t kMsgMapBadPoint = 0x4000007e;     // map file path
constexpr std::uint32_t kMsgMapBadFileDetail = 0x400000aa;

// How deep the current request is in re-dispatches from maps on this thread.
thread_local int redispatchDepth = 0;

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using UniqueFile = std::unique_ptr<std::FILE, FileCloser>;

std::string ErrorText(int error) {
    char buffer[256];
    // The GNU strerror_r returns its text, which need not be in the buffer.
    return ::strerror_r(error, buffer, sizeof buffer);
}

// Opens the map file for reading. Only a regular file is a map: a folder or a pipe
// would otherwise read as an empty map or wait for a writer.
UniqueFile OpenMapFile(const char* path, int& error) {
    platform::UniqueFd fd(::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!fd) {
        error = errno;
        return nullptr;
    }
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0) {
        error = errno;
        return nullptr;
    }
    if (!S_ISREG(status.st_mode)) {
        error = S_ISDIR(status.st_mode) ? EISDIR : EINVAL;
        return nullptr;
    }
    UniqueFile file(::fdopen(fd.get(), "r"));
    if (!file) {
        error = errno;
        return nullptr;
    }
    fd.release();   // the FILE owns it now
    return file;
}

void AnswerUnreadable(RequestContext& context, int error) {
    ReportServerEvent(0, kMsgMapOpenFailed, ErrorText(error));
    WriteShortResponse(context, kKindInternalError, FormatMessage(kMsgMapOpenDetail));
}

struct LocalUrl {
    std::string_view path;
    std::string_view query;   // from the delimiter on; empty when there is none
};

// Splits a URL as the request line's URL is split: at the first ";" when it comes before
// any "?", else at the first "?".
LocalUrl SplitLocalUrl(std::string_view url) {
    const std::size_t semicolon = url.find(';');
    const std::size_t question = url.find('?');
    const bool atSemicolon =
        semicolon != std::string_view::npos && (question == std::string_view::npos || semicolon < question);
    const std::size_t at = atSemicolon ? semicolon : question;
    if (at == std::string_view::npos) return LocalUrl{url, {}};
    return LocalUrl{url.substr(0, at), url.substr(at)};
}

class DepthGuard {
public:
    DepthGuard() { ++redispatchDepth; }
    ~DepthGuard() { --redispatchDepth; }
    DepthGuard(const DepthGuard&) = delete;
    DepthGuard& operator=(const DepthGuard&) = delete;
};

}  // namespace

void ServeImageMapWith(RequestContext& context, MapRedispatch redispatch) {
    const std::optional<MapPoint> click = ParseClickPoint(FieldText(context.queryString));
    if (!click) {
        WriteShortResponse(context, kKindBadRequest, FormatMessage(kMsgNoClickPoint));
        return;
    }

    int error = 0;
    MapSearch search(*click);
    {
        UniqueFile file = OpenMapFile(context.physicalPath, error);
        if (!file) {
            AnswerUnreadable(context, error);
            return;
        }
        // A line longer than the buffer arrives in pieces, each read as a line.
        char line[kMaxMapLine + 1];
        while (search.state() == MapSearch::State::Searching &&
               std::fgets(line, sizeof line, file.get()) != nullptr) {
            search.Feed(std::string_view(line, ::strnlen(line, sizeof line)));
        }
        if (search.state() == MapSearch::State::Searching && std::ferror(file.get())) {
            AnswerUnreadable(context, errno != 0 ? errno : EIO);
            return;
        }
        search.Finish();
    }

    if (search.state() == MapSearch::State::BadPoint) {
        ReportServerEvent(0, kMsgMapBadPoint, FieldText(context.physicalPath));
        WriteShortResponse(context, kKindInternalError, FormatMessage(kMsgMapBadFileDetail));
        return;
    }

    const std::string& url = search.url();
    if (url.empty()) return;   // no region and no default: the request ends unanswered

    if (url[0] == '/') {
        if (redispatchDepth >= kMaxMapRedispatch) {
            WriteShortResponse(context, kKindInternalError);
            return;
        }
        // Served as if it had been requested: the click's query goes, a query written in
        // the URL itself stays with it, and the path is decoded as a request's is.
        const LocalUrl local = SplitLocalUrl(url);
        char decoded[kPathSize];
        if (!DecodeUrlPath(local.path, decoded)) {
            WriteShortResponse(context, kKindBadRequest);
            return;
        }
        CopyField(context.urlPath, FieldText(decoded));
        CopyField(context.queryString, local.query);
        DepthGuard guard;
        redispatch(context);
        return;
    }

    CopyField(context.physicalPath, url);
    WriteShortResponse(context, kKindRedirect);
}

void ServeImageMap(RequestContext& context) { ServeImageMapWith(context, &DispatchFromMapping); }

}  // namespace sorvane
