// The installation loader's decisions: the load path (TEMP, TMP, then /var/tmp, with
// more than 300 KB free), the setup program that fits the running system, the copies,
// the checks of a path typed into the retry dialog, and the setup program's start.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace installer {

// The free space a load path's file system must exceed, in KB (string 14).
inline constexpr std::uint64_t kRequiredKiB = 300;
inline constexpr const char* kLastCandidate = "/var/tmp";  // the "Windows directory"

// The system as the loader sees it; the defaults are the real calls, tests replace them.
struct LoaderSystem {
    std::function<std::optional<std::string>(const char* name)> getEnv;
    std::function<bool(const std::string& dir)> isUsableDir;       // a folder one can enter
    std::function<std::uint64_t(const std::string& path)> freeKiB;  // 0 when unknown
    std::function<bool(const std::string& path)> exists;
    // Makes the folder and every missing one on its way; false when it cannot.
    std::function<bool(const std::string& dir)> makeFolders;
};
LoaderSystem DefaultLoaderSystem();

// The version the loader runs on. Linux counts as Windows NT.
struct WindowsVersion {
    bool winNT = true;
    unsigned major = 4;
    unsigned minor = 0;
};

// "WinNT ?.?", "Win95 4.0" (a major version above 3, or 3.51 and later), "Win 3.10".
std::string PlatformText(const WindowsVersion& version);

// The folder of the running program: the part before the last "/"; false when there
// is none.
bool DistributionFolder(const std::string& programPath, std::string& folder);

// The first candidate (TEMP, TMP, /var/tmp) that is a usable folder with more than
// kRequiredKiB free; a trailing "/" is removed first. Nothing when none is.
std::optional<std::string> ChooseLoadPath(const LoaderSystem& system);

// The setup program to copy: setup32.ldx when it is in the distribution folder and the
// platform is Windows NT or 95, else setup16.ldx.
std::string SetupSource(const LoaderSystem& system, const std::string& distribution, const WindowsVersion& version);

// Copies `source` to `target` in chunks of 65,528 bytes, unchanged, with the source's
// permission bits; false with errno's value in `error` when it fails.
bool CopyLoaderFile(const std::string& source, const std::string& target, int& error);

// What a loading or a retry ended with: the folder the setup program is in, or the id
// and text of the message to show.
struct LoaderOutcome {
    bool ok = false;
    std::string loadPath;
    int messageId = 0;
    std::string message;  // the text with its %1 filled
};

// The loading: chooses the load path and copies setupld, setupdel and install.hlp into
// it; only the setup program's copy decides.
LoaderOutcome LoadInto(const LoaderSystem& system, const std::string& distribution, const WindowsVersion& version);

// The retry dialog's checks of a typed path, then the copies into it.
LoaderOutcome RetryInto(const LoaderSystem& system, const std::string& typed, const std::string& distribution,
                        const WindowsVersion& version);

// The setup program's argument vector: <load path>/setupld /P <distribution folder>.
std::vector<std::string> SetupCommand(const std::string& loadPath, const std::string& distribution);

// Starts it and lets it run on; a Win32 error code, 0 when started.
long StartSetup(const std::string& loadPath, const std::string& distribution);

// `format` with its "%1" replaced by `insert`.
std::string FormatMessage(const char* format, const std::string& insert);

}  // namespace installer
