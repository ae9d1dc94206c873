// cc_burst: how long the Control Center's GUI thread stalls while the server reports a
// new status for every one of 500 trees in one burst, and how long a full reload of the
// list takes. Runs offscreen on a fresh home; a stand-in attached in the server's role
// (this program again, with --server-standin) writes the statuses.
//
//   cc_burst [--trees N] [--rounds R]
#include "cfgmate/cfgmate.h"
#include "controlcenter/common/Settings.h"
#include "controlcenter/frame/MainFrame.h"
#include "controlcenter/view/NotificationRelay.h"
#include "platform/registry/Registry.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// The server's side: attach in its role, then on each line "STATUS" from stdin report
// that status for every tree and answer "done".
int RunServerStandIn(int trees) {
    if (RMInitConfig(RM_ROLE_SERVER, RM_INSTALL_APPLICATION, RM_SERVER_IGNORE_MASK, nullptr) != RM_OK) return 1;
    std::cout << "ready" << std::endl;
    for (std::string line; std::getline(std::cin, line);) {
        const std::int32_t status = static_cast<std::int32_t>(std::strtol(line.c_str(), nullptr, 16));
        QElapsedTimer clock;
        clock.start();
        for (int tree = 1; tree <= trees; ++tree) RMSetServerStatus(tree, status);
        RMSetServerStatus(0, RM_STATUS_RUNNING);
        std::cout << "done " << clock.elapsed() << std::endl;
    }
    RMTermConfig();
    return 0;
}

QString MakeHome(int trees) {
    const QString home = QDir::tempPath() + QStringLiteral("/cc-burst-%1").arg(getpid());
    QDir(home).removeRecursively();
    QStringList args = {QStringLiteral("--home"), home, QStringLiteral("--application")};
    for (int i = 0; i < trees; ++i) args << QStringLiteral("--tree") << QStringLiteral("127.0.0.1:%1:%2/htdocs").arg(30000 + i).arg(home);
    QProcess setup;
    setup.start(QCoreApplication::applicationDirPath() + QStringLiteral("/pelorin-setup"), args);
    if (!setup.waitForFinished(120000) || setup.exitCode() != 0) return {};
    return home;
}

// Lateness of a 1 ms timer: how much later than 1 ms after the previous tick each tick
// comes; the worst one is the longest stall of the event loop.
class StallMeter {
public:
    StallMeter() {
        m_timer.setTimerType(Qt::PreciseTimer);
        m_timer.setInterval(1);
        QObject::connect(&m_timer, &QTimer::timeout, [this] {
            const qint64 now = m_clock.nsecsElapsed();
            if (m_last >= 0) m_worst = std::max(m_worst, now - m_last - 1000000);
            m_last = now;
        });
    }
    void Start() {
        m_worst = 0;
        m_last = -1;
        m_clock.start();
        m_timer.start();
    }
    double StopMs() {
        m_timer.stop();
        return m_worst / 1e6;
    }

private:
    QTimer m_timer;
    QElapsedTimer m_clock;
    qint64 m_last = -1;
    qint64 m_worst = 0;
};

bool AllShow(const cc::VDocTreeList& list, std::int32_t status) {
    for (int i = 0; i < list.size(); ++i) {
        if (list.at(i).status() != status) return false;
    }
    return list.size() > 0;
}

}  // namespace

int main(int argc, char** argv) {
    int trees = 500;
    int rounds = 5;
    bool standIn = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--server-standin") standIn = true;
        else if (arg == "--trees" && i + 1 < argc) trees = std::atoi(argv[++i]);
        else if (arg == "--rounds" && i + 1 < argc) rounds = std::atoi(argv[++i]);
    }
    if (standIn) return RunServerStandIn(trees);

    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    const QString home = MakeHome(trees);
    if (home.isEmpty()) {
        std::fprintf(stderr, "cc_burst: pelorin-setup failed\n");
        return 1;
    }
    qputenv("PELORIN_HOME", home.toLocal8Bit());
    platform::reg::RegCloseHives();
    cc::NotificationRelay::Instance();
    if (RMInitConfig(RM_ROLE_CONTROL_CENTER, 0, 0, &cc::NotificationRelay::Callback) != RM_OK) return 1;

    cc::CCSettings settings;
    cc::VMainFrame frame(settings);
    if (frame.Create() != 0) return 1;
    frame.resize(900, 700);
    frame.show();
    if (!QTest::qWaitForWindowExposed(&frame)) return 1;
    const cc::VDocTreeList& list = frame.view()->list();
    // As the program does: off the GUI thread, which takes the notifications meanwhile.
    std::atomic<bool> initialised{false};
    std::thread initStatus([&initialised] {
        RMInitTreeStatus();
        initialised = true;
    });
    const bool statusesSet = QTest::qWaitFor([&] { return initialised.load(); }, 120000);
    initStatus.join();
    if (!statusesSet) return 1;

    QProcess server;
    server.start(QCoreApplication::applicationFilePath(),
                 {QStringLiteral("--server-standin"), QStringLiteral("--trees"), QString::number(trees)});
    server.waitForReadyRead(30000);
    server.readLine();
    QTest::qWait(500);   // the unknown statuses of the stand-in's attachment are read

    std::printf("trees: %d\n", trees);
    std::printf("burst   stall_ms   drain_ms   write_ms\n");
    StallMeter meter;
    for (int round = 0; round < rounds; ++round) {
        const std::int32_t status = round % 2 == 0 ? RM_STATUS_PAUSED : RM_STATUS_RUNNING;
        const std::int32_t shown = round % 2 == 0 ? cc::TS_PAUSED : cc::TS_ACTIVE;
        meter.Start();
        QElapsedTimer drain;
        drain.start();
        server.write(QByteArray::number(status, 16) + '\n');
        const bool drained =
            QTest::qWaitFor([&] { return AllShow(list, shown) && frame.view()->waitingNotifications() == 0; }, 120000);
        const double drainMs = drain.nsecsElapsed() / 1e6;
        const double stall = meter.StopMs();
        server.waitForReadyRead(30000);
        const QByteArray done = server.readAll().trimmed();
        std::printf("%5d %10.2f %10.1f %10s%s\n", round + 1, stall, drainMs, done.mid(5).constData(),
                    drained ? "" : "  (not all shown)");
    }

    // A full reload: the list read again and the panel refilled, as a list change does.
    std::vector<double> reloads;
    for (int run = 0; run < 20; ++run) {
        QElapsedTimer clock;
        clock.start();
        cc::VRegistryGateway gateway;
        cc::VDocTreeList& mutableList = const_cast<cc::VDocTreeList&>(list);
        mutableList.Load(gateway);
        frame.view()->treePanel()->Refill();
        QCoreApplication::sendPostedEvents();
        frame.view()->treePanel()->list()->viewport()->repaint();
        reloads.push_back(clock.nsecsElapsed() / 1e6);
    }
    std::sort(reloads.begin(), reloads.end());
    std::printf("reload of %d trees (20 runs): median %.2f ms, worst %.2f ms\n", trees, reloads[reloads.size() / 2],
                reloads.back());

    server.closeWriteChannel();
    server.waitForFinished(30000);
    RMTermConfig();
    QDir(home).removeRecursively();
    return 0;
}
