// The configuration session: attaching (RMInitConfig), detaching (RMTermConfig) and
// bringing the stored statuses into line (RMInitTreeStatus).
#include "cfgmate/Session.h"

#include "cfgmate/ConfigAccess.h"
#include "cfgmate/ConfigCache.h"
#include "cfgmate/HiveWatch.h"
#include "cfgmate/Export.h"
#include "cfgmate/MessageQueue.h"
#include "cfgmate/MimeTypes.h"
#include "cfgmate/cfgmate.h"

#include <atomic>
#include <mutex>
#include <vector>

namespace cfgmate {

namespace reg = platform::reg;

namespace {

// Attach and Detach each hold this lock from start to end, so neither meets the other's half-done
// work on the two keys. The three atomics below can be read without it, as InitTreeStatus and
// SessionInstallKind do.
std::mutex attachLock;   // orders RMInitConfig against RMTermConfig
std::atomic<bool> attached{false};
std::atomic<int> role{0};
std::atomic<int> installKind{0};
// Both keys stay open for the whole attachment. Detach still writes the stopped status through
// rootKey, so CloseRoot has to come after that.
UniqueKey rootKey;
UniqueKey treesKey;

const char* RootKeyPath(int kind) {
    return kind == RM_INSTALL_SERVICE ? "SYSTEM\\CurrentControlSet\\Services\\Pelorin"
                                      : "SOFTWARE\\Tarnvale\\Pelorin";
}

// Writes RM_STATUS_UNKNOWN to key's TreeStatus when the server attaches, or when the
// value is missing.
LONG MarkStatusUnknown(HKEY key, bool server) {
    // A process that is not the server keeps a status already stored, since a server may have
    // written it. Only the size is asked for, because the value's presence is all that counts.
    if (!server) {
        DWORD size = 0;
        if (reg::RegQueryValueEx(key, "TreeStatus", nullptr, nullptr, &size) ==
            platform::ERROR_SUCCESS) {
            return platform::ERROR_SUCCESS;
        }
    }
    return SetConfigDword(key, "TreeStatus", RM_STATUS_UNKNOWN);
}

// Walks the tree keys by index, then treats Parameters\Server the same way. The first failure ends
// the walk and leaves the statuses written so far in place. Only values are written, so the subkey
// indexes do not shift meanwhile.
std::int32_t SetInitialStatuses(bool server) {
    char name[reg::MAX_KEY_NAME + 1];
    for (DWORD index = 0;; ++index) {
        // Set again on each pass, because the call takes the buffer size in and hands the name's
        // length back through the same variable.
        DWORD nameLen = sizeof name;
        LONG rc = reg::RegEnumKeyEx(treesKey.get(), index, name, &nameLen);
        if (rc == platform::ERROR_NO_MORE_ITEMS) break;
        if (rc != platform::ERROR_SUCCESS) return RM_ERR_SYSTEM;
        UniqueKey tree;
        rc = reg::RegOpenKeyEx(treesKey.get(), name, tree.out());
        if (rc != platform::ERROR_SUCCESS) return rc;
        rc = MarkStatusUnknown(tree.get(), server);
        if (rc != platform::ERROR_SUCCESS) return rc;
    }
    UniqueKey serverKey;
    LONG rc = reg::RegOpenKeyEx(rootKey.get(), "Parameters\\Server", serverKey.out());
    if (rc != platform::ERROR_SUCCESS) return rc;
    return MarkStatusUnknown(serverKey.get(), server);
}

// The shared handle is withdrawn before the key is closed, so that no closed handle stays
// registered.
void CloseRoot() {
    SetRootConfigKey(nullptr);
    treesKey.reset();
    rootKey.reset();
}

// Builds the attachment in steps, and a step that fails undoes the ones before it. attached
// becomes true only at the very end, so a failed call does not make the next one return
// RM_ERR_IN_USE.
std::int32_t Attach(int newRole, int kind, std::uint32_t ignoreMask, RMCallback callback) {
    std::lock_guard lock(attachLock);
    if (attached) return RM_ERR_IN_USE;
    // Linux counts as Windows NT; the named objects carry the home's access rights.
    LONG rc = reg::RegOpenKeyEx(reg::HKEY_LOCAL_MACHINE, RootKeyPath(kind), rootKey.out());
    if (rc != platform::ERROR_SUCCESS) return rc;
    rc = reg::RegOpenKeyEx(rootKey.get(), "Parameters\\DocumentTrees", treesKey.out());
    if (rc != platform::ERROR_SUCCESS) {
        CloseRoot();
        return rc;
    }
    role = newRole == RM_ROLE_SERVER ? 1 : 0;
    installKind = kind;
    SetRootConfigKey(rootKey.get());

    // The registry is marked before the cache is filled from it, so the cache starts out with the
    // new statuses.
    std::int32_t result = SetInitialStatuses(role == 1);
    if (result != RM_OK) {
        CloseRoot();
        return result;
    }

    ConfigCache& cache = TheConfigCache();
    {
        // A load that fails midway may leave part of the tree behind, hence the second Clear. The
        // block ends the write lock before the queue is set up.
        CacheWriteLock write(cache.Lock());
        cache.Clear();
        result = LoadCacheSubtree(cache.Root(), "");
        if (result != RM_OK) cache.Clear();
    }
    if (result != RM_OK) {
        CloseRoot();
        return result;
    }

    bool peerFound = false;
    if (SetupQueue(role, ignoreMask, callback, peerFound) != RM_OK) {
        CacheWriteLock write(cache.Lock());
        cache.Clear();
        CloseRoot();
        return RM_ERR_QUEUE_INIT;
    }

    result = LoadMimeTypeList();
    if (result != RM_OK) {
        TeardownQueue();
        FreeMimeTypeList();
        CacheWriteLock write(cache.Lock());
        cache.Clear();
        CloseRoot();
        return result;
    }
    // Changes that other processes write without telling the server reach it too.
    if (role == 1 && StartHiveWatch() != RM_OK) {
        TeardownQueue();
        FreeMimeTypeList();
        CacheWriteLock write(cache.Lock());
        cache.Clear();
        CloseRoot();
        return RM_ERR_SYSTEM;
    }
    attached = true;
    return RM_OK;
}

// Detaching without an attachment succeeds and does nothing. The farewell messages need both the
// registry key and the queue, so these are given up only afterwards.
std::int32_t Detach() {
    std::lock_guard lock(attachLock);
    if (!attached) return RM_OK;
    if (role == 1) {
        UniqueKey serverKey;
        if (reg::RegOpenKeyEx(rootKey.get(), "Parameters\\Server", serverKey.out()) ==
                platform::ERROR_SUCCESS &&
            SetConfigDword(serverKey.get(), "TreeStatus", RM_STATUS_STOPPED) ==
                platform::ERROR_SUCCESS) {
            ControlMessage changed{};
            changed.id = RM_VALUE_CHANGED;
            CopyField(changed.payload.text, "Parameters\\Server\\TreeStatus");
            // The status message follows only if the value change went out. Its number 0 belongs
            // to the server's own status, not to a tree.
            if (SendBeforeDetach(changed, false) == RM_OK) {
                ControlMessage status{};
                status.id = RM_STATUS_CHG;
                status.payload.integer = 0;
                SendBeforeDetach(status, true);
            }
        }
    }
    // The watch was started last in Attach, so it is the first to stop.
    if (role == 1) StopHiveWatch();
    TeardownQueue();
    {
        ConfigCache& cache = TheConfigCache();
        CacheWriteLock write(cache.Lock());
        FreeMimeTypeList();
        cache.Clear();
    }
    CloseRoot();
    attached = false;
    return RM_OK;
}

// A server has nothing to do here, as Attach has already marked its statuses. Another process that
// found a peer at setup posts a status change to its own queue; with no peer, the listed trees and
// the server itself are set to stopped.
std::int32_t InitTreeStatus() {
    if (!attached) return RM_ERR_PATH_NOT_FOUND;
    if (role == 1) return RM_OK;
    if (PeerFoundAtSetup()) {
        ControlMessage message{};
        message.id = RM_STATUS_CHG;
        message.payload.integer = 0;
        PostToOwn(message, true);
        return RM_OK;
    }
    int32_t count = 0;
    std::int32_t rc = RMGetTreeCount(&count);
    if (rc != RM_OK) return rc;
    // With a count of 0 the vector is empty and the list call is skipped, yet number 0 below is
    // still set to stopped.
    std::vector<int32_t> numbers(static_cast<std::size_t>(count > 0 ? count : 0));
    int32_t listed = 0;
    if (count > 0) RMGetTreeList(count, numbers.data(), &listed);
    for (int32_t i = 0; i < listed; ++i) RMSetServerStatus(numbers[i], RM_STATUS_STOPPED);
    RMSetServerStatus(0, RM_STATUS_STOPPED);
    return RM_OK;
}

}  // namespace

// Detach does not reset the kind, so after detaching this still gives the one last attached with;
// before the first attachment it is 0.
int SessionInstallKind() { return installKind; }

}  // namespace cfgmate

using namespace cfgmate;

extern "C" {

int32_t RMInitConfig(int32_t role, int32_t installKind, uint32_t ignoreMask, RMCallback callback) {
    return Guarded([&] { return Attach(role, installKind, ignoreMask, callback); });
}

int32_t RMTermConfig(void) {
    return Guarded([] { return Detach(); });
}

int32_t RMInitTreeStatus(void) {
    return Guarded([] { return InitTreeStatus(); });
}

}  // extern "C"
