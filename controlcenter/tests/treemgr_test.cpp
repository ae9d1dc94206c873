// The document tree manager against a real home: the host entries, the General page's
// load and save of its own record, a foreign HostIP, New with its values for a new
// tree, the delete refusals, the root-change and pending-changes questions, a refused
// save, the directory dialog and the frame's commands.
#include "controlcenter/common/ControlIds.h"
#include "controlcenter/common/Settings.h"
#include "controlcenter/common/StringTable.h"
#include "controlcenter/frame/MainFrame.h"
#include "controlcenter/tests/GuiTestSupport.h"
#include "controlcenter/treemgr/DirectoryDialog.h"
#include "controlcenter/treemgr/DocGeneralPage.h"
#include "controlcenter/treemgr/DocTreePropSheet.h"
#include "controlcenter/treemgr/NewTreeDialog.h"
#include "controlcenter/view/MCVue.h"
#include "controlcenter/view/NotificationRelay.h"
#include "controlcenter/view/TreePanel.h"
#include "platform/registry/Registry.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSpinBox>
#include <QStorageInfo>
#include <QTabWidget>
#include <QTableView>
#include <QTest>

#include <cstring>
#include <functional>
#include <map>
#include <memory>

using namespace cc;

namespace {

// Limit in milliseconds for each wait on a stored change or a window; a condition met earlier ends
// the wait.
constexpr int WaitMs = 20000;

// A computer called cc-test-host with the two loopback addresses 127.0.0.1 (named
// localhost) and 127.0.0.2 (without a name).
HostLookups TwoAddresses() {
    HostLookups lookups;
    lookups.hostName = [] { return QStringLiteral("cc-test-host"); };
    lookups.addresses = [](const QString&) -> std::optional<std::vector<QString>> {
        return std::vector<QString>{QStringLiteral("127.0.0.1"), QStringLiteral("127.0.0.2")};
    };
    lookups.nameOf = [](const QString& ip) -> std::optional<QString> {
        if (ip == QStringLiteral("127.0.0.1")) return QStringLiteral("localhost");
        return std::nullopt;
    };
    return lookups;
}

// Reads the record anew on each call and drops the result code, so a caller that must tell a
// deleted tree from an empty record has to call RMGetTreeProps itself.
TreeProps Stored(std::int32_t tree) {
    TreeProps props{};
    RMGetTreeProps(tree, &props);
    return props;
}

// Decodes with the local 8-bit encoding, the counterpart of toLocal8Bit in CreateTree, so that
// paths compare equal after the round trip.
QString Text(const char* field) { return QString::fromLocal8Bit(field); }

// Waits until this process's cache shows the tree's record passing check.
bool WaitStored(std::int32_t tree, const std::function<bool(const TreeProps&)>& check) {
    // qWaitFor runs the event loop between the checks, and that is what lets the queued
    // notification handler take the change messages. Sleeping in a plain loop would leave the
    // cache as it was.
    return QTest::qWaitFor([&] { return check(Stored(tree)); }, WaitMs);
}

// The status is read by a call of its own and is not a field of TreeProps, so it has to be polled
// separately after a change.
std::int32_t Status(std::int32_t tree) {
    std::int32_t status = 0;
    RMGetServerStatus(tree, &status);
    return status;
}

// Room for 64 numbers; only the count the call reports is copied out. If the call fails and leaves
// the count at 0, the result is an empty list.
std::vector<std::int32_t> TreeNumbers() {
    std::int32_t numbers[64] = {};
    std::int32_t count = 0;
    RMGetTreeList(64, numbers, &count);
    return {numbers, numbers + count};
}

}  // namespace

// All tests share one home, with two trees at the start, and run in the order declared. Most
// create a tree of their own and delete it at the end, while some use tree 1 or 2 directly. The
// later ones remove trees, so moving a slot can take away what another relies on.
class TreeManagerTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void hostEntries_data();
    void hostEntries();
    void firstUnsavedSetting_data();
    void firstUnsavedSetting();
    void newTreeChecks_data();
    void newTreeChecks();
    void opensOnTheGivenTreeWithEveryPage();
    void generalPageSavesItsRecordAndNothingElse();
    void foreignHostAndUnknownPriorityMarkThePage();
    void newTreeIsWrittenAtOnceWithItsDefaults();
    void rootChangeQuestion();
    void invalidRootKeepsTheSheet();
    void pendingChangesQuestion();
    void refusedSaveKeepsTheFieldsAndSaysSo();
    void deleteRefusesActiveAndLastTrees();
    void keepOpenBitsAreKept();
    void directoryDialogShowsMountedFileSystems();
    void frameOpensTheSheet();
    void withoutTreesTheSheetDoesNotOpen();   // last: it deletes every tree

private:
    std::int32_t CreateTree(const QString& name);
    QString BoxTexts() const;

    QString m_home;
    // An existing directory outside the sites' own, used as document root for the trees created
    // here.
    QString m_otherRoot;
    VRegistryGateway m_gateway;
    // Collects the message boxes so that none blocks the test; init() empties the list before each
    // test, and a test that expects a box counts them.
    std::unique_ptr<testing::BoxRecorder> m_boxes;
};

// The home gets two neighbouring ports and so two trees. The variable is set and the hives are
// closed before InitConfig, so that the configuration is opened with this home in place.
void TreeManagerTest::initTestCase() {
    const int port = testing::FreePort();
    m_home = testing::MakeHome("cc-treemgr", {port, port + 1});
    QVERIFY(!m_home.isEmpty());
    m_otherRoot = m_home + QStringLiteral("/other root");
    QVERIFY(QDir().mkpath(m_otherRoot));
    qputenv("PELORIN_HOME", m_home.toLocal8Bit());
    platform::reg::RegCloseHives();
    m_boxes = std::make_unique<testing::BoxRecorder>();
    // The notifications are taken as the view takes them, so this process's queue moves.
    NotificationRelay& relay = NotificationRelay::Instance();
    // Queued, so it runs only while a test is in the event loop. It fetches one message for each
    // one counted by Take(), which keeps this process's cache up to date.
    connect(&relay, &NotificationRelay::notified, this, [&relay] {
        for (int waiting = relay.Take(); waiting > 0; --waiting) {
            ControlMessage message{};
            RMGetMessage(&message);
        }
    }, Qt::QueuedConnection);
    QCOMPARE(m_gateway.InitConfig(false, &NotificationRelay::Callback), 0);
}

void TreeManagerTest::cleanupTestCase() {
    m_boxes.reset();
    m_gateway.TermConfig();
}

// Qt Test calls this before each test function and each data row, so boxes left by one test are
// not counted in the next.
void TreeManagerTest::init() { m_boxes->boxes.clear(); }

// What the recorded boxes said, for a failure's message.
QString TreeManagerTest::BoxTexts() const {
    QStringList texts;
    for (const MessageBoxRequest& box : m_boxes->boxes) texts << box.text;
    return texts.join(QStringLiteral(" | "));
}

// A tree made directly, with a record as the sheet would write it.
std::int32_t TreeManagerTest::CreateTree(const QString& name) {
    // Works in two steps: RMCreateTree gives the number from name and root, then RMSetTreeProps
    // writes the remaining fields. Fields not set here stay 0 or empty, for example priority and
    // administrator.
    TreeProps props{};
    std::strcpy(props.treeName, name.toLocal8Bit().constData());
    std::strcpy(props.documentRoot, m_otherRoot.toLocal8Bit().constData());
    std::int32_t number = 0;
    // Each failure is reported as 0, which is why callers check for a number above 0.
    if (RMCreateTree(&props, &number) != RM_OK) return 0;
    props.port = 8088;
    props.maxConnections = 5;
    props.autoStart = RM_STATUS_STOPPED;
    std::strcpy(props.hostIP, "127.0.0.1");
    std::strcpy(props.serverHost, "localhost");
    if (RMSetTreeProps(number, &props) != RM_OK) return 0;
    // This process's cache takes the change from its queue.
    if (!QTest::qWaitFor([number] { return Stored(number).port == 8088; }, WaitMs)) return 0;
    return number;
}

// An expected entry is written as name=ip|label. The rows cover one address, several, a failed
// reverse lookup and a host name without addresses.
void TreeManagerTest::hostEntries_data() {
    QTest::addColumn<QStringList>("addresses");   // empty: the host name does not resolve
    QTest::addColumn<QStringList>("named");       // addresses whose reverse lookup succeeds
    QTest::addColumn<QStringList>("expected");    // name=ip|label per entry
    // With a single address there is no "All local hostnames" entry, since it would mean the same
    // as the only one.
    QTest::newRow("one address") << QStringList{QStringLiteral("127.0.0.1")} << QStringList{QStringLiteral("127.0.0.1")}
                                 << QStringList{QStringLiteral("name-127.0.0.1=127.0.0.1|name-127.0.0.1")};
    QTest::newRow("two addresses and every one")
        << QStringList{QStringLiteral("127.0.0.1"), QStringLiteral("127.0.0.2")}
        << QStringList{QStringLiteral("127.0.0.1"), QStringLiteral("127.0.0.2")}
        << QStringList{QStringLiteral("name-127.0.0.1=127.0.0.1|name-127.0.0.1"),
                       QStringLiteral("name-127.0.0.2=127.0.0.2|name-127.0.0.2"),
                       QStringLiteral("name-127.0.0.1=0.0.0.0|All local hostnames")};
    QTest::newRow("first failed lookup names the rest by address")
        << QStringList{QStringLiteral("127.0.0.1"), QStringLiteral("127.0.0.2"), QStringLiteral("127.0.0.3")}
        << QStringList{QStringLiteral("127.0.0.1"), QStringLiteral("127.0.0.3")}
        << QStringList{QStringLiteral("name-127.0.0.1=127.0.0.1|name-127.0.0.1"),
                       QStringLiteral("127.0.0.2=127.0.0.2|127.0.0.2"), QStringLiteral("127.0.0.3=127.0.0.3|127.0.0.3"),
                       QStringLiteral("name-127.0.0.1=0.0.0.0|All local hostnames")};
    QTest::newRow("host name that does not resolve") << QStringList{} << QStringList{}
                                                     << QStringList{QStringLiteral("cc-test-host=127.0.0.1|cc-test-host")};
}

void TreeManagerTest::hostEntries() {
    QFETCH(QStringList, addresses);
    QFETCH(QStringList, named);
    QFETCH(QStringList, expected);
    HostLookups lookups;
    lookups.hostName = [] { return QStringLiteral("cc-test-host"); };
    // Only the test host's own name resolves. An empty column is returned as a failed lookup and
    // not as a list without elements.
    lookups.addresses = [&](const QString& name) -> std::optional<std::vector<QString>> {
        if (name != QStringLiteral("cc-test-host") || addresses.isEmpty()) return std::nullopt;
        return std::vector<QString>(addresses.begin(), addresses.end());
    };
    lookups.nameOf = [&](const QString& ip) -> std::optional<QString> {
        if (!named.contains(ip)) return std::nullopt;
        return QStringLiteral("name-") + ip;
    };
    const std::vector<HostEntry> entries = BuildHostEntries(lookups);
    QStringList got;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        // The label depends on the position in the list, so the entire vector and the index are
        // passed.
        got << entries[i].name + QLatin1Char('=') + entries[i].ip + QLatin1Char('|') + HostEntryLabel(entries, i);
    }
    QCOMPARE(got, expected);
}

// An empty name means that the whole record was stored as wanted.
void TreeManagerTest::firstUnsavedSetting_data() {
    QTest::addColumn<QString>("differs");   // the field stored otherwise than wanted
    QTest::addColumn<QString>("named");
    QTest::newRow("all written") << QString() << QString();
    QTest::newRow("stopped at the port") << QStringLiteral("port") << QStringLiteral("Port");
    QTest::newRow("stopped at the administrator") << QStringLiteral("admin") << QStringLiteral("Admin E-Mail address");
    QTest::newRow("stopped at the name") << QStringLiteral("name") << QStringLiteral("Document tree name");
    QTest::newRow("stopped at the address") << QStringLiteral("ip") << QStringLiteral("Host address");
}

void TreeManagerTest::firstUnsavedSetting() {
    QFETCH(QString, differs);
    QFETCH(QString, named);
    TreeProps wanted{};
    wanted.port = 8080;
    std::strcpy(wanted.treeAdmin, "a@example.test");
    std::strcpy(wanted.treeName, "Tree");
    std::strcpy(wanted.hostIP, "127.0.0.1");
    TreeProps stored = wanted;
    // What a write that stopped at the field leaves: that field and all after it old.
    if (differs == QStringLiteral("port")) {
        stored.port = 80;
        stored.treeName[0] = '\0';
    }
    if (differs == QStringLiteral("admin")) std::strcpy(stored.treeAdmin, "old@example.test");
    if (differs == QStringLiteral("name")) std::strcpy(stored.treeName, "Old");
    if (differs == QStringLiteral("ip")) std::strcpy(stored.hostIP, "127.0.0.2");
    // The stored record comes first and the wanted one second; the answer is the label shown to
    // the user, not the field's name.
    QCOMPARE(FirstUnsavedSetting(stored, wanted), named);
}

void TreeManagerTest::newTreeChecks_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("root");
    QTest::addColumn<int>("refusal");
    // Rows are built after initTestCase, so the variable already holds the temporary home, a
    // directory that surely exists.
    const QString home = qEnvironmentVariable("PELORIN_HOME");
    QTest::newRow("taken") << QStringLiteral("new one") << home << 0;
    QTest::newRow("no name") << QString() << home << int{IDS_TREE_NAME_MISSING};
    QTest::newRow("name in the list") << QStringLiteral("Existing") << home << int{IDS_TREE_NAME_TAKEN};
    // Names differing only in case are two names: "existing" is accepted beside "Existing".
    QTest::newRow("the list compares exactly") << QStringLiteral("existing") << home << 0;
    QTest::newRow("no root") << QStringLiteral("new one") << QString() << int{IDS_TREE_ROOT_INVALID};
    QTest::newRow("root missing") << QStringLiteral("new one") << home + QStringLiteral("/no such dir")
                                  << int{IDS_TREE_ROOT_INVALID};
    // The path exists but is a file, which shows that being there is not enough for a document
    // root.
    QTest::newRow("root is a file") << QStringLiteral("new one") << home + QStringLiteral("/config/machine.hive")
                                    << int{IDS_TREE_ROOT_INVALID};
}

void TreeManagerTest::newTreeChecks() {
    QFETCH(QString, name);
    QFETCH(QString, root);
    QFETCH(int, refusal);
    // The third argument is the list of names already taken; 0 stands for no refusal, otherwise
    // the result is the number of the message text.
    QCOMPARE(CheckNewTree(name, root, {QStringLiteral("Existing")}), refusal);
}

void TreeManagerTest::opensOnTheGivenTreeWithEveryPage() {
    // The second argument is the number of the tree to open on. The lookups are passed in, so the
    // host box does not depend on the machine's network.
    VDocTreePropSheet sheet(nullptr, 2, TwoAddresses());
    QVERIFY(sheet.loaded());
    sheet.show();
    QVERIFY(QTest::qWaitForWindowExposed(&sheet));
    QCOMPARE(sheet.editedTree(), 2);
    const TreeProps stored = Stored(2);
    QCOMPARE(sheet.windowTitle(), QStringLiteral("Document Tree Management - ") + Text(stored.treeName));
    // The list must hold one line for each tree in the registry, with the opened tree as the
    // current line.
    QCOMPARE(sheet.treeList()->count(), int(TreeNumbers().size()));
    QCOMPARE(sheet.treeList()->currentItem()->text(), Text(stored.treeName));
    QVERIFY(sheet.deleteButton()->isEnabled());
    // Filling the fields from the record must not mark the page as changed.
    QVERIFY(!sheet.applyButton()->isEnabled());
    VDocGeneralPage* general = sheet.generalPage();
    QCOMPARE(general->rootEdit()->text(), Text(stored.documentRoot));
    QCOMPARE(general->portBox()->value(), stored.port);
    QCOMPARE(general->hostBox()->count(), 3);
    QCOMPARE(general->hostBox()->itemText(2), QStringLiteral("All local hostnames"));
    QCOMPARE(general->hostBox()->currentText(), QStringLiteral("localhost"));
    QVERIFY2(m_boxes->boxes.empty(), qPrintable(BoxTexts()));
    testing::Screenshot(&sheet, QStringLiteral("treemgr-general"));
    const QStringList tabs = {QStringLiteral("General"), QStringLiteral("Dir. List"), QStringLiteral("Aliases"),
                              QStringLiteral("Users"), QStringLiteral("Security")};
    QCOMPARE(sheet.tabs()->count(), int(tabs.size()));
    for (int index = 0; index < sheet.tabs()->count(); ++index) QCOMPARE(sheet.tabs()->tabText(index), tabs[index]);
    // The first name is empty because the General page was already pictured above; the loop
    // therefore starts at 1.
    const QStringList shots = {QString(), QStringLiteral("treemgr-dirlist"), QStringLiteral("treemgr-aliases"),
                               QStringLiteral("treemgr-users"), QStringLiteral("treemgr-security")};
    for (int index = 1; index < sheet.tabs()->count(); ++index) {
        sheet.tabs()->setCurrentIndex(index);
        QCOMPARE(sheet.tabs()->currentIndex(), index);
        testing::Screenshot(&sheet, shots[index]);
    }
    sheet.tabs()->setCurrentIndex(0);
    // Showing each page in turn must leave the sheet unmodified, otherwise a mere look would lead
    // to a save or a question.
    QCOMPARE(sheet.modifiedBits(), 0);
    // A tree number the list does not hold edits the first entry.
    VDocTreePropSheet other(nullptr, 999, TwoAddresses());
    // The tree's number is kept in the list item under Qt::UserRole. With 999 not in the list, the
    // sheet edits the tree of item 0.
    QCOMPARE(other.editedTree(), other.treeList()->item(0)->data(Qt::UserRole).toInt());
    VTreeProgressDialog progress;
    progress.show();
    testing::Screenshot(&progress, QStringLiteral("dialog-tree-progress"));
}

void TreeManagerTest::generalPageSavesItsRecordAndNothingElse() {
    const std::int32_t tree = CreateTree(QStringLiteral("saved fields"));
    QVERIFY(tree > 0);
    // A copy of tree 1, compared byte for byte after the save to show that the sheet wrote to its
    // own tree only.
    const TreeProps neighbour = Stored(1);
    std::int32_t statusBefore = Status(tree);
    VDocTreePropSheet sheet(nullptr, tree, TwoAddresses());
    sheet.show();
    VDocGeneralPage* general = sheet.generalPage();
    // Answers a possible root question with Yes, so that no modal box can stop the test.
    general->askRootChange = [] { return true; };
    QTest::keyClicks(general->adminEdit(), QStringLiteral("webmaster@example.test"));
    QCOMPARE(sheet.modifiedBits(), VDocTreePropSheet::GeneralBit);
    general->portBox()->setValue(9099);
    general->connectionsBox()->setValue(77);
    // The position in the box is not the stored value: the first entry, Highest, is stored as 2,
    // as checked below.
    general->priorityBox()->setCurrentIndex(0);   // Highest
    // CreateTree stored the tree as stopped at start and without physical paths, so one click each
    // turns both boxes on.
    QTest::mouseClick(general->autoStartBox(), Qt::LeftButton);
    QTest::mouseClick(general->physicalPathBox(), Qt::LeftButton);
    general->hostBox()->setCurrentIndex(2);       // All local hostnames
    general->nameEdit()->setText(QStringLiteral("renamed tree"));
    QTest::mouseClick(sheet.applyButton(), Qt::LeftButton);
    QVERIFY2(m_boxes->boxes.empty(), qPrintable(BoxTexts()));
    // After a successful save the page's bit is cleared and Apply is disabled again.
    QCOMPARE(sheet.modifiedBits(), 0);
    QVERIFY(!sheet.applyButton()->isEnabled());
    QVERIFY(sheet.progressShown() >= 1);

    QVERIFY(WaitStored(tree, [](const TreeProps& p) { return Text(p.hostIP) == QStringLiteral("0.0.0.0"); }));
    const TreeProps after = Stored(tree);
    QCOMPARE(Text(after.treeAdmin), QStringLiteral("webmaster@example.test"));
    QCOMPARE(after.port, 9099);
    QCOMPARE(after.maxConnections, 77);
    QCOMPARE(after.priority, 2);
    QCOMPARE(after.autoStart, RM_STATUS_RUNNING);
    QCOMPARE(after.physicalPathOnError, 1);
    QCOMPARE(Text(after.hostIP), QStringLiteral("0.0.0.0"));
    QCOMPARE(Text(after.serverHost), QStringLiteral("localhost"));
    QCOMPARE(Text(after.treeName), QStringLiteral("renamed tree"));
    QCOMPARE(Text(after.documentRoot), m_otherRoot);
    // The status is not the page's, and no other tree is touched.
    QCOMPARE(Status(tree), statusBefore);
    const TreeProps neighbourAfter = Stored(1);
    // Comparing the whole record catches a change in any field, without naming each one.
    QCOMPARE(std::memcmp(&neighbour, &neighbourAfter, sizeof neighbour), 0);
    // The list and the title follow the new name.
    QCOMPARE(sheet.treeList()->currentItem()->text(), QStringLiteral("renamed tree"));
    QVERIFY(sheet.windowTitle().endsWith(QStringLiteral(" - renamed tree")));

    // Read back by a sheet of its own, every field as saved.
    VDocTreePropSheet again(nullptr, tree, TwoAddresses());
    VDocGeneralPage* loaded = again.generalPage();
    QCOMPARE(loaded->adminEdit()->text(), QStringLiteral("webmaster@example.test"));
    QCOMPARE(loaded->portBox()->value(), 9099);
    QCOMPARE(loaded->connectionsBox()->value(), 77);
    QCOMPARE(loaded->priorityBox()->currentText(), QStringLiteral("Highest"));
    QVERIFY(loaded->autoStartBox()->isChecked());
    QVERIFY(loaded->physicalPathBox()->isChecked());
    QCOMPARE(loaded->hostBox()->currentIndex(), 2);
    QCOMPARE(again.modifiedBits(), 0);
    QVERIFY2(m_boxes->boxes.empty(), qPrintable(BoxTexts()));
    // Removes the tree, so that tests which count trees or use the first entry find the list as
    // before.
    QCOMPARE(RMDeleteTree(tree), RM_OK);
}

// Stores a host address the computer does not have and a priority the box does not offer. The page
// then has to show something else than what is stored.
void TreeManagerTest::foreignHostAndUnknownPriorityMarkThePage() {
    const std::int32_t tree = CreateTree(QStringLiteral("foreign host"));
    QVERIFY(tree > 0);
    TreeProps props = Stored(tree);
    std::strcpy(props.hostIP, "10.1.2.3");   // a value only: nothing is sent there
    std::strcpy(props.serverHost, "elsewhere");
    props.priority = 7;
    QCOMPARE(RMSetTreeProps(tree, &props), RM_OK);
    // The values reach the cache one change message each: wait for all three.
    QVERIFY(WaitStored(tree, [](const TreeProps& p) {
        return p.priority == 7 && Text(p.hostIP) == QStringLiteral("10.1.2.3") &&
               Text(p.serverHost) == QStringLiteral("elsewhere");
    }));
    VDocTreePropSheet sheet(nullptr, tree, TwoAddresses());
    // The warning appears while the sheet is being built, before it is shown, and one time only.
    QCOMPARE(m_boxes->boxes.size(), std::size_t{1});
    QCOMPARE(m_boxes->boxes[0].text, QStringLiteral("The host name in the Registry is different from the local host name."));
    QCOMPARE(m_boxes->boxes[0].icon, QMessageBox::Warning);
    QCOMPARE(m_boxes->boxes[0].caption, QStringLiteral("Document Tree Management"));
    testing::BoxRecorder::SaveBox(m_boxes->boxes[0], QStringLiteral("box-265-host-different"));
    // Both values fall back: the host to the first entry, the priority to Normal.
    QCOMPARE(sheet.generalPage()->hostBox()->currentIndex(), 0);
    QCOMPARE(sheet.generalPage()->priorityBox()->currentText(), QStringLiteral("Normal"));
    // The page now shows values that differ from the registry, so it counts as changed without any
    // input, and Apply can store them.
    QCOMPARE(sheet.modifiedBits(), VDocTreePropSheet::GeneralBit);
    QVERIFY(sheet.applyButton()->isEnabled());
    QVERIFY(sheet.Apply());
    QVERIFY(WaitStored(tree, [](const TreeProps& p) { return Text(p.hostIP) == QStringLiteral("127.0.0.1"); }));
    // Normal is stored as 0, which replaces the 7 written above.
    QCOMPARE(Stored(tree).priority, 0);
    QCOMPARE(RMDeleteTree(tree), RM_OK);
}

void TreeManagerTest::newTreeIsWrittenAtOnceWithItsDefaults() {
    VDocTreePropSheet sheet(nullptr, -1, TwoAddresses());
    sheet.show();
    const std::vector<std::int32_t> before = TreeNumbers();
    // The count so far, so that the progress dialog for this one creation can be told from earlier
    // ones.
    const int shown = sheet.progressShown();
    // Plays the user: types name and root, takes a picture and accepts. The returned value tells
    // the sheet whether to create the tree.
    sheet.runNewDialog = [&](VNewTreeDialog& dialog) {
        dialog.show();
        QTest::keyClicks(dialog.nameEdit(), QStringLiteral("Brand new"));
        QTest::keyClicks(dialog.rootEdit(), m_otherRoot);
        testing::Screenshot(&dialog, QStringLiteral("dialog-new-tree"));
        dialog.OnAccept();
        return dialog.result() == QDialog::Accepted;
    };
    QTest::mouseClick(sheet.newButton(), Qt::LeftButton);
    // A refusal by the dialog or a failed write would have raised a box, and its text is then
    // printed.
    QVERIFY2(m_boxes->boxes.empty(), qPrintable(BoxTexts()));
    const std::vector<std::int32_t> after = TreeNumbers();
    QCOMPARE(after.size(), before.size() + 1);
    const std::int32_t tree = sheet.editedTree();
    // The edited tree must be missing from the list before and present in the list after; together
    // with the size this proves that it is the one created.
    QVERIFY(std::find(before.begin(), before.end(), tree) == before.end());
    QVERIFY(std::find(after.begin(), after.end(), tree) != after.end());
    // The new tree is stored without Apply being clicked. The address is empty until that write
    // arrives, so the wait cannot end too early on an old value.
    QVERIFY(WaitStored(tree, [](const TreeProps& p) { return Text(p.hostIP) == QStringLiteral("127.0.0.1"); }));
    const TreeProps stored = Stored(tree);
    QCOMPARE(Text(stored.treeName), QStringLiteral("Brand new"));
    QCOMPARE(Text(stored.documentRoot), m_otherRoot);
    QCOMPARE(Text(stored.treeAdmin), QString());
    QCOMPARE(stored.port, 80);
    QCOMPARE(stored.maxConnections, 50);
    QCOMPARE(stored.priority, 0);
    QCOMPARE(stored.autoStart, RM_STATUS_STOPPED);
    QCOMPARE(stored.physicalPathOnError, 0);
    QCOMPARE(Text(stored.hostIP), QStringLiteral("127.0.0.1"));   // the first host entry
    QCOMPARE(Text(stored.serverHost), QStringLiteral("localhost"));
    QCOMPARE(Status(tree), RM_STATUS_STOPPED);
    // The Dir. List page's values for a new tree, which the server reads for every request.
    DirListProps listing{};
    // The directory listing has a record of its own, which may arrive later than the tree's, so it
    // is waited for separately.
    QVERIFY(QTest::qWaitFor([&] { return RMGetDirListProps(tree, &listing) == RM_OK; }, WaitMs));
    QCOMPARE(Text(listing.directoryIndex), QStringLiteral("index.html"));
    QCOMPARE(listing.allowDirLists, 0);
    QCOMPARE(Text(listing.indexHeader), QStringLiteral("header.html"));
    QCOMPARE(Text(listing.indexFooter), QStringLiteral("footer.html"));
    // The four flags are added up; with each of them 1 the sum is 4, and a single missing one
    // makes it 3.
    QCOMPARE(listing.includeIcons + listing.iconsSelectable + listing.showDescs + listing.titlesFromHTML, 4);
    char iconDirectory[256] = {};
    QCOMPARE(RMGetDefIconDir(iconDirectory), RM_OK);
    // The icon directory is compared with the registry's default, not with a fixed path, because
    // it depends on the home.
    QCOMPARE(Text(listing.iconsDirectory), Text(iconDirectory));
    // Each entry's values are written and announced one at a time, so the rows are polled
    // until they are whole, not only until all four are there.
    const QStringList expectedRows{QStringLiteral("<Default File> 1 /icons/PLAIN.GIF"), QStringLiteral("<Parent Dir> 1 /icons/BACK.GIF"),
                                   QStringLiteral("<Sub Dir> 1 /icons/MENU.GIF"), QStringLiteral("<Title Spacer> 0 /icons/DBLANK.GIF")};
    QStringList rows;
    // On a time-out the comparison below shows the rows as they last were.
    static_cast<void>(QTest::qWaitFor([&] {
        // Up to eight default entries are read into a zeroed array, although four are expected, so
        // a surplus one would show up in the comparison.
        FormatOpts defaults[8] = {};
        std::int32_t defaultCount = 0;
        if (RMGetDefFormatOptsList(tree, 8, defaults, &defaultCount) != RM_OK) return false;
        rows.clear();
        for (int i = 0; i < defaultCount; ++i) {
            rows << QStringLiteral("%1 %2 %3").arg(Text(defaults[i].name)).arg(defaults[i].visible).arg(Text(defaults[i].icon));
        }
        // Sorting makes the check independent of the order in which the entries are returned; the
        // expected list is already in sorted order.
        rows.sort();
        return rows == expectedRows;
    }, WaitMs));
    QCOMPARE(rows, expectedRows);
    QCOMPARE(sheet.modifiedBits(), 0);
    // Creating the tree showed the progress dialog exactly once more.
    QCOMPARE(sheet.progressShown(), shown + 1);
    QCOMPARE(sheet.treeList()->currentItem()->text(), QStringLiteral("Brand new"));
    QCOMPARE(sheet.generalPage()->portBox()->value(), 80);
    QVERIFY(sheet.deleteButton()->isEnabled());
    testing::Screenshot(&sheet, QStringLiteral("treemgr-new-tree"));

    // The same name again is refused by the dialog and nothing is created.
    sheet.runNewDialog = [&](VNewTreeDialog& dialog) {
        dialog.nameEdit()->setText(QStringLiteral("Brand new"));
        dialog.rootEdit()->setText(m_otherRoot);
        dialog.OnAccept();
        return dialog.result() == QDialog::Accepted;
    };
    QTest::mouseClick(sheet.newButton(), Qt::LeftButton);
    QCOMPARE(m_boxes->boxes.size(), std::size_t{1});
    // The name is found in the sheet's list, so OnAccept shows the refusal and the dialog does not
    // end as accepted. The number of trees therefore stays the same.
    QCOMPARE(m_boxes->boxes[0].text, LoadString(IDS_TREE_NAME_TAKEN));
    QCOMPARE(TreeNumbers().size(), after.size());
    QCOMPARE(RMDeleteTree(tree), RM_OK);
}

void TreeManagerTest::rootChangeQuestion() {
    const std::int32_t tree = CreateTree(QStringLiteral("root question"));
    QVERIFY(tree > 0);
    const QString newRoot = m_home + QStringLiteral("/site-moved");
    QVERIFY(QDir().mkpath(newRoot));
    {
        // Typing a new root and clicking OK asks before the sheet applies and closes; No
        // keeps the old root and the other change is applied all the same.
        VDocTreePropSheet sheet(nullptr, tree, TwoAddresses());
        sheet.show();
        // Focus changes reach the fields only in an active window. Without this wait the check on
        // leaving the root field might not run.
        QVERIFY(QTest::qWaitForWindowExposed(&sheet));
        sheet.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&sheet));
        VDocGeneralPage* general = sheet.generalPage();
        int asked = 0;
        bool askedBeforeWriting = true;
        // Returns No. Each time it is asked it also looks at the stored administrator: if that is
        // still empty, nothing of this sheet has been written yet.
        general->askRootChange = [&] {
            ++asked;
            askedBeforeWriting = askedBeforeWriting && Text(Stored(tree).treeAdmin).isEmpty();
            return false;
        };
        general->rootEdit()->setFocus();
        general->rootEdit()->selectAll();
        QTest::keyClicks(general->rootEdit(), newRoot);
        // Typing alone does not ask; the question belongs to leaving the field or to applying.
        QCOMPARE(asked, 0);
        general->adminEdit()->setFocus();   // moving to another field of the page checks the root
        QVERIFY(QTest::qWaitFor([&] { return asked == 1; }, WaitMs));
        QTest::keyClicks(general->adminEdit(), QStringLiteral("root@example.test"));
        // No has put the old root back into the field, while the administrator typed afterwards is
        // untouched.
        QCOMPARE(general->rootEdit()->text(), m_otherRoot);
        general->rootEdit()->setText(newRoot);
        // The OK button, found by its object name. The root was set again without leaving the
        // field, so OK itself has to ask, which makes the second question.
        QTest::mouseClick(sheet.findChild<QPushButton*>(QStringLiteral("id57342")), Qt::LeftButton);
        QCOMPARE(asked, 2);
        QVERIFY(askedBeforeWriting);
        QVERIFY(!sheet.isVisible());
        // The administrator is the change that was not refused. Once it is stored, the save has
        // taken place and the old root can be checked.
        QVERIFY(WaitStored(tree, [](const TreeProps& p) { return Text(p.treeAdmin) == QStringLiteral("root@example.test"); }));
        QCOMPARE(Text(Stored(tree).documentRoot), m_otherRoot);
        QCOMPARE(Text(Stored(tree).treeAdmin), QStringLiteral("root@example.test"));
    }
    {
        // Yes takes the new root, asked once however often the field is left.
        VDocTreePropSheet sheet(nullptr, tree, TwoAddresses());
        VDocGeneralPage* general = sheet.generalPage();
        int asked = 0;
        // Counts and answers Yes in one expression: the counter is above 0 after the first
        // increment, so the result is true each time.
        general->askRootChange = [&] { return ++asked > 0; };
        general->rootEdit()->setText(newRoot);
        Q_EMIT general->modified();
        // Two checks in a row, then Apply. The counter stays at 1, so an accepted root is
        // remembered and not asked about again.
        QVERIFY(general->Validate());
        QVERIFY(general->Validate());
        sheet.OnApplyNow();
        QCOMPARE(asked, 1);
        QVERIFY(WaitStored(tree, [&](const TreeProps& p) { return Text(p.documentRoot) == newRoot; }));
        QCOMPARE(sheet.entries().back().root.isEmpty(), false);
    }
    auto box = MakeRootChangeBox(nullptr);
    box->show();
    testing::Screenshot(box.get(), QStringLiteral("dialog-root-change"));
    QVERIFY2(m_boxes->boxes.empty(), qPrintable(BoxTexts()));
    QCOMPARE(RMDeleteTree(tree), RM_OK);
}

void TreeManagerTest::invalidRootKeepsTheSheet() {
    VDocTreePropSheet sheet(nullptr, 1, TwoAddresses());
    sheet.show();
    VDocGeneralPage* general = sheet.generalPage();
    // Answers Yes to the root question, so that only the validity of the directory can hold the
    // sheet back.
    general->askRootChange = [] { return true; };
    const TreeProps before = Stored(1);
    // Two kinds of bad root: an empty field and a path that does not exist. The list of boxes is
    // cleared in each round, so each must give exactly one message.
    for (const QString& root : {QString(), m_home + QStringLiteral("/no such dir")}) {
        m_boxes->boxes.clear();
        general->rootEdit()->setText(root);
        Q_EMIT general->modified();
        QTest::mouseClick(sheet.findChild<QPushButton*>(QStringLiteral("id57342")), Qt::LeftButton);
        QVERIFY(sheet.isVisible());
        QCOMPARE(m_boxes->boxes.size(), std::size_t{1});
        QCOMPARE(m_boxes->boxes[0].text, QStringLiteral("The document root directory is invalid."));
        // The bad text stays in the field for the user to correct; the stored root is not put
        // back.
        QCOMPARE(general->rootEdit()->text(), root);
        // Leaving the page is refused too.
        sheet.tabs()->setCurrentIndex(2);
        QCOMPARE(sheet.tabs()->currentWidget(), general);
    }
    // The list was cleared at the start of the last round, so its first element is the message for
    // the missing directory.
    testing::BoxRecorder::SaveBox(m_boxes->boxes[0], QStringLiteral("box-260-root-invalid"));
    QCOMPARE(Text(Stored(1).documentRoot), Text(before.documentRoot));
}

void TreeManagerTest::pendingChangesQuestion() {
    const std::int32_t tree = CreateTree(QStringLiteral("pending"));
    QVERIFY(tree > 0);
    VDocTreePropSheet sheet(nullptr, tree, TwoAddresses());
    sheet.show();
    VDocGeneralPage* general = sheet.generalPage();
    // The handler below reads this variable by reference, so assigning a new value changes the
    // next answer without a new handler.
    QMessageBox::StandardButton answer = QMessageBox::Cancel;
    int asked = 0;
    sheet.askPendingChanges = [&] {
        ++asked;
        return answer;
    };
    QListWidgetItem* first = sheet.treeList()->item(0);
    // The first line has to be another tree, otherwise selecting it would be no change and no
    // question would come.
    QVERIFY(first->data(Qt::UserRole).toInt() != tree);

    // Cancel: stays on the tree with its edits.
    general->portBox()->setValue(8111);
    sheet.treeList()->setCurrentItem(first);
    // Cancel must also undo the selection: list, edited tree and typed port all still belong to
    // the same tree.
    QCOMPARE(asked, 1);
    QCOMPARE(sheet.editedTree(), tree);
    QCOMPARE(sheet.treeList()->currentItem()->data(Qt::UserRole).toInt(), tree);
    QCOMPARE(general->portBox()->value(), 8111);
    // No: the edits go, nothing is written.
    answer = QMessageBox::No;
    sheet.treeList()->setCurrentItem(first);
    QCOMPARE(sheet.editedTree(), first->data(Qt::UserRole).toInt());
    // 8088 is the port CreateTree stored; the 8111 typed above was dropped.
    QCOMPARE(Stored(tree).port, 8088);
    QCOMPARE(sheet.modifiedBits(), 0);
    // Yes: written, then the other tree is edited.
    sheet.treeList()->setCurrentItem(sheet.treeList()->findItems(QStringLiteral("pending"), Qt::MatchExactly).value(0));
    // Coming back needs no answer, as nothing is modified at this point, and the field shows the
    // stored port again.
    QCOMPARE(sheet.editedTree(), tree);
    QCOMPARE(general->portBox()->value(), 8088);
    general->portBox()->setValue(8112);
    answer = QMessageBox::Yes;
    sheet.treeList()->setCurrentItem(first);
    QVERIFY(WaitStored(tree, [](const TreeProps& p) { return p.port == 8112; }));
    QCOMPARE(sheet.editedTree(), first->data(Qt::UserRole).toInt());
    // One question each for Cancel, No and Yes. The moves without changes have added none.
    QCOMPARE(asked, 3);
    // Cancel of the sheet itself with changes: No closes without writing.
    general->portBox()->setValue(8113);
    // The sheet is now on the first tree, so the port typed last would go to that one, and its
    // record is checked below.
    answer = QMessageBox::No;
    sheet.OnCancel();
    QVERIFY(!sheet.isVisible());
    // Leaves time for a write that must not happen to show itself before the record is read.
    QTest::qWait(200);
    QVERIFY(Stored(first->data(Qt::UserRole).toInt()).port != 8113);
    QVERIFY2(m_boxes->boxes.empty(), qPrintable(BoxTexts()));
    QCOMPARE(RMDeleteTree(tree), RM_OK);
}

void TreeManagerTest::refusedSaveKeepsTheFieldsAndSaysSo() {
    const std::int32_t tree = CreateTree(QStringLiteral("deleted meanwhile"));
    QVERIFY(tree > 0);
    VDocTreePropSheet sheet(nullptr, tree, TwoAddresses());
    sheet.show();
    VDocGeneralPage* general = sheet.generalPage();
    // Entered before the tree disappears, so the sheet holds an edit that can no longer be stored.
    general->adminEdit()->setText(QStringLiteral("typed@example.test"));
    Q_EMIT general->modified();
    // Another program deletes the tree: the write is refused.
    QCOMPARE(RMDeleteTree(tree), RM_OK);
    // Here the result code itself is polled, because Stored() would hide it: the tree must be gone
    // for this process too before OK is clicked.
    QVERIFY(QTest::qWaitFor([&] {
        TreeProps props{};
        return RMGetTreeProps(tree, &props) != RM_OK;
    }, WaitMs));
    QTest::mouseClick(sheet.findChild<QPushButton*>(QStringLiteral("id57342")), Qt::LeftButton);
    QVERIFY(sheet.isVisible());
    // First the page says that its settings were not saved, then the sheet reports the failed
    // apply. OK does not close the sheet in this case.
    QCOMPARE(m_boxes->boxes.size(), std::size_t{2});
    QVERIFY(m_boxes->boxes[0].text.startsWith(QStringLiteral("The General settings of the document tree were not saved.")));
    QCOMPARE(m_boxes->boxes[1].text, QStringLiteral("A fatal error was encountered while applying changes."));
    QCOMPARE(m_boxes->boxes[1].icon, QMessageBox::Critical);
    testing::BoxRecorder::SaveBox(m_boxes->boxes[0], QStringLiteral("box-general-not-saved"));
    // The bit, the enabled button and the typed text all remain, so the input is not lost with the
    // failed save.
    QCOMPARE(sheet.modifiedBits(), VDocTreePropSheet::GeneralBit);
    QVERIFY(sheet.applyButton()->isEnabled());
    QCOMPARE(general->adminEdit()->text(), QStringLiteral("typed@example.test"));
}

void TreeManagerTest::deleteRefusesActiveAndLastTrees() {
    const std::int32_t tree = CreateTree(QStringLiteral("to delete"));
    QVERIFY(tree > 0);
    VDocTreePropSheet sheet(nullptr, tree, TwoAddresses());
    int asked = 0;
    // Counts the questions and answers Yes each time, also in the loop further down that deletes
    // the remaining trees.
    sheet.askDelete = [&] { return ++asked > 0; };
    // A paused tree counts as active as well, so both states must refuse the deletion.
    for (const std::int32_t status : {RM_STATUS_RUNNING, RM_STATUS_PAUSED}) {
        m_boxes->boxes.clear();
        QCOMPARE(RMSetServerStatus(tree, status), RM_OK);
        QVERIFY(QTest::qWaitFor([&] { return Status(tree) == status; }, WaitMs));
        QTest::mouseClick(sheet.deleteButton(), Qt::LeftButton);
        QCOMPARE(m_boxes->boxes.size(), std::size_t{1});
        QCOMPARE(m_boxes->boxes[0].text, QStringLiteral("A document tree cannot be deleted while it is activated."));
        // The refusal comes before the question: the user is not asked about a deletion that
        // cannot be done.
        QCOMPARE(asked, 0);
        QCOMPARE(Text(Stored(tree).treeName), QStringLiteral("to delete"));
    }
    testing::BoxRecorder::SaveBox(m_boxes->boxes[0], QStringLiteral("box-257-delete-active"));
    m_boxes->boxes.clear();
    QCOMPARE(RMSetServerStatus(tree, RM_STATUS_STOPPED), RM_OK);
    // The stopped status has to arrive in this process first, or the next click would still find
    // the tree active.
    QVERIFY(QTest::qWaitFor([&] { return Status(tree) == RM_STATUS_STOPPED; }, WaitMs));
    const std::size_t count = TreeNumbers().size();
    QTest::mouseClick(sheet.deleteButton(), Qt::LeftButton);
    QCOMPARE(asked, 1);
    QCOMPARE(TreeNumbers().size(), count - 1);
    QCOMPARE(sheet.treeList()->count(), int(count - 1));
    // Another tree is edited after the deletion, and the list's current line and the edited number
    // must agree.
    QVERIFY(sheet.editedTree() != tree);
    QCOMPARE(sheet.treeList()->currentItem()->data(Qt::UserRole).toInt(), sheet.editedTree());
    // Down to the last tree: Delete is disabled.
    while (sheet.treeList()->count() > 1) QTest::mouseClick(sheet.deleteButton(), Qt::LeftButton);
    // The loop has deleted one tree after the other through the sheet until a single one is left.
    // The registry must show the same, and the button then guards that last tree.
    QCOMPARE(TreeNumbers().size(), std::size_t{1});
    QVERIFY(!sheet.deleteButton()->isEnabled());
    testing::Screenshot(&sheet, QStringLiteral("treemgr-last-tree"));
    QVERIFY2(m_boxes->boxes.empty(), qPrintable(BoxTexts()));
    // Trees for the tests after this one.
    QVERIFY(CreateTree(QStringLiteral("again one")) > 0);
}

void TreeManagerTest::keepOpenBitsAreKept() {
    // Stores the setting, then opens and destroys a sheet without touching it. The value must
    // still be there afterwards.
    QVERIFY(WriteSetting("Keep DocTree Dialog Open", VDocTreePropSheet::KeepOpenUser));
    { VDocTreePropSheet sheet(nullptr, -1, TwoAddresses()); }
    // The default of -1 would show a setting that was removed, as it differs from the stored
    // value.
    QCOMPARE(ReadSetting("Keep DocTree Dialog Open", -1), VDocTreePropSheet::KeepOpenUser);
}

void TreeManagerTest::directoryDialogShowsMountedFileSystems() {
    VDirectoryDialog dialog(m_otherRoot);
    dialog.show();
    QVERIFY(dialog.drives()->count() >= 1);
    // The drive box selects the file system that holds the start directory, which QStorageInfo
    // gives as the root of its mount.
    QCOMPARE(dialog.drives()->currentData().toString(), QStorageInfo(m_otherRoot).rootPath());
    QCOMPARE(dialog.directory(), m_otherRoot);
    QTest::qWait(300);   // the model reads the directories on its own thread
    testing::Screenshot(&dialog, QStringLiteral("dialog-select-directory"));
    // Selecting by path changes the result without any click in the view.
    dialog.SelectDirectory(m_home);
    QCOMPARE(dialog.directory(), m_home);
}

void TreeManagerTest::frameOpensTheSheet() {
    CCSettings settings;
    VMainFrame frame(settings);
    QCOMPARE(frame.Create(), 0);
    frame.show();
    // Without a factory the frame cannot make the sheet, so the command is disabled; setting one
    // also enables the tree's Properties command.
    QVERIFY(!frame.Command(ID_TREEMGR)->isEnabled());
    // The factory gets the tree number from the frame and adds the fixed lookups, so the sheet
    // opened here does not ask the real network.
    frame.SetTreeManagerFactory([](QWidget* parent, int tree) { return MakeDocTreePropSheet(parent, tree, TwoAddresses()); });
    QVERIFY(frame.Command(ID_TREEMGR)->isEnabled());
    QVERIFY(frame.Command(ID_TREE_PROPERTIES)->isEnabled());
    frame.Execute(ID_TREEMGR);
    // Becomes null with the sheet's deletion, which the test waits for after close().
    QPointer<QWidget> sheet = frame.treeManager();
    QVERIFY(sheet);
    QVERIFY(sheet->isVisible());
    QVERIFY(sheet->windowTitle().startsWith(QStringLiteral("Document Tree Management - ")));
    QCOMPARE(frame.statusText(), QStringLiteral("The document tree manager was successfully opened"));
    testing::Screenshot(&frame, QStringLiteral("main-with-tree-manager"));
    frame.Execute(ID_TREEMGR);   // the same sheet again
    QCOMPARE(frame.treeManager(), sheet.data());
    sheet->close();
    QVERIFY(QTest::qWaitFor([&] { return sheet.isNull(); }, WaitMs));
    QCOMPARE(frame.statusText(), QStringLiteral("The document tree manager has been closed"));

    // The tree panel's Properties opens the sheet on the selected tree.
    const std::vector<std::int32_t> numbers = TreeNumbers();
    const std::int32_t wanted = numbers.back();
    // The panel fills its table from the registry in its own time. The search below needs all
    // rows, so their number is awaited.
    QVERIFY(QTest::qWaitFor([&] { return frame.view()->treePanel()->list()->model()->rowCount() == int(numbers.size()); },
                            WaitMs));
    QTableView* table = frame.view()->treePanel()->list();
    // Table rows need not be in the order of the view's list. Each row is selected in turn, and
    // the position the panel gives for it is looked up in the list until the wanted number is
    // found.
    for (int row = 0; row < table->model()->rowCount(); ++row) {
        table->selectRow(row);
        // A negative position means that there is no tree to show, so it must not be used as an
        // index.
        const int position = frame.view()->treePanel()->PropertiesPosition();
        if (position >= 0 && frame.view()->list().at(position).number() == wanted) break;
    }
    QVERIFY(frame.view()->treePanel()->propertiesButton()->isEnabled());
    QTest::mouseClick(frame.view()->treePanel()->propertiesButton(), Qt::LeftButton);
    // The cast gives null when the frame holds no sheet of this type, which the next check
    // catches.
    auto* opened = qobject_cast<VDocTreePropSheet*>(frame.treeManager());
    QVERIFY(opened);
    QCOMPARE(opened->editedTree(), wanted);
    opened->close();
}

void TreeManagerTest::withoutTreesTheSheetDoesNotOpen() {
    // TreeNumbers returns a copy, so the deletions do not disturb the loop. RMDeleteTree removes
    // the last tree too; that limit is the sheet's and not the registry's.
    for (std::int32_t tree : TreeNumbers()) QCOMPARE(RMDeleteTree(tree), RM_OK);
    QVERIFY(TreeNumbers().empty());
    // With nothing to edit, the factory function shows one critical box and returns null instead
    // of an empty sheet, so its caller has to allow for null.
    QCOMPARE(MakeDocTreePropSheet(nullptr, -1, TwoAddresses()), nullptr);
    QCOMPARE(m_boxes->boxes.size(), std::size_t{1});
    QCOMPARE(m_boxes->boxes[0].text, QStringLiteral("The document tree settings could not be loaded from Registry."));
    QCOMPARE(m_boxes->boxes[0].icon, QMessageBox::Critical);
    testing::BoxRecorder::SaveBox(m_boxes->boxes[0], QStringLiteral("box-261-trees-not-loaded"));
}

// Supplies main(), which sets up the Qt application and runs the private slots. The moc output is
// included below because the class with Q_OBJECT is declared in a source file.
QTEST_MAIN(TreeManagerTest)
#include "treemgr_test.moc"
