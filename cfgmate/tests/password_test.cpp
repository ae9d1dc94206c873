// Password hashing and testing: the DES forms, the salt, and what never matches.
#include "cfgmate/Password.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace cfgmate {
namespace {

// Fixed hashes and freshly made ones are run through hashing, matching and comparison. Matching
// rehashes the password with the stored hash as the setting and compares the results, so a stored
// hash carries its own salt and form. A setting that is rejected hashes to an empty string, which
// is why empty stored values need rows of their own.
TEST(PasswordHash, TraditionalDesOfAKnownPassword) {
    // The classic crypt(3) result for "password" with salt "ab".
    EXPECT_EQ(HashPassword("password", "ab"), "abJnggxhB/yWI");
}

TEST(PasswordHash, NewHashIsYescryptAtTheLowCostAndEveryCharacterCounts) {
    for (int i = 0; i < 5; ++i) {
        const std::string hash = HashNewPassword("a long passphrase");
        // "$y$", the parameters of cost 1, "$", 22 characters of salt, "$", 43 of hash.
        ASSERT_EQ(hash.rfind("$y$j75$", 0), 0u) << hash;
        // 7 + 22 + 1 + 43 = 73 characters.
        EXPECT_EQ(hash.size(), 7u + 22u + 1u + 43u) << hash;
        // The complete hash serves as the setting: its leading part supplies parameters and salt,
        // so the same password gives the same string again.
        EXPECT_EQ(HashPassword("a long passphrase", hash.c_str()), hash);
        EXPECT_TRUE(HashMatches("a long passphrase", hash));
        EXPECT_FALSE(HashMatches("a long passphrasE", hash));
        // Exactly the first eight characters, which would match if the hash had the limit of
        // traditional DES.
        EXPECT_FALSE(HashMatches("a long p", hash));
    }
}

// A repeated salt would give the same hash for the same password, and the set would hold fewer
// than eight.
TEST(PasswordHash, SaltsVary) {
    std::set<std::string> hashes;
    for (int i = 0; i < 8; ++i) hashes.insert(HashNewPassword("same"));
    EXPECT_EQ(hashes.size(), 8u);   // 128 bits of salt
}

TEST(PasswordHash, StoredDesHashesStillMatch) {
    EXPECT_TRUE(HashMatches("password", "abJnggxhB/yWI"));
    EXPECT_TRUE(PasswordMatches("password", "abJnggxhB/yWI"));
    EXPECT_FALSE(PasswordMatches("Password", "abJnggxhB/yWI"));
}

struct MatchCase {
    const char* name;
    const char* password;
    std::string stored;
    bool matches;
};

class PasswordMatchesTest : public testing::TestWithParam<MatchCase> {};

TEST_P(PasswordMatchesTest, Decides) {
    const MatchCase& c = GetParam();
    EXPECT_EQ(PasswordMatches(c.password, c.stored), c.matches);
}

const std::string kPasswordAb = "abJnggxhB/yWI";            // "password", salt "ab"
// Computed while the program starts, so it must stay above the rows that copy it.
const std::string kExtended = HashPassword("password9", "_J9..rsmt");

// Traditional DES reads eight characters, so "password-and-more" matches the hash of "password"
// and "passwor" does not. An empty stored value must be refused outright: the setting "" hashes to
// "", and the two would compare equal. A bare salt "ab" fails because its hash is 13 characters
// long.
INSTANTIATE_TEST_SUITE_P(
    Rows, PasswordMatchesTest,
    testing::Values(
        MatchCase{"RightPassword", "password", kPasswordAb, true},
        MatchCase{"WrongPassword", "passwore", kPasswordAb, false},
        MatchCase{"PasswordsAreCaseSensitive", "PASSWORD", kPasswordAb, false},
        MatchCase{"OnlyFirstEightCount", "password-and-more", kPasswordAb, true},
        MatchCase{"SevenCharactersAreNotEight", "passwor", kPasswordAb, false},
        MatchCase{"StoredHashComparedExactly", "password", "abJnggxhB/yWi", false},
        MatchCase{"StoredHashWithTrailingText", "password", kPasswordAb + "x", false},
        MatchCase{"ExtendedFormUsesEveryCharacter", "password9", kExtended, true},
        MatchCase{"ExtendedFormNinthCharacterCounts", "password8", kExtended, false},
        MatchCase{"EmptyStoredNeverMatches", "", "", false},
        MatchCase{"EmptyStoredNeverMatchesAnything", "x", "", false},
        MatchCase{"RejectedSettingStarZero", "x", "*0", false},
        MatchCase{"RejectedSettingStarOne", "", "*1", false},
        MatchCase{"RejectedSettingStar", "*", "*", false},
        MatchCase{"BadSaltCharacter", "x", "a!", false},
        MatchCase{"SaltAloneIsNotAHash", "password", "ab", false}),
    [](const auto& info) { return std::string(info.param.name); });

// The 9 characters of the setting are followed by 11 of hash.
TEST(PasswordHash, ExtendedSettingGivesTwentyCharacters) {
    EXPECT_EQ(kExtended.size(), 20u);
    EXPECT_EQ(kExtended.substr(0, 9), "_J9..rsmt");
}

// Callers have to treat "" as failure and not as a hash to compare with.
TEST(PasswordHash, RejectedSettingGivesNoHash) {
    EXPECT_EQ(HashPassword("x", "*0"), "");
    EXPECT_EQ(HashPassword("x", ""), "");
}

TEST(PasswordHash, NullPasswordHashesAsEmpty) {
    EXPECT_EQ(HashPassword(nullptr, "ab"), HashPassword("", "ab"));
}

struct EqualCase {
    const char* name;
    // Views carry their length, which lets a row hold a NUL inside the text.
    std::string_view a, b;
    bool equal;
};

class ConstantTimeEqualTest : public testing::TestWithParam<EqualCase> {};

TEST_P(ConstantTimeEqualTest, Compares) {
    EXPECT_EQ(ConstantTimeEqual(GetParam().a, GetParam().b), GetParam().equal);
    // Swapping the arguments puts the shorter text on either side, so a loop bounded by one length
    // alone would be caught on "ab" and "abc".
    EXPECT_EQ(ConstantTimeEqual(GetParam().b, GetParam().a), GetParam().equal);
}

// The NUL row gives its length of 3 explicitly; built from the bare literals, both views would end
// at the NUL and be equal.
INSTANTIATE_TEST_SUITE_P(
    Rows, ConstantTimeEqualTest,
    testing::Values(EqualCase{"Same", "abc", "abc", true}, EqualCase{"BothEmpty", "", "", true},
                    EqualCase{"FirstDiffers", "xbc", "abc", false},
                    EqualCase{"LastDiffers", "abx", "abc", false},
                    EqualCase{"Prefix", "ab", "abc", false},
                    EqualCase{"EmptyAgainstText", "", "a", false},
                    EqualCase{"CaseMatters", "ABC", "abc", false},
                    EqualCase{"EmbeddedNulCounts", std::string_view("a\0b", 3),
                              std::string_view("a\0c", 3), false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace cfgmate
