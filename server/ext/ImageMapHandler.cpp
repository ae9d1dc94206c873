// The image-map handler: reads the map file line by line for each click.
#include "server/ext/ImageMapHandler.h"

#include "messages/MessageIds.h"
#include "platform/UniqueFd.h"
#include "server/conn/Responses.h"
#include "server/diagnostics/EventReporter.h"
#include "server/diagnostics/MessageTexts.h"
#include "server/dispatch/Dispatch.h"
#include "server/ext/ImageMap.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

namespace sorvane {

namespace {

std::string ErrorText(int error) {
    char buffer[256];
    // The GNU strerror_r returns its text, which need not be in the buffer.
    return ::strerror_r(error, buffer, sizeof buffer);
}

// Opens the map file for reading. Only a regular file is a map: a folder or a pipe
// would otherwise read as an empty map or wait for a writer.
platform::UniqueFd OpenMapFile(const char* path, int& error) {
    platform::UniqueFd fd(::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!fd) {
        error = errno;
        return fd;
    }
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0) {
        error = errno;
        return platform::UniqueFd();
    }
    if (!S_ISREG(status.st_mode)) {
        error = S_ISDIR(status.st_mode) ? EISDIR : EINVAL;
        return platform::UniqueFd();
    }
    return fd;
}

// Hands the map file to the search in the pieces fgets with a buffer of kMaxMapLine + 1
// bytes would make: a line with its LF, or kMaxMapLine characters of a longer one, each
// ending at a zero byte in it; until the search ends. Read in large pieces rather than
// through a stdio stream, whose opening and closing take a lock of the whole process.
// Returns 0 or the errno value of a failed read.
int FeedMapFile(int fd, MapSearch& search) {
    std::string pending;   // read, not yet handed out
    char chunk[16384];
    bool ended = false;
    while (search.state() == MapSearch::State::Searching) {
        std::size_t start = 0;
        while (search.state() == MapSearch::State::Searching && start < pending.size()) {
            const std::size_t window = std::min(pending.size() - start, kMaxMapLine);
            const void* lineFeed = std::memchr(pending.data() + start, '\n', window);
            std::size_t end = 0;
            if (lineFeed != nullptr) {
                end = static_cast<std::size_t>(static_cast<const char*>(lineFeed) - pending.data()) + 1;
            } else if (window == kMaxMapLine || ended) {
                end = start + window;
            } else {
                break;   // the rest of the line is still to be read
            }
            std::string_view piece(pending.data() + start, end - start);
            search.Feed(piece.substr(0, piece.find('\0')));
            start = end;
        }
        pending.erase(0, start);
        if (ended || search.state() != MapSearch::State::Searching) break;
        const ssize_t got = ::read(fd, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return errno != 0 ? errno : EIO;
        if (got == 0) {
            ended = true;
        } else {
            pending.append(chunk, static_cast<std::size_t>(got));
        }
    }
    return 0;
}

void AnswerUnreadable(RequestContext& context, int error) {
    ReportServerEvent(0, MSG_IMAGEMAP_OPEN_FAILED, ErrorText(error));
    WriteShortResponse(context, ReplyKind::InternalError, FormatMessage(MSG_IMAGEMAP_OPEN_DETAIL));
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

}  // namespace

void ServeImageMap(RequestContext& context, const Redispatch& redispatch) {
    const std::optional<MapPoint> click = ParseClickPoint(FieldText(context.request->queryString));
    if (!click) {
        WriteShortResponse(context, ReplyKind::BadRequest, FormatMessage(MSG_IMAGEMAP_NO_POINT));
        return;
    }

    int error = 0;
    MapSearch search(*click);
    {
        const platform::UniqueFd file = OpenMapFile(context.mapping.physicalPath, error);
        if (!file) {
            AnswerUnreadable(context, error);
            return;
        }
        // A line longer than the buffer arrives in pieces, each read as a line.
        if (const int readError = FeedMapFile(file.get(), search); readError != 0) {
            AnswerUnreadable(context, readError);
            return;
        }
        search.Finish();
    }

    if (search.state() == MapSearch::State::BadPoint) {
        ReportServerEvent(0, MSG_IMAGEMAP_BAD_POINT, FieldText(context.mapping.physicalPath));
        WriteShortResponse(context, ReplyKind::InternalError, FormatMessage(MSG_IMAGEMAP_BAD_FILE));
        return;
    }

    const std::string& url = search.url();
    if (url.empty()) return;   // no region and no default: the request ends unanswered

    if (url[0] == '/') {
        if (redispatch.Depth() >= kMaxMapRedispatch) {
            WriteShortResponse(context, ReplyKind::InternalError);
            return;
        }
        // Served as if it had been requested: the click's query goes, a query written in
        // the URL itself stays with it, and the path is decoded as a request's is.
        const LocalUrl local = SplitLocalUrl(url);
        char decoded[kPathSize];
        if (!DecodeUrlPath(local.path, decoded)) {
            WriteShortResponse(context, ReplyKind::BadRequest);
            return;
        }
        // The new request is the old one as sent (for the logs) with the map's path and
        // query, in a head of its own; the old one is served again once it is answered.
        auto target = std::make_unique<RequestHead>();
        target->CopyFrom(*context.request);
        CopyField(target->urlPath, FieldText(decoded));
        CopyField(target->queryString, local.query);
        target->pathHasNul = false;
        {
            const ScopedRequestHead serving(context, *target);
            redispatch.FromMapping(context);
        }
        target->WipeCredentials();
        return;
    }

    CopyField(context.mapping.physicalPath, url);
    WriteShortResponse(context, ReplyKind::Redirect);
}

}  // namespace sorvane
