// Directory-listing settings of a tree and the display options of its entries.
#pragma once

#include "cfgmate/ConfigCache.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace cfgmate {

inline constexpr std::string_view kDirListPropsKey = "<DirListProps>";
inline constexpr std::string_view kDefaultOptionsKey = "<DefaultOptions>";
inline constexpr std::string_view kDefaultText = "<Default>";

// The key name for a listing entry's name: " " is "<Title Spacer>", ".." is
// "<Parent Dir>", "/" and "\" are "\" (the directory itself); any other name is itself.
std::string_view ListingKeyName(std::string_view name);

// The default-options pattern of a name: "*" and the name from its first dot on
// (archive.tar.gz: *.tar.gz); a name without a dot is its own pattern.
std::string DisplayPattern(std::string_view name);

// The value (Visible, Icon or Description) that applies to one listing entry, looked up
// from the most specific place to the most general: the entry's own options in the
// directory, the tree's defaults for its name, for its pattern, then "<Sub Dir>" for a
// sub-directory or "<Default File>" for a file. keyName is already translated
// (ListingKeyName); dir is relative to the tree's root. Null when no place has it.
const CacheValue* FindDisplayOption(const CacheKey& treeKey, std::string_view dir,
                                    std::string_view keyName, bool isSubDir,
                                    std::string_view valueName);

}  // namespace cfgmate
