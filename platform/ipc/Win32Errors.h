// The Win32 error code a failed Linux call stands for, in one place for the platform layer.
#pragma once

#include "platform/Win32Types.h"

namespace platform::ipc {

// ENOENT: ERROR_FILE_NOT_FOUND; ENOTDIR: ERROR_PATH_NOT_FOUND; EACCES, EPERM, EROFS,
// ENOEXEC, EISDIR, ETXTBSY: ERROR_ACCESS_DENIED; EMFILE, ENFILE: ERROR_TOO_MANY_OPEN_FILES;
// ENOMEM, EAGAIN: ERROR_NOT_ENOUGH_MEMORY; ENOSPC, EDQUOT: ERROR_DISK_FULL;
// ENAMETOOLONG, ELOOP: ERROR_INVALID_NAME; EEXIST: ERROR_ALREADY_EXISTS;
// EINVAL: ERROR_INVALID_PARAMETER; EBADF: ERROR_INVALID_HANDLE; EBUSY: ERROR_BUSY;
// EWOULDBLOCK on a lock: ERROR_LOCK_VIOLATION is the caller's to choose; anything else
// ERROR_ACCESS_DENIED (the generic refusal Windows gives).
LONG Win32ErrorFromErrno(int err);

}  // namespace platform::ipc
