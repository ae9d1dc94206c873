// Host permissions of a tree's directories: who may be served by address and host name,
// and the directory-key walks that the permission, alias and listing rules share.
#pragma once

#include "cfgmate/ConfigCache.h"
#include "platform/registry/Registry.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace cfgmate {

// ---- Directory keys -------------------------------------------------------------------

// The name of the key that holds a directory's host and user restrictions.
inline constexpr std::string_view kPermissionsKey = "<Permissions>";

// The tree's key in the cache, below Parameters\DocumentTrees; null for a tree number
// that is not positive or has no key.
const CacheKey* FindTreeKey(const CacheKey& root, std::int32_t tree);

// The key of a directory below the tree's "/" key. dir is split at "/" and "\" alike and
// empty components are skipped, so "", "/", "\docs\", "docs" and "//docs" all name what
// their components name. Null when a component is missing.
const CacheKey* FindDirKey(const CacheKey* treeKey, std::string_view dir);

// The backslash path of a directory key: treePath + "\/" and each component of dir
// (split and skipped as above) after a backslash.
std::string DirKeyPath(std::string_view treePath, std::string_view dir);

// Calls visit(entry) for each entry of a REG_MULTI_SZ value up to its empty entry or the
// end of its data; stops early when visit returns true. Returns whether it stopped early.
template <class Visit>
bool VisitListEntries(const CacheValue* value, Visit&& visit) {
    if (!value || !value->hasData) return false;
    const char* data = reinterpret_cast<const char*>(value->data.data());
    std::size_t size = value->data.size();
    std::size_t pos = 0;
    while (pos < size) {
        std::size_t end = pos;
        while (end < size && data[end] != '\0') ++end;
        if (end == pos) break;
        if (visit(std::string_view(data + pos, end - pos))) return true;
        pos = end + 1;
    }
    return false;
}

// Deletes one value of an open key and announces it; true when a value was deleted.
bool DeleteAnnouncedValue(platform::reg::HKEY key, const std::string& keyPath,
                          const char* name);

// ---- Host rules ------------------------------------------------------------------------

// The dotted-decimal text of an IPv4 address given in network byte order.
std::string DottedAddress(std::uint32_t networkOrderAddress);

// Whether an entry is a dotted address equal to address text exactly.
bool HostListHasAddress(const CacheValue* hosts, std::string_view dotted);

// Whether an entry, ignoring case, equals hostName or one of its suffixes that begin at
// a dot (srv.example.com: srv.example.com, .example.com, .com). Entries in stored order,
// for each the full name first, then the suffixes from the longest.
bool HostListHasName(const CacheValue* hosts, std::string_view hostName);

}  // namespace cfgmate
