// Users, groups and the user restrictions of a tree's directories.
#pragma once

#include "cfgmate/ConfigCache.h"

#include <cstdint>
#include <string_view>

namespace cfgmate {

inline constexpr std::string_view kUsersKey = "<Users>";
inline constexpr std::string_view kGroupsKey = "<Groups>";

// Whether a user or group name may be stored: not empty, and without a backslash, which
// would make its registry path name another key.
bool IsStorableName(std::string_view name);

// One entry of a directory's Users list: "1" + user name or "0" + group name.
struct UsrGrpEntryParts {
    bool isUser;
    std::string_view name;
};
UsrGrpEntryParts SplitUsrGrpEntry(std::string_view entry);

// Whether the directory's Users list admits user by name: a "1" entry naming the user,
// or a group entry whose group in treeKey's "<Groups>" lists the user. Names compare
// ignoring case; a group that does not exist lists no one.
bool UsrGrpListNamesUser(const CacheKey& treeKey, const CacheValue* users,
                         std::string_view user);

}  // namespace cfgmate
