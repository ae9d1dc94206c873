// Spool bases: a base of which a file is in the folder is never claimed, however the
// file got there, and a base comes free again once its run has ended.
#include "server/ext/CgiSpool.h"

#include "platform/testsupport/TestHome.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace sorvane {
namespace {

class SpoolFolder : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(folder) << "no test folder"; }

    void Leave(unsigned number, const char* extension) {
        char name[32];
        std::snprintf(name, sizeof name, "/KS%04X%s", number, extension);
        platform::UniqueFd fd(::open((dir + name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        ASSERT_TRUE(fd) << name;
    }

    platform::testsupport::TestFolder folder{"spool"};
    const std::string& dir = folder.path();
};

TEST_F(SpoolFolder, BaseWithAFileLeftInTheFolderIsNeverClaimed) {
    // Every base but one has a file left by an earlier server: an output file, a
    // profile, an external field file; the free one is the only one to take.
    const char* extensions[] = {".out", ".ini", ".000", ".acc", ".bat", ".tmp"};
    for (unsigned number = 1; number < 0x10000; ++number) {
        if (number != 0x1234) Leave(number, extensions[number % 6]);
    }
    SpoolFiles files;
    ASSERT_EQ(CreateSpoolFiles(dir, files), 0);
    EXPECT_EQ(files.base, dir + "/KS1234");
    EXPECT_EQ(files.contentFile, dir + "/KS1234.tmp");
    struct stat status {};
    ASSERT_EQ(::stat(files.contentFile.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);

    // While its run holds it, no other run gets it; none is left.
    SpoolFiles second;
    EXPECT_EQ(CreateSpoolFiles(dir, second), EEXIST);

    // Once the run has ended and its files are gone, it is free again.
    ASSERT_EQ(::unlink(files.contentFile.c_str()), 0);
    ReleaseSpoolBase(files, false);
    ASSERT_EQ(CreateSpoolFiles(dir, second), 0);
    EXPECT_EQ(second.base, dir + "/KS1234");
    ReleaseSpoolBase(second, true);

    // Files cleared away by the administrator free their bases again.
    ASSERT_TRUE(std::filesystem::remove(dir + "/KS0007.ini"));   // extensions[7 % 6]
    SpoolFiles third;
    ASSERT_EQ(CreateSpoolFiles(dir, third), 0);
    EXPECT_EQ(third.base, dir + "/KS0007");
    ReleaseSpoolBase(third, true);
}

TEST_F(SpoolFolder, AcceptFileCanClaimTheBase) {
    SpoolFiles files;
    ASSERT_EQ(CreateSpoolFiles(dir, files, kSpoolAccept), 0);
    struct stat status {};
    ASSERT_EQ(::stat(files.acceptFile.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    EXPECT_EQ(status.st_size, 0);
    EXPECT_NE(::stat(files.contentFile.c_str(), &status), 0);
    {
        // The run's removals take the accept file it made and nothing more.
        const std::uint16_t externalFiles = 0;
        SpoolRun run(false, externalFiles);
        run.files = files;
        run.made = kSpoolAccept;
    }
    EXPECT_TRUE(std::filesystem::is_empty(dir));
}

}  // namespace
}  // namespace sorvane
