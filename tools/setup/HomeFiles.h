// Folders and files of a home: made when missing, never overwritten unless asked to.
#pragma once

#include <string>
#include <string_view>
#include <sys/types.h>

namespace setup {

// What happened to a file or folder.
enum class FileOutcome { Created, Kept, Replaced };

// Makes the folder and any missing parents. With exactMode the folder gets that mode
// even when it already existed (umask and earlier modes do not count). False with
// error set when a part cannot be made or is not a folder.
bool MakeFolder(const std::string& path, mode_t mode, bool exactMode, FileOutcome& outcome,
                std::string& error);

// Writes a file that does not exist yet: the bytes go to a temporary file beside it
// that is then linked into place, so the file appears whole or not at all, and a file
// that exists (the administrator's own or an earlier copy) is kept as it is.
bool InstallNewFile(const std::string& path, std::string_view bytes, mode_t mode,
                    FileOutcome& outcome, std::string& error);

// Writes the file whole, replacing what was there (through a temporary file and rename).
bool ReplaceFile(const std::string& path, std::string_view bytes, mode_t mode, FileOutcome& outcome,
                 std::string& error);

}  // namespace setup
