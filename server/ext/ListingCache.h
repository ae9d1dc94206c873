// Finished listing tables kept per folder while the kernel vouches that the folder has not
// changed: a large folder is then listed without a search and a thousand file queries.
#pragma once

#include "platform/UniqueFd.h"

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace sorvane {

// A table is kept only when
// - the folder lies on a local file system whose change notices are complete (network
//   file systems do not hear of changes made on other machines);
// - an inotify watch on the folder was in place before the folder was read, and nothing
//   was reported for it (a name added, removed or renamed, a file written, truncated or
//   given other permissions) until the table was finished;
// - the caller saw no change of the display options meanwhile (the generation), and did
//   not report that it took anything from outside the folder (a link's target, a file
//   with other names elsewhere, an entry left out with an event).
// It is then used for the same variant (tree, URL path, layout) and generation until the
// folder is reported changed, and for a second at most from when its reading began, which
// bounds what no notice tells of (a file written through a name made later elsewhere).
class ListingCache {
public:
    using Clock = std::chrono::steady_clock;

    // What a table was made from, taken before the folder is read.
    struct Ticket {
        bool valid = false;
        int watch = -1;
        dev_t device = 0;
        ino_t inode = 0;
        std::uint64_t changes = 0;
        Clock::time_point begun;
    };

    ListingCache() = default;
    ListingCache(const ListingCache&) = delete;
    ListingCache& operator=(const ListingCache&) = delete;

    // The cache of the process.
    static ListingCache& Process();

    // The table kept for the folder at path for this variant and generation; null when
    // there is none or it may be out of date, or when the caller is to renew it.
    std::shared_ptr<const std::string> Find(const std::string& path, const std::string& variant,
                                            std::uint64_t generation);

    // Called with the opened folder before it is read. An invalid ticket when the folder
    // cannot be watched (not a kept file system, no inotify, too many watches).
    Ticket Watch(int directoryFd);

    // Keeps the table made from what was read after Watch, unless the folder changed since.
    void Keep(const Ticket& ticket, const std::string& variant, std::uint64_t generation,
              std::shared_ptr<const std::string> table);

    // Limits: folders watched, bytes of tables kept, the largest table kept, a table's age.
    static constexpr std::size_t kMaxFolders = 64;
    static constexpr std::size_t kMaxBytes = 32u << 20;
    static constexpr std::size_t kMaxTable = 4u << 20;
    static constexpr std::size_t kTablesPerFolder = 4;
    static constexpr Clock::duration kMaxAge = std::chrono::seconds(1);
    // From this age on, the first request to find a table reads the folder afresh while
    // the others go on with the table, so that they do not all read it when it expires.
    static constexpr Clock::duration kRenewAge = std::chrono::milliseconds(500);

private:
    struct Table {
        std::string variant;
        std::uint64_t generation = 0;
        Clock::time_point begun;
        std::shared_ptr<const std::string> text;
        bool renewing = false;   // a request is reading the folder afresh
    };
    struct Folder {
        dev_t device = 0;
        ino_t inode = 0;
        std::uint64_t changes = 0;   // notices received for it
        std::uint64_t lastUse = 0;
        std::vector<Table> tables;
    };

    bool Open();                       // the inotify descriptor, made on first use
    void Drain();                      // reads every notice waiting
    void DropTables(Folder& folder);
    void DropFolder(int watch);
    void MakeRoomForFolder();
    void MakeRoomForBytes(std::size_t bytes, int keepWatch);
    Folder* FolderOf(dev_t device, ino_t inode, int* watch);

    std::mutex mutex;
    platform::UniqueFd notices;
    bool openFailed = false;
    std::unordered_map<int, Folder> folders;   // by watch descriptor
    std::size_t bytes = 0;
    std::uint64_t uses = 0;
};

}  // namespace sorvane
