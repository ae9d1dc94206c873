// The document tree manager against a running pelorin: a tree created on the sheet for
// "All local hostnames" and activated answers on its port on every loopback address,
// while a tree on a named address answers there only.
#include "controlcenter/common/RegistryGateway.h"
#include "controlcenter/tests/GuiTestSupport.h"
#include "controlcenter/treemgr/DocGeneralPage.h"
#include "controlcenter/treemgr/DocTreePropSheet.h"
#include "controlcenter/treemgr/NewTreeDialog.h"
#include "controlcenter/view/DocTree.h"
#include "controlcenter/view/NotificationRelay.h"
#include "platform/registry/Registry.h"

#include <QComboBox>
#include <QLineEdit>
#include <QSpinBox>
#include <QTcpSocket>
#include <QTest>

#include <memory>

using namespace cc;

namespace {

// Limit in milliseconds for each poll and for the end of the server process.
constexpr int WaitMs = 30000;

// One HTTP/1.0 exchange; the whole reply, empty when none came.
QByteArray Exchange(const QString& address, int port) {
    // Reads until the server closes the connection or 5 s pass in silence. A refused connection
    // also gives an empty reply, which the test uses to show that nothing listens on an address.
    QTcpSocket socket;
    socket.connectToHost(address, static_cast<quint16>(port));
    if (!socket.waitForConnected(3000)) return {};
    socket.write("GET / HTTP/1.0\r\n\r\n");
    QByteArray reply;
    while (socket.waitForReadyRead(5000)) reply += socket.readAll();
    return reply + socket.readAll();
}

// The loopback addresses 127.0.0.1 and 127.0.0.2 as this computer's.
HostLookups Loopbacks() {
    HostLookups lookups;
    lookups.hostName = [] { return QStringLiteral("cc-live-host"); };
    lookups.addresses = [](const QString&) -> std::optional<std::vector<QString>> {
        return std::vector<QString>{QStringLiteral("127.0.0.1"), QStringLiteral("127.0.0.2")};
    };
    lookups.nameOf = [](const QString& ip) -> std::optional<QString> {
        if (ip == QStringLiteral("127.0.0.1")) return QStringLiteral("localhost");
        return std::nullopt;
    };
    return lookups;
}

}  // namespace

// Starts a real server on a temporary home, then works as the user would through the sheet. The
// record is stored first, the server is told to activate the tree, and only then is the answer
// fetched over the network.
class TreeManagerLiveTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void treeCreatedOnTheSheetAnswersWhenActivated();

private:
    QString m_home;
    int m_port = 0;
    QProcess m_server;
    VRegistryGateway m_gateway;
    std::unique_ptr<testing::BoxRecorder> m_boxes;
};

// PELORIN_HOME must be set before start(), since the child takes its environment then. The gateway
// is opened only once the server answers on the first tree's port.
void TreeManagerLiveTest::initTestCase() {
    m_port = testing::FreePort();
    m_home = testing::MakeHome("cc-treemgr-live", {m_port});
    QVERIFY(!m_home.isEmpty());
    qputenv("PELORIN_HOME", m_home.toLocal8Bit());
    platform::reg::RegCloseHives();
    m_server.setProgram(testing::BinDir() + QStringLiteral("/pelorin"));
    m_server.setStandardOutputFile(m_home + QStringLiteral("/pelorin.out"));
    m_server.setStandardErrorFile(m_home + QStringLiteral("/pelorin.err"));
    m_server.start();
    QVERIFY(m_server.waitForStarted());
    const QString loopback = QStringLiteral("127.0.0.1");
    QVERIFY(QTest::qWaitFor([&] { return Exchange(loopback, m_port).startsWith("HTTP/1.0"); }, WaitMs));

    m_boxes = std::make_unique<testing::BoxRecorder>();
    NotificationRelay& relay = NotificationRelay::Instance();
    // Runs queued in the event loop and fetches as many messages as Take() reported. The waits
    // below need it to see stored changes.
    connect(&relay, &NotificationRelay::notified, this, [&relay] {
        for (int waiting = relay.Take(); waiting > 0; --waiting) {
            ControlMessage message{};
            RMGetMessage(&message);
        }
    }, Qt::QueuedConnection);
    QCOMPARE(m_gateway.InitConfig(false, &NotificationRelay::Callback), 0);
}

// The gateway is closed first, then the server is asked to end and killed if it has not done so
// within 30 s. The last wait keeps a running process from being destroyed with its QProcess.
void TreeManagerLiveTest::cleanupTestCase() {
    m_gateway.TermConfig();
    m_server.terminate();
    if (!m_server.waitForFinished(WaitMs)) m_server.kill();
    m_server.waitForFinished(WaitMs);
    m_boxes.reset();
}

void TreeManagerLiveTest::treeCreatedOnTheSheetAnswersWhenActivated() {
    const QString root = m_home + QStringLiteral("/created-on-the-sheet");
    QVERIFY(QDir().mkpath(root));
    QFile page(root + QStringLiteral("/index.html"));
    QVERIFY(page.open(QIODevice::WriteOnly));
    page.write("<p>made by the tree manager</p>\n");
    page.close();
    // The named tree answers on its own address only.
    QVERIFY(Exchange(QStringLiteral("127.0.0.2"), m_port).isEmpty());

    const int port = testing::FreePort() == m_port ? m_port + 1 : testing::FreePort();
    VDocTreePropSheet sheet(nullptr, -1, Loopbacks());
    QVERIFY(sheet.loaded());
    sheet.show();
    // Does the user's part in the New dialog without a modal loop. OnAccept runs the dialog's own
    // checks, and only an accepted result makes the sheet create the tree.
    sheet.runNewDialog = [&](VNewTreeDialog& dialog) {
        dialog.nameEdit()->setText(QStringLiteral("Live tree"));
        dialog.rootEdit()->setText(root);
        dialog.OnAccept();
        return dialog.result() == QDialog::Accepted;
    };
    sheet.OnNew();
    const std::int32_t tree = sheet.editedTree();
    // The new tree must have a number of its own, above that of tree 1.
    QVERIFY(tree > 1);
    VDocGeneralPage* general = sheet.generalPage();
    general->portBox()->setValue(port);
    general->hostBox()->setCurrentIndex(2);   // All local hostnames
    // Emitted by hand so that the sheet surely treats the page as changed when Apply follows.
    Q_EMIT general->modified();
    sheet.OnApplyNow();
    // When a box did appear, its text becomes the failure message; the inner test avoids reading
    // an element that is not there.
    QVERIFY2(m_boxes->boxes.empty(), qPrintable(m_boxes->boxes.empty() ? QString() : m_boxes->boxes[0].text));
    QCOMPARE(sheet.modifiedBits(), 0);
    testing::Screenshot(&sheet, QStringLiteral("treemgr-live-tree"));

    // The record must have reached this process with the new port before activation is requested.
    QVERIFY(QTest::qWaitFor([&] {
        TreeProps props{};
        return RMGetTreeProps(tree, &props) == RM_OK && props.port == port;
    }, WaitMs));
    // Activated as the main window asks; a request that meets the server still taking the
    // new settings is asked again.
    QByteArray reply;
    // Each round sends the request again, waits 300 ms and fetches the page. A round that comes
    // too early gets an empty or different reply and is followed by another.
    QVERIFY(QTest::qWaitFor([&] {
        if (m_gateway.SendRequest(RequestMessageId(TreeActivate), tree) != 0) return false;
        QTest::qWait(300);
        reply = Exchange(QStringLiteral("127.0.0.1"), port);
        return reply.contains("made by the tree manager");
    }, WaitMs));
    QVERIFY(reply.startsWith("HTTP/1.0 200"));
    // The same page on the second address shows that the tree listens on both, in contrast to the
    // first tree, which gave no reply there.
    QVERIFY(Exchange(QStringLiteral("127.0.0.2"), port).contains("made by the tree manager"));
}

QTEST_MAIN(TreeManagerLiveTest)
#include "treemgr_live_test.moc"
