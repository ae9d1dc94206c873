// The table of checks that passed: what it remembers, for how long, and what it never
// takes for another check.
#include "cfgmate/VerifiedPasswords.h"

#include <gtest/gtest.h>

#include <string>

namespace cfgmate {
namespace {

class VerifiedPasswordsTest : public testing::Test {
protected:
    std::chrono::steady_clock::time_point now{};
    VerifiedPasswords table{[this] { return now; }, std::chrono::seconds(60), 3};
};

TEST_F(VerifiedPasswordsTest, RemembersACheckForItsLifetimeOnly) {
    EXPECT_FALSE(table.Contains("$y$hash", "secret"));
    table.Remember("$y$hash", "secret");
    EXPECT_TRUE(table.Contains("$y$hash", "secret"));
    now += std::chrono::seconds(59);
    EXPECT_TRUE(table.Contains("$y$hash", "secret"));
    now += std::chrono::seconds(1);
    EXPECT_FALSE(table.Contains("$y$hash", "secret"));
    EXPECT_FALSE(table.Contains("$y$hash", "secret"));
}

TEST_F(VerifiedPasswordsTest, AnotherPasswordOrAChangedHashIsNoMatch) {
    table.Remember("$y$hash", "secret");
    EXPECT_FALSE(table.Contains("$y$hash", "Secret"));
    EXPECT_FALSE(table.Contains("$y$hash", "secre"));
    EXPECT_FALSE(table.Contains("$y$hash2", "secret"));
    // The two parts cannot slide into each other.
    EXPECT_FALSE(table.Contains("$y$has", "hsecret"));
    EXPECT_FALSE(table.Contains("", "secret"));
}

TEST_F(VerifiedPasswordsTest, TheOldestNoteGoesWhenFull) {
    table.Remember("a", "1");
    table.Remember("b", "2");
    table.Remember("c", "3");
    table.Remember("d", "4");
    EXPECT_FALSE(table.Contains("a", "1"));
    EXPECT_TRUE(table.Contains("b", "2"));
    EXPECT_TRUE(table.Contains("d", "4"));
}

}  // namespace
}  // namespace cfgmate
