// Document tree records and the access layer's key operations, in one process.
#include "cfgmate/ConfigAccess.h"
#include "cfgmate/tests/CfgmateTestSupport.h"

namespace cfgmate {
namespace {

using namespace testing;

// Fills a record for the writers to store. The braces zero it first, so a field not set here reads
// as empty or 0. The copies are unbounded, so a name must fit the treeName field with its NUL. The
// tree number of 777 differs from the numbers the tests expect, so a writer that stored it would
// show up on reading back.
TreeProps SampleTree(const char* name) {
    TreeProps props{};
    std::strcpy(props.serverHost, "www.example.com");
    std::strcpy(props.hostIP, "10.0.0.1");
    props.port = 8080;
    props.maxConnections = 32;
    props.priority = -1;
    props.autoStart = RM_STATUS_RUNNING;
    props.treeNumber = 777;   // ignored by the writers
    props.physicalPathOnError = 1;
    std::strcpy(props.treeAdmin, "web@example.com");
    std::strcpy(props.documentRoot, "/srv/www");
    std::strcpy(props.treeName, name);
    return props;
}

class Trees : public ConfigHome {
protected:
    // The home has to exist first, so the base class runs before the recorder is reset. The
    // recorder is one shared instance, and without the reset notices from an earlier test in the
    // same process could satisfy a wait in this one.
    void SetUp() override {
        ConfigHome::SetUp();
        CallbackRecorder::Instance().Reset(true);   // notices taken as they come
    }
    // Waits until this process's cache shows the tree (or no longer does).
    bool TreeCached(std::int32_t tree, bool present = true) {
        // Only RM_ERR_PATH_NOT_FOUND counts as absent. A tree that lacks a value gives
        // RM_ERR_TREE_CORRUPT and so still counts as cached. With present false the wait ends once
        // the tree is gone.
        return WaitUntil([&] {
            TreeDataProps props{};
            return (RMGetTreeDataProps(tree, &props) != RM_ERR_PATH_NOT_FOUND) == present;
        });
    }
};

// With 1 and 3 taken, the first create fills the gap at 2. The second finds 1 to 3 in use and goes
// on to 4.
TEST_F(Trees, CreateReusesTheSmallestFreeNumber) {
    WriteTree(1, "one");
    WriteTree(3, "three");
    ASSERT_EQ(Attach(), RM_OK);
    std::int32_t number = 0;
    TreeProps props = SampleTree("new");
    ASSERT_EQ(RMCreateTree(&props, &number), RM_OK);
    EXPECT_EQ(number, 2);
    ASSERT_EQ(RMCreateTree(&props, &number), RM_OK);
    EXPECT_EQ(number, 4);
}

TEST_F(Trees, NewTreeReadsBackStoppedWithAnEmptyRoot) {
    ASSERT_EQ(Attach(), RM_OK);
    std::int32_t number = 0;
    TreeProps props = SampleTree("fresh");
    ASSERT_EQ(RMCreateTree(&props, &number), RM_OK);
    ASSERT_EQ(number, 1);
    // The notice arrives asynchronously, so the test waits for it before reading through the
    // cache. The list is checked for being empty first, because back() on an empty container is
    // undefined.
    ASSERT_TRUE(WaitUntil([] {
        auto taken = CallbackRecorder::Instance().Taken();
        return !taken.empty() && taken.back().id == RM_DT_NEWTREE_CHG;
    }));
    // The payload of a new-tree notice is the number of the tree, here 1.
    EXPECT_EQ(CallbackRecorder::Instance().Taken().back().payload.integer, 1);

    TreeProps back{};
    ASSERT_EQ(RMGetTreeProps(1, &back), RM_OK);
    EXPECT_STREQ(back.serverHost, "www.example.com");
    EXPECT_STREQ(back.hostIP, "10.0.0.1");
    EXPECT_EQ(back.port, 8080);
    EXPECT_EQ(back.maxConnections, 32);
    EXPECT_EQ(back.priority, -1);
    EXPECT_EQ(back.autoStart, RM_STATUS_RUNNING);
    // The number comes from the key the tree lives under, not from the 777 in the record that was
    // passed in.
    EXPECT_EQ(back.treeNumber, 1);
    EXPECT_EQ(back.physicalPathOnError, 1);
    EXPECT_STREQ(back.treeAdmin, "web@example.com");
    EXPECT_STREQ(back.documentRoot, "/srv/www");
    EXPECT_STREQ(back.treeName, "fresh");
    std::int32_t status = 0;
    ASSERT_EQ(RMGetServerStatus(1, &status), RM_OK);
    // A new tree is stopped even though its autoStart field holds RM_STATUS_RUNNING: the start
    // setting and the current status are separate things.
    EXPECT_EQ(status, RM_STATUS_STOPPED);

    // The five strings are stored without their NUL; the root directory key is empty.
    reg::UniqueKey tree = OpenKey("Parameters\\DocumentTrees\\1");
    DWORD size = 0;
    // A null data pointer asks for the size alone. "fresh" has 5 letters, so 5 bytes means no NUL
    // was stored; with one it would be 6.
    ASSERT_EQ(reg::RegQueryValueEx(tree.get(), "TreeName", nullptr, nullptr, &size), 0);
    EXPECT_EQ(size, 5u);
    reg::UniqueKey root = OpenKey("Parameters\\DocumentTrees\\1\\/");
    ASSERT_TRUE(root);
    // Both counts start at 9 so that a 0 afterwards must have been written by the query.
    DWORD subKeys = 9, values = 9;
    ASSERT_EQ(reg::RegQueryInfoKey(root.get(), &subKeys, nullptr, &values, nullptr, nullptr), 0);
    EXPECT_EQ(subKeys, 0u);
    EXPECT_EQ(values, 0u);
}

TEST_F(Trees, CountAndListComeFromTheRegistry) {
    WriteTree(1, "one");
    WriteTree(2, "two");
    WriteTree(5, "five");
    ASSERT_EQ(Attach(), RM_OK);
    std::int32_t count = 0;
    ASSERT_EQ(RMGetTreeCount(&count), RM_OK);
    EXPECT_EQ(count, 3);
    // One slot more than the capacity passed below, filled with -1, to show a write past the end.
    std::int32_t numbers[3] = {-1, -1, -1};
    ASSERT_EQ(RMGetTreeList(2, numbers, &count), RM_OK);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(numbers[0], 1);
    EXPECT_EQ(numbers[1], 2);
    EXPECT_EQ(numbers[2], -1);   // past the capacity nothing is written
    CreateKey("Parameters\\DocumentTrees\\junk");
    // The junk key was made behind the access layer's back and is counted without any wait, 3
    // becoming 4. A count taken from the cache could still be 3 at this point.
    ASSERT_EQ(RMGetTreeCount(&count), RM_OK);
    EXPECT_EQ(count, 4);
    std::int32_t all[4] = {};
    ASSERT_EQ(RMGetTreeList(4, all, &count), RM_OK);
    EXPECT_EQ(count, 4);
    EXPECT_EQ(all[3], 0);   // a name that is not a number
}

// One row of the table below: the label of the test, the registry value to delete, and the result
// expected from each of the three readers.
struct MissingCase {
    const char* name;
    const char* value;
    std::int32_t treeProps;
    std::int32_t adminProps;
    std::int32_t dataProps;
};

class MissingValue : public Trees, public ::testing::WithParamInterface<MissingCase> {};

// The value is deleted before attaching, so the cache is loaded without it. Each field check
// compares two truths: the field holds its stored value exactly when some other value was deleted.
// In the Port case, port is not 8001 and the value is "Port", so both sides are false and the
// check passes.
TEST_P(MissingValue, ResultsAndTheOtherFields) {
    const MissingCase& c = GetParam();
    WriteTree(1, "named");
    reg::UniqueKey tree = OpenKey("Parameters\\DocumentTrees\\1");
    ASSERT_EQ(reg::RegDeleteValue(tree.get(), c.value), 0);
    ASSERT_EQ(Attach(), RM_OK);

    TreeProps props{};
    // An error result does not mean an untouched record: the fields that could be read are filled
    // in all the same, as the checks after this one require.
    EXPECT_EQ(RMGetTreeProps(1, &props), c.treeProps);
    EXPECT_EQ(props.treeNumber, 1);
    EXPECT_EQ(std::string(props.documentRoot).empty(), std::string(c.value) == "DocumentRoot");
    EXPECT_EQ(props.port == 8001, std::string(c.value) != "Port");
    TreeAdminProps admin{};
    EXPECT_EQ(RMGetTreeAdminProps(1, &admin), c.adminProps);
    EXPECT_EQ(admin.maxConnections == 16, std::string(c.value) != "MaxConnections");
    TreeDataProps data{};
    EXPECT_EQ(RMGetTreeDataProps(1, &data), c.dataProps);
    EXPECT_EQ(std::string(data.treeAdmin) == "admin@example.com", std::string(c.value) != "TreeAdmin");
}

// Port and MaxConnections belong to the admin record, so their loss leaves the data record RM_OK.
// DocumentRoot, TreeAdmin and PhysicalPathOnError belong to the data record, so there it is the
// other way round. The full record needs both groups. A missing TreeName gives RM_ERR_GENERIC from
// the full and admin readers but RM_ERR_TREE_CORRUPT from the data reader. The last label differs
// from its value because TreeStatus is in none of the records.
INSTANTIATE_TEST_SUITE_P(
    Values, MissingValue,
    ::testing::Values(
        MissingCase{"TreeName", "TreeName", RM_ERR_GENERIC, RM_ERR_GENERIC, RM_ERR_TREE_CORRUPT},
        MissingCase{"Port", "Port", RM_ERR_TREE_CORRUPT, RM_ERR_TREE_CORRUPT, RM_OK},
        MissingCase{"MaxConnections", "MaxConnections", RM_ERR_TREE_CORRUPT, RM_ERR_TREE_CORRUPT, RM_OK},
        MissingCase{"DocumentRoot", "DocumentRoot", RM_ERR_TREE_CORRUPT, RM_OK, RM_ERR_TREE_CORRUPT},
        MissingCase{"TreeAdmin", "TreeAdmin", RM_ERR_TREE_CORRUPT, RM_OK, RM_ERR_TREE_CORRUPT},
        MissingCase{"PhysicalPathOnError", "PhysicalPathOnError", RM_ERR_TREE_CORRUPT, RM_OK, RM_ERR_TREE_CORRUPT},
        MissingCase{"TreeStatusIsNoField", "TreeStatus", RM_OK, RM_OK, RM_OK}),
    [](const auto& info) { return std::string(info.param.name); });

// Alone, a missing Port gives RM_ERR_TREE_CORRUPT and a missing TreeName gives RM_ERR_GENERIC.
// With both gone the result must be the one for TreeName, whatever order the values are read in.
TEST_F(Trees, TreeNameMissingWinsOverOtherMissingValues) {
    WriteTree(1, "named");
    reg::UniqueKey tree = OpenKey("Parameters\\DocumentTrees\\1");
    reg::RegDeleteValue(tree.get(), "Port");
    reg::RegDeleteValue(tree.get(), "TreeName");
    ASSERT_EQ(Attach(), RM_OK);
    TreeProps props{};
    EXPECT_EQ(RMGetTreeProps(1, &props), RM_ERR_GENERIC);
}

TEST_F(Trees, ReadingErrors) {
    ASSERT_EQ(Attach(), RM_OK);
    TreeProps props{};
    EXPECT_EQ(RMGetTreeProps(4, &props), RM_ERR_PATH_NOT_FOUND);
    // Tree 4 does not exist either, so this also fixes the order of the checks: the null pointer
    // is reported before the tree is looked up.
    EXPECT_EQ(RMGetTreeProps(4, nullptr), RM_ERR_BAD_PARAMETER);
    EXPECT_EQ(RMGetTreeAdminProps(1, nullptr), RM_ERR_BAD_PARAMETER);
    EXPECT_EQ(RMGetTreeDataProps(1, nullptr), RM_ERR_BAD_PARAMETER);
    EXPECT_EQ(RMSetTreeProps(4, &props), RM_ERR_PATH_NOT_FOUND);
    // Deleting an unknown tree has its own result, unlike reading or setting one, which give
    // RM_ERR_PATH_NOT_FOUND.
    EXPECT_EQ(RMDeleteTree(4), RM_ERR_TREE_CORRUPT);
    std::int32_t number = 0;
    EXPECT_EQ(RMCreateTree(nullptr, &number), RM_ERR_BAD_PARAMETER);
}

TEST_F(Trees, SetTreePropsGivesAMissingHostIpToTheCache) {
    WriteTree(1, "one");
    reg::UniqueKey tree = OpenKey("Parameters\\DocumentTrees\\1");
    reg::RegDeleteValue(tree.get(), "HostIP");
    ASSERT_EQ(Attach(), RM_OK);
    TreeProps props{};
    // The read reports the missing HostIP but still fills the other fields. That lets the test
    // change two of them and write the whole record back without losing the rest.
    ASSERT_EQ(RMGetTreeProps(1, &props), RM_ERR_TREE_CORRUPT);
    std::strcpy(props.hostIP, "192.168.7.7");
    std::strcpy(props.treeName, "renamed");
    ASSERT_EQ(RMSetTreeProps(1, &props), RM_OK);
    TreeAdminProps admin{};
    // The set returns before the cache is sure to show the change, so the admin read is repeated
    // until it succeeds. The successful try leaves its values in admin for the checks below.
    EXPECT_TRUE(WaitUntil([&] { return RMGetTreeAdminProps(1, &admin) == RM_OK; }));
    EXPECT_STREQ(admin.hostIP, "192.168.7.7");
    EXPECT_STREQ(admin.treeName, "renamed");
    EXPECT_EQ(RegistryDword("Parameters\\DocumentTrees\\1", "TreeStatus"), RM_STATUS_STOPPED);
}

TEST_F(Trees, OverlongRecordStringsAreCut) {
    ASSERT_EQ(Attach(), RM_OK);
    TreeProps props = SampleTree("x");
    // With no terminator inside the field, a writer that looked for the NUL without a bound would
    // run on into the next field. The value has to come out as exactly 15 nines.
    std::memset(props.hostIP, '9', sizeof props.hostIP);   // no NUL in the field
    std::int32_t number = 0;
    ASSERT_EQ(RMCreateTree(&props, &number), RM_OK);
    ASSERT_TRUE(TreeCached(number));
    TreeAdminProps admin{};
    EXPECT_TRUE(WaitUntil([&] { return RMGetTreeAdminProps(number, &admin) == RM_OK; }));
    EXPECT_EQ(std::string(admin.hostIP), std::string(15, '9'));
}

TEST_F(Trees, DeleteRemovesTheWholeSubtree) {
    WriteTree(1, "one");
    WriteTree(2, "two");
    {
        // Keys at several depths, some holding values, so that removing the tree key alone would
        // not be enough. The block closes the handles before the delete.
        reg::UniqueKey perms = CreateKey("Parameters\\DocumentTrees\\1\\/\\docs\\<Permissions>");
        SetDword(perms.get(), "AllowAllHosts", 1);
        reg::UniqueKey users = CreateKey("Parameters\\DocumentTrees\\1\\<Users>");
        SetString(users.get(), "alice", "abcdefghijklm");
        reg::UniqueKey opts = CreateKey("Parameters\\DocumentTrees\\1\\<DirListProps>\\<DefaultOptions>\\*.gif");
        SetString(opts.get(), "Icon", "gif.gif");
    }
    ASSERT_EQ(Attach(), RM_OK);
    ASSERT_EQ(RMDeleteTree(1), RM_OK);
    // The registry is checked at once, because the delete has finished there when the call
    // returns. The cache may lag behind and is waited for below.
    EXPECT_FALSE(KeyExists("Parameters\\DocumentTrees\\1"));
    EXPECT_TRUE(KeyExists("Parameters\\DocumentTrees\\2"));
    EXPECT_TRUE(TreeCached(1, false));
    ASSERT_TRUE(WaitUntil([] {
        auto taken = CallbackRecorder::Instance().Taken();
        return !taken.empty() && taken.back().id == RM_DT_DELTREE_CHG;
    }));
    EXPECT_EQ(CallbackRecorder::Instance().Taken().back().payload.integer, 1);
    std::int32_t number = 0;
    TreeProps props = SampleTree("again");
    // With tree 1 gone and tree 2 still there, 1 is the smallest free number again.
    ASSERT_EQ(RMCreateTree(&props, &number), RM_OK);
    EXPECT_EQ(number, 1);
}

TEST_F(Trees, DeleteAlsoTakesKeysTheCacheHasNotHeardOf) {
    WriteTree(1, "one");
    ASSERT_EQ(Attach(), RM_OK);
    // Made by another process whose change message has not arrived yet.
    reg::UniqueKey late = CreateKey("Parameters\\DocumentTrees\\1\\/\\late\\<Permissions>");
    SetDword(late.get(), "AllowAllHosts", 1);
    // Closes this test's own handle, so the delete does not meet a key that is still open here. To
    // remove the late key, the delete has to walk the registry and cannot rely on the cache.
    late.reset();
    ASSERT_EQ(RMDeleteTree(1), RM_OK);
    EXPECT_FALSE(KeyExists("Parameters\\DocumentTrees\\1"));
    EXPECT_TRUE(TreeCached(1, false));
}

// ---- The access layer ------------------------------------------------------------------

TEST_F(Trees, TreeKeyPathForm) {
    std::string path;
    // The number goes into the path as plain decimal, without padding.
    ASSERT_EQ(TreeKeyPath(12, path), RM_OK);
    EXPECT_EQ(path, "Parameters\\DocumentTrees\\12");
}

TEST_F(Trees, CreateKeyPathAnnouncesEachNewKey) {
    WriteTree(1, "one");
    ASSERT_EQ(Attach(), RM_OK);
    UniqueKey key;
    // Makes the missing keys along the path and hands back the last one, which is why the value
    // set below lands in <Permissions>.
    ASSERT_EQ(CreateKeyPath("Parameters\\DocumentTrees\\1\\/\\a\\b\\<Permissions>", '\\', key), RM_OK);
    ASSERT_TRUE(key);
    ASSERT_EQ(SetConfigDword(key.get(), "AllowAllHosts", 0), RM_OK);
    EXPECT_TRUE(KeyExists("Parameters\\DocumentTrees\\1\\/\\a\\b\\<Permissions>"));
    EXPECT_TRUE(WaitUntil([] {
        CacheReader reader;
        // The root directory's key is itself named "/". With '/' as the separator too, "1///a"
        // reads as 1, separator, the key "/", separator, a. The reader is made afresh for each try
        // and is gone between tries.
        return reader.Find("Parameters/DocumentTrees/1///a/b/<Permissions>", '/') != nullptr;
    }));
    UniqueKey again;
    // An existing key is reported as a duplicate, yet the handle is still filled in, so a caller
    // may accept this result and go on with the key.
    EXPECT_EQ(CreateConfigKey("Parameters\\DocumentTrees\\1\\/\\a", again), RM_ERR_DUPLICATE_KEY);
    EXPECT_TRUE(again);
    UniqueKey missing;
    EXPECT_EQ(OpenConfigKey("Parameters\\DocumentTrees\\1\\/\\zzz", missing), RM_ERR_PATH_NOT_FOUND);
}

TEST_F(Trees, PruneEmptyKeysStopsAtTheTreeRoot) {
    WriteTree(1, "one");
    CreateKey("Parameters\\DocumentTrees\\1\\/\\a\\b\\<Permissions>");
    CreateKey("Parameters\\DocumentTrees\\1\\/\\keep\\<Permissions>");
    ASSERT_EQ(Attach(), RM_OK);
    // Starts at the deepest key and works upwards: <Permissions> is empty and goes, which empties
    // b, and then a. The climb ends at the root directory.
    ASSERT_EQ(PruneEmptyKeys("Parameters\\DocumentTrees\\1\\/\\a\\b\\<Permissions>"), RM_OK);
    EXPECT_FALSE(KeyExists("Parameters\\DocumentTrees\\1\\/\\a"));
    EXPECT_TRUE(KeyExists("Parameters\\DocumentTrees\\1\\/"));
    EXPECT_TRUE(KeyExists("Parameters\\DocumentTrees\\1\\/\\keep\\<Permissions>"));
    EXPECT_TRUE(WaitUntil([] {
        CacheReader reader;
        return reader.Find("Parameters/DocumentTrees/1///a", '/') == nullptr;
    }));
    // The key went in the first prune, so naming it again is an error, unlike naming a key that
    // exists but has to stay.
    EXPECT_EQ(PruneEmptyKeys("Parameters\\DocumentTrees\\1\\/\\a"), RM_ERR_PATH_NOT_FOUND);

    // A key that still holds a value stays, and so do its parents.
    {
        reg::UniqueKey perms = OpenKey("Parameters\\DocumentTrees\\1\\/\\keep\\<Permissions>");
        SetDword(perms.get(), "AllowUserGroup", 0);
    }
    // Finding nothing to remove is still a success.
    ASSERT_EQ(PruneEmptyKeys("Parameters\\DocumentTrees\\1\\/\\keep\\<Permissions>"), RM_OK);
    EXPECT_TRUE(KeyExists("Parameters\\DocumentTrees\\1\\/\\keep\\<Permissions>"));
    // The root directory itself is never pruned.
    ASSERT_EQ(PruneEmptyKeys("Parameters\\DocumentTrees\\1\\/"), RM_OK);
    EXPECT_TRUE(KeyExists("Parameters\\DocumentTrees\\1\\/"));
}

}  // namespace
}  // namespace cfgmate
