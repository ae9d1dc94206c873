// Host permissions of a tree's directories, and the directory-key walks shared by the
// permission, alias and listing rules.
#include "cfgmate/HostPerms.h"

#include "cfgmate/ConfigAccess.h"
#include "cfgmate/Export.h"
#include "cfgmate/MessageQueue.h"
#include "cfgmate/cfgmate.h"

#include <charconv>
#include <cstring>
#include <vector>

namespace cfgmate {

namespace {

// Keeps a directory's host rule as two values in its permissions key: a flag for hosts in general
// and a list of exceptions to it. Changes are written to the registry and announced, while the
// queries and access tests read the cache under its reader lock. An access check starts with the
// address; if that test answers RM_ACCESS_TEST_NAME, the test by name decides. The tests look only
// at the directory they are given, not at its parents. Lookups and key paths share one component
// walk, so they agree on how a directory is split.
constexpr const char* kAllowAllHosts = "AllowAllHosts";
constexpr const char* kHosts = "Hosts";

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

// Calls visit(component) for each non-empty component of dir; stops when visit returns
// false and reports whether every component was visited.
template <class Visit>
bool ForEachComponent(std::string_view dir, Visit&& visit) {
    // Either slash separates, and runs of them count as one: "/a//b/" and "a\b" both visit a, then
    // b. An empty dir visits nothing and returns true, which makes it stand for the root
    // directory.
    std::size_t pos = 0;
    while (pos < dir.size()) {
        while (pos < dir.size() && IsSeparator(dir[pos])) ++pos;
        std::size_t end = pos;
        while (end < dir.size() && !IsSeparator(dir[end])) ++end;
        // After a trailing separator end equals pos, and without this test an empty component
        // would be visited.
        if (end > pos && !visit(dir.substr(pos, end - pos))) return false;
        pos = end;
    }
    return true;
}

bool EqualsIgnoringCase(std::string_view a, std::string_view b) { return NamesEqual(a, b); }

// The key of a directory's "<Permissions>" in the cache, or null.
const CacheKey* FindPermissionsKey(const CacheKey& root, std::int32_t tree,
                                   std::string_view dir) {
    // An unknown tree needs no test here, because FindDirKey accepts a null tree key and returns
    // null for it.
    const CacheKey* dirKey = FindDirKey(FindTreeKey(root, tree), dir);
    return dirKey ? dirKey->FindChild(kPermissionsKey) : nullptr;
}

// Building a string_view from a null pointer is undefined, so null becomes empty text; for a
// directory that means the tree's root.
std::string_view Text(const char* text) { return text ? std::string_view(text) : std::string_view(); }

}  // namespace

// Looks the tree up by its number in decimal, the form its key is named in. The result points into
// the cache, so it is valid only while the caller holds the cache lock.
const CacheKey* FindTreeKey(const CacheKey& root, std::int32_t tree) {
    if (tree <= 0) return nullptr;
    const CacheKey* trees = root.FindChild("DocumentTrees");
    if (!trees) return nullptr;
    // Room enough for the ten digits of the largest 32-bit number; to_chars adds no terminator, so
    // the length is taken from end.
    char number[16];
    auto [end, error] = std::to_chars(number, number + sizeof number, tree);
    if (error != std::errc()) return nullptr;
    return trees->FindChild(std::string_view(number, static_cast<std::size_t>(end - number)));
}

// Descends from the tree's "/" key one component at a time. A directory without its own key gives
// null, even if a parent has one.
const CacheKey* FindDirKey(const CacheKey* treeKey, std::string_view dir) {
    if (!treeKey) return nullptr;
    const CacheKey* key = treeKey->FindChild("/");
    if (!key) return nullptr;
    bool found = ForEachComponent(dir, [&](std::string_view component) {
        // key steps down through the captured reference. Returning false on null ends the walk
        // before the next component would use it.
        key = key->FindChild(component);
        return key != nullptr;
    });
    return found ? key : nullptr;
}

// Only builds the text and does not check that the key exists. For the tree path T, "docs/img"
// gives T\/\docs\img, and an empty dir gives T\/.
std::string DirKeyPath(std::string_view treePath, std::string_view dir) {
    std::string path(treePath);
    path += "\\/";
    ForEachComponent(dir, [&](std::string_view component) {
        path += '\\';
        path += component;
        return true;
    });
    return path;
}

// Returns false without an announcement when nothing was deleted, whether the value was absent or
// the deletion failed. The outcome of the announcement is not reported.
bool DeleteAnnouncedValue(platform::reg::HKEY key, const std::string& keyPath,
                          const char* name) {
    if (platform::reg::RegDeleteValue(key, name) != 0) return false;
    BroadcastChange(RM_VALUE_DELETED, keyPath + "\\" + name);
    return true;
}

std::string DottedAddress(std::uint32_t networkOrderAddress) {
    unsigned char bytes[4];
    // Copies the bytes in memory order, which is the written order for a network-order address, so
    // the text is the same on little-endian and big-endian machines.
    std::memcpy(bytes, &networkOrderAddress, sizeof bytes);
    std::string text;
    for (int i = 0; i < 4; ++i) {
        if (i) text += '.';
        text += std::to_string(bytes[i]);
    }
    return text;
}

// Compares text exactly, so an entry matches only in the form DottedAddress produces: four numbers
// without leading zeros. A partial address does not match.
bool HostListHasAddress(const CacheValue* hosts, std::string_view dotted) {
    return VisitListEntries(hosts, [&](std::string_view entry) { return entry == dotted; });
}

bool HostListHasName(const CacheValue* hosts, std::string_view hostName) {
    return VisitListEntries(hosts, [&](std::string_view entry) {
        if (EqualsIgnoringCase(entry, hostName)) return true;
        for (std::size_t dot = hostName.find('.'); dot != std::string_view::npos;
             dot = hostName.find('.', dot + 1)) {
            if (EqualsIgnoringCase(entry, hostName.substr(dot))) return true;
        }
        return false;
    });
}

}  // namespace cfgmate

using namespace cfgmate;

namespace {

// The directory's "<Permissions>" key in backslash form, for the Control Center's calls.
std::int32_t PermissionsKeyPath(std::int32_t tree, const char* dir, std::string& path) {
    // A null dir means the tree's root directory. If the tree number yields no path, that error is
    // returned and path is left as it was.
    std::string treePath;
    std::int32_t result = TreeKeyPath(tree, treePath);
    if (result != RM_OK) return result;
    path = DirKeyPath(treePath, dir ? dir : "");
    path += '\\';
    path += kPermissionsKey;
    return RM_OK;
}

}  // namespace

extern "C" {

// The flag's presence decides whether a rule exists. Without it count becomes 0, allowAll is
// untouched and RM_ERR_NO_HOST_PERMS is returned; without the permissions key neither output is
// touched.
int32_t RMGetHostPermCount(int32_t tree, const char* dir, int32_t* allowAll, int32_t* count) {
    return Guarded([&]() -> std::int32_t {
        if (!allowAll || !count) return RM_ERR_BAD_PARAMETER;
        CacheReader reader;
        const CacheKey* permissions = FindPermissionsKey(reader.Root(), tree, Text(dir));
        if (!permissions) return RM_ERR_PATH_NOT_FOUND;
        std::int32_t allow = 0;
        if (!CacheDword(permissions->FindValue(kAllowAllHosts), allow)) {
            *count = 0;
            return RM_ERR_NO_HOST_PERMS;
        }
        std::int32_t entries = 0;
        // Returning false keeps the walk going, so it reaches the end of the list and entries
        // holds the full count.
        VisitListEntries(permissions->FindValue(kHosts), [&](std::string_view) {
            ++entries;
            return false;
        });
        *allowAll = allow;
        *count = entries;
        return RM_OK;
    });
}

int32_t RMGetHostPermList(int32_t tree, const char* dir, uint32_t capacity,
                          HostPermEntry* entries, uint32_t* count) {
    return Guarded([&]() -> std::int32_t {
        if (!count || (capacity > 0 && !entries)) return RM_ERR_BAD_PARAMETER;
        CacheReader reader;
        const CacheKey* permissions = FindPermissionsKey(reader.Root(), tree, Text(dir));
        if (!permissions) return RM_ERR_PATH_NOT_FOUND;
        // Read only to learn whether a rule exists; its value is not handed back by this call.
        std::int32_t allow = 0;
        if (!CacheDword(permissions->FindValue(kAllowAllHosts), allow)) {
            *count = 0;
            return RM_ERR_NO_HOST_PERMS;
        }
        uint32_t copied = 0;
        VisitListEntries(permissions->FindValue(kHosts), [&](std::string_view entry) {
            // Returning true ends the walk once the array is full. With capacity 2 and three
            // hosts, two are copied and the result is still RM_OK.
            if (copied >= capacity) return true;
            CopyField(entries[copied].host, entry);
            ++copied;
            return false;
        });
        *count = copied;
        return RM_OK;
    });
}

// Replaces the whole host list instead of adding to it.
int32_t RMSetHostPermList(int32_t tree, const char* dir, int32_t allowAll, uint32_t count,
                          const HostPermEntry* entries) {
    return Guarded([&]() -> std::int32_t {
        if (count > 0 && !entries) return RM_ERR_BAD_PARAMETER;
        std::string treePath;
        std::int32_t result = TreeKeyPath(tree, treePath);
        if (result != RM_OK) return result;
        {
            UniqueKey rootDir;
            // The tree's root directory must already exist; otherwise CreateKeyPath below could
            // build keys for a tree that was never created.
            if (OpenConfigKey(treePath + "\\/", rootDir) != RM_OK) return RM_ERR_TREE_NOT_FOUND;
        }
        std::string path;
        result = PermissionsKeyPath(tree, dir, path);
        if (result != RM_OK) return result;

        // A missing flag already means that access is allowed, so this rule can be removed instead
        // of stored. With allowAll zero, an empty list is stored and admits nobody.
        if (allowAll != 0 && count == 0) {
            // Every host admitted without exception: the restriction goes.
            {
                // The inner block closes the key before PruneEmptyKeys gets its path.
                UniqueKey key;
                // A key that cannot be opened is taken as no restriction to remove, which counts
                // as success.
                if (OpenConfigKey(path, key) != RM_OK) return RM_OK;
                DeleteAnnouncedValue(key.get(), path, kHosts);
                DeleteAnnouncedValue(key.get(), path, kAllowAllHosts);
            }
            return PruneEmptyKeys(path);
        }

        UniqueKey key;
        // Creates the missing levels of the path. The separator has to be the backslash, because
        // "/" is itself the name of a key in it.
        result = CreateKeyPath(path, '\\', key);
        if (result != RM_OK) return result;
        if (SetConfigDword(key.get(), kAllowAllHosts, allowAll) == 0)
            BroadcastChange(RM_VALUE_SET, path + "\\" + kAllowAllHosts);

        std::vector<std::string> hosts;
        for (uint32_t i = 0; i < count; ++i) {
            std::string_view host = FieldText(entries[i].host);
            // Blank entries are dropped, since an empty string marks the end of a registry
            // multi-string and would cut off the hosts after it.
            if (!host.empty()) hosts.emplace_back(host);
        }
        result = SetConfigMultiString(key.get(), kHosts, hosts);
        if (result != 0) return result;
        return BroadcastChange(RM_VALUE_SET, path + "\\" + kHosts);
    });
}

// Without a rule the answer is RM_ACCESS_ALLOWED. A listed address is an exception to the flag:
// denied when allowAll is nonzero, allowed when it is zero. An unlisted one leaves the matter
// open, because the host may still be listed by name.
int32_t RMTestHostAddress(int32_t tree, const char* urlDir, uint32_t address, int32_t* answer) {
    return Guarded([&]() -> std::int32_t {
        if (!answer) return RM_ERR_BAD_PARAMETER;
        CacheReader reader;
        const CacheKey* permissions = FindPermissionsKey(reader.Root(), tree, Text(urlDir));
        std::int32_t allowAll = 0;
        if (!permissions || !CacheDword(permissions->FindValue(kAllowAllHosts), allowAll)) {
            *answer = RM_ACCESS_ALLOWED;
            return RM_OK;
        }
        if (HostListHasAddress(permissions->FindValue(kHosts), DottedAddress(address)))
            *answer = allowAll != 0 ? RM_ACCESS_DENIED : RM_ACCESS_ALLOWED;
        else
            *answer = RM_ACCESS_TEST_NAME;
        return RM_OK;
    });
}

// Gives the final answer and never RM_ACCESS_TEST_NAME. It does not see the address, so a host
// listed by address has to be settled by RMTestHostAddress first.
int32_t RMTestHostName(int32_t tree, const char* urlDir, const char* hostName, int32_t* answer) {
    return Guarded([&]() -> std::int32_t {
        if (!answer) return RM_ERR_BAD_PARAMETER;
        CacheReader reader;
        const CacheKey* permissions = FindPermissionsKey(reader.Root(), tree, Text(urlDir));
        std::int32_t allowAll = 0;
        if (!permissions || !CacheDword(permissions->FindValue(kAllowAllHosts), allowAll)) {
            *answer = RM_ACCESS_ALLOWED;
            return RM_OK;
        }
        // Being listed reverses the flag: with allowAll 1 a listed host is denied and others are
        // allowed; with allowAll 0 only listed hosts are allowed.
        bool listed = HostListHasName(permissions->FindValue(kHosts), Text(hostName));
        *answer = (listed && allowAll == 0) || (!listed && allowAll != 0) ? RM_ACCESS_ALLOWED
                                                                          : RM_ACCESS_DENIED;
        return RM_OK;
    });
}

}  // extern "C"
