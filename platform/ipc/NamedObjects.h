// Named shared memory, mutexes and events shared between the processes of one home.
//
// An object exists only while some process holds it: every holder keeps a shared flock
// on the object's lock file in run/ of the home, so opening an object whose last holder
// died fails with ERROR_FILE_NOT_FOUND and the next creator starts it fresh (zeroed).
// Names are the object's own name ("RM_SORVANE_MESSAGE_QUEUE"); the instance id of the
// home is added to the system-wide name, so two homes never share an object.
// All objects are created with mode 0660 (owner and group pelorin).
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
    // Opens an object some live process holds; ERROR_FILE_NOT_FOUND otherwise.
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

    // WAIT_OBJECT_0; WAIT_ABANDONED when the previous owner died holding it (the caller
    // owns it now); WAIT_TIMEOUT; WAIT_FAILED.
    DWORD Wait(DWORD timeoutMs = INFINITE);
    bool Release();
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

    bool Set();
    bool Reset();
    // WAIT_OBJECT_0, WAIT_TIMEOUT or WAIT_FAILED.
    DWORD Wait(DWORD timeoutMs = INFINITE);
    explicit operator bool() const { return hold != nullptr; }
    void reset();

private:
    std::unique_ptr<ObjectHold> hold;
};

}  // namespace platform::ipc
