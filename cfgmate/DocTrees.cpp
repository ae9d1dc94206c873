// Document tree records: count, list, create, delete, read and write.
#include "cfgmate/ConfigAccess.h"
#include "cfgmate/ConfigCache.h"
#include "cfgmate/Export.h"
#include "cfgmate/MessageQueue.h"
#include "cfgmate/cfgmate.h"

#include <charconv>
#include <climits>

namespace cfgmate {

namespace reg = platform::reg;

namespace {

// Runs the tree calls of the C interface over two stores: counting, listing, creating and changing
// go straight to the registry, while the property reads are answered from the cache under its
// reader lock. Deletion finds the tree in the cache and hands the cached key on. Writers announce
// each stored value by its path and end with a notice carrying the tree's number. The exported
// functions test their pointers, then do the work inside Guarded, and a registry error code may
// come back to the caller unchanged.
constexpr const char* TreesKeyPath = "Parameters\\DocumentTrees";

// The array size comes from the field's type, and N - 1 is passed as the limit so that the last
// byte is left for the terminator: a char[16] field gives a limit of 15.
template <std::size_t N>
std::string_view RecordText(const char (&field)[N]) {
    return FieldText(field, N - 1);
}

// Returns the registry's own code, which the callers pass on as it is. The opened handle belongs
// to the caller's UniqueKey.
LONG OpenTrees(UniqueKey& key) {
    HKEY root = RootConfigKey();
    if (!root) return platform::ERROR_INVALID_HANDLE;
    return reg::RegOpenKeyEx(root, TreesKeyPath, key.out());
}

// Counts the direct subkeys without looking at their names, so a key that is not a number is
// counted too. On failure count keeps its old value.
std::int32_t GetTreeCount(std::int32_t& count) {
    UniqueKey trees;
    LONG rc = OpenTrees(trees);
    if (rc != platform::ERROR_SUCCESS) return rc;
    DWORD subKeys = 0;
    rc = reg::RegQueryInfoKey(trees.get(), &subKeys, nullptr, nullptr, nullptr, nullptr);
    if (rc != platform::ERROR_SUCCESS) return rc;
    count = static_cast<std::int32_t>(subKeys);
    return RM_OK;
}

// Lists trees in the registry's enumeration order, not sorted by number. RM_OK does not mean that
// the list is complete: with capacity 2 and three trees, two are written and count is 2. A
// capacity of zero or less gives count 0. After an enumeration error, count tells how many entries
// were written before it.
std::int32_t GetTreeList(std::int32_t capacity, std::int32_t* numbers, std::int32_t& count) {
    UniqueKey trees;
    LONG rc = OpenTrees(trees);
    if (rc != platform::ERROR_SUCCESS) return rc;
    count = 0;
    char name[reg::MAX_KEY_NAME + 1];
    for (std::int32_t index = 0; index < capacity; ++index) {
        // The call takes the buffer size in nameLen and leaves the name's length there, so it must
        // be set again on each round; otherwise a short name would shrink the room for the next.
        DWORD nameLen = sizeof name;
        rc = reg::RegEnumKeyEx(trees.get(), static_cast<DWORD>(index), name, &nameLen);
        if (rc == platform::ERROR_NO_MORE_ITEMS) break;
        if (rc != platform::ERROR_SUCCESS) return rc;
        std::int32_t number = 0;
        auto [end, error] = std::from_chars(name, name + nameLen, number);
        // The number must reach to the end of the name: "12" gives 12, while "12a" or a number too
        // large for 32 bits gives 0. Such a key still takes a slot in the list.
        if (error != std::errc() || end != name + nameLen) number = 0;
        numbers[index] = number;
        ++count;
    }
    return RM_OK;
}

// Writes the values of a new tree in their order, each announced; the first failure of
// a write or an announcement ends the sequence and is returned.
std::int32_t WriteNewTreeValues(HKEY key, const std::string& path, const TreeProps& props) {
    // The write is an argument of step, so it has already happened when step runs; rc is its
    // outcome, and only a stored value is announced.
    auto step = [&](const char* name, LONG rc) -> std::int32_t {
        if (rc != platform::ERROR_SUCCESS) return rc;
        return BroadcastChange(RM_VALUE_SET, path + "\\" + name);
    };
    std::int32_t rc;
    if ((rc = step("Port", SetConfigDword(key, "Port", props.port))) != RM_OK) return rc;
    if ((rc = step("MaxConnections", SetConfigDword(key, "MaxConnections", props.maxConnections))) != RM_OK) return rc;
    if ((rc = step("Priority", SetConfigDword(key, "Priority", props.priority))) != RM_OK) return rc;
    if ((rc = step("AutoStart", SetConfigDword(key, "AutoStart", props.autoStart))) != RM_OK) return rc;
    if ((rc = step("PhysicalPathOnError", SetConfigDword(key, "PhysicalPathOnError", props.physicalPathOnError))) != RM_OK) return rc;
    // The status is not taken from the caller's record: a new tree starts out as stopped.
    if ((rc = step("TreeStatus", SetConfigDword(key, "TreeStatus", RM_STATUS_STOPPED))) != RM_OK) return rc;
    if ((rc = step("TreeAdmin", SetConfigString(key, "TreeAdmin", RecordText(props.treeAdmin), false))) != RM_OK) return rc;
    if ((rc = step("DocumentRoot", SetConfigString(key, "DocumentRoot", RecordText(props.documentRoot), false))) != RM_OK) return rc;
    if ((rc = step("TreeName", SetConfigString(key, "TreeName", RecordText(props.treeName), false))) != RM_OK) return rc;
    if ((rc = step("HostIP", SetConfigString(key, "HostIP", RecordText(props.hostIP), false))) != RM_OK) return rc;
    return step("ServerHost", SetConfigString(key, "ServerHost", RecordText(props.serverHost), false));
}

// Takes the lowest number whose key can be created: if 1 and 2 exist, it becomes 3, and a gap left
// by a deleted tree is used again. An error other than a duplicate ends the search. If a later
// step fails, the new key and the values already written stay in place.
std::int32_t CreateTree(const TreeProps& props, std::int32_t& treeNumber) {
    UniqueKey key;
    std::string path;
    std::int32_t n = 1;
    for (;; ++n) {
        std::int32_t rc = TreeKeyPath(n, path);
        if (rc != RM_OK) return rc;
        rc = CreateConfigKey(path, key);
        if (rc == RM_OK) break;
        if (rc != RM_ERR_DUPLICATE_KEY) return rc;
        key.reset();
        // Stops before ++n would overflow, which is undefined for a signed integer.
        if (n == INT_MAX) return RM_ERR_NO_RESOURCES;
    }
    // Set as soon as the key exists, so the caller knows the number even when a value write below
    // fails.
    treeNumber = n;
    // The key is announced ahead of its values, so that a receiver meets the parent before what
    // lies in it.
    BroadcastChange(RM_KEY_ADDED, path);
    std::int32_t result = WriteNewTreeValues(key.get(), path, props);
    // The "/" key stands for the tree's root directory, and directory lookups start from it. It is
    // created only after the values were written and announced without error.
    if (result == RM_OK) {
        UniqueKey rootDir;
        DWORD disposition = 0;
        LONG rc = reg::RegCreateKeyEx(key.get(), "/", rootDir.out(), &disposition);
        if (rc == platform::ERROR_SUCCESS) {
            result = BroadcastChange(RM_KEY_ADDED, path + "\\/");
        } else {
            result = rc;
        }
    }
    key.reset();
    // Sent after a failure as well, because the key exists by then; result still carries the first
    // error.
    BroadcastNotice(RM_DT_NEWTREE_CHG, n);
    return result;
}

// A tree that is not in the cache gives RM_ERR_TREE_CORRUPT here, where the property reads give
// RM_ERR_PATH_NOT_FOUND. Once the deletion has been tried, both messages go out whatever it
// returned, and its code goes to the caller.
std::int32_t DeleteTree(std::int32_t tree) {
    std::string path;
    std::int32_t rc = TreeKeyPath(tree, path);
    if (rc != RM_OK) return rc;
    {
        // key points into the cache and may be used only while this reader holds the lock. The
        // block ends before the messages are sent, so the lock is not held during them.
        CacheReader reader;
        const CacheKey* key = reader.Find(path);
        if (!key) return RM_ERR_TREE_CORRUPT;
        rc = DeleteCachedSubtree(*key);
    }
    BroadcastChange(RM_KEY_DELETED, path);
    BroadcastNotice(RM_DT_DELTREE_CHG, tree);
    return rc;
}

// Fills the fields of a record from the tree's cached values; a missing value leaves
// its field alone and marks the result.
class TreeReader {
public:
    // Borrows the cached key, so the reader must not outlive the cache lock under which the key
    // was found.
    explicit TreeReader(const CacheKey* key) : key(key) {}
    template <std::size_t N>
    void Text(const char* name, char (&field)[N], std::int32_t missing = RM_ERR_TREE_CORRUPT) {
        // A later miss overwrites an earlier one and a successful read never clears it, so the
        // order of the reads decides which code is returned.
        if (!CacheString(FindCacheValue(key, name), field, N)) result = missing;
    }
    void Number(const char* name, std::int32_t& field) {
        if (!CacheDword(FindCacheValue(key, name), field)) result = RM_ERR_TREE_CORRUPT;
    }
    std::int32_t result = RM_OK;

private:
    const CacheKey* key;
};

// Runs fill(reader) on the cached key of the tree under the reader lock, and returns
// what the reader found missing; RM_ERR_PATH_NOT_FOUND when the tree is not cached.
template <typename Fill>
std::int32_t ReadTree(std::int32_t tree, Fill fill) {
    char path[256];
    std::int32_t rc = TreeKeyPath(tree, path);
    if (rc != RM_OK) return rc;
    // Held until the function returns, so it covers fill as well: the fields are copied out before
    // the cache can change.
    CacheReader reader;
    const CacheKey* key = reader.Find(path);
    if (!key) return RM_ERR_PATH_NOT_FOUND;
    TreeReader read(key);
    fill(read);
    return read.result;
}

// The record may be partly filled when an error is returned: fields whose values were found are
// set, the others keep what the caller had there.
std::int32_t GetTreeProps(std::int32_t tree, TreeProps& props) {
    return ReadTree(tree, [&](TreeReader& read) {
        read.Text("ServerHost", props.serverHost);
        read.Text("HostIP", props.hostIP);
        read.Number("Port", props.port);
        read.Number("MaxConnections", props.maxConnections);
        read.Number("Priority", props.priority);
        read.Number("AutoStart", props.autoStart);
        // Comes from the argument, not from a stored value; the number exists only as the name of
        // the tree's key.
        props.treeNumber = tree;
        read.Number("PhysicalPathOnError", props.physicalPathOnError);
        read.Text("TreeAdmin", props.treeAdmin);
        read.Text("DocumentRoot", props.documentRoot);
        // Read last, so its code wins: with Port and TreeName both missing the result is
        // RM_ERR_GENERIC, with only Port missing it is RM_ERR_TREE_CORRUPT.
        read.Text("TreeName", props.treeName, RM_ERR_GENERIC);
    });
}

std::int32_t GetTreeAdminProps(std::int32_t tree, TreeAdminProps& props) {
    return ReadTree(tree, [&](TreeReader& read) {
        read.Text("ServerHost", props.serverHost);
        read.Text("HostIP", props.hostIP);
        read.Number("Port", props.port);
        read.Number("MaxConnections", props.maxConnections);
        read.Number("Priority", props.priority);
        read.Number("AutoStart", props.autoStart);
        props.treeNumber = tree;
        read.Text("TreeName", props.treeName, RM_ERR_GENERIC);
    });
}

// Here a missing TreeName counts as RM_ERR_TREE_CORRUPT like the other values, unlike in the two
// reads above.
std::int32_t GetTreeDataProps(std::int32_t tree, TreeDataProps& props) {
    return ReadTree(tree, [&](TreeReader& read) {
        read.Text("TreeAdmin", props.treeAdmin);
        read.Text("DocumentRoot", props.documentRoot);
        read.Text("TreeName", props.treeName);
        read.Number("PhysicalPathOnError", props.physicalPathOnError);
    });
}

// Changes an existing tree and never creates one. TreeStatus is not written, so the stored status
// survives a change of properties.
std::int32_t SetTreeProps(std::int32_t tree, const TreeProps& props) {
    std::string path;
    std::int32_t rc = TreeKeyPath(tree, path);
    if (rc != RM_OK) return rc;
    UniqueKey key;
    // Whatever the reason for the failed opening, the caller gets RM_ERR_PATH_NOT_FOUND.
    if (OpenConfigKey(path, key) != RM_OK) return RM_ERR_PATH_NOT_FOUND;
    HKEY k = key.get();
    // The message id is a parameter because HostIP is announced as RM_VALUE_SET and the other
    // values as RM_VALUE_CHANGED.
    auto step = [&](const char* name, LONG written, std::uint32_t id) -> std::int32_t {
        if (written != platform::ERROR_SUCCESS) return written;
        return BroadcastChange(id, path + "\\" + name);
    };
    const std::uint32_t changed = RM_VALUE_CHANGED;
    // The && chain below stops at the first write or announcement that fails, leaving its code in
    // result. Nothing is rolled back: if Priority fails, the new Port and MaxConnections remain
    // stored and announced.
    std::int32_t result = RM_OK;
    (void)((result = step("Port", SetConfigDword(k, "Port", props.port), changed)) == RM_OK &&
           (result = step("MaxConnections", SetConfigDword(k, "MaxConnections", props.maxConnections), changed)) == RM_OK &&
           (result = step("Priority", SetConfigDword(k, "Priority", props.priority), changed)) == RM_OK &&
           (result = step("AutoStart", SetConfigDword(k, "AutoStart", props.autoStart), changed)) == RM_OK &&
           (result = step("PhysicalPathOnError", SetConfigDword(k, "PhysicalPathOnError", props.physicalPathOnError), changed)) == RM_OK &&
           (result = step("TreeAdmin", SetConfigString(k, "TreeAdmin", RecordText(props.treeAdmin), false), changed)) == RM_OK &&
           (result = step("DocumentRoot", SetConfigString(k, "DocumentRoot", RecordText(props.documentRoot), false), changed)) == RM_OK &&
           (result = step("TreeName", SetConfigString(k, "TreeName", RecordText(props.treeName), false), changed)) == RM_OK &&
           (result = step("ServerHost", SetConfigString(k, "ServerHost", RecordText(props.serverHost), false), changed)) == RM_OK &&
           (result = step("HostIP", SetConfigString(k, "HostIP", RecordText(props.hostIP), false), RM_VALUE_SET)) == RM_OK);
    key.reset();
    // Sent even when the chain stopped early, since some values may have changed by then.
    BroadcastNotice(RM_DT_PROPS_CHG, tree);
    return result;
}

}  // namespace

}  // namespace cfgmate

using namespace cfgmate;

extern "C" {

int32_t RMGetTreeCount(int32_t* count) {
    if (!count) return RM_ERR_BAD_PARAMETER;
    return Guarded([&] { return GetTreeCount(*count); });
}

int32_t RMGetTreeList(int32_t capacity, int32_t* numbers, int32_t* count) {
    // numbers may be null when capacity is zero or negative, because nothing is written to it
    // then.
    if (!count || (capacity > 0 && !numbers)) return RM_ERR_BAD_PARAMETER;
    return Guarded([&] { return GetTreeList(capacity, numbers, *count); });
}

int32_t RMCreateTree(const TreeProps* props, int32_t* treeNumber) {
    if (!props || !treeNumber) return RM_ERR_BAD_PARAMETER;
    return Guarded([&] { return CreateTree(*props, *treeNumber); });
}

int32_t RMDeleteTree(int32_t tree) {
    return Guarded([&] { return DeleteTree(tree); });
}

int32_t RMGetTreeProps(int32_t tree, TreeProps* props) {
    if (!props) return RM_ERR_BAD_PARAMETER;
    return Guarded([&] { return GetTreeProps(tree, *props); });
}

int32_t RMSetTreeProps(int32_t tree, const TreeProps* props) {
    if (!props) return RM_ERR_BAD_PARAMETER;
    return Guarded([&] { return SetTreeProps(tree, *props); });
}

int32_t RMGetTreeAdminProps(int32_t tree, TreeAdminProps* props) {
    if (!props) return RM_ERR_BAD_PARAMETER;
    return Guarded([&] { return GetTreeAdminProps(tree, *props); });
}

int32_t RMGetTreeDataProps(int32_t tree, TreeDataProps* props) {
    if (!props) return RM_ERR_BAD_PARAMETER;
    return Guarded([&] { return GetTreeDataProps(tree, *props); });
}

}  // extern "C"
