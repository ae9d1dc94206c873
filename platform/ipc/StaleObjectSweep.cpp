// Removal of named objects left behind by processes that died holding them.
#include "platform/ipc/StaleObjectSweep.h"

#include "platform/UniqueDir.h"
#include "platform/UniqueFd.h"
#include "platform/ipc/ObjectTrailer.h"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform::ipc {

namespace {

constexpr char kNamePrefix[] = "pelorin.";

// The lock path recorded in the object, when the object is this account's and ours.
bool RecordedLockPath(const std::string& shmName, std::string& lockPath, ino_t& inode) {
    UniqueFd fd(::shm_open(shmName.c_str(), O_RDONLY | O_CLOEXEC, 0));
    if (!fd) return false;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid())
        return false;
    const auto size = static_cast<std::size_t>(st.st_size);
    if (size < kTrailerSize) return false;
    auto raw = std::make_unique<ObjectTrailer>();
    if (::pread(fd.get(), raw.get(), kTrailerSize, static_cast<off_t>(size - kTrailerSize)) !=
        static_cast<ssize_t>(kTrailerSize))
        return false;
    auto checked = std::make_unique<ObjectTrailer>();
    if (!ReadTrailer(raw.get(), size, *checked) || checked->pathLength == 0) return false;
    lockPath.assign(checked->lockPath, checked->pathLength);
    inode = st.st_ino;
    return lockPath[0] == '/';
}

bool StillTheSameObject(const std::string& shmName, ino_t inode) {
    UniqueFd fd(::shm_open(shmName.c_str(), O_RDONLY | O_CLOEXEC, 0));
    struct stat st {};
    return fd && ::fstat(fd.get(), &st) == 0 && st.st_ino == inode;
}

UniqueFd OpenProtocolFile(const std::string& path) {
    return UniqueFd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0660));
}

// Removes the object when nobody holds it, decided as a creator of its name would decide.
bool RemoveIfStale(const std::string& shmName, const std::string& lockPath, ino_t inode) {
    const std::string guardPath = GuardPathFor(lockPath);
    if (guardPath.empty()) return false;
    const std::string runDir = lockPath.substr(0, lockPath.find_last_of('/'));
    struct stat st {};
    if (::stat(runDir.c_str(), &st) != 0) {
        // The home's run/ is gone (a finished test's home, say), and with it every way of
        // finding the object; a creator there would start afresh anyway. Only a creator
        // building that home anew at this very moment could lose its fresh object.
        return errno == ENOENT && StillTheSameObject(shmName, inode) &&
               ::shm_unlink(shmName.c_str()) == 0;
    }
    if (!S_ISDIR(st.st_mode)) return false;
    // Guard kept until the object is removed, so no creator of the name runs in between;
    // never waited for: a busy guard means the object is in use right now.
    UniqueFd guard = OpenProtocolFile(guardPath);
    if (!guard || ::flock(guard.get(), LOCK_EX | LOCK_NB) != 0) return false;
    UniqueFd lock = OpenProtocolFile(lockPath);
    if (!lock || ::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) return false;
    return ::shm_unlink(shmName.c_str()) == 0;
}

}  // namespace

int SweepStaleObjects() {
    UniqueDir dir(::opendir("/dev/shm"));
    if (!dir) return 0;
    int removed = 0;
    while (dirent* entry = ::readdir(dir.get())) {
        const std::string fileName = entry->d_name;
        if (fileName.compare(0, sizeof kNamePrefix - 1, kNamePrefix) != 0) continue;
        const std::string shmName = "/" + fileName;
        std::string lockPath;
        ino_t inode = 0;
        if (!RecordedLockPath(shmName, lockPath, inode)) continue;
        if (RemoveIfStale(shmName, lockPath, inode)) ++removed;
    }
    return removed;
}

}  // namespace platform::ipc
