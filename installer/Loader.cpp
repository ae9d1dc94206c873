// The installation loader's decisions and copies.
#include "installer/Loader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "installer/LoaderStrings.h"
#include "platform/FileWrite.h"
#include "platform/UniqueFd.h"
#include "platform/process/ChildProcess.h"

namespace installer {
namespace {

// Bytes asked for in one read: 65528, eight short of 64 KiB.
constexpr std::size_t kCopyChunk = 0xFFF8;
constexpr const char* kSetup32 = "setup32.ldx";
constexpr const char* kSetup16 = "setup16.ldx";
constexpr const char* kSetupDel = "setupdel.ldx";
constexpr const char* kHelp = "install.hlp";
constexpr const char* kSetupTarget = "setupld";
constexpr const char* kSetupDelTarget = "setupdel";

// The size test keeps the root folder "/" from becoming an empty path. One slash at most is taken
// off, so "/tmp//" becomes "/tmp/".
std::string WithoutTrailingSlash(std::string path) {
    if (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

std::uint64_t FreeKiBOf(const std::string& path) {
    // A folder still to be made is measured where it will be made.
    std::filesystem::path at(path);
    // Climbs until statvfs succeeds: for "/a/b/c" with only "/a" present, the third try measures
    // "/a". A relative name without a parent, or a root that cannot be measured, ends the climb
    // with 0, which callers treat as too little space. The blocks counted are those open to
    // unprivileged users, so 1000 free blocks of 4096 bytes give 4000 KiB.
    while (true) {
        struct statvfs info {};
        if (::statvfs(at.c_str(), &info) == 0)
            return static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize / 1024;
        if (!at.has_parent_path() || at.parent_path() == at) return 0;
        at = at.parent_path();
    }
}

// Copies the setup program (which decides), then the clean-up program and, when asked,
// the help file.
LoaderOutcome CopyInto(const std::string& folder, const std::string& distribution, const std::string& setupSource,
                       bool withHelp) {
    LoaderOutcome outcome;
    int error = 0;
    const std::string source = distribution + "/" + setupSource;
    if (!CopyLoaderFile(source, folder + "/" + kSetupTarget, error)) {
        outcome.messageId = strings::kCopyFailedId;
        outcome.message = FormatMessage(strings::kCopyFailed, source);
        return outcome;
    }
    // Results are ignored on purpose of the flow: without these two files the outcome is still ok,
    // and the error number is not read again.
    CopyLoaderFile(distribution + "/" + kSetupDel, folder + "/" + kSetupDelTarget, error);
    if (withHelp) CopyLoaderFile(distribution + "/" + kHelp, folder + "/" + kHelp, error);
    outcome.ok = true;
    outcome.loadPath = folder;
    return outcome;
}

}  // namespace

LoaderSystem DefaultLoaderSystem() {
    LoaderSystem system;
    system.getEnv = [](const char* name) -> std::optional<std::string> {
        const char* value = std::getenv(name);
        if (!value) return std::nullopt;
        return std::string(value);
    };
    system.isUsableDir = [](const std::string& dir) {
        struct stat info {};
        return ::stat(dir.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && ::access(dir.c_str(), X_OK) == 0;
    };
    system.freeKiB = FreeKiBOf;
    system.exists = [](const std::string& path) { return ::access(path.c_str(), F_OK) == 0; };
    system.makeFolders = [](const std::string& dir) {
        std::error_code error;
        // The return value of create_directories is not used because it is false for a folder that
        // already exists. The error code and the stat afterwards decide instead.
        std::filesystem::create_directories(dir, error);
        struct stat info {};
        return !error && ::stat(dir.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
    };
    return system;
}

std::string PlatformText(const WindowsVersion& version) {
    char text[32];
    // The minor number sits in the high byte, so for major 3 the limit 13055 falls between minor
    // 50 and 51: 3.50 gives 12803 and reads "Win 3.50", while 3.51 gives 13059 and reads "Win95
    // 3.51". SetupSource relies on the "WinNT" and "Win95" prefixes, so changing these texts
    // changes which setup program is copied.
    const unsigned word = version.major | (version.minor << 8);
    if (version.winNT) {
        std::snprintf(text, sizeof text, "WinNT ?.?");
    } else if (version.major > 3 || word > 13055) {
        std::snprintf(text, sizeof text, "Win95 %u.%u", version.major, version.minor);
    } else {
        std::snprintf(text, sizeof text, "Win %u.%u", version.major, version.minor);
    }
    return text;
}

bool DistributionFolder(const std::string& programPath, std::string& folder) {
    const std::size_t slash = programPath.rfind('/');
    if (slash == std::string::npos) {
        folder.clear();
        return false;
    }
    // "/mnt/cd/install" gives "/mnt/cd". A program directly under the root gives an empty folder
    // and still returns true; callers add "/" before a file name, so the paths still come out
    // right.
    folder = programPath.substr(0, slash);
    return true;
}

std::optional<std::string> ChooseLoadPath(const LoaderSystem& system) {
    for (const char* name : {"TEMP", "TMP"}) {
        const std::optional<std::string> value = system.getEnv(name);
        if (!value || value->empty()) continue;
        const std::string path = WithoutTrailingSlash(*value);
        // The folder test has to come first, since the default freeKiB measures a parent when the
        // folder is missing. Free space must exceed kRequiredKiB; an equal amount fails. An
        // unsuitable TEMP passes the choice on to TMP, then to kLastCandidate.
        if (system.isUsableDir(path) && system.freeKiB(path) > kRequiredKiB) return path;
    }
    if (system.isUsableDir(kLastCandidate) && system.freeKiB(kLastCandidate) > kRequiredKiB) return kLastCandidate;
    return std::nullopt;
}

std::string SetupSource(const LoaderSystem& system, const std::string& distribution, const WindowsVersion& version) {
    const std::string platform = PlatformText(version);
    const bool thirtyTwoBit = platform.rfind("WinNT", 0) == 0 || platform.rfind("Win95", 0) == 0;
    // The 32-bit program is chosen only when the distribution holds it; otherwise even a 32-bit
    // platform gets kSetup16, whose presence is first tested by the copy.
    return thirtyTwoBit && system.exists(distribution + "/" + kSetup32) ? kSetup32 : kSetup16;
}

// Copies contents and permission bits, overwriting an existing target. On failure it returns false
// with an errno value in error, and a partly written target stays behind.
bool CopyLoaderFile(const std::string& source, const std::string& target, int& error) {
    platform::UniqueFd from(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat info {};
    if (!from || ::fstat(from.get(), &info) != 0) {
        error = errno;
        return false;
    }
    const mode_t mode = info.st_mode & 07777;
    platform::UniqueFd to(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
    if (!to) {
        error = errno;
        return false;
    }
    std::vector<char> buffer(kCopyChunk);
    while (true) {
        const ssize_t got = ::read(from.get(), buffer.data(), buffer.size());
        // A read interrupted by a signal has moved no data and is simply repeated.
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            error = errno;
            return false;
        }
        if (got > 0) {
            error = platform::WriteAll(to.get(), buffer.data(), static_cast<std::size_t>(got));
            if (error != 0) return false;
        }
        if (got == 0) break;
    }
    // The mode is set again because open applies the umask and leaves an existing file's mode
    // alone. Closing by hand brings out write errors reported only at close, and release keeps the
    // destructor from closing the descriptor twice.
    if (::fchmod(to.get(), mode) != 0 || ::close(to.release()) != 0) {
        error = errno;
        return false;
    }
    return true;
}

LoaderOutcome LoadInto(const LoaderSystem& system, const std::string& distribution, const WindowsVersion& version) {
    const std::optional<std::string> loadPath = ChooseLoadPath(system);
    // An empty outcome is not ok and has no message, which sends RunInstallLoader straight to the
    // retry dialog.
    if (!loadPath) return {};
    return CopyInto(*loadPath, distribution, SetupSource(system, distribution, version), true);
}

LoaderOutcome RetryInto(const LoaderSystem& system, const std::string& typed, const std::string& distribution,
                        const WindowsVersion& version) {
    LoaderOutcome outcome;
    // A typed load path is a full path: Linux has no drive letters to begin one.
    if (typed.size() < 2 || typed[0] != '/') {
        outcome.messageId = strings::kInvalidPathId;
        outcome.message = FormatMessage(strings::kInvalidPath, typed);
        return outcome;
    }
    // Space is checked before folders are made, so a path refused here leaves no new folders
    // behind. The typed path may not exist yet; FreeKiBOf then measures its nearest measurable
    // parent.
    if (system.freeKiB(typed) <= kRequiredKiB) {
        outcome.messageId = strings::kNoSpaceId;
        outcome.message = FormatMessage(strings::kNoSpace, typed);
        return outcome;
    }
    const std::string folder = WithoutTrailingSlash(typed);
    if (!system.makeFolders(folder)) {
        outcome.messageId = strings::kCannotCopyToId;
        outcome.message = FormatMessage(strings::kCannotCopyTo, typed);
        return outcome;
    }
    // The setup program that fits the running system, as the loading chooses it.
    return CopyInto(folder, distribution, SetupSource(system, distribution, version), false);
}

std::vector<std::string> SetupCommand(const std::string& loadPath, const std::string& distribution) {
    // The first element is the program itself, which RunInstallLoader also names in its message
    // when the start fails.
    return {loadPath + "/" + kSetupTarget, "/P", distribution};
}

long StartSetup(const std::string& loadPath, const std::string& distribution) {
    platform::SpawnOptions options;
    options.argv = SetupCommand(loadPath, distribution);
    options.workingDirectory = loadPath;
    options.inheritStdio = true;
    platform::ChildProcess child;
    const long result = platform::ChildProcess::Spawn(options, child);
    // Detaching comes only after a successful spawn and before child goes out of scope, as the
    // loader does not wait for the setup program.
    if (result == 0) child.Detach();
    return result;
}

std::string FormatMessage(const char* format, const std::string& insert) {
    std::string text(format);
    const std::size_t at = text.find("%1");
    // Replaces the first "%1" only and does not scan the inserted text, so a path that contains
    // "%1" appears unchanged. A format without the mark is returned as it is.
    if (at != std::string::npos) text.replace(at, 2, insert);
    return text;
}

}  // namespace installer
