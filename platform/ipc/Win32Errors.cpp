// The Win32 error code a failed Linux call stands for.
#include "platform/ipc/Win32Errors.h"

#include <cerrno>

namespace platform::ipc {

// Takes the value as an argument rather than reading errno, so a caller can save it before cleanup
// calls overwrite it.
LONG Win32ErrorFromErrno(int err) {
    switch (err) {
    case 0: return ERROR_SUCCESS;
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EROFS:
    case ENOEXEC:
    case EISDIR:
    case ETXTBSY: return ERROR_ACCESS_DENIED;
    case EMFILE:
    case ENFILE: return ERROR_TOO_MANY_OPEN_FILES;
    case ENOMEM:
    // On Linux EWOULDBLOCK is the same number, so a busy non-blocking flock has to be told apart
    // before calling this.
    case EAGAIN: return ERROR_NOT_ENOUGH_MEMORY;
    case ENOSPC:
    case EDQUOT: return ERROR_DISK_FULL;
    case ENAMETOOLONG:
    case ELOOP: return ERROR_INVALID_NAME;
    case EEXIST: return ERROR_ALREADY_EXISTS;
    case EINVAL: return ERROR_INVALID_PARAMETER;
    case EBADF: return ERROR_INVALID_HANDLE;
    case EBUSY: return ERROR_BUSY;
    // ENOSYS, for one, lands here; no nonzero value yields ERROR_SUCCESS.
    default: return ERROR_ACCESS_DENIED;
    }
}

}  // namespace platform::ipc
