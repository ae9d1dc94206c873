// Writing bytes whole: the write loop and the replace-by-rename of a file.
#include "platform/FileWrite.h"

#include "platform/UniqueFd.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

int WriteAll(int fd, std::string_view bytes, std::size_t& written) {
    written = 0;
    while (written < bytes.size()) {
        const ssize_t done = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (done < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (done == 0) return EIO;
        written += static_cast<std::size_t>(done);
    }
    return 0;
}

int WriteAll(int fd, const void* data, std::size_t size) {
    std::size_t written = 0;
    return WriteAll(fd, std::string_view(static_cast<const char*>(data), size), written);
}

namespace {

// The folder part of path ("." for a bare name) and the temporary name beside it.
void SplitPath(const std::string& path, std::string& folder, std::string& temporary) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        folder = ".";
        temporary = "." + path + ".XXXXXX";
        return;
    }
    folder = slash == 0 ? "/" : path.substr(0, slash);
    temporary = path.substr(0, slash + 1) + "." + path.substr(slash + 1) + ".XXXXXX";
}

// Removes the temporary file unless it was handed on.
class TemporaryFile {
public:
    explicit TemporaryFile(std::string name) : name(std::move(name)) {}
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;
    ~TemporaryFile() {
        if (!kept) ::unlink(name.c_str());
    }
    void Keep() { kept = true; }
    const char* c_str() const { return name.c_str(); }

private:
    std::string name;
    bool kept = false;
};

}  // namespace

int ReplaceFileAtomically(const std::string& path, std::string_view content,
                          const ReplaceOptions& options) {
    if (path.empty() || path.back() == '/') return EISDIR;
    struct stat old {};
    bool hadOld = false;
    if (::lstat(path.c_str(), &old) == 0) {
        if (S_ISDIR(old.st_mode)) return EISDIR;
        if (!options.replaceExisting) return EEXIST;
        hadOld = true;
    } else if (errno != ENOENT) {
        return errno;
    }
    // The mode of a symbolic link's target, which is what a reader of the file sees.
    if (hadOld && S_ISLNK(old.st_mode) && ::stat(path.c_str(), &old) != 0) hadOld = false;

    std::string folder;
    std::string pattern;
    SplitPath(path, folder, pattern);
    UniqueFd file(::mkostemp(pattern.data(), O_CLOEXEC));
    if (!file) return errno;
    TemporaryFile temporary(pattern);

    const bool keep = hadOld && options.keepExistingMode;
    const mode_t mode = keep ? (old.st_mode & 07777) : (options.mode & 07777);
    if (::fchmod(file.get(), mode) != 0) return errno;
    // Keeping the owner needs privileges; without them the writer owns the new file.
    if (keep && (old.st_uid != ::geteuid() || old.st_gid != ::getegid()))
        (void)::fchown(file.get(), old.st_uid, old.st_gid);

    if (const int error = WriteAll(file.get(), content); error != 0) return error;
    if (::fsync(file.get()) != 0) return errno;
    if (::close(file.release()) != 0) return errno;

    if (options.replaceExisting) {
        if (::rename(temporary.c_str(), path.c_str()) != 0) return errno;
        temporary.Keep();
    } else {
        // link() fails when the name was taken meanwhile, where rename would replace it;
        // the temporary name goes either way.
        if (::link(temporary.c_str(), path.c_str()) != 0) return errno;
    }
    if (options.syncFolder) {
        UniqueFd directory(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        // Some file systems cannot flush a folder; the file itself is on disk by now.
        if (directory && ::fsync(directory.get()) != 0 && errno != EINVAL) return errno;
    }
    return 0;
}

}  // namespace platform
