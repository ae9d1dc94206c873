// ambercon: the Control Center of a Pelorin home.
#include "controlcenter/frame/CCApp.h"

#include <QApplication>
#include <QIcon>

#include <cstdio>

// Starts the program: it refuses to run without a display, sets the application's identity on the
// QApplication, then hands control to VCCApp, whose Run() result becomes the exit code.
int main(int argc, char** argv) {
    // Must come before QApplication is constructed, because Qt aborts the process when it cannot
    // connect to a display.
    if (!cc::DisplayAvailable()) {
        std::fprintf(stderr,
                     "ambercon: no display to open (neither DISPLAY nor WAYLAND_DISPLAY is set).\n"
                     "The Control Center is a windowed program: run it in a desktop session, over\n"
                     "ssh -X, or under a virtual display such as xvfb-run ambercon.\n");
        return 1;
    }
    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("ambercon"));
    QApplication::setApplicationVersion(QStringLiteral(PELORIN_VERSION));
    QApplication::setDesktopFileName(QStringLiteral("ambercon"));
    QApplication::setWindowIcon(QIcon::fromTheme(QStringLiteral("ambercon"), QIcon(QStringLiteral(":/ambercon/icon.png"))));
    cc::VCCApp app;
    return app.Run(application);
}
