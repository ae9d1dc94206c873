// VCCApp: the Control Center's start (one instance per home, attachment, the main frame)
// and its end.
#pragma once

#include "controlcenter/frame/MainFrame.h"
#include "platform/EventSignal.h"

#include <QStringList>

#include <memory>
#include <thread>

class QApplication;
class QSocketNotifier;

namespace cc {

inline constexpr int StartModeNormal = 0x7001;
inline constexpr int StartModeApplet = 0x7002;

// The start mode of a command line (the arguments after the program's name).
int StartModeOf(const QStringList& arguments);

// Whether Qt has a display to open: a platform named by QT_QPA_PLATFORM, or an X11 or
// Wayland display in the environment.
bool DisplayAvailable();

// SIGTERM and SIGINT close the frame as its close box does: settings saved, browsers
// closed, the registry manager left in order.
class TerminationWatch {
public:
    explicit TerminationWatch(QWidget* frame);
    ~TerminationWatch();
    TerminationWatch(const TerminationWatch&) = delete;
    TerminationWatch& operator=(const TerminationWatch&) = delete;

private:
    platform::EventSignal m_signal;
    std::unique_ptr<QSocketNotifier> m_notifier;
};

class VCCApp {
public:
    // Runs the program on the application's event loop; returns the exit code.
    int Run(QApplication& application);
    ~VCCApp();

private:
    std::unique_ptr<VMainFrame> m_frame;
    std::unique_ptr<TerminationWatch> m_termination;
    std::thread m_statusWorker;
};

}  // namespace cc
