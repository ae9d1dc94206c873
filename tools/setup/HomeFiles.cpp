// Folders and files of a home: made when missing, never overwritten unless asked to.
#include "tools/setup/HomeFiles.h"

#include "platform/FileWrite.h"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace setup {
namespace {

// Makes folders and writes files, returning true with a FileOutcome or false with a text in error,
// so the outcome counts only when true comes back. Folders are made from the top down, by
// recursion on the parent path. Both file writers end in one atomic write and differ in whether a
// file already at the path may be replaced.
std::string ErrnoText(int error) { return std::strerror(error); }

// Works on the text alone: "/a/b" gives "/a", "/a" gives "/" and "a" gives ".". Both "/" and "."
// give themselves, which MakeFolder relies on to end its recursion.
std::string ParentOf(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// The file whole with exactly mode (not narrowed by the umask), made anew or replacing.
int WriteWhole(const std::string& path, std::string_view bytes, mode_t mode, bool replace) {
    platform::ReplaceOptions options;
    options.mode = mode;
    options.keepExistingMode = false;
    options.replaceExisting = replace;
    return platform::ReplaceFileAtomically(path, bytes, options);
}

}  // namespace

bool MakeFolder(const std::string& path, mode_t mode, bool exactMode, FileOutcome& outcome,
                std::string& error) {
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0) {
        if (!S_ISDIR(info.st_mode)) {
            error = path + " exists and is not a folder";
            return false;
        }
        outcome = FileOutcome::Kept;
    } else if (errno != ENOENT) {
        error = "cannot look at " + path + ": " + ErrnoText(errno);
        return false;
    } else {
        const std::string parent = ParentOf(path);
        if (parent != path) {
            FileOutcome parentOutcome{};
            // Missing parents get plain 0755 less the umask, and a parent that is already there
            // keeps its mode. Their outcomes are dropped; the caller hears only about the last
            // folder.
            if (!MakeFolder(parent, 0755, false, parentOutcome, error)) return false;
        }
        // EEXIST is no failure: another process may have made the folder since the stat, or a path
        // ending in "/" was already made as its own parent.
        if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) {
            error = "cannot make the folder " + path + ": " + ErrnoText(errno);
            return false;
        }
        outcome = FileOutcome::Created;
    }
    // mkdir takes the umask off the mode, so 0775 under umask 022 would end as 0755; chmod is not
    // narrowed.
    if (exactMode && ::chmod(path.c_str(), mode) != 0) {
        error = "cannot set the mode of " + path + ": " + ErrnoText(errno);
        return false;
    }
    return true;
}

bool InstallNewFile(const std::string& path, std::string_view bytes, mode_t mode,
                    FileOutcome& outcome, std::string& error) {
    struct stat info {};
    // lstat does not follow links, so even a symbolic link whose target is gone counts as existing
    // and is kept.
    if (::lstat(path.c_str(), &info) == 0) {
        outcome = FileOutcome::Kept;
        return true;
    }
    const int failure = WriteWhole(path, bytes, mode, false);
    if (failure == 0) {
        outcome = FileOutcome::Created;
        return true;
    }
    if (failure == EEXIST) {   // made by someone else meanwhile: theirs stays
        outcome = FileOutcome::Kept;
        return true;
    }
    error = "cannot write " + path + ": " + ErrnoText(failure);
    return false;
}

bool ReplaceFile(const std::string& path, std::string_view bytes, mode_t mode, FileOutcome& outcome,
                 std::string& error) {
    struct stat info {};
    // Looked up before the write, since afterwards the path exists in either case.
    const bool existed = ::lstat(path.c_str(), &info) == 0;
    if (const int failure = WriteWhole(path, bytes, mode, true); failure != 0) {
        error = "cannot write " + path + ": " + ErrnoText(failure);
        return false;
    }
    outcome = existed ? FileOutcome::Replaced : FileOutcome::Created;
    return true;
}

}  // namespace setup
