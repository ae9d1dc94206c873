// The lifetime protocol of a named object: shared memory, holder flocks and the guard lock.
#include "platform/ipc/ObjectHold.h"

#include "platform/Home.h"
#include "platform/ipc/ObjectTrailer.h"
#include "platform/ipc/StaleObjectSweep.h"
#include "platform/ipc/Win32Errors.h"

#include <cerrno>
#include <fcntl.h>
#include <grp.h>
#include <mutex>
#include <new>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>
#include <utility>
#include <vector>

namespace platform::ipc {

namespace {

constexpr mode_t kObjectMode = 0660;
constexpr mode_t kRunDirMode = 0770;

int FlockRetrying(int fd, int operation) {
    int rc;
    do {
        rc = ::flock(fd, operation);
    } while (rc != 0 && errno == EINTR);
    return rc;
}

// The group "pelorin", when the system has one; -1 otherwise.
gid_t PelorinGroup() {
    static const gid_t gid = [] {
        group entry{};
        group* found = nullptr;
        std::vector<char> buffer(4096);
        if (::getgrnam_r("pelorin", &entry, buffer.data(), buffer.size(), &found) != 0 ||
            found == nullptr)
            return static_cast<gid_t>(-1);
        return found->gr_gid;
    }();
    return gid;
}

// Owner and group pelorin may read and write, nobody else; the umask must not narrow
// it (the group would lose access), and a foreign group we cannot take is left as is.
void ApplyObjectMode(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || st.st_uid != ::geteuid()) return;
    if ((st.st_mode & 07777) != kObjectMode) (void)::fchmod(fd, kObjectMode);
    const gid_t group = PelorinGroup();
    if (group != static_cast<gid_t>(-1) && st.st_gid != group) (void)::fchown(fd, -1, group);
}

LONG EnsureDirectory(const std::string& path, mode_t mode) {
    if (::mkdir(path.c_str(), mode) == 0) return ERROR_SUCCESS;
    if (errno == EEXIST) {
        struct stat st {};
        if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return ERROR_SUCCESS;
        return ERROR_PATH_NOT_FOUND;
    }
    if (errno != ENOENT) return Win32ErrorFromErrno(errno);
    // A missing parent: make it first (the home itself may not exist yet).
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos || slash == 0) return ERROR_PATH_NOT_FOUND;
    const LONG parent = EnsureDirectory(path.substr(0, slash), 0777);
    if (parent != ERROR_SUCCESS) return parent;
    if (::mkdir(path.c_str(), mode) == 0 || errno == EEXIST) return ERROR_SUCCESS;
    return Win32ErrorFromErrno(errno);
}

LONG OpenLockFile(const std::string& path, UniqueFd& out) {
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, kObjectMode));
    if (!fd) return Win32ErrorFromErrno(errno);
    ApplyObjectMode(fd.get());
    out = std::move(fd);
    return ERROR_SUCCESS;
}

// An exclusive flock on the guard file for as long as it lives.
class GuardLock {
public:
    LONG Take(const std::string& path) {
        const LONG rc = OpenLockFile(path, fd);
        if (rc != ERROR_SUCCESS) return rc;
        if (FlockRetrying(fd.get(), LOCK_EX) != 0) {
            const int err = errno;
            fd.reset();
            return Win32ErrorFromErrno(err);
        }
        return ERROR_SUCCESS;
    }

private:
    UniqueFd fd;   // closing it releases the lock
};

class Mapped {
public:
    Mapped() = default;
    Mapped(const Mapped&) = delete;
    Mapped& operator=(const Mapped&) = delete;
    ~Mapped() {
        if (address != nullptr) ::munmap(address, length);
    }
    LONG Map(int fd, std::size_t bytes) {
        void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (p == MAP_FAILED) return Win32ErrorFromErrno(errno);
        address = p;
        length = bytes;
        return ERROR_SUCCESS;
    }
    void* release() { return std::exchange(address, nullptr); }
    void* address = nullptr;
    std::size_t length = 0;
};

// Process-wide table of live mappings, so every handle of an object in this process
// shares one mapping and one hold.
struct MappingTable {
    std::mutex lock;
    std::unordered_map<std::string, std::weak_ptr<ObjectMapping>> byName;
};

MappingTable& Table() {
    // Built in place and never destroyed: handles held by static objects close during exit.
    alignas(MappingTable) static unsigned char storage[sizeof(MappingTable)];
    static MappingTable* table = ::new (storage) MappingTable();
    return *table;
}

std::shared_ptr<ObjectMapping> FindMapping(const std::string& shmName) {
    MappingTable& table = Table();
    std::lock_guard guard(table.lock);
    auto it = table.byName.find(shmName);
    if (it == table.byName.end()) return nullptr;
    auto mapping = it->second.lock();
    if (mapping && !mapping->ownedByThisProcess()) return nullptr;
    return mapping;
}

LONG CheckExisting(const AcquireRequest& request, const ObjectMapping& mapping) {
    if (request.size > mapping.length()) return ERROR_INVALID_PARAMETER;
    if (request.verify) return request.verify(mapping.base(), mapping.length());
    return ERROR_SUCCESS;
}

// The guarded part of the protocol; the caller has checked the process table.
LONG AcquireFromSystem(const AcquireRequest& request, const ObjectNames& names,
                       std::shared_ptr<ObjectMapping>& out, bool& created) {
    LONG rc = EnsureDirectory(names.runDir, kRunDirMode);
    if (rc != ERROR_SUCCESS) return rc;
    GuardLock guard;
    rc = guard.Take(names.guardPath);
    if (rc != ERROR_SUCCESS) return rc;
    UniqueFd holdFd;
    rc = OpenLockFile(names.lockPath, holdFd);
    if (rc != ERROR_SUCCESS) return rc;

    if (FlockRetrying(holdFd.get(), LOCK_EX | LOCK_NB) == 0) {
        // Nobody holds the object: anything under its name is left from a dead process.
        if (::shm_unlink(names.shmName.c_str()) != 0 && errno != ENOENT && errno != EACCES)
            return Win32ErrorFromErrno(errno);
        if (!request.mayCreate) return ERROR_FILE_NOT_FOUND;
        if (request.size == 0) return ERROR_INVALID_PARAMETER;
        UniqueFd shmFd(::shm_open(names.shmName.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC,
                                  kObjectMode));
        // Still there after the unlink: a leftover of another account that we may not remove.
        if (!shmFd) return errno == EEXIST ? ERROR_ACCESS_DENIED : Win32ErrorFromErrno(errno);
        ApplyObjectMode(shmFd.get());
        const std::size_t mappedSize = MappedSizeFor(request.size);
        Mapped mapped;
        if (::ftruncate(shmFd.get(), static_cast<off_t>(mappedSize)) != 0 ||
            (rc = mapped.Map(shmFd.get(), mappedSize)) != ERROR_SUCCESS) {
            const LONG failure = rc != ERROR_SUCCESS ? rc : Win32ErrorFromErrno(errno);
            ::shm_unlink(names.shmName.c_str());
            return failure;
        }
        WriteTrailer(mapped.address, mappedSize, request.size, names.lockPath);
        if (request.initialise &&
            (rc = request.initialise(mapped.address, request.size)) != ERROR_SUCCESS) {
            ::shm_unlink(names.shmName.c_str());
            return rc;
        }
        // The guard is still ours, so nobody can slip in while the lock turns shared.
        if (FlockRetrying(holdFd.get(), LOCK_SH) != 0) {
            const int err = errno;
            ::shm_unlink(names.shmName.c_str());
            return Win32ErrorFromErrno(err);
        }
        out = std::make_shared<ObjectMapping>(names, std::move(holdFd), mapped.release(),
                                              request.size, mappedSize);
        created = true;
        return ERROR_SUCCESS;
    }
    if (errno != EWOULDBLOCK) return Win32ErrorFromErrno(errno);

    // Live holders exist. Nobody can hold the lock exclusively while we hold the guard.
    if (FlockRetrying(holdFd.get(), LOCK_SH | LOCK_NB) != 0) return ERROR_SHARING_VIOLATION;
    UniqueFd shmFd(::shm_open(names.shmName.c_str(), O_RDWR | O_CLOEXEC, 0));
    if (!shmFd) return Win32ErrorFromErrno(errno);
    struct stat st {};
    if (::fstat(shmFd.get(), &st) != 0) return Win32ErrorFromErrno(errno);
    const auto mappedSize = static_cast<std::size_t>(st.st_size);
    if (mappedSize < kTrailerSize) return ERROR_INVALID_HANDLE;
    Mapped mapped;
    rc = mapped.Map(shmFd.get(), mappedSize);
    if (rc != ERROR_SUCCESS) return rc;
    ObjectTrailer trailer;
    if (!ReadTrailer(static_cast<const char*>(mapped.address) + mappedSize - kTrailerSize, mappedSize,
                     trailer))
        return ERROR_INVALID_HANDLE;
    const auto length = static_cast<std::size_t>(trailer.userSize);
    if (request.size > length) return ERROR_INVALID_PARAMETER;
    if (request.verify && (rc = request.verify(mapped.address, length)) != ERROR_SUCCESS)
        return rc;
    out = std::make_shared<ObjectMapping>(names, std::move(holdFd), mapped.release(), length,
                                          mappedSize);
    created = false;
    return ERROR_SUCCESS;
}

}  // namespace

ObjectMapping::ObjectMapping(const ObjectNames& names, UniqueFd holdFd, void* base,
                             std::size_t length, std::size_t mappedSize)
    : shmName(names.shmName),
      lockPath(names.lockPath),
      guardPath(names.guardPath),
      holdFd(std::move(holdFd)),
      ownerPid(::getpid()),
      address(base),
      objectLength(length),
      mappedSize(mappedSize) {}

bool ObjectMapping::ownedByThisProcess() const { return ownerPid == ::getpid(); }

ObjectMapping::~ObjectMapping() {
    {
        MappingTable& table = Table();
        std::lock_guard lock(table.lock);
        auto it = table.byName.find(shmName);
        if (it != table.byName.end() && it->second.expired()) table.byName.erase(it);
    }
    ::munmap(address, mappedSize);
    // A forked child shares the parent's lock (one open file description): closing its
    // copy leaves the parent's hold as it is.
    if (!ownedByThisProcess()) return;
    GuardLock guard;
    if (guard.Take(guardPath) != ERROR_SUCCESS) return;   // the hold closes; the next creator cleans up
    FlockRetrying(holdFd.get(), LOCK_UN);
    holdFd.reset();
    // Under the guard nobody takes or gives up a hold, so an exclusive lock granted now
    // means no holder is left.
    UniqueFd probe;
    if (OpenLockFile(lockPath, probe) == ERROR_SUCCESS &&
        FlockRetrying(probe.get(), LOCK_EX | LOCK_NB) == 0)
        ::shm_unlink(shmName.c_str());
}

LONG AcquireObject(const AcquireRequest& request, std::shared_ptr<ObjectMapping>& out,
                   bool* created) {
    ObjectNames names;
    LONG rc = MakeObjectNames(request.kind, request.name, HomeDir(), InstanceId(), names);
    if (rc != ERROR_SUCCESS) return rc;
    if (request.mayCreate && request.size == 0) return ERROR_INVALID_PARAMETER;
    static std::once_flag swept;
    std::call_once(swept, [] { SweepStaleObjects(); });

    if (auto existing = FindMapping(names.shmName)) {
        rc = CheckExisting(request, *existing);
        if (rc != ERROR_SUCCESS) return rc;
        out = std::move(existing);
        if (created) *created = false;
        return ERROR_SUCCESS;
    }

    std::shared_ptr<ObjectMapping> mapping;
    bool fresh = false;
    rc = AcquireFromSystem(request, names, mapping, fresh);
    if (rc != ERROR_SUCCESS) return rc;

    // Another thread of this process may have mapped it meanwhile: keep one mapping.
    std::shared_ptr<ObjectMapping> winner;
    {
        MappingTable& table = Table();
        std::lock_guard lock(table.lock);
        auto& slot = table.byName[names.shmName];
        winner = slot.lock();
        if (winner && !winner->ownedByThisProcess()) winner.reset();
        if (!winner) slot = mapping;
    }
    if (winner) {
        mapping.reset();   // our own extra hold goes; the object lives on in the winner
        rc = CheckExisting(request, *winner);
        if (rc != ERROR_SUCCESS) return rc;
        out = std::move(winner);
        if (created) *created = false;
        return ERROR_SUCCESS;
    }
    out = std::move(mapping);
    if (created) *created = fresh;
    return ERROR_SUCCESS;
}

}  // namespace platform::ipc
