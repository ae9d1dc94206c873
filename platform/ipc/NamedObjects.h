// Named shared memory, mutexes and events shared between the processes of one home.
//
// An object exists only while some process holds it: every holder keeps a shared flock
// on the object's lock file in run/ of the home, so opening an object whose last holder
// died fails with ERROR_FILE_NOT_FOUND and the next creator starts it fresh (zeroed).
// Names are the object's own name ("RM_PELORIN_MESSAGE_QUEUE"); the instance id of the
// home is added to the system-wide name, so two homes never share an object.
// All objects are created with mode 0660 (owner and group pelorin).
//
// Mutexes, events and shared memory have name spaces of their own: an event and a mutex
// of the same name are two objects. Names are case-sensitive, as on Windows.
// Within a process every handle of one object shares one mapping (so data() of two
// handles may be the same address). Handles are never inherited by spawned programs;
// a child made by fork() that wants an object opens it itself.
//
// Failures of Create, CreateOrOpen and Open (out is left as it was):
//  ERROR_FILE_NOT_FOUND     Open: no live process holds the object (never made, closed by
//                           every holder, or every holder died);
//  ERROR_INVALID_NAME       the name is empty or longer than 200 bytes once encoded;
//  ERROR_INVALID_PARAMETER  a size of 0 for CreateOrOpen, or a size larger than the
//                           existing object;
//  ERROR_INVALID_HANDLE     what live holders keep under the name is not an object of
//                           this layer (or not a mutex, or not an event, as asked);
//  ERROR_ACCESS_DENIED      the home's run/ or the object belongs to somebody else;
//  ERROR_PATH_NOT_FOUND     run/ cannot be made (something else is in the way);
//  ERROR_SHARING_VIOLATION  the lock file is held exclusively outside this protocol;
//  otherwise the translation of the failing call's errno (Win32ErrorFromErrno).
#pragma once

#include "platform/UniqueFd.h"
#include "platform/Win32Types.h"

#include <cstddef>
#include <memory>
#include <string>

namespace platform::ipc {

struct ObjectHold;   // the lock-file hold and mapping of one object (private)

class SharedMemory {
public:
    SharedMemory();
    SharedMemory(SharedMemory&&) noexcept;
    SharedMemory& operator=(SharedMemory&&) noexcept;
    ~SharedMemory();

    // Creates the object, or opens it when another process holds it. *created tells
    // which; a new object's bytes are all zero.
    static LONG CreateOrOpen(const std::string& name, std::size_t size, SharedMemory& out,
                             bool* created = nullptr);
    // Opens an object some live process holds; ERROR_FILE_NOT_FOUND otherwise. A size of
    // 0 maps the whole object.
    static LONG Open(const std::string& name, std::size_t size, SharedMemory& out);

    void* data() const;
    std::size_t size() const;
    explicit operator bool() const { return hold != nullptr; }
    void reset();

private:
    std::unique_ptr<ObjectHold> hold;
};

// A process-shared robust mutex, recursive for its owning thread as on Windows.
class NamedMutex {
public:
    NamedMutex();
    NamedMutex(NamedMutex&&) noexcept;
    NamedMutex& operator=(NamedMutex&&) noexcept;
    ~NamedMutex();

    static LONG Create(const std::string& name, NamedMutex& out, bool* existed = nullptr);
    static LONG Open(const std::string& name, NamedMutex& out);

    // WAIT_OBJECT_0; WAIT_ABANDONED when the previous owner (thread or process) died
    // holding it (the caller owns it now, once, whatever the dead owner's count was);
    // WAIT_TIMEOUT; WAIT_FAILED for an empty handle. The owning thread may wait again and
    // must release as often.
    DWORD Wait(DWORD timeoutMs = INFINITE);
    // False when the calling thread does not own the mutex (or the handle is empty).
    bool Release();
    // Closing the last handle of a process while one of its threads owns the mutex keeps
    // the mapping for the life of the process, so the mutex is abandoned, not freed, when
    // that thread ends.
    explicit operator bool() const { return hold != nullptr; }
    void reset();

private:
    std::unique_ptr<ObjectHold> hold;
};

// An event: auto-reset (one waiter is released and the event resets) or manual-reset
// (all waiters are released until Reset).
class NamedEvent {
public:
    NamedEvent();
    NamedEvent(NamedEvent&&) noexcept;
    NamedEvent& operator=(NamedEvent&&) noexcept;
    ~NamedEvent();

    // When the object already exists it is opened and manualReset/initialState are
    // ignored, as CreateEvent does.
    static LONG Create(const std::string& name, bool manualReset, bool initialState,
                       NamedEvent& out, bool* existed = nullptr);
    static LONG Open(const std::string& name, NamedEvent& out);

    // False only for an empty handle.
    bool Set();
    bool Reset();
    // WAIT_OBJECT_0, WAIT_TIMEOUT, or WAIT_FAILED for an empty handle. A manual-reset
    // event set while the caller waited releases it even if it was reset at once.
    DWORD Wait(DWORD timeoutMs = INFINITE);
    explicit operator bool() const { return hold != nullptr; }
    void reset();

private:
    std::unique_ptr<ObjectHold> hold;
};

}  // namespace platform::ipc
