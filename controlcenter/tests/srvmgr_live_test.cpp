// The server manager against a running pelorin: a MIME type added, a new access log
// name and a shorter network time-out reach the server without a restart.
#include "controlcenter/srvmgr/PLMGeneral.h"
#include "controlcenter/srvmgr/PLMLogs.h"
#include "controlcenter/srvmgr/PLMMime.h"
#include "controlcenter/srvmgr/PLPropSheet.h"
#include "controlcenter/tests/GuiTestSupport.h"
#include "controlcenter/view/NotificationRelay.h"
#include "platform/registry/Registry.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QSpinBox>
#include <QTabWidget>
#include <QTcpSocket>
#include <QTest>

#include <memory>

using namespace cc;

namespace {

// Upper bound in milliseconds for the polls and for waiting on the server process. QTest::qWaitFor
// returns as soon as its condition holds, so only a failing run spends the full 30 s.
constexpr int WaitMs = 30000;

// One HTTP/1.0 exchange on 127.0.0.1; the whole reply, empty when none came.
QByteArray Exchange(int port, const QByteArray& request) {
    // The reply has no length check: reading goes on until the server closes the connection or 10
    // s pass without data. A failed connection gives an empty array, which callers that poll take
    // as "not yet".
    QTcpSocket socket;
    socket.connectToHost(QStringLiteral("127.0.0.1"), static_cast<quint16>(port));
    if (!socket.waitForConnected(5000)) return {};
    socket.write(request);
    QByteArray reply;
    while (socket.waitForReadyRead(10000)) reply += socket.readAll();
    return reply + socket.readAll();
}

// Takes the first line that starts with the name and a colon, in either case. For "Content-type:
// text/x-zqx\r" the name has 12 characters, so mid(13) leaves " text/x-zqx\r" and trimmed() drops
// the blank and the carriage return. Without a match the result is empty.
QByteArray HeaderOf(const QByteArray& reply, const QByteArray& name) {
    for (const QByteArray& line : reply.split('\n')) {
        if (line.toLower().startsWith(name.toLower() + ':')) return line.mid(name.size() + 1).trimmed();
    }
    return {};
}

// A file that cannot be opened reads as empty, so a poll simply goes on until the server has
// created it.
QByteArray ReadFile(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

}  // namespace

// Qt Test runs the slots in the order declared here, between initTestCase and cleanupTestCase.
// They share one server process and one home, so a setting applied by one test is still in force
// for the next.
class ServerManagerLiveTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void addedMimeTypeIsServed();
    void newAccessLogGetsTheNextLines();
    void shorterTimeOutCutsASlowClient();

private:
    QString m_home;
    int m_port = 0;
    QProcess m_server;
    VRegistryGateway m_gateway;
    std::unique_ptr<testing::BoxRecorder> m_boxes;
};

// PELORIN_HOME is set before the server starts, because the child process inherits the environment
// as it is at start(). The page is written first too, so that it is there for the first request.
void ServerManagerLiveTest::initTestCase() {
    m_port = testing::FreePort();
    m_home = testing::MakeHome("cc-srvmgr-live", {m_port});
    QVERIFY(!m_home.isEmpty());
    QFile page(m_home + QStringLiteral("/site%1/report.zqx").arg(m_port));
    QVERIFY(page.open(QIODevice::WriteOnly));
    page.write("zqx data\n");
    page.close();
    qputenv("PELORIN_HOME", m_home.toLocal8Bit());
    platform::reg::RegCloseHives();
    m_server.setProgram(testing::BinDir() + QStringLiteral("/pelorin"));
    m_server.setStandardOutputFile(m_home + QStringLiteral("/pelorin.out"));
    m_server.setStandardErrorFile(m_home + QStringLiteral("/pelorin.err"));
    m_server.start();
    QVERIFY(m_server.waitForStarted());
    // Until the server listens, Exchange returns an empty array, which fails the prefix check and
    // is asked again.
    QVERIFY(QTest::qWaitFor([&] { return Exchange(m_port, "GET / HTTP/1.0\r\n\r\n").startsWith("HTTP/1.0"); }, WaitMs));

    m_boxes = std::make_unique<testing::BoxRecorder>();
    NotificationRelay& relay = NotificationRelay::Instance();
    // The queued connection runs this from the event loop, so messages are taken only while a test
    // waits in it, for example in qWaitFor. One message is fetched for each one Take() counted.
    connect(&relay, &NotificationRelay::notified, this, [&relay] {
        for (int waiting = relay.Take(); waiting > 0; --waiting) {
            ControlMessage message{};
            RMGetMessage(&message);
        }
    }, Qt::QueuedConnection);
    QCOMPARE(m_gateway.InitConfig(false, &NotificationRelay::Callback), 0);
}

// A server that ignores terminate() for 30 s is killed. The second wait lets the process really
// end before its QProcess is destroyed.
void ServerManagerLiveTest::cleanupTestCase() {
    m_gateway.TermConfig();
    m_server.terminate();
    if (!m_server.waitForFinished(WaitMs)) m_server.kill();
    m_server.waitForFinished(WaitMs);
    m_boxes.reset();
}

void ServerManagerLiveTest::addedMimeTypeIsServed() {
    const QByteArray request = "GET /report.zqx HTTP/1.0\r\n\r\n";
    // Checked beforehand, so that the later match can come only from the row added here.
    QVERIFY(HeaderOf(Exchange(m_port, request), "Content-type") != "text/x-zqx");
    VPLPropSheet sheet;
    sheet.tabs()->setCurrentWidget(sheet.mimePage());
    QCOMPARE(sheet.mimePage()->AddRow({QStringLiteral(".zqx"), QStringLiteral("text/x-zqx"), QString()}), 0);
    QVERIFY(sheet.Apply());
    QVERIFY(QTest::qWaitFor([&] { return HeaderOf(Exchange(m_port, request), "Content-type") == "text/x-zqx"; }, WaitMs));
    QVERIFY(m_boxes->boxes.empty());
}

void ServerManagerLiveTest::newAccessLogGetsTheNextLines() {
    const QString renamed = m_home + QStringLiteral("/logs/renamed access.log");
    VPLPropSheet sheet;
    sheet.tabs()->setCurrentWidget(sheet.logsPage());
    sheet.logsPage()->accessLog()->setText(renamed);
    Q_EMIT sheet.logsPage()->modified();
    QVERIFY(sheet.Apply());
    // The request is repeated in each round: one served before the server took the new name leaves
    // no line in the new file, and a single request could miss the change.
    QVERIFY(QTest::qWaitFor([&] {
        // A request served (a refused one goes to the error log).
        Exchange(m_port, "GET /report.zqx HTTP/1.0\r\n\r\n");
        return ReadFile(renamed).contains("GET /report.zqx");
    }, WaitMs));
    QVERIFY(m_boxes->boxes.empty());
}

void ServerManagerLiveTest::shorterTimeOutCutsASlowClient() {
    VPLPropSheet sheet;
    // With an old time-out of at least 30 s, a cut within the 20 s allowed below cannot be the old
    // setting at work.
    QVERIFY(sheet.controlPage()->networkTimeOut()->value() >= 30);
    sheet.controlPage()->networkTimeOut()->setValue(2);
    QVERIFY(sheet.Apply());
    // A client that connects and says nothing is cut at the new time-out, long before
    // the old one; the bound is generous for a loaded machine.
    QElapsedTimer clock;
    bool cut = false;
    // Each attempt opens a fresh connection, in case an earlier one was accepted before the change
    // arrived. The loop ends at the first cut.
    for (int attempt = 0; attempt < 5 && !cut; ++attempt) {
        QTest::qWait(300);   // the server takes the change from its queue
        QTcpSocket silent;
        silent.connectToHost(QStringLiteral("127.0.0.1"), static_cast<quint16>(m_port));
        QVERIFY(silent.waitForConnected(5000));
        clock.start();
        // waitForReadyRead also lets the socket notice the close, in steps of at most 500 ms, so
        // the measured time can be trusted only about that closely.
        while (silent.state() == QAbstractSocket::ConnectedState && clock.elapsed() < 20000) {
            silent.waitForReadyRead(500);
            silent.readAll();
        }
        cut = silent.state() != QAbstractSocket::ConnectedState;
    }
    QVERIFY2(cut, "the silent client was not cut within 20 s of a 2 s time-out");
    qInfo("silent client cut after %lld ms", static_cast<long long>(clock.elapsed()));
    QVERIFY(m_boxes->boxes.empty());
}

QTEST_MAIN(ServerManagerLiveTest)
#include "srvmgr_live_test.moc"
