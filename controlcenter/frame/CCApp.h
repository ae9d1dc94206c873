// VCCApp: the Control Center's start (one instance per home, attachment, the main frame)
// and its end.
#pragma once

#include "controlcenter/frame/MainFrame.h"

#include <QStringList>

#include <memory>
#include <thread>

class QApplication;

namespace cc {

inline constexpr int StartModeNormal = 0x7001;
inline constexpr int StartModeApplet = 0x7002;

// The start mode of a command line (the arguments after the program's name).
int StartModeOf(const QStringList& arguments);

// Whether Qt has a display to open: a platform named by QT_QPA_PLATFORM, or an X11 or
// Wayland display in the environment.
bool DisplayAvailable();

class VCCApp {
public:
    // Runs the program on the application's event loop; returns the exit code.
    int Run(QApplication& application);
    ~VCCApp();

private:
    std::unique_ptr<VMainFrame> m_frame;
    std::thread m_statusWorker;
};

}  // namespace cc
