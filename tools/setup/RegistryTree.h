// Whole subtrees of the registry: test for one, read it into a KeyImage, delete it, or
// write a KeyImage out.
#pragma once

#include "platform/registry/Registry.h"
#include "tools/setup/KeyImage.h"

#include <functional>
#include <string>

namespace setup {

// The outcome of a registry operation; on failure, what failed in the words of the
// message ("cannot create key HKEY_LOCAL_MACHINE\...").
struct RegistryResult {
    platform::LONG error = platform::ERROR_SUCCESS;
    std::string what;

    bool ok() const { return error == platform::ERROR_SUCCESS; }
    // "what: reason (error N)".
    std::string Message() const;
};

// The text of a Win32 error code as the registry returns it.
std::string Win32ErrorText(platform::LONG error);

// A key below a root, with the root's name for messages.
struct KeyLocation {
    platform::reg::HKEY root;
    std::string rootName;   // "HKEY_LOCAL_MACHINE"
    std::string path;       // components separated by "\"
    std::string Display() const { return rootName + "\\" + path; }
};

RegistryResult KeyExists(const KeyLocation& key, bool& exists);

// Reads the key and everything below it; the image's name becomes the key's path.
RegistryResult ReadKeyTree(const KeyLocation& key, KeyImage& image);

// Deletes the key with all its subkeys and values. A key that is not there is not an
// error.
RegistryResult DeleteKeyTree(const KeyLocation& key);

// Creates the key named by image.name below the root (a path), sets its values and
// creates its subkeys (single names) the same way. onKey is told each key once its
// values are written, with its full display path. With requireNew a top key that
// exists already is not touched: ERROR_ALREADY_EXISTS.
using KeyWrittenFn = std::function<void(const std::string& displayPath, const KeyImage& key)>;
RegistryResult WriteKeyTree(platform::reg::HKEY root, const std::string& rootName,
                            const KeyImage& image, const KeyWrittenFn& onKey,
                            bool requireNew = false);

}  // namespace setup
