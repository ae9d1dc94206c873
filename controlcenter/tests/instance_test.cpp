// One Control Center per home: a second start raises the first and exits without a
// word; another home gets its own instance; no display is said clearly; "Applet".
#include "controlcenter/frame/CCApp.h"
#include "controlcenter/frame/SingleInstance.h"
#include "controlcenter/tests/GuiTestSupport.h"

#include <QApplication>
#include <QProcessEnvironment>
#include <QSignalSpy>
#include <QTest>

#include <fcntl.h>
#include <sys/file.h>

using namespace cc;

namespace {

// Checks that one home has one running instance, using a SingleInstance in the test process and
// the real program as a child process. EnvironmentFor points the child at a home, while qputenv
// chooses the home of the test's own instance. With the same home for both, the child must leave
// and the first be asked to show itself; with different homes both must stay. Two further tests
// cover the start argument and a start without a display.
constexpr int ProgramWaitMs = 30000;

QProcessEnvironment EnvironmentFor(const QString& home) {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("PELORIN_HOME"), home);
    // The offscreen platform lets the child open its windows on a machine without a display.
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    return environment;
}

bool LockHeld(const QString& home) {
    const int fd = ::open((home + QStringLiteral("/run/ambercon.lock")).toLocal8Bit().constData(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return false;
    // flock belongs to the open file description, so this fresh one is refused while another
    // holder has the lock. If the lock is granted, closing the descriptor gives it back. A missing
    // file counts as not held, as it is not created here.
    const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
    ::close(fd);
    return held;
}

}  // namespace

class InstanceTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void startMode_data();
    void startMode();
    void secondStartRaisesTheFirstAndExits();
    void anotherHomeGetsItsOwnInstance();
    void noDisplayIsSaidClearly();
};

void InstanceTest::startMode_data() {
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("mode");
    QTest::newRow("none") << QStringList{} << StartModeNormal;
    QTest::newRow("Applet") << QStringList{QStringLiteral("Applet")} << StartModeApplet;
    // Only the exact spelling as the sole argument selects applet mode; other cases or an extra
    // argument give the normal mode.
    QTest::newRow("applet") << QStringList{QStringLiteral("applet")} << StartModeNormal;
    QTest::newRow("APPLET") << QStringList{QStringLiteral("APPLET")} << StartModeNormal;
    QTest::newRow("Applet and more") << QStringList{QStringLiteral("Applet"), QStringLiteral("x")} << StartModeNormal;
}

void InstanceTest::startMode() {
    QFETCH(QStringList, arguments);
    QFETCH(int, mode);
    QCOMPARE(StartModeOf(arguments), mode);
}

void InstanceTest::secondStartRaisesTheFirstAndExits() {
    const QString home = testing::NewHomeDir("cc-instance");
    qputenv("PELORIN_HOME", home.toLocal8Bit());
    SingleInstance first;
    QVERIFY(first.Claim());
    // The spy is in place before the second program starts, so an early request cannot be missed.
    QSignalSpy raised(&first, &SingleInstance::raiseRequested);

    // The waits below use qWaitFor, which keeps this process's event loop turning so that the
    // first instance can react while the second still runs.
    QProcess second;
    second.setProcessEnvironment(EnvironmentFor(home));
    second.start(testing::BinDir() + QStringLiteral("/ambercon"));
    QVERIFY(second.waitForStarted());
    // A message box would hold it open: it ends by itself, at once.
    QVERIFY(QTest::qWaitFor([&] { return second.state() == QProcess::NotRunning; }, ProgramWaitMs));
    QCOMPARE(second.exitStatus(), QProcess::NormalExit);
    QCOMPARE(second.exitCode(), 0);
    // Waited for separately, since the request may be handled here only after the second program
    // has gone.
    QVERIFY(QTest::qWaitFor([&] { return raised.count() == 1; }, ProgramWaitMs));
    QDir(home).removeRecursively();
}

void InstanceTest::anotherHomeGetsItsOwnInstance() {
    const QString mine = testing::NewHomeDir("cc-instance");
    qputenv("PELORIN_HOME", mine.toLocal8Bit());
    SingleInstance first;
    QVERIFY(first.Claim());

    // The child really runs in this home, so it gets a complete one; the test's own instance only
    // claims its folder.
    const QString other = testing::MakeHome("cc-instance-other", {testing::FreePort()});
    QVERIFY(!other.isEmpty());
    QProcess program;
    program.setProcessEnvironment(EnvironmentFor(other));
    program.start(testing::BinDir() + QStringLiteral("/ambercon"));
    QVERIFY(program.waitForStarted());
    // It takes the other home for itself and stays up with its window.
    QVERIFY(QTest::qWaitFor([&] { return LockHeld(other); }, ProgramWaitMs));
    // Holding the lock is not enough: a program that quit right after taking it would be caught by
    // this pause.
    QTest::qWait(500);
    QCOMPARE(program.state(), QProcess::Running);
    program.terminate();
    // The program must have ended before its home is deleted.
    QVERIFY(program.waitForFinished(ProgramWaitMs));
    QDir(mine).removeRecursively();
    QDir(other).removeRecursively();
}

void InstanceTest::noDisplayIsSaidClearly() {
    QProcessEnvironment environment = EnvironmentFor(testing::NewHomeDir("cc-instance"));
    // EnvironmentFor has just set the offscreen platform, which would let the program start; it
    // has to go along with both display variables.
    environment.remove(QStringLiteral("QT_QPA_PLATFORM"));
    environment.remove(QStringLiteral("DISPLAY"));
    environment.remove(QStringLiteral("WAYLAND_DISPLAY"));
    QProcess program;
    program.setProcessEnvironment(environment);
    program.start(testing::BinDir() + QStringLiteral("/ambercon"));
    QVERIFY(program.waitForFinished(ProgramWaitMs));
    QCOMPARE(program.exitCode(), 1);
    const QString said = QString::fromLocal8Bit(program.readAllStandardError());
    QVERIFY2(said.contains(QStringLiteral("no display")), qPrintable(said));
    QVERIFY(said.contains(QStringLiteral("xvfb-run")));
}

QTEST_MAIN(InstanceTest)
#include "instance_test.moc"
