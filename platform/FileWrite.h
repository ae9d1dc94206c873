// Writing bytes whole: to a descriptor, and into a file that is replaced in one step.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace platform {

// Writes all size bytes to fd, going on after short writes and EINTR. Returns 0, or the
// errno of the write that failed (EAGAIN on a non-blocking descriptor that is full; EIO
// when the descriptor takes no bytes at all). Safe in a signal handler.
int WriteAll(int fd, const void* data, std::size_t size);
inline int WriteAll(int fd, std::string_view bytes) { return WriteAll(fd, bytes.data(), bytes.size()); }
// The same, with written set to the number of bytes that went out: all of them on
// success, how far it got when a write failed.
int WriteAll(int fd, std::string_view bytes, std::size_t& written);

struct ReplaceOptions {
    // The new file's permission bits: used when no file is there yet, and always when
    // keepExistingMode is false.
    mode_t mode = 0644;
    // An existing file passes its permission bits (and, where the caller may, its owner
    // and group) on to the new content.
    bool keepExistingMode = true;
    // False: the file is only made, never replaced; EEXIST when something is already
    // there under the name (which stays as it was).
    bool replaceExisting = true;
    // The folder is flushed after the rename, so that the new name survives a crash.
    bool syncFolder = true;
};

// Puts content into path as one step: readers see the old file or the new one whole,
// never a part. The bytes go into a new hidden file in the same folder
// (".<name>.XXXXXX"), are flushed, and the file is renamed over path. path itself is
// replaced, a symbolic link included (resolve it first to write its target). Returns 0,
// or the errno of the step that failed: EISDIR when path is a folder, EEXIST when it may
// not be replaced. No temporary file is left behind, and path is as it was, except after
// a failed flush of the folder, when the new content is in place but may not survive a
// crash.
int ReplaceFileAtomically(const std::string& path, std::string_view content,
                          const ReplaceOptions& options = {});

}  // namespace platform
