// The command line of pelorin-setup: what it accepts and the reason it gives for what
// it refuses.
#include "tools/setup/SetupOptions.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace setup {
namespace {

// One row of the command-line table. The name becomes the last part of the test's name, so it must
// be unique in the table and hold only characters GoogleTest accepts there, such as letters and
// digits.
struct ArgumentCase {
    const char* name;
    std::vector<std::string> args;
    // Matched as a substring of the error, so a row pins the telling words and leaves the rest of
    // the message free to change.
    const char* errorPart;   // null: accepted
};

// GoogleTest finds this through argument-dependent lookup, so it has to stay in the namespace of
// ArgumentCase. Without it, a failing row would be printed as raw bytes instead of its name.
void PrintTo(const ArgumentCase& c, std::ostream* os) { *os << c.name; }

class ArgumentTest : public ::testing::TestWithParam<ArgumentCase> {};

// Checks both halves of the result: an accepted command line has options and an empty error, a
// refused one has no options and an error containing errorPart.
TEST_P(ArgumentTest, AcceptsOrNamesTheFault) {
    const ArgumentCase& c = GetParam();
    const ParseResult result = ParseSetupArguments(c.args);
    if (c.errorPart == nullptr) {
        ASSERT_TRUE(result.options.has_value()) << result.error;
        EXPECT_TRUE(result.error.empty());
    } else {
        EXPECT_FALSE(result.options.has_value());
        EXPECT_NE(result.error.find(c.errorPart), std::string::npos) << result.error;
    }
}

// Some rows matter as pairs. TwoTrees shares an address but differs in port (80 and 81) and
// passes, while SameAddressAndPortTwice is refused although its roots /a and /b differ, so address
// plus port is what must be unique. Repeating --service is accepted, repeating --home is not. In
// HomeValueForgotten, --force must not be swallowed as the directory.
const ArgumentCase kArgumentCases[] = {
    {"HomeOnly", {"--home", "/h"}, nullptr},
    {"HomeWithEquals", {"--home=/h"}, nullptr},
    {"ServiceKind", {"--home", "/h", "--service"}, nullptr},
    {"KindRepeatedAlike", {"--home", "/h", "--service", "--service"}, nullptr},
    {"TwoTrees", {"--home", "/h", "--tree", "127.0.0.1:80:/a", "--tree=127.0.0.1:81:/b"}, nullptr},
    {"Force", {"--home", "/h", "--force"}, nullptr},
    {"HelpWithoutHome", {"--help"}, nullptr},
    {"NoArguments", {}, "--home DIR is required"},
    {"HomeMissingValue", {"--home"}, "--home needs a value"},
    {"HomeValueForgotten", {"--home", "--force"}, "--home needs a value"},
    {"TreeValueForgotten", {"--home", "/h", "--tree", "--force"}, "--tree needs a value"},
    {"HomeEmpty", {"--home="}, "--home is empty"},
    {"HomeTwice", {"--home", "/a", "--home", "/b"}, "--home given twice"},
    {"HomeWithNewline", {"--home", "/a\nb"}, "control character"},
    {"BothKinds", {"--home", "/h", "--service", "--application"}, "exclude each other"},
    {"FlagWithValue", {"--home", "/h", "--force=yes"}, "--force takes no value"},
    {"UnknownOption", {"--home", "/h", "--verbose"}, "unknown argument \"--verbose\""},
    {"StrayWord", {"--home", "/h", "extra"}, "unknown argument \"extra\""},
    {"TreeMissingValue", {"--home", "/h", "--tree"}, "--tree needs a value"},
    {"BadTree", {"--home", "/h", "--tree", "localhost:80:/a"}, "bad --tree \"localhost:80:/a\""},
    {"SameAddressAndPortTwice",
     {"--home", "/h", "--tree", "127.0.0.1:80:/a", "--tree", "127.0.0.1:80:/b"},
     "two trees on 127.0.0.1:80"},
};

INSTANTIATE_TEST_SUITE_P(Arguments, ArgumentTest, ::testing::ValuesIn(kArgumentCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ArgumentValues, CarryKindTreesAndForce) {
    // Here --home comes after other options, and both paths are relative; the test expects "h" and
    // "site" back unchanged.
    const std::vector<std::string> args = {"--service", "--tree", "10.0.0.5:8000:site", "--home", "h", "--force"};
    const ParseResult result = ParseSetupArguments(args);
    // ASSERT rather than EXPECT, because the lines below dereference the optional and must not run
    // when it is empty.
    ASSERT_TRUE(result.options) << result.error;
    EXPECT_EQ(result.options->home, "h");
    EXPECT_EQ(result.options->kind, InstallKind::Service);
    EXPECT_TRUE(result.options->force);
    // Stops the test before trees[0] is read from an empty vector.
    ASSERT_EQ(result.options->trees.size(), 1u);
    EXPECT_EQ(result.options->trees[0].address, "10.0.0.5");
    EXPECT_EQ(result.options->trees[0].port, 8000);
    EXPECT_EQ(result.options->trees[0].documentRoot, "site");
}

TEST(ArgumentValues, DefaultIsTheApplicationWithoutTrees) {
    const std::vector<std::string> args = {"--home", "/h"};
    const ParseResult result = ParseSetupArguments(args);
    ASSERT_TRUE(result.options);
    EXPECT_EQ(result.options->kind, InstallKind::Application);
    EXPECT_TRUE(result.options->trees.empty());
    EXPECT_FALSE(result.options->force);
}

struct TreeCase {
    const char* name;
    const char* text;
    const char* errorPart;    // null: accepted
    // Must be set in each accepted row, because it is compared with the parsed root; refused rows
    // leave it null and never read it.
    const char* documentRoot; // when accepted
};

void PrintTo(const TreeCase& c, std::ostream* os) { *os << c.name; }

class TreeSpecTest : public ::testing::TestWithParam<TreeCase> {};

TEST_P(TreeSpecTest, ParsesOrRefuses) {
    const TreeCase& c = GetParam();
    std::string error;
    const auto spec = ParseTreeSpec(c.text, error);
    if (c.errorPart == nullptr) {
        ASSERT_TRUE(spec) << error;
        // Only the root is compared here; the parsed address and port values are checked in
        // CarryKindTreesAndForce.
        EXPECT_EQ(spec->documentRoot, c.documentRoot);
    } else {
        EXPECT_FALSE(spec);
        EXPECT_NE(error.find(c.errorPart), std::string::npos) << error;
    }
}

const TreeCase kTreeCases[] = {
    {"Plain", "127.0.0.1:8080:/srv/www", nullptr, "/srv/www"},
    {"RelativeRoot", "192.168.1.20:80:site", nullptr, "site"},
    {"ColonInRoot", "127.0.0.1:8080:/srv/a:b", nullptr, "/srv/a:b"},
    {"HighestPort", "127.0.0.1:65535:/a", nullptr, "/a"},
    {"NoColon", "127.0.0.1", "expected ADDRESS:PORT:DOCROOT", nullptr},
    {"OneColon", "127.0.0.1:8080", "expected ADDRESS:PORT:DOCROOT", nullptr},
    {"HostName", "localhost:8080:/a", "dotted IPv4 address", nullptr},
    {"ThreeParts", "127.0.1:8080:/a", "dotted IPv4 address", nullptr},
    {"LeadingZeros", "127.000.0.1:8080:/a", "dotted IPv4 address", nullptr},
    {"OctetTooLarge", "127.0.0.256:8080:/a", "dotted IPv4 address", nullptr},
    {"IPv6", "::1:8080:/a", "dotted IPv4 address", nullptr},
    {"EveryAddress", "0.0.0.0:8080:/a", nullptr, "/a"},
    {"BroadcastAddress", "255.255.255.255:8080:/a", "not 255.255.255.255", nullptr},
    {"PortZero", "127.0.0.1:0:/a", "PORT must be a number from 1 to 65535", nullptr},
    {"PortTooLarge", "127.0.0.1:65536:/a", "PORT must be a number from 1 to 65535", nullptr},
    {"PortNegative", "127.0.0.1:-1:/a", "PORT must be", nullptr},
    {"PortWithLetters", "127.0.0.1:80x:/a", "PORT must be", nullptr},
    {"PortEmpty", "127.0.0.1::/a", "PORT must be", nullptr},
    {"RootEmpty", "127.0.0.1:8080:", "DOCROOT is empty", nullptr},
    {"RootWithTab", "127.0.0.1:8080:/a\tb", "control character", nullptr},
};

// The generator replaces the default numeric suffix, so a failure reads
// Trees/TreeSpecTest.ParsesOrRefuses/PortZero, and a single row can be picked with a test filter.
INSTANTIATE_TEST_SUITE_P(Trees, TreeSpecTest, ::testing::ValuesIn(kTreeCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace setup
