// Aliases of a tree's URL paths: the stored value on the path's key and the tree's index.
#include "cfgmate/Aliases.h"

#include "cfgmate/ConfigAccess.h"
#include "cfgmate/ConfigCache.h"
#include "cfgmate/Export.h"
#include "cfgmate/HostPerms.h"
#include "cfgmate/MessageQueue.h"
#include "cfgmate/cfgmate.h"

#include <array>
#include <vector>

namespace cfgmate {

namespace {

// In the order a path's key is searched for them; the value of a type is its place + 1.
constexpr std::array<std::string_view, 6> kTypeNames = {"No", "Standard", "CGI", "WinCGI",
                                                        "Image", "StdCGI"};
// Name of the value on a tree's key that lists its aliases, one "url/type" entry each. The count
// and list functions read it through the cache, while setting and deleting rewrite it in the
// registry.
constexpr const char* kAliasIndex = "Alias";

bool StartsWithIgnoringCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && NamesEqual(text.substr(0, prefix.size()), prefix);
}

// The entries of a REG_MULTI_SZ value read from the registry.
std::vector<std::string> ListEntries(const std::vector<BYTE>& data) {
    std::vector<std::string> entries;
    const char* text = reinterpret_cast<const char*>(data.data());
    std::size_t pos = 0;
    // Bounded by the data size as well as by NULs, so a last entry without a terminator is still
    // taken. The bytes "a\0b\0\0" give "a" and "b", and the empty string at offset 4 ends the
    // list.
    while (pos < data.size()) {
        std::size_t end = pos;
        while (end < data.size() && text[end] != '\0') ++end;
        if (end == pos) break;
        entries.emplace_back(text + pos, end - pos);
        pos = end + 1;
    }
    return entries;
}

// The tree's Alias index as the registry holds it now; empty when there is none.
std::vector<std::string> ReadAliasIndex(HKEY treeKey, bool& present) {
    DWORD type = 0;
    std::vector<BYTE> data;
    // The flag tells a missing index from an empty one, which the returned vector alone cannot;
    // RMDeleteAlias needs it so that it does not create an index where there was none.
    present = QueryConfigValue(treeKey, kAliasIndex, type, data) == RM_OK;
    return present ? ListEntries(data) : std::vector<std::string>();
}

// A string_view must not be built from a null pointer, so a null argument from a C caller becomes
// an empty path.
std::string_view Text(const char* text) { return text ? std::string_view(text) : std::string_view(); }

}  // namespace

std::string_view AliasTypeName(std::int32_t type) {
    // Keeps the array subscript in range: type 3 gives place 2, "CGI", while 0 and 7 give an empty
    // name that callers test for.
    if (type < RM_ALIAS_NO || type > RM_ALIAS_STDCGI) return {};
    return kTypeNames[static_cast<std::size_t>(type - RM_ALIAS_NO)];
}

std::int32_t AliasTypeFromName(std::string_view name) {
    for (std::size_t i = 0; i < kTypeNames.size(); ++i) {
        // The inverse of AliasTypeName apart from case: "cgi" is found at place 2 and gives 3.
        if (NamesEqual(kTypeNames[i], name)) return static_cast<std::int32_t>(i) + RM_ALIAS_NO;
    }
    return RM_ALIAS_NONE;
}

std::string AliasUrl(std::string_view url) {
    std::string result;
    // "docs" becomes "/docs" and an empty url becomes "/". Setting and deleting both pass through
    // here, so the two spellings reach the same key and index entry.
    if (url.empty() || url.front() != '/') result += '/';
    result += url;
    return result;
}

std::string AliasIndexEntry(std::string_view url, std::string_view typeName) {
    std::string entry(url);
    // "/docs" and "/docs/" both give "/docs/CGI", and the root "/" gives "/CGI" without a doubled
    // slash.
    if (entry.empty() || entry.back() != '/') entry += '/';
    entry += typeName;
    return entry;
}

AliasIndexParts SplitAliasIndexEntry(std::string_view entry) {
    // The last slash is the divider because the URL has slashes of its own while none of the type
    // names does: "/docs/a/CGI" splits into "/docs/a" and "CGI". The returned views point into
    // entry and live no longer than its text.
    std::size_t slash = entry.rfind('/');
    if (slash == std::string_view::npos) return {"/", entry};
    std::string_view url = entry.substr(0, slash);
    // "/CGI" has its only slash at place 0, which leaves an empty URL; that stands for the root,
    // the reverse of what AliasIndexEntry wrote.
    return {url.empty() ? std::string_view("/") : url, entry.substr(slash + 1)};
}

bool AliasIndexEntryMatches(std::string_view entry, std::string_view url,
                            std::string_view typeName) {
    if (!StartsWithIgnoringCase(entry, url)) return false;
    std::string_view rest = entry.substr(url.size());
    if (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    // What is left must be the whole type name, so deleting "/docs" with "CGI" takes "/docs/CGI"
    // but keeps "/docs/a/CGI", whose rest is "a/CGI".
    return NamesEqual(rest, typeName);
}

}  // namespace cfgmate

using namespace cfgmate;

extern "C" {

// Counts the raw index entries without looking up their keys, so the number can be higher than
// what RMGetAliasList fills in. It serves as an upper bound when sizing that function's array.
int32_t RMGetAliasCount(int32_t tree, int32_t* count) {
    return Guarded([&]() -> std::int32_t {
        if (!count) return RM_ERR_BAD_PARAMETER;
        CacheReader reader;
        const CacheKey* treeKey = FindTreeKey(reader.Root(), tree);
        if (!treeKey) return RM_ERR_TREE_NOT_FOUND;
        std::int32_t entries = 0;
        VisitListEntries(treeKey->FindValue(kAliasIndex), [&](std::string_view) {
            ++entries;
            return false;
        });
        *count = entries;
        return RM_OK;
    });
}

int32_t RMGetAliasList(int32_t tree, uint32_t capacity, AliasEntry* entries, uint32_t* count) {
    return Guarded([&]() -> std::int32_t {
        // A null array is accepted with capacity 0; the count then comes back as 0, not as the
        // number of aliases.
        if (!count || (capacity > 0 && !entries)) return RM_ERR_BAD_PARAMETER;
        CacheReader reader;
        const CacheKey* treeKey = FindTreeKey(reader.Root(), tree);
        if (!treeKey) return RM_ERR_TREE_NOT_FOUND;
        uint32_t filled = 0;
        VisitListEntries(treeKey->FindValue(kAliasIndex), [&](std::string_view entry) {
            // Returning true ends the visit once the array is full; false goes on to the next
            // entry.
            if (filled >= capacity) return true;
            AliasIndexParts parts = SplitAliasIndexEntry(entry);
            // An index entry whose key has gone is not listed.
            const CacheKey* dirKey = FindDirKey(treeKey, parts.url);
            if (!dirKey) return false;
            AliasEntry& out = entries[filled];
            out.type = AliasTypeFromName(parts.typeName);
            CopyField(out.url, parts.url);
            // The index holds only URL and type. The destination is the text of the value named
            // after the type on the URL's own key, and it is left empty when that value is
            // missing, is not REG_SZ or cannot be copied.
            const CacheValue* value = dirKey->FindValue(parts.typeName);
            if (!value || value->type != platform::reg::REG_SZ ||
                !CacheString(value, out.destination, sizeof out.destination))
                out.destination[0] = '\0';
            ++filled;
            return false;
        });
        *count = filled;
        return RM_OK;
    });
}

int32_t RMSetAlias(int32_t tree, const AliasEntry* alias) {
    return Guarded([&]() -> std::int32_t {
        if (!alias) return RM_ERR_BAD_PARAMETER;
        std::string treePath;
        std::int32_t result = TreeKeyPath(tree, treePath);
        if (result != RM_OK) return result;
        UniqueKey treeKey;
        // The tree has to exist already: CreateKeyPath below would otherwise create its key along
        // with the rest of the path.
        if (OpenConfigKey(treePath, treeKey) != RM_OK) return RM_ERR_TREE_NOT_FOUND;

        // A type that has no stored name is refused before anything is created.
        std::string_view typeName = AliasTypeName(alias->type);
        if (typeName.empty()) return RM_ERR_ALIAS_NOT_FOUND;

        const std::string url = AliasUrl(FieldText(alias->url));
        const std::string dirPath = DirKeyPath(treePath, url);
        UniqueKey dirKey;
        // Opens what exists and creates what is missing, announcing each new key, so those
        // messages go out before the one for the value. That order matters because a cache ignores
        // a value whose key it does not know.
        result = CreateKeyPath(dirPath, '\\', dirKey);
        if (result != RM_OK) return result;

        const std::string valueName(typeName);
        result = SetConfigString(dirKey.get(), valueName.c_str(), FieldText(alias->destination));
        // The receiver cuts this path at its last backslash into key and value name, then reads
        // the value from the registry itself. The write must therefore come before the message.
        if (result == RM_OK) BroadcastChange(RM_VALUE_SET, dirPath + "\\" + valueName);

        // Read from the registry, not the cache: a change just made by this process
        // counts even before its message has come back.
        bool present = false;
        std::vector<std::string> index = ReadAliasIndex(treeKey.get(), present);
        // Appended without looking for an equal entry, so setting an alias again adds another one.
        // RMDeleteAlias drops every entry that matches, not just the first.
        index.push_back(AliasIndexEntry(url, typeName));
        std::int32_t written = SetConfigMultiString(treeKey.get(), kAliasIndex, index);
        if (written != RM_OK) return written;
        BroadcastChange(RM_VALUE_SET, treePath + "\\" + kAliasIndex);
        return result;
    });
}

// Works from the inside out: the value on the URL's key, then the keys left empty, then the index.
// A URL whose key does not exist, or a type without a name, counts as success and ends the call
// before the index is read.
int32_t RMDeleteAlias(int32_t tree, const AliasEntry* alias) {
    return Guarded([&]() -> std::int32_t {
        if (!alias) return RM_ERR_BAD_PARAMETER;
        std::string treePath;
        std::int32_t result = TreeKeyPath(tree, treePath);
        if (result != RM_OK) return result;
        UniqueKey treeKey;
        if (OpenConfigKey(treePath, treeKey) != RM_OK) return RM_ERR_TREE_NOT_FOUND;

        const std::string url = AliasUrl(FieldText(alias->url));
        const std::string dirPath = DirKeyPath(treePath, url);
        {
            // The inner block closes this handle before PruneEmptyKeys, which may delete the very
            // same key.
            UniqueKey dirKey;
            if (OpenConfigKey(dirPath, dirKey) != RM_OK) return RM_OK;
            std::string_view typeName = AliasTypeName(alias->type);
            if (typeName.empty()) return RM_OK;
            DeleteAnnouncedValue(dirKey.get(), dirPath, std::string(typeName).c_str());
        }
        // The outcome is kept and not returned at once, so the index is still updated when pruning
        // fails.
        result = PruneEmptyKeys(dirPath);

        std::string_view typeName = AliasTypeName(alias->type);
        bool present = false;
        std::vector<std::string> index = ReadAliasIndex(treeKey.get(), present);
        if (present) {
            std::vector<std::string> kept;
            for (auto& entry : index) {
                if (!AliasIndexEntryMatches(entry, url, typeName)) kept.push_back(std::move(entry));
            }
            // Written even when nothing is left, so removing the last alias leaves an empty index
            // value and not a missing one.
            std::int32_t written = SetConfigMultiString(treeKey.get(), kAliasIndex, kept);
            if (written != RM_OK) return written;
            BroadcastChange(RM_VALUE_SET, treePath + "\\" + kAliasIndex);
        }
        return result;
    });
}

int32_t RMIsAlias(int32_t tree, const char* urlPath, int32_t* type, char* destination) {
    return Guarded([&]() -> std::int32_t {
        if (!type) return RM_ERR_BAD_PARAMETER;
        CacheReader reader;
        const CacheKey* dirKey = FindDirKey(FindTreeKey(reader.Root(), tree), Text(urlPath));
        // Two different answers mean no alias: RM_ALIAS_NO when the path has no key, RM_ALIAS_NONE
        // when the key exists but holds none of the six values.
        if (!dirKey) {
            *type = RM_ALIAS_NO;
            return RM_OK;
        }
        // The first type found wins: a key with both "Standard" and "CGI" values reports
        // "Standard".
        for (std::size_t i = 0; i < kTypeNames.size(); ++i) {
            const CacheValue* value = dirKey->FindValue(kTypeNames[i]);
            // A cached value can lack data when its registry read failed while a change was being
            // applied; it is passed over as if absent.
            if (!value || !value->hasData) continue;
            *type = static_cast<int32_t>(i) + RM_ALIAS_NO;
            // The documented buffer is 256 bytes; a longer stored text is cut to fit.
            if (destination) CacheString(value, destination, RM_STRING_SIZE);
            return RM_OK;
        }
        *type = RM_ALIAS_NONE;
        return RM_OK;
    });
}

}  // extern "C"
