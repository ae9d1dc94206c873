// The tree model against the real registry manager on a fresh home without a server:
// reading trees (damaged ones too), their texts, the request rules, the translations.
#include "controlcenter/common/RegistryGateway.h"
#include "controlcenter/common/StringTable.h"
#include "controlcenter/tests/GuiTestSupport.h"
#include "controlcenter/view/DocTree.h"
#include "controlcenter/view/TreeListModel.h"
#include "platform/registry/Registry.h"

#include <QAbstractItemModelTester>
#include <QApplication>
#include <QTest>

using namespace cc;
namespace reg = platform::reg;

// Checks the document tree list, its models, the request rules and the message translation against
// a registry home that initTestCase creates and partly damages. The registry is changed first and
// only then read through m_gateway into m_list, which the reading tests share; tests that alter
// statuses load a list of their own. The rule and translation tests are table driven, each _data
// function supplying the rows for the test of the same name. The declaration here lets a
// TreeRequest be a column of such a table.
Q_DECLARE_METATYPE(cc::TreeRequest)

namespace {

constexpr const char* TreesKey = "SOFTWARE\\Tarnvale\\Pelorin\\Parameters\\DocumentTrees";

// Overwrites one value of a tree that already exists. A failing QCOMPARE marks the test as failed
// but returns only from this helper, so the caller goes on.
void SetDword(const QString& tree, const char* name, std::uint32_t value) {
    reg::UniqueKey key;
    QCOMPARE(reg::RegOpenKeyEx(reg::HKEY_LOCAL_MACHINE, (QLatin1String(TreesKey) + QLatin1Char('\\') + tree).toUtf8().constData(),
                               key.out()),
             platform::ERROR_SUCCESS);
    QCOMPARE(reg::RegSetValueEx(key.get(), name, reg::REG_DWORD, reinterpret_cast<const platform::BYTE*>(&value), 4),
             platform::ERROR_SUCCESS);
}

void SetText(const QString& tree, const char* name, const QByteArray& value, platform::DWORD type = reg::REG_SZ) {
    reg::UniqueKey key;
    QCOMPARE(reg::RegOpenKeyEx(reg::HKEY_LOCAL_MACHINE, (QLatin1String(TreesKey) + QLatin1Char('\\') + tree).toUtf8().constData(),
                               key.out()),
             platform::ERROR_SUCCESS);
    // The length counts the terminating NUL, which QByteArray keeps after its data: "eighty" is
    // stored as 7 bytes.
    QCOMPARE(reg::RegSetValueEx(key.get(), name, type, reinterpret_cast<const platform::BYTE*>(value.constData()),
                                static_cast<platform::DWORD>(value.size() + 1)),
             platform::ERROR_SUCCESS);
}

void DeleteValue(const QString& tree, const char* name) {
    reg::UniqueKey key;
    QCOMPARE(reg::RegOpenKeyEx(reg::HKEY_LOCAL_MACHINE, (QLatin1String(TreesKey) + QLatin1Char('\\') + tree).toUtf8().constData(),
                               key.out()),
             platform::ERROR_SUCCESS);
    QCOMPARE(reg::RegDeleteValue(key.get(), name), platform::ERROR_SUCCESS);
}

}  // namespace

class DocTreeTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void treesReadWithTheirTexts();
    void damagedTreesShowTheDefaults();
    void modelPassesTheTester();
    void sortingByStatusUsesTheText();
    void treeRules_data();
    void treeRules();
    void serverRules_data();
    void serverRules();
    void listLevelRefusals();
    void translation_data();
    void translation();
    void failedCallKeepsItsCodeUntilTheNextCall();

private:
    QString m_home;
    int m_port = 0;
    VRegistryGateway m_gateway;
    VDocTreeList m_list;
};

void DocTreeTest::initTestCase() {
    m_port = testing::FreePort();
    // Tree 1 on port 80, tree 2 on another, trees 3 to 5 damaged below.
    m_home = testing::MakeHome("cc-doctree", {80, m_port, m_port + 1, m_port + 2, m_port + 3});
    QVERIFY(!m_home.isEmpty());
    // The home must be set and the open hives closed before the first registry write, so that the
    // edits below reach this home.
    qputenv("PELORIN_HOME", m_home.toLocal8Bit());
    reg::RegCloseHives();
    SetDword(QStringLiteral("2"), "Priority", 2);
    DeleteValue(QStringLiteral("3"), "ServerHost");
    // Paired with the missing host: 99 must not show up later, because a tree without a host falls
    // back to priority 0.
    SetDword(QStringLiteral("3"), "Priority", 99);
    SetText(QStringLiteral("4"), "Port", "eighty");          // the wrong type
    SetDword(QStringLiteral("5"), "Port", 70000);            // out of range
    // Unlike tree 3, this tree keeps its odd priority; only its port is replaced by the default.
    SetDword(QStringLiteral("5"), "Priority", 7);
    // The gateway is initialised after the damage is done, and the list is loaded last because it
    // reads through the gateway.
    QCOMPARE(m_gateway.InitConfig(false, nullptr), 0);
    QCOMPARE(m_gateway.InitTreeStatus(), 0);
    QCOMPARE(m_list.Load(m_gateway), 0);
}

void DocTreeTest::cleanupTestCase() { m_gateway.TermConfig(); }

void DocTreeTest::treesReadWithTheirTexts() {
    QCOMPARE(m_list.size(), 5);
    QCOMPARE(m_list.serverStatus(), std::int32_t{CC_SRV_STOPPED});
    const VDocTree& onPort80 = m_list.at(0);
    QCOMPARE(onPort80.number(), 1);
    QCOMPARE(onPort80.url(), QStringLiteral("http://localhost"));
    QCOMPARE(onPort80.priorityText(), QStringLiteral("Normal"));
    QCOMPARE(onPort80.statusText(), QStringLiteral("Inactive"));
    QVERIFY(onPort80.name().startsWith(QStringLiteral("Site on 127.0.0.1:80")));
    const VDocTree& other = m_list.at(1);
    QCOMPARE(other.url(), QStringLiteral("http://localhost:%1").arg(m_port));
    // Priority 2, written in initTestCase, reads as "Highest"; tree 1 was left alone and reads
    // "Normal".
    QCOMPARE(other.priorityText(), QStringLiteral("Highest"));
}

void DocTreeTest::damagedTreesShowTheDefaults() {
    const VDocTree& noHost = m_list.at(2);
    // A damaged record: its name, no host, port 80 and priority 0 whatever it held.
    QVERIFY(noHost.url().isEmpty());
    // The stored 99 would have given another text, so "Normal" shows that the priority was reset
    // along with the host.
    QCOMPARE(noHost.priorityText(), QStringLiteral("Normal"));
    QVERIFY(!noHost.name().isEmpty());
    const VDocTree& wrongType = m_list.at(3);
    // Port holds the text "eighty" here instead of a number, and the default takes its place.
    QCOMPARE(wrongType.port(), 80);
    QVERIFY(!wrongType.name().isEmpty());
    const VDocTree& outOfRange = m_list.at(4);
    // 70000 is above 65535, the highest port, so 80 is used and the URL carries no port. The 7
    // survives and has no name, hence "Unknown Priority".
    QCOMPARE(outOfRange.port(), 80);
    QCOMPARE(outOfRange.url(), QStringLiteral("http://localhost"));
    QCOMPARE(outOfRange.priorityText(), QStringLiteral("Unknown Priority"));
}

void DocTreeTest::modelPassesTheTester() {
    TreeListModel model(&m_list);
    // The tester listens to the model's signals, so it is attached before Refill and RowChanged to
    // check what those two emit.
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
    QCOMPARE(model.rowCount(), 5);
    QCOMPARE(model.headerData(1, Qt::Horizontal, Qt::DisplayRole).toString(), QStringLiteral("Document Tree URL"));
    QCOMPARE(model.index(1, 2).data().toString(), QStringLiteral("Highest"));
    model.Refill();
    model.RowChanged(0);
}

void DocTreeTest::sortingByStatusUsesTheText() {
    // A separate list, so that the statuses set here do not reach the tests that use m_list.
    VDocTreeList list;
    QCOMPARE(list.Load(m_gateway), 0);
    list.at(0).SetStatus(TS_UNKNOWN);      // "Unknown Status"
    list.at(1).SetStatus(TS_ACTIVATING);   // "Activating..."
    list.at(2).SetStatus(TS_PAUSED);       // "Paused"
    list.at(3).SetStatus(TS_ACTIVE);       // "Active"
    list.at(4).SetStatus(TS_INACTIVE);     // "Inactive"
    TreeListModel model(&list);
    TreeSortModel sorted;
    sorted.setSourceModel(&model);
    sorted.sort(3, Qt::AscendingOrder);
    QStringList order;
    for (int row = 0; row < sorted.rowCount(); ++row) order << sorted.index(row, 3).data().toString();
    // The texts decide, not the status numbers: "Activating..." precedes "Active" because a comes
    // before e at the sixth letter. The source rows appear in the order 1, 3, 4, 2, 0.
    QCOMPARE(order, (QStringList{QStringLiteral("Activating..."), QStringLiteral("Active"), QStringLiteral("Inactive"),
                                 QStringLiteral("Paused"), QStringLiteral("Unknown Status")}));
}

void DocTreeTest::treeRules_data() {
    QTest::addColumn<int>("status");
    QTest::addColumn<cc::TreeRequest>("request");
    QTest::addColumn<int>("expected");
    // int{...} turns the enumerators into the type of their column, since QTest requires each
    // streamed value to match the declared type. An expected 0 means the request is allowed.
    QTest::newRow("activate inactive") << int{TS_INACTIVE} << TreeActivate << 0;
    QTest::newRow("activate active") << int{TS_ACTIVE} << TreeActivate << int{CC_ALREADY_IN_STATE};
    // Two refusals are told apart: asking for the state a tree already has gives
    // CC_ALREADY_IN_STATE, while a step that cannot be made from its state gives
    // CC_CANNOT_SET_STATE. A paused tree has to be continued, not activated.
    QTest::newRow("activate paused") << int{TS_PAUSED} << TreeActivate << int{CC_CANNOT_SET_STATE};
    QTest::newRow("activate activating") << int{TS_ACTIVATING} << TreeActivate << int{CC_CANNOT_SET_STATE};
    QTest::newRow("deactivate active") << int{TS_ACTIVE} << TreeDeactivate << 0;
    // Deactivation is accepted from two states, active and paused; pausing is accepted from active
    // only.
    QTest::newRow("deactivate paused") << int{TS_PAUSED} << TreeDeactivate << 0;
    QTest::newRow("deactivate inactive") << int{TS_INACTIVE} << TreeDeactivate << int{CC_ALREADY_IN_STATE};
    QTest::newRow("deactivate unknown") << int{TS_UNKNOWN} << TreeDeactivate << int{CC_CANNOT_SET_STATE};
    QTest::newRow("pause active") << int{TS_ACTIVE} << TreePause << 0;
    QTest::newRow("pause paused") << int{TS_PAUSED} << TreePause << int{CC_ALREADY_IN_STATE};
    QTest::newRow("pause inactive") << int{TS_INACTIVE} << TreePause << int{CC_CANNOT_SET_STATE};
    QTest::newRow("continue paused") << int{TS_PAUSED} << TreeContinue << 0;
    QTest::newRow("continue active") << int{TS_ACTIVE} << TreeContinue << int{CC_ALREADY_IN_STATE};
    QTest::newRow("continue inactive") << int{TS_INACTIVE} << TreeContinue << int{CC_CANNOT_SET_STATE};
}

void DocTreeTest::treeRules() {
    QFETCH(int, status);
    QFETCH(cc::TreeRequest, request);
    QFETCH(int, expected);
    QCOMPARE(CheckTreeRequest(status, request), expected);
}

void DocTreeTest::serverRules_data() {
    QTest::addColumn<int>("status");
    QTest::addColumn<int>("request");
    QTest::addColumn<bool>("allowed");
    // requests, names and Row::allowed share one index: position 2 is the pause request in all
    // three, so their order must change together.
    const int requests[] = {CC_SRV_STARTED, CC_SRV_STOPPED, CC_SRV_PAUSED, CC_SRV_CONTINUED};
    const char* names[] = {"start", "stop", "pause", "continue"};
    struct Row {
        const char* name;
        int status;
        bool allowed[4];
    };
    // Started and continued follow the same rules. An unknown status still allows a start, whereas
    // the unrecognised 0 refuses all four requests.
    const Row rows[] = {
        {"stopped", CC_SRV_STOPPED, {true, false, false, false}},
        {"unknown", CC_SRV_UNKNOWN, {true, false, false, false}},
        {"started", CC_SRV_STARTED, {false, true, true, false}},
        {"continued", CC_SRV_CONTINUED, {false, true, true, false}},
        {"paused", CC_SRV_PAUSED, {false, true, false, true}},
        {"unrecognised", 0, {false, false, false, false}},
    };
    // Six statuses by four requests make 24 rows, named in the form "paused: stop".
    for (const Row& row : rows) {
        for (int i = 0; i < 4; ++i) {
            QTest::addRow("%s: %s", row.name, names[i]) << row.status << requests[i] << row.allowed[i];
        }
    }
}

void DocTreeTest::serverRules() {
    QFETCH(int, status);
    QFETCH(int, request);
    QFETCH(bool, allowed);
    QCOMPARE(CheckServerRequest(status, request), allowed ? 0 : int{CC_BAD_STATUS_CHANGE});
}

void DocTreeTest::listLevelRefusals() {
    VDocTreeList list;
    QCOMPARE(list.Load(m_gateway), 0);
    // The tree is inactive, so its own rule would allow this; the stopped server refuses it first.
    // The list returns CC_FAILED and keeps the reason in lastResult.
    QCOMPARE(list.CheckTreeRequestAt(0, TreeActivate), CC_FAILED);
    QCOMPARE(list.lastResult(), std::int32_t{CC_NOT_STARTED});   // 0x2000000D
    // Changes only the list's own idea of the server status; no server runs.
    list.SetServerStatus(CC_SRV_STARTED);
    QCOMPARE(list.CheckTreeRequestAt(0, TreeActivate), 0);
    // The accepted check above did not alter the tree, which is still inactive, so deactivating it
    // is refused as already done.
    QCOMPARE(list.CheckTreeRequestAt(0, TreeDeactivate), CC_FAILED);
    QCOMPARE(list.lastResult(), std::int32_t{CC_ALREADY_IN_STATE});   // 0x20000009
    QCOMPARE(list.CheckTreeRequestAt(0, TreePause), CC_FAILED);
    QCOMPARE(list.lastResult(), std::int32_t{CC_CANNOT_SET_STATE});   // 0x2000000A
    // Five trees have the indexes 0 to 4, so 5 is the first one out of range.
    QCOMPARE(list.CheckTreeRequestAt(5, TreeActivate), CC_FAILED);
    QCOMPARE(list.lastResult(), std::int32_t{CC_BAD_INDEX});
    QCOMPARE(list.CheckServerRequestNow(CC_SRV_STOPPED), 0);
    // Stopping was only checked, not carried out, so the status is set by hand before the pause is
    // tried.
    list.SetServerStatus(CC_SRV_STOPPED);
    QCOMPARE(list.CheckServerRequestNow(CC_SRV_PAUSED), CC_FAILED);
    QCOMPARE(list.lastResult(), std::int32_t{CC_BAD_STATUS_CHANGE});
}

void DocTreeTest::translation_data() {
    QTest::addColumn<uint>("id");
    QTest::addColumn<int>("word");
    QTest::addColumn<bool>("known");
    QTest::addColumn<int>("kind");
    QTest::addColumn<int>("tree");
    // The word 4 is sent but tree 0 is expected: a change of the whole list names no single tree.
    QTest::newRow("new tree") << uint{RM_DT_NEWTREE_CHG} << 4 << true << int{Notification::TreeListChanged} << 0;
    QTest::newRow("deleted tree") << uint{RM_DT_DELTREE_CHG} << 4 << true << int{Notification::TreeListChanged} << 0;
    // For a status change the word selects the target: 0 is the server, and 3 in the next row is
    // tree 3.
    QTest::newRow("server status") << uint{RM_STATUS_CHG} << 0 << true << int{Notification::ServerStatusChanged} << 0;
    QTest::newRow("tree status") << uint{RM_STATUS_CHG} << 3 << true << int{Notification::TreeChanged} << 3;
    QTest::newRow("tree props") << uint{RM_DT_PROPS_CHG} << 2 << true << int{Notification::TreeChanged} << 2;
    QTest::newRow("busy") << uint{RM_SRV_BUSY} << 0 << true << int{Notification::ServerBusy} << 0;
    QTest::newRow("idle") << uint{RM_SRV_IDLE} << 0 << true << int{Notification::ServerIdle} << 0;
    // Messages that are not translated; the last two columns are fillers, because the test returns
    // before comparing them.
    QTest::newRow("server props") << uint{RM_SRV_PROPS_CHG} << 0 << false << 0 << 0;
    QTest::newRow("start request") << uint{RM_DT_START} << 1 << false << 0 << 0;
}

void DocTreeTest::translation() {
    QFETCH(uint, id);
    QFETCH(int, word);
    QFETCH(bool, known);
    QFETCH(int, kind);
    QFETCH(int, tree);
    ControlMessage message{};
    message.id = id;
    message.payload.integer = word;
    Notification notification;
    QCOMPARE(TranslateMessage(message, notification), known);
    if (!known) return;
    QCOMPARE(int{notification.kind}, kind);
    QCOMPARE(notification.tree, tree);
}

void DocTreeTest::failedCallKeepsItsCodeUntilTheNextCall() {
    // A gateway of its own, so that the failure is not recorded in the one the other tests share.
    VRegistryGateway gateway;
    TreeProps props{};
    // No tree 999 was created, so the call has to fail and leave a code behind.
    QCOMPARE(gateway.GetTreeProps(999, props), CC_FAILED);
    const std::int32_t failure = gateway.lastResult();
    QVERIFY(failure != CC_NO_ERROR && failure != 0);
    // Read a second time because reading the code must not clear it; only the next call,
    // successful here, replaces it.
    QCOMPARE(gateway.lastResult(), failure);
    ServerStatus status = CC_SRV_NONE;
    QCOMPARE(gateway.GetServerStatus(status), 0);
    QCOMPARE(gateway.lastResult(), std::int32_t{CC_NO_ERROR});
}

QTEST_MAIN(DocTreeTest)
#include "doctree_test.moc"
