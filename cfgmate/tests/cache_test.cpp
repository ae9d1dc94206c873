// The cache's lookups, paths and value readers on a hand-built tree of nodes.
#include "cfgmate/ConfigCache.h"
#include "cfgmate/cfgmate.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <string>

namespace cfgmate {
namespace {

// The parent takes ownership, and the returned reference stays good while the key remains its
// child: the list holds pointers, so adding more children does not move the node.
CacheKey& AddChild(CacheKey& parent, const std::string& name) {
    auto key = std::make_unique<CacheKey>();
    key->name = name;
    return parent.AddChildBack(std::move(key));
}

// The bytes are stored exactly as given, with no NUL added, so tests can build unterminated or too
// short data. Without hasData the readers would treat the value as missing.
CacheValue& AddValue(CacheKey& key, const std::string& name, DWORD type, const std::string& bytes) {
    auto value = std::make_unique<CacheValue>();
    value->name = name;
    value->type = type;
    value->data.assign(bytes.begin(), bytes.end());
    value->hasData = true;
    key.values.push_back(std::move(value));
    return *key.values.back();
}

// Parameters\DocumentTrees\1\/\docs\<Permissions> and Parameters\Server.
class CacheTree : public ::testing::Test {
protected:
    void SetUp() override {
        root.name = "Parameters";
        CacheKey& trees = AddChild(root, "DocumentTrees");
        AddChild(root, "Server");
        CacheKey& tree1 = AddChild(trees, "1");
        AddChild(trees, "2");
        CacheKey& slash = AddChild(tree1, "/");
        // The name is stored with a capital letter while most paths below ask for "docs", so a
        // test can tell the stored name from the one asked for.
        docs = &AddChild(slash, "Docs");
        permissions = &AddChild(*docs, "<Permissions>");
        AddValue(tree1, "TreeName", 1, "alpha");   // stored without its NUL
    }
    CacheKey root;
    // These two point into the tree owned by root and are valid only as long as it is.
    CacheKey* docs = nullptr;
    CacheKey* permissions = nullptr;
};

struct PathCase {
    const char* name;
    const char* path;
    // The character between components. With '/' the key named "/" looks like one more separator,
    // which the lookup has to tell apart.
    char separator;
    const char* found;   // name of the key found, or nullptr
};

// WithParamInterface adds only the parameter. TestWithParam would bring in a second
// ::testing::Test base beside the one from CacheTree.
class FindCacheKeyTest : public CacheTree, public ::testing::WithParamInterface<PathCase> {};

TEST_P(FindCacheKeyTest, Finds) {
    const PathCase& c = GetParam();
    const CacheKey* key = FindCacheKey(&root, c.path, c.separator);
    if (!c.found) {
        EXPECT_EQ(key, nullptr);
    } else {
        ASSERT_NE(key, nullptr);
        EXPECT_EQ(key->name, c.found);
    }
}

// In "1///docs" the first slash separates, the second is the name of the key "/", and the third
// separates again. "1//" therefore ends on that key. The backslash form writes the same path as
// "1\/\docs". After "docs" a double slash has no such key to name, so nothing is found. The first
// component must name the start key itself, which is why "Other" fails.
INSTANTIATE_TEST_SUITE_P(
    Paths, FindCacheKeyTest,
    ::testing::Values(
        PathCase{"SlashFormReachesDirectory", "Parameters/DocumentTrees/1///docs", '/', "Docs"},
        PathCase{"BackslashFormReachesDirectory", "Parameters\\DocumentTrees\\1\\/\\docs", '\\', "Docs"},
        PathCase{"SlashFormReachesTreeRoot", "Parameters/DocumentTrees/1//", '/', "/"},
        PathCase{"SlashFormPermissions", "Parameters/DocumentTrees/1///docs/<Permissions>", '/', "<Permissions>"},
        PathCase{"CaseIsIgnored", "PARAMETERS\\documenttrees\\1\\/\\DOCS", '\\', "Docs"},
        PathCase{"TrailingSeparatorIgnored", "Parameters\\Server\\", '\\', "Server"},
        PathCase{"RootAlone", "Parameters", '\\', "Parameters"},
        PathCase{"MissingComponent", "Parameters\\DocumentTrees\\3", '\\', nullptr},
        PathCase{"WrongRoot", "Other\\DocumentTrees", '\\', nullptr},
        PathCase{"DoubleSlashInsideUrlIsNotADirectory", "Parameters/DocumentTrees/1///docs//x", '/', nullptr},
        PathCase{"LongComponentMatchesNothing",
                 "Parameters\\DocumentTrees\\"
                 "1111111111111111111111111111111111111111111111111111111111111111111111111111111111"
                 "1111111111111111111111111111111111111111111111111111111111111111111111111111111111"
                 "1111111111111111111111111111111111111111111111111111111111111111111111111111111111111",
                 '\\', nullptr},
        PathCase{"EmptyPath", "", '\\', nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// The first component is compared with the start key and then with the siblings after it. From "1"
// the path "2" is found, but from "2" the path "1" is not.
TEST_F(CacheTree, StartKeyAndLaterSiblingsAreSearchedFirst) {
    CacheKey* trees = root.FindChild("DocumentTrees");
    CacheKey* first = trees->children.front().get();
    EXPECT_EQ(FindCacheKey(first, "2", '\\'), trees->FindChild("2"));
    CacheKey* second = trees->FindChild("2");
    EXPECT_EQ(FindCacheKey(second, "1", '\\'), nullptr);   // earlier siblings are not searched
}

// Paths are built from the stored names, hence "Docs" with its capital. A separator of 0 gives the
// slash form. The key "/" is written like any other name, which makes the three slashes in a row.
TEST_F(CacheTree, CachePathInBothForms) {
    EXPECT_EQ(CachePath(*permissions, '/'), "Parameters/DocumentTrees/1///Docs/<Permissions>");
    EXPECT_EQ(CachePath(*permissions, 0), "Parameters/DocumentTrees/1///Docs/<Permissions>");
    EXPECT_EQ(CachePath(*docs, '\\'), "Parameters\\DocumentTrees\\1\\/\\Docs");
}

TEST_F(CacheTree, ValuesFoundRegardlessOfCase) {
    const CacheKey* tree = FindCacheKey(&root, "Parameters\\DocumentTrees\\1", '\\');
    EXPECT_NE(FindCacheValue(tree, "treename"), nullptr);
    // Only whole names match; a name that lacks the last letter is not found.
    EXPECT_EQ(FindCacheValue(tree, "TreeNam"), nullptr);
    // A null key gives a null value, so the result of FindCacheKey can be passed on unchecked.
    EXPECT_EQ(FindCacheValue(nullptr, "TreeName"), nullptr);
}

// Lookups among many children (indexed) and among few (compared in turn) agree with a
// plain walk of the list through every change: first of a name wins, in any case.
TEST(CacheChildren, LookupsFollowEveryChangeOfTheList) {
    // The smallest count is 3, so .Ext1 and .Ext2 exist in every round and the duplicates added
    // below always meet an older child.
    for (std::size_t count : {3u, 7u, 8u, 9u, 60u}) {
        SCOPED_TRACE(count);
        CacheKey parent;
        parent.name = "DefaultOptions";
        for (std::size_t i = 0; i < count; ++i) AddChild(parent, ".Ext" + std::to_string(i));
        // The reference answer: the first child in list order whose name is equal, ignoring case.
        auto walk = [&](std::string_view name) -> const CacheKey* {
            for (const auto& child : parent.children) {
                if (NamesEqual(child->name, name)) return child.get();
            }
            return nullptr;
        };
        // Pointers are compared, not names, so returning the second of two children with one name
        // counts as a failure. Each name is also tried in upper case.
        auto agree = [&] {
            for (const auto& child : parent.children) {
                std::string upper = child->name;
                // toupper is undefined for negative values, so the character goes through unsigned
                // char first.
                for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
                EXPECT_EQ(parent.FindChild(child->name), walk(child->name)) << child->name;
                EXPECT_EQ(parent.FindChild(upper), walk(upper)) << upper;
            }
            EXPECT_EQ(parent.FindChild(".none"), nullptr);
        };
        agree();
        // A second child of a name already there: at the front it is found, at the back not.
        auto front = std::make_unique<CacheKey>();
        front->name = ".EXT1";
        CacheKey& first = parent.AddChildFront(std::move(front));
        EXPECT_EQ(parent.FindChild(".ext1"), &first);
        auto back = std::make_unique<CacheKey>();
        back->name = ".ext2";
        parent.AddChildBack(std::move(back));
        // The added ".ext2" must still lead to the older ".Ext2", because the walk stops at the
        // first match.
        agree();
        // Removing the first of two of a name leaves the other found.
        ASSERT_NE(parent.RemoveChild(&first), nullptr);
        // The original ".Ext1" must come to light again once the one in front of it has gone.
        EXPECT_EQ(parent.FindChild(".ext1"), walk(".ext1"));
        EXPECT_NE(parent.FindChild(".ext1"), nullptr);
        // It is no longer a child, so a second removal finds nothing and returns null.
        EXPECT_EQ(parent.RemoveChild(&first), nullptr);
        // Down below the indexed size and up again.
        while (parent.childCount() > 2) parent.RemoveChild(parent.children.back().get());
        agree();
        for (std::size_t i = 0; i < count; ++i) AddChild(parent, ".More" + std::to_string(i));
        agree();
        parent.ClearChildren();
        // With the list empty, agree would have no child to check, so a name that was found a
        // moment ago is asked for directly.
        EXPECT_EQ(parent.FindChild(".more0"), nullptr);
    }
}

TEST(CacheValues, StringWithoutNulReadsBackWhole) {
    CacheKey key;
    CacheValue& value = AddValue(key, "TreeName", 1, "alpha");
    char field[8];
    // The filler would show up in the comparison if the reader did not write the NUL that the
    // stored data lacks.
    std::memset(field, 'x', sizeof field);
    ASSERT_TRUE(CacheString(&value, field, sizeof field));
    EXPECT_STREQ(field, "alpha");
    // The length of 9 keeps the NUL and the bytes after it in the data. Reading stops at that NUL,
    // so "junk" does not appear.
    CacheValue& withNul = AddValue(key, "Other", 1, std::string("beta\0junk", 9));
    ASSERT_TRUE(CacheString(&withNul, field, sizeof field));
    EXPECT_STREQ(field, "beta");
}

TEST(CacheValues, StringsAreCutToTheField) {
    CacheKey key;
    CacheValue& value = AddValue(key, "HostIP", 1, "1234567890123456789");
    char field[16];
    char guard = 'g';
    ASSERT_TRUE(CacheString(&value, field, sizeof field));
    // The text has 19 characters and the field 16 bytes, so 15 are kept and the last byte is for
    // the NUL.
    EXPECT_EQ(std::strlen(field), 15u);
    EXPECT_EQ(guard, 'g');
}

TEST(CacheValues, MissingOrUnreadValuesAreMissing) {
    CacheKey key;
    CacheValue& unread = AddValue(key, "Port", 4, "");
    // A value whose data has not been read counts as missing, just like a null pointer.
    unread.hasData = false;
    std::int32_t number = 7;
    EXPECT_FALSE(CacheDword(&unread, number));
    EXPECT_FALSE(CacheDword(nullptr, number));
    // Two bytes are too few for a 32-bit number. The reference to unread stays valid across this
    // addition because the key stores pointers to its values.
    CacheValue& shortValue = AddValue(key, "Short", 4, "ab");
    EXPECT_FALSE(CacheDword(&shortValue, number));
    // A failed read leaves the caller's variable alone, so a default set beforehand survives. The
    // same holds for the string field below.
    EXPECT_EQ(number, 7);
    char field[4] = "abc";
    EXPECT_FALSE(CacheString(&unread, field, sizeof field));
    EXPECT_STREQ(field, "abc");
}

TEST(CacheFields, FieldTextStopsAtTheFieldEnd) {
    // The array is full, so the reader has to stop at its size: all 4 characters count and nothing
    // beyond is read.
    char field[4] = {'a', 'b', 'c', 'd'};   // no NUL
    EXPECT_EQ(FieldText(field), "abcd");
    char out[3];
    // Of the 6 characters 2 fit in the 3 bytes, since the copy always ends in a NUL.
    CopyField(out, "abcdef");
    EXPECT_STREQ(out, "ab");
}

}  // namespace
}  // namespace cfgmate
