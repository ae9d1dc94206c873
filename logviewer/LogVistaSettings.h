// The log browser's own settings in the current user's hive: the main window's
// placement, the column widths of each log kind and the recent-file list.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <optional>
#include <vector>

#include "logviewer/LogKinds.h"

namespace logvista {

inline constexpr const char* kSettingsKey = "Software\\Tarnvale\\Pelorin\\LogVistaer\\V2.0";
inline constexpr const char* kRecentFilesKey = "Software\\Tarnvale\\Pelorin\\LogVistaer\\V2.0\\Recent File List";
inline constexpr int kRecentFileCount = 4;

// Show commands of "WindowState".
inline constexpr int kShowNormal = 1;
inline constexpr int kShowMinimized = 2;
inline constexpr int kShowMaximized = 3;
// "ToolBarState" and "StatusBarState".
inline constexpr int kBarVisible = 5;
inline constexpr int kBarHidden = 0;

struct WindowPlacement {
    int top = 0;
    int left = 0;
    int width = 0;
    int height = 0;
    int windowState = kShowNormal;
    int toolBarState = kBarVisible;
    int statusBarState = kBarVisible;
};

// The placement when all seven values are there, else nothing.
std::optional<WindowPlacement> ReadWindowPlacement();
// False when a value could not be written.
bool WriteWindowPlacement(const WindowPlacement& placement);

// The value name of a column's width: the kind's name, "_" and the column's title.
std::string ColumnWidthName(LogKind kind, int column);
// The stored widths of the kind's columns when every one is there, else nothing.
std::optional<std::vector<int>> ReadColumnWidths(LogKind kind);
bool WriteColumnWidths(LogKind kind, const std::vector<int>& widths);

// The recent files, newest first, as "File1" to "File4".
QStringList ReadRecentFiles();
bool WriteRecentFiles(const QStringList& files);

}  // namespace logvista
