// The listing table cache: one inotify descriptor of the process, read (without waiting)
// on every use, so that a change finished before a request began is always seen by it.
#include "server/ext/ListingCache.h"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace sorvane {

namespace {

// Everything that changes what a listing of the folder shows. A folder's own atime and
// its files' reads are not asked for.
constexpr std::uint32_t kNoticeMask = IN_ATTRIB | IN_CREATE | IN_DELETE | IN_DELETE_SELF | IN_MODIFY |
                                      IN_MOVE_SELF | IN_MOVED_FROM | IN_MOVED_TO | IN_CLOSE_WRITE |
                                      IN_ONLYDIR;

// Local file systems that report every change through inotify.
bool KeptFileSystem(int fd) {
    // The answer rests on the file system of the open descriptor, so a rename of the path in the
    // meantime cannot change it. When fstatfs fails, the folder counts as not kept.
    struct statfs info {};
    if (::fstatfs(fd, &info) != 0) return false;
    // The width and sign of f_type differ between platforms. The cast lets a value with its top
    // bit set, such as 0x9123683E, compare equal where the field is a signed 32-bit one.
    switch (static_cast<unsigned long>(info.f_type)) {
    case 0xEF53UL:       // ext2, ext3, ext4
    case 0x58465342UL:   // xfs
    case 0x9123683EUL:   // btrfs
    case 0x01021994UL:   // tmpfs
    case 0xF2F52010UL:   // f2fs
        return true;
    default:
        return false;
    }
}

}  // namespace

ListingCache& ListingCache::Process() {
    static ListingCache cache;
    return cache;
}

// The caller holds the mutex. A failure is remembered in openFailed, so inotify_init1 is tried
// only once. IN_NONBLOCK is needed because Drain reads until nothing is left, and would otherwise
// wait there with the mutex held.
bool ListingCache::Open() {
    if (notices) return true;
    if (openFailed) return false;
    notices.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    openFailed = !notices;
    return !openFailed;
}

// Keeps bytes equal to the sum of the kept texts' sizes. The folder stays in the map with its
// watch and its change count. A text already handed out by Find lives on through its shared_ptr.
void ListingCache::DropTables(Folder& folder) {
    for (const Table& table : folder.tables) bytes -= table.text->size();
    folder.tables.clear();
}

// Leaves the kernel's watch alone: after IN_IGNORED it is already gone, and in Watch the same
// descriptor is about to be used for the new entry.
void ListingCache::DropFolder(int watch) {
    const auto found = folders.find(watch);
    if (found == folders.end()) return;
    DropTables(found->second);
    folders.erase(found);
}

// Find, Watch and Keep call this with the mutex held before they look at any folder, so the change
// counts and tables they see already reflect the notices queued so far.
void ListingCache::Drain() {
    if (!notices) return;
    alignas(inotify_event) char buffer[16384];
    for (;;) {
        const ssize_t got = ::read(notices.get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return;   // EAGAIN: nothing more waiting
        // Each notice is a header followed by event.len bytes of padded name. With a 16-byte
        // header and a 16-byte name field, the next one starts 32 bytes on.
        for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= got;) {
            inotify_event event;
            std::memcpy(&event, buffer + at, sizeof event);
            // Advanced before the tests below, because their continue statements must not read the
            // same notice again.
            at += static_cast<ssize_t>(sizeof event + event.len);
            // An overflow notice carries the descriptor -1 and would be dropped by the lookup
            // below, so it is handled first.
            if ((event.mask & IN_Q_OVERFLOW) != 0) {
                // Notices were lost: nothing kept can be trusted.
                for (auto& [watch, folder] : folders) {
                    // Raising the count also makes Keep refuse tables whose folder is being read
                    // right now, not just those already kept.
                    ++folder.changes;
                    DropTables(folder);
                }
                continue;
            }
            const auto found = folders.find(event.wd);
            // Notices for a folder that was pushed out can still be in the queue after its watch
            // was removed.
            if (found == folders.end()) continue;
            // The kernel has ended this watch, for instance because the folder was deleted. Its
            // descriptor will report nothing more, so the entry must go.
            if ((event.mask & IN_IGNORED) != 0) {
                DropFolder(event.wd);
                continue;
            }
            ++found->second.changes;
            DropTables(found->second);
        }
    }
}

// Matches by device and inode, so different paths to one folder share an entry. The pointer holds
// until that entry is erased; inserting others does not move it. watch may be null.
ListingCache::Folder* ListingCache::FolderOf(dev_t device, ino_t inode, int* watch) {
    for (auto& [wd, folder] : folders) {
        if (folder.device == device && folder.inode == inode) {
            if (watch) *watch = wd;
            return &folder;
        }
    }
    return nullptr;
}

// Stops at kMaxFolders - 1 entries, leaving room for the one Watch adds. The folder with the
// lowest lastUse goes first, along with its kernel watch.
void ListingCache::MakeRoomForFolder() {
    while (folders.size() >= kMaxFolders) {
        auto oldest = std::min_element(folders.begin(), folders.end(), [](const auto& a, const auto& b) {
            return a.second.lastUse < b.second.lastUse;
        });
        ::inotify_rm_watch(notices.get(), oldest->first);
        // Must come before the erase, or the sizes of these tables would stay counted in bytes for
        // good.
        DropTables(oldest->second);
        folders.erase(oldest);
    }
}

// Empties other folders, longest unused first, but keeps their entries and watches. With 30 MB
// kept and 4 MB wanted, it goes on until at most 28 MB are left.
void ListingCache::MakeRoomForBytes(std::size_t wanted, int keepWatch) {
    while (bytes + wanted > kMaxBytes) {
        Folder* oldest = nullptr;
        for (auto& [wd, folder] : folders) {
            // A folder without tables frees nothing; choosing it would repeat the loop without
            // end.
            if (wd == keepWatch || folder.tables.empty()) continue;
            if (!oldest || folder.lastUse < oldest->lastUse) oldest = &folder;
        }
        if (!oldest) return;
        DropTables(*oldest);
    }
}

std::shared_ptr<const std::string> ListingCache::Find(const std::string& path, const std::string& variant,
                                                      std::uint64_t generation) {
    // Done before the lock is taken, so a slow stat does not hold up other requests.
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) return nullptr;
    const Clock::time_point now = Clock::now();
    std::lock_guard lock(mutex);
    if (folders.empty()) return nullptr;
    Drain();
    Folder* folder = FolderOf(status.st_dev, status.st_ino, nullptr);
    if (!folder) return nullptr;
    // Keep leaves at most one table per variant, so the first match settles the answer.
    for (Table& table : folder->tables) {
        if (table.generation != generation || table.variant != variant) continue;
        const Clock::duration age = now - table.begun;
        if (age >= kMaxAge) return nullptr;
        // A request at 600 ms marks the table and gets null, so it reads the folder. One at 700 ms
        // still gets the table. The mark is never cleared: Keep puts in a new table, or this one
        // runs out at one second.
        if (age >= kRenewAge && !table.renewing) {
            table.renewing = true;
            return nullptr;
        }
        folder->lastUse = ++uses;
        return table.text;
    }
    return nullptr;
}

// The order matters: the watch is in place and the change count noted before the caller reads the
// folder, so a change reported during the reading makes the count differ in Keep.
ListingCache::Ticket ListingCache::Watch(int directoryFd) {
    Ticket ticket;
    struct stat status {};
    if (::fstat(directoryFd, &status) != 0 || !S_ISDIR(status.st_mode) || !KeptFileSystem(directoryFd)) {
        return ticket;
    }
    ticket.begun = Clock::now();
    std::lock_guard lock(mutex);
    if (!Open()) return ticket;
    // Removes entries whose watch has ended before FolderOf could find them, and counts older
    // notices before the ticket takes the count.
    Drain();
    int watch = -1;
    Folder* folder = FolderOf(status.st_dev, status.st_ino, &watch);
    if (!folder) {
        // Done before the new entry exists: it starts with lastUse 0 and would be the first to be
        // pushed out.
        MakeRoomForFolder();
        // Through the open descriptor, so the watch is on the folder that is read even
        // when its path was renamed meanwhile.
        const std::string self = "/proc/self/fd/" + std::to_string(directoryFd);
        watch = ::inotify_add_watch(notices.get(), self.c_str(), kNoticeMask);
        if (watch < 0) return ticket;
        // A watch that already existed under another inode number belongs to this folder
        // now (the kernel's descriptor is per inode, so the old entry was out of date).
        DropFolder(watch);
        folder = &folders[watch];
        folder->device = status.st_dev;
        folder->inode = status.st_ino;
    }
    folder->lastUse = ++uses;
    ticket.valid = true;
    ticket.watch = watch;
    ticket.device = status.st_dev;
    ticket.inode = status.st_ino;
    ticket.changes = folder->changes;
    return ticket;
}

// If the ticket holds 3 changes and a file was created during the reading, Drain raises the
// folder's count to 4 and the table is discarded.
void ListingCache::Keep(const Ticket& ticket, const std::string& variant, std::uint64_t generation,
                        std::shared_ptr<const std::string> text) {
    if (!ticket.valid || !text || text->size() > kMaxTable) return;
    std::lock_guard lock(mutex);
    Drain();
    const auto found = folders.find(ticket.watch);
    if (found == folders.end()) return;
    Folder& folder = found->second;
    if (folder.device != ticket.device || folder.inode != ticket.inode || folder.changes != ticket.changes) return;

    // The generation is not compared, so a table of older display options is replaced instead of
    // taking a second place.
    auto same = std::find_if(folder.tables.begin(), folder.tables.end(),
                             [&variant](const Table& kept) { return kept.variant == variant; });
    if (same != folder.tables.end()) {
        bytes -= same->text->size();
        folder.tables.erase(same);
    } else if (folder.tables.size() >= kTablesPerFolder) {
        auto oldest = std::min_element(folder.tables.begin(), folder.tables.end(),
                                       [](const Table& a, const Table& b) { return a.begun < b.begun; });
        bytes -= oldest->text->size();
        folder.tables.erase(oldest);
    }
    // Runs after the replaced table was subtracted, so that its space counts as free.
    MakeRoomForBytes(text->size(), ticket.watch);
    // MakeRoomForBytes spares this folder and may return without having freed enough.
    if (bytes + text->size() > kMaxBytes) return;
    bytes += text->size();
    // The age runs from before the reading: a table that took 300 ms to make is used for 700 ms
    // more.
    folder.tables.push_back(Table{variant, generation, ticket.begun, std::move(text)});
}

}  // namespace sorvane
