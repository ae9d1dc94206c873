// Puts a new root key in place, replacing an old one without losing it on failure.
#include "tools/setup/RegistryInstall.h"

#include <optional>

using platform::ERROR_ALREADY_EXISTS;

namespace setup {

bool InstallKeyTree(const KeyLocation& location, const KeyImage& image, bool replaceExisting,
                    const KeyWrittenFn& onKey, const std::function<void(std::size_t)>& onDeleted,
                    std::string& problem) {
    auto restore = [&](const KeyImage& previous) {
        const RegistryResult restored = WriteKeyTree(location.root, location.rootName, previous, nullptr);
        return restored.ok() ? std::string("; the previous installation was restored")
                             : "; restoring the previous installation failed too: " + restored.Message();
    };

    std::optional<KeyImage> previous;
    if (replaceExisting) {
        KeyImage saved;
        if (const RegistryResult read = ReadKeyTree(location, saved); !read.ok()) {
            problem = read.Message() + "; nothing was changed in the registry";
            return false;
        }
        previous = std::move(saved);
        if (const RegistryResult deleted = DeleteKeyTree(location); !deleted.ok()) {
            // Part of it may be gone: clear the rest and write the saved copy back.
            problem = deleted.Message();
            const RegistryResult cleared = DeleteKeyTree(location);
            problem += cleared.ok() ? restore(*previous)
                                    : "; the previous installation is partly deleted: " + cleared.Message();
            return false;
        }
        if (onDeleted) onDeleted(previous->KeyCount());
    }

    const RegistryResult written = WriteKeyTree(location.root, location.rootName, image, onKey, true);
    if (written.ok()) return true;

    problem = written.Message();
    if (written.error == ERROR_ALREADY_EXISTS) {
        // Another setup got there first: its key is not ours to remove.
        problem += "; it was left as it is";
        return false;
    }
    if (const RegistryResult cleaned = DeleteKeyTree(location); !cleaned.ok())
        problem += "; removing the partly written key failed too: " + cleaned.Message();
    else if (previous)
        problem += restore(*previous);
    else
        problem += "; the partly written key was removed";
    return false;
}

}  // namespace setup
