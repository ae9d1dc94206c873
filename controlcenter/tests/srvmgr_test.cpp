// The server manager's Control and Logs pages against a real home: each saves only
// its own fields, the shutdown box's sense, the debug bits, the host-name warning,
// a refused save, and the sheet's apply and cancel.
#include "controlcenter/common/ControlIds.h"
#include "controlcenter/common/Settings.h"
#include "controlcenter/frame/MainFrame.h"
#include "controlcenter/common/StringTable.h"
#include "controlcenter/srvmgr/PLMGeneral.h"
#include "controlcenter/srvmgr/PLMLogs.h"
#include "controlcenter/srvmgr/PLMMime.h"
#include "controlcenter/srvmgr/PLPropSheet.h"
#include "controlcenter/tests/GuiTestSupport.h"
#include "controlcenter/view/NotificationRelay.h"
#include "platform/registry/Registry.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTabWidget>
#include <QTest>

#include <cstring>
#include <memory>

using namespace cc;

namespace {

// Limit in milliseconds for a stored change to show up in this process; the polls end earlier when
// it does.
constexpr int WaitMs = 20000;

// Reads the record anew on each call, so it can be polled for a change. The result code is
// dropped: if the read fails, the caller sees whatever the zeroed record then holds, and its
// comparison decides.
ServerProps Stored() {
    ServerProps props{};
    RMGetServerProps(&props);
    return props;
}

}  // namespace

// No server process is started here: the tests work on the registry of one temporary home through
// the gateway and the RM calls. What a test stores stays for those after it, so most compare with
// a record read at their own start instead of fixed values.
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
    void frameOpensOneSheet();
    void mimeChecks_data();
    void mimeChecks();
    void mimeTableEditedAndWrittenBack();

private:
    QString m_home;
    VRegistryGateway m_gateway;
    std::unique_ptr<testing::BoxRecorder> m_boxes;
};

// The environment variable is set and the hives are closed before InitConfig, so that the gateway
// opens its configuration with the temporary home already in place.
void ServerManagerTest::initTestCase() {
    m_home = testing::MakeHome("cc-srvmgr", {testing::FreePort()});
    QVERIFY(!m_home.isEmpty());
    qputenv("PELORIN_HOME", m_home.toLocal8Bit());
    platform::reg::RegCloseHives();
    m_boxes = std::make_unique<testing::BoxRecorder>();
    // The notifications are taken as the view takes them, so this process's queue moves.
    NotificationRelay& relay = NotificationRelay::Instance();
    // Being queued, the handler runs in the event loop. A test therefore sees a stored change only
    // after waiting with qWaitFor or qWait; a plain busy loop would never take the message.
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

// The sheet is opened first and the record changed behind its back afterwards. If Apply wrote back
// everything loaded at opening, the other program's log name and reverseDNS would be lost.
void ServerManagerTest::controlPageSavesOnlyItsFields() {
    VPLPropSheet sheet;
    sheet.show();
    QVERIFY(QTest::qWaitForWindowExposed(&sheet));
    VPLMGeneral* control = sheet.controlPage();
    QCOMPARE(control->networkTimeOut()->value(), Stored().networkTimeOut);
    // Loading the fields must not count as an edit, so Apply starts disabled.
    QVERIFY(!sheet.applyButton()->isEnabled());
    testing::Screenshot(&sheet, QStringLiteral("srvmgr-control"));

    // A changed value alone marks the page: Apply becomes enabled and just the Control page's bit
    // is set.
    control->networkTimeOut()->setValue(17);
    QVERIFY(sheet.applyButton()->isEnabled());
    QCOMPARE(sheet.modifiedBits(), VPLPropSheet::ControlBit);

    // Another program changes the logs meanwhile.
    ServerProps other = Stored();
    std::strcpy(other.accessLog, "/var/log/pelorin/changed-elsewhere.log");
    other.reverseDNS = 1;
    QCOMPARE(RMSetServerProps(&other), RM_OK);
    // The foreign change has to be visible in this process before Apply is clicked, or the test
    // would not show which values the save starts from.
    QVERIFY(QTest::qWaitFor([] { return Stored().reverseDNS == 1; }, WaitMs));

    QTest::mouseClick(sheet.applyButton(), Qt::LeftButton);
    QVERIFY(sheet.isVisible());
    QVERIFY(!sheet.applyButton()->isEnabled());
    // The time-out is the value the page wrote; once it shows, the record is read once and the
    // foreign fields are compared in that copy.
    QVERIFY(QTest::qWaitFor([] { return Stored().networkTimeOut == 17; }, WaitMs));
    const ServerProps after = Stored();
    QCOMPARE(QString::fromLatin1(after.accessLog), QStringLiteral("/var/log/pelorin/changed-elsewhere.log"));
    QCOMPARE(after.reverseDNS, 1);
    QVERIFY(m_boxes->boxes.empty());
}

// The box and the stored field have opposite senses: a ticked "finish requests" is forceExit 0, an
// empty box is forceExit 1.
void ServerManagerTest::finishBoxStoresTheServersSense() {
    QCOMPARE(ForceExitFor(true), 0);
    QCOMPARE(ForceExitFor(false), 1);
    VPLPropSheet sheet;
    VPLMGeneral* control = sheet.controlPage();
    const bool ticked = control->finishRequests()->isChecked();
    QCOMPARE(ticked, Stored().forceExit == 0);
    QTest::mouseClick(control->finishRequests(), Qt::LeftButton);
    QVERIFY(sheet.Apply());
    // The click has reversed the box, so the expected value follows from its earlier state: ticked
    // before means unticked now and forceExit 1. The check thus holds for either starting value.
    QVERIFY(QTest::qWaitFor([&] { return Stored().forceExit == (ticked ? 1 : 0); }, WaitMs));
}

void ServerManagerTest::logsPageSavesItsFieldsAndKeepsOtherDebugBits() {
    VPLPropSheet sheet;
    sheet.show();
    sheet.tabs()->setCurrentWidget(sheet.logsPage());
    VPLMLogs* logs = sheet.logsPage();
    // Reference for what the Logs page must leave alone: the other debug bits, the network
    // time-out and the MIME types name.
    const ServerProps before = Stored();
    QCOMPARE(logs->accessLog()->text(), QString::fromLatin1(before.accessLog));
    testing::Screenshot(&sheet, QStringLiteral("srvmgr-logs"));

    const QString newLog = m_home + QStringLiteral("/logs/access two.log");
    // Selecting the old text makes the typed path replace it instead of being added to it. The
    // path holds a blank, which has to survive the save.
    logs->accessLog()->selectAll();
    QTest::keyClicks(logs->accessLog(), newLog);
    QCOMPARE(sheet.modifiedBits(), VPLPropSheet::LogsBit);
    // Takes the place of the modal debugging dialog, which would block the test. It clears the
    // three debug bits named here and sets DebugHttp again, leaving the rest of the mask as it was
    // handed in; returning true stands for OK.
    logs->askDebugging = [](QString& debugLog, std::int32_t& mask) {
        debugLog = QStringLiteral("/tmp/debug-elsewhere.log");
        mask = (mask & ~(DebugCgiData | DebugHttp | DebugNetworkIo)) | DebugHttp;
        return true;
    };
    // The button is found by its object name, and clicking it is what calls askDebugging.
    QTest::mouseClick(sheet.findChild<QPushButton*>(QStringLiteral("id1316")), Qt::LeftButton);
    QVERIFY(sheet.Apply());
    QVERIFY(QTest::qWaitFor([&] { return QString::fromLocal8Bit(Stored().accessLog) == newLog; }, WaitMs));
    const ServerProps after = Stored();
    QCOMPARE(QString::fromLatin1(after.debugLog), QStringLiteral("/tmp/debug-elsewhere.log"));
    // The expected mask is built from the earlier one: CGI and network bits off, HTTP bit on, and
    // each further bit as before. A save that stored only the three bits would fail here whenever
    // others were set.
    QCOMPARE(after.debugMask, (before.debugMask & ~(DebugCgiData | DebugNetworkIo)) | DebugHttp);
    QCOMPARE(after.networkTimeOut, before.networkTimeOut);
    QCOMPARE(QString::fromLatin1(after.mimeTypes), QString::fromLatin1(before.mimeTypes));

    // The dialog itself keeps the bits it does not show.
    VDebuggingDialog dialog(QStringLiteral("/tmp/d.log"), 0x0F | DebugCgiData);
    // The low four bits go in together with DebugCgiData and must come out unchanged, although the
    // user touched nothing.
    QCOMPARE(dialog.mask(), 0x0F | DebugCgiData);
    dialog.show();
    testing::Screenshot(&dialog, QStringLiteral("dialog-debugging"));
}

void ServerManagerTest::hostnameWarningAnsweredNo() {
    ServerProps props = Stored();
    // Reverse lookup is switched off first, so that the click below turns the box on, which is the
    // change that raises the warning.
    props.reverseDNS = 0;
    QCOMPARE(RMSetServerProps(&props), RM_OK);
    QVERIFY(QTest::qWaitFor([] { return Stored().reverseDNS == 0; }, WaitMs));
    {
        // The sheet lives only in this block. The setting is read after it has gone, and a second
        // sheet then proves that the answer outlasts the first.
        VPLPropSheet sheet;
        sheet.tabs()->setCurrentWidget(sheet.logsPage());
        VPLMLogs* logs = sheet.logsPage();
        QVERIFY(logs->hostnameWarning());
        int asked = 0;
        // Answers No and ticks "don't show again" at once. The counter shows that one click asks
        // one time.
        logs->askHostnameWarning = [&asked](bool& dontShowAgain) {
            ++asked;
            dontShowAgain = true;
            return false;
        };
        QTest::mouseClick(logs->reverseDns(), Qt::LeftButton);
        QCOMPARE(asked, 1);
        // After No the box is empty again and the page counts as unchanged, so Apply stays
        // disabled. The wish not to be warned is kept all the same.
        QVERIFY(!logs->reverseDns()->isChecked());
        QVERIFY(!sheet.applyButton()->isEnabled());
        QVERIFY(!logs->hostnameWarning());
    }
    QCOMPARE(ReadSetting("Show Hostname Warning", 1), 0);
    VPLPropSheet next;
    QVERIFY(!next.logsPage()->hostnameWarning());
    // Puts the warning back on, so that sheets opened later in this home are not affected by the
    // answer given here.
    WriteSetting("Show Hostname Warning", 1);
    VHostnameWarningDialog warning;
    warning.show();
    testing::Screenshot(&warning, QStringLiteral("dialog-hostname-warning"));
}

void ServerManagerTest::nameTooLongIsNotSaved() {
    const ServerProps before = Stored();
    VPLPropSheet sheet;
    sheet.tabs()->setCurrentWidget(sheet.logsPage());
    // A name of 300 characters is refused when saving. It is set directly, and modified is emitted
    // by hand so that the sheet has a changed page to apply.
    sheet.logsPage()->errorLog()->setText(QString(300, QLatin1Char('x')));
    Q_EMIT sheet.logsPage()->modified();
    m_boxes->boxes.clear();
    QVERIFY(!sheet.Apply());
    // Two boxes are expected in this order: the page names the field at fault, then the sheet
    // reports that applying failed.
    QCOMPARE(m_boxes->boxes.size(), std::size_t{2});
    QVERIFY(m_boxes->boxes[0].text.contains(QStringLiteral("error log file name")));
    QCOMPARE(m_boxes->boxes[1].text, QStringLiteral("An error occurred while applying changes."));
    // After the refusal the page stays marked and the long text stays in the field, so the user
    // can shorten it and apply again.
    QCOMPARE(sheet.modifiedBits(), VPLPropSheet::LogsBit);
    QCOMPARE(sheet.logsPage()->errorLog()->text().size(), 300);
    // Gives a change message that should not exist time to arrive. Without the wait, the
    // comparison could pass simply because it came too early.
    QTest::qWait(200);
    QCOMPARE(QString::fromLatin1(Stored().errorLog), QString::fromLatin1(before.errorLog));
    m_boxes->boxes.clear();
}

void ServerManagerTest::cancelWithoutChangesClosesAtOnce() {
    VPLPropSheet sheet;
    sheet.show();
    QVERIFY(QTest::qWaitForWindowExposed(&sheet));
    // With nothing modified the button closes the sheet directly; a question here would stop the
    // test at a modal box.
    QTest::mouseClick(sheet.findChild<QPushButton*>(QStringLiteral("id57341")), Qt::LeftButton);
    QVERIFY(!sheet.isVisible());
}

void ServerManagerTest::frameOpensOneSheet() {
    CCSettings settings;
    VMainFrame frame(settings);
    QCOMPARE(frame.Create(), 0);
    frame.show();
    // The command depends on the factory: it is disabled until one is set and enabled right after,
    // without any further call.
    QVERIFY(!frame.Command(ID_SRVMGR)->isEnabled());
    frame.SetServerManagerFactory([](QWidget* parent, int) -> QWidget* { return new VPLPropSheet(parent); });
    QVERIFY(frame.Command(ID_SRVMGR)->isEnabled());
    frame.Execute(ID_SRVMGR);
    // QPointer turns null when the sheet is deleted. That lets the test wait for the deletion
    // after close(), which may come later from the event loop.
    QPointer<QWidget> sheet = frame.serverManager();
    QVERIFY(sheet);
    QVERIFY(sheet->isVisible());
    QCOMPARE(sheet->windowTitle(), QStringLiteral("Pelorin Manager"));
    QCOMPARE(frame.statusText(), QStringLiteral("The Pelorin manager was successfully opened"));
    frame.Execute(ID_PANEL_PROPERTIES);   // the WebServer pop-up's Properties: the same sheet
    QCOMPARE(frame.serverManager(), sheet.data());
    testing::Screenshot(&frame, QStringLiteral("main-with-server-manager"));
    sheet->close();
    QVERIFY(QTest::qWaitFor([&] { return sheet.isNull(); }, WaitMs));
    QCOMPARE(frame.statusText(), QStringLiteral("The Pelorin Manager has been closed"));
}

// A refusal of 0 means accepted. The stored extension is compared for refused rows too, because
// the check tidies the value in place before it decides.
void ServerManagerTest::mimeChecks_data() {
    QTest::addColumn<int>("dialog");
    QTest::addColumn<QString>("extension");
    QTest::addColumn<QString>("type");
    QTest::addColumn<int>("refusal");
    QTest::addColumn<QString>("storedExtension");
    const int add = int(MimeDialog::Add);
    QTest::newRow("htm gets its dot") << add << QStringLiteral("htm") << QStringLiteral("text/html") << 0 << QStringLiteral(".htm");
    QTest::newRow("trailing blanks go") << add << QStringLiteral(".txt  ") << QStringLiteral("text/plain  ") << 0
                                        << QStringLiteral(".txt");
    // Blanks at the end are cut before the characters are replaced: ".a$b*" becomes ".a b ", and
    // the blank made from the star remains.
    QTest::newRow("dollar and star become blanks") << add << QStringLiteral(".a$b*") << QStringLiteral("text/plain") << 0
                                                   << QStringLiteral(".a b ");
    QTest::newRow("dotted subtype") << add << QStringLiteral(".xls") << QStringLiteral("application/vnd.ms-excel") << 0
                                    << QStringLiteral(".xls");
    QTest::newRow("plus in subtype") << add << QStringLiteral(".svg") << QStringLiteral("image/svg+xml") << 0
                                     << QStringLiteral(".svg");
    // This and the next rows fix the rule for a type: exactly one slash, not first and not last,
    // and no blank inside. The two rows above show that dots and a plus sign are allowed.
    QTest::newRow("two slashes") << add << QStringLiteral(".x") << QStringLiteral("text/html/x") << int{IDS_MIME_BAD_TYPE}
                                 << QStringLiteral(".x");
    QTest::newRow("slash first") << add << QStringLiteral(".x") << QStringLiteral("/html") << int{IDS_MIME_BAD_TYPE}
                                 << QStringLiteral(".x");
    QTest::newRow("slash last") << add << QStringLiteral(".x") << QStringLiteral("text/") << int{IDS_MIME_BAD_TYPE}
                                << QStringLiteral(".x");
    QTest::newRow("blank inside") << add << QStringLiteral(".x") << QStringLiteral("text/ht ml") << int{IDS_MIME_BAD_TYPE}
                                  << QStringLiteral(".x");
    QTest::newRow("no slash") << add << QStringLiteral(".x") << QStringLiteral("texthtml") << int{IDS_MIME_BAD_TYPE}
                              << QStringLiteral(".x");
    // Two blanks are cut to nothing, and no dot is put before an empty extension, so the result is
    // an empty string and not ".".
    QTest::newRow("no extension") << add << QStringLiteral("  ") << QStringLiteral("text/html") << int{IDS_MIME_NO_EXTENSION}
                                  << QString();
    QTest::newRow("no type") << add << QStringLiteral(".x") << QString() << int{IDS_MIME_NO_TYPE} << QStringLiteral(".x");
    // A tab is not turned into a blank like the dollar sign; it is refused, and the text is left
    // as typed.
    QTest::newRow("tab in extension") << add << QStringLiteral(".a\tb") << QStringLiteral("text/plain")
                                      << int{IDS_MIME_BAD_EXTENSION} << QStringLiteral(".a\tb");
    // The default entry applies without an extension, so the same empty field that is refused for
    // Add is accepted here.
    QTest::newRow("default needs no extension") << int(MimeDialog::EditDefault) << QString() << QStringLiteral("text/plain") << 0
                                                << QString();
}

void ServerManagerTest::mimeChecks() {
    QFETCH(int, dialog);
    QFETCH(QString, extension);
    QFETCH(QString, type);
    QFETCH(int, refusal);
    QFETCH(QString, storedExtension);
    MimeValues values{extension, type, QString()};
    // CheckMimeValues changes its argument, which is why the extension is compared after the call.
    QCOMPARE(CheckMimeValues(values, MimeDialog(dialog)), refusal);
    QCOMPARE(values.extension, storedExtension);
}

void ServerManagerTest::mimeTableEditedAndWrittenBack() {
    std::vector<MimeTypeEntry> before;
    QCOMPARE(m_gateway.GetMimeList(before), 0);
    QVERIFY(!before.empty());
    VPLPropSheet sheet;
    sheet.show();
    sheet.tabs()->setCurrentWidget(sheet.mimePage());
    VPLMMime* mime = sheet.mimePage();
    // The page shows one row more than the stored list: the <Default> row, which is no part of the
    // list, cannot be deleted and stays first however the table is sorted.
    QCOMPARE(mime->rows().size(), before.size() + 1);
    QCOMPARE(mime->rows()[0].values.extension, QStringLiteral("<Default>"));
    QVERIFY(!mime->rows()[0].removable);
    QVERIFY(!mime->DeleteRow(0));
    mime->SortBy(1);
    QCOMPARE(mime->rows()[0].values.extension, QStringLiteral("<Default>"));
    testing::Screenshot(&sheet, QStringLiteral("srvmgr-mime"));

    // Through the Add dialog: htm typed, .htm stored; the same pair again is refused.
    mime->runDialog = [&](VMimeTypeDialog& dialog) {
        dialog.show();
        dialog.extension()->setText(QStringLiteral("zqx"));
        dialog.mimeType()->setCurrentText(QStringLiteral("image/svg+xml"));
        testing::Screenshot(&dialog, QStringLiteral("dialog-add-mime-type"));
        dialog.OnAccept();
    };
    QTest::mouseClick(sheet.findChild<QPushButton*>(QStringLiteral("id1286")), Qt::LeftButton);
    QCOMPARE(sheet.modifiedBits(), VPLPropSheet::MimeBit);
    // Only the pair of extension and type must be unique: the same pair is refused, while the same
    // extension with another type is taken on the next line.
    QCOMPARE(mime->AddRow({QStringLiteral(".zqx"), QStringLiteral("image/svg+xml"), QString()}), int{IDS_CC_MIME_DUPLICATE});
    QCOMPARE(mime->AddRow({QStringLiteral(".zqx"), QStringLiteral("text/plain"), QString()}), 0);
    QVERIFY(sheet.Apply());

    // As the registry manager reads the table now: the lines kept in their order of
    // lookup, the new ones first, and the server's lookups answer with them.
    std::vector<MimeTypeEntry> after;
    QVERIFY(QTest::qWaitFor([&] { return m_gateway.GetMimeList(after) == 0 && after.size() == before.size() + 2; }, WaitMs));
    // The entry added last comes first: text/plain at 0, image/svg+xml at 1.
    QCOMPARE(QString::fromLatin1(after[0].extension), QStringLiteral(".zqx"));
    QCOMPARE(QString::fromLatin1(after[0].mimeType), QStringLiteral("text/plain"));
    QCOMPARE(QString::fromLatin1(after[1].mimeType), QStringLiteral("image/svg+xml"));
    // The old entries follow in their old order, moved by the two new ones: before[0] is now
    // after[2].
    for (std::size_t i = 0; i < before.size(); ++i) {
        QCOMPARE(QString::fromLatin1(after[i + 2].extension), QString::fromLatin1(before[i].extension));
        QCOMPARE(QString::fromLatin1(after[i + 2].mimeType), QString::fromLatin1(before[i].mimeType));
    }
    char type[256] = {};
    char encoding[256] = {};
    // Two entries share the extension, and the lookup answers with the first in the table. This is
    // why the order written back matters.
    QCOMPARE(RMGetExtMIMEType(".zqx", type, encoding), RM_OK);
    QCOMPARE(QString::fromLatin1(type), QStringLiteral("text/plain"));
}

QTEST_MAIN(ServerManagerTest)
#include "srvmgr_test.moc"
