// The main window against a real pelorin on a fresh home: the tree list, the server
// started, paused, continued and stopped through the queue, tree requests and their
// refusals, a server killed outright, the settings written at close. Screenshots of
// the window in its three server states and of each dialog go to the build tree.
#include "controlcenter/common/ControlIds.h"
#include "controlcenter/common/Settings.h"
#include "controlcenter/common/StringTable.h"
#include "controlcenter/frame/AboutDialog.h"
#include "controlcenter/frame/MainFrame.h"
#include "controlcenter/frame/OptionsDialog.h"
#include "controlcenter/tests/GuiTestSupport.h"
#include "controlcenter/view/NotificationRelay.h"
#include "platform/registry/Registry.h"

#include <QAction>
#include <QToolBar>
#include <QApplication>
#include <QElapsedTimer>
#include <QTest>

#include <memory>

using namespace cc;
namespace reg = platform::reg;

namespace {

// Drives one VMainFrame through a single pelorin session, from a stopped server over running trees
// to the settings stored at close. Requests go in as mouse clicks on the panels; their outcome
// comes back through the event loop, so the tests poll the view's tree list with qWaitFor before
// they look at lamps, buttons and status text. QTest runs the slots in the order they are
// declared, and they share the frame, the home and the box recorder. Each test therefore starts
// from the state its predecessor left and has to hand on the one the next expects.
constexpr int ServerWaitMs = 30000;   // a loaded machine may take its time starting pelorin
constexpr const char* TreesKey = "SOFTWARE\\Tarnvale\\Pelorin\\Parameters\\DocumentTrees\\";

// Returns void because QCOMPARE leaves the function with a plain return on failure. The key is
// opened and not created, so the tree must already be in the home that MakeHome wrote.
void SetTreeDword(int tree, const char* name, std::uint32_t value) {
    reg::UniqueKey key;
    QCOMPARE(reg::RegOpenKeyEx(reg::HKEY_LOCAL_MACHINE, (std::string(TreesKey) + std::to_string(tree)).c_str(), key.out()),
             platform::ERROR_SUCCESS);
    QCOMPARE(reg::RegSetValueEx(key.get(), name, reg::REG_DWORD, reinterpret_cast<const platform::BYTE*>(&value), 4),
             platform::ERROR_SUCCESS);
}

void SetTreeText(int tree, const char* name, const char* value) {
    reg::UniqueKey key;
    QCOMPARE(reg::RegOpenKeyEx(reg::HKEY_LOCAL_MACHINE, (std::string(TreesKey) + std::to_string(tree)).c_str(), key.out()),
             platform::ERROR_SUCCESS);
    // A REG_SZ value is stored with its terminating zero, hence the + 1. The empty host name of
    // tree 3 is thus written as one byte, not as a value of no length.
    QCOMPARE(reg::RegSetValueEx(key.get(), name, reg::REG_SZ, reinterpret_cast<const platform::BYTE*>(value),
                                static_cast<platform::DWORD>(std::strlen(value) + 1)),
             platform::ERROR_SUCCESS);
}

}  // namespace

// The order of the slots below is part of the test: moving one changes the server and tree states
// that the later ones start from.
class MainWindowTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void stoppedServerAndTheTreeList();
    void startGoesThroughTheQueue();
    void pauseAndContinueATree();
    void treeWithoutHostIsRefused();
    void secondTreeOnOneHostAndPortIsRefused();
    void pauseAndContinueTheServer();
    void dialogs();
    void optionsTakeEffect();
    void killedServerShowsStopped();
    void stopGoesThroughTheQueue();
    void closeWritesTheSettings();

private:
    VServerPanel* Server() const { return m_frame->view()->serverPanel(); }
    VTreePanel* Trees() const { return m_frame->view()->treePanel(); }
    // Looks the tree up by its number on every call, null if the list has none. Polling code asks
    // again each time instead of keeping the pointer across a wait.
    const VDocTree* Tree(int number) const;
    void SelectTree(int number);
    bool ServerShows(std::int32_t status) const { return m_frame->view()->list().serverStatus() == status; }
    // A tree missing from the list counts as "not yet", so a qWaitFor on this goes on polling and
    // does not dereference null.
    bool TreeShows(int number, std::int32_t status) const {
        const VDocTree* tree = Tree(number);
        return tree && tree->status() == status;
    }
    void ClickStart();

    // The PELORIN_HOME of this run; ServerPids and KillServers take it to find the servers that
    // belong to the test.
    QString m_home;
    int m_port1 = 0;
    int m_port2 = 0;
    VRegistryGateway m_gateway;
    std::unique_ptr<testing::BoxRecorder> m_boxes;
    // Declared last and so destroyed first, should cleanupTestCase not have reset it already: the
    // frame goes before the recorder and the gateway.
    std::unique_ptr<VMainFrame> m_frame;
};

const VDocTree* MainWindowTest::Tree(int number) const {
    const VDocTreeList& list = m_frame->view()->list();
    const int position = list.Find(number);
    return position < 0 ? nullptr : &list.at(position);
}

// Three numberings meet here: the row in the sorted table, the position in the document tree list,
// and the tree's own number. The row leads to the position through PositionRole, and the position
// to the number. Selecting by number keeps the tests independent of the sort order.
void MainWindowTest::SelectTree(int number) {
    TreeSortModel* sorted = Trees()->sortModel();
    for (int row = 0; row < sorted->rowCount(); ++row) {
        const int position = sorted->index(row, 0).data(TreeListModel::PositionRole).toInt();
        if (m_frame->view()->list().at(position).number() == number) {
            Trees()->list()->selectRow(row);
            return;
        }
    }
    QFAIL("tree not in the list");
}

// The same button continues a paused server, so pauseAndContinueTheServer uses this too. The check
// comes first because a click on a disabled button does nothing, and the test would then fail only
// after a long wait.
void MainWindowTest::ClickStart() {
    QVERIFY(Server()->startButton()->isEnabled());
    QTest::mouseClick(Server()->startButton(), Qt::LeftButton);
}

// Order matters: the home and its registry values come first, then the recorder, then the gateway,
// and the frame last, so that the window opens on trees that are already configured.
void MainWindowTest::initTestCase() {
    m_port1 = testing::FreePort();
    // Two calls may return the same port. Trees 1 and 2 are active at the same time later on, so
    // they need different ones.
    do m_port2 = testing::FreePort();
    while (m_port2 == m_port1);
    const int port3 = m_port2 + 1;
    m_home = testing::MakeHome("cc-main", {m_port1, m_port2, port3, port3 + 1});
    QVERIFY(!m_home.isEmpty());
    // Set before any registry call of this test, and the hives are closed after it, so that the
    // values below go to the new home.
    qputenv("PELORIN_HOME", m_home.toLocal8Bit());
    reg::RegCloseHives();
    // Tree 3 has no host name; tree 4 shares tree 1's host and port. Neither starts itself.
    SetTreeText(3, "ServerHost", "");
    SetTreeText(3, "TreeName", "No host");
    SetTreeDword(3, "AutoStart", RM_STATUS_STOPPED);
    // Replaces the port that MakeHome was given for tree 4. Its URL then equals tree 1's, which
    // secondTreeOnOneHostAndPortIsRefused relies on.
    SetTreeDword(4, "Port", static_cast<std::uint32_t>(m_port1));
    SetTreeText(4, "TreeName", "Same host and port");
    SetTreeDword(4, "AutoStart", RM_STATUS_STOPPED);
    // Read back in stoppedServerAndTheTreeList as "Above Normal".
    SetTreeDword(2, "Priority", 1);

    // In place before the frame exists, so that boxes raised from here on are recorded and a click
    // that raises one returns to the test.
    m_boxes = std::make_unique<testing::BoxRecorder>();
    // Called for its effect alone, ahead of InitConfig, which is handed the relay's callback.
    NotificationRelay::Instance();
    QCOMPARE(m_gateway.InitConfig(false, &NotificationRelay::Callback), 0);
    QCOMPARE(m_gateway.InitTreeStatus(), 0);
    CCSettings settings;
    // The result is not checked: in a fresh home there may be no settings key, and the defaults
    // then stand.
    settings.Load();
    m_frame = std::make_unique<VMainFrame>(settings);
    QCOMPARE(m_frame->Create(), 0);
    m_frame->ShowAsStored();
    QVERIFY(QTest::qWaitForWindowExposed(m_frame.get()));
}

// The frame goes first, while the gateway is still set up and the recorder can still take a box.
// KillServers ends whatever a test that failed halfway has left running.
void MainWindowTest::cleanupTestCase() {
    m_frame.reset();
    m_gateway.TermConfig();
    testing::KillServers(m_home);
    m_boxes.reset();
}

void MainWindowTest::stoppedServerAndTheTreeList() {
    // The status arrives through the event loop, so the first check has to wait for it; the checks
    // after it can then be immediate.
    QVERIFY(QTest::qWaitFor([&] { return ServerShows(CC_SRV_STOPPED); }, ServerWaitMs));
    QVERIFY(Server()->startButton()->isEnabled());
    QCOMPARE(Server()->startButton()->text(), QStringLiteral("&Start"));
    QVERIFY(!Server()->pauseButton()->isEnabled());
    QVERIFY(!Server()->stopButton()->isEnabled());
    QCOMPARE(Server()->litLamp(), VServerPanel::Lamp::Red);
    QCOMPARE(Server()->LampRect(0).size(), QSize(19, 7));
    // QRect::bottom() is the last row inside the rectangle, so + 1 gives the first row below the
    // lamp and 8 is the gap to the button. With the button at y 40 the lamp covers rows 25 to 31,
    // and 31 + 1 + 8 = 40.
    QCOMPARE(Server()->LampRect(0).bottom() + 1 + 8, Server()->startButton()->y());

    QTableView* table = Trees()->list();
    QCOMPARE(table->model()->rowCount(), 4);
    QCOMPARE(table->model()->headerData(0, Qt::Horizontal).toString(), QStringLiteral("Document Tree"));
    const VDocTree* first = Tree(1);
    QVERIFY(first);
    QCOMPARE(first->url(), QStringLiteral("http://localhost:%1").arg(m_port1));
    QCOMPARE(first->statusText(), QStringLiteral("Inactive"));
    QCOMPARE(Tree(2)->priorityText(), QStringLiteral("Above Normal"));
    // Without a host name there is no URL to build, and the tree shows an empty one.
    QVERIFY(Tree(3)->url().isEmpty());
    SelectTree(1);
    // The server is stopped: no tree button, and the commands do nothing.
    QVERIFY(!Trees()->activateButton()->isEnabled());
    QVERIFY(!Trees()->deactivateButton()->isEnabled());
    QVERIFY(!Trees()->pauseButton()->isEnabled());
    // The tests bring the commands up to date themselves before they read them; the panel buttons
    // are checked without this call.
    m_frame->UpdateCommands();
    QVERIFY(!m_frame->Command(ID_TREE_ACTIVATE)->isEnabled());
    QVERIFY(m_frame->Command(ID_SERVER_START)->isEnabled());
    QVERIFY(!m_frame->Command(ID_SERVER_STOP)->isEnabled());
    // No manager sheet yet: the commands that open one are there and disabled.
    QVERIFY(!m_frame->Command(ID_SRVMGR)->isEnabled());
    QVERIFY(!m_frame->Command(ID_TREEMGR)->isEnabled());
    QVERIFY(!Trees()->propertiesButton()->isEnabled());
    for (int column = 0; column < 4; ++column) QVERIFY(table->columnWidth(column) > 20);
    testing::Screenshot(m_frame.get(), QStringLiteral("main-stopped"));
}

// Checks both ends of a request: what the click does before it returns, and what holds once the
// server has answered.
void MainWindowTest::startGoesThroughTheQueue() {
    QVERIFY(testing::ServerPids(m_home).empty());
    ClickStart();
    // No event loop has run since the click, so the pending request, the wait dialog and the
    // status text must all have been set within it.
    QVERIFY(m_frame->view()->serverRequestPending());
    QVERIFY(m_frame->view()->waitDialog());
    QCOMPARE(m_frame->statusText(), QStringLiteral("Attempting to start Pelorin"));
    testing::Screenshot(m_frame->view()->waitDialog(), QStringLiteral("dialog-status-wait"));

    // Waits for the new status and for the end of the request together. With the status alone, the
    // checks below could run while the request is still pending and the wait dialog still open.
    QVERIFY(QTest::qWaitFor([&] { return ServerShows(CC_SRV_STARTED) && !m_frame->view()->serverRequestPending(); },
                            ServerWaitMs));
    QVERIFY(!testing::ServerPids(m_home).empty());
    QVERIFY(!m_frame->view()->waitDialog());
    QCOMPARE(Server()->litLamp(), VServerPanel::Lamp::Green);
    QVERIFY(!Server()->startButton()->isEnabled());
    QVERIFY(Server()->pauseButton()->isEnabled());
    QVERIFY(Server()->stopButton()->isEnabled());
    QCOMPARE(m_frame->statusText(), QStringLiteral("Pelorin was successfully started"));
    QVERIFY(QTest::qWaitFor([&] { return TreeShows(1, TS_ACTIVE) && TreeShows(2, TS_ACTIVE); }, ServerWaitMs));
    // The server reports the trees it leaves stopped as well.
    QVERIFY(QTest::qWaitFor([&] { return TreeShows(3, TS_INACTIVE) && TreeShows(4, TS_INACTIVE); }, ServerWaitMs));
    QVERIFY(m_boxes->boxes.empty());
    testing::Screenshot(m_frame.get(), QStringLiteral("main-running"));
}

// Takes tree 2 from active to paused and back, which leaves tree 1 untouched for the tests that
// follow.
void MainWindowTest::pauseAndContinueATree() {
    SelectTree(2);
    // The button depends on the server and on the selected tree, so it is polled and not expected
    // at once.
    QVERIFY(QTest::qWaitFor([&] { return Trees()->pauseButton()->isEnabled(); }, ServerWaitMs));
    QVERIFY(!Trees()->activateButton()->isEnabled());
    QTest::mouseClick(Trees()->pauseButton(), Qt::LeftButton);
    // Read straight after the click, before the event loop can bring the result that replaces this
    // text.
    QCOMPARE(m_frame->statusText(), QStringLiteral("Attempting to pause the selected document tree"));
    QVERIFY(QTest::qWaitFor([&] { return TreeShows(2, TS_PAUSED); }, ServerWaitMs));
    QCOMPARE(m_frame->statusText(), QStringLiteral("Document tree, ") + Tree(2)->name() + QStringLiteral(", has been paused"));
    QVERIFY(Trees()->activateButton()->isEnabled());
    QCOMPARE(Trees()->activateButton()->text(), QStringLiteral("Co&ntinue"));
    QVERIFY(!Trees()->pauseButton()->isEnabled());
    m_frame->UpdateCommands();
    // The panel has one button for both actions, but the frame has two commands, and just the one
    // that fits the paused tree may be enabled.
    QVERIFY(m_frame->Command(ID_TREE_CONTINUE)->isEnabled());
    QVERIFY(!m_frame->Command(ID_TREE_ACTIVATE)->isEnabled());

    // "Activate" on a paused tree continues it.
    QTest::mouseClick(Trees()->activateButton(), Qt::LeftButton);
    QVERIFY(QTest::qWaitFor([&] { return TreeShows(2, TS_ACTIVE); }, ServerWaitMs));
    // The text for a continued tree is the same as for an activated one.
    QCOMPARE(m_frame->statusText(), QStringLiteral("Document tree, ") + Tree(2)->name() + QStringLiteral(", has been activated"));
    QVERIFY(m_boxes->boxes.empty());
}

// The refusal happens within the click: the box is already recorded when mouseClick returns, and
// the status line shows no attempt.
void MainWindowTest::treeWithoutHostIsRefused() {
    SelectTree(3);
    QVERIFY(Trees()->activateButton()->isEnabled());
    QTest::mouseClick(Trees()->activateButton(), Qt::LeftButton);
    QCOMPARE(m_boxes->boxes.size(), std::size_t{1});
    QCOMPARE(m_boxes->boxes[0].text, LoadString(248));
    QCOMPARE(m_boxes->boxes[0].icon, QMessageBox::Information);
    QCOMPARE(m_boxes->boxes[0].caption, QStringLiteral("Pelorin Control Center"));
    QCOMPARE(m_frame->statusText(), QStringLiteral("For Help, press F1"));
    // Gives a request that was sent in spite of the box time to change the tree's status before it
    // is checked.
    QTest::qWait(300);
    QCOMPARE(Tree(3)->status(), std::int32_t{TS_INACTIVE});
    testing::BoxRecorder::SaveBox(m_boxes->boxes[0], QStringLiteral("box-248-no-host"));
    // Later tests require an empty list, so an expected box has to be removed once it has been
    // checked.
    m_boxes->boxes.clear();
}

// First the refusal while tree 1 is active, then the same click accepted once it is not, which
// shows that the refusal depends on the other tree's status and not on equal settings alone.
void MainWindowTest::secondTreeOnOneHostAndPortIsRefused() {
    SelectTree(4);
    QCOMPARE(Tree(4)->url(), Tree(1)->url());
    QTest::mouseClick(Trees()->activateButton(), Qt::LeftButton);
    QCOMPARE(m_boxes->boxes.size(), std::size_t{1});
    QCOMPARE(m_boxes->boxes[0].text, LoadString(303));
    QTest::qWait(300);
    QCOMPARE(Tree(4)->status(), std::int32_t{TS_INACTIVE});
    testing::BoxRecorder::SaveBox(m_boxes->boxes[0], QStringLiteral("box-303-same-host-and-port"));
    m_boxes->boxes.clear();

    // With tree 1 inactive the same request goes through (the server then reports
    // whether it could listen).
    SelectTree(1);
    QTest::mouseClick(Trees()->deactivateButton(), Qt::LeftButton);
    QVERIFY(QTest::qWaitFor([&] { return TreeShows(1, TS_INACTIVE); }, ServerWaitMs));
    SelectTree(4);
    QTest::mouseClick(Trees()->activateButton(), Qt::LeftButton);
    QVERIFY(m_boxes->boxes.empty());
    QVERIFY(QTest::qWaitFor([&] { return TreeShows(4, TS_ACTIVE); }, ServerWaitMs));
    // Undoes the swap. Tree 4 must be inactive before tree 1 is activated, as the two cannot be
    // active together, and the tests for the paused and the killed server need tree 1 active
    // again.
    QTest::mouseClick(Trees()->deactivateButton(), Qt::LeftButton);
    QVERIFY(QTest::qWaitFor([&] { return TreeShows(4, TS_INACTIVE); }, ServerWaitMs));
    SelectTree(1);
    QTest::mouseClick(Trees()->activateButton(), Qt::LeftButton);
    QVERIFY(QTest::qWaitFor([&] { return TreeShows(1, TS_ACTIVE); }, ServerWaitMs));
    QVERIFY(m_boxes->boxes.empty());
}

void MainWindowTest::pauseAndContinueTheServer() {
    QTest::mouseClick(Server()->pauseButton(), Qt::LeftButton);
    QVERIFY(QTest::qWaitFor([&] { return ServerShows(CC_SRV_PAUSED) && !m_frame->view()->serverRequestPending(); },
                            ServerWaitMs));
    QCOMPARE(Server()->litLamp(), VServerPanel::Lamp::Yellow);
    QCOMPARE(Server()->startButton()->text(), QStringLiteral("&Continue"));
    QVERIFY(Server()->startButton()->isEnabled());
    QVERIFY(!Server()->pauseButton()->isEnabled());
    QVERIFY(Server()->stopButton()->isEnabled());
    QCOMPARE(m_frame->statusText(), QStringLiteral("Pelorin was successfully paused"));
    m_frame->UpdateCommands();
    QVERIFY(m_frame->Command(ID_SERVER_CONTINUE)->isEnabled());
    QVERIFY(!m_frame->Command(ID_SERVER_START)->isEnabled());
    // Tree requests wait for a running server.
    SelectTree(1);
    // Tree 1 is active before the server is paused, so its pause button is disabled on account of
    // the server and not of the tree.
    QVERIFY(!Trees()->pauseButton()->isEnabled());
    testing::Screenshot(m_frame.get(), QStringLiteral("main-paused"));

    ClickStart();
    // A continued server is reported as CC_SRV_STARTED here, the same status as after a start.
    QVERIFY(QTest::qWaitFor([&] { return ServerShows(CC_SRV_STARTED) && !m_frame->view()->serverRequestPending(); },
                            ServerWaitMs));
    QCOMPARE(m_frame->statusText(), QStringLiteral("Pelorin was successfully continued"));
    QCOMPARE(Server()->litLamp(), VServerPanel::Lamp::Green);
    QVERIFY(m_boxes->boxes.empty());
}

void MainWindowTest::dialogs() {
    // Both dialogs are opened with show() and not exec(), which would block the test in its own
    // event loop.
    VOptionsDialog options(m_frame->settings(), m_frame.get());
    options.show();
    QVERIFY(QTest::qWaitForWindowExposed(&options));
    // These follow from the defaults: toolbarSize 1 means small buttons, closeAccessLogBrowser 1
    // closes the browsers, and animateWhenBusy 1 appears as a "disabled" box left unchecked.
    QVERIFY(!options.largeButtons());
    QVERIFY(options.closeBrowsers());
    QVERIFY(!options.animationDisabled());
    testing::Screenshot(&options, QStringLiteral("dialog-options"));
    options.close();

    VAboutDialog about(m_frame.get());
    about.show();
    QVERIFY(QTest::qWaitForWindowExposed(&about));
    testing::Screenshot(&about, QStringLiteral("dialog-about"));
    about.close();
}

void MainWindowTest::optionsTakeEffect() {
    QCOMPARE(m_frame->toolBar()->iconSize(), QSize(16, 16));
    const int smallHeight = m_frame->toolBar()->height();
    // Starts the animation without any request, so that there is one running for ApplyOptions to
    // stop.
    Server()->ServerBusy();
    QVERIFY(Server()->animationPlaying());
    // The first and third arguments run opposite to what one may expect: false selects the 32
    // pixel icons and stores toolbarSize 0, and true switches the animation off and stores
    // animateWhenBusy 0. The second, true, stores closeAccessLogBrowser 0.
    m_frame->ApplyOptions(false, true, true);
    QVERIFY(!Server()->animationPlaying());   // switched off: stopped at once
    QCOMPARE(m_frame->toolBar()->iconSize(), QSize(32, 32));
    // The icon size changes at once, but the tool bar gets its new height from the layout, which
    // needs the event loop.
    QVERIFY(QTest::qWaitFor([&] { return m_frame->toolBar()->height() > smallHeight; }, 5000));
    QVERIFY(m_frame->toolBar()->height() >= m_frame->toolBar()->sizeHint().height());   // nothing cut off
    QCOMPARE(m_frame->settings().toolbarSize, 0);
    QCOMPARE(m_frame->settings().closeAccessLogBrowser, 0);
    QCOMPARE(m_frame->settings().animateWhenBusy, 0);
    testing::Screenshot(m_frame.get(), QStringLiteral("main-large-buttons"));
    // Puts the small buttons back; closeWritesTheSettings expects to find toolbarSize 1 in the
    // registry.
    m_frame->ApplyOptions(true, false, false);
    QCOMPARE(m_frame->toolBar()->iconSize(), QSize(16, 16));
    QCOMPARE(m_frame->settings().toolbarSize, 1);
    QCOMPARE(m_frame->settings().animateWhenBusy, 1);
}

// SIGKILL cannot be caught, so the server has no chance to report its end, and the window has to
// show it and the trees as stopped without that.
void MainWindowTest::killedServerShowsStopped() {
    QVERIFY(ServerShows(CC_SRV_STARTED));
    const std::vector<pid_t> servers = testing::ServerPids(m_home);
    // Exactly one server must be there; this also keeps front() below from reading an empty
    // vector.
    QCOMPARE(servers.size(), std::size_t{1});
    QElapsedTimer clock;
    clock.start();
    ::kill(servers.front(), SIGKILL);
    QVERIFY(QTest::qWaitFor([&] { return ServerShows(CC_SRV_STOPPED) && TreeShows(1, TS_INACTIVE); }, ServerWaitMs));
    // Logged for information; the only limit on the time is ServerWaitMs above.
    qInfo("stopped shown %lld ms after the kill", static_cast<long long>(clock.elapsed()));
    QCOMPARE(Server()->litLamp(), VServerPanel::Lamp::Red);
    QVERIFY(Server()->startButton()->isEnabled());
    QVERIFY(!Server()->stopButton()->isEnabled());
    QVERIFY(!Trees()->deactivateButton()->isEnabled());
    QVERIFY(m_boxes->boxes.empty());
}

void MainWindowTest::stopGoesThroughTheQueue() {
    // The previous test killed the server, so this one needs a new one, and waits for tree 1 so
    // that the stop meets an active tree.
    ClickStart();
    QVERIFY(QTest::qWaitFor([&] { return ServerShows(CC_SRV_STARTED) && !m_frame->view()->serverRequestPending(); },
                            ServerWaitMs));
    QVERIFY(QTest::qWaitFor([&] { return TreeShows(1, TS_ACTIVE); }, ServerWaitMs));
    QTest::mouseClick(Server()->stopButton(), Qt::LeftButton);
    // The two spaces are part of the text and must match the string table.
    QCOMPARE(m_frame->statusText(), QStringLiteral("Attempting to stop  Pelorin"));
    QVERIFY(QTest::qWaitFor([&] { return ServerShows(CC_SRV_STOPPED) && !m_frame->view()->serverRequestPending(); },
                            ServerWaitMs));
    QCOMPARE(m_frame->statusText(), QStringLiteral("Pelorin was successfully stopped"));
    // The window may show "stopped" before the process has gone, so its end is waited for
    // separately.
    QVERIFY(QTest::qWaitFor([&] { return testing::ServerPids(m_home).empty(); }, ServerWaitMs));
    QVERIFY(m_boxes->boxes.empty());
}

// Runs last, because it closes the window the other tests work on. The frame object outlives
// close(), and its geometry is read afterwards.
void MainWindowTest::closeWritesTheSettings() {
    m_frame->resize(700, 500);
    QTest::qWait(50);
    QVERIFY(m_frame->close());
    CCSettings stored;
    QVERIFY(stored.Load());
    QCOMPARE(stored.showState, ShowNormal);
    // The stored width includes the window's borders, so it is compared with the frame geometry
    // and not with the 700 set above.
    QCOMPARE(stored.width, m_frame->frameGeometry().width());
    for (int column = 0; column < 4; ++column) QVERIFY(stored.columnWidth[column] > 0);
    QCOMPARE(stored.toolbarSize, 1);
}

QTEST_MAIN(MainWindowTest)
#include "mainwindow_test.moc"
