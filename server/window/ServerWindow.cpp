// libpelorin-window.so: the server's window in application mode. The only code of the
// server that uses Qt; the server loads it with dlopen when it shows a window.
#include "server/window/WindowHost.h"

#include <QApplication>
#include <QDesktopServices>
#include <QIcon>
#include <QKeyEvent>
#include <QMainWindow>
#include <QMenuBar>
#include <QMessageBox>
#include <QPainter>
#include <QPixmap>
#include <QProcess>
#include <QTimer>
#include <QUrl>

#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace {

class ServerWindow : public QMainWindow {
public:
    explicit ServerWindow(const PelorinWindowHost& host) : host(host), bitmap(":/pelorin-window/bitmap.png") {
        setWindowTitle(QString::fromLocal8Bit(host.title));
        setWindowIcon(QIcon(":/pelorin-window/pelorin.svg"));
        QMenu* file = menuBar()->addMenu(QStringLiteral("&File"));
        file->addAction(QStringLiteral("&Launch Control Center"), this, [this] { Command(PELORIN_WINDOW_LAUNCH_CONTROL_CENTER); });
        file->addSeparator();
        file->addAction(QStringLiteral("E&xit"), this, [this] { Command(PELORIN_WINDOW_EXIT); });
        setFixedSize(bitmap.width(), bitmap.height() + menuBar()->sizeHint().height());
        connect(&titleTimer, &QTimer::timeout, this, &ServerWindow::UpdateTitle);
        titleTimer.start(100);
    }

    void Command(int command) {
        switch (command) {
        case PELORIN_WINDOW_EXIT:
            forceExit = true;
            close();
            return;
        case PELORIN_WINDOW_LAUNCH_CONTROL_CENTER:
            LaunchControlCenter();
            return;
        case PELORIN_WINDOW_HELP: {
            // Where the platform opens no documents itself (offscreen, no desktop), the
            // desktop's opener is asked directly.
            const QUrl page = QUrl::fromLocalFile(QString::fromLocal8Bit(host.helpPage));
            if (!QDesktopServices::openUrl(page)) {
                QProcess::startDetached(QStringLiteral("xdg-open"), {page.toString(QUrl::FullyEncoded)});
            }
            return;
        }
        default:
            return;
        }
    }

    void UpdateTitle() {
        const char* title = host.idleTitle;
        switch (host.titleState()) {
        case PELORIN_WINDOW_BUSY: title = host.busyTitle; break;
        case PELORIN_WINDOW_PAUSED: title = host.pausedTitle; break;
        default: break;
        }
        const QString text = QString::fromLocal8Bit(title);
        if (windowTitle() != text) setWindowTitle(text);
    }

    // Once the server has ended on its own: the window goes without asking it again.
    void Dismiss() {
        dismissed = true;
        close();
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.drawPixmap(0, menuBar()->height(), bitmap);
    }
    void keyPressEvent(QKeyEvent* event) override {
        if (event->key() == Qt::Key_F1) {
            Command(PELORIN_WINDOW_HELP);
            return;
        }
        QMainWindow::keyPressEvent(event);
    }
    void closeEvent(QCloseEvent* event) override {
        if (!dismissed) host.closed(forceExit ? 1 : 0);
        QMainWindow::closeEvent(event);
        QApplication::quit();
    }

private:
    void LaunchControlCenter() {
        QProcess process;
        process.setProgram(QString::fromLocal8Bit(host.controlCenter));
        process.setStandardInputFile(QProcess::nullDevice());
        if (process.startDetached()) return;
        char text[1024] = {};
        host.launchFailedText(process.errorString().toLocal8Bit().constData(), text, sizeof text);
        QMessageBox::critical(this, QString::fromLocal8Bit(host.caption), QString::fromLocal8Bit(text));
    }

    const PelorinWindowHost host;
    QPixmap bitmap;
    QTimer titleTimer;
    bool forceExit = false;
    bool dismissed = false;
};

// The window's thread and what the server's threads ask of it.
struct WindowThread {
    std::mutex lock;
    std::condition_variable ready;
    bool started = false;
    bool shown = false;
    ServerWindow* window = nullptr;   // lives on the window's thread
    std::thread thread;
};
std::unique_ptr<WindowThread> theThread;

void Run(WindowThread& state, PelorinWindowHost host) {
    static int argc = 1;
    static char name[] = "pelorin";
    static char* argv[] = {name, nullptr};
    std::unique_ptr<QApplication> app;
    std::unique_ptr<ServerWindow> window;
    // A display that cannot be reached must not end the server (Qt aborts when no
    // platform starts): the window then goes offscreen and the server runs on.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY") ? "xcb;offscreen"
                                                                                  : "wayland;xcb;offscreen");
    }
    if (QGuiApplication::instance() == nullptr) app = std::make_unique<QApplication>(argc, argv);
    window = std::make_unique<ServerWindow>(host);
    window->show();
    {
        std::lock_guard guard(state.lock);
        state.window = window.get();
        state.started = state.shown = true;
    }
    state.ready.notify_all();
    QApplication::exec();
    {
        std::lock_guard guard(state.lock);
        state.window = nullptr;
    }
    window.reset();
}

// Runs `work` on the window's thread and waits for it (or only queues it).
template <typename Work>
void OnWindow(Work work, Qt::ConnectionType connection = Qt::BlockingQueuedConnection) {
    if (theThread == nullptr) return;
    ServerWindow* window = nullptr;
    {
        std::lock_guard guard(theThread->lock);
        window = theThread->window;
    }
    if (window == nullptr) return;
    QMetaObject::invokeMethod(window, [window, work] { work(*window); }, connection);
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int PelorinWindowStart(const PelorinWindowHost* host) {
    if (theThread != nullptr || host == nullptr) return -1;
    theThread = std::make_unique<WindowThread>();
    WindowThread* state = theThread.get();
    state->thread = std::thread(Run, std::ref(*state), *host);
    std::unique_lock guard(state->lock);
    state->ready.wait(guard, [state] { return state->started; });
    return state->shown ? 0 : -1;
}

__attribute__((visibility("default"))) void PelorinWindowMinimize() {
    OnWindow([](ServerWindow& window) { window.showMinimized(); });
}

__attribute__((visibility("default"))) void PelorinWindowStop() {
    if (theThread == nullptr) return;
    OnWindow([](ServerWindow& window) { window.Dismiss(); });
    if (theThread->thread.joinable()) theThread->thread.join();
    theThread.reset();
}

__attribute__((visibility("default"))) void PelorinWindowTitle(char* out, std::size_t size) {
    if (size == 0) return;
    out[0] = '\0';
    OnWindow([out, size](ServerWindow& window) {
        window.UpdateTitle();
        std::strncpy(out, window.windowTitle().toLocal8Bit().constData(), size - 1);
        out[size - 1] = '\0';
    });
}

__attribute__((visibility("default"))) int PelorinWindowGrab(const char* path) {
    bool saved = false;
    OnWindow([path, &saved](ServerWindow& window) { saved = window.grab().save(QString::fromLocal8Bit(path)); });
    return saved ? 0 : -1;
}

// Automation: a key pressed in the window (a Qt key code), as the user presses it.
__attribute__((visibility("default"))) void PelorinWindowKey(int key) {
    OnWindow([key](ServerWindow& window) {
        QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier);
        QCoreApplication::sendEvent(&window, &press);
    }, Qt::QueuedConnection);
}

// Queued, not awaited: a command may open a message box that waits for the user.
__attribute__((visibility("default"))) void PelorinWindowCommand(int command) {
    OnWindow([command](ServerWindow& window) { window.Command(command); }, Qt::QueuedConnection);
}

// The message box the window shows, as its caption, a line break and its text; 1 when
// there is one (closed when dismiss is 1), else 0.
__attribute__((visibility("default"))) int PelorinWindowMessageBox(char* out, std::size_t size, int dismiss) {
    int found = 0;
    if (size > 0) out[0] = '\0';
    OnWindow([&](ServerWindow&) {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (box == nullptr) return;
        found = 1;
        if (size > 0) {
            std::strncpy(out, (box->windowTitle() + "\n" + box->text()).toLocal8Bit().constData(), size - 1);
            out[size - 1] = '\0';
        }
        if (dismiss != 0) box->done(QMessageBox::Ok);
    });
    return found;
}

}
