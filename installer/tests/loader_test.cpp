// The installation loader's choices (load path, setup program, retry checks) by table,
// and its copies and the setup program's start on real files.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <thread>

#include "installer/Loader.h"
#include "installer/LoaderStrings.h"
#include "platform/testsupport/TestHome.h"

namespace installer {
namespace {

namespace fs = std::filesystem;

// A system of named folders with their free space, and variables.
struct FakeSystem {
    // A variable not listed here counts as unset.
    std::map<std::string, std::string> env;
    // A folder not listed is unusable and has 0 KB free.
    std::map<std::string, std::uint64_t> folders;  // folder: free KB
    std::vector<std::string> files;

    // The functions capture `this`, so the FakeSystem must outlive the LoaderSystem it returns and
    // must not be moved meanwhile. Changes made to its maps afterwards are still seen.
    LoaderSystem Get() const {
        LoaderSystem system;
        system.getEnv = [this](const char* name) -> std::optional<std::string> {
            auto found = env.find(name);
            if (found == env.end()) return std::nullopt;
            return found->second;
        };
        system.isUsableDir = [this](const std::string& dir) { return folders.count(dir) > 0; };
        system.freeKiB = [this](const std::string& path) -> std::uint64_t {
            auto found = folders.find(path);
            return found == folders.end() ? 0 : found->second;
        };
        system.exists = [this](const std::string& path) {
            return std::find(files.begin(), files.end(), path) != files.end();
        };
        // Refuses every folder, so a retry on this system creates none on the real disk.
        system.makeFolders = [](const std::string&) { return false; };
        return system;
    }
};

// One row: the variables and folders of a system, and the load path expected from it, or nothing
// when no candidate fits. The name becomes part of the test's name, so it must be unique and hold
// only letters, digits and underscores.
struct LoadPathCase {
    const char* name;
    FakeSystem system;
    std::optional<std::string> chosen;
};

class ChooseLoadPathTest : public testing::TestWithParam<LoadPathCase> {};

TEST_P(ChooseLoadPathTest, TakesTheFirstFolderWithRoom) {
    EXPECT_EQ(ChooseLoadPath(GetParam().system.Get()), GetParam().chosen);
}

// The braces of each row give env, folders and files in that order. In the first row "/gone" is
// not a folder, so TMP's "/tmp2" wins with 1024 KB although "/var/tmp" has 9999: the order
// decides, not the size. The limit itself is refused, so 300 KB fails and 301 passes.
INSTANTIATE_TEST_SUITE_P(
    Candidates, ChooseLoadPathTest,
    testing::Values(
        LoadPathCase{"TempMissingTmpWithRoom", {{{"TEMP", "/gone"}, {"TMP", "/tmp2"}}, {{"/tmp2", 1024}, {"/var/tmp", 9999}}, {}},
                     "/tmp2"},
        LoadPathCase{"TempFirst", {{{"TEMP", "/t"}, {"TMP", "/tmp2"}}, {{"/t", 301}, {"/tmp2", 1024}}, {}}, "/t"},
        LoadPathCase{"ExactlyTheRequiredIsRefused", {{{"TEMP", "/t"}}, {{"/t", 300}, {"/var/tmp", 301}}, {}}, "/var/tmp"},
        LoadPathCase{"TrailingSlashRemoved", {{{"TEMP", "/t/"}}, {{"/t", 5000}}, {}}, "/t"},
        LoadPathCase{"UnknownFreeSpaceIsNone", {{{"TMP", "/t"}}, {{"/t", 0}, {"/var/tmp", 400}}, {}}, "/var/tmp"},
        LoadPathCase{"NeitherVariableSet", {{}, {{"/var/tmp", 400}}, {}}, "/var/tmp"},
        LoadPathCase{"NoFolderHasRoom", {{{"TEMP", "/t"}, {"TMP", "/u"}}, {{"/t", 300}, {"/u", 12}, {"/var/tmp", 300}}, {}},
                     std::nullopt}),
    [](const testing::TestParamInfo<LoadPathCase>& info) { return std::string(info.param.name); });

// One row: a version and whether setup32.ldx is present, with the platform text and setup program
// expected for them.
struct SetupCase {
    const char* name;
    WindowsVersion version;
    bool setup32There;
    const char* platform;
    const char* source;
};

class SetupSourceTest : public testing::TestWithParam<SetupCase> {};

TEST_P(SetupSourceTest, FitsTheRunningSystem) {
    FakeSystem fake;
    // Only setup32.ldx is ever listed. setup16.ldx is expected by name even though the fake system
    // has no such file, so the fallback is not checked for existence.
    if (GetParam().setup32There) fake.files.push_back("/dist/setup32.ldx");
    EXPECT_EQ(PlatformText(GetParam().version), GetParam().platform);
    EXPECT_EQ(SetupSource(fake.Get(), "/dist", GetParam().version), GetParam().source);
}

// The version braces give winNT, major and minor. With winNT false, 3.51 already counts as Win95
// and takes setup32.ldx, while 3.10 gets setup16.ldx although setup32.ldx is there.
INSTANTIATE_TEST_SUITE_P(
    Versions, SetupSourceTest,
    testing::Values(SetupCase{"WindowsNT", {true, 4, 0}, true, "WinNT ?.?", "setup32.ldx"},
                    SetupCase{"WindowsNTWithout32BitSetup", {true, 4, 0}, false, "WinNT ?.?", "setup16.ldx"},
                    SetupCase{"Windows95", {false, 4, 0}, true, "Win95 4.0", "setup32.ldx"},
                    SetupCase{"Windows351", {false, 3, 51}, true, "Win95 3.51", "setup32.ldx"},
                    SetupCase{"Windows31", {false, 3, 10}, true, "Win 3.10", "setup16.ldx"}),
    [](const testing::TestParamInfo<SetupCase>& info) { return std::string(info.param.name); });

TEST(DistributionFolder, IsThePartBeforeTheLastSlash) {
    std::string folder;
    EXPECT_TRUE(DistributionFolder("/media/cdrom/install", folder));
    EXPECT_EQ(folder, "/media/cdrom");
    EXPECT_FALSE(DistributionFolder("install", folder));
    // The failed call must also clear the folder, which still held "/media/cdrom" from the call
    // before.
    EXPECT_EQ(folder, "");
}

// A distribution folder and a scratch area of the test's own.
class LoaderFiles : public testing::Test {
protected:
    void SetUp() override {
        // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs on an
        // empty `base`.
        ASSERT_TRUE(folder) << "no test folder";
        base = folder.path();
        dist = base / "dist";
        fs::create_directories(dist);
        // The stand-in setup program notes its arguments and folder.
        Write(dist / "setup32.ldx", "#!/bin/sh\nprintf '%s|%s' \"$PWD\" \"$*\" > \"$PWD/ran.tmp\"\nmv \"$PWD/ran.tmp\" \"$PWD/ran\"\n", 0755);
        // The sources have different contents, so a copy shows which one it came from.
        Write(dist / "setup16.ldx", "sixteen", 0755);
        Write(dist / "setupdel.ldx", "cleanup", 0755);
        Write(dist / "install.hlp", "help", 0644);
    }

    static void Write(const fs::path& path, const std::string& bytes, int mode) {
        // The temporary stream closes at the end of this statement, so the bytes are on file
        // before the mode changes.
        std::ofstream(path, std::ios::binary) << bytes;
        // Sets the exact mode whatever the umask is; the values of fs::perms are the POSIX bits,
        // so an octal number can be cast.
        fs::permissions(path, static_cast<fs::perms>(mode));
    }
    // A file that cannot be opened reads as an empty string, so a missing copy shows up as a
    // failed comparison.
    static std::string Read(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    // The real system with only the environment replaced: TEMP is the given folder and every other
    // variable is unset, so the machine's own settings cannot change the choice.
    LoaderSystem RealWith(const std::string& temp) const {
        LoaderSystem system = DefaultLoaderSystem();
        system.getEnv = [temp](const char* name) -> std::optional<std::string> {
            if (std::string(name) == "TEMP") return temp;
            return std::nullopt;
        };
        return system;
    }

    platform::testsupport::TestFolder folder{"loader"};
    fs::path base;
    fs::path dist;
};

TEST_F(LoaderFiles, CopiesKeepEveryByteAndTheModeInChunks) {
    // 3 * 65,528 + 17 = 196,601 bytes: three full chunks and a short last one, which covers both
    // the chunk borders and the remainder.
    std::string bytes(3 * 65528 + 17, '\0');
    // The fixed seed gives the same bytes on every run.
    std::mt19937 random(11);
    for (char& c : bytes) c = static_cast<char>(random());
    Write(dist / "big.ldx", bytes, 0750);
    int error = 0;
    ASSERT_TRUE(CopyLoaderFile(dist / "big.ldx", base / "big", error)) << error;
    EXPECT_EQ(Read(base / "big"), bytes);
    EXPECT_EQ(fs::status(base / "big").permissions(), static_cast<fs::perms>(0750));
    EXPECT_FALSE(CopyLoaderFile(dist / "none.ldx", base / "none", error));
    EXPECT_EQ(error, ENOENT);
    // A missing source must not leave an empty target behind.
    EXPECT_FALSE(fs::exists(base / "none"));
}

TEST_F(LoaderFiles, LoadingCopiesIntoTempAndStartsTheSetupProgram) {
    fs::create_directories(base / "temp");
    // The added "/" must be gone again from the outcome's load path below. The test needs more
    // than 300 KB free on the real disk.
    const LoaderOutcome outcome = LoadInto(RealWith((base / "temp").string() + "/"), dist, WindowsVersion{});
    ASSERT_TRUE(outcome.ok) << outcome.message;
    EXPECT_EQ(outcome.loadPath, (base / "temp").string());
    EXPECT_EQ(Read(base / "temp" / "setupld"), Read(dist / "setup32.ldx"));
    EXPECT_EQ(Read(base / "temp" / "setupdel"), "cleanup");
    EXPECT_EQ(Read(base / "temp" / "install.hlp"), "help");
    EXPECT_EQ(SetupCommand(outcome.loadPath, dist), (std::vector<std::string>{(base / "temp" / "setupld").string(), "/P",
                                                                              dist.string()}));
    ASSERT_EQ(StartSetup(outcome.loadPath, dist), 0);
    // StartSetup does not wait for the program, so this polls for up to 500 * 20 ms = 10 seconds.
    // The script writes "ran.tmp" and renames it, so "ran" is complete as soon as it exists.
    for (int i = 0; i < 500 && !fs::exists(base / "temp" / "ran"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The part before "|" is the program's working folder, which must be the load path; the rest
    // is its arguments joined by spaces.
    EXPECT_EQ(Read(base / "temp" / "ran"), (base / "temp").string() + "|/P " + dist.string());
}

TEST_F(LoaderFiles, AFailedSetupCopyFailsTheLoadingWithString11) {
    fs::create_directories(base / "temp");
    // Both programs have to go: without setup32.ldx alone, the loading would fall back to
    // setup16.ldx and succeed. The message therefore names setup16.ldx, the last choice.
    fs::remove(dist / "setup32.ldx");
    fs::remove(dist / "setup16.ldx");
    const LoaderOutcome outcome = LoadInto(RealWith((base / "temp").string()), dist, WindowsVersion{});
    EXPECT_FALSE(outcome.ok);
    EXPECT_EQ(outcome.messageId, strings::kCopyFailedId);
    EXPECT_EQ(outcome.message, "Install Loader error copying file " + (dist / "setup16.ldx").string() + ".");
}

struct RetryCase {
    const char* name;
    std::string typed;  // "@" stands for the test's own folder
    int messageId;      // 0: loaded
};

// Joins the real folders of LoaderFiles with the table, so each row starts from a freshly built
// fixture.
class RetryTest : public LoaderFiles, public testing::WithParamInterface<RetryCase> {};

TEST_P(RetryTest, ChecksTheTypedPath) {
    Write(base / "a-file", "x", 0644);
    std::string typed = GetParam().typed;
    // "@/new/load/path/" becomes the test folder's path followed by "/new/load/path/".
    if (typed.rfind('@', 0) == 0) typed = base.string() + typed.substr(1);
    LoaderSystem system = DefaultLoaderSystem();
    const LoaderOutcome outcome = RetryInto(system, typed, dist, WindowsVersion{});
    EXPECT_EQ(outcome.messageId, GetParam().messageId) << outcome.message;
    EXPECT_EQ(outcome.ok, GetParam().messageId == 0);
    if (outcome.ok) {
        EXPECT_EQ(Read(fs::path(outcome.loadPath) / "setupld"), Read(dist / "setup32.ldx"));
        EXPECT_TRUE(fs::exists(fs::path(outcome.loadPath) / "setupdel"));
    } else {
        // A refusal must name the path the user typed, whichever message it is.
        EXPECT_NE(outcome.message.find(typed), std::string::npos);
    }
}

// "abc" fails for lacking a full path and not for its length. "@/a-file/load" is a full path, but
// a regular file stands where a folder is needed, so making the folder fails and string 15
// results.
INSTANTIATE_TEST_SUITE_P(
    Typed, RetryTest,
    testing::Values(RetryCase{"TooShort", "a", strings::kInvalidPathId},
                    RetryCase{"NoFullPath", "abc", strings::kInvalidPathId},
                    RetryCase{"NewFolders", "@/new/load/path/", 0},
                    RetryCase{"UnderAFile", "@/a-file/load", strings::kCannotCopyToId}),
    [](const testing::TestParamInfo<RetryCase>& info) { return std::string(info.param.name); });

TEST(Retry, ADriveWithoutRoomGivesString12) {
    FakeSystem fake;
    // Exactly 300 KB is too little for a typed path as well, the same limit as for the automatic
    // candidates.
    fake.folders = {{"/small", 300}};
    const LoaderOutcome outcome = RetryInto(fake.Get(), "/small", "/dist", WindowsVersion{});
    EXPECT_EQ(outcome.messageId, strings::kNoSpaceId);
    EXPECT_EQ(outcome.message,
              "The Install loader has not found enough space on your disk: /small. About 300K is required.");
}

}  // namespace
}  // namespace installer
