// Files and folders of a home: new files appear whole, existing ones are kept, the
// unit file is replaced, and the spool folder gets its exact mode.
#include "tools/setup/HomeFiles.h"
#include "tools/setup/UnitFile.h"

#include "tools/setup/tests/SetupTestHome.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

namespace setup {
namespace {

// Runs the file and folder helpers against a real scratch folder and checks the result on disk,
// then checks the quoting and filling of the unit file as pure text. ReadAll and ModeOf look at
// the disk independently of the helpers under test, so a wrong outcome code and a wrong file show
// up separately. ReadAll opens in binary and copies the whole buffer, so NUL bytes survive into
// the comparison.
std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

mode_t ModeOf(const std::string& path) {
    struct stat info {};
    // A failed stat gives 0, which differs from the modes expected here, so a missing file fails
    // the comparison. The mask drops the file type bits and keeps the permission, set-id and
    // sticky bits.
    if (::stat(path.c_str(), &info) != 0) return 0;
    return info.st_mode & 07777;
}

class HomeFilesTest : public testing::ScratchFolder {};

TEST_F(HomeFilesTest, NewFileIsWrittenWithItsMode) {
    FileOutcome outcome{};
    std::string error;
    const std::string path = folder + "/hello.cgi";
    // The length is given because the text holds a NUL: 10 characters up to the line feed, the NUL
    // and the x make 12. Without it the string would end at the NUL.
    ASSERT_TRUE(InstallNewFile(path, std::string("#!/bin/sh\n\0x", 12), 0755, outcome, error)) << error;
    EXPECT_EQ(outcome, FileOutcome::Created);
    EXPECT_EQ(ReadAll(path), std::string("#!/bin/sh\n\0x", 12));
    EXPECT_EQ(ModeOf(path), 0755u);
    // No temporary file stays behind.
    int entries = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder)) ++entries;
    EXPECT_EQ(entries, 1);
}

TEST_F(HomeFilesTest, ExistingFileIsKeptAsItIs) {
    const std::string path = folder + "/index.html";
    // The unnamed stream is destroyed at the end of this statement, so the text is flushed and the
    // file closed before the call below looks at it.
    std::ofstream(path) << "my own page";
    FileOutcome outcome{};
    std::string error;
    ASSERT_TRUE(InstallNewFile(path, "sample page", 0644, outcome, error)) << error;
    EXPECT_EQ(outcome, FileOutcome::Kept);
    EXPECT_EQ(ReadAll(path), "my own page");
}

TEST_F(HomeFilesTest, ReplaceOverwritesAndSaysSo) {
    const std::string path = folder + "/pelorin.service";
    FileOutcome outcome{};
    std::string error;
    ASSERT_TRUE(ReplaceFile(path, "first", 0644, outcome, error)) << error;
    EXPECT_EQ(outcome, FileOutcome::Created);
    ASSERT_TRUE(ReplaceFile(path, "second", 0644, outcome, error)) << error;
    EXPECT_EQ(outcome, FileOutcome::Replaced);
    EXPECT_EQ(ReadAll(path), "second");
}

TEST_F(HomeFilesTest, FileInAMissingFolderFailsWithTheReason) {
    FileOutcome outcome{};
    std::string error;
    EXPECT_FALSE(InstallNewFile(folder + "/missing/file", "x", 0644, outcome, error));
    EXPECT_NE(error.find(folder + "/missing"), std::string::npos) << error;
}

TEST_F(HomeFilesTest, FoldersAreMadeWithTheirParentsAndExactModeWhenAsked) {
    FileOutcome outcome{};
    std::string error;
    const std::string spool = folder + "/a/b/spool";
    ASSERT_TRUE(MakeFolder(spool, 0700, true, outcome, error)) << error;
    EXPECT_EQ(outcome, FileOutcome::Created);
    EXPECT_EQ(ModeOf(spool), 0700u);

    // Loosens the mode from outside: the second call must bring 0700 back although it reports the
    // folder as Kept.
    ASSERT_EQ(::chmod(spool.c_str(), 0777), 0);
    ASSERT_TRUE(MakeFolder(spool, 0700, true, outcome, error)) << error;
    EXPECT_EQ(outcome, FileOutcome::Kept);
    EXPECT_EQ(ModeOf(spool), 0700u);
}

TEST_F(HomeFilesTest, AFileInTheWayOfAFolderIsNamed) {
    const std::string path = folder + "/logs";
    std::ofstream(path) << "not a folder";
    FileOutcome outcome{};
    std::string error;
    EXPECT_FALSE(MakeFolder(path, 0755, false, outcome, error));
    EXPECT_EQ(error, path + " exists and is not a folder");
}

struct QuoteCase {
    const char* name;
    const char* word;
    const char* quoted;
};

class SystemdQuoteTest : public ::testing::TestWithParam<QuoteCase> {};

TEST_P(SystemdQuoteTest, QuotesOnlyWhatSystemdWouldSplitOrExpand) {
    EXPECT_EQ(SystemdQuote(GetParam().word), GetParam().quoted);
}

const QuoteCase kQuoteCases[] = {
    {"PlainPath", "/opt/pelorin/bin/pelorin", "/opt/pelorin/bin/pelorin"},
    {"Blank", "/opt/my server/pelorin", "\"/opt/my server/pelorin\""},
    {"Percent", "/srv/100%/pelorin", "/srv/100%%/pelorin"},
    {"QuoteAndBackslash", "/a\"b\\c", "\"/a\\\"b\\\\c\""},
    {"Semicolon", "/a;b", "\"/a;b\""},
};

// The name field becomes the test's suffix, because the paths hold characters that GoogleTest does
// not allow in test names.
INSTANTIATE_TEST_SUITE_P(Words, SystemdQuoteTest, ::testing::ValuesIn(kQuoteCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(UnitFile, FillsTheTemplate) {
    // @EXEC_START@ stands twice to prove that more than the first match is replaced. The blank in
    // the image path brings quotes, while the percent sign in the home is only doubled.
    const std::string unit = BuildUnitFile("E=@ENVIRONMENT@\nW=@WORKING_DIRECTORY@\nX=@EXEC_START@\nX2=@EXEC_START@\n",
                                           "/opt/p 1/pelorin", "/srv/home%", "/srv/home%/spool");
    EXPECT_EQ(unit,
              "E=PELORIN_HOME=/srv/home%%\nW=/srv/home%%/spool\nX=\"/opt/p 1/pelorin\" 1 Serv\n"
              "X2=\"/opt/p 1/pelorin\" 1 Serv\n");
}

}  // namespace
}  // namespace setup
