// The Control Center's own sixteen settings, kept under the current user.
#pragma once

#include <cstdint>

namespace cc {

inline constexpr const char* SettingsKeyPath = "Software\\Tarnvale\\Pelorin\\ControlCenter\\v2.0";
// The default user's settings, read when the current user has none. This system has no
// users root; the machine hive of the home holds the default user's key instead.
inline constexpr const char* DefaultUserKeyPath = ".DEFAULT\\Software\\Tarnvale\\Pelorin\\ControlCenter\\v2.0";

inline constexpr std::int32_t DefaultPlacement = static_cast<std::int32_t>(0x80000000u);

// Show states of "MF State".
inline constexpr std::int32_t ShowNormal = 1;
inline constexpr std::int32_t ShowMinimized = 2;
inline constexpr std::int32_t ShowMaximized = 3;

struct CCSettings {
    std::int32_t top = DefaultPlacement;          // "MF Top"
    std::int32_t left = DefaultPlacement;         // "MF Left"
    std::int32_t width = DefaultPlacement;        // "MF Width"
    std::int32_t height = DefaultPlacement;       // "MF Height"
    std::int32_t showState = ShowNormal;          // "MF State"
    std::int32_t toolbarVisible = 1;              // "Toolbar Visible"
    std::int32_t statusbarVisible = 1;            // "Statusbar Visible"
    std::int32_t closeAccessLogBrowser = 1;       // "Close Access Log Browser": closes all three kinds
    std::int32_t closeDebugLogBrowser = 1;        // "Close Debug Log Browser": kept only
    std::int32_t closeErrorLogBrowser = 1;        // "Close Error Log Browser": kept only
    std::int32_t columnWidth[4] = {0, 0, 0, 0};   // "DocTree List Col1 Width" .. "Col4 Width"
    std::int32_t toolbarSize = 1;                 // "ToolbarSize": 1 small buttons, 0 large
    std::int32_t animateWhenBusy = 1;             // "Animate When Busy"

    // Reads the current user's key, else the default user's; a value that is missing or
    // not a 4-byte REG_DWORD keeps its default. False when neither key could be opened.
    bool Load();
    // Writes all sixteen values as REG_DWORD; false when the key could not be written
    // (callers ignore it: the next start simply has the older values).
    bool Save() const;
};

// One more REG_DWORD beside the sixteen (a page's own choice such as "Show Hostname
// Warning"): the current user's value, else the default user's, else fallback.
std::int32_t ReadSetting(const char* name, std::int32_t fallback);
bool WriteSetting(const char* name, std::int32_t value);

// The value names in the order of the table, and the field each one fills.
struct SettingName {
    const char* name;
    std::int32_t CCSettings::*field;
    int columnIndex;   // for the four column widths, else -1
};
extern const SettingName SettingNames[16];

}  // namespace cc
