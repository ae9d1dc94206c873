// Users, groups and the user restrictions of a tree's directories.
#include "cfgmate/Users.h"

#include "cfgmate/ConfigAccess.h"
#include "cfgmate/Export.h"
#include "cfgmate/HostPerms.h"
#include "cfgmate/MessageQueue.h"
#include "cfgmate/Password.h"
#include "cfgmate/cfgmate.h"

#include <cstring>
#include <string>
#include <vector>

namespace cfgmate {

namespace {

// AllowUserGroup set to 0 puts the restriction in force, and the Users list then says who is
// admitted. Any other number, or no such value, lets everyone in, as RMTestUser shows.
constexpr const char* kAllowUserGroup = "AllowUserGroup";
constexpr const char* kUsersList = "Users";

// A null pointer becomes an empty view, because a string_view must not be built from null.
std::string_view Text(const char* text) { return text ? std::string_view(text) : std::string_view(); }

// A caller's name: at most 31 characters count, as in the records.
std::string_view NameText(const char* name) {
    // A name of 40 characters is cut to its first 31, so that a lookup uses the same name that a
    // record could hold.
    return name ? std::string_view(name, ::strnlen(name, RM_NAME_SIZE - 1)) : std::string_view();
}

// Whether the tree's key exists in the registry.
bool TreeExists(const std::string& treePath) {
    // The writing functions ask the registry itself, while the reads below go through the cache.
    UniqueKey key;
    return OpenConfigKey(treePath, key) == RM_OK;
}

// Common checks of the user and group reads: the tree's key in the cache.
std::int32_t FindTreeForRead(const CacheReader& reader, std::int32_t tree,
                             const CacheKey*& treeKey) {
    // The pointer handed back leads into the cache, so the caller has to keep its reader alive for
    // as long as it uses treeKey.
    if (tree == 0) return RM_ERR_BAD_PARAMETER;
    treeKey = FindTreeKey(reader.Root(), tree);
    return treeKey ? RM_OK : RM_ERR_TREE_NOT_FOUND;
}

// Counts only values that carry data, the same ones the list functions return, so the result fits
// as their capacity. A null key counts as 0: a tree without "<Users>" has no users, which is not
// an error.
std::int32_t CountValues(const CacheKey* key) {
    std::int32_t count = 0;
    if (key) {
        for (const auto& value : key->values) {
            if (value->hasData) ++count;
        }
    }
    return count;
}

// Deletes one value of "<Users>" or "<Groups>" (RMDeleteUser, RMDeleteGroup).
std::int32_t DeleteNamedValue(std::int32_t tree, std::string_view subkey, const char* name) {
    if (tree == 0 || !name || !*name) return RM_ERR_BAD_PARAMETER;
    std::string treePath;
    std::int32_t result = TreeKeyPath(tree, treePath);
    if (result != RM_OK) return result;
    if (!TreeExists(treePath)) return RM_ERR_TREE_NOT_FOUND;
    std::string path = treePath + "\\" + std::string(subkey);
    UniqueKey key;
    // The subkey is opened, not created, so a delete in a tree that has no such list leaves the
    // registry as it was.
    if (OpenConfigKey(path, key) != RM_OK) return RM_ERR_PATH_NOT_FOUND;
    std::string valueName(NameText(name));
    // Only this one value goes. Group lists and directory restrictions that mention the name keep
    // it. If the delete fails, the registry's own code is returned and nothing is announced.
    result = platform::reg::RegDeleteValue(key.get(), valueName.c_str());
    if (result != RM_OK) return result;
    BroadcastChange(RM_VALUE_DELETED, path + "\\" + valueName);
    return RM_OK;
}

// The directory's "<Permissions>" key in the cache, or null.
const CacheKey* FindPermissionsKey(const CacheKey* treeKey, std::string_view dir) {
    const CacheKey* dirKey = FindDirKey(treeKey, dir);
    return dirKey ? dirKey->FindChild(kPermissionsKey) : nullptr;
}

// Shared start of the two directory reads.
std::int32_t FindUserPerms(const CacheReader& reader, std::int32_t tree, const char* dir,
                           const CacheKey*& permissions, std::int32_t& allowUserGroup) {
    permissions = FindPermissionsKey(FindTreeKey(reader.Root(), tree), Text(dir));
    if (!permissions) return RM_ERR_PATH_NOT_FOUND;
    // A directory with "<Permissions>" but no readable AllowUserGroup has its own code, so that
    // the callers can report a count of 0 for it along with the error.
    if (!CacheDword(permissions->FindValue(kAllowUserGroup), allowUserGroup))
        return RM_ERR_NO_USER_PERMS;
    return RM_OK;
}

}  // namespace

bool IsStorableName(std::string_view name) {
    return !name.empty() && name.find('\\') == std::string_view::npos;
}

UsrGrpEntryParts SplitUsrGrpEntry(std::string_view entry) {
    // "1anna" gives the user anna and "0staff" the group staff. The empty entry is dealt with
    // first, because front() and substr(1) need at least one character.
    if (entry.empty()) return {true, {}};
    return {entry.front() != '0', entry.substr(1)};
}

bool UsrGrpListNamesUser(const CacheKey& treeKey, const CacheValue* users,
                         std::string_view user) {
    const CacheKey* groups = treeKey.FindChild(kGroupsKey);
    // A visitor that returns true ends the walk and makes the result true. For the list "1anna",
    // "0staff" and the user bob, the first entry does not match, then the members of staff are
    // searched for bob. Taking off the first character relies on entries not being empty; an empty
    // string marks the end of a stored list.
    return VisitListEntries(users, [&](std::string_view entry) {
        std::string_view name = entry.substr(1);
        if (entry.front() == '1') return NamesEqual(name, user);
        // Members are compared as plain user names, so a group named inside another group is not
        // followed.
        const CacheValue* members = groups ? groups->FindValue(name) : nullptr;
        return VisitListEntries(members,
                                [&](std::string_view member) { return NamesEqual(member, user); });
    });
}

}  // namespace cfgmate

using namespace cfgmate;

extern "C" {

// Stores the user as one value of "<Users>", with the name as value name and the password or its
// hash as data. A name that already exists gets its data replaced. The change is announced only
// once it is stored.
int32_t RMAddUser(int32_t tree, int32_t hash, const UserEntry* user) {
    return Guarded([&]() -> std::int32_t {
        if (tree == 0 || !user) return RM_ERR_BAD_PARAMETER;
        // One character less than the field is read, so that the name still fits with its
        // terminator when RMGetUserList copies it back into such a record.
        std::string name(FieldText(user->name, sizeof user->name - 1));
        if (!IsStorableName(name)) return RM_ERR_BAD_PARAMETER;
        std::string treePath;
        std::int32_t result = TreeKeyPath(tree, treePath);
        if (result != RM_OK) return result;
        if (!TreeExists(treePath)) return RM_ERR_TREE_NOT_FOUND;

        const std::string path = treePath + "\\" + std::string(kUsersKey);
        UniqueKey key;
        result = CreateKeyPath(path, '\\', key);
        if (result != RM_OK) return result;

        std::string stored;
        // With hash 0 the text goes in as given, which lets a caller write back an entry it got
        // from RMGetUserList. RMTestUser will check typed passwords against whatever is stored
        // here.
        if (hash != 0) {
            std::string password(FieldText(user->password));
            stored = HashNewPassword(password.c_str());
            // An empty result means that hashing failed; the call ends before a user with an empty
            // hash could be stored.
            if (stored.empty()) return RM_ERR_SYSTEM;
        } else {
            stored = std::string(FieldText(user->password, sizeof user->password - 1));
        }
        result = SetConfigString(key.get(), name.c_str(), stored);
        if (result != RM_OK) return result;
        BroadcastChange(RM_VALUE_SET, path + "\\" + name);
        return RM_OK;
    });
}

int32_t RMDeleteUser(int32_t tree, const char* name) {
    return Guarded([&]() -> std::int32_t { return DeleteNamedValue(tree, kUsersKey, name); });
}

// The number can be out of date by the time RMGetUserList is called, which is why that function
// reports how many entries it filled.
int32_t RMGetUserCount(int32_t tree, int32_t* count) {
    return Guarded([&]() -> std::int32_t {
        if (!count) return RM_ERR_BAD_PARAMETER;
        CacheReader reader;
        const CacheKey* treeKey = nullptr;
        std::int32_t result = FindTreeForRead(reader, tree, treeKey);
        if (result != RM_OK) return result;
        *count = CountValues(treeKey->FindChild(kUsersKey));
        return RM_OK;
    });
}

// A list longer than the buffer is cut without an error: with 5 users and a capacity of 3, *count
// is 3 and the result RM_OK. A capacity of 0 allows a null buffer and gives 0.
int32_t RMGetUserList(int32_t tree, uint32_t capacity, UserEntry* users, int32_t* count) {
    return Guarded([&]() -> std::int32_t {
        if (!count || (capacity > 0 && !users)) return RM_ERR_BAD_PARAMETER;
        CacheReader reader;
        const CacheKey* treeKey = nullptr;
        std::int32_t result = FindTreeForRead(reader, tree, treeKey);
        if (result != RM_OK) return result;
        uint32_t filled = 0;
        if (const CacheKey* key = treeKey->FindChild(kUsersKey)) {
            for (const auto& value : key->values) {
                if (filled >= capacity) break;
                if (!value->hasData) continue;
                CopyField(users[filled].name, value->name);
                // The field receives the stored data, so for a user added with hashing it is the
                // hash and not the password typed.
                CacheString(value.get(), users[filled].password, sizeof users[filled].password);
                ++filled;
            }
        }
        *count = static_cast<int32_t>(filled);
        return RM_OK;
    });
}

// Replaces the group's whole member list, so adding one member means passing all of them. *count
// is the number of members on entry and the number stored on return. Members are not checked
// against "<Users>", and their password fields are ignored.
int32_t RMAddGroup(int32_t tree, const char* group, uint32_t* count, const UserEntry* members) {
    return Guarded([&]() -> std::int32_t {
        if (tree == 0 || !count || !group) return RM_ERR_BAD_PARAMETER;
        if (*count > 0 && !members) return RM_ERR_BAD_PARAMETER;
        std::string name(NameText(group));
        if (!IsStorableName(name)) return RM_ERR_BAD_PARAMETER;
        std::string treePath;
        std::int32_t result = TreeKeyPath(tree, treePath);
        if (result != RM_OK) return result;
        if (!TreeExists(treePath)) return RM_ERR_TREE_NOT_FOUND;

        const std::string path = treePath + "\\" + std::string(kGroupsKey);
        UniqueKey key;
        result = CreateKeyPath(path, '\\', key);
        if (result != RM_OK) return result;

        // An empty name would end the stored list early: it is left out.
        std::vector<std::string> names;
        for (uint32_t i = 0; i < *count; ++i) {
            std::string_view member = FieldText(members[i].name, sizeof members[i].name - 1);
            if (!member.empty()) names.emplace_back(member);
        }
        result = SetConfigMultiString(key.get(), name.c_str(), names);
        // *count changes only after the list is stored, so a failure up to here leaves the
        // caller's number alone. With three members, one of them without a name, it becomes 2.
        if (result != RM_OK) return result;
        *count = static_cast<uint32_t>(names.size());
        BroadcastChange(RM_VALUE_SET, path + "\\" + name);
        return RM_OK;
    });
}

int32_t RMDeleteGroup(int32_t tree, const char* group) {
    return Guarded([&]() -> std::int32_t { return DeleteNamedValue(tree, kGroupsKey, group); });
}

int32_t RMGetGroupCount(int32_t tree, int32_t* count) {
    return Guarded([&]() -> std::int32_t {
        if (!count) return RM_ERR_BAD_PARAMETER;
        CacheReader reader;
        const CacheKey* treeKey = nullptr;
        std::int32_t result = FindTreeForRead(reader, tree, treeKey);
        if (result != RM_OK) return result;
        *count = CountValues(treeKey->FindChild(kGroupsKey));
        return RM_OK;
    });
}

// Each names[filled] is a whole array of 32 characters, so CopyField can take the room from its
// type. Groups beyond the capacity are left out without an error, as in RMGetUserList.
int32_t RMGetGroupList(int32_t tree, uint32_t capacity, char (*names)[32], int32_t* count) {
    return Guarded([&]() -> std::int32_t {
        if (!count || (capacity > 0 && !names)) return RM_ERR_BAD_PARAMETER;
        CacheReader reader;
        const CacheKey* treeKey = nullptr;
        std::int32_t result = FindTreeForRead(reader, tree, treeKey);
        if (result != RM_OK) return result;
        uint32_t filled = 0;
        if (const CacheKey* key = treeKey->FindChild(kGroupsKey)) {
            for (const auto& value : key->values) {
                if (filled >= capacity) break;
                if (!value->hasData) continue;
                CopyField(names[filled], value->name);
                ++filled;
            }
        }
        *count = static_cast<int32_t>(filled);
        return RM_OK;
    });
}

int32_t RMGetGrp2UsrsCount(int32_t tree, const char* group, int32_t* count) {
    return Guarded([&]() -> std::int32_t {
        if (!count || !group || !*group) return RM_ERR_BAD_PARAMETER;
        CacheReader reader;
        const CacheKey* treeKey = nullptr;
        std::int32_t result = FindTreeForRead(reader, tree, treeKey);
        if (result != RM_OK) return result;
        const CacheKey* groups = treeKey->FindChild(kGroupsKey);
        const CacheValue* members = groups ? groups->FindValue(NameText(group)) : nullptr;
        // An unknown group gives 0 together with an error, which sets it apart from a group that
        // exists and lists no one. A tree that is not found returns earlier and leaves *count
        // untouched.
        if (!members || !members->hasData) {
            *count = 0;
            return RM_ERR_PATH_NOT_FOUND;
        }
        std::int32_t n = 0;
        // Returning false keeps the walk going, so that each entry is counted.
        VisitListEntries(members, [&](std::string_view) {
            ++n;
            return false;
        });
        *count = n;
        return RM_OK;
    });
}

int32_t RMGetGrp2UsrsList(int32_t tree, const char* group, uint32_t capacity,
                          UserEntry* members, int32_t* count) {
    return Guarded([&]() -> std::int32_t {
        if (!count || !group || !*group || (capacity > 0 && !members))
            return RM_ERR_BAD_PARAMETER;
        CacheReader reader;
        const CacheKey* treeKey = nullptr;
        std::int32_t result = FindTreeForRead(reader, tree, treeKey);
        if (result != RM_OK) return result;
        const CacheKey* groups = treeKey->FindChild(kGroupsKey);
        const CacheValue* value = groups ? groups->FindValue(NameText(group)) : nullptr;
        if (!value || !value->hasData) {
            *count = 0;
            return RM_ERR_PATH_NOT_FOUND;
        }
        uint32_t filled = 0;
        VisitListEntries(value, [&](std::string_view member) {
            // Returning true ends the walk once the buffer is full. With three members and a
            // capacity of 2, the caller gets two names and RM_OK.
            if (filled >= capacity) return true;
            CopyField(members[filled].name, member);
            // A group stores names only. The password is emptied so that the caller does not read
            // what its buffer held before.
            members[filled].password[0] = '\0';
            ++filled;
            return false;
        });
        *count = static_cast<int32_t>(filled);
        return RM_OK;
    });
}

int32_t RMGetDirUsrGrpPermCount(int32_t tree, const char* dir, int32_t* allowAll,
                                int32_t* count) {
    return Guarded([&]() -> std::int32_t {
        if (!allowAll || !count) return RM_ERR_BAD_PARAMETER;
        CacheReader reader;
        const CacheKey* permissions = nullptr;
        std::int32_t allow = 0;
        std::int32_t result = FindUserPerms(reader, tree, dir, permissions, allow);
        // Here the count is cleared but the error still goes back, and *allowAll keeps its old
        // value. If "<Permissions>" is missing, neither output is written.
        if (result == RM_ERR_NO_USER_PERMS) *count = 0;
        if (result != RM_OK) return result;
        std::int32_t n = 0;
        VisitListEntries(permissions->FindValue(kUsersList), [&](std::string_view) {
            ++n;
            return false;
        });
        *allowAll = allow;
        *count = n;
        return RM_OK;
    });
}

// Returns the entries in stored order, up to the capacity. The AllowUserGroup number is read only
// because FindUserPerms uses it to tell whether restrictions exist; callers get it from
// RMGetDirUsrGrpPermCount.
int32_t RMGetUsrGrpPermList(int32_t tree, const char* dir, uint32_t capacity,
                            UsrGrpPermEntry* entries, uint32_t* count) {
    return Guarded([&]() -> std::int32_t {
        if (!count || (capacity > 0 && !entries)) return RM_ERR_BAD_PARAMETER;
        CacheReader reader;
        const CacheKey* permissions = nullptr;
        std::int32_t allow = 0;
        std::int32_t result = FindUserPerms(reader, tree, dir, permissions, allow);
        if (result == RM_ERR_NO_USER_PERMS) *count = 0;
        if (result != RM_OK) return result;
        uint32_t filled = 0;
        VisitListEntries(permissions->FindValue(kUsersList), [&](std::string_view entry) {
            if (filled >= capacity) return true;
            // The stored "0staff" comes back as isUser 0 and the name staff, the reverse of what
            // RMSetUsrGrpPermList builds.
            UsrGrpEntryParts parts = SplitUsrGrpEntry(entry);
            entries[filled].isUser = parts.isUser ? 1 : 0;
            CopyField(entries[filled].name, parts.name);
            ++filled;
            return false;
        });
        *count = filled;
        return RM_OK;
    });
}

// Replaces the directory's restriction, or removes it when allowAll is not 0. It works on the
// registry and announces the changes. entries may be null when allowAll is not 0 or count is 0;
// with both at 0 an empty list is stored.
int32_t RMSetUsrGrpPermList(int32_t tree, const char* dir, int32_t allowAll, uint32_t count,
                            const UsrGrpPermEntry* entries) {
    return Guarded([&]() -> std::int32_t {
        if (allowAll == 0 && count > 0 && !entries) return RM_ERR_BAD_PARAMETER;
        std::string treePath;
        std::int32_t result = TreeKeyPath(tree, treePath);
        if (result != RM_OK) return result;
        {
            UniqueKey rootDir;
            // The key of the tree's root directory has to exist already. Without this check,
            // CreateKeyPath below would build part of a tree that was never set up.
            if (OpenConfigKey(treePath + "\\/", rootDir) != RM_OK) return RM_ERR_TREE_NOT_FOUND;
        }
        const std::string path =
            DirKeyPath(treePath, Text(dir)) + "\\" + std::string(kPermissionsKey);

        if (allowAll != 0) {
            // Everyone admitted: the restriction goes, the list given is not stored.
            {
                // The inner block closes the key before PruneEmptyKeys works on the same path. If
                // the key does not exist, nothing restricts the directory and the call has
                // succeeded.
                UniqueKey key;
                if (OpenConfigKey(path, key) != RM_OK) return RM_OK;
                DeleteAnnouncedValue(key.get(), path, kUsersList);
                DeleteAnnouncedValue(key.get(), path, kAllowUserGroup);
            }
            return PruneEmptyKeys(path);
        }

        UniqueKey key;
        result = CreateKeyPath(path, '\\', key);
        if (result != RM_OK) return result;
        // The switch is written before the list. Once it is stored as 0, a check made in between
        // finds the directory restricted by the former list, or gets an error if there was none,
        // instead of finding it open to everyone.
        if (SetConfigDword(key.get(), kAllowUserGroup, 0) == RM_OK)
            BroadcastChange(RM_VALUE_SET, path + "\\" + kAllowUserGroup);

        std::vector<std::string> list;
        for (uint32_t i = 0; i < count; ++i) {
            std::string_view name = FieldText(entries[i].name, sizeof entries[i].name - 1);
            if (name.empty()) continue;
            // A user anna is stored as "1anna" and a group staff as "0staff"; any isUser other
            // than 0 counts as a user. Nameless entries are skipped above, since a lone "1" or "0"
            // would name no one.
            std::string entry(1, entries[i].isUser != 0 ? '1' : '0');
            entry += name;
            list.push_back(std::move(entry));
        }
        result = SetConfigMultiString(key.get(), kUsersList, list);
        if (result != RM_OK) return result;
        // The outcome of the announcement is the result here, so an error can come back although
        // the list is already stored.
        return BroadcastChange(RM_VALUE_SET, path + "\\" + kUsersList);
    });
}

// The decision is in *answer, while the return value only tells whether the check could be made. A
// refusal is therefore RM_OK with RM_ACCESS_DENIED. On an error *answer is not written, so callers
// have to look at the return value first.
int32_t RMTestUser(int32_t tree, const char* urlDir, const char* user, const char* password,
                   int32_t* answer) {
    return Guarded([&]() -> std::int32_t {
        if (!answer) return RM_ERR_BAD_PARAMETER;
        const char* typed = password ? password : "";
        std::string_view name = Text(user);
        std::string stored;
        bool known = false;
        {
            CacheReader reader;
            const CacheKey* treeKey = FindTreeKey(reader.Root(), tree);
            if (!treeKey) return RM_ERR_TREE_NOT_FOUND;
            const CacheKey* permissions = FindPermissionsKey(treeKey, Text(urlDir));
            std::int32_t allowUserGroup = 1;
            // Any one of three findings admits everyone: no "<Permissions>" key, no readable
            // AllowUserGroup, or a number other than 0 in it. Neither name nor password is looked
            // at then.
            if (!permissions ||
                !CacheDword(permissions->FindValue(kAllowUserGroup), allowUserGroup) ||
                allowUserGroup != 0) {
                *answer = RM_ACCESS_ALLOWED;
                return RM_OK;
            }
            const CacheValue* users = permissions->FindValue(kUsersList);
            // A restriction in force without a list can be neither granted nor refused, so it is
            // reported as an error.
            if (!users || !users->hasData) return RM_ERR_TREE_CORRUPT;

            // The name has to be admitted by the list and also have an entry in "<Users>". A
            // listed name without an account stays unknown and is refused below, as is an empty
            // name.
            if (!name.empty() && UsrGrpListNamesUser(*treeKey, users, name)) {
                const CacheKey* accounts = treeKey->FindChild(kUsersKey);
                std::string_view hash;
                if (accounts && CacheText(accounts->FindValue(name), hash)) {
                    // Copied because hash points into the cache and must not be used after the
                    // reader is gone, while the comparison happens later.
                    stored.assign(hash);
                    known = true;
                }
            }
        }
        // The hash is computed outside the lock, and costs the same for a name that is
        // not listed or not known, so that the time of a refusal tells nothing.
        if (!known) {
            SpendOneHash(typed);
            *answer = RM_ACCESS_DENIED;
            return RM_OK;
        }
        *answer = PasswordMatches(typed, stored) ? RM_ACCESS_ALLOWED : RM_ACCESS_DENIED;
        return RM_OK;
    });
}

}  // extern "C"
