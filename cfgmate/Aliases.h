// Aliases of a tree's URL paths: the stored value on the path's key and the tree's index.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace cfgmate {

// The stored value name of an alias type 1 to 6 ("No", "Standard", "CGI", "WinCGI",
// "Image", "StdCGI"); empty for any other type.
std::string_view AliasTypeName(std::int32_t type);

// The type of a stored name, compared ignoring case; 0 for an unknown name.
std::int32_t AliasTypeFromName(std::string_view name);

// An alias's URL as it is indexed and keyed: a slash in front when it has none.
std::string AliasUrl(std::string_view url);

// The index entry of an alias: url, a slash unless url ends with one, the type name.
std::string AliasIndexEntry(std::string_view url, std::string_view typeName);

// An index entry split at its last slash: the URL path ("/" when empty) and type name.
struct AliasIndexParts {
    std::string_view url;
    std::string_view typeName;
};
AliasIndexParts SplitAliasIndexEntry(std::string_view entry);

// Whether a delete of (url, typeName) removes entry: entry begins with url (ignoring
// case) and what follows, after one slash if there is one, is the type name.
bool AliasIndexEntryMatches(std::string_view entry, std::string_view url,
                            std::string_view typeName);

}  // namespace cfgmate
