// The directory listing handler: folder search, display options, header and footer
// files, the page and its access-log line.
#include "server/ext/DirListingHandler.h"

#include "messages/MessageIds.h"
#include "platform/UniqueDir.h"
#include "platform/UniqueFd.h"
#include "server/conn/ConnectionIo.h"
#include "server/conn/Responses.h"
#include "server/diagnostics/EventReporter.h"
#include "server/diagnostics/Logger.h"
#include "server/diagnostics/MessageTexts.h"
#include "server/ext/ListingCache.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>

namespace sorvane {

namespace {

constexpr std::size_t kOptionTextSize = 256;   // icon and description buffers
constexpr std::size_t kTitleBytes = 4095;      // an HTML title is looked for in these
constexpr std::size_t kIncludePiece = 65536;

std::string OptionText(const char (&buffer)[kOptionTextSize]) {
    return std::string(buffer, ::strnlen(buffer, kOptionTextSize));
}

// The first bytes of an open file, for its HTML title.
std::string FileHead(int fd) {
    std::string head(kTitleBytes, '\0');
    std::size_t got = 0;
    while (got < head.size()) {
        const ssize_t n = ::pread(fd, head.data() + got, head.size() - got, static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    head.resize(got);
    return head;
}

// What a listing read from the folder tells of the folder alone: false when an entry was
// left out with an event, or was found through something a watch on the folder does not
// see (a link, a file with names in other folders, a pipe or device).
struct ListingReadNotes {
    bool folderOnly = true;
};

// Builds the entry of one search result; false when it is left out.
bool BuildEntry(const ListingSource& source, const DisplayOptionLookups& lookups, int directoryFd,
                const ReaderIdentity& reader, LocalDates& dates, const char* name, unsigned char type,
                ListingEntry& entry, ListingReadNotes& notes) {
    // The full path only for the event of an entry left out.
    const auto fullPath = [&source, &notes, name] {
        notes.folderOnly = false;
        std::string path = source.directoryPath;
        if (path.empty() || path.back() != '/') path += '/';
        path += name;
        return path;
    };

    // The kind comes with the name from the search, except for a link (followed) and
    // where the file system does not tell it. A name that cannot be examined (a dangling
    // link) counts as a file and is left out below, once its display options were asked.
    struct stat status {};
    bool isDirectory = type == DT_DIR;
    if (type == DT_LNK || type == DT_UNKNOWN) {
        notes.folderOnly = false;
        isDirectory = ::fstatat(directoryFd, name, &status, 0) == 0 && S_ISDIR(status.st_mode);
    }
    const std::int32_t subDir = isDirectory ? 1 : 0;
    const char* urlPath = source.urlPath.c_str();

    std::int32_t visible = 0;
    if (lookups.visible(source.tree, urlPath, name, subDir, &visible) != RM_OK) {
        ReportServerEvent(0, MSG_LISTING_SETTINGS_FAILED, fullPath());
        return false;
    }
    if (visible == 0) return false;

    char text[kOptionTextSize];
    if (source.includeIcons) {
        text[0] = '\0';
        if (lookups.icon(source.tree, urlPath, name, subDir, text) != RM_OK) {
            ReportServerEvent(0, MSG_LISTING_SETTINGS_FAILED, fullPath());
            return false;
        }
        entry.icon = OptionText(text);
    }
    if (source.showDescs) {
        text[0] = '\0';
        if (lookups.description(source.tree, urlPath, name, subDir, text) != RM_OK) {
            ReportServerEvent(0, MSG_LISTING_SETTINGS_FAILED, fullPath());
            return false;
        }
        entry.description = OptionText(text);
    }

    entry.name = name;
    entry.isDirectory = isDirectory;
    if (isDirectory) return true;

    // The file's one attribute query, after its display options: a file gone meanwhile
    // is left out whole.
    if (::fstatat(directoryFd, name, &status, 0) != 0) {
        const int error = errno;
        ReportServerEvent(error, MSG_LISTING_ENTRY_FAILED, fullPath());
        return false;
    }
    if (!S_ISREG(status.st_mode) || status.st_nlink > 1) notes.folderOnly = false;
    const bool readTitle =
        source.showDescs && source.titlesFromHtml && S_ISREG(status.st_mode) && IsHtmlName(entry.name);
    if (readTitle) {
        // Opened without waiting: a pipe in the folder has no writer to wait for.
        platform::UniqueFd file(::openat(directoryFd, name, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
        if (!file) {
            const int error = errno;
            ReportServerEvent(error, MSG_LISTING_ENTRY_FAILED, fullPath());
            return false;
        }
        if (std::optional<std::string> title = HtmlTitle(FileHead(file.get()))) {
            entry.description = std::move(*title);
        }
    } else if (!ModeLetsRead(reader, status.st_uid, status.st_gid, status.st_mode) &&
               ::faccessat(directoryFd, name, R_OK, AT_EACCESS) != 0) {
        // A file the server may not read is left out as one it cannot open: told by its
        // mode bits (asked of the kernel only when they say no) rather than by opening it,
        // which would cost a descriptor, and the lock of the process's descriptor table
        // that every worker contends for, for each file listed.
        const int error = errno;
        ReportServerEvent(error, MSG_LISTING_ENTRY_FAILED, fullPath());
        return false;
    }
    entry.size = status.st_size > 0 ? static_cast<std::uint64_t>(status.st_size) : 0;
    entry.date = dates.Of(status.st_mtim.tv_sec);
    return true;
}

// A header or footer file opened for sending.
struct IncludeFile {
    platform::UniqueFd fd;
    std::uint64_t size = 0;
};

enum class IncludeState { Absent, Open, Failed };

IncludeState OpenInclude(const std::string& path, IncludeFile& file, int& error) {
    file.fd.reset(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!file.fd) {
        error = errno;
        return error == ENOENT || error == ENOTDIR ? IncludeState::Absent : IncludeState::Failed;
    }
    struct stat status {};
    if (::fstat(file.fd.get(), &status) != 0) {
        error = errno;
        return IncludeState::Failed;
    }
    if (!S_ISREG(status.st_mode)) {
        error = S_ISDIR(status.st_mode) ? EISDIR : EINVAL;
        return IncludeState::Failed;
    }
    file.size = static_cast<std::uint64_t>(status.st_size);
    return IncludeState::Open;
}

// Sends the file's content as it was when it was opened (a file that shrinks meanwhile
// ends early; one that grows is not followed). Returns false when the client could not
// be written to. A read that fails ends the content there and is reported.
bool SendInclude(ConnectionState& connection, IncludeFile& file, bool withPre) {
    if (withPre && !AppendResponse(connection, "<PRE>").Ok()) return false;
    if (!FlushResponse(connection).Ok()) return false;
    std::unique_ptr<char[]> piece = std::make_unique_for_overwrite<char[]>(kIncludePiece);
    std::uint64_t offset = 0;
    while (offset < file.size) {
        const auto want =
            static_cast<std::size_t>(std::min<std::uint64_t>(kIncludePiece, file.size - offset));
        const ssize_t got = ::pread(file.fd.get(), piece.get(), want, static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            ReportServerEvent(errno, MSG_SEND_FAILED);
            break;
        }
        if (got == 0) break;
        if (!WriteBytes(connection, piece.get(), static_cast<std::size_t>(got)).Ok()) return false;
        offset += static_cast<std::uint64_t>(got);
    }
    return !withPre || AppendResponse(connection, "</PRE>").Ok();
}

void ReportSendFailed(const ConnectionState& connection) {
    ReportServerEvent(connection.io.ioError != 0 ? connection.io.ioError : EPIPE, MSG_SEND_FAILED);
}

}  // namespace

ReaderIdentity ReaderIdentity::OfProcess() {
    ReaderIdentity reader;
    reader.uid = ::geteuid();
    reader.gid = ::getegid();
    const int count = ::getgroups(0, nullptr);
    if (count > 0) {
        std::vector<gid_t> groups(static_cast<std::size_t>(count));
        const int got = ::getgroups(count, groups.data());
        for (int i = 0; i < got; ++i) reader.groups.push_back(groups[static_cast<std::size_t>(i)]);
    }
    return reader;
}

bool ModeLetsRead(const ReaderIdentity& reader, unsigned fileUid, unsigned fileGid, unsigned mode) {
    if (reader.uid == 0) return true;
    if (reader.uid == fileUid) return (mode & S_IRUSR) != 0;
    const bool member = reader.gid == fileGid ||
                        std::find(reader.groups.begin(), reader.groups.end(), fileGid) != reader.groups.end();
    if (member) return (mode & S_IRGRP) != 0;
    return (mode & S_IROTH) != 0;
}

namespace {

// The search of an opened folder: an entry for every name but ".". An entry whose display
// options say it is not visible is left out; so is one whose lookup fails (event
// MSG_LISTING_SETTINGS_FAILED with its path) and a file that cannot be opened or examined
// (event MSG_LISTING_ENTRY_FAILED with the system error and its path). A name that is gone
// by the time it is examined is left out the same way, never shown in part. Descriptions
// of HTML files come from their titles when titlesFromHtml is set. Returns 0, or the
// system error when the search did not reach its end (the entries found are kept).
int CollectFrom(DIR* directory, const ListingSource& source, const DisplayOptionLookups& lookups,
                std::vector<ListingEntry>& entries, ListingReadNotes& notes) {
    const int directoryFd = ::dirfd(directory);
    const ReaderIdentity reader = ReaderIdentity::OfProcess();
    LocalDates dates;
    for (;;) {
        errno = 0;
        const dirent* found = ::readdir(directory);
        if (found == nullptr) return errno;
        if (std::strcmp(found->d_name, ".") == 0) continue;
        ListingEntry entry;
        if (BuildEntry(source, lookups, directoryFd, reader, dates, found->d_name, found->d_type, entry,
                       notes)) {
            entries.push_back(std::move(entry));
        }
    }
}

// Everything besides the folder's content that the table depends on.
std::string TableVariant(const ListingSource& source, const ListingLayout& layout) {
    std::string variant = std::to_string(source.tree);
    for (const std::string* text : {&source.urlPath, &layout.spacerIcon, &layout.columns.name,
                                    &layout.columns.modified, &layout.columns.size,
                                    &layout.columns.description}) {
        variant += '\0';
        variant += *text;
    }
    variant += '\0';
    for (const bool flag : {source.includeIcons, source.showDescs, source.titlesFromHtml, layout.includeIcons,
                            layout.iconsSelectable, layout.showDescs}) {
        variant += flag ? '1' : '0';
    }
    return variant;
}

// The table of the listing: the one kept for the folder when it is still true, or the
// folder read now (and kept when it can be). 0, or the system error of the search.
int ListingTable(const ListingSource& source, const DisplayOptionLookups& lookups, const ListingLayout& layout,
                 bool useCache, std::uint64_t generation, std::shared_ptr<const std::string>& table) {
    ListingCache& cache = ListingCache::Process();
    std::string variant;
    if (useCache) {
        variant = TableVariant(source, layout);
        table = cache.Find(source.directoryPath, variant, generation);
        if (table) return 0;
    }
    platform::UniqueDir directory(::opendir(source.directoryPath.c_str()));
    if (!directory) return errno;
    ListingCache::Ticket ticket;
    if (useCache) ticket = cache.Watch(::dirfd(directory.get()));

    std::vector<ListingEntry> entries;
    ListingReadNotes notes;
    const int searchError = CollectFrom(directory.get(), source, lookups, entries, notes);
    if (searchError != 0) return searchError;
    SortListingEntries(entries);
    table = std::make_shared<const std::string>(FormatListingTable(layout, entries));

    std::uint64_t after = 0;
    if (ticket.valid && notes.folderOnly && lookups.generation(&after) == RM_OK && after == generation) {
        cache.Keep(ticket, variant, generation, table);
    }
    return 0;
}

}  // namespace

void ServeDirectoryListingWith(RequestContext& context, const DisplayOptionLookups& lookups) {
    if (!context.dirListSettings) {
        WriteShortResponse(context, ReplyKind::InternalError);
        return;
    }
    const DirListProps& settings = *context.dirListSettings;
    if (settings.allowDirLists == 0) {
        WriteShortResponse(context, ReplyKind::Forbidden);
        return;
    }

    context.mapping.trailingSlash = 1;
    // The page is the whole answer: nothing of the request's own entity headers (a
    // POST's Content-length) may describe it.
    CopyField(context.response.contentType, "text/html");
    context.response.contentLength = 0;
    context.response.lastModified[0] = '\0';
    context.response.contentEncoding[0] = '\0';

    const std::string urlPath(FieldText(context.mapping.urlPath));
    ListingSource source;
    source.directoryPath.assign(FieldText(context.mapping.physicalPath));
    source.tree = context.treeId;
    source.urlPath = urlPath;
    source.includeIcons = settings.includeIcons != 0;
    source.showDescs = settings.showDescs != 0;
    source.titlesFromHtml = settings.titlesFromHTML != 0;

    const std::string_view headerName = FieldText(settings.indexHeader);
    const std::string_view footerName = FieldText(settings.indexFooter);
    IncludeFile header;
    IncludeFile footer;
    IncludeState headerState = IncludeState::Absent;
    IncludeState footerState = IncludeState::Absent;
    int error = 0;
    if (!headerName.empty()) {
        headerState = OpenInclude(IncludeFilePath(source.directoryPath, headerName), header, error);
        if (headerState == IncludeState::Failed) {
            ReportServerEvent(error, MSG_SEND_FAILED);
            WriteShortResponse(context, ReplyKind::InternalError, FormatMessage(MSG_LISTING_INCLUDE_FAILED));
            return;
        }
    }
    if (!footerName.empty()) {
        footerState = OpenInclude(IncludeFilePath(source.directoryPath, footerName), footer, error);
        if (footerState == IncludeState::Failed) ReportServerEvent(error, MSG_SEND_FAILED);
    }

    // Taken before any display option is looked up: a table is kept only when the count
    // has not moved by the time it is finished.
    std::uint64_t generation = 0;
    const bool useCache = lookups.generation != nullptr && lookups.generation(&generation) == RM_OK;

    ListingLayout layout;
    layout.urlPath = urlPath;
    layout.iconsSelectable = settings.iconsSelectable != 0;
    layout.showDescs = source.showDescs;
    if (source.includeIcons) {
        // Without an icon for the title spacer the columns could not line up: the
        // whole listing goes without icons.
        char spacer[kOptionTextSize] = "";
        if (lookups.icon(context.treeId, urlPath.c_str(), " ", 0, spacer) == RM_OK) {
            layout.includeIcons = true;
            layout.spacerIcon = OptionText(spacer);
        }
    }
    layout.columns.name = FormatMessage(MSG_COLUMN_NAME);
    layout.columns.modified = FormatMessage(MSG_COLUMN_MODIFIED);
    layout.columns.size = FormatMessage(MSG_COLUMN_SIZE);
    layout.columns.description = FormatMessage(MSG_COLUMN_DESCRIPTION);

    // The folder is read before anything is written, so a failed search is answered
    // with a clean error page rather than one inside a page already started.
    std::shared_ptr<const std::string> table;
    try {
        const int searchError = ListingTable(source, lookups, layout, useCache, generation, table);
        if (searchError != 0) {
            ReportServerEvent(searchError, MSG_LISTING_SEARCH_FAILED);
            WriteShortResponse(context, ReplyKind::InternalError);
            return;
        }
    } catch (const std::bad_alloc&) {
        ReportServerEvent(ENOMEM, MSG_OUT_OF_MEMORY);
        WriteShortResponse(context, ReplyKind::InternalError);
        return;
    }

    // The path comes from the request: in the page it is text, never markup.
    const std::string title = FormatMessage(MSG_LISTING_TITLE, ListingText(urlPath));
    // The names are bytes: the page says how to read them, so that a browser shows UTF-8
    // names as such and any other name as it stands rather than guessing.
    CopyField(context.response.contentType, IsUtf8Text(*table) && IsUtf8Text(title) ? "text/html; charset=UTF-8"
                                                                              : "text/html; charset=ISO-8859-1");
    if (context.headOnly) {
        if (WriteSuccessHeaders(context.connection, *context.request, context.response, 0, "", false) < 0 || !FlushResponse(context.connection).Ok()) {
            ReportSendFailed(context.connection);
        }
        context.connection.bytesSent = 0;
        return;
    }

    bool sent = WriteSuccessHeaders(context.connection, *context.request, context.response, 0, "", false) >= 0;
    MarkHeadersComplete(context.connection);
    sent = sent && AppendResponse(context.connection, FormatListingPageStart(title)).Ok();
    if (sent && headerState == IncludeState::Open) {
        sent = SendInclude(context.connection, header, IncludeNeedsPre(headerName));
    } else if (sent) {
        sent = AppendResponse(context.connection, FormatListingHeading(title)).Ok();
    }
    // The table goes out from where it is kept, in the large pieces of WriteBytes rather
    // than through the response buffer a few KiB at a time.
    sent = sent && FlushResponse(context.connection).Ok() && WriteBytes(context.connection, table->data(), table->size()).Ok();
    if (sent && footerState == IncludeState::Open) {
        sent = AppendResponse(context.connection, "<HR>").Ok() &&
               SendInclude(context.connection, footer, IncludeNeedsPre(footerName));
    }
    sent = sent && AppendResponse(context.connection, "</BODY>").Ok() && FlushResponse(context.connection).Ok();
    if (!sent) {
        ReportSendFailed(context.connection);
        return;
    }
    WriteRequestAccessLine(context, 200, context.connection.bytesSent);
}

void ServeDirectoryListing(RequestContext& context) {
    ServeDirectoryListingWith(context, DisplayOptionLookups{});
}

}  // namespace sorvane
