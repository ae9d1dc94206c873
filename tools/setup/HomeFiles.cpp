// Folders and files of a home: made when missing, never overwritten unless asked to.
#include "tools/setup/HomeFiles.h"

#include "platform/UniqueFd.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

namespace setup {
namespace {

std::string ErrnoText(int error) { return std::strerror(error); }

std::string ParentOf(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// Writes bytes and the mode into a new temporary file in the target's folder and
// returns its name, or empty with error set.
std::string WriteTemporary(const std::string& path, std::string_view bytes, mode_t mode,
                           std::string& error) {
    std::string name = path + ".setup-XXXXXX";
    std::vector<char> buffer(name.begin(), name.end());
    buffer.push_back('\0');
    platform::UniqueFd fd(mkostemp(buffer.data(), O_CLOEXEC));
    if (!fd) {
        error = "cannot create a file in " + ParentOf(path) + ": " + ErrnoText(errno);
        return {};
    }
    name.assign(buffer.data());
    auto fail = [&](const char* what) {
        error = std::string("cannot ") + what + " " + name + ": " + ErrnoText(errno);
        ::unlink(name.c_str());
        return std::string();
    };
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t written = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
        if (written < 0) {
            if (errno == EINTR) continue;
            return fail("write");
        }
        done += static_cast<std::size_t>(written);
    }
    if (::fchmod(fd.get(), mode) != 0) return fail("set the mode of");
    if (::fsync(fd.get()) != 0) return fail("flush");
    if (::close(fd.release()) != 0) return fail("close");
    return name;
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
            if (!MakeFolder(parent, 0755, false, parentOutcome, error)) return false;
        }
        if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) {
            error = "cannot make the folder " + path + ": " + ErrnoText(errno);
            return false;
        }
        outcome = FileOutcome::Created;
    }
    if (exactMode && ::chmod(path.c_str(), mode) != 0) {
        error = "cannot set the mode of " + path + ": " + ErrnoText(errno);
        return false;
    }
    return true;
}

bool InstallNewFile(const std::string& path, std::string_view bytes, mode_t mode,
                    FileOutcome& outcome, std::string& error) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) == 0) {
        outcome = FileOutcome::Kept;
        return true;
    }
    const std::string temporary = WriteTemporary(path, bytes, mode, error);
    if (temporary.empty()) return false;
    const int linked = ::link(temporary.c_str(), path.c_str());
    const int linkError = errno;
    ::unlink(temporary.c_str());
    if (linked == 0) {
        outcome = FileOutcome::Created;
        return true;
    }
    if (linkError == EEXIST) {   // made by someone else meanwhile: theirs stays
        outcome = FileOutcome::Kept;
        return true;
    }
    error = "cannot write " + path + ": " + ErrnoText(linkError);
    return false;
}

bool ReplaceFile(const std::string& path, std::string_view bytes, mode_t mode, FileOutcome& outcome,
                 std::string& error) {
    struct stat info {};
    const bool existed = ::lstat(path.c_str(), &info) == 0;
    const std::string temporary = WriteTemporary(path, bytes, mode, error);
    if (temporary.empty()) return false;
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        error = "cannot write " + path + ": " + ErrnoText(errno);
        ::unlink(temporary.c_str());
        return false;
    }
    outcome = existed ? FileOutcome::Replaced : FileOutcome::Created;
    return true;
}

}  // namespace setup
