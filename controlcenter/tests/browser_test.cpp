// Starting the log browser: the file name as one argument, the browsers closed at exit
// when the setting says so and left running when not, a missing program's error.
#include "controlcenter/common/ControlIds.h"
#include "controlcenter/frame/BrowserLaunch.h"
#include "controlcenter/tests/GuiTestSupport.h"

#include <QCoreApplication>
#include <QFile>
#include <QTest>

#include <cerrno>
#include <signal.h>
#include <sys/stat.h>

using namespace cc;

namespace {

// Exercises BrowserList against a shell script that stands in for the log browser and writes its
// pid and arguments to files beside itself. initTestCase writes the script into m_dir, which the
// two launching tests share; they then poll those files to learn what was started and whether it
// still runs. The last test uses an empty folder instead, so that the launch has to fail.
constexpr int WaitMs = 20000;

// A stand-in log browser: notes its pid and arguments, then waits to be closed.
QString WriteStandIn(const QString& dir) {
    const QString path = dir + QStringLiteral("/logvista");
    QFile script(path);
    if (!script.open(QIODevice::WriteOnly)) return {};
    // The files are named after the log's base name, so the tests do not read each other's. The
    // argument count goes on the first line, then one argument per line. exec keeps the shell's
    // pid, so the pid noted is that of the waiting sleep.
    script.write("#!/bin/sh\n"
                 "echo $$ > \"$(dirname \"$0\")/pid.$(basename \"$1\")\"\n"
                 "printf '%s\\n' \"$#\" \"$@\" > \"$(dirname \"$0\")/args.$(basename \"$1\")\"\n"
                 "exec sleep 600\n");
    script.close();
    ::chmod(path.toLocal8Bit().constData(), 0755);
    return path;
}

QStringList ReadLines(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return {};
    return QString::fromLocal8Bit(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

pid_t ReadPid(const QString& path) {
    const QStringList lines = ReadLines(path);
    // 0 stands for a file that is missing, empty or not a number, so callers can poll until the
    // pid is positive.
    return lines.isEmpty() ? 0 : static_cast<pid_t>(lines.front().toInt());
}

// Signal 0 only probes. The pid > 0 test matters because kill(0, ...) addresses the caller's own
// process group. An ended child counts as alive until it is reaped.
bool Alive(pid_t pid) { return pid > 0 && ::kill(pid, 0) == 0; }

}  // namespace

class BrowserTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void fileNameWithBlanksIsOneArgumentAndClosedAtExit();
    void leftRunningWhenTheSettingSaysSo();
    void missingProgramGivesTheSystemError();

private:
    QString m_dir;
};

void BrowserTest::initTestCase() {
    m_dir = testing::NewHomeDir("cc-browser");
    QVERIFY(!WriteStandIn(m_dir).isEmpty());
}

void BrowserTest::fileNameWithBlanksIsOneArgumentAndClosedAtExit() {
    const QString log = m_dir + QStringLiteral("/my access.log");
    BrowserList browsers;
    QCOMPARE(browsers.Launch(BROWSER_ACCESS, log, m_dir, m_dir), 0);
    QCOMPARE(browsers.size(), 1);
    QCOMPARE(browsers.at(0).kind, int{BROWSER_ACCESS});
    const QString args = m_dir + QStringLiteral("/args.my access.log");
    // Waits for both lines, since the shell creates the file before filling it. A name split at
    // the blank would give a count of 2. The pid is written first, so it is there by now.
    QVERIFY(QTest::qWaitFor([&] { return ReadLines(args).size() == 2; }, WaitMs));
    QCOMPARE(ReadLines(args), (QStringList{QStringLiteral("1"), log}));
    const pid_t pid = ReadPid(m_dir + QStringLiteral("/pid.my access.log"));
    QVERIFY(Alive(pid));
    browsers.Finish(true);
    QCOMPARE(browsers.size(), 0);
    QVERIFY(QTest::qWaitFor([&] { return !Alive(pid); }, WaitMs));
}

void BrowserTest::leftRunningWhenTheSettingSaysSo() {
    const QString log = m_dir + QStringLiteral("/error.log");
    // Declared outside the block so that the check below runs after the BrowserList has been
    // destroyed.
    pid_t pid = 0;
    {
        BrowserList browsers;
        QCOMPARE(browsers.Launch(BROWSER_ERROR, log, m_dir, m_dir), 0);
        QVERIFY(QTest::qWaitFor([&] { return (pid = ReadPid(m_dir + QStringLiteral("/pid.error.log"))) > 0; }, WaitMs));
        browsers.Finish(false);
    }
    // Gives an unwanted termination time to show before the process is checked.
    QTest::qWait(200);
    QVERIFY(Alive(pid));
    ::kill(pid, SIGKILL);
}

void BrowserTest::missingProgramGivesTheSystemError() {
    const QString empty = testing::NewHomeDir("cc-browser-none");
    const QByteArray path = qgetenv("PATH");
    qputenv("PATH", empty.toLocal8Bit());
    BrowserList browsers;
    const int error = browsers.Launch(BROWSER_DEBUG, QStringLiteral("/tmp/debug.log"), empty, empty);
    // Restored before the checks, because a failing QCOMPARE returns at once and would leave the
    // changed PATH behind.
    qputenv("PATH", path);
    QCOMPARE(error, ENOENT);
    QCOMPARE(browsers.size(), 0);
}

QTEST_GUILESS_MAIN(BrowserTest)
#include "browser_test.moc"
