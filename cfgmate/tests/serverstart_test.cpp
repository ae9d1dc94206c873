// Starting the server program in the application installation, and splitting the
// service start command.
#include "cfgmate/ServerStart.h"
#include "cfgmate/tests/CfgmateTestSupport.h"

#include <sys/stat.h>

namespace cfgmate {
namespace {

using namespace testing;

// Tests how a start command is broken into words and where StartServerProgram looks for the
// program. The first part is a plain table. The start tests put a small shell script named like
// the server into a directory and poll for the marker file it writes, because the started program
// runs at its own pace beside the test. Two of them change PATH for the whole process and restore
// it before checking the result.
struct SplitCase {
    const char* name;
    const char* command;
    std::vector<std::string> words;
};

class SplitCommand : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitCommand, Words) {
    EXPECT_EQ(SplitCommandLine(GetParam().command), GetParam().words);
}

// Blanks and tabs separate words, and a run of them counts as one. Shell characters get no special
// meaning: "$(id);rm" stays one word.
INSTANTIATE_TEST_SUITE_P(
    Commands, SplitCommand,
    ::testing::Values(
        SplitCase{"Default", "systemctl start pelorin.service", {"systemctl", "start", "pelorin.service"}},
        SplitCase{"RunsOfBlanks", "  a \t b   c ", {"a", "b", "c"}},
        SplitCase{"ShellTextStaysLiteral", "echo $(id);rm", {"echo", "$(id);rm"}},
        SplitCase{"Empty", "", {}}),
    [](const auto& info) { return std::string(info.param.name); });

class ServerProgram : public ConfigHome {
protected:
    // A stand-in server that notes its working directory and arguments.
    void WriteStandIn(const std::string& dir) {
        std::filesystem::create_directories(dir);
        std::string script = dir + "/pelorin";
        // $(pwd) and $# are worked out by the script when it runs, so the marker shows the
        // directory and argument count the program was really started with.
        std::ofstream(script) << "#!/bin/sh\necho \"$(pwd) $#\" > \"" << Marker() << "\"\n";
        ::chmod(script.c_str(), 0755);
    }
    std::string Marker() const { return home + "/server-ran.txt"; }
    // A file that is missing or not yet written reads as an empty string, which is what the tests
    // wait on.
    std::string MarkerText() const {
        std::ifstream in(Marker());
        std::string line;
        std::getline(in, line);
        return line;
    }
};

TEST_F(ServerProgram, StartsTheProgramBesideTheCaller) {
    WriteStandIn(home + "/bin");
    std::string cwd = std::filesystem::current_path().string();
    ASSERT_EQ(StartServerProgram(home + "/bin"), RM_OK);
    ASSERT_TRUE(WaitUntil([&] { return !MarkerText().empty(); }));
    EXPECT_EQ(MarkerText(), cwd + " 0");   // the caller's directory, no arguments
}

TEST_F(ServerProgram, FallsBackToPath) {
    WriteStandIn(home + "/on-path");
    std::string oldPath = std::getenv("PATH") ? std::getenv("PATH") : "";
    setenv("PATH", (home + "/on-path:" + oldPath).c_str(), 1);
    // This directory was not created, so the program can only be found through PATH.
    std::int32_t rc = StartServerProgram(home + "/empty");
    // Restored before the ASSERT, which leaves the test at once when it fails and would carry the
    // changed PATH into later tests.
    setenv("PATH", oldPath.c_str(), 1);
    ASSERT_EQ(rc, RM_OK);
    EXPECT_TRUE(WaitUntil([&] { return !MarkerText().empty(); }));
}

TEST_F(ServerProgram, MissingProgramIsGeneric) {
    std::string oldPath = std::getenv("PATH") ? std::getenv("PATH") : "";
    std::filesystem::create_directories(home + "/nothing");
    // PATH names just the empty directory, so the program is in neither place.
    setenv("PATH", (home + "/nothing").c_str(), 1);
    std::int32_t rc = StartServerProgram(home + "/nothing");
    setenv("PATH", oldPath.c_str(), 1);
    EXPECT_EQ(rc, RM_ERR_GENERIC);
}

}  // namespace
}  // namespace cfgmate
