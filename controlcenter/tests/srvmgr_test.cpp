// The server manager's Control and Logs pages against a real home: each saves only
// its own fields, the shutdown box's sense, the debug bits, the host-name warning,
// a refused save, and the sheet's apply and cancel.
#include "controlcenter/common/Settings.h"
#include "controlcenter/srvmgr/PLMGeneral.h"
#include "controlcenter/srvmgr/PLMLogs.h"
#include "controlcenter/srvmgr/PLPropSheet.h"
#include "controlcenter/tests/GuiTestSupport.h"
#include "controlcenter/view/NotificationRelay.h"
#include "platform/registry/Registry.h"

#include <QApplication>
#include <QCheckBox>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTabWidget>
#include <QTest>

#include <cstring>
#include <memory>

using namespace cc;

namespace {

constexpr int WaitMs = 20000;

ServerProps Stored() {
    ServerProps props{};
    RMGetServerProps(&props);
    return props;
}

}  // namespace

class ServerManagerTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void controlPageSavesOnlyItsFields();
    void finishBoxStoresTheServersSense();
    void logsPageSavesItsFieldsAndKeepsOtherDebugBits();
    void hostnameWarningAnsweredNo();
    void nameTooLongIsNotSaved();
    void cancelWithoutChangesClosesAtOnce();

private:
    QString m_home;
    VRegistryGateway m_gateway;
    std::unique_ptr<testing::BoxRecorder> m_boxes;
};

void ServerManagerTest::initTestCase() {
    m_home = testing::MakeHome("cc-srvmgr", {testing::FreePort()});
    QVERIFY(!m_home.isEmpty());
    qputenv("PELORIN_HOME", m_home.toLocal8Bit());
    platform::reg::RegCloseHives();
    m_boxes = std::make_unique<testing::BoxRecorder>();
    // The notifications are taken as the view takes them, so this process's queue moves.
    NotificationRelay& relay = NotificationRelay::Instance();
    connect(&relay, &NotificationRelay::notified, this, [&relay] {
        for (int waiting = relay.Take(); waiting > 0; --waiting) {
            ControlMessage message{};
            RMGetMessage(&message);
        }
    }, Qt::QueuedConnection);
    QCOMPARE(m_gateway.InitConfig(false, &NotificationRelay::Callback), 0);
}

void ServerManagerTest::cleanupTestCase() {
    m_boxes.reset();
    m_gateway.TermConfig();
}

void ServerManagerTest::controlPageSavesOnlyItsFields() {
    VPLPropSheet sheet;
    sheet.show();
    QVERIFY(QTest::qWaitForWindowExposed(&sheet));
    VPLMGeneral* control = sheet.controlPage();
    QCOMPARE(control->networkTimeOut()->value(), Stored().networkTimeOut);
    QVERIFY(!sheet.applyButton()->isEnabled());
    testing::Screenshot(&sheet, QStringLiteral("srvmgr-control"));

    control->networkTimeOut()->setValue(17);
    QVERIFY(sheet.applyButton()->isEnabled());
    QCOMPARE(sheet.modifiedBits(), VPLPropSheet::ControlBit);

    // Another program changes the logs meanwhile.
    ServerProps other = Stored();
    std::strcpy(other.accessLog, "/var/log/pelorin/changed-elsewhere.log");
    other.reverseDNS = 1;
    QCOMPARE(RMSetServerProps(&other), RM_OK);
    QVERIFY(QTest::qWaitFor([] { return Stored().reverseDNS == 1; }, WaitMs));

    QTest::mouseClick(sheet.applyButton(), Qt::LeftButton);
    QVERIFY(sheet.isVisible());
    QVERIFY(!sheet.applyButton()->isEnabled());
    QVERIFY(QTest::qWaitFor([] { return Stored().networkTimeOut == 17; }, WaitMs));
    const ServerProps after = Stored();
    QCOMPARE(QString::fromLatin1(after.accessLog), QStringLiteral("/var/log/pelorin/changed-elsewhere.log"));
    QCOMPARE(after.reverseDNS, 1);
    QVERIFY(m_boxes->boxes.empty());
}

void ServerManagerTest::finishBoxStoresTheServersSense() {
    QCOMPARE(ForceExitFor(true), 0);
    QCOMPARE(ForceExitFor(false), 1);
    VPLPropSheet sheet;
    VPLMGeneral* control = sheet.controlPage();
    const bool ticked = control->finishRequests()->isChecked();
    QCOMPARE(ticked, Stored().forceExit == 0);
    QTest::mouseClick(control->finishRequests(), Qt::LeftButton);
    QVERIFY(sheet.Apply());
    QVERIFY(QTest::qWaitFor([&] { return Stored().forceExit == (ticked ? 1 : 0); }, WaitMs));
}

void ServerManagerTest::logsPageSavesItsFieldsAndKeepsOtherDebugBits() {
    VPLPropSheet sheet;
    sheet.show();
    sheet.tabs()->setCurrentWidget(sheet.logsPage());
    VPLMLogs* logs = sheet.logsPage();
    const ServerProps before = Stored();
    QCOMPARE(logs->accessLog()->text(), QString::fromLatin1(before.accessLog));
    testing::Screenshot(&sheet, QStringLiteral("srvmgr-logs"));

    const QString newLog = m_home + QStringLiteral("/logs/access two.log");
    logs->accessLog()->selectAll();
    QTest::keyClicks(logs->accessLog(), newLog);
    QCOMPARE(sheet.modifiedBits(), VPLPropSheet::LogsBit);
    logs->askDebugging = [](QString& debugLog, std::int32_t& mask) {
        debugLog = QStringLiteral("/tmp/debug-elsewhere.log");
        mask = (mask & ~(DebugCgiData | DebugHttp | DebugNetworkIo)) | DebugHttp;
        return true;
    };
    QTest::mouseClick(sheet.findChild<QPushButton*>(QStringLiteral("id1316")), Qt::LeftButton);
    QVERIFY(sheet.Apply());
    QVERIFY(QTest::qWaitFor([&] { return QString::fromLocal8Bit(Stored().accessLog) == newLog; }, WaitMs));
    const ServerProps after = Stored();
    QCOMPARE(QString::fromLatin1(after.debugLog), QStringLiteral("/tmp/debug-elsewhere.log"));
    QCOMPARE(after.debugMask, (before.debugMask & ~(DebugCgiData | DebugNetworkIo)) | DebugHttp);
    QCOMPARE(after.networkTimeOut, before.networkTimeOut);
    QCOMPARE(QString::fromLatin1(after.mimeTypes), QString::fromLatin1(before.mimeTypes));

    // The dialog itself keeps the bits it does not show.
    VDebuggingDialog dialog(QStringLiteral("/tmp/d.log"), 0x0F | DebugCgiData);
    QCOMPARE(dialog.mask(), 0x0F | DebugCgiData);
    dialog.show();
    testing::Screenshot(&dialog, QStringLiteral("dialog-debugging"));
}

void ServerManagerTest::hostnameWarningAnsweredNo() {
    ServerProps props = Stored();
    props.reverseDNS = 0;
    QCOMPARE(RMSetServerProps(&props), RM_OK);
    QVERIFY(QTest::qWaitFor([] { return Stored().reverseDNS == 0; }, WaitMs));
    {
        VPLPropSheet sheet;
        sheet.tabs()->setCurrentWidget(sheet.logsPage());
        VPLMLogs* logs = sheet.logsPage();
        QVERIFY(logs->hostnameWarning());
        int asked = 0;
        logs->askHostnameWarning = [&asked](bool& dontShowAgain) {
            ++asked;
            dontShowAgain = true;
            return false;
        };
        QTest::mouseClick(logs->reverseDns(), Qt::LeftButton);
        QCOMPARE(asked, 1);
        QVERIFY(!logs->reverseDns()->isChecked());
        QVERIFY(!sheet.applyButton()->isEnabled());
        QVERIFY(!logs->hostnameWarning());
    }
    QCOMPARE(ReadSetting("Show Hostname Warning", 1), 0);
    VPLPropSheet next;
    QVERIFY(!next.logsPage()->hostnameWarning());
    WriteSetting("Show Hostname Warning", 1);
    VHostnameWarningDialog warning;
    warning.show();
    testing::Screenshot(&warning, QStringLiteral("dialog-hostname-warning"));
}

void ServerManagerTest::nameTooLongIsNotSaved() {
    const ServerProps before = Stored();
    VPLPropSheet sheet;
    sheet.tabs()->setCurrentWidget(sheet.logsPage());
    sheet.logsPage()->errorLog()->setText(QString(300, QLatin1Char('x')));
    Q_EMIT sheet.logsPage()->modified();
    m_boxes->boxes.clear();
    QVERIFY(!sheet.Apply());
    QCOMPARE(m_boxes->boxes.size(), std::size_t{2});
    QVERIFY(m_boxes->boxes[0].text.contains(QStringLiteral("error log file name")));
    QCOMPARE(m_boxes->boxes[1].text, QStringLiteral("An error occurred while applying changes."));
    QCOMPARE(sheet.modifiedBits(), VPLPropSheet::LogsBit);
    QCOMPARE(sheet.logsPage()->errorLog()->text().size(), 300);
    QTest::qWait(200);
    QCOMPARE(QString::fromLatin1(Stored().errorLog), QString::fromLatin1(before.errorLog));
    m_boxes->boxes.clear();
}

void ServerManagerTest::cancelWithoutChangesClosesAtOnce() {
    VPLPropSheet sheet;
    sheet.show();
    QVERIFY(QTest::qWaitForWindowExposed(&sheet));
    QTest::mouseClick(sheet.findChild<QPushButton*>(QStringLiteral("id57341")), Qt::LeftButton);
    QVERIFY(!sheet.isVisible());
}

QTEST_MAIN(ServerManagerTest)
#include "srvmgr_test.moc"
