// Helpers of the Control Center's QTest binaries: fresh homes made by pelorin-setup,
// free ports, the server process of a home, recorded message boxes and screenshots.
#pragma once

#include "controlcenter/common/ErrorReporter.h"
#include "platform/testsupport/TestHome.h"

#include <QDir>
#include <QFile>
#include <QMessageBox>
#include <QProcess>
#include <QTest>
#include <QWidget>

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace cc::testing {

inline QString BinDir() { return qEnvironmentVariable("PELORIN_BIN_DIR"); }

inline QString NewHomeDir(const char* prefix) {
    return QString::fromStdString(platform::testsupport::MakeTestFolder(prefix));
}

// A port nobody listens on now, below the ephemeral range.
inline int FreePort() {
    std::mt19937 random(static_cast<unsigned>(getpid()) ^ static_cast<unsigned>(time(nullptr)));
    for (;;) {
        const int port = 20000 + static_cast<int>(random() % 12000);
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        ::close(fd);
        if (free) return port;
    }
}

// A home made by pelorin-setup in application mode, one tree per port on 127.0.0.1.
inline QString MakeHome(const char* prefix, const std::vector<int>& ports) {
    const QString home = NewHomeDir(prefix);
    QStringList args = {QStringLiteral("--home"), home, QStringLiteral("--application")};
    for (int port : ports) {
        QDir().mkpath(home + QStringLiteral("/site%1").arg(port));
        args << QStringLiteral("--tree") << QStringLiteral("127.0.0.1:%1:%2/site%1").arg(port).arg(home);
    }
    QProcess setup;
    setup.start(BinDir() + QStringLiteral("/pelorin-setup"), args);
    if (!setup.waitForFinished(60000) || setup.exitCode() != 0) {
        qWarning("pelorin-setup failed: %s", setup.readAllStandardError().constData());
        return {};
    }
    return home;
}

// The pids of the pelorin processes whose PELORIN_HOME is home.
inline std::vector<pid_t> ServerPids(const QString& home) {
    std::vector<pid_t> pids;
    const QByteArray wanted = "PELORIN_HOME=" + home.toLocal8Bit();
    for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool numeric = false;
        const pid_t pid = entry.toInt(&numeric);
        if (!numeric || pid == getpid()) continue;
        QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(pid));
        if (!cmdline.open(QIODevice::ReadOnly)) continue;
        const QByteArray program = cmdline.readAll().split('\0').value(0);
        if (!program.endsWith("/pelorin")) continue;
        QFile environ(QStringLiteral("/proc/%1/environ").arg(pid));
        if (!environ.open(QIODevice::ReadOnly)) continue;
        if (environ.readAll().split('\0').contains(wanted)) pids.push_back(pid);
    }
    return pids;
}

inline void KillServers(const QString& home) {
    for (pid_t pid : ServerPids(home)) ::kill(pid, SIGKILL);
}

// Saves widget's picture as NAME.png in the build tree's screenshot folder.
inline void Screenshot(QWidget* widget, const QString& name) {
    QString dir = qEnvironmentVariable("AMBERCON_SCREENSHOTS");
    if (dir.isEmpty()) return;
    QDir().mkpath(dir);
    QVERIFY(widget->grab().save(dir + QLatin1Char('/') + name + QStringLiteral(".png")));
}

// Every message box the program would show, recorded instead of shown; the first of
// each name can be saved as a screenshot of the box it would have been.
class BoxRecorder {
public:
    BoxRecorder() {
        SetMessageBoxPresenter([this](const MessageBoxRequest& request) { boxes.push_back(request); });
    }
    ~BoxRecorder() { SetMessageBoxPresenter({}); }
    BoxRecorder(const BoxRecorder&) = delete;
    BoxRecorder& operator=(const BoxRecorder&) = delete;

    static void SaveBox(const MessageBoxRequest& request, const QString& name) {
        QMessageBox box(request.icon, request.caption, request.text, QMessageBox::Ok);
        box.show();
        box.adjustSize();
        QTest::qWait(20);
        Screenshot(&box, name);
    }

    std::vector<MessageBoxRequest> boxes;
};

}  // namespace cc::testing
