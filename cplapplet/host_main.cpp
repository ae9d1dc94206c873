// pelorin-controlpanel: a small Control Panel that loads the applet library and shows
// its applets; opening one runs it.
//   pelorin-controlpanel [--open] [LIBRARY]
#include <QApplication>
#include <QMessageBox>

#include "cplapplet/ControlPanelHost.h"
#include "cplapplet/VControlPanel.h"

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("pelorin-controlpanel"));
    QApplication::setDesktopFileName(QStringLiteral("pelorin-controlpanel"));
    QStringList arguments = QApplication::arguments().mid(1);
    const bool openAtOnce = arguments.removeAll(QStringLiteral("--open")) > 0;
    const std::string library = arguments.isEmpty()
                                    ? ambercpl::DefaultAppletPath(QApplication::applicationDirPath().toStdString())
                                    : arguments.first().toStdString();
    ambercpl::ControlPanelHost host;
    std::string error;
    if (!host.Load(library, nullptr, error)) {
        QMessageBox::critical(nullptr, QStringLiteral("Control Panel"), QString::fromStdString(error));
        return 1;
    }
    if (openAtOnce) {
        // The desktop entry's way: open the one applet and end.
        if (!host.Applets().empty()) host.Open(0);
        return 0;
    }
    ambercpl::VControlPanel window(host);
    window.show();
    return QApplication::exec();
}
