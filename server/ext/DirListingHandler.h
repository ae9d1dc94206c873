// Generating a directory listing: the folder is searched, each entry gets its display
// options from the registry manager, and the page goes out with the directory's header
// and footer files.
#pragma once

#include "cfgmate/cfgmate.h"
#include "server/conn/RequestContext.h"
#include "server/ext/DirListing.h"

#include <cstdint>
#include <vector>

namespace sorvane {

// The registry manager's display-option lookups (RMGetDirListVisible, RMGetDirListIcon,
// RMGetDirListDescription in the server), each with the tree, the directory's URL path,
// the entry's name (".." the parent, " " the title spacer) and its is-directory flag.
struct DisplayOptionLookups {
    std::int32_t (*visible)(std::int32_t tree, const char* dir, const char* name,
                            std::int32_t isSubDir, std::int32_t* visible) = &RMGetDirListVisible;
    std::int32_t (*icon)(std::int32_t tree, const char* dir, const char* name,
                         std::int32_t isSubDir, char* icon) = &RMGetDirListIcon;
    std::int32_t (*description)(std::int32_t tree, const char* dir, const char* name,
                                std::int32_t isSubDir, char* description) = &RMGetDirListDescription;
    // The count that moves when the answers above may change (RMGetConfigGeneration);
    // without it no finished listing is kept for the next request.
    std::int32_t (*generation)(std::uint64_t* generation) = &RMGetConfigGeneration;
};

// Who the server is, for the question whether it may read a listed file.
struct ReaderIdentity {
    unsigned uid = 0;
    unsigned gid = 0;
    std::vector<unsigned> groups;   // the supplementary groups
    static ReaderIdentity OfProcess();
};

// Whether the mode bits of a file let the reader read it: the owner's bits for its owner,
// the group's for a member of its group, the others' for anyone else; root reads all.
// Access control lists and security modules can refuse more, never less, except a named
// user's ACL entry: a "no" here is asked again of the kernel.
bool ModeLetsRead(const ReaderIdentity& reader, unsigned fileUid, unsigned fileGid, unsigned mode);

// What the listing needs of a directory.
struct ListingSource {
    std::string directoryPath;   // the folder in the file system
    std::int32_t tree = 0;
    std::string urlPath;         // the folder's URL path, as the display options know it
    bool includeIcons = false;
    bool showDescs = false;
    bool titlesFromHtml = false;
};


// Answers a request for a directory with no index document, with context.dirListSettings
// read: 403 when listings are not allowed; otherwise the page (HEAD: its head only, and
// no access-log line), then the access-log line with status 200.
void ServeDirectoryListingWith(RequestContext& context, const DisplayOptionLookups& lookups);

// A directory without an index document (trailingSlash is 1, dirListSettings is read),
// with the registry's display options.
void ServeDirectoryListing(RequestContext& context);

}  // namespace sorvane
