// logvista: the log browser. Opens the log named on the command line, if any.
#include <QApplication>

#include "logviewer/CMainFrame.h"

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("logvista"));
    QApplication::setDesktopFileName(QStringLiteral("logvista"));
    logvista::CMainFrame frame;
    frame.show();
    const QString file = logvista::LogFileOfCommandLine(QApplication::arguments().mid(1));
    if (!file.isEmpty()) frame.OpenLog(file);
    return QApplication::exec();
}
