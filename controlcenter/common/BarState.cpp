// The bar state in the current user's settings key.
#include "controlcenter/common/BarState.h"

#include "controlcenter/common/Settings.h"
#include "platform/registry/Registry.h"

namespace cc {

namespace reg = platform::reg;

namespace {
// Keeps the bar state as one opaque binary registry value and hands back the bytes that were
// saved. Loading asks for the type and size first and then reads into a buffer of that size; any
// failure on the way gives an empty array, the same result as when nothing is stored.
constexpr const char* BarStateValue = "General";
constexpr platform::DWORD MaxBarState = 64 * 1024;
}  // namespace

QByteArray LoadBarState() {
    reg::UniqueKey key;
    if (reg::RegOpenKeyEx(reg::HKEY_CURRENT_USER, SettingsKeyPath, key.out()) != platform::ERROR_SUCCESS) return {};
    platform::DWORD type = 0;
    platform::DWORD size = 0;
    // The limit is checked before the buffer is allocated: 65536 bytes still load, 65537 count as
    // no state.
    if (reg::RegQueryValueEx(key.get(), BarStateValue, &type, nullptr, &size) != platform::ERROR_SUCCESS ||
        type != reg::REG_BINARY || size == 0 || size > MaxBarState) {
        return {};
    }
    QByteArray state(static_cast<qsizetype>(size), '\0');
    if (reg::RegQueryValueEx(key.get(), BarStateValue, &type, reinterpret_cast<platform::BYTE*>(state.data()), &size) !=
        platform::ERROR_SUCCESS) {
        return {};
    }
    // The second query sets size to the bytes it delivered, so a value that shrank in between
    // leaves no zero padding.
    state.resize(static_cast<qsizetype>(size));
    return state;
}

bool SaveBarState(const QByteArray& state) {
    reg::UniqueKey key;
    if (reg::RegCreateKeyEx(reg::HKEY_CURRENT_USER, SettingsKeyPath, key.out(), nullptr) != platform::ERROR_SUCCESS) {
        return false;
    }
    return reg::RegSetValueEx(key.get(), BarStateValue, reg::REG_BINARY,
                              reinterpret_cast<const platform::BYTE*>(state.constData()),
                              static_cast<platform::DWORD>(state.size())) == platform::ERROR_SUCCESS;
}

}  // namespace cc
