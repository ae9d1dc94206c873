// Loading and saving the Control Center's settings in the registry.
#include "controlcenter/common/Settings.h"

#include "platform/registry/Registry.h"

namespace cc {

namespace reg = platform::reg;

// Moves the Control Center's settings between a CCSettings object and 4-byte REG_DWORD registry
// values. This table drives both directions: Load and Save walk over its rows, and Slot finds the
// member that belongs to each row, so a value is named in one place. Writing goes to the current
// user's key, while reading can fall back to the default user's key. ReadSetting and WriteSetting
// handle single values outside the table by the same rules. A row needs either a member pointer
// with index -1, or a null pointer with an index from 0 to 3.
const SettingName SettingNames[16] = {
    {"MF Top", &CCSettings::top, -1},
    {"MF Left", &CCSettings::left, -1},
    {"MF Width", &CCSettings::width, -1},
    {"MF Height", &CCSettings::height, -1},
    {"MF State", &CCSettings::showState, -1},
    {"Toolbar Visible", &CCSettings::toolbarVisible, -1},
    {"Statusbar Visible", &CCSettings::statusbarVisible, -1},
    {"Close Access Log Browser", &CCSettings::closeAccessLogBrowser, -1},
    {"Close Debug Log Browser", &CCSettings::closeDebugLogBrowser, -1},
    {"Close Error Log Browser", &CCSettings::closeErrorLogBrowser, -1},
    {"DocTree List Col1 Width", nullptr, 0},
    {"DocTree List Col2 Width", nullptr, 1},
    {"DocTree List Col3 Width", nullptr, 2},
    {"DocTree List Col4 Width", nullptr, 3},
    {"ToolbarSize", &CCSettings::toolbarSize, -1},
    {"Animate When Busy", &CCSettings::animateWhenBusy, -1},
};

namespace {

// Gives a reference so that Load can assign through it. The index has to be tested first, because
// the column rows carry a null member pointer that must not be applied. For example "DocTree List
// Col3 Width" has index 2 and leads to columnWidth[2], while "MF Top" has -1 and leads to
// settings.top.
std::int32_t& Slot(CCSettings& settings, const SettingName& entry) {
    return entry.columnIndex >= 0 ? settings.columnWidth[entry.columnIndex] : settings.*entry.field;
}

// The counterpart for a const object, used by Save, which needs just the value. Both overloads
// must choose the member in the same way, or a setting would be saved from one place and loaded
// into another.
std::int32_t Slot(const CCSettings& settings, const SettingName& entry) {
    return entry.columnIndex >= 0 ? settings.columnWidth[entry.columnIndex] : settings.*entry.field;
}

}  // namespace

namespace {

// Writes out only after every check has passed. ReadSetting depends on a failed attempt leaving
// its variable alone.
bool ReadDword(reg::HKEY root, const char* path, const char* name, std::int32_t& out) {
    reg::UniqueKey key;
    if (reg::RegOpenKeyEx(root, path, key.out()) != platform::ERROR_SUCCESS) return false;
    platform::DWORD type = 0;
    std::uint32_t value = 0;
    // The size works in both directions: it tells the query how large the buffer is and comes back
    // as the size of the stored data. It therefore has to be set before each query.
    platform::DWORD size = sizeof value;
    if (reg::RegQueryValueEx(key.get(), name, &type, reinterpret_cast<platform::BYTE*>(&value), &size) !=
            platform::ERROR_SUCCESS ||
        type != reg::REG_DWORD || size != sizeof value) {
        return false;
    }
    // The registry holds the bits unsigned and the settings are signed. A stored 0xFFFFFFFF is
    // read as -1, and 0x80000000 comes back as DefaultPlacement.
    out = static_cast<std::int32_t>(value);
    return true;
}

}  // namespace

// Looks for this one value in each key in turn, so a value missing from the current user's key can
// still come from the default user's. Load works differently: it settles on one key for all its
// values.
std::int32_t ReadSetting(const char* name, std::int32_t fallback) {
    std::int32_t value = fallback;
    if (ReadDword(reg::HKEY_CURRENT_USER, SettingsKeyPath, name, value)) return value;
    if (ReadDword(reg::HKEY_LOCAL_MACHINE, DefaultUserKeyPath, name, value)) return value;
    return fallback;
}

bool WriteSetting(const char* name, std::int32_t value) {
    reg::UniqueKey key;
    // Opens the key or creates it when the user has none yet, so saving works on a first run. Once
    // this key exists, Load reads it and no longer turns to the default user's key.
    if (reg::RegCreateKeyEx(reg::HKEY_CURRENT_USER, SettingsKeyPath, key.out(), nullptr) != platform::ERROR_SUCCESS) {
        return false;
    }
    const std::uint32_t stored = static_cast<std::uint32_t>(value);
    return reg::RegSetValueEx(key.get(), name, reg::REG_DWORD, reinterpret_cast<const platform::BYTE*>(&stored),
                              sizeof stored) == platform::ERROR_SUCCESS;
}

// Chooses a single key and fills the object from it, value by value. Members without a usable
// value are not touched, so they keep what the object held before the call, which for a new object
// is the defaults. The result tells whether a key was opened, not whether any value was found in
// it.
bool CCSettings::Load() {
    reg::UniqueKey key;
    // The second open is tried only if the first one fails. If the current user's key exists but
    // lacks some values, those are not looked up in the default user's key.
    if (reg::RegOpenKeyEx(reg::HKEY_CURRENT_USER, SettingsKeyPath, key.out()) != platform::ERROR_SUCCESS &&
        reg::RegOpenKeyEx(reg::HKEY_LOCAL_MACHINE, DefaultUserKeyPath, key.out()) != platform::ERROR_SUCCESS) {
        return false;
    }
    for (const SettingName& entry : SettingNames) {
        // These three are declared inside the loop so that each query starts with the full buffer
        // size. A size left over from the previous value could be too small for the next one.
        platform::DWORD type = 0;
        std::uint32_t value = 0;
        platform::DWORD size = sizeof value;
        if (reg::RegQueryValueEx(key.get(), entry.name, &type, reinterpret_cast<platform::BYTE*>(&value), &size) ==
                platform::ERROR_SUCCESS &&
            type == reg::REG_DWORD && size == sizeof value) {
            Slot(*this, entry) = static_cast<std::int32_t>(value);
        }
    }
    return true;
}

// Writes the rows one after another, not as a unit. When one of them fails, those already written
// stay written, so the key can hold a mixture of new and older values.
bool CCSettings::Save() const {
    reg::UniqueKey key;
    if (reg::RegCreateKeyEx(reg::HKEY_CURRENT_USER, SettingsKeyPath, key.out(), nullptr) != platform::ERROR_SUCCESS) {
        return false;
    }
    bool written = true;
    for (const SettingName& entry : SettingNames) {
        const std::uint32_t value = static_cast<std::uint32_t>(Slot(*this, entry));
        // The write stands to the left of && so that it is carried out even after an earlier one
        // has failed; the other way round, the first failure would skip all the remaining values.
        // Once written is false it stays false.
        written = reg::RegSetValueEx(key.get(), entry.name, reg::REG_DWORD, reinterpret_cast<const platform::BYTE*>(&value),
                                     sizeof value) == platform::ERROR_SUCCESS &&
                  written;
    }
    return written;
}

}  // namespace cc
