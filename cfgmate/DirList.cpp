// Directory-listing settings of a tree and the display options of its entries.
#include "cfgmate/DirList.h"

#include "cfgmate/ConfigAccess.h"
#include "cfgmate/Export.h"
#include "cfgmate/HostPerms.h"
#include "cfgmate/MessageQueue.h"
#include "cfgmate/cfgmate.h"

#include <cstring>

namespace cfgmate {

namespace {

constexpr const char* kVisible = "Visible";
constexpr const char* kIcon = "Icon";
constexpr const char* kDescription = "Description";
constexpr const char* kDefaultIconDir = "DefaultIconDir";

// Accepts a null key so that callers can pass the result of FindChild directly. A value without
// data counts as absent, which lets FindDisplayOption go on to the next default.
const CacheValue* PresentValue(const CacheKey* key, std::string_view name) {
    if (!key) return nullptr;
    const CacheValue* value = key->FindValue(name);
    return value && value->hasData ? value : nullptr;
}

std::string_view Text(const char* text) { return text ? std::string_view(text) : std::string_view(); }

// These three spellings mean the directory's own options, which lie directly below its key instead
// of below a child named after a file.
bool IsDirectoryItself(std::string_view file) {
    return file.empty() || file == "\\" || file == "/";
}

// The backslash path of the "<DirListProps>" key of one file or of the directory itself.
std::string FileOptionsPath(const std::string& treePath, std::string_view dir,
                            std::string_view file) {
    // For the file ".." the path is the directory's key, then "<Parent Dir>", then the options
    // key. For "/" or an empty file the middle part is left out.
    std::string path = DirKeyPath(treePath, dir);
    if (!IsDirectoryItself(file)) {
        path += '\\';
        path += ListingKeyName(file);
    }
    path += '\\';
    path += kDirListPropsKey;
    return path;
}

// One set of options of a key that holds Visible, Icon and Description.
void FillFormatOpts(const CacheKey& key, std::string_view name, FormatOpts& opts) {
    // Options that are missing are reported as -1 or kDefaultText. The setters read the same marks
    // as "not set", so a structure that was read can be written back without turning missing
    // options into stored ones.
    CopyField(opts.name, name);
    std::int32_t visible = -1;
    if (!CacheDword(PresentValue(&key, kVisible), visible)) visible = -1;
    opts.visible = visible;
    if (!CacheString(PresentValue(&key, kIcon), opts.icon, sizeof opts.icon))
        CopyField(opts.icon, kDefaultText);
    if (!CacheString(PresentValue(&key, kDescription), opts.description, sizeof opts.description))
        CopyField(opts.description, kDefaultText);
}

// Writes or clears one option of a key: "not set" deletes the value.
std::int32_t StoreOption(HKEY key, const std::string& keyPath, const char* name, bool notSet,
                         std::int32_t* dword, std::string_view text) {
    // A change is announced only after the registry call succeeded. Deleting a value that is not
    // there returns RM_OK without a message, because nothing changed.
    if (notSet) {
        // A value that is not there is already "not set".
        LONG rc = platform::reg::RegDeleteValue(key, name);
        if (rc == platform::ERROR_SUCCESS) BroadcastChange(RM_VALUE_DELETED, keyPath + "\\" + name);
        return rc == platform::ERROR_FILE_NOT_FOUND ? RM_OK : rc;
    }
    // A non-null dword selects a number and text is then ignored; with null the text is written,
    // even when it is empty.
    std::int32_t rc = dword ? SetConfigDword(key, name, *dword) : SetConfigString(key, name, text);
    if (rc != RM_OK) return rc;
    BroadcastChange(RM_VALUE_SET, keyPath + "\\" + name);
    return RM_OK;
}

// Deletes the key at path below parent with everything below it; existed tells whether
// there was such a key. A Win32 error ends the walk.
LONG DeleteRegistryTree(HKEY parent, const std::string& path, bool& existed) {
    existed = false;
    // The root key is null while the process is detached, so the call is refused before anything
    // is opened.
    if (!parent) return platform::ERROR_INVALID_HANDLE;
    UniqueKey key;
    LONG rc = platform::reg::RegOpenKeyEx(parent, path.c_str(), key.out());
    // A missing key is success with existed left false, which tells the caller that there is no
    // deletion to announce.
    if (rc == platform::ERROR_FILE_NOT_FOUND) return platform::ERROR_SUCCESS;
    if (rc != platform::ERROR_SUCCESS) return rc;
    existed = true;
    char child[platform::reg::MAX_KEY_NAME + 1];
    for (;;) {
        DWORD length = sizeof child;
        // The index stays 0 because each pass deletes the child it found and the next one moves
        // into its place. Counting up would skip children.
        rc = platform::reg::RegEnumKeyEx(key.get(), 0, child, &length);
        if (rc == platform::ERROR_NO_MORE_ITEMS) break;
        if (rc != platform::ERROR_SUCCESS) return rc;
        bool childExisted = false;
        // The child is opened relative to this key, so its bare name is its whole path. Its
        // subtree is gone before the loop asks for the next child.
        rc = DeleteRegistryTree(key.get(), std::string(child, length), childExisted);
        if (rc != platform::ERROR_SUCCESS) return rc;
    }
    // The handle is closed first, because Windows removes a deleted key only once its last handle
    // is closed. By now the key has no subkeys, which RegDeleteKey requires.
    key.reset();
    return platform::reg::RegDeleteKey(parent, path.c_str());
}

// The whole field must equal the mark, with case. Text that merely contains it is stored as an
// ordinary value.
bool IsDefaultText(const char (&field)[RM_STRING_SIZE]) { return FieldText(field) == kDefaultText; }

// The display-option lookups share everything but the value and how it is copied out.
template <class Copy>
std::int32_t LookUpOption(std::int32_t tree, const char* dir, const char* name,
                          std::int32_t isSubDir, const char* valueName, Copy&& copy) {
    // A null dir is allowed and is read as an empty path, but the entry must have a name.
    if (tree == 0 || !name || !*name) return RM_ERR_BAD_PARAMETER;
    // The reader is held until copy has finished, because value points into the cache and a writer
    // could otherwise change or free it.
    CacheReader reader;
    const CacheKey* treeKey = FindTreeKey(reader.Root(), tree);
    if (!treeKey) return RM_ERR_GENERIC;
    const CacheValue* value =
        FindDisplayOption(*treeKey, Text(dir), ListingKeyName(name), isSubDir != 0, valueName);
    // Copying can fail for a value that was found, such as a Visible value with fewer than four
    // bytes. That gives the same error as a missing option.
    if (!value || !copy(value)) return RM_ERR_GENERIC;
    return RM_OK;
}

}  // namespace

std::string_view ListingKeyName(std::string_view name) {
    // The result is either a literal or the caller's own text, so it may be used only as long as
    // name lives. Both slashes become "\", which no registry key can have as its name;
    // FindDisplayOption takes it as the directory itself.
    if (name == " ") return "<Title Spacer>";
    if (name == "..") return "<Parent Dir>";
    if (name == "/" || name == "\\") return "\\";
    return name;
}

std::string DisplayPattern(std::string_view name) {
    // Cuts at the first dot, not the last: "archive.tar.gz" gives "*.tar.gz", not "*.gz". A name
    // without a dot comes back unchanged, so its pattern lookup repeats the lookup by name.
    std::size_t dot = name.find('.');
    if (dot == std::string_view::npos) return std::string(name);
    std::string pattern = "*";
    pattern += name.substr(dot);
    return pattern;
}

const CacheValue* FindDisplayOption(const CacheKey& treeKey, std::string_view dir,
                                    std::string_view keyName, bool isSubDir,
                                    std::string_view valueName) {
    // The entry's own options in its directory.
    if (const CacheKey* dirKey = FindDirKey(&treeKey, dir)) {
        // The directory's own options hang directly below its key, so "\" selects that key instead
        // of a child.
        const CacheKey* entryKey = keyName == "\\" ? dirKey : dirKey->FindChild(keyName);
        if (entryKey) {
            if (const CacheValue* value =
                    PresentValue(entryKey->FindChild(kDirListPropsKey), valueName))
                return value;
        }
    }
    // The tree's defaults: by name, by pattern, then for sub-directories or files.
    const CacheKey* listing = treeKey.FindChild(kDirListPropsKey);
    const CacheKey* defaults = listing ? listing->FindChild(kDefaultOptionsKey) : nullptr;
    if (!defaults) return nullptr;
    if (const CacheValue* value = PresentValue(defaults->FindChild(keyName), valueName))
        return value;
    if (const CacheValue* value = PresentValue(defaults->FindChild(DisplayPattern(keyName)), valueName))
        return value;
    // The last resort depends on the caller's isSubDir alone; whether the entry really is a
    // directory is not looked up. Null from here means that no level has the value.
    return PresentValue(defaults->FindChild(isSubDir ? "<Sub Dir>" : "<Default File>"), valueName);
}

}  // namespace cfgmate

using namespace cfgmate;

extern "C" {

int32_t RMGetDirListProps(int32_t tree, DirListProps* props) {
    return Guarded([&]() -> std::int32_t {
        if (tree == 0 || !props) return RM_ERR_BAD_PARAMETER;
        CacheReader reader;
        const CacheKey* treeKey = FindTreeKey(reader.Root(), tree);
        const CacheKey* key = treeKey ? treeKey->FindChild(kDirListPropsKey) : nullptr;
        if (!key) return RM_ERR_PATH_NOT_FOUND;
        // A missing value does not stop the reading. The other fields are still filled, the
        // missing one keeps what the caller had in it, and the result becomes RM_ERR_TREE_CORRUPT.
        std::int32_t result = RM_OK;
        auto text = [&](const char* name, char (&field)[RM_STRING_SIZE]) {
            if (!CacheString(PresentValue(key, name), field, sizeof field))
                result = RM_ERR_TREE_CORRUPT;
        };
        auto number = [&](const char* name, int32_t& field) {
            if (!CacheDword(PresentValue(key, name), field)) result = RM_ERR_TREE_CORRUPT;
        };
        text("DirectoryIndex", props->directoryIndex);
        number("AllowDirLists", props->allowDirLists);
        text("IndexHeader", props->indexHeader);
        text("IndexFooter", props->indexFooter);
        number("IncludeIcons", props->includeIcons);
        number("IconsSelectable", props->iconsSelectable);
        text("IconsDirectory", props->iconsDirectory);
        number("ShowDescs", props->showDescs);
        number("TitlesFromHTML", props->titlesFromHTML);
        return result;
    });
}

int32_t RMSetDirListProps(int32_t tree, const DirListProps* props) {
    return Guarded([&]() -> std::int32_t {
        if (tree == 0 || !props) return RM_ERR_BAD_PARAMETER;
        std::string treePath;
        std::int32_t result = TreeKeyPath(tree, treePath);
        if (result != RM_OK) return result;
        {
            UniqueKey treeKey;
            // The tree must exist beforehand, since CreateKeyPath below creates every missing key
            // on its way and would otherwise make a new tree. The handle serves only as this test
            // and is closed at the end of the block.
            if (OpenConfigKey(treePath, treeKey) != RM_OK) return RM_ERR_TREE_NOT_FOUND;
        }
        const std::string path = treePath + "\\" + std::string(kDirListPropsKey);
        UniqueKey key;
        result = CreateKeyPath(path, '\\', key);
        if (result != RM_OK) return result;

        auto text = [&](const char* name, const char (&field)[RM_STRING_SIZE]) {
            // FieldText stops at the end of the array, so a field filled without a NUL is still
            // read within its bounds.
            std::int32_t rc = SetConfigString(key.get(), name, FieldText(field));
            if (rc == RM_OK) BroadcastChange(RM_VALUE_SET, path + "\\" + name);
            return rc;
        };
        auto number = [&](const char* name, int32_t value) {
            std::int32_t rc = SetConfigDword(key.get(), name, value);
            if (rc == RM_OK) BroadcastChange(RM_VALUE_SET, path + "\\" + name);
            return rc;
        };
        // The first failure ends the call. Values written before it stay in the registry and have
        // already been announced.
        if ((result = text("DirectoryIndex", props->directoryIndex)) != RM_OK) return result;
        if ((result = number("AllowDirLists", props->allowDirLists)) != RM_OK) return result;
        if ((result = text("IndexHeader", props->indexHeader)) != RM_OK) return result;
        if ((result = text("IndexFooter", props->indexFooter)) != RM_OK) return result;
        if ((result = text("IconsDirectory", props->iconsDirectory)) != RM_OK) return result;
        if ((result = number("IncludeIcons", props->includeIcons)) != RM_OK) return result;
        if ((result = number("IconsSelectable", props->iconsSelectable)) != RM_OK) return result;
        if ((result = number("ShowDescs", props->showDescs)) != RM_OK) return result;
        return number("TitlesFromHTML", props->titlesFromHTML);
    });
}

int32_t RMGetDefFormatOptsCount(int32_t tree, int32_t* count) {
    return Guarded([&]() -> std::int32_t {
        if (tree == 0 || !count) return RM_ERR_BAD_PARAMETER;
        CacheReader reader;
        // The count is cleared before the tree is checked, so the caller finds 0 there when the
        // tree or its defaults are missing.
        const CacheKey* treeKey = FindTreeKey(reader.Root(), tree);
        *count = 0;
        if (!treeKey) return RM_ERR_TREE_NOT_FOUND;
        const CacheKey* listing = treeKey->FindChild(kDirListPropsKey);
        const CacheKey* defaults = listing ? listing->FindChild(kDefaultOptionsKey) : nullptr;
        if (!defaults) return RM_ERR_PATH_NOT_FOUND;
        *count = static_cast<int32_t>(defaults->childCount());
        return RM_OK;
    });
}

int32_t RMGetDefFormatOptsList(int32_t tree, uint32_t capacity, FormatOpts* entries,
                               int32_t* count) {
    return Guarded([&]() -> std::int32_t {
        // A null entries pointer is accepted with a capacity of 0. That call returns a count of 0
        // and RM_OK without checking that the tree exists.
        if (tree == 0 || !count || (capacity > 0 && !entries)) return RM_ERR_BAD_PARAMETER;
        *count = 0;
        if (capacity == 0) return RM_OK;
        CacheReader reader;
        const CacheKey* treeKey = FindTreeKey(reader.Root(), tree);
        if (!treeKey) return RM_ERR_TREE_NOT_FOUND;
        const CacheKey* listing = treeKey->FindChild(kDirListPropsKey);
        const CacheKey* defaults = listing ? listing->FindChild(kDefaultOptionsKey) : nullptr;
        if (!defaults) return RM_ERR_PATH_NOT_FOUND;
        uint32_t filled = 0;
        for (const auto& child : defaults->children) {
            // A list longer than the capacity is cut without an error: 10 defaults and a capacity
            // of 4 give 4 entries and RM_OK. RMGetDefFormatOptsCount tells the full number.
            if (filled >= capacity) break;
            FillFormatOpts(*child, child->name, entries[filled]);
            ++filled;
        }
        *count = static_cast<int32_t>(filled);
        return RM_OK;
    });
}

int32_t RMSetDefFormatOpts(int32_t tree, const FormatOpts* opts) {
    return Guarded([&]() -> std::int32_t {
        if (tree == 0 || !opts) return RM_ERR_BAD_PARAMETER;
        // One key per name: an empty name or one with a backslash names no single key.
        std::string_view name = FieldText(opts->name);
        // A slash is allowed, as only the backslash separates keys. An empty name would address
        // the defaults key itself, and "a\b" would create two nested keys.
        if (name.empty() || name.find('\\') != std::string_view::npos) return RM_ERR_BAD_PARAMETER;
        std::string treePath;
        std::int32_t result = TreeKeyPath(tree, treePath);
        if (result != RM_OK) return result;
        {
            UniqueKey treeKey;
            if (OpenConfigKey(treePath, treeKey) != RM_OK) return RM_ERR_TREE_NOT_FOUND;
        }
        const std::string listingPath = treePath + "\\" + std::string(kDirListPropsKey);
        {
            UniqueKey listing;
            // The listing key must exist already; RMSetDirListProps creates it. Without this test
            // CreateKeyPath would make one that holds none of the listing settings.
            if (OpenConfigKey(listingPath, listing) != RM_OK) return RM_ERR_PATH_NOT_FOUND;
        }
        const std::string path =
            listingPath + "\\" + std::string(kDefaultOptionsKey) + "\\" + std::string(name);
        UniqueKey key;
        result = CreateKeyPath(path, '\\', key);
        if (result != RM_OK) return result;

        std::int32_t visible = opts->visible;
        // Options are stored in turn and the first error is returned, unlike in RMSetFormatOpts.
        // The key itself stays even when all three are "not set".
        result = StoreOption(key.get(), path, kVisible, visible == -1, &visible, {});
        if (result != RM_OK) return result;
        result = StoreOption(key.get(), path, kIcon, IsDefaultText(opts->icon), nullptr,
                             FieldText(opts->icon));
        if (result != RM_OK) return result;
        return StoreOption(key.get(), path, kDescription, IsDefaultText(opts->description),
                           nullptr, FieldText(opts->description));
    });
}

int32_t RMSetDefFormatOptsList(int32_t tree, uint32_t n, const FormatOpts* entries,
                               int32_t* count) {
    return Guarded([&]() -> std::int32_t {
        if (tree == 0) return RM_ERR_BAD_PARAMETER;
        // An empty list changes nothing: the stored defaults are kept, and the tree is not
        // checked.
        if (n == 0) {
            if (count) *count = 0;
            return RM_OK;
        }
        if (!entries) return RM_ERR_BAD_PARAMETER;
        std::string treePath;
        std::int32_t result = TreeKeyPath(tree, treePath);
        if (result != RM_OK) return result;
        {
            UniqueKey treeKey;
            if (OpenConfigKey(treePath, treeKey) != RM_OK) return RM_ERR_TREE_NOT_FOUND;
        }
        const std::string listingPath = treePath + "\\" + std::string(kDirListPropsKey);
        {
            UniqueKey listing;
            if (OpenConfigKey(listingPath, listing) != RM_OK) return RM_ERR_PATH_NOT_FOUND;
        }
        const std::string defaultsPath = listingPath + "\\" + std::string(kDefaultOptionsKey);

        // The old defaults go as the registry holds them, not as this process's cache
        // shows them: a replacement made just before may not have reached the cache yet.
        bool existed = false;
        result = DeleteRegistryTree(RootConfigKey(), defaultsPath, existed);
        if (result != RM_OK) return result;
        // One message covers the whole subtree, and it must go out before the messages for the new
        // keys, so that those are not taken as part of what was deleted.
        if (existed) BroadcastChange(RM_SUBTREE_DELETED, defaultsPath);
        {
            UniqueKey defaults;
            // The defaults key is made again before the entries, so it exists even if the first
            // entry is refused.
            result = CreateKeyPath(defaultsPath, '\\', defaults);
            if (result != RM_OK) return result;
        }
        for (uint32_t i = 0; i < n; ++i) {
            // Each entry passes the full checks of the single setter. When one fails, the old list
            // is already gone, the entries before it are stored and count is left unset. Two
            // entries of the same name share one key, so the later one decides, though count still
            // reports n.
            result = RMSetDefFormatOpts(tree, &entries[i]);
            if (result != RM_OK) return result;
        }
        if (count) *count = static_cast<int32_t>(n);
        return RM_OK;
    });
}

int32_t RMGetFormatOpts(int32_t tree, const char* dir, const char* file, FormatOpts* opts) {
    return Guarded([&]() -> std::int32_t {
        if (tree == 0 || !file || !opts) return RM_ERR_BAD_PARAMETER;
        CacheReader reader;
        const CacheKey* dirKey = FindDirKey(FindTreeKey(reader.Root(), tree), Text(dir));
        if (!dirKey) return RM_ERR_PROPERTY_NOT_FOUND;
        const CacheKey* entryKey =
            IsDirectoryItself(file) ? dirKey : dirKey->FindChild(ListingKeyName(file));
        const CacheKey* key = entryKey ? entryKey->FindChild(kDirListPropsKey) : nullptr;
        if (!key) return RM_ERR_PROPERTY_NOT_FOUND;
        // The name returned is that of the key: asking for ".." gives "<Parent Dir>", and asking
        // for "/" gives the name of the directory's key.
        FillFormatOpts(*key, entryKey->name, *opts);
        return RM_OK;
    });
}

int32_t RMSetFormatOpts(int32_t tree, const char* dir, const char* file, const FormatOpts* opts) {
    return Guarded([&]() -> std::int32_t {
        if (tree == 0 || !file || !opts) return RM_ERR_BAD_PARAMETER;
        std::string_view fileName = Text(file);
        // Apart from the spellings for the directory itself, a file must be a single name. A
        // backslash in it would add further key levels to the path.
        if (!IsDirectoryItself(fileName) && (fileName.find('\\') != std::string_view::npos ||
                                             fileName.find('/') != std::string_view::npos))
            return RM_ERR_BAD_PARAMETER;
        std::string treePath;
        std::int32_t result = TreeKeyPath(tree, treePath);
        if (result != RM_OK) return result;
        {
            UniqueKey treeKey;
            if (OpenConfigKey(treePath, treeKey) != RM_OK) return RM_ERR_TREE_NOT_FOUND;
        }
        const std::string path = FileOptionsPath(treePath, Text(dir), fileName);
        UniqueKey key;
        // The key is created even if all options turn out to be "not set"; the pruning at the end
        // takes it away again.
        result = CreateKeyPath(path, '\\', key);
        if (result != RM_OK) return result;

        // Every option is tried; the description's outcome is the result.
        std::int32_t visible = opts->visible;
        StoreOption(key.get(), path, kVisible, visible == -1, &visible, {});
        StoreOption(key.get(), path, kIcon, IsDefaultText(opts->icon), nullptr,
                    FieldText(opts->icon));
        bool descriptionNotSet = IsDefaultText(opts->description);
        result = StoreOption(key.get(), path, kDescription, descriptionNotSet, nullptr,
                             FieldText(opts->description));
        // Clearing the description counts as success even if the deletion failed; only a failed
        // write of a description is reported.
        if (descriptionNotSet) result = RM_OK;
        // The key is closed before the pruning, which may delete it and would otherwise run with a
        // handle still open on it. If an option is still stored, the key is not empty and stays.
        // The outcome of the pruning does not affect the result.
        key.reset();
        // Options all back to "not set": the file's keys go, up to the tree's "/" key.
        PruneEmptyKeys(path);
        return result;
    });
}

int32_t RMGetDirListVisible(int32_t tree, const char* dir, const char* name, int32_t isSubDir,
                            int32_t* visible) {
    return Guarded([&]() -> std::int32_t {
        if (!visible) return RM_ERR_BAD_PARAMETER;
        // The remaining arguments are checked in LookUpOption. On an error, visible keeps the
        // caller's value.
        return LookUpOption(tree, dir, name, isSubDir, kVisible, [&](const CacheValue* value) {
            return CacheDword(value, *visible);
        });
    });
}

int32_t RMGetDirListIcon(int32_t tree, const char* dir, const char* name, int32_t isSubDir,
                         char* icon) {
    return Guarded([&]() -> std::int32_t {
        if (!icon) return RM_ERR_BAD_PARAMETER;
        return LookUpOption(tree, dir, name, isSubDir, kIcon, [&](const CacheValue* value) {
            // The pointer carries no size, so the caller's buffer must have RM_STRING_SIZE bytes.
            // Longer text is cut to fit with its NUL.
            return CacheString(value, icon, RM_STRING_SIZE);
        });
    });
}

int32_t RMGetDirListDescription(int32_t tree, const char* dir, const char* name,
                                int32_t isSubDir, char* description) {
    return Guarded([&]() -> std::int32_t {
        if (!description) return RM_ERR_BAD_PARAMETER;
        return LookUpOption(tree, dir, name, isSubDir, kDescription, [&](const CacheValue* value) {
            // The same buffer rule as in RMGetDirListIcon applies: RM_STRING_SIZE bytes, cut and
            // NUL-terminated, and left untouched when no level has a description.
            return CacheString(value, description, RM_STRING_SIZE);
        });
    });
}

int32_t RMGetDefIconDir(char* dir) {
    return Guarded([&]() -> std::int32_t {
        if (!dir) return RM_ERR_BAD_PARAMETER;
        CacheReader reader;
        const CacheKey* server = reader.Root().FindChild("Server");
        // A missing "Server" key gives a null pointer, which PresentValue turns into a missing
        // value, so both cases end in the same error.
        if (!CacheString(PresentValue(server, kDefaultIconDir), dir, RM_STRING_SIZE))
            return RM_ERR_PATH_NOT_FOUND;
        return RM_OK;
    });
}

int32_t RMGetConfigGeneration(uint64_t* generation) {
    // The number is read from the lock itself without holding the reader side, so another write
    // may follow at once.
    if (!generation) return RM_ERR_BAD_PARAMETER;
    *generation = TheConfigCache().Lock().Writes();
    return RM_OK;
}

int32_t RMSetDefIconDir(const char* dir) {
    return Guarded([&]() -> std::int32_t {
        if (!dir || !*dir) return RM_ERR_BAD_PARAMETER;
        const std::string path = "Parameters\\Server";
        UniqueKey key;
        // The key is only opened, never created, so the call fails where there is no "Server" key.
        if (OpenConfigKey(path, key) != RM_OK) return RM_ERR_PATH_NOT_FOUND;
        std::int32_t result = SetConfigString(key.get(), kDefaultIconDir, dir);
        if (result != RM_OK) return result;
        // Both messages follow a successful write: first the changed value with its path, then the
        // general notice about the server's properties.
        BroadcastChange(RM_VALUE_SET, path + "\\" + kDefaultIconDir);
        BroadcastNotice(RM_SRV_PROPS_CHG, 0);
        return RM_OK;
    });
}

}  // extern "C"
