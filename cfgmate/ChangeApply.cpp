// Applying a change message to this process's cache, on the queue watcher thread.
#include "cfgmate/ConfigAccess.h"
#include "cfgmate/ConfigCache.h"
#include "cfgmate/MessageQueue.h"
#include "cfgmate/MimeTypes.h"

#include <memory>

namespace cfgmate {

namespace {

// Splits a backslash path into its parent path and its last component.
bool SplitLast(std::string_view path, std::string_view& parent, std::string_view& last) {
    std::size_t cut = path.rfind('\\');
    if (cut == std::string_view::npos || cut == 0 || cut + 1 >= path.size()) return false;
    parent = path.substr(0, cut);
    last = path.substr(cut + 1);
    return true;
}

// Reads the value from the registry before the writer side is taken, so that readers
// wait only for the change itself, never for the registry.
struct RegistryRead {
    std::int32_t rc = RM_OK;
    DWORD type = 0;
    std::vector<BYTE> data;
};

RegistryRead ReadValue(std::string_view keyPath, std::string_view name) {
    RegistryRead read;
    UniqueKey key;
    read.rc = OpenConfigKey(keyPath, key);
    if (read.rc == RM_OK) read.rc = QueryConfigValue(key.get(), std::string(name).c_str(), read.type, read.data);
    return read;
}

void Store(CacheValue& value, RegistryRead&& read) {
    if (read.rc == RM_OK) {
        value.type = read.type;
        value.data = std::move(read.data);
        value.hasData = true;
    } else {
        value.data.clear();
        value.hasData = false;
    }
}

void AddKey(std::string_view path) {
    if (!path.empty() && path.back() == '\\') path.remove_suffix(1);
    std::string_view parentPath, name;
    if (!SplitLast(path, parentPath, name)) return;
    ConfigCache& cache = TheConfigCache();
    CacheWriteLock lock(cache.Lock());
    CacheKey* parent = FindCacheKey(&cache.Root(), parentPath, '\\');
    if (!parent || parent->FindChild(name)) return;
    auto key = std::make_unique<CacheKey>();
    key->name.assign(name);
    parent->AddChildFront(std::move(key));
}

void SetValue(std::string_view path, bool mayBeNew) {
    std::string_view keyPath, name;
    if (!SplitLast(path, keyPath, name)) return;
    RegistryRead read = ReadValue(keyPath, name);
    ConfigCache& cache = TheConfigCache();
    CacheWriteLock lock(cache.Lock());
    CacheKey* key = FindCacheKey(&cache.Root(), keyPath, '\\');
    if (!key) return;
    CacheValue* value = key->FindValue(name);
    if (!value) {
        if (!mayBeNew) return;
        auto fresh = std::make_unique<CacheValue>();
        fresh->name.assign(name);
        value = fresh.get();
        key->values.insert(key->values.begin(), std::move(fresh));
    }
    Store(*value, std::move(read));
}

void DeleteKey(std::string_view path) {
    std::unique_ptr<CacheKey> removed;   // freed after the writer side is released
    ConfigCache& cache = TheConfigCache();
    CacheWriteLock lock(cache.Lock());
    CacheKey* key = FindCacheKey(&cache.Root(), path, '\\');
    if (!key || !key->parent) return;   // the root "Parameters" stays
    removed = key->parent->RemoveChild(key);
}

void DeleteValue(std::string_view path) {
    std::string_view keyPath, name;
    if (!SplitLast(path, keyPath, name)) return;
    std::unique_ptr<CacheValue> removed;
    ConfigCache& cache = TheConfigCache();
    CacheWriteLock lock(cache.Lock());
    CacheKey* key = FindCacheKey(&cache.Root(), keyPath, '\\');
    if (!key) return;
    for (auto it = key->values.begin(); it != key->values.end(); ++it) {
        if (NamesEqual((*it)->name, name)) {
            removed = std::move(*it);
            key->values.erase(it);
            break;
        }
    }
}

}  // namespace

void ApplyChangeMessage(std::uint32_t id, std::string_view path) {
    switch (id) {
    case RM_KEY_ADDED: AddKey(path); break;
    case RM_VALUE_SET: SetValue(path, true); break;
    case RM_VALUE_CHANGED: SetValue(path, false); break;
    case RM_KEY_DELETED:
    case RM_SUBTREE_DELETED: DeleteKey(path); break;
    case RM_VALUE_DELETED: DeleteValue(path); break;
    case RM_MIME_RELOAD:
        // The table has a lock of its own and is swapped whole under its writer side:
        // a lookup sees the old or the new table, and cache readers need not wait for
        // the file to be read.
        ReloadMimeTypeList();
        break;
    case RM_PEER_CLOSED: ForgetPeer(); break;
    default: break;
    }
}

}  // namespace cfgmate
