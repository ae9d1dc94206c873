// Win32-shaped integer types, error codes and wait results used across the platform layer.
#pragma once

#include <cstdint>

namespace platform {

using LONG = std::int32_t;
using DWORD = std::uint32_t;
using BYTE = std::uint8_t;

// Win32 error codes, returned exactly where the Windows call would return them.
inline constexpr LONG ERROR_SUCCESS = 0;
inline constexpr LONG ERROR_FILE_NOT_FOUND = 2;
inline constexpr LONG ERROR_PATH_NOT_FOUND = 3;
inline constexpr LONG ERROR_TOO_MANY_OPEN_FILES = 4;
inline constexpr LONG ERROR_ACCESS_DENIED = 5;
// Also what VerifyMagic returns for a mapping shorter than one block or with another magic number.
inline constexpr LONG ERROR_INVALID_HANDLE = 6;
// InitRobustMutex returns this for every pthread failure, whatever the cause.
inline constexpr LONG ERROR_NOT_ENOUGH_MEMORY = 8;
inline constexpr LONG ERROR_OUTOFMEMORY = 14;
inline constexpr LONG ERROR_WRITE_PROTECT = 19;
inline constexpr LONG ERROR_WRITE_FAULT = 29;
inline constexpr LONG ERROR_READ_FAULT = 30;
inline constexpr LONG ERROR_SHARING_VIOLATION = 32;
inline constexpr LONG ERROR_LOCK_VIOLATION = 33;
inline constexpr LONG ERROR_HANDLE_DISK_FULL = 39;
inline constexpr LONG ERROR_FILE_EXISTS = 80;
inline constexpr LONG ERROR_INVALID_PARAMETER = 87;
inline constexpr LONG ERROR_DISK_FULL = 112;
inline constexpr LONG ERROR_INSUFFICIENT_BUFFER = 122;
inline constexpr LONG ERROR_INVALID_NAME = 123;
inline constexpr LONG ERROR_BUSY = 170;
inline constexpr LONG ERROR_ALREADY_EXISTS = 183;
inline constexpr LONG ERROR_MORE_DATA = 234;
// Ends an enumeration normally rather than reporting a failure.
inline constexpr LONG ERROR_NO_MORE_ITEMS = 259;
inline constexpr LONG ERROR_BADDB = 1009;
inline constexpr LONG ERROR_BADKEY = 1010;
inline constexpr LONG ERROR_CANTOPEN = 1011;
inline constexpr LONG ERROR_CANTREAD = 1012;
inline constexpr LONG ERROR_CANTWRITE = 1013;
inline constexpr LONG ERROR_REGISTRY_CORRUPT = 1015;
inline constexpr LONG ERROR_REGISTRY_IO_FAILED = 1016;
inline constexpr LONG ERROR_KEY_DELETED = 1018;
// An error code, not a wait result: a wait that runs out returns WAIT_TIMEOUT, 258.
inline constexpr LONG ERROR_TIMEOUT = 1460;

// Results of the wait functions.
inline constexpr DWORD WAIT_OBJECT_0 = 0;
// The wait succeeded: the caller owns the mutex and must release it, but the previous owner died
// holding it, so the data it guards may be half changed.
inline constexpr DWORD WAIT_ABANDONED = 0x80;
inline constexpr DWORD WAIT_TIMEOUT = 258;
// Same bits as INFINITE; this one is a result, the other an argument.
inline constexpr DWORD WAIT_FAILED = 0xFFFFFFFF;
// Tested before any deadline is computed, so it never counts as milliseconds; the longest bounded
// wait is 0xFFFFFFFE ms, about 49.7 days.
inline constexpr DWORD INFINITE = 0xFFFFFFFF;

}  // namespace platform
