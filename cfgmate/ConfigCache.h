// ConfigCache: this process's mirror of the "Parameters" key and everything below it,
// from which every reading function answers without touching the registry.
#pragma once

#include "cfgmate/CacheLock.h"
#include "platform/Win32Types.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace cfgmate {

using platform::BYTE;
using platform::DWORD;
using platform::LONG;

// One value of a key. A value whose last read from the registry failed stays in the
// list without data (hasData false); the readers below treat it as missing.
struct CacheValue {
    std::string name;
    DWORD type = 0;
    std::vector<BYTE> data;   // exactly the stored bytes
    bool hasData = false;
};

// One key. Children and values keep the registry's enumeration order when loaded; a
// key or value added later by a change message goes to the front of its list.
struct CacheKey {
    std::string name;
    CacheKey* parent = nullptr;
    // In list order; changed only through the functions below, which keep the index.
    std::vector<std::unique_ptr<CacheKey>> children;
    std::vector<std::unique_ptr<CacheValue>> values;

    std::size_t childCount() const { return children.size(); }
    std::size_t valueCount() const { return values.size(); }
    // The child or value of that name, compared without regard to case; null if none.
    // Of children of the same name the first in the list is found.
    CacheKey* FindChild(std::string_view childName) const;
    CacheValue* FindValue(std::string_view valueName) const;

    // The child goes to the front or the back of the list (its parent is set).
    CacheKey& AddChildFront(std::unique_ptr<CacheKey> child);
    CacheKey& AddChildBack(std::unique_ptr<CacheKey> child);
    // Takes the child out of the list; null when it is not a child of this key.
    std::unique_ptr<CacheKey> RemoveChild(const CacheKey* child);
    void ClearChildren();

private:
    // A key with many children (the display options of a folder have about fifty) is
    // looked up by its lower-cased names instead of comparing each child in turn.
    static constexpr std::size_t kIndexFrom = 8;
    void IndexChild(CacheKey* child, bool first);
    void RebuildIndex();
    std::unordered_map<std::string, CacheKey*> childIndex;
};

// Case-insensitive (ASCII) equality of key and value names. Inline: lookups compare a
// name with every sibling on their way.
inline bool NamesEqual(std::string_view a, std::string_view b) {
    const std::size_t size = a.size();
    if (size != b.size()) return false;
    const char* x = a.data();
    const char* y = b.data();
    for (std::size_t i = 0; i < size; ++i) {
        char p = x[i], q = y[i];
        if (p == q) continue;
        if (p >= 'A' && p <= 'Z') p = static_cast<char>(p + 32);
        if (q >= 'A' && q <= 'Z') q = static_cast<char>(q + 32);
        if (p != q) return false;
    }
    return true;
}

// The process's cache: the static root node "Parameters" and its lock. The root is
// empty while the process is detached, so lookups then find nothing.
class ConfigCache {
public:
    ConfigCache();
    CacheKey& Root() { return root; }
    const CacheKey& Root() const { return root; }
    CacheLock& Lock() { return lock; }
    // Drops every node below the root (the caller holds the writer side or is alone).
    void Clear();

private:
    CacheKey root;
    CacheLock lock;
};

// The cache of this process.
ConfigCache& TheConfigCache();

// Holds the reader side of the process's CacheLock and answers lookups from its root.
class CacheReader {
public:
    CacheReader() : cache(TheConfigCache()), guard(cache.Lock()) {}
    const CacheKey& Root() const { return cache.Root(); }
    // FindCacheKey from the root.
    const CacheKey* Find(std::string_view path, char separator = '\\') const;

private:
    ConfigCache& cache;
    CacheReadLock guard;
};

// Splits path at separator and walks from start: the first component is looked up among
// start and its later siblings, each further one among the children of the match. A
// separator at the start of the remaining text forms a one-character component (the
// separator itself), which is how the key "/" of a tree is reached in the slash form:
// Parameters/DocumentTrees/3///docs. A trailing separator ends the path. Components
// longer than 255 characters match nothing. Null when a component is missing.
const CacheKey* FindCacheKey(const CacheKey* start, std::string_view path, char separator);
CacheKey* FindCacheKey(CacheKey* start, std::string_view path, char separator);

// The first value of key named name (any case), or null. key may be null.
const CacheValue* FindCacheValue(const CacheKey* key, std::string_view name);

// The names from the root down to key joined by separator ('/' when 0).
std::string CachePath(const CacheKey& key, char separator);

// Reads the registry key parentPath + "\" + key.name (the name alone when parentPath is
// empty) into key: subkey names, values with their data, then each subkey in turn. The
// first registry error ends the load and is returned (Win32 code).
std::int32_t LoadCacheSubtree(CacheKey& key, const std::string& parentPath);

// ---- Reading values (all return false / empty for a missing or unread value) ----------

// The first four data bytes as an integer.
bool CacheDword(const CacheValue* value, std::int32_t& out);
// The stored text up to its first NUL or its stored length, whichever comes first.
bool CacheText(const CacheValue* value, std::string_view& out);
// Copies the stored text into a field of capacity bytes, cut and NUL-terminated.
bool CacheString(const CacheValue* value, char* out, std::size_t capacity);

// Copies text into a field of capacity bytes, cut to capacity - 1 and NUL-terminated.
void CopyField(char* out, std::size_t capacity, std::string_view text);
template <std::size_t N>
void CopyField(char (&out)[N], std::string_view text) {
    CopyField(out, N, text);
}
// The text of a caller's fixed field: up to its NUL, never past capacity bytes.
std::string_view FieldText(const char* field, std::size_t capacity);
template <std::size_t N>
std::string_view FieldText(const char (&field)[N]) {
    return FieldText(field, N);
}

}  // namespace cfgmate
