// Aliases: the value on the path's key, the tree's index, listing, deleting and the
// server's per-path lookup.
#include "RulesTestSupport.h"

#include "cfgmate/Aliases.h"

namespace cfgmate::testing {
namespace {

// ---- The index rules on their own -------------------------------------------------------

struct DeleteMatchCase {
    const char* name;
    // The index entry as stored: the url, a slash and the type name, such as "/a/CGI".
    const char* entry;
    // The url of the alias being deleted, which may end in a slash.
    const char* url;
    const char* typeName;
    // Whether deleting that url and type takes this entry out of the index.
    bool removed;
};

class AliasIndexDelete : public ::testing::TestWithParam<DeleteMatchCase> {};

TEST_P(AliasIndexDelete, Decides) {
    const DeleteMatchCase& c = GetParam();
    EXPECT_EQ(AliasIndexEntryMatches(c.entry, c.url, c.typeName), c.removed);
}

// The url and the type must each match as a whole, in any case. For "/a" and "CGI", "/ab/CGI"
// fails although it begins with the same letters, and "/a/x/CGI" fails because its url part is
// "/a/x".
INSTANTIATE_TEST_SUITE_P(
    Rows, AliasIndexDelete,
    ::testing::Values(DeleteMatchCase{"Same", "/a/CGI", "/a", "CGI", true},
                      DeleteMatchCase{"CaseOfUrlAndType", "/A/cgi", "/a", "CGI", true},
                      DeleteMatchCase{"SharedPrefixKept", "/ab/CGI", "/a", "CGI", false},
                      DeleteMatchCase{"DeeperPathKept", "/a/x/CGI", "/a", "CGI", false},
                      DeleteMatchCase{"OtherTypeKept", "/a/Image", "/a", "CGI", false},
                      DeleteMatchCase{"TrailingSlashUrl", "/a/CGI", "/a/", "CGI", true},
                      DeleteMatchCase{"Root", "/CGI", "/", "CGI", true},
                      DeleteMatchCase{"RootKeepsOthers", "/a/CGI", "/", "CGI", false}),
    [](const auto& info) { return std::string(info.param.name); });

// An entry joins url and type name with exactly one slash, so a url that already ends in one gets
// no second. Splitting goes by the last slash: "/a/b/WinCGI" gives "/a/b" and "WinCGI". For
// "/Image" nothing is left before that slash, and the url is given as "/".
TEST(AliasIndex, EntryAndItsParts) {
    EXPECT_EQ(AliasIndexEntry("/cgi-bin", "CGI"), "/cgi-bin/CGI");
    EXPECT_EQ(AliasIndexEntry("/cgi-bin/", "CGI"), "/cgi-bin/CGI");
    EXPECT_EQ(AliasIndexEntry("/", "Standard"), "/Standard");
    AliasIndexParts parts = SplitAliasIndexEntry("/a/b/WinCGI");
    EXPECT_EQ(parts.url, "/a/b");
    EXPECT_EQ(parts.typeName, "WinCGI");
    parts = SplitAliasIndexEntry("/Image");
    EXPECT_EQ(parts.url, "/");
    EXPECT_EQ(parts.typeName, "Image");
    EXPECT_EQ(AliasTypeFromName("wincgi"), RM_ALIAS_WINCGI);
    // An unknown name gives RM_ALIAS_NONE and not RM_ALIAS_NO, which has a name of its own, "No".
    EXPECT_EQ(AliasTypeFromName("Other"), RM_ALIAS_NONE);
    // Numbers outside the range of types, here 0 and 7, have an empty name. RMSetAlias refuses the
    // same two numbers.
    EXPECT_EQ(AliasTypeName(0), "");
    EXPECT_EQ(AliasTypeName(7), "");
    EXPECT_EQ(AliasTypeName(RM_ALIAS_NO), "No");
    EXPECT_EQ(AliasTypeName(RM_ALIAS_STDCGI), "StdCGI");
    EXPECT_EQ(AliasTypeFromName("stdcgi"), RM_ALIAS_STDCGI);
}

// ---- Through the registry manager ---------------------------------------------------------

AliasEntry Alias(std::int32_t type, const std::string& url, const std::string& destination) {
    AliasEntry alias{};
    alias.type = type;
    Fill(alias.url, url);
    Fill(alias.destination, destination);
    return alias;
}

struct Found {
    int32_t type;
    std::string destination;
};

// The lookup is expected to return RM_OK in every case, even when there is no alias or no such
// tree. The answer lies in the type alone.
Found IsAlias(int32_t tree, const char* path) {
    char destination[4096];
    // The marker lets a test tell a lookup that wrote no destination from one that wrote an empty
    // string.
    std::strcpy(destination, "untouched");
    int32_t type = -1;
    EXPECT_EQ(RMIsAlias(tree, path, &type, destination), RM_OK);
    return {type, destination};
}

// The capacity both sizes the buffer and is passed as the limit. The resize then drops the unused
// entries, so the size of the result is the number listed.
std::vector<AliasEntry> List(int32_t tree, uint32_t capacity = 16) {
    std::vector<AliasEntry> entries(capacity);
    uint32_t count = 0;
    EXPECT_EQ(RMGetAliasList(tree, capacity, entries.data(), &count), RM_OK);
    entries.resize(count);
    return entries;
}

class Aliases : public RulesHome {};

TEST_F(Aliases, CgiAliasIsStoredTwiceAndFound) {
    AliasEntry alias = Alias(RM_ALIAS_CGI, "/cgi-bin", "C:\\scripts");
    ASSERT_EQ(RMSetAlias(1, &alias), RM_OK);
    // Below the tree's key comes a key named "/", then one key for each part of the url. The value
    // is named after the alias type, and its data is the destination with its NUL: 10 characters
    // and 1 make 11 bytes. The explicit length keeps that NUL in the expected string.
    EXPECT_EQ(RegistryBytes(std::string(kTree1) + "\\/\\cgi-bin", "CGI"),
              std::string("C:\\scripts\0", 11));
    EXPECT_EQ(RegistryList(kTree1, "Alias"), std::vector<std::string>{"/cgi-bin/CGI"});
    // The registry checks above see the write directly, but the lookups below are answered from
    // the cache, which has to catch up first.
    Settle();
    Found found = IsAlias(1, "/cgi-bin");
    EXPECT_EQ(found.type, RM_ALIAS_CGI);
    EXPECT_EQ(found.destination, "C:\\scripts");
    found = IsAlias(1, "/CGI-BIN");
    EXPECT_EQ(found.type, RM_ALIAS_CGI);
    EXPECT_EQ(found.destination, "C:\\scripts");
    int32_t count = 0;
    EXPECT_EQ(RMGetAliasCount(1, &count), RM_OK);
    EXPECT_EQ(count, 1);
    auto listed = List(1);
    // The size is asserted, not merely expected, because the next lines read the first element.
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].type, RM_ALIAS_CGI);
    EXPECT_STREQ(listed[0].url, "/cgi-bin");
    EXPECT_STREQ(listed[0].destination, "C:\\scripts");
}

TEST_F(Aliases, PathsWithoutAnAlias) {
    AliasEntry alias = Alias(RM_ALIAS_STANDARD, "/docs/old", "/srv/old");
    ASSERT_EQ(RMSetAlias(1, &alias), RM_OK);
    Settle();
    // RM_ALIAS_NO means that the path has no key at all; RM_ALIAS_NONE below means that the key is
    // there but carries no alias.
    EXPECT_EQ(IsAlias(1, "/nothing").type, RM_ALIAS_NO);
    // /docs exists only as the way to /docs/old: a key with no alias of its own.
    Found found = IsAlias(1, "/docs");
    EXPECT_EQ(found.type, RM_ALIAS_NONE);
    EXPECT_EQ(found.destination, "untouched");
    EXPECT_EQ(IsAlias(1, "/docs/old").type, RM_ALIAS_STANDARD);
    // A tree number that does not exist gives the same answer as a missing path, whereas setting
    // or listing aliases there returns an error.
    EXPECT_EQ(IsAlias(9, "/docs/old").type, RM_ALIAS_NO);
}

TEST_F(Aliases, KeyOfAPermissionOnlyIsNoAlias) {
    UsrGrpPermEntry alice{1, {}};
    Fill(alice.name, "alice");
    // Setting the permission creates the key for /private, which is why the answer is
    // RM_ALIAS_NONE and not RM_ALIAS_NO.
    ASSERT_EQ(RMSetUsrGrpPermList(1, "\\private", 0, 1, &alice), RM_OK);
    Settle();
    EXPECT_EQ(IsAlias(1, "/private").type, RM_ALIAS_NONE);
}

// The trailing slash must leave no trace in the index or the key path. Otherwise a later lookup or
// delete of "/cgi-bin" would miss the alias.
TEST_F(Aliases, TrailingSlashIsIndexedTheSame) {
    AliasEntry alias = Alias(RM_ALIAS_CGI, "/cgi-bin/", "/srv/cgi");
    ASSERT_EQ(RMSetAlias(1, &alias), RM_OK);
    EXPECT_EQ(RegistryList(kTree1, "Alias"), std::vector<std::string>{"/cgi-bin/CGI"});
    EXPECT_TRUE(KeyExists(std::string(kTree1) + "\\/\\cgi-bin"));
    Settle();
    EXPECT_EQ(IsAlias(1, "/cgi-bin").type, RM_ALIAS_CGI);
}

TEST_F(Aliases, RootAlias) {
    AliasEntry alias = Alias(RM_ALIAS_STANDARD, "/", "http://elsewhere.example.com/");
    ASSERT_EQ(RMSetAlias(1, &alias), RM_OK);
    EXPECT_EQ(RegistryList(kTree1, "Alias"), std::vector<std::string>{"/Standard"});
    Settle();
    // The server asks for the root with an empty path, while the alias is set, indexed and listed
    // as "/".
    Found found = IsAlias(1, "");
    EXPECT_EQ(found.type, RM_ALIAS_STANDARD);
    EXPECT_EQ(found.destination, "http://elsewhere.example.com/");
    auto listed = List(1);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_STREQ(listed[0].url, "/");
    ASSERT_EQ(RMDeleteAlias(1, &alias), RM_OK);
    EXPECT_TRUE(KeyExists(std::string(kTree1) + "\\/"));   // the root key stays
    EXPECT_TRUE(RegistryList(kTree1, "Alias").empty());
    Settle();
    // As the root key outlives its alias, the answer is RM_ALIAS_NONE; a deleted alias elsewhere
    // can end in RM_ALIAS_NO, as for /maps below.
    EXPECT_EQ(IsAlias(1, "").type, RM_ALIAS_NONE);
}

// A second set appends another index entry, but the path's key still holds a single "Image" value.
// A delete therefore has to take out every matching entry, or the index would name an alias that
// is gone.
TEST_F(Aliases, TwiceAddedIsListedTwiceAndOneDeleteRemovesBoth) {
    AliasEntry alias = Alias(RM_ALIAS_IMAGE, "/maps", "/srv/maps");
    ASSERT_EQ(RMSetAlias(1, &alias), RM_OK);
    ASSERT_EQ(RMSetAlias(1, &alias), RM_OK);
    EXPECT_EQ(RegistryList(kTree1, "Alias"), (std::vector<std::string>{"/maps/Image", "/maps/Image"}));
    Settle();
    EXPECT_EQ(List(1).size(), 2u);
    ASSERT_EQ(RMDeleteAlias(1, &alias), RM_OK);
    EXPECT_TRUE(RegistryList(kTree1, "Alias").empty());
    // The emptied index stays as a value of one NUL byte and is not deleted.
    EXPECT_EQ(RegistryBytes(kTree1, "Alias"), std::string(1, '\0'));
    // Nothing else was stored on or below /maps, so its key goes together with the alias.
    EXPECT_FALSE(KeyExists(std::string(kTree1) + "\\/\\maps"));
    Settle();
    EXPECT_EQ(IsAlias(1, "/maps").type, RM_ALIAS_NO);
    // Starting at -1 shows that the call itself wrote the zero.
    int32_t count = -1;
    EXPECT_EQ(RMGetAliasCount(1, &count), RM_OK);
    EXPECT_EQ(count, 0);
}

TEST_F(Aliases, DeleteKeepsEntriesThatOnlyShareAPrefix) {
    AliasEntry a = Alias(RM_ALIAS_CGI, "/a", "/srv/a");
    AliasEntry ab = Alias(RM_ALIAS_CGI, "/ab", "/srv/ab");
    AliasEntry ax = Alias(RM_ALIAS_CGI, "/a/x", "/srv/ax");
    ASSERT_EQ(RMSetAlias(1, &a), RM_OK);
    ASSERT_EQ(RMSetAlias(1, &ab), RM_OK);
    ASSERT_EQ(RMSetAlias(1, &ax), RM_OK);
    ASSERT_EQ(RMDeleteAlias(1, &a), RM_OK);
    EXPECT_EQ(RegistryList(kTree1, "Alias"), (std::vector<std::string>{"/ab/CGI", "/a/x/CGI"}));
    // /a keeps its key: /a/x still hangs below it.
    EXPECT_TRUE(KeyExists(std::string(kTree1) + "\\/\\a\\x"));
    // Only the alias value leaves the key that has to stay, so /a now answers RM_ALIAS_NONE below.
    EXPECT_FALSE(ValueExists(std::string(kTree1) + "\\/\\a", "CGI"));
    Settle();
    EXPECT_EQ(IsAlias(1, "/a").type, RM_ALIAS_NONE);
    EXPECT_EQ(IsAlias(1, "/ab").type, RM_ALIAS_CGI);
    EXPECT_EQ(IsAlias(1, "/a/x").destination, "/srv/ax");
}

// Each type is a separate value on the path's key and a separate index entry, so a delete must go
// by url and type together.
TEST_F(Aliases, DeleteOfOneTypeKeepsAnotherOnThePath) {
    AliasEntry cgi = Alias(RM_ALIAS_CGI, "/p", "/srv/cgi");
    AliasEntry image = Alias(RM_ALIAS_IMAGE, "/p", "/srv/map");
    ASSERT_EQ(RMSetAlias(1, &cgi), RM_OK);
    ASSERT_EQ(RMSetAlias(1, &image), RM_OK);
    ASSERT_EQ(RMDeleteAlias(1, &cgi), RM_OK);
    EXPECT_EQ(RegistryList(kTree1, "Alias"), std::vector<std::string>{"/p/Image"});
    Settle();
    Found found = IsAlias(1, "/p");
    EXPECT_EQ(found.type, RM_ALIAS_IMAGE);
    EXPECT_EQ(found.destination, "/srv/map");
}

TEST_F(Aliases, LookupOrderOfTypesOnOneKey) {
    // The image alias is written first on purpose, so that neither the order of writing nor the
    // index order could explain the answer.
    AliasEntry image = Alias(RM_ALIAS_IMAGE, "/p", "/srv/map");
    AliasEntry standard = Alias(RM_ALIAS_STANDARD, "/p", "/srv/std");
    ASSERT_EQ(RMSetAlias(1, &image), RM_OK);
    ASSERT_EQ(RMSetAlias(1, &standard), RM_OK);
    Settle();
    // "Standard" comes before "Image" whichever was written first.
    EXPECT_EQ(IsAlias(1, "/p").type, RM_ALIAS_STANDARD);
}

TEST_F(Aliases, ListingSkipsEntriesWhoseKeyHasGone) {
    AliasEntry a = Alias(RM_ALIAS_CGI, "/a", "/srv/a");
    AliasEntry b = Alias(RM_ALIAS_WINCGI, "/b", "/srv/b");
    ASSERT_EQ(RMSetAlias(1, &a), RM_OK);
    ASSERT_EQ(RMSetAlias(1, &b), RM_OK);
    // The key of /a removed behind the index's back.
    {
        // The inner block closes the key before the detach and new attach below.
        reg::UniqueKey root = OpenKey(std::string(kTree1) + "\\/");
        ASSERT_EQ(reg::RegDeleteKey(root.get(), "a"), 0);
    }
    // The key was removed without the manager's calls, so attaching anew makes it start from the
    // registry as it now stands.
    RMTermConfig();
    ASSERT_EQ(Attach(), RM_OK);
    int32_t count = 0;
    EXPECT_EQ(RMGetAliasCount(1, &count), RM_OK);
    EXPECT_EQ(count, 2);   // the count is the index's
    auto listed = List(1);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].type, RM_ALIAS_WINCGI);
    EXPECT_STREQ(listed[0].url, "/b");
    // The capacity bounds the listing.
    ASSERT_EQ(RMSetAlias(1, &a), RM_OK);
    Settle();
    // Setting /a again has brought its key back, so more than one entry could be listed, and only
    // the capacity of 1 limits the result.
    EXPECT_EQ(List(1, 1).size(), 1u);
}

TEST_F(Aliases, StandardCgiAliasIsStoredFoundAndDeletedBesideADosOne) {
    AliasEntry standard = Alias(RM_ALIAS_STDCGI, "/bin", "/srv/std");
    AliasEntry dos = Alias(RM_ALIAS_CGI, "/bin", "/srv/dos");
    ASSERT_EQ(RMSetAlias(1, &standard), RM_OK);
    // The data is the 8 characters of the destination and their NUL, 9 bytes in all.
    EXPECT_EQ(RegistryBytes(std::string(kTree1) + "\\/\\bin", "StdCGI"), std::string("/srv/std\0", 9));
    EXPECT_EQ(RegistryList(kTree1, "Alias"), std::vector<std::string>{"/bin/StdCGI"});
    Settle();
    Found found = IsAlias(1, "/BIN");
    EXPECT_EQ(found.type, RM_ALIAS_STDCGI);
    EXPECT_EQ(found.destination, "/srv/std");
    auto listed = List(1);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].type, RM_ALIAS_STDCGI);
    // A "CGI" value on the same key is found first, as the older types always are.
    ASSERT_EQ(RMSetAlias(1, &dos), RM_OK);
    Settle();
    EXPECT_EQ(IsAlias(1, "/bin").type, RM_ALIAS_CGI);
    // Deleting the DOS alias keeps the index entry of the standard one, and back.
    ASSERT_EQ(RMDeleteAlias(1, &dos), RM_OK);
    EXPECT_EQ(RegistryList(kTree1, "Alias"), std::vector<std::string>{"/bin/StdCGI"});
    Settle();
    EXPECT_EQ(IsAlias(1, "/bin").type, RM_ALIAS_STDCGI);
    ASSERT_EQ(RMDeleteAlias(1, &standard), RM_OK);
    Settle();
    // With its second value gone the key has nothing left and is removed, hence RM_ALIAS_NO and
    // not RM_ALIAS_NONE.
    EXPECT_EQ(IsAlias(1, "/bin").type, RM_ALIAS_NO);
}

// A refused type must leave nothing behind, neither an index value nor a key for the path. The
// error is the same for a number above the range and for 0.
TEST_F(Aliases, TypeOutsideTheRangeIsRefused) {
    AliasEntry bad = Alias(7, "/bad", "/srv");
    EXPECT_EQ(RMSetAlias(1, &bad), RM_ERR_ALIAS_NOT_FOUND);
    bad.type = 0;
    EXPECT_EQ(RMSetAlias(1, &bad), RM_ERR_ALIAS_NOT_FOUND);
    EXPECT_FALSE(ValueExists(kTree1, "Alias"));
    EXPECT_FALSE(KeyExists(std::string(kTree1) + "\\/\\bad"));
    // Deleting with such a type is no error: there is nothing to remove.
    EXPECT_EQ(RMDeleteAlias(1, &bad), RM_OK);
}

// All four management calls report the missing tree as an error, unlike the server's lookup, which
// answers RM_ALIAS_NO.
TEST_F(Aliases, MissingTree) {
    AliasEntry alias = Alias(RM_ALIAS_CGI, "/cgi-bin", "/srv");
    EXPECT_EQ(RMSetAlias(5, &alias), RM_ERR_TREE_NOT_FOUND);
    EXPECT_EQ(RMDeleteAlias(5, &alias), RM_ERR_TREE_NOT_FOUND);
    int32_t count = 0;
    EXPECT_EQ(RMGetAliasCount(5, &count), RM_ERR_TREE_NOT_FOUND);
    AliasEntry entries[1];
    uint32_t got = 0;
    EXPECT_EQ(RMGetAliasList(5, 1, entries, &got), RM_ERR_TREE_NOT_FOUND);
}

TEST_F(Aliases, DeleteOfAnUnknownPathChangesNothing) {
    AliasEntry alias = Alias(RM_ALIAS_CGI, "/cgi-bin", "/srv");
    ASSERT_EQ(RMSetAlias(1, &alias), RM_OK);
    // The type equals that of the stored alias and only the url differs, so a match by type alone
    // would show here.
    AliasEntry other = Alias(RM_ALIAS_CGI, "/elsewhere", "");
    EXPECT_EQ(RMDeleteAlias(1, &other), RM_OK);
    EXPECT_EQ(RegistryList(kTree1, "Alias"), std::vector<std::string>{"/cgi-bin/CGI"});
}

TEST_F(Aliases, LongStoredDestinationIsCutToTheDocumentedBuffer) {
    {
        reg::UniqueKey key = CreateKey(std::string(kTree1) + "\\/\\long");
        // The value is written straight to the registry and gets no index entry. The lookup still
        // finds it, because it goes by the path's key and not by the index.
        SetString(key.get(), "Standard", std::string(600, 'd'));
    }
    RMTermConfig();
    ASSERT_EQ(Attach(), RM_OK);
    char destination[4096];
    // The filler shows how far the lookup writes.
    std::memset(destination, 'Z', sizeof destination);
    int32_t type = 0;
    ASSERT_EQ(RMIsAlias(1, "/long", &type, destination), RM_OK);
    EXPECT_EQ(type, RM_ALIAS_STANDARD);
    // Of the 600 characters 255 arrive, at positions 0 to 254, and the NUL takes position 255.
    // Position 256 is the first past a 256-byte buffer and must still hold the filler, since
    // callers may pass no more than that.
    EXPECT_EQ(std::string(destination), std::string(255, 'd'));
    EXPECT_EQ(destination[256], 'Z');
}

}  // namespace
}  // namespace cfgmate::testing
