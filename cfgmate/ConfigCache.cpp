// ConfigCache: the in-memory mirror of the configuration and the lookups on it.
#include "cfgmate/ConfigCache.h"

#include "cfgmate/ConfigAccess.h"
#include "cfgmate/cfgmate.h"
#include "platform/registry/Registry.h"

#include <algorithm>
#include <cstring>

namespace cfgmate {

namespace reg = platform::reg;

namespace {

// Takes the next component of the remaining path: a separator at the start forms a
// one-character component; otherwise the text up to the next separator. The separator
// that follows a component is consumed with it.
std::string_view NextComponent(std::string_view& rest, char separator) {
    std::string_view component;
    // The callers pass text that is not empty, since front() needs a character. With "3///docs"
    // and '/', the first call yields "3" and also drops one slash, leaving "//docs". The second
    // yields "/" and drops the next slash, leaving "docs".
    if (rest.front() == separator) {
        component = rest.substr(0, 1);
        rest.remove_prefix(1);
    } else {
        std::size_t end = rest.find(separator);
        if (end == std::string_view::npos) end = rest.size();
        component = rest.substr(0, end);
        rest.remove_prefix(end);
    }
    if (!rest.empty() && rest.front() == separator) rest.remove_prefix(1);
    return component;
}

}  // namespace

namespace {

// The ASCII lower-case form that the child index is keyed by.
void LowerInto(std::string& out, std::string_view name) {
    out.assign(name);
    // Folds exactly the letters that NamesEqual folds, so the indexed and the linear search in
    // FindChild agree on which names match.
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    }
}

}  // namespace

CacheKey* CacheKey::FindChild(std::string_view childName) const {
    // Below kIndexFrom children the index is empty and the list is compared in turn. The buffer is
    // per thread because several readers may search at once, and it keeps its capacity between
    // lookups.
    if (children.size() >= kIndexFrom) {
        thread_local std::string lowered;
        LowerInto(lowered, childName);
        auto found = childIndex.find(lowered);
        return found == childIndex.end() ? nullptr : found->second;
    }
    for (const auto& child : children) {
        if (NamesEqual(child->name, childName)) return child.get();
    }
    return nullptr;
}

void CacheKey::IndexChild(CacheKey* child, bool first) {
    std::string lowered;
    LowerInto(lowered, child->name);
    // The index must name the first of several children with equal names. A child put at the front
    // therefore replaces an existing entry, while one put at the back leaves it alone.
    if (first) {
        childIndex[lowered] = child;
    } else {
        childIndex.try_emplace(lowered, child);
    }
}

void CacheKey::RebuildIndex() {
    childIndex.clear();
    // A short list leaves the index empty, which is the state FindChild expects. Otherwise the
    // walk goes front to back, so the earliest of equal names keeps its entry.
    if (children.size() < kIndexFrom) return;
    for (const auto& child : children) IndexChild(child.get(), false);
}

CacheKey& CacheKey::AddChildFront(std::unique_ptr<CacheKey> child) {
    child->parent = this;
    // The reference is to the node itself, not to its slot in the vector, so it stays valid when
    // the pointer is moved and the list shifts or reallocates.
    CacheKey& added = *child;
    children.insert(children.begin(), std::move(child));
    // The eighth child brings the list to kIndexFrom, and the index is built from the whole list,
    // the new child included. From the ninth on, only the new child is entered.
    if (children.size() == kIndexFrom) RebuildIndex();
    else if (children.size() > kIndexFrom) IndexChild(&added, true);
    return added;
}

CacheKey& CacheKey::AddChildBack(std::unique_ptr<CacheKey> child) {
    child->parent = this;
    CacheKey& added = *child;
    children.push_back(std::move(child));
    if (children.size() == kIndexFrom) RebuildIndex();
    else if (children.size() > kIndexFrom) IndexChild(&added, false);
    return added;
}

std::unique_ptr<CacheKey> CacheKey::RemoveChild(const CacheKey* child) {
    auto place = std::find_if(children.begin(), children.end(),
                              [child](const auto& entry) { return entry.get() == child; });
    if (place == children.end()) return nullptr;
    std::unique_ptr<CacheKey> removed = std::move(*place);
    children.erase(place);
    // Rare (a key deleted): the index is made again rather than patched, so that a
    // second child of the same name takes the place of the removed one.
    RebuildIndex();
    return removed;
}

void CacheKey::ClearChildren() {
    // The index holds plain pointers to the nodes destroyed here, so both must be emptied
    // together.
    children.clear();
    childIndex.clear();
}

CacheValue* CacheKey::FindValue(std::string_view valueName) const {
    for (const auto& value : values) {
        if (NamesEqual(value->name, valueName)) return value.get();
    }
    return nullptr;
}

// The name takes part in lookups: FindCacheKey compares the first path component with it, and
// CachePath starts with it. Clear leaves it in place for that reason.
ConfigCache::ConfigCache() { root.name = "Parameters"; }

void ConfigCache::Clear() {
    root.ClearChildren();
    root.values.clear();
}

ConfigCache& TheConfigCache() {
    static ConfigCache cache;
    return cache;
}

const CacheKey* CacheReader::Find(std::string_view path, char separator) const {
    return FindCacheKey(&cache.Root(), path, separator);
}

CacheKey* FindCacheKey(CacheKey* start, std::string_view path, char separator) {
    if (!start || path.empty()) return nullptr;
    std::string_view rest = path;
    std::string_view component = NextComponent(rest, separator);
    if (component.size() > reg::MAX_KEY_NAME) return nullptr;

    // The first component: start or one of its later siblings.
    CacheKey* current = nullptr;
    // A node with a parent is searched for from its own position onward, so earlier siblings
    // cannot match. The root has no siblings and is compared alone.
    if (start->parent) {
        auto& siblings = start->parent->children;
        auto it = std::find_if(siblings.begin(), siblings.end(),
                               [start](const auto& k) { return k.get() == start; });
        for (; it != siblings.end(); ++it) {
            if (NamesEqual((*it)->name, component)) {
                current = it->get();
                break;
            }
        }
    } else if (NamesEqual(start->name, component)) {
        current = start;
    }

    // Ends with the match once the path is used up, or with null at the first component that has
    // no child of that name.
    while (current && !rest.empty()) {
        component = NextComponent(rest, separator);
        if (component.size() > reg::MAX_KEY_NAME) return nullptr;
        current = current->FindChild(component);
    }
    return current;
}

const CacheKey* FindCacheKey(const CacheKey* start, std::string_view path, char separator) {
    return FindCacheKey(const_cast<CacheKey*>(start), path, separator);
}

const CacheValue* FindCacheValue(const CacheKey* key, std::string_view name) {
    return key ? key->FindValue(name) : nullptr;
}

std::string CachePath(const CacheKey& key, char separator) {
    if (separator == 0) separator = '/';
    std::vector<const CacheKey*> chain;
    for (const CacheKey* k = &key; k; k = k->parent) chain.push_back(k);
    std::string path;
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        // The separator goes before every name but the first. A key "/" below tree 3 gives
        // "Parameters/DocumentTrees/3//", which FindCacheKey resolves to the same key.
        if (!path.empty() || it != chain.rbegin()) path += separator;
        path += (*it)->name;
    }
    return path;
}

std::int32_t LoadCacheSubtree(CacheKey& key, const std::string& parentPath) {
    // The path is relative to the root configuration key. Loaded entries are appended to key, so
    // it must come in empty or they would be listed twice. After an error, what was read so far
    // stays in it.
    const std::string path = parentPath.empty() ? key.name : parentPath + "\\" + key.name;
    UniqueKey handle;
    LONG rc = reg::RegOpenKeyEx(RootConfigKey(), path.c_str(), handle.out());
    if (rc != platform::ERROR_SUCCESS) return rc;

    DWORD maxValueLen = 0;
    rc = reg::RegQueryInfoKey(handle.get(), nullptr, nullptr, nullptr, nullptr, &maxValueLen);
    if (rc != platform::ERROR_SUCCESS) return rc;

    char name[reg::MAX_KEY_NAME + 1];
    for (DWORD index = 0;; ++index) {
        // The call replaces the length with that of the name read, so the full buffer size is set
        // again each time.
        DWORD nameLen = sizeof name;
        rc = reg::RegEnumKeyEx(handle.get(), index, name, &nameLen);
        if (rc == platform::ERROR_NO_MORE_ITEMS) break;
        if (rc != platform::ERROR_SUCCESS) return rc;
        auto child = std::make_unique<CacheKey>();
        child->name.assign(name, nameLen);
        key.AddChildBack(std::move(child));
    }

    // One buffer serves all values of the key. It has at least one byte, so the call gets a real
    // buffer even when no value holds data.
    std::vector<BYTE> data(std::max<DWORD>(maxValueLen, 1));
    for (DWORD index = 0;;) {
        DWORD nameLen = sizeof name;
        DWORD type = 0;
        DWORD dataLen = static_cast<DWORD>(data.size());
        rc = reg::RegEnumValue(handle.get(), index, name, &nameLen, &type, data.data(), &dataLen);
        if (rc == platform::ERROR_NO_MORE_ITEMS) break;
        // The index stays put, so the same value is read again. Taking at least double the size
        // ensures growth: from 16 bytes, a reported 20 gives 32 and a reported 100 gives 100.
        if (rc == platform::ERROR_MORE_DATA) {
            // The value grew since the key was queried: size the buffer again.
            data.resize(std::max<std::size_t>(dataLen, data.size() * 2));
            continue;
        }
        if (rc != platform::ERROR_SUCCESS) return rc;
        auto value = std::make_unique<CacheValue>();
        value->name.assign(name, nameLen);
        value->type = type;
        // Only dataLen bytes belong to this value; the rest of the buffer may be left from an
        // earlier one.
        value->data.assign(data.begin(), data.begin() + dataLen);
        value->hasData = true;
        key.values.push_back(std::move(value));
        ++index;
    }

    for (auto& child : key.children) {
        rc = LoadCacheSubtree(*child, path);
        if (rc != platform::ERROR_SUCCESS) return rc;
    }
    return RM_OK;
}

bool CacheDword(const CacheValue* value, std::int32_t& out) {
    // On false, out is left untouched, which callers use to keep a preset. Longer data is accepted
    // and its first four bytes count.
    if (!value || !value->hasData || value->data.size() < 4) return false;
    std::memcpy(&out, value->data.data(), 4);
    return true;
}

bool CacheText(const CacheValue* value, std::string_view& out) {
    if (!value || !value->hasData) return false;
    // Empty data is a present, empty text, not a missing one. Otherwise the view points into the
    // cached bytes, so it must not outlive the value or the reader lock that protects it.
    if (value->data.empty()) {
        out = std::string_view();
        return true;
    }
    const char* text = reinterpret_cast<const char*>(value->data.data());
    std::size_t size = value->data.size();
    const void* nul = std::memchr(text, '\0', size);
    out = std::string_view(text, nul ? static_cast<const char*>(nul) - text : size);
    return true;
}

bool CacheString(const CacheValue* value, char* out, std::size_t capacity) {
    std::string_view text;
    if (!CacheText(value, text)) return false;
    CopyField(out, capacity, text);
    return true;
}

void CopyField(char* out, std::size_t capacity, std::string_view text) {
    if (!out || capacity == 0) return;
    // One byte is kept for the NUL: "abcdef" in a field of 4 becomes "abc". Empty text may have a
    // null pointer, so nothing is copied then.
    std::size_t n = std::min(text.size(), capacity - 1);
    if (n > 0) std::memcpy(out, text.data(), n);
    out[n] = '\0';
}

std::string_view FieldText(const char* field, std::size_t capacity) {
    if (!field) return {};
    const void* nul = std::memchr(field, '\0', capacity);
    return std::string_view(field, nul ? static_cast<const char*>(nul) - field : capacity);
}

}  // namespace cfgmate
