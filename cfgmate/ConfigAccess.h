// The access layer: opening, creating, pruning and deleting configuration keys below
// the root key of this installation, and writing values.
#pragma once

#include "cfgmate/ConfigCache.h"
#include "platform/registry/Registry.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace cfgmate {

using platform::reg::HKEY;
using platform::reg::UniqueKey;

// The root key opened by RMInitConfig (null while detached).
HKEY RootConfigKey();
void SetRootConfigKey(HKEY key);

// "Parameters\DocumentTrees\" followed by the decimal tree number, checked against the
// 256-byte path limit (RM_ERR_NAME_TOO_LONG).
std::int32_t TreeKeyPath(std::int32_t tree, std::string& path);
// The same into a 256-byte buffer, without allocating (the readers' form).
std::int32_t TreeKeyPath(std::int32_t tree, char (&buffer)[256]);

// Opens path below the root key; RM_ERR_PATH_NOT_FOUND when it cannot be opened.
std::int32_t OpenConfigKey(std::string_view path, UniqueKey& key);

// Creates or opens path; RM_ERR_DUPLICATE_KEY when it already existed (key is open all
// the same), a Win32 error when the call fails, else RM_OK.
std::int32_t CreateConfigKey(std::string_view path, UniqueKey& key);

// Creates each component of path (split at separator, first component "Parameters")
// from the root down and leaves the last key open in key. Each key that did not exist
// is announced with RM_KEY_ADDED and its backslash path. A failing creation stops the
// walk and its Win32 error is returned.
std::int32_t CreateKeyPath(std::string_view path, char separator, UniqueKey& key);

// Deletes the key at path (backslash form), then each parent while it has neither
// subkeys nor values, stopping at a tree's "/" key (never deleted) and at the first key
// that is not empty. Each deletion is announced with RM_KEY_DELETED. RM_ERR_PATH_NOT_FOUND
// when path cannot be opened; a failing deletion ends the walk with its Win32 error.
std::int32_t PruneEmptyKeys(std::string_view path);

// Deletes from the registry key and everything below it as the cache describes it:
// subkeys' subtrees first, then the key's values, then the key itself. The first
// registry error ends the walk. Announces nothing. The caller holds the reader side.
std::int32_t DeleteCachedSubtree(const CacheKey& key);

// Writing values of an open key. Strings are written with their NUL unless withNul is
// false; a multi-string list gets each entry's NUL and one more (a lone NUL when empty).
std::int32_t SetConfigDword(HKEY key, const char* name, std::int32_t value);
std::int32_t SetConfigString(HKEY key, const char* name, std::string_view text,
                             bool withNul = true);
std::int32_t SetConfigMultiString(HKEY key, const char* name,
                                  const std::vector<std::string>& entries);
// Reads a value straight from the registry (not the cache). Win32 error on failure.
std::int32_t QueryConfigValue(HKEY key, const char* name, DWORD& type,
                              std::vector<BYTE>& data);

}  // namespace cfgmate
