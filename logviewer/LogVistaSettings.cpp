// The log browser's settings in the current user's hive.
#include "logviewer/LogVistaSettings.h"

#include <QFile>

#include "platform/registry/Registry.h"

namespace logvista {
namespace {

namespace reg = platform::reg;
using platform::BYTE;
using platform::DWORD;
using platform::ERROR_SUCCESS;

// Keeps the window placement, column widths and recent files as values under two keys of the
// current user's registry hive. Readers open a key without creating it and report a missing one as
// nothing stored, while writers create it when needed. Numbers go through one pair of DWORD
// helpers that check type and size; file names are stored as zero-terminated strings. Placement
// and widths are taken as whole sets, but the recent list keeps whatever entries can be read.
bool OpenKey(const char* path, bool create, reg::UniqueKey& key) {
    if (create) {
        DWORD disposition = 0;
        return reg::RegCreateKeyEx(reg::HKEY_CURRENT_USER, path, key.out(), &disposition) == ERROR_SUCCESS;
    }
    return reg::RegOpenKeyEx(reg::HKEY_CURRENT_USER, path, key.out()) == ERROR_SUCCESS;
}

// `value` is left alone unless the stored data is a DWORD of the full four bytes.
bool ReadDword(reg::HKEY key, const char* name, int& value) {
    DWORD type = 0;
    DWORD data = 0;
    DWORD length = sizeof data;
    if (reg::RegQueryValueEx(key, name, &type, reinterpret_cast<BYTE*>(&data), &length) != ERROR_SUCCESS) return false;
    if (type != reg::REG_DWORD || length != sizeof data) return false;
    // Negative numbers survive the trip: -8 is stored as 4294967288 and read back as -8, which a
    // window left of or above the main screen needs.
    value = static_cast<int>(data);
    return true;
}

bool WriteDword(reg::HKEY key, const char* name, int value) {
    const auto data = static_cast<DWORD>(value);
    return reg::RegSetValueEx(key, name, reg::REG_DWORD, reinterpret_cast<const BYTE*>(&data), sizeof data) ==
           ERROR_SUCCESS;
}

}  // namespace

std::optional<WindowPlacement> ReadWindowPlacement() {
    reg::UniqueKey key;
    if (!OpenKey(kSettingsKey, false, key)) return std::nullopt;
    WindowPlacement placement;
    // The chain stops at the first value that cannot be read, and the half-filled placement is
    // then dropped.
    const bool all = ReadDword(key.get(), "TopCoord", placement.top) &&
                     ReadDword(key.get(), "LeftCoord", placement.left) &&
                     ReadDword(key.get(), "WidthPixels", placement.width) &&
                     ReadDword(key.get(), "HeightPixels", placement.height) &&
                     ReadDword(key.get(), "WindowState", placement.windowState) &&
                     ReadDword(key.get(), "ToolBarState", placement.toolBarState) &&
                     ReadDword(key.get(), "StatusBarState", placement.statusBarState);
    if (!all) return std::nullopt;
    return placement;
}

bool WriteWindowPlacement(const WindowPlacement& placement) {
    reg::UniqueKey key;
    if (!OpenKey(kSettingsKey, true, key)) return false;
    // Stops at the first failed write; values written before it stay in the key.
    return WriteDword(key.get(), "TopCoord", placement.top) && WriteDword(key.get(), "LeftCoord", placement.left) &&
           WriteDword(key.get(), "WidthPixels", placement.width) &&
           WriteDword(key.get(), "HeightPixels", placement.height) &&
           WriteDword(key.get(), "WindowState", placement.windowState) &&
           WriteDword(key.get(), "ToolBarState", placement.toolBarState) &&
           WriteDword(key.get(), "StatusBarState", placement.statusBarState);
}

// `column` must be a valid index for the kind, as it is not checked here. The name depends on the
// title, so changing a title leaves the width stored under the old one unread.
std::string ColumnWidthName(LogKind kind, int column) {
    const LogKindInfo& info = KindInfo(kind);
    return std::string(info.name) + "_" + info.columns[column].title;
}

std::optional<std::vector<int>> ReadColumnWidths(LogKind kind) {
    reg::UniqueKey key;
    if (!OpenKey(kSettingsKey, false, key)) return std::nullopt;
    const std::size_t count = KindInfo(kind).columns.size();
    std::vector<int> widths(count);
    for (std::size_t column = 0; column < count; ++column) {
        if (!ReadDword(key.get(), ColumnWidthName(kind, static_cast<int>(column)).c_str(), widths[column]))
            return std::nullopt;
        // One width outside 0 to 10000 rejects the whole set; 0 is accepted, being a hidden
        // column.
        if (widths[column] < 0 || widths[column] > 10000) return std::nullopt;
    }
    return widths;
}

bool WriteColumnWidths(LogKind kind, const std::vector<int>& widths) {
    reg::UniqueKey key;
    if (!OpenKey(kSettingsKey, true, key)) return false;
    bool written = true;
    // WriteDword stands before `written` in the expression, so the remaining widths are still
    // written after one has failed. Surplus widths or columns are passed over.
    for (std::size_t column = 0; column < widths.size() && column < KindInfo(kind).columns.size(); ++column)
        written = WriteDword(key.get(), ColumnWidthName(kind, static_cast<int>(column)).c_str(), widths[column]) &&
                  written;
    return written;
}

QStringList ReadRecentFiles() {
    QStringList files;
    reg::UniqueKey key;
    if (!OpenKey(kRecentFilesKey, false, key)) return files;
    // Numbers may have holes: with only File1 and File3 present the list has two entries, in that
    // order.
    for (int i = 1; i <= kRecentFileCount; ++i) {
        const std::string name = "File" + std::to_string(i);
        DWORD type = 0;
        DWORD length = 0;
        // Called without a buffer, this asks just for the type and the size in bytes, which then
        // sizes the buffer for the second call.
        if (reg::RegQueryValueEx(key.get(), name.c_str(), &type, nullptr, &length) != ERROR_SUCCESS) continue;
        if (type != reg::REG_SZ || length == 0) continue;
        QByteArray data(static_cast<qsizetype>(length), '\0');
        if (reg::RegQueryValueEx(key.get(), name.c_str(), &type, reinterpret_cast<BYTE*>(data.data()), &length) !=
            ERROR_SUCCESS)
            continue;
        // The stored size normally counts the terminator: "a.log" comes back as 6 bytes and is cut
        // to 5. Text after an earlier zero byte is dropped as well.
        const qsizetype nul = data.indexOf('\0');
        if (nul >= 0) data.truncate(nul);
        if (!data.isEmpty()) files.push_back(QFile::decodeName(data));
    }
    return files;
}

bool WriteRecentFiles(const QStringList& files) {
    reg::UniqueKey key;
    if (!OpenKey(kRecentFilesKey, true, key)) return false;
    bool written = true;
    for (int i = 1; i <= kRecentFileCount; ++i) {
        const std::string name = "File" + std::to_string(i);
        if (i <= files.size()) {
            const QByteArray data = QFile::encodeName(files[i - 1]);
            written = reg::RegSetValueEx(key.get(), name.c_str(), reg::REG_SZ,
                                         reinterpret_cast<const BYTE*>(data.constData()),
                                         static_cast<DWORD>(data.size() + 1)) == ERROR_SUCCESS &&
                      written;
        } else {
            // Removes entries left from a longer list, which would otherwise be read back. The
            // result is ignored, as the value may well not exist.
            reg::RegDeleteValue(key.get(), name.c_str());
        }
    }
    return written;
}

}  // namespace logvista
