// The access layer: keys below the root key of this installation, and value writes.
#include "cfgmate/ConfigAccess.h"

#include "cfgmate/MessageQueue.h"
#include "cfgmate/cfgmate.h"

#include <atomic>
#include <charconv>
#include <cstring>
#include <string>

namespace cfgmate {

namespace reg = platform::reg;

namespace {

// Null until SetRootConfigKey is called. The functions below that open or create by path test for
// that and return an error. The release store and acquire load let a thread that sees the handle
// also see what was written before it was set.
std::atomic<HKEY> rootKey{nullptr};

// Splits a path into its components with the rules of FindCacheKey.
std::vector<std::string> SplitPath(std::string_view path, char separator) {
    std::vector<std::string> parts;
    std::string_view rest = path;
    while (!rest.empty()) {
        std::string_view component;
        // A separator at the front of what remains is a component of its own, so with '/' the path
        // "/docs/a" gives "/", "docs" and "a". With '\\', a "/" between backslashes is an ordinary
        // key name.
        if (rest.front() == separator) {
            component = rest.substr(0, 1);
            rest.remove_prefix(1);
        } else {
            std::size_t end = rest.find(separator);
            if (end == std::string_view::npos) end = rest.size();
            component = rest.substr(0, end);
            rest.remove_prefix(end);
        }
        // Drops the one separator after a component, so "a\b\" gives just "a" and "b".
        if (!rest.empty() && rest.front() == separator) rest.remove_prefix(1);
        parts.emplace_back(component);
    }
    return parts;
}

// Deletes a registry key with everything below it as the registry itself lists it.
LONG DeleteRegistrySubtree(HKEY root, const std::string& path) {
    for (;;) {
        UniqueKey key;
        LONG rc = reg::RegOpenKeyEx(root, path.c_str(), key.out());
        if (rc != platform::ERROR_SUCCESS) return rc;
        char name[reg::MAX_KEY_NAME + 1];
        DWORD nameLen = sizeof name;
        // Index 0 is asked for in every round, because the child found there is deleted before the
        // next one and the others move up. Counting upwards would skip keys.
        rc = reg::RegEnumKeyEx(key.get(), 0, name, &nameLen);
        if (rc == platform::ERROR_NO_MORE_ITEMS) break;
        if (rc != platform::ERROR_SUCCESS) return rc;
        // Closed before the child is deleted; the next round opens the key again.
        key.reset();
        rc = DeleteRegistrySubtree(root, path + "\\" + std::string(name, nameLen));
        if (rc != platform::ERROR_SUCCESS) return rc;
    }
    // Reached only when no subkey is left, since the registry refuses to delete a key that still
    // has some.
    return reg::RegDeleteKey(root, path.c_str());
}

std::string JoinPath(const std::vector<std::string>& parts, std::size_t count) {
    std::string path;
    for (std::size_t i = 0; i < count; ++i) {
        if (i) path += '\\';
        path += parts[i];
    }
    return path;
}

}  // namespace

HKEY RootConfigKey() { return rootKey.load(std::memory_order_acquire); }
void SetRootConfigKey(HKEY key) { rootKey.store(key, std::memory_order_release); }

std::int32_t TreeKeyPath(std::int32_t tree, std::string& path) {
    std::string number = std::to_string(tree);
    // 26 is the 25 characters of the prefix plus the final NUL, which keeps this overload to the
    // same 256-byte limit as the buffer one. The longest number, -2147483648, has 11 characters
    // and comes to 37.
    if (number.size() + 26 > 256) return RM_ERR_NAME_TOO_LONG;
    path = "Parameters\\DocumentTrees\\" + number;
    return RM_OK;
}

std::int32_t TreeKeyPath(std::int32_t tree, char (&buffer)[256]) {
    static constexpr char prefix[] = "Parameters\\DocumentTrees\\";
    constexpr std::size_t prefixLength = sizeof prefix - 1;
    std::memcpy(buffer, prefix, prefixLength);
    // to_chars writes no terminator, so one byte of the buffer is held back for the NUL.
    auto [end, error] = std::to_chars(buffer + prefixLength, buffer + sizeof buffer - 1, tree);
    if (error != std::errc()) return RM_ERR_NAME_TOO_LONG;
    *end = '\0';
    return RM_OK;
}

std::int32_t OpenConfigKey(std::string_view path, UniqueKey& key) {
    HKEY root = RootConfigKey();
    if (!root) return RM_ERR_PATH_NOT_FOUND;
    // The view need not end in a NUL, which the registry call relies on, hence the copy.
    std::string p(path);
    // Every failure becomes RM_ERR_PATH_NOT_FOUND, whatever the registry reported; the creating
    // functions pass its own code on.
    if (reg::RegOpenKeyEx(root, p.c_str(), key.out()) != platform::ERROR_SUCCESS) {
        return RM_ERR_PATH_NOT_FOUND;
    }
    return RM_OK;
}

std::int32_t CreateConfigKey(std::string_view path, UniqueKey& key) {
    HKEY root = RootConfigKey();
    if (!root) return platform::ERROR_INVALID_HANDLE;
    std::string p(path);
    DWORD disposition = 0;
    LONG rc = reg::RegCreateKeyEx(root, p.c_str(), key.out(), &disposition);
    if (rc != platform::ERROR_SUCCESS) return rc;
    // RM_ERR_DUPLICATE_KEY is a notice more than a failure: key then holds an open handle to the
    // existing key.
    return disposition == reg::REG_OPENED_EXISTING_KEY ? RM_ERR_DUPLICATE_KEY : RM_OK;
}

// Goes down one component at a time, because a single create call for the whole path would not
// tell which of its keys are new. After a failure the keys made so far stay, and key is left
// untouched.
std::int32_t CreateKeyPath(std::string_view path, char separator, UniqueKey& key) {
    HKEY root = RootConfigKey();
    if (!root) return platform::ERROR_INVALID_HANDLE;
    std::vector<std::string> parts = SplitPath(path, separator);
    if (parts.empty()) return platform::ERROR_INVALID_PARAMETER;
    UniqueKey current;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        UniqueKey next;
        DWORD disposition = 0;
        LONG rc = reg::RegCreateKeyEx(i == 0 ? root : current.get(), parts[i].c_str(), next.out(),
                                      &disposition);
        if (rc != platform::ERROR_SUCCESS) return rc;
        if (disposition == reg::REG_CREATED_NEW_KEY) {
            // Announced parent first: a receiving cache drops an added key whose parent it cannot
            // find. For "A\B\C" with only "A" present, the messages name "A\B" and then "A\B\C".
            BroadcastChange(RM_KEY_ADDED, JoinPath(parts, i + 1));
        }
        current = std::move(next);
    }
    key = std::move(current);
    return RM_OK;
}

std::int32_t PruneEmptyKeys(std::string_view path) {
    HKEY root = RootConfigKey();
    std::vector<std::string> parts = SplitPath(path, '\\');
    {
        UniqueKey first;
        // A path that is missing from the start is an error, whereas a key that vanishes during
        // the loop merely ends it with RM_OK. This check also covers a null root.
        if (OpenConfigKey(path, first) != RM_OK) return RM_ERR_PATH_NOT_FOUND;
    }
    // Parameters\DocumentTrees\<n> and everything above it is never pruned, nor is a
    // tree's "/" key.
    while (parts.size() > 3 && parts.back() != "/") {
        std::string keyPath = JoinPath(parts, parts.size());
        UniqueKey key;
        if (reg::RegOpenKeyEx(root, keyPath.c_str(), key.out()) != platform::ERROR_SUCCESS) {
            break;
        }
        DWORD subKeys = 0, values = 0;
        LONG rc = reg::RegQueryInfoKey(key.get(), &subKeys, nullptr, &values, nullptr, nullptr);
        if (rc != platform::ERROR_SUCCESS) return rc;
        // The first key still in use ends the climb, since its parents have at least that subkey.
        // Below tree 3, an empty "a" in "docs" goes first, then "docs" if nothing else is in it.
        if (subKeys != 0 || values != 0) break;
        key.reset();
        rc = reg::RegDeleteKey(root, keyPath.c_str());
        if (rc != platform::ERROR_SUCCESS) return rc;
        BroadcastChange(RM_KEY_DELETED, keyPath);
        parts.pop_back();
    }
    return RM_OK;
}

// Follows the cached tree but deletes only in the registry, children before their parent. It
// neither changes the cache nor announces anything, and the cached nodes must stay in place while
// it runs.
std::int32_t DeleteCachedSubtree(const CacheKey& key) {
    HKEY root = RootConfigKey();
    if (!root) return platform::ERROR_INVALID_HANDLE;
    for (const auto& child : key.children) {
        std::int32_t rc = DeleteCachedSubtree(*child);
        if (rc != RM_OK) return rc;
    }
    const std::string path = CachePath(key, '\\');
    {
        UniqueKey handle;
        LONG rc = reg::RegOpenKeyEx(root, path.c_str(), handle.out());
        if (rc != platform::ERROR_SUCCESS) return rc;
        for (const auto& value : key.values) {
            rc = reg::RegDeleteValue(handle.get(), value->name.c_str());
            // A value that has already gone from the registry is no error, as the cache may lag
            // behind; a missing key is.
            if (rc != platform::ERROR_SUCCESS && rc != platform::ERROR_FILE_NOT_FOUND) return rc;
        }
    }
    LONG rc = reg::RegDeleteKey(root, path.c_str());
    if (rc == platform::ERROR_ACCESS_DENIED) {
        // Subkeys this cache has not heard of yet (their change messages are still on
        // the way): the caller asked for the key with everything below it.
        rc = DeleteRegistrySubtree(root, path);
    }
    return rc;
}

std::int32_t SetConfigDword(HKEY key, const char* name, std::int32_t value) {
    BYTE data[4];
    // Copies the bit pattern, so -1 is stored as four FF bytes.
    std::memcpy(data, &value, 4);
    return reg::RegSetValueEx(key, name, reg::REG_DWORD, data, 4);
}

std::int32_t SetConfigString(HKEY key, const char* name, std::string_view text, bool withNul) {
    std::string data(text);
    // The size decides whether the terminator is stored: "abc" takes 4 bytes with it and 3
    // without. c_str() guarantees the extra byte is there to read.
    DWORD size = static_cast<DWORD>(data.size() + (withNul ? 1 : 0));
    return reg::RegSetValueEx(key, name, reg::REG_SZ, reinterpret_cast<const BYTE*>(data.c_str()),
                              size);
}

std::int32_t SetConfigMultiString(HKEY key, const char* name,
                                  const std::vector<std::string>& entries) {
    std::string data;
    for (const auto& entry : entries) {
        data += entry;
        data += '\0';
    }
    // The extra NUL closes the list: "a" and "b" take 5 bytes, an empty list a single one. An
    // empty entry in the middle would end the list early for a reader that stops at the first
    // empty string.
    data += '\0';
    return reg::RegSetValueEx(key, name, reg::REG_MULTI_SZ,
                              reinterpret_cast<const BYTE*>(data.data()),
                              static_cast<DWORD>(data.size()));
}

std::int32_t QueryConfigValue(HKEY key, const char* name, DWORD& type, std::vector<BYTE>& data) {
    // The size is asked for first and the data read second, and another process may write in
    // between. Eight rounds bound the retries; after that the caller gets ERROR_MORE_DATA.
    for (int attempt = 0; attempt < 8; ++attempt) {
        DWORD size = 0;
        LONG rc = reg::RegQueryValueEx(key, name, &type, nullptr, &size);
        if (rc != platform::ERROR_SUCCESS) return rc;
        data.resize(size);
        DWORD got = size;
        rc = reg::RegQueryValueEx(key, name, &type, size ? data.data() : nullptr, &got);
        if (rc == platform::ERROR_MORE_DATA) continue;   // grew meanwhile: size again
        if (rc != platform::ERROR_SUCCESS) return rc;
        // The value may also have shrunk since it was sized, so the buffer is cut to the bytes
        // actually read.
        data.resize(got);
        return RM_OK;
    }
    return platform::ERROR_MORE_DATA;
}

}  // namespace cfgmate
