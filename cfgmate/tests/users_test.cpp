// Users, groups and directory user lists, and the server's credential test.
#include "RulesTestSupport.h"

#include "cfgmate/Password.h"
#include "cfgmate/Users.h"

namespace cfgmate::testing {
namespace {

// Exercises the user, group and directory-list calls and checks both what lands in the registry
// and what RMTestUser then answers. StaffTree builds its users, group and list through the same
// calls under test, and Credentials and Users start from that state, while StoredHashNeverMatches
// starts from the bare RulesHome. Registry checks may follow a write directly, but a query that
// depends on a change comes after Settle(), or after RMTermConfig and Attach.
UserEntry User(const std::string& name, const std::string& password) {
    UserEntry user{};
    Fill(user.name, name);
    Fill(user.password, password);
    return user;
}

// The flag says how the name is to be looked up: as a user when true, as a group when false. In
// the registry it becomes a leading digit, so these entries read "1alice" and "0staff".
UsrGrpPermEntry Admitted(bool isUser, const std::string& name) {
    UsrGrpPermEntry entry{};
    entry.isUser = isUser ? 1 : 0;
    Fill(entry.name, name);
    return entry;
}

// Both keys belong to tree 1. Each user or group is one value there, named after it, so tests on
// another tree can't use these paths.
const std::string kUsers = std::string("Parameters\\DocumentTrees\\1\\<Users>");
const std::string kGroups = std::string("Parameters\\DocumentTrees\\1\\<Groups>");

// /staff admits alice and the group staff (bob); carol exists but is not listed.
class StaffTree : public RulesHome {
protected:
    void SetUp() override {
        RulesHome::SetUp();
        // A fatal assertion only leaves the function it fails in, so a failed base SetUp would
        // otherwise carry on into the calls below.
        if (HasFatalFailure()) return;
        // The order matters to ListsInCacheOrderWithTheirHashes, which expects carol, the last one
        // added, to be listed first.
        for (const char* name : {"alice", "bob", "carol"}) {
            UserEntry user = User(name, std::string(name) + "-pw");
            ASSERT_EQ(RMAddUser(1, 1, &user), RM_OK);
        }
        // A member is kept by name alone, so bob's password stays empty here and his login is
        // checked against his own user entry.
        UserEntry members[1] = {User("bob", "")};
        // RMAddGroup writes back how many members it stored, so the count has to be a variable.
        uint32_t count = 1;
        ASSERT_EQ(RMAddGroup(1, "staff", &count, members), RM_OK);
        UsrGrpPermEntry list[2] = {Admitted(true, "alice"), Admitted(false, "staff")};
        // The 0 makes the list a restriction. A 1 in its place lifts the restriction, as the
        // Lifting tests show.
        ASSERT_EQ(RMSetUsrGrpPermList(1, "\\staff", 0, 2, list), RM_OK);
        Settle();
    }
};

// The name becomes the suffix of the generated test name, so it must be unique and hold only
// letters, digits and underscores. User and password may be null, which stands for a request
// without credentials.
struct CredentialCase {
    const char* name;
    const char* dir;
    const char* user;
    const char* password;
    int32_t answer;
};

class Credentials : public StaffTree, public ::testing::WithParamInterface<CredentialCase> {};

// A refusal is not an error: the call must return RM_OK for denied rows too, and the decision is
// only in the answer.
TEST_P(Credentials, Answer) {
    const CredentialCase& c = GetParam();
    int32_t answer = 0;
    ASSERT_EQ(RMTestUser(1, c.dir, c.user, c.password, &answer), RM_OK);
    EXPECT_EQ(answer, c.answer);
}

// Some rows depend on exact values. "alice-pw" has eight characters, so a hash that reads only the
// first eight would accept "alice-pwXYZ". Carol's correct password is refused for "staff", which
// shows that the form without a slash reaches the restricted directory, whereas "/public" admits
// her even with a wrong password because no list covers it.
INSTANTIATE_TEST_SUITE_P(
    Rows, Credentials,
    ::testing::Values(
        CredentialCase{"ListedUser", "/staff", "alice", "alice-pw", RM_ACCESS_ALLOWED},
        CredentialCase{"GroupMember", "/staff", "bob", "bob-pw", RM_ACCESS_ALLOWED},
        CredentialCase{"NotListed", "/staff", "carol", "carol-pw", RM_ACCESS_DENIED},
        CredentialCase{"GroupMemberWrongPassword", "/staff", "bob", "alice-pw", RM_ACCESS_DENIED},
        CredentialCase{"NameIgnoresCase", "/staff", "ALICE", "alice-pw", RM_ACCESS_ALLOWED},
        CredentialCase{"MemberNameIgnoresCase", "/staff", "Bob", "bob-pw", RM_ACCESS_ALLOWED},
        CredentialCase{"PasswordKeepsCase", "/staff", "alice", "ALICE-PW", RM_ACCESS_DENIED},
        CredentialCase{"EveryCharacterCounts", "/staff", "alice", "alice-pwXYZ", RM_ACCESS_DENIED},
        CredentialCase{"UnknownUser", "/staff", "mallory", "x", RM_ACCESS_DENIED},
        CredentialCase{"EmptyUser", "/staff", "", "", RM_ACCESS_DENIED},
        CredentialCase{"NoUserAtAll", "/staff", nullptr, nullptr, RM_ACCESS_DENIED},
        CredentialCase{"EmptyPassword", "/staff", "alice", "", RM_ACCESS_DENIED},
        CredentialCase{"UrlFormWithoutSlashes", "staff", "carol", "carol-pw", RM_ACCESS_DENIED},
        CredentialCase{"OtherDirectoryIsOpen", "/public", "carol", "wrong", RM_ACCESS_ALLOWED},
        CredentialCase{"RootIsOpen", "/", nullptr, nullptr, RM_ACCESS_ALLOWED}),
    [](const auto& info) { return std::string(info.param.name); });

class Users : public StaffTree {};

TEST_F(Users, HashedPasswordIsTheStrongFormWithItsSalt) {
    std::string stored = RegistryBytes(kUsers, "alice");
    // The stored value includes its terminating NUL, so a size of 1 would be an empty hash. The
    // NUL is dropped before the text is compared.
    ASSERT_GT(stored.size(), 1u);
    EXPECT_EQ(stored.back(), '\0');
    stored.pop_back();
    EXPECT_EQ(stored.rfind("$y$", 0), 0u) << stored;
    // The stored string carries its own method and salt, so hashing the same password with it as
    // the setting must give the identical string.
    EXPECT_EQ(HashPassword("alice-pw", stored.c_str()), stored);
    UserEntry twin = User("dave", "alice-pw");
    // Same password, new salts: the hashes differ unless the salts collide, so try a few.
    bool differed = false;
    for (int i = 0; i < 8 && !differed; ++i) {
        // Adding dave again replaces his value, so each pass compares a newly salted hash with
        // alice's.
        ASSERT_EQ(RMAddUser(1, 1, &twin), RM_OK);
        differed = RegistryBytes(kUsers, "dave") != RegistryBytes(kUsers, "alice");
    }
    EXPECT_TRUE(differed);
}

TEST_F(Users, KnownHashIsStoredAsGiven) {
    UserEntry user = User("erin", HashPassword("secret", "ab"));
    // With 0 as the second argument the password field is taken as a finished hash. If it were
    // hashed again, the login with "secret" below would fail.
    ASSERT_EQ(RMAddUser(1, 0, &user), RM_OK);
    UsrGrpPermEntry list[1] = {Admitted(true, "erin")};
    ASSERT_EQ(RMSetUsrGrpPermList(1, "\\erin", 0, 1, list), RM_OK);
    Settle();
    int32_t answer = 0;
    ASSERT_EQ(RMTestUser(1, "/erin", "erin", "secret", &answer), RM_OK);
    EXPECT_EQ(answer, RM_ACCESS_ALLOWED);
}

// The stored text goes into the user entry unhashed, and typed is the password then tried against
// it.
struct StoredCase {
    const char* name;
    const char* stored;
    const char* typed;
};

class StoredHashNeverMatches : public RulesHome, public ::testing::WithParamInterface<StoredCase> {};

// The user is listed and exists, so the stored hash is the only thing left that can cause the
// refusal.
TEST_P(StoredHashNeverMatches, Refused) {
    UserEntry user = User("frank", GetParam().stored);
    ASSERT_EQ(RMAddUser(1, 0, &user), RM_OK);
    UsrGrpPermEntry list[1] = {Admitted(true, "frank")};
    ASSERT_EQ(RMSetUsrGrpPermList(1, "\\f", 0, 1, list), RM_OK);
    Settle();
    int32_t answer = 0;
    ASSERT_EQ(RMTestUser(1, "/f", "frank", GetParam().typed, &answer), RM_OK);
    EXPECT_EQ(answer, RM_ACCESS_DENIED);
}

// "*0" and "*1" are the strings crypt returns on failure, so they must not count as a match. The
// first row would pass if two empty strings were simply compared, and the last if the stored text
// were compared with the typed password directly.
INSTANTIATE_TEST_SUITE_P(
    Rows, StoredHashNeverMatches,
    ::testing::Values(StoredCase{"EmptyHashEmptyPassword", "", ""},
                      StoredCase{"EmptyHashAnyPassword", "", "anything"},
                      StoredCase{"RejectedStarZero", "*0", "x"},
                      StoredCase{"RejectedStarOne", "*1", ""},
                      StoredCase{"PlainTextIsNoHash", "secret", "secret"}),
    [](const auto& info) { return std::string(info.param.name); });

// She stays on the list of /staff, so the refusal comes from the missing user entry and not from
// the list.
TEST_F(Users, DeletedUserIsRefused) {
    ASSERT_EQ(RMDeleteUser(1, "alice"), RM_OK);
    EXPECT_FALSE(ValueExists(kUsers, "alice"));
    Settle();
    int32_t answer = 0;
    ASSERT_EQ(RMTestUser(1, "/staff", "alice", "alice-pw", &answer), RM_OK);
    EXPECT_EQ(answer, RM_ACCESS_DENIED);
    // The directory list still names her.
    UsrGrpPermEntry entries[4];
    uint32_t count = 0;
    ASSERT_EQ(RMGetUsrGrpPermList(1, "\\staff", 4, entries, &count), RM_OK);
    EXPECT_EQ(count, 2u);
}

TEST_F(Users, DeletedGroupAdmitsNoneOfItsMembers) {
    // The upper-case name must find the group stored as "staff". Bob was admitted only through it,
    // while alice has an entry of her own and keeps her access.
    ASSERT_EQ(RMDeleteGroup(1, "STAFF"), RM_OK);
    Settle();
    int32_t answer = 0;
    ASSERT_EQ(RMTestUser(1, "/staff", "bob", "bob-pw", &answer), RM_OK);
    EXPECT_EQ(answer, RM_ACCESS_DENIED);
    ASSERT_EQ(RMTestUser(1, "/staff", "alice", "alice-pw", &answer), RM_OK);
    EXPECT_EQ(answer, RM_ACCESS_ALLOWED);
}

TEST_F(Users, ListedGroupThatNeverExistedAdmitsNoOne) {
    UsrGrpPermEntry list[1] = {Admitted(false, "ghosts")};
    // The list is accepted although the group doesn't exist, and it still restricts the directory:
    // bob is refused with his correct password.
    ASSERT_EQ(RMSetUsrGrpPermList(1, "\\g", 0, 1, list), RM_OK);
    Settle();
    int32_t answer = 0;
    ASSERT_EQ(RMTestUser(1, "/g", "bob", "bob-pw", &answer), RM_OK);
    EXPECT_EQ(answer, RM_ACCESS_DENIED);
}

// Three kinds of failure stay apart: a missing entry gives the system's own error number, tree 0
// or an empty or null name is a bad parameter, and tree 4 is a valid number for which no tree
// exists.
TEST_F(Users, DeletesThatFindNothing) {
    EXPECT_EQ(RMDeleteUser(1, "nobody"), platform::ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RMDeleteGroup(1, "nobody"), platform::ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RMDeleteUser(0, "alice"), RM_ERR_BAD_PARAMETER);
    EXPECT_EQ(RMDeleteUser(1, ""), RM_ERR_BAD_PARAMETER);
    EXPECT_EQ(RMDeleteUser(1, nullptr), RM_ERR_BAD_PARAMETER);
    EXPECT_EQ(RMDeleteUser(4, "alice"), RM_ERR_TREE_NOT_FOUND);
}

TEST_F(Users, ListsInCacheOrderWithTheirHashes) {
    int32_t count = 0;
    ASSERT_EQ(RMGetUserCount(1, &count), RM_OK);
    EXPECT_EQ(count, 3);
    UserEntry users[8];
    ASSERT_EQ(RMGetUserList(1, 8, users, &count), RM_OK);
    ASSERT_EQ(count, 3);
    // Values added by change messages go to the front: the last added comes first.
    EXPECT_STREQ(users[0].name, "carol");
    EXPECT_STREQ(users[2].name, "alice");
    std::string stored = RegistryBytes(kUsers, "carol");
    // The list returns the hash without the NUL that the registry value ends with.
    EXPECT_EQ(std::string(users[0].password), stored.substr(0, stored.size() - 1));
    // Room for fewer entries than exist is no error: with space for 2 of the 3 users, the count
    // reports the 2 that were copied.
    ASSERT_EQ(RMGetUserList(1, 2, users, &count), RM_OK);
    EXPECT_EQ(count, 2);

    char names[4][32];
    ASSERT_EQ(RMGetGroupCount(1, &count), RM_OK);
    EXPECT_EQ(count, 1);
    ASSERT_EQ(RMGetGroupList(1, 4, names, &count), RM_OK);
    ASSERT_EQ(count, 1);
    EXPECT_STREQ(names[0], "staff");
}

TEST_F(Users, GroupMembers) {
    // The password given for a member is dropped, which the empty password read back below
    // confirms.
    UserEntry members[3] = {User("alice", "ignored"), User("", ""), User("carol", "")};
    uint32_t count = 3;
    ASSERT_EQ(RMAddGroup(1, "team", &count, members), RM_OK);
    EXPECT_EQ(count, 2u);   // the empty name is not stored
    EXPECT_EQ(RegistryList(kGroups, "team"), (std::vector<std::string>{"alice", "carol"}));
    Settle();
    int32_t n = 0;
    ASSERT_EQ(RMGetGrp2UsrsCount(1, "TEAM", &n), RM_OK);
    EXPECT_EQ(n, 2);
    UserEntry listed[4];
    // The fill makes sure an empty password in the result was written by the call and was not
    // there before it.
    std::memset(listed, 'Z', sizeof listed);
    ASSERT_EQ(RMGetGrp2UsrsList(1, "team", 4, listed, &n), RM_OK);
    ASSERT_EQ(n, 2);
    EXPECT_STREQ(listed[0].name, "alice");
    EXPECT_STREQ(listed[0].password, "");
    EXPECT_STREQ(listed[1].name, "carol");

    uint32_t none = 0;
    ASSERT_EQ(RMAddGroup(1, "empty", &none, nullptr), RM_OK);
    // A group without members is stored as a single NUL, which keeps it distinct from a missing
    // one: listing it succeeds with 0 entries, while "missing" gives RM_ERR_PATH_NOT_FOUND.
    EXPECT_EQ(RegistryBytes(kGroups, "empty"), std::string(1, '\0'));
    Settle();
    ASSERT_EQ(RMGetGrp2UsrsList(1, "empty", 4, listed, &n), RM_OK);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(RMGetGrp2UsrsCount(1, "missing", &n), RM_ERR_PATH_NOT_FOUND);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(RMGetGrp2UsrsCount(1, "", &n), RM_ERR_BAD_PARAMETER);
}

TEST_F(Users, ReplacingAUserKeepsOneValue) {
    // User names ignore case, so "ALICE" must overwrite alice: the count stays 3 instead of
    // growing to 4, and the old password stops working.
    UserEntry again = User("ALICE", "new-pw");
    ASSERT_EQ(RMAddUser(1, 1, &again), RM_OK);
    Settle();
    int32_t count = 0;
    ASSERT_EQ(RMGetUserCount(1, &count), RM_OK);
    EXPECT_EQ(count, 3);
    int32_t answer = 0;
    ASSERT_EQ(RMTestUser(1, "/staff", "alice", "new-pw", &answer), RM_OK);
    EXPECT_EQ(answer, RM_ACCESS_ALLOWED);
    ASSERT_EQ(RMTestUser(1, "/staff", "alice", "alice-pw", &answer), RM_OK);
    EXPECT_EQ(answer, RM_ACCESS_DENIED);
}

TEST_F(Users, RefusedArguments) {
    UserEntry user = User("x", "y");
    EXPECT_EQ(RMAddUser(0, 1, &user), RM_ERR_BAD_PARAMETER);
    EXPECT_EQ(RMAddUser(1, 1, nullptr), RM_ERR_BAD_PARAMETER);
    UserEntry nameless = User("", "y");
    EXPECT_EQ(RMAddUser(1, 1, &nameless), RM_ERR_BAD_PARAMETER);
    // A backslash separates registry keys, so it can't be part of a user name.
    UserEntry slashed = User("a\\b", "y");
    EXPECT_EQ(RMAddUser(1, 1, &slashed), RM_ERR_BAD_PARAMETER);
    EXPECT_EQ(RMAddUser(3, 1, &user), RM_ERR_TREE_NOT_FOUND);
    uint32_t count = 0;
    EXPECT_EQ(RMAddGroup(1, "g", nullptr, nullptr), RM_ERR_BAD_PARAMETER);
    EXPECT_EQ(RMAddGroup(1, "", &count, nullptr), RM_ERR_BAD_PARAMETER);
    EXPECT_EQ(RMAddGroup(0, "g", &count, nullptr), RM_ERR_BAD_PARAMETER);
    EXPECT_EQ(RMAddGroup(3, "g", &count, nullptr), RM_ERR_TREE_NOT_FOUND);
    int32_t n = 0;
    EXPECT_EQ(RMGetUserCount(0, &n), RM_ERR_BAD_PARAMETER);
    EXPECT_EQ(RMGetUserCount(3, &n), RM_ERR_TREE_NOT_FOUND);
    EXPECT_EQ(RMGetGroupCount(3, &n), RM_ERR_TREE_NOT_FOUND);
    // The odd start value shows that a failed test leaves the caller's answer untouched.
    int32_t answer = 0x55;
    EXPECT_EQ(RMTestUser(3, "/", "alice", "alice-pw", &answer), RM_ERR_TREE_NOT_FOUND);
    // Tree 0 counts as not found here, while the calls that edit or list users report it as a bad
    // parameter.
    EXPECT_EQ(RMTestUser(0, "/", "alice", "alice-pw", &answer), RM_ERR_TREE_NOT_FOUND);
    EXPECT_EQ(answer, 0x55);
}

TEST_F(Users, NamesAreCutTo31) {
    UserEntry user{};
    std::memset(user.name, 'n', sizeof user.name);   // 32 characters, no NUL
    Fill(user.password, "pw");
    ASSERT_EQ(RMAddUser(1, 1, &user), RM_OK);
    EXPECT_TRUE(ValueExists(kUsers, std::string(31, 'n').c_str()));
    Settle();
    UserEntry users[8];
    int32_t count = 0;
    ASSERT_EQ(RMGetUserList(1, 8, users, &count), RM_OK);
    // The new user is at the front because the latest addition is listed first.
    EXPECT_EQ(std::string(users[0].name), std::string(31, 'n'));
}

TEST_F(Users, DirectoryListReadBack) {
    // Starting at -1 proves that the call wrote both results, since allowAll is expected to be 0.
    int32_t allowAll = -1, count = -1;
    ASSERT_EQ(RMGetDirUsrGrpPermCount(1, "\\staff", &allowAll, &count), RM_OK);
    EXPECT_EQ(allowAll, 0);
    EXPECT_EQ(count, 2);
    UsrGrpPermEntry entries[4];
    uint32_t n = 0;
    ASSERT_EQ(RMGetUsrGrpPermList(1, "\\staff", 4, entries, &n), RM_OK);
    ASSERT_EQ(n, 2u);
    EXPECT_EQ(entries[0].isUser, 1);
    EXPECT_STREQ(entries[0].name, "alice");
    EXPECT_EQ(entries[1].isUser, 0);
    EXPECT_STREQ(entries[1].name, "staff");
    EXPECT_EQ(RegistryList("Parameters\\DocumentTrees\\1\\/\\staff\\<Permissions>", "Users"),
              (std::vector<std::string>{"1alice", "0staff"}));
    // A directory without a permissions key is reported as not found, not as one that allows
    // everyone.
    EXPECT_EQ(RMGetDirUsrGrpPermCount(1, "\\open", &allowAll, &count), RM_ERR_PATH_NOT_FOUND);
}

TEST_F(Users, LiftingTheRestrictionPrunesEmptyKeys) {
    UsrGrpPermEntry list[1] = {Admitted(true, "alice")};
    ASSERT_EQ(RMSetUsrGrpPermList(1, "\\a\\b", 0, 1, list), RM_OK);
    // With 1 the list passed along is not stored. Removing the restriction leaves "\a\b" empty and
    // then "\a" as well, so both keys have to go.
    ASSERT_EQ(RMSetUsrGrpPermList(1, "\\a\\b", 1, 1, list), RM_OK);
    EXPECT_FALSE(KeyExists("Parameters\\DocumentTrees\\1\\/\\a"));
    Settle();
    int32_t answer = 0;
    ASSERT_EQ(RMTestUser(1, "/a/b", "carol", "x", &answer), RM_OK);
    EXPECT_EQ(answer, RM_ACCESS_ALLOWED);
}

TEST_F(Users, LiftingKeepsTheHostRestriction) {
    HostPermEntry host{};
    Fill(host.host, "10.0.0.5");
    ASSERT_EQ(RMSetHostPermList(1, "\\staff", 1, 1, &host), RM_OK);
    // Only the two user values may disappear. The Hosts value keeps the permissions key alive, so
    // the later count query gives RM_ERR_NO_USER_PERMS and not RM_ERR_PATH_NOT_FOUND.
    ASSERT_EQ(RMSetUsrGrpPermList(1, "\\staff", 1, 0, nullptr), RM_OK);
    const std::string key = "Parameters\\DocumentTrees\\1\\/\\staff\\<Permissions>";
    EXPECT_TRUE(ValueExists(key, "Hosts"));
    EXPECT_FALSE(ValueExists(key, "Users"));
    EXPECT_FALSE(ValueExists(key, "AllowUserGroup"));
    Settle();
    int32_t allowAll = 0, count = 0;
    EXPECT_EQ(RMGetDirUsrGrpPermCount(1, "\\staff", &allowAll, &count), RM_ERR_NO_USER_PERMS);
    EXPECT_EQ(count, 0);
    int32_t answer = 0;
    ASSERT_EQ(RMTestUser(1, "/staff", "carol", "x", &answer), RM_OK);
    EXPECT_EQ(answer, RM_ACCESS_ALLOWED);
}

TEST_F(Users, RestrictionWithoutItsListIsCorrupt) {
    {
        // The key is written directly to leave a restriction without its Users value. The inner
        // block closes the handle before the configuration is loaded again.
        reg::UniqueKey key = CreateKey("Parameters\\DocumentTrees\\1\\/\\broken\\<Permissions>");
        SetDword(key.get(), "AllowUserGroup", 0);
    }
    RMTermConfig();
    ASSERT_EQ(Attach(), RM_OK);
    int32_t answer = 0x55;
    // The damaged restriction must surface as an error, neither admitting nor refusing the user,
    // so the answer keeps its 0x55.
    EXPECT_EQ(RMTestUser(1, "/broken", "alice", "alice-pw", &answer), RM_ERR_TREE_CORRUPT);
    EXPECT_EQ(answer, 0x55);
}

TEST_F(Users, TreesAreIndependent) {
    // The second tree is written straight to the registry, so the configuration is closed and
    // attached again to load it.
    WriteTree(2, "Second");
    RMTermConfig();
    ASSERT_EQ(Attach(), RM_OK);
    int32_t count = -1;
    ASSERT_EQ(RMGetUserCount(2, &count), RM_OK);
    EXPECT_EQ(count, 0);
    UsrGrpPermEntry list[1] = {Admitted(true, "alice")};
    ASSERT_EQ(RMSetUsrGrpPermList(2, "\\staff", 0, 1, list), RM_OK);
    Settle();
    int32_t answer = 0;
    ASSERT_EQ(RMTestUser(2, "/staff", "alice", "alice-pw", &answer), RM_OK);
    EXPECT_EQ(answer, RM_ACCESS_DENIED);   // alice is a user of tree 1 only
}

}  // namespace
}  // namespace cfgmate::testing
