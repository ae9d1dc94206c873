// Help by context number: one HTML page per number, opened in the user's browser.
#pragma once

#include <QString>
#include <QUrl>

namespace cc {

inline constexpr int HelpContents = -1;   // the contents page
inline constexpr int HelpUsingHelp = -2;  // how the help works
inline constexpr int HelpMainWindow = 79;
inline constexpr int HelpOptions = 9;
inline constexpr int HelpDebugging = 10;
inline constexpr int HelpControlPage = 152;
inline constexpr int HelpLogsPage = 153;
inline constexpr int HelpMimePage = 154;
inline constexpr int HelpEditDefaultMimeType = 11;
inline constexpr int HelpAddMimeType = 155;
inline constexpr int HelpEditMimeType = 156;
inline constexpr int HelpTreeGeneral = 13;
inline constexpr int HelpTreeDirList = 14;
inline constexpr int HelpTreeAliases = 15;
inline constexpr int HelpTreeSecurity = 16;
inline constexpr int HelpTreeUsers = 17;
inline constexpr int HelpNewTree = 157;

// The page of a context number ("" when the number has none).
QString HelpPageName(int context);
// Where the help pages are: $PELORIN_HELP_DIR, else help/ beside the program, else the
// installed data folder.
QString HelpDirectory();
QUrl HelpUrl(int context);
// Opens the page in the user's browser; false when there is no page or no browser.
bool ShowHelp(int context);

}  // namespace cc
