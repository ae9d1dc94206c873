// The lifetime protocol of a named object: the shared memory, the shared flock that marks
// every holder, and the guard lock that makes creating, opening and closing race-free.
//
// Protocol (every step that decides runs under an exclusive flock on the guard file):
//  - acquire: take the guard; try an exclusive flock on the lock file. Granted means no
//    live process holds the object: whatever shared memory is left under the name is
//    stale, so a creator removes it, creates the object anew (zeroed, O_EXCL), initialises
//    it and turns its lock into a shared one; an opener fails with ERROR_FILE_NOT_FOUND.
//    Refused means live holders exist: take a shared flock and map the existing object.
//  - release: unmap; take the guard; drop the own lock; if an exclusive lock can then be
//    had on the lock file, this was the last holder and the shared memory is removed. A holder killed outright simply loses
//    its flock, which is all the protocol needs to see.
// Within a process all handles of one object share a single mapping and hold, as handles
// of one kernel object do on Windows (so a mutex is recursive across them).
// The shared memory ends in a trailer (ObjectTrailer.h) naming the lock file, so that
// the first acquisition in each process can sweep away objects whose holders all died
// and whose names nobody opens again (StaleObjectSweep.h).
#pragma once

#include "platform/UniqueFd.h"
#include "platform/Win32Types.h"
#include "platform/ipc/ObjectNames.h"

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <sys/types.h>

namespace platform::ipc {

class ObjectMapping {
public:
    // base maps mappedSize bytes: the object's length bytes, then its trailer.
    ObjectMapping(const ObjectNames& names, UniqueFd holdFd, void* base, std::size_t length,
                  std::size_t mappedSize);
    ObjectMapping(const ObjectMapping&) = delete;
    ObjectMapping& operator=(const ObjectMapping&) = delete;
    ~ObjectMapping();   // unmaps and lets go of the hold; the last holder removes the object

    void* base() const { return address; }
    std::size_t length() const { return objectLength; }   // the object's bytes, trailer excluded
    const std::string& name() const { return shmName; }
    // False in a child made by fork(), which inherits the parent's mappings but is no
    // holder through them: it opens objects anew and leaves the parent's hold alone.
    bool ownedByThisProcess() const;

    // Net count of mutex acquisitions by this process through any handle (mutexes only).
    std::atomic<long> heldByProcess{0};

private:
    std::string shmName;
    std::string lockPath;
    std::string guardPath;
    UniqueFd holdFd;
    pid_t ownerPid;
    void* address;
    std::size_t objectLength;
    std::size_t mappedSize;
};

// Fills a fresh zeroed object (creator, under the guard).
using ObjectInitialiser = std::function<LONG(void* base, std::size_t length)>;
// Checks an existing object before it is handed out (opener, under the guard).
using ObjectVerifier = std::function<LONG(const void* base, std::size_t length)>;

struct AcquireRequest {
    ObjectKind kind = ObjectKind::Memory;
    std::string name;
    std::size_t size = 0;        // bytes wanted; 0 on open: the whole existing object
    bool mayCreate = false;      // false: open only
    ObjectInitialiser initialise;
    ObjectVerifier verify;
};

// Creates or opens the object of the current home. Returns ERROR_SUCCESS and sets *created;
// ERROR_FILE_NOT_FOUND when opening an object nobody holds; ERROR_INVALID_NAME for an empty
// or too long name; ERROR_INVALID_PARAMETER for a size of 0 on create or an existing object
// smaller than the size asked for; ERROR_INVALID_HANDLE when the existing object is not of
// the expected kind; the errno translation (Win32ErrorFromErrno) of any other failure.
LONG AcquireObject(const AcquireRequest& request, std::shared_ptr<ObjectMapping>& out,
                   bool* created);

}  // namespace platform::ipc

namespace platform::ipc {

// One handle's view of an object.
struct ObjectHold {
    std::shared_ptr<ObjectMapping> mapping;
    std::size_t viewSize = 0;
};

}  // namespace platform::ipc
