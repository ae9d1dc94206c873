// The command line: the service marker and the application-mode options.
#include "server/control/ServerMain.h"
#include "server/control/ServiceMode.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace sorvane {
namespace {

// Checks two readings of the same argument list: whether it ends in the service marker, and which
// options it sets. Each table row becomes a test of its own. The test body puts a program name in
// front of the row's arguments, since both functions take the full list, and compares the result
// with the row. A last test checks the status text, where a check point shows up for the pending
// states but not for the others tried.
struct MarkerCase {
    const char* name;
    std::vector<std::string> arguments;   // after the program name
    bool serviceMode;
};

class ServiceMarkerTest : public ::testing::TestWithParam<MarkerCase> {};

TEST_P(ServiceMarkerTest, LastTwoArgumentsDecideTheRunMode) {
    std::vector<std::string> line{"pelorin"};
    line.insert(line.end(), GetParam().arguments.begin(), GetParam().arguments.end());
    EXPECT_EQ(HasServiceMarker(line), GetParam().serviceMode);
}

// The rows that expect false miss the marker in different ways: letter case, a trailing blank, a
// missing argument, or something after it. "01" fails too, so the comparison is of text and not of
// numbers.
INSTANTIATE_TEST_SUITE_P(
    Rows, ServiceMarkerTest,
    ::testing::Values(MarkerCase{"Marker", {"1", "Serv"}, true},
                      MarkerCase{"MarkerAfterOptions", {"/x", "4", "1", "Serv"}, true},
                      MarkerCase{"LowerCase", {"1", "serv"}, false},
                      MarkerCase{"TrailingBlank", {"1", "Serv "}, false},
                      MarkerCase{"OtherNumber", {"01", "Serv"}, false},
                      MarkerCase{"ServAlone", {"Serv"}, false},
                      MarkerCase{"MarkerNotLast", {"1", "Serv", "/r"}, false},
                      MarkerCase{"Nothing", {}, false}),
    [](const auto& info) { return std::string(info.param.name); });

struct OptionCase {
    const char* name;
    std::vector<std::string> arguments;
    bool reverseDNS;
    bool debugMaskGiven;
    std::uint32_t debugMask;
    std::vector<std::string> libraries;
};

class CommandLineOptionsTest : public ::testing::TestWithParam<OptionCase> {};

TEST_P(CommandLineOptionsTest, OptionsAreJudgedByTheirSecondCharacter) {
    std::vector<std::string> line{"pelorin"};
    line.insert(line.end(), GetParam().arguments.begin(), GetParam().arguments.end());
    CommandLineOptions options = ParseCommandLineOptions(line);
    EXPECT_EQ(options.reverseDNS, GetParam().reverseDNS);
    EXPECT_EQ(options.debugMaskGiven, GetParam().debugMaskGiven);
    // Rows without a mask hold 0 as a filler, so the value is compared only when one was given.
    if (GetParam().debugMaskGiven) {
        EXPECT_EQ(options.debugMask, GetParam().debugMask);
    }
    EXPECT_EQ(options.libraries, GetParam().libraries);
}

// The mask is read with its C prefix: "0x2000" is hexadecimal, "010" is octal and gives 8, "12" is
// decimal. An /x at the end has no value, so no mask counts as given, yet the /r before it stands.
// "-xyz" counts as -x and takes 0x40 as its value.
INSTANTIATE_TEST_SUITE_P(
    Rows, CommandLineOptionsTest,
    ::testing::Values(
        OptionCase{"None", {}, false, false, 0, {}},
        OptionCase{"DebugMaskAndReverseDns", {"/x", "0x2000", "/r"}, true, true, 0x2000, {}},
        OptionCase{"DashForms", {"-x", "12", "-r"}, true, true, 12, {}},
        OptionCase{"OctalMask", {"/x", "010"}, false, true, 8, {}},
        OptionCase{"XAtTheEndEndsParsing", {"/r", "/x"}, true, false, 0, {}},
        OptionCase{"UpperCaseIsNoOption", {"/X", "5", "/R"}, false, false, 0, {}},
        OptionCase{"RestOfTheTokenIsIgnored", {"/reverse", "-xyz", "0x40"}, true, true, 0x40, {}},
        OptionCase{"Libraries", {"/l", "liba.so", "-l", "libb.so", "/r"}, true, false, 0,
                   {"liba.so", "libb.so"}},
        OptionCase{"LibraryAtTheEndIsSkipped", {"/l"}, false, false, 0, {}},
        OptionCase{"PlainTokensAreSkipped", {"hello", "1", "Serv"}, false, false, 0, {}},
        OptionCase{"SlashAlone", {"/", "-"}, false, false, 0, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ServiceStatusTextTest, PendingStatesCarryTheirCheckPoint) {
    EXPECT_EQ(ServiceStatusText(SERVICE_START_PENDING, 3), "SERVICE_START_PENDING (check point 3)");
    EXPECT_EQ(ServiceStatusText(SERVICE_STOP_PENDING, 2), "SERVICE_STOP_PENDING (check point 2)");
    // The 9 is passed on purpose: a state that is not pending must drop it.
    EXPECT_EQ(ServiceStatusText(SERVICE_RUNNING, 9), "SERVICE_RUNNING");
    EXPECT_EQ(ServiceStatusText(SERVICE_PAUSED, 0), "SERVICE_PAUSED");
}

}  // namespace
}  // namespace sorvane
