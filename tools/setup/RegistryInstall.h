// Puts a new root key in place, replacing an old one without losing it on failure.
#pragma once

#include "tools/setup/KeyImage.h"
#include "tools/setup/RegistryTree.h"

#include <functional>
#include <string>

namespace setup {

// Writes image at location (image.name is the location's path). With replaceExisting
// the key there is read into memory and deleted first (onDeleted is told how many keys
// it had). When the new key cannot be written whole, what was written is deleted again
// and the old key, if any, is written back. False with problem naming what failed and
// how the registry was left.
bool InstallKeyTree(const KeyLocation& location, const KeyImage& image, bool replaceExisting,
                    const KeyWrittenFn& onKey, const std::function<void(std::size_t)>& onDeleted,
                    std::string& problem);

}  // namespace setup
