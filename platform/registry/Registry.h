// The registry: hives of keys and typed values with the Windows call semantics,
// each hive one SQLite database in the home.
#pragma once

#include "platform/Win32Types.h"

#include <cstdint>
#include <functional>
#include <string>
#include <utility>

namespace platform::reg {

// Value types.
inline constexpr DWORD REG_NONE = 0;
inline constexpr DWORD REG_SZ = 1;
inline constexpr DWORD REG_EXPAND_SZ = 2;
inline constexpr DWORD REG_BINARY = 3;
inline constexpr DWORD REG_DWORD = 4;
inline constexpr DWORD REG_MULTI_SZ = 7;

// Dispositions of RegCreateKeyEx.
inline constexpr DWORD REG_CREATED_NEW_KEY = 1;
inline constexpr DWORD REG_OPENED_EXISTING_KEY = 2;

inline constexpr DWORD MAX_KEY_NAME = 255;    // characters in one key or value name

// An open key. The predefined roots are constants; every key opened or created through
// the calls below must be closed with RegCloseKey (UniqueKey does that).
struct KeyObject;
using HKEY = KeyObject*;

extern HKEY const HKEY_LOCAL_MACHINE;   // registry/machine.db of the home
extern HKEY const HKEY_CURRENT_USER;    // $PELORIN_USER_HIVE, else registry/user-<uid>.db

// Failures, besides those named at each call:
//   ERROR_INVALID_HANDLE     a null, closed or unknown key handle
//   ERROR_INVALID_PARAMETER  a path with an empty component, a key or value name longer
//                            than MAX_KEY_NAME, a required out pointer missing
//   ERROR_KEY_DELETED        the open key was deleted (by this or another process)
//   ERROR_LOCK_VIOLATION     another process held the hive locked past the busy time-out
//                            (PELORIN_REGISTRY_BUSY_MS, default 5000 ms)
//   ERROR_ACCESS_DENIED      the hive may not be written (or read) by this account
//   ERROR_WRITE_PROTECT      the hive is on a read-only file system
//   ERROR_DISK_FULL          no room for the write
//   ERROR_BADDB              the hive file is not a registry database
//   ERROR_REGISTRY_CORRUPT   the hive file is damaged
//   ERROR_REGISTRY_IO_FAILED any other failure reading or writing the hive
// Every write is its own transaction, on disk when the call returns.

// Paths below a key use "\" between components. Names compare without regard to case
// and keep the case they were created with.
LONG RegOpenKeyEx(HKEY key, const char* subKey, HKEY* result);
LONG RegCreateKeyEx(HKEY key, const char* subKey, HKEY* result, DWORD* disposition);
LONG RegCloseKey(HKEY key);

// Deletes a subkey that has no subkeys of its own (its values go with it);
// ERROR_ACCESS_DENIED when it has subkeys, ERROR_FILE_NOT_FOUND when it does not exist.
// subKey "" names key itself; a hive's root cannot go (ERROR_ACCESS_DENIED).
LONG RegDeleteKey(HKEY key, const char* subKey);
LONG RegDeleteValue(HKEY key, const char* valueName);

// Enumeration by index: subkeys in case-insensitive name order, values in the order
// they were created. ERROR_NO_MORE_ITEMS past the end; ERROR_MORE_DATA when a buffer is
// too small (the needed sizes are stored: nameLen then holds the capacity needed, with
// the NUL; dataLen the value's size). nameLen is in characters without the NUL on
// return, the capacity with the NUL on entry, as on Windows.
LONG RegEnumKeyEx(HKEY key, DWORD index, char* name, DWORD* nameLen);
LONG RegEnumValue(HKEY key, DWORD index, char* name, DWORD* nameLen, DWORD* type, BYTE* data,
                  DWORD* dataLen);

// Any out pointer may be null.
LONG RegQueryInfoKey(HKEY key, DWORD* subKeys, DWORD* maxSubKeyLen, DWORD* values,
                     DWORD* maxValueNameLen, DWORD* maxValueLen);

// data may be null to learn the size; a buffer too small gives ERROR_MORE_DATA with the
// needed size in dataLen. valueName null or "" names the default value.
LONG RegQueryValueEx(HKEY key, const char* valueName, DWORD* type, BYTE* data, DWORD* dataLen);
LONG RegSetValueEx(HKEY key, const char* valueName, DWORD type, const BYTE* data, DWORD dataLen);

// Deletes a subkey with everything below it (subKey null or "": everything below key,
// which itself stays, with its values gone), in one transaction. ERROR_FILE_NOT_FOUND
// when the subkey does not exist.
LONG RegDeleteTree(HKEY key, const char* subKey);

// The file of the hive that a root key (HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER) stands for,
// as the next call would open it; empty for any other key.
std::string HiveFilePath(HKEY root);

// What a failure of the calls above means for the user, in a few words ("the hive file is
// not a registry database").
std::string RegistryErrorText(LONG error);

// A number that changes whenever another process (or another connection of this one) has
// committed a change to key's hive since the last call; the process's own writes leave
// it as it is. Only compared with an earlier value of the same process.
LONG RegQueryChangeCount(HKEY key, std::uint64_t* count);

// Runs body as one transaction of key's hive: the registry calls it makes on that hive
// from this thread all take effect together when body returns ERROR_SUCCESS, and none of
// them when it returns anything else (which RegTransact then returns). Other threads of
// the process wait meanwhile; other processes see the hive as it was until the commit.
// A body that also uses the other hive should nest HKEY_CURRENT_USER inside
// HKEY_LOCAL_MACHINE, never the other way round. A key created inside a body that fails
// does not exist afterwards: close its handle.
LONG RegTransact(HKEY key, const std::function<LONG()>& body);

// Runs body on one consistent state of key's hive: the calls it makes on that hive from
// this thread all read the same snapshot, whatever other processes commit meanwhile.
// body should only read; it works on a hive that may not be written.
LONG RegSnapshot(HKEY key, const std::function<LONG()>& body);

// Closes the cached database connections of this process, so that the next call opens
// the hives of the current home afresh (tests that switch homes).
void RegCloseHives();

// Owner of an open key.
class UniqueKey {
public:
    UniqueKey() = default;
    explicit UniqueKey(HKEY key) : key(key) {}
    UniqueKey(const UniqueKey&) = delete;
    UniqueKey& operator=(const UniqueKey&) = delete;
    UniqueKey(UniqueKey&& other) noexcept : key(std::exchange(other.key, nullptr)) {}
    UniqueKey& operator=(UniqueKey&& other) noexcept {
        if (this != &other) {
            reset();
            key = std::exchange(other.key, nullptr);
        }
        return *this;
    }
    ~UniqueKey() { reset(); }

    HKEY get() const { return key; }
    HKEY* out() { reset(); return &key; }
    explicit operator bool() const { return key != nullptr; }
    void reset() {
        if (key) RegCloseKey(std::exchange(key, nullptr));
    }

private:
    HKEY key = nullptr;
};

}  // namespace platform::reg
