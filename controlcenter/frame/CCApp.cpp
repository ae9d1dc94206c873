// VCCApp: start-up in order, the tree status worker, and the end.
#include "controlcenter/frame/CCApp.h"

#include "controlcenter/common/ErrorReporter.h"
#include "controlcenter/common/StringTable.h"
#include "controlcenter/frame/SingleInstance.h"
#include "controlcenter/srvmgr/PLPropSheet.h"
#include "controlcenter/treemgr/DocTreePropSheet.h"
#include "controlcenter/view/NotificationRelay.h"

#include <QApplication>
#include <QSocketNotifier>

#include <atomic>
#include <csignal>

namespace cc {

namespace {

// Takes the program from its command line to its exit code. Run claims the single instance,
// attaches through the gateway, builds and shows the frame, then starts a worker for the tree
// statuses and enters the event loop. SIGTERM and SIGINT reach the frame through this pointer: the
// handler raises an event, and a notifier in the event loop closes the window. The end runs in a
// fixed order: worker, signal watch, frame, gateway.
std::atomic<const platform::EventSignal*> terminationSignal{nullptr};

// Runs in signal context, so it only loads the pointer and raises the event; Qt calls are not
// allowed here.
extern "C" void OnTerminationSignal(int) {
    if (const platform::EventSignal* signal = terminationSignal.load()) signal->Raise();
}

}  // namespace

TerminationWatch::TerminationWatch(QWidget* frame) {
    if (!m_signal) return;
    // Published before the handlers are installed, so the first signal already finds its event.
    terminationSignal = &m_signal;
    m_notifier = std::make_unique<QSocketNotifier>(m_signal.fd(), QSocketNotifier::Read);
    QObject::connect(m_notifier.get(), &QSocketNotifier::activated, frame, [this, frame] {
        // The notifier fires for as long as the descriptor is readable, so the event is consumed
        // before the close.
        m_signal.Consume();
        frame->close();
    });
    struct sigaction action {};
    action.sa_handler = OnTerminationSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
}

// Undoes the constructor in reverse: default handling comes back first, then the pointer to
// m_signal is cleared before that member goes.
TerminationWatch::~TerminationWatch() {
    if (!m_signal) return;
    std::signal(SIGTERM, SIG_DFL);
    std::signal(SIGINT, SIG_DFL);
    terminationSignal = nullptr;
}

int StartModeOf(const QStringList& arguments) {
    // Needs exactly one argument, spelled with this case: "Applet" gives StartModeApplet, "applet"
    // or "Applet x" gives StartModeNormal.
    return arguments.size() == 1 && arguments.front() == QStringLiteral("Applet") ? StartModeApplet : StartModeNormal;
}

bool DisplayAvailable() {
    return !qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") || !qEnvironmentVariableIsEmpty("DISPLAY") ||
           !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
}

VCCApp::~VCCApp() {
    // Destroying a thread that is still joinable would end the process with std::terminate.
    if (m_statusWorker.joinable()) m_statusWorker.join();
}

int VCCApp::Run(QApplication& application) {
    SingleInstance instance;
    if (!instance.Claim()) return 0;

    const int startMode = StartModeOf(application.arguments().mid(1));
    VRegistryGateway gateway;
    VErrorReporter reporter;
    NotificationRelay::Instance();   // made on this thread, before the first callback
    if (gateway.InitConfig(startMode == StartModeApplet, &NotificationRelay::Callback) != 0) {
        reporter.Message(nullptr, IDS_REGISTRY_MISSING, IDS_CAPTION, QMessageBox::Critical);
        return 1;
    }

    CCSettings settings;
    settings.Load();
    m_frame = std::make_unique<VMainFrame>(settings);
    m_frame->SetServerManagerFactory([](QWidget* frame, int) -> QWidget* { return new VPLPropSheet(frame); });
    m_frame->SetTreeManagerFactory([](QWidget* frame, int tree) { return MakeDocTreePropSheet(frame, tree); });
    if (m_frame->Create() != 0) {
        reporter.Report(nullptr, IDS_INIT_FAILED, m_frame->lastResult());
        // The frame goes before the gateway is ended, the same order as at a normal exit.
        m_frame.reset();
        gateway.TermConfig();
        return 1;
    }
    m_frame->ShowAsStored();
    m_termination = std::make_unique<TerminationWatch>(m_frame.get());
    QObject::connect(&instance, &SingleInstance::raiseRequested, m_frame.get(), [frame = m_frame.get()] {
        if (frame->isMinimized()) frame->showNormal();
        frame->show();
        frame->raise();
        frame->activateWindow();
    });

    // Bringing the stored statuses into line with whether the server runs reads and
    // writes every tree: a worker of its own does it while the window is already up.
    m_statusWorker = std::thread([] {
        // The worker has a gateway of its own, so its lastResult is not mixed with the one used on
        // the main thread.
        VRegistryGateway workerGateway;
        if (workerGateway.InitTreeStatus() != 0) {
            const std::int32_t code = workerGateway.lastResult();
            // Message boxes belong to the GUI thread, so the report is queued there; the code is
            // captured by value because workerGateway ends with the thread.
            QMetaObject::invokeMethod(qApp, [code] { VErrorReporter().Report(nullptr, IDS_TREE_STATUS_INIT_FAILED, code); },
                                      Qt::QueuedConnection);
        }
    });

    application.exec();
    // The worker must be done before TermConfig below ends the attachment.
    if (m_statusWorker.joinable()) m_statusWorker.join();
    // The watch holds a raw pointer to the frame, so it is removed first.
    m_termination.reset();
    m_frame.reset();
    return gateway.TermConfig() == 0 ? 0 : -1;
}

}  // namespace cc
