// The help pages by context number.
#include "controlcenter/common/HelpTopics.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>

namespace cc {

namespace {

// Turns a help context number into a page name, joins it to the help folder and passes the local
// file URL to the desktop to open. A number without a page gives an empty name and then an invalid
// URL, on which ShowHelp returns false without trying to open anything.
struct HelpPage {
    int context;
    const char* page;
};

// Every context number the program asks for, and its page.
constexpr HelpPage Pages[] = {
    {HelpContents, "index.html"},
    {HelpUsingHelp, "using-help.html"},
    {HelpOptions, "context-9.html"},
    {HelpDebugging, "context-10.html"},
    {HelpControlPage, "context-152.html"},
    {HelpLogsPage, "context-153.html"},
    {HelpMimePage, "context-154.html"},
    {HelpEditDefaultMimeType, "context-11.html"},
    {HelpAddMimeType, "context-155.html"},
    {HelpEditMimeType, "context-156.html"},
    {HelpMainWindow, "context-79.html"},
    {HelpTreeGeneral, "context-13.html"},
    {HelpNewTree, "context-157.html"},
};

}  // namespace

QString HelpPageName(int context) {
    for (const HelpPage& page : Pages) {
        if (page.context == context) return QString::fromLatin1(page.page);
    }
    return {};
}

QString HelpDirectory() {
    const QString fromEnvironment = qEnvironmentVariable("PELORIN_HELP_DIR");
    // The environment setting wins without a check that the folder exists, while the folder beside
    // the program must be a real directory to be chosen over the installed one.
    if (!fromEnvironment.isEmpty()) return fromEnvironment;
    const QString beside = QCoreApplication::applicationDirPath() + QStringLiteral("/help");
    if (QFileInfo(beside).isDir()) return beside;
    return QStringLiteral(PELORIN_HELP_INSTALL_DIR);
}

QUrl HelpUrl(int context) {
    const QString page = HelpPageName(context);
    if (page.isEmpty()) return {};
    return QUrl::fromLocalFile(QDir(HelpDirectory()).filePath(page));
}

bool ShowHelp(int context) {
    const QUrl url = HelpUrl(context);
    // True means the desktop accepted the request, not that the page was found.
    return url.isValid() && QDesktopServices::openUrl(url);
}

}  // namespace cc
