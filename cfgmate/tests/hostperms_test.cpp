// Host permissions: tests by address, by name and by domain suffix, the lists the
// Control Center reads and writes, and clearing a restriction.
#include "RulesTestSupport.h"

#include "cfgmate/HostPerms.h"

#include <arpa/inet.h>

namespace cfgmate::testing {
namespace {

// Checks whom a directory admits, first with the matching rules alone on hand-built lists, then
// through the registry manager. A list is written with RMSetHostPermList, seen in the registry at
// once and by the tests and read calls after Settle(). The address test can answer that the name
// must be tested as well; the name test then decides. The allow-all flag turns the meaning of the
// list around: with 1 it names the refused hosts, with 0 the admitted ones. The last tests clear
// restrictions and check which keys stay.
std::uint32_t Address(const char* dotted) {
    in_addr address{};
    inet_pton(AF_INET, dotted, &address);
    return address.s_addr;
}

// Builds a value as the cache would hold it, so the matching rules can be tested without a
// registry. The hosts "a" and "b" become a, NUL, b, NUL, NUL.
CacheValue HostList(const std::vector<std::string>& hosts) {
    CacheValue value;
    value.name = "Hosts";
    value.type = platform::reg::REG_MULTI_SZ;
    for (const auto& host : hosts) {
        value.data.insert(value.data.end(), host.begin(), host.end());
        value.data.push_back(0);
    }
    // The extra NUL closes the list. For an empty list it is the single byte of data.
    value.data.push_back(0);
    value.hasData = true;
    return value;
}

// ---- The name rule on its own ------------------------------------------------------------

struct NameCase {
    const char* name;
    // Entries with a leading dot stand for a domain suffix; others must equal the whole name.
    std::vector<std::string> hosts;
    const char* hostName;
    bool listed;
};

class HostNameRule : public ::testing::TestWithParam<NameCase> {};

// The list lives in a local variable because the rule takes a pointer to it.
TEST_P(HostNameRule, Matches) {
    CacheValue hosts = HostList(GetParam().hosts);
    EXPECT_EQ(HostListHasName(&hosts, GetParam().hostName), GetParam().listed);
}

// ".example.com" matches a.example.com and x.y.example.com, but not example.com, which lacks the
// leading dot. Without its dot an entry is a full name: "example.com" does not cover
// a.example.com, and "ample.com" does not match although srv.example.com ends with it. Case is
// ignored, and every entry is tried, not just the first.
INSTANTIATE_TEST_SUITE_P(
    Rows, HostNameRule,
    ::testing::Values(
        NameCase{"FullNameIgnoringCase", {"SRV.Example.COM"}, "srv.example.com", true},
        NameCase{"DomainSuffix", {".example.com"}, "a.example.com", true},
        NameCase{"DeepDomainSuffix", {".example.com"}, "x.y.example.com", true},
        NameCase{"SuffixIsNotTheDomainItself", {".example.com"}, "example.com", false},
        NameCase{"OtherDomain", {".example.com"}, "a.example.org", false},
        NameCase{"TopLevelSuffix", {".com"}, "srv.example.com", true},
        NameCase{"PartialLabelIsNoSuffix", {"ample.com"}, "srv.example.com", false},
        NameCase{"SuffixWithoutDotIsAName", {"example.com"}, "a.example.com", false},
        NameCase{"LaterEntryMatches", {"other.org", ".example.com"}, "a.example.com", true},
        NameCase{"EmptyList", {}, "a.example.com", false},
        NameCase{"EmptyHostName", {".example.com"}, "", false},
        NameCase{"AddressEntryIsNotAName", {"10.0.0.5"}, "a.example.com", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HostAddressRule, DottedTextOfNetworkOrder) {
    EXPECT_EQ(DottedAddress(Address("10.0.0.5")), "10.0.0.5");
    EXPECT_EQ(DottedAddress(Address("255.255.255.255")), "255.255.255.255");
    EXPECT_EQ(DottedAddress(Address("192.168.1.20")), "192.168.1.20");
    // Zero is formatted like other addresses and does not give an empty text.
    EXPECT_EQ(DottedAddress(0), "0.0.0.0");
}

TEST(HostAddressRule, MatchesExactlyOnly) {
    CacheValue hosts = HostList({"10.0.0.5", "host.example.com"});
    EXPECT_TRUE(HostListHasAddress(&hosts, "10.0.0.5"));
    EXPECT_FALSE(HostListHasAddress(&hosts, "10.0.0.50"));
    EXPECT_FALSE(HostListHasAddress(&hosts, "10.0.0."));
    EXPECT_FALSE(HostListHasAddress(nullptr, "10.0.0.5"));
}

// The 13 bytes have no NUL, so the end of the data has to end the entry too. Cutting off the last
// letter must not match, which shows that the entry is compared at its full length.
TEST(HostAddressRule, ListWithoutFinalNulEndsAtItsData) {
    CacheValue hosts;
    hosts.hasData = true;
    const std::string data = "a.example.com";   // no NUL at all
    hosts.data.assign(data.begin(), data.end());
    EXPECT_TRUE(HostListHasName(&hosts, "a.example.com"));
    EXPECT_FALSE(HostListHasName(&hosts, "a.example.co"));
}

// ---- Through the registry manager ---------------------------------------------------------

std::vector<HostPermEntry> Entries(const std::vector<std::string>& hosts) {
    // One slot is made per host, including empty texts, so a test can pass gaps in the list on
    // purpose.
    std::vector<HostPermEntry> entries(hosts.size());
    for (std::size_t i = 0; i < hosts.size(); ++i) Fill(entries[i].host, hosts[i]);
    return entries;
}

struct AccessCase {
    const char* name;
    // With 1 the hosts are exceptions to a general admission; with 0 they are the ones let in.
    std::int32_t allowAll;
    std::vector<std::string> hosts;
    const char* address;
    const char* hostName;
    // RM_ACCESS_TEST_NAME means that the address settled nothing and the host name has to be asked
    // about.
    std::int32_t addressAnswer;
    // The answer of the name test is final: in the table it is either allowed or denied.
    std::int32_t nameAnswer;
};

class HostAccess : public RulesHome, public ::testing::WithParamInterface<AccessCase> {};

TEST_P(HostAccess, AnswersPerDirectory) {
    const AccessCase& c = GetParam();
    auto entries = Entries(c.hosts);
    // The list is written with a backslash path and tested with a URL path, so both forms have to
    // lead to the same key.
    ASSERT_EQ(RMSetHostPermList(1, "\\docs", c.allowAll, static_cast<uint32_t>(entries.size()),
                                entries.data()),
              RM_OK);
    // The tests below answer from the cache, which needs this wait to have the new list.
    Settle();
    int32_t answer = 0;
    ASSERT_EQ(RMTestHostAddress(1, "/docs", Address(c.address), &answer), RM_OK);
    EXPECT_EQ(answer, c.addressAnswer);
    ASSERT_EQ(RMTestHostName(1, "/docs", c.hostName, &answer), RM_OK);
    EXPECT_EQ(answer, c.nameAnswer);
    // The URL form without its slashes names the same directory.
    ASSERT_EQ(RMTestHostName(1, "docs", c.hostName, &answer), RM_OK);
    EXPECT_EQ(answer, c.nameAnswer);
    // The restriction is on /docs only; the root and a sibling admit everyone.
    ASSERT_EQ(RMTestHostAddress(1, "/", Address(c.address), &answer), RM_OK);
    EXPECT_EQ(answer, RM_ACCESS_ALLOWED);
    ASSERT_EQ(RMTestHostName(1, "/other", c.hostName, &answer), RM_OK);
    EXPECT_EQ(answer, RM_ACCESS_ALLOWED);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, HostAccess,
    ::testing::Values(
        AccessCase{"RefusedAddress", 1, {"10.0.0.5"}, "10.0.0.5", "a.example.com",
                   RM_ACCESS_DENIED, RM_ACCESS_ALLOWED},
        AccessCase{"OtherAddressAsksForTheName", 1, {"10.0.0.5"}, "10.0.0.6", "b.example.com",
                   RM_ACCESS_TEST_NAME, RM_ACCESS_ALLOWED},
        AccessCase{"OnlyAdmittedAddress", 0, {"10.0.0.5"}, "10.0.0.5", "a.example.com",
                   RM_ACCESS_ALLOWED, RM_ACCESS_DENIED},
        AccessCase{"NotAdmittedAddressAsksForTheName", 0, {"10.0.0.5"}, "10.0.0.6",
                   "a.example.com", RM_ACCESS_TEST_NAME, RM_ACCESS_DENIED},
        AccessCase{"AdmittedDomain", 0, {".example.com"}, "10.1.1.1", "a.example.com",
                   RM_ACCESS_TEST_NAME, RM_ACCESS_ALLOWED},
        AccessCase{"DomainItselfIsNotInIt", 0, {".example.com"}, "10.1.1.1", "example.com",
                   RM_ACCESS_TEST_NAME, RM_ACCESS_DENIED},
        AccessCase{"OtherDomainRefused", 0, {".example.com"}, "10.1.1.1", "a.example.org",
                   RM_ACCESS_TEST_NAME, RM_ACCESS_DENIED},
        AccessCase{"RefusedNameIgnoringCase", 1, {"SRV.Example.COM"}, "10.1.1.1",
                   "srv.example.com", RM_ACCESS_TEST_NAME, RM_ACCESS_DENIED},
        AccessCase{"EmptyListAdmitsNoOne", 0, {}, "10.1.1.1", "a.example.com",
                   RM_ACCESS_TEST_NAME, RM_ACCESS_DENIED}),
    [](const auto& info) { return std::string(info.param.name); });

class HostPerms : public RulesHome {};

// No restriction counts as allowed, not as an error. The address test says so directly and does
// not ask for a name first.
TEST_F(HostPerms, UnrestrictedDirectoriesAdmitEveryone) {
    int32_t answer = 0;
    EXPECT_EQ(RMTestHostAddress(1, "/nowhere/at/all", Address("10.0.0.5"), &answer), RM_OK);
    EXPECT_EQ(answer, RM_ACCESS_ALLOWED);
    EXPECT_EQ(RMTestHostName(1, "/", "a.example.com", &answer), RM_OK);
    EXPECT_EQ(answer, RM_ACCESS_ALLOWED);
    // A tree that does not exist has no restriction to apply either.
    EXPECT_EQ(RMTestHostAddress(7, "/", Address("10.0.0.5"), &answer), RM_OK);
    EXPECT_EQ(answer, RM_ACCESS_ALLOWED);
    // Even number 0 is accepted here, whereas the display lookups refuse it as a bad parameter.
    EXPECT_EQ(RMTestHostAddress(0, "/", Address("10.0.0.5"), &answer), RM_OK);
    EXPECT_EQ(answer, RM_ACCESS_ALLOWED);
}

TEST_F(HostPerms, WritesTheListAndTheChoice) {
    // The three slots are stored as 23 bytes: 8 and a NUL for the address, 12 and a NUL for the
    // suffix, and the closing NUL. The empty one has to be dropped, because an empty text would
    // end the list early and hide the suffix.
    auto entries = Entries({"10.0.0.5", "", ".example.com"});
    ASSERT_EQ(RMSetHostPermList(1, "/a/b", 1, 3, entries.data()), RM_OK);
    const std::string key = std::string(kTree1) + "\\/\\a\\b\\<Permissions>";
    EXPECT_EQ(RegistryDword(key, "AllowAllHosts"), 1);
    // Empty entries are left out; the list ends with one more NUL.
    EXPECT_EQ(RegistryBytes(key, "Hosts"), std::string("10.0.0.5\0.example.com\0\0", 23));

    Settle();
    // Neither -1 is a possible result, so both outputs are shown to be written.
    int32_t allowAll = -1, count = -1;
    ASSERT_EQ(RMGetHostPermCount(1, "\\a\\b", &allowAll, &count), RM_OK);
    EXPECT_EQ(allowAll, 1);
    EXPECT_EQ(count, 2);
    HostPermEntry listed[4]{};
    uint32_t got = 0;
    ASSERT_EQ(RMGetHostPermList(1, "\\a\\b", 4, listed, &got), RM_OK);
    ASSERT_EQ(got, 2u);
    EXPECT_STREQ(listed[0].host, "10.0.0.5");
    EXPECT_STREQ(listed[1].host, ".example.com");
    // The capacity bounds the copy.
    HostPermEntry one[1]{};
    // A trailing backslash makes no difference to the directory meant.
    ASSERT_EQ(RMGetHostPermList(1, "\\a\\b\\", 1, one, &got), RM_OK);
    EXPECT_EQ(got, 1u);
    EXPECT_STREQ(one[0].host, "10.0.0.5");
}

// Flag 0 with no hosts is a real restriction that admits no one, and it must be stored. Flag 1
// with no hosts restricts nothing and is the way to clear a list.
TEST_F(HostPerms, AdmitOnlyWithAnEmptyListStoresAnEmptyList) {
    ASSERT_EQ(RMSetHostPermList(1, "\\", 0, 0, nullptr), RM_OK);
    const std::string key = std::string(kTree1) + "\\/\\<Permissions>";
    EXPECT_EQ(RegistryDword(key, "AllowAllHosts"), 0);
    // The empty list is one NUL byte, so the value exists and differs from a missing one.
    EXPECT_EQ(RegistryBytes(key, "Hosts"), std::string(1, '\0'));
    Settle();
    int32_t allowAll = -1, count = -1;
    ASSERT_EQ(RMGetHostPermCount(1, "\\", &allowAll, &count), RM_OK);
    EXPECT_EQ(allowAll, 0);
    EXPECT_EQ(count, 0);
}

TEST_F(HostPerms, LongEntryIsListedCutTo63) {
    // An entry written by another tool, longer than a record slot.
    const std::string longHost(80, 'h');
    {
        reg::UniqueKey key = CreateKey(std::string(kTree1) + "\\/\\docs\\<Permissions>");
        SetDword(key.get(), "AllowAllHosts", 0);
        // The bytes are 80 letters and a NUL, then "x" with its NUL and the closing one, 84 in
        // all.
        std::string list = longHost + std::string(1, '\0') + "x" + std::string(2, '\0');
        ASSERT_EQ(reg::RegSetValueEx(key.get(), "Hosts", reg::REG_MULTI_SZ,
                                     reinterpret_cast<const BYTE*>(list.data()),
                                     static_cast<DWORD>(list.size())),
                  0);
    }
    // Written behind the cache's back: attach again to load it.
    RMTermConfig();
    ASSERT_EQ(Attach(), RM_OK);
    HostPermEntry listed[2];
    // Filling the slots beforehand means that the NUL after the text must come from the call and
    // not from zeroed memory.
    std::memset(listed, 'Z', sizeof listed);
    uint32_t got = 0;
    ASSERT_EQ(RMGetHostPermList(1, "\\docs", 2, listed, &got), RM_OK);
    ASSERT_EQ(got, 2u);
    // A slot has 64 bytes, so 63 characters fit with the NUL. The long entry does not spill into
    // the next slot, where "x" arrives whole.
    EXPECT_EQ(std::string(listed[0].host), longHost.substr(0, 63));
    EXPECT_STREQ(listed[1].host, "x");
}

TEST_F(HostPerms, ReadsWithoutARestriction) {
    int32_t allowAll = 77, count = 77;
    // Without a permissions key the read fails on the path. Once a user list has created the key,
    // the same read reports missing host permissions instead.
    EXPECT_EQ(RMGetHostPermCount(1, "\\docs", &allowAll, &count), RM_ERR_PATH_NOT_FOUND);
    HostPermEntry listed[1];
    uint32_t got = 5;
    EXPECT_EQ(RMGetHostPermList(1, "\\docs", 1, listed, &got), RM_ERR_PATH_NOT_FOUND);

    // Only the user restriction on the key.
    UsrGrpPermEntry alice{1, {}};
    Fill(alice.name, "alice");
    ASSERT_EQ(RMSetUsrGrpPermList(1, "\\docs", 0, 1, &alice), RM_OK);
    Settle();
    EXPECT_EQ(RMGetHostPermCount(1, "\\docs", &allowAll, &count), RM_ERR_NO_HOST_PERMS);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(RMGetHostPermList(1, "\\docs", 1, listed, &got), RM_ERR_NO_HOST_PERMS);
    // The 5 from the declaration is gone: this failure sets the count to zero.
    EXPECT_EQ(got, 0u);
    int32_t answer = 0;
    EXPECT_EQ(RMTestHostAddress(1, "/docs", Address("10.0.0.5"), &answer), RM_OK);
    EXPECT_EQ(answer, RM_ACCESS_ALLOWED);
    EXPECT_EQ(RMTestHostName(1, "/docs", "x.example.com", &answer), RM_OK);
    EXPECT_EQ(answer, RM_ACCESS_ALLOWED);
}

TEST_F(HostPerms, ClearingTheRootRestrictionKeepsTheRootKey) {
    auto entries = Entries({"10.0.0.5"});
    ASSERT_EQ(RMSetHostPermList(1, "\\", 1, 1, entries.data()), RM_OK);
    ASSERT_TRUE(KeyExists(std::string(kTree1) + "\\/\\<Permissions>"));
    // Flag 1 with an empty list removes the restriction, and the permissions key goes because
    // nothing else is in it.
    ASSERT_EQ(RMSetHostPermList(1, "\\", 1, 0, nullptr), RM_OK);
    EXPECT_FALSE(KeyExists(std::string(kTree1) + "\\/\\<Permissions>"));
    EXPECT_TRUE(KeyExists(std::string(kTree1) + "\\/"));
    Settle();
    int32_t answer = 0;
    EXPECT_EQ(RMTestHostAddress(1, "/", Address("10.0.0.5"), &answer), RM_OK);
    EXPECT_EQ(answer, RM_ACCESS_ALLOWED);
    int32_t allowAll = 0, count = 0;
    EXPECT_EQ(RMGetHostPermCount(1, "\\", &allowAll, &count), RM_ERR_PATH_NOT_FOUND);
}

TEST_F(HostPerms, ClearingPrunesEmptyDirectoryKeys) {
    auto entries = Entries({"10.0.0.5"});
    ASSERT_EQ(RMSetHostPermList(1, "\\a\\b", 1, 1, entries.data()), RM_OK);
    ASSERT_TRUE(KeyExists(std::string(kTree1) + "\\/\\a\\b\\<Permissions>"));
    ASSERT_EQ(RMSetHostPermList(1, "\\a\\b", 1, 0, nullptr), RM_OK);
    // Removing the permissions key leaves b empty and then a, so both go too; the climb ends at
    // the root key.
    EXPECT_FALSE(KeyExists(std::string(kTree1) + "\\/\\a"));
    EXPECT_TRUE(KeyExists(std::string(kTree1) + "\\/"));
    Settle();
    int32_t type = -1;
    // The alias query serves as a probe of the cached tree. Its last argument may be null when
    // just the type is wanted.
    EXPECT_EQ(RMIsAlias(1, "/a", &type, nullptr), RM_OK);
    EXPECT_EQ(type, RM_ALIAS_NO);   // the key has gone from the cache too
}

// The directory /a has its own list, so clearing /a/b removes b and stops there. Going on would
// lift the restriction on /a unasked.
TEST_F(HostPerms, ClearingStopsAtAKeyStillInUse) {
    auto entries = Entries({"10.0.0.5"});
    ASSERT_EQ(RMSetHostPermList(1, "\\a\\b", 1, 1, entries.data()), RM_OK);
    ASSERT_EQ(RMSetHostPermList(1, "\\a", 0, 1, entries.data()), RM_OK);
    ASSERT_EQ(RMSetHostPermList(1, "\\a\\b", 1, 0, nullptr), RM_OK);
    EXPECT_FALSE(KeyExists(std::string(kTree1) + "\\/\\a\\b"));
    EXPECT_TRUE(KeyExists(std::string(kTree1) + "\\/\\a\\<Permissions>"));
}

// Host and user restrictions share one permissions key. Clearing the hosts may therefore take out
// just its two values, and the key stays for the users.
TEST_F(HostPerms, ClearingKeepsTheUserRestriction) {
    auto entries = Entries({"10.0.0.5"});
    UsrGrpPermEntry alice{1, {}};
    Fill(alice.name, "alice");
    ASSERT_EQ(RMSetHostPermList(1, "\\docs", 1, 1, entries.data()), RM_OK);
    ASSERT_EQ(RMSetUsrGrpPermList(1, "\\docs", 0, 1, &alice), RM_OK);
    ASSERT_EQ(RMSetHostPermList(1, "\\docs", 1, 0, nullptr), RM_OK);
    const std::string key = std::string(kTree1) + "\\/\\docs\\<Permissions>";
    EXPECT_FALSE(ValueExists(key, "Hosts"));
    EXPECT_FALSE(ValueExists(key, "AllowAllHosts"));
    EXPECT_EQ(RegistryDword(key, "AllowUserGroup"), 0);
    EXPECT_EQ(RegistryList(key, "Users"), std::vector<std::string>{"1alice"});
}

// Clearing must not create the directory key on its way to finding that nothing is stored.
TEST_F(HostPerms, ClearingWithoutARestrictionIsNothing) {
    EXPECT_EQ(RMSetHostPermList(1, "\\none", 1, 0, nullptr), RM_OK);
    EXPECT_FALSE(KeyExists(std::string(kTree1) + "\\/\\none"));
}

TEST_F(HostPerms, WritingToAMissingTreeFails) {
    auto entries = Entries({"10.0.0.5"});
    EXPECT_EQ(RMSetHostPermList(9, "\\", 1, 1, entries.data()), RM_ERR_TREE_NOT_FOUND);
    // Number 0 is reported as a missing tree here, while the listing setters call it a bad
    // parameter.
    EXPECT_EQ(RMSetHostPermList(0, "\\", 1, 1, entries.data()), RM_ERR_TREE_NOT_FOUND);
    // The failed write leaves no half-made tree key behind.
    EXPECT_FALSE(KeyExists("Parameters\\DocumentTrees\\9"));
}

TEST_F(HostPerms, FullSlotWithoutNulIsCutAt64) {
    HostPermEntry entry;
    // The writer has to stop at the size of the slot, as there is no NUL to end the text. All 64
    // characters are stored, one more than RMGetHostPermList can return from a slot with its NUL.
    std::memset(entry.host, 'a', sizeof entry.host);   // 64 characters and no NUL
    ASSERT_EQ(RMSetHostPermList(1, "\\docs", 1, 1, &entry), RM_OK);
    EXPECT_EQ(RegistryList(std::string(kTree1) + "\\/\\docs\\<Permissions>", "Hosts"),
              std::vector<std::string>{std::string(64, 'a')});
}

}  // namespace
}  // namespace cfgmate::testing
