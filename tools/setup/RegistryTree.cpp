// Whole subtrees of the registry: test for one, read it into a KeyImage, delete it, or
// write a KeyImage out.
#include "tools/setup/RegistryTree.h"

#include <vector>

namespace setup {

using namespace platform;
using namespace platform::reg;

namespace {

// Copies whole subtrees between the registry and KeyImage objects, and deletes them. Each public
// function opens or creates the top key and hands it to a recursive helper, which carries along a
// display path for its messages. The first error stops the work and travels up unchanged as a
// RegistryResult, so a failed call can leave a subtree partly read, deleted or written. Nothing is
// undone here; InstallKeyTree builds its recovery from these calls.
RegistryResult Failure(LONG error, std::string what) { return {error, std::move(what)}; }

// Appends the values and subkeys of an open key to image, values first, then each subkey by
// recursion.
RegistryResult ReadInto(HKEY key, const std::string& display, KeyImage& image) {
    DWORD subKeyCount = 0, maxSubKeyLen = 0, valueCount = 0, maxValueNameLen = 0, maxValueLen = 0;
    LONG error = RegQueryInfoKey(key, &subKeyCount, &maxSubKeyLen, &valueCount, &maxValueNameLen,
                                 &maxValueLen);
    if (error != ERROR_SUCCESS) return Failure(error, "cannot query key " + display);

    // The queried lengths are only a first guess for the buffers; the extra byte leaves room for a
    // terminating NUL.
    std::vector<char> name(std::max<DWORD>(maxValueNameLen, MAX_KEY_NAME) + 1);
    // At least one byte, so that data() points at real storage even when the key has no values or
    // only empty ones.
    std::vector<BYTE> data(std::max<DWORD>(maxValueLen, 1));
    for (DWORD index = 0;; ++index) {
        // The lengths go in as buffer sizes and come back as the lengths found, so they have to be
        // set anew on each turn.
        DWORD nameLen = static_cast<DWORD>(name.size());
        DWORD dataLen = static_cast<DWORD>(data.size());
        DWORD type = REG_NONE;
        error = RegEnumValue(key, index, name.data(), &nameLen, &type, data.data(), &dataLen);
        if (error == ERROR_MORE_DATA) {
            // A value grew since the query: take the sizes given and read it again.
            name.resize(std::max<std::size_t>(name.size(), nameLen + 1));
            data.resize(std::max<std::size_t>(data.size(), dataLen));
            // Cancels the loop's own increment so that the same value is read again. At index 0
            // the unsigned number wraps to its maximum and the increment brings it back to 0.
            --index;
            continue;
        }
        if (error == ERROR_NO_MORE_ITEMS) break;
        if (error != ERROR_SUCCESS) return Failure(error, "cannot read the values of " + display);
        // The bytes are taken by length, not up to a NUL, so strings stored without their NUL and
        // binary data can be written back exactly as they were.
        image.values.push_back(ValueImage{std::string(name.data(), nameLen), type,
                                          std::string(reinterpret_cast<const char*>(data.data()), dataLen)});
    }

    // All names are gathered before the first subkey is opened, so the enumeration of this key is
    // finished when the recursion starts.
    std::vector<std::string> subkeyNames;
    std::vector<char> subkeyName(std::max<DWORD>(maxSubKeyLen, MAX_KEY_NAME) + 1);
    for (DWORD index = 0;; ++index) {
        DWORD nameLen = static_cast<DWORD>(subkeyName.size());
        error = RegEnumKeyEx(key, index, subkeyName.data(), &nameLen);
        if (error == ERROR_NO_MORE_ITEMS) break;
        if (error != ERROR_SUCCESS) return Failure(error, "cannot list the subkeys of " + display);
        subkeyNames.emplace_back(subkeyName.data(), nameLen);
    }
    for (const std::string& subkeyNameText : subkeyNames) {
        UniqueKey subkey;
        const std::string subDisplay = display + "\\" + subkeyNameText;
        error = RegOpenKeyEx(key, subkeyNameText.c_str(), subkey.out());
        if (error != ERROR_SUCCESS) return Failure(error, "cannot open key " + subDisplay);
        // The new subkey is filled in place, through the reference that AddKey returns.
        RegistryResult result = ReadInto(subkey.get(), subDisplay, image.AddKey(subkeyNameText));
        if (!result.ok()) return result;
    }
    return {};
}

// Deletes the subkeys of an open key, deepest first.
RegistryResult DeleteSubkeys(HKEY key, const std::string& display) {
    std::vector<char> name(MAX_KEY_NAME + 1);
    for (;;) {
        DWORD nameLen = static_cast<DWORD>(name.size());
        // Index 0 each time, because the key found is deleted before the next turn and the others
        // move up. With A, B and C, counting upwards would delete A and then find C at index 1,
        // passing over B.
        LONG error = RegEnumKeyEx(key, 0, name.data(), &nameLen);
        if (error == ERROR_NO_MORE_ITEMS) return {};
        if (error != ERROR_SUCCESS) return Failure(error, "cannot list the subkeys of " + display);
        const std::string subkeyName(name.data(), nameLen);
        const std::string subDisplay = display + "\\" + subkeyName;
        {
            // The inner block ends the life of this handle before the key it refers to is deleted.
            UniqueKey subkey;
            error = RegOpenKeyEx(key, subkeyName.c_str(), subkey.out());
            if (error != ERROR_SUCCESS) return Failure(error, "cannot open key " + subDisplay);
            // What lies below goes first, since RegDeleteKey as Windows defines it refuses a key
            // that still has subkeys.
            RegistryResult result = DeleteSubkeys(subkey.get(), subDisplay);
            if (!result.ok()) return result;
        }
        error = RegDeleteKey(key, subkeyName.c_str());
        if (error != ERROR_SUCCESS) return Failure(error, "cannot delete key " + subDisplay);
    }
}

RegistryResult WriteInto(HKEY key, const std::string& display, const KeyImage& image,
                         const KeyWrittenFn& onKey) {
    // The values of a key are written before its subkeys, in the order they were added to the
    // image.
    for (const ValueImage& value : image.values) {
        const LONG error = RegSetValueEx(key, value.name.c_str(), value.type,
                                         reinterpret_cast<const BYTE*>(value.data.data()),
                                         static_cast<DWORD>(value.data.size()));
        if (error != ERROR_SUCCESS)
            return Failure(error, "cannot write value " + value.name + " of " + display);
    }
    // Called once the key's own values are stored and before anything below it exists, so a parent
    // is reported ahead of its subkeys. An empty function is skipped.
    if (onKey) onKey(display, image);
    for (const KeyImage& subkeyImage : image.subkeys) {
        UniqueKey subkey;
        DWORD disposition = 0;
        const std::string subDisplay = display + "\\" + subkeyImage.name;
        // A subkey that is already there is opened instead of made. The disposition is not looked
        // at here; only WriteKeyTree tests it, for the top key.
        const LONG error = RegCreateKeyEx(key, subkeyImage.name.c_str(), subkey.out(), &disposition);
        if (error != ERROR_SUCCESS) return Failure(error, "cannot create key " + subDisplay);
        RegistryResult result = WriteInto(subkey.get(), subDisplay, subkeyImage, onKey);
        if (!result.ok()) return result;
    }
    return {};
}

}  // namespace

// Joins what was attempted, the reason and the number: "cannot open key X: access is denied (error
// 5)".
std::string RegistryResult::Message() const {
    return what + ": " + Win32ErrorText(error) + " (error " + std::to_string(error) + ")";
}

// Codes without a text of their own share the last one; Message adds the number, which still tells
// them apart.
std::string Win32ErrorText(LONG error) {
    switch (error) {
        case ERROR_SUCCESS: return "the operation completed successfully";
        case ERROR_FILE_NOT_FOUND: return "the key or value does not exist";
        case ERROR_PATH_NOT_FOUND: return "the path does not exist";
        case ERROR_ACCESS_DENIED: return "access is denied";
        case ERROR_INVALID_HANDLE: return "the key handle is invalid";
        case ERROR_NOT_ENOUGH_MEMORY:
        case ERROR_OUTOFMEMORY: return "not enough memory";
        case ERROR_WRITE_FAULT: return "the registry file cannot be written";
        case ERROR_READ_FAULT: return "the registry file cannot be read";
        case ERROR_HANDLE_DISK_FULL:
        case ERROR_DISK_FULL: return "the disk is full";
        case ERROR_INVALID_PARAMETER: return "a parameter is invalid";
        case ERROR_INVALID_NAME: return "the name is invalid";
        case ERROR_ALREADY_EXISTS: return "it already exists";
        case ERROR_BUSY: return "the registry is busy";
        case ERROR_MORE_DATA: return "more data is available";
        case ERROR_NO_MORE_ITEMS: return "no more items";
        case ERROR_BADDB: return "the registry database is corrupt";
        case ERROR_BADKEY: return "the key is invalid";
        case ERROR_CANTOPEN: return "the registry database cannot be opened";
        case ERROR_CANTREAD: return "the registry database cannot be read";
        case ERROR_CANTWRITE: return "the registry database cannot be written";
        case ERROR_REGISTRY_CORRUPT: return "the registry is corrupt";
        case ERROR_REGISTRY_IO_FAILED: return "a registry input/output operation failed";
        case ERROR_KEY_DELETED: return "the key has been deleted";
        case ERROR_TIMEOUT: return "the registry did not answer in time";
        default: return "registry error";
    }
}

RegistryResult KeyExists(const KeyLocation& location, bool& exists) {
    UniqueKey key;
    const LONG error = RegOpenKeyEx(location.root, location.path.c_str(), key.out());
    exists = error == ERROR_SUCCESS;
    // A key that is not there is a successful answer, with exists false. Other errors leave exists
    // false as well, so the result has to be checked before exists is used.
    if (error == ERROR_SUCCESS || error == ERROR_FILE_NOT_FOUND) return {};
    return Failure(error, "cannot open key " + location.Display());
}

RegistryResult ReadKeyTree(const KeyLocation& location, KeyImage& image) {
    UniqueKey key;
    const LONG error = RegOpenKeyEx(location.root, location.path.c_str(), key.out());
    if (error != ERROR_SUCCESS) return Failure(error, "cannot open key " + location.Display());
    // Whatever image held before is discarded. The name is the full path, so WriteKeyTree can put
    // the saved copy back in the same place.
    image = KeyImage{location.path, {}, {}};
    return ReadInto(key.get(), location.Display(), image);
}

RegistryResult DeleteKeyTree(const KeyLocation& location) {
    {
        UniqueKey key;
        const LONG error = RegOpenKeyEx(location.root, location.path.c_str(), key.out());
        // Nothing to delete counts as success, so the call can be repeated after a partial
        // failure, as InstallKeyTree does.
        if (error == ERROR_FILE_NOT_FOUND) return {};
        if (error != ERROR_SUCCESS) return Failure(error, "cannot open key " + location.Display());
        RegistryResult result = DeleteSubkeys(key.get(), location.Display());
        if (!result.ok()) return result;
    }
    // The key itself goes from its parent, so that only its last component is named.
    const auto lastSeparator = location.path.rfind('\\');
    // Declared outside the lambda, so that the parent's handle is still open when the key is
    // deleted through it.
    UniqueKey parent;
    const HKEY parentKey = [&]() -> HKEY {
        // A path of one component lies directly below the root, which was passed in already open.
        if (lastSeparator == std::string::npos) return location.root;
        if (RegOpenKeyEx(location.root, location.path.substr(0, lastSeparator).c_str(), parent.out()) !=
            ERROR_SUCCESS)
            return nullptr;
        return parent.get();
    }();
    if (!parentKey) return Failure(ERROR_FILE_NOT_FOUND, "cannot open the parent of " + location.Display());
    // For "SOFTWARE\Tarnvale\Pelorin" the parent is "SOFTWARE\Tarnvale" and the name is "Pelorin".
    // The parent stays, even if nothing is left in it.
    const std::string lastName =
        lastSeparator == std::string::npos ? location.path : location.path.substr(lastSeparator + 1);
    const LONG error = RegDeleteKey(parentKey, lastName.c_str());
    // A key that vanished since it was opened above is as good as deleted.
    if (error != ERROR_SUCCESS && error != ERROR_FILE_NOT_FOUND)
        return Failure(error, "cannot delete key " + location.Display());
    return {};
}

RegistryResult WriteKeyTree(HKEY root, const std::string& rootName, const KeyImage& image,
                            const KeyWrittenFn& onKey, bool requireNew) {
    UniqueKey key;
    DWORD disposition = 0;
    const std::string display = rootName + "\\" + image.name;
    const LONG error = RegCreateKeyEx(root, image.name.c_str(), key.out(), &disposition);
    if (error != ERROR_SUCCESS) return Failure(error, "cannot create key " + display);
    // RegCreateKeyEx also opens a key that exists, and the disposition tells which happened.
    // Creating first and asking afterwards leaves no gap in which another process could slip in,
    // and a key that was there is left before any value is written to it.
    if (requireNew && disposition != REG_CREATED_NEW_KEY)
        return Failure(ERROR_ALREADY_EXISTS, "key " + display + " was made by someone else meanwhile");
    return WriteInto(key.get(), display, image, onKey);
}

}  // namespace setup
