// System-wide names of the named objects of one home: the shared memory object and the
// two files in run/ that carry its lifetime.
#pragma once

#include "platform/Win32Types.h"

#include <string>
#include <string_view>

namespace platform::ipc {

// Mutexes, events and plain memory live in separate name spaces, so an event and a
// mapping of the same name are two objects.
enum class ObjectKind { Memory, Mutex, Event };

struct ObjectNames {
    std::string shmName;     // "/pelorin.<instance id>.<kind>.<name>", for shm_open
    std::string runDir;      // <home>/run
    std::string lockPath;    // <home>/run/<kind>.<name>.lock: every holder keeps a shared flock
    std::string guardPath;   // <home>/run/<kind>.<name>.guard: serialises create, open and close
};

// Longest object name after encoding; longer names are refused with ERROR_INVALID_NAME.
inline constexpr std::size_t kMaxEncodedNameLength = 200;

// The object's own name made safe for a file name: letters, digits, '_', '-' and '.'
// stay, every other byte becomes "%XX" (so distinct names never meet). An empty result
// means the name is empty or too long.
std::string EncodeObjectName(std::string_view name);

// The names for an object of this home; ERROR_INVALID_NAME for an empty or too long name.
LONG MakeObjectNames(ObjectKind kind, std::string_view name, const std::string& home,
                     const std::string& instanceId, ObjectNames& out);

}  // namespace platform::ipc
