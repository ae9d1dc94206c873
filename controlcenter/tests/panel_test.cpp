// The server panel by itself: buttons and lamps for each server status, the lamps'
// geometry, and the busy animation's passes.
#include "controlcenter/common/ControlIds.h"
#include "controlcenter/tests/GuiTestSupport.h"
#include "controlcenter/view/ServerPanel.h"

#include <QApplication>
#include <QSignalSpy>
#include <QTest>

using namespace cc;

// Tests VServerPanel without a frame, a server or the registry. Each test sets a status in a
// VDocTreeList of its own, builds a panel on that list and reads the buttons, the lamp and the
// animation back; a status changed later shows only after Refresh(). The metatype declaration lets
// a Lamp be a column of the test data and be fetched again in statuses().
Q_DECLARE_METATYPE(cc::VServerPanel::Lamp)

class PanelTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void statuses_data();
    void statuses();
    void unrecognisedStatusLeavesTheButtons();
    void lampsSitOverTheirButtons();
    void buttonsAskForTheirRequest();
    void busyAnimationEndsItsPass();
    void animationSwitchedOffStopsAtOnce();
};

// One row for each status the panel knows. "Started" and "continued" must look alike, and
// "unknown" differs from "stopped" in the lamp alone, so a server can be started from either.
void PanelTest::statuses_data() {
    QTest::addColumn<int>("status");
    QTest::addColumn<bool>("start");
    QTest::addColumn<QString>("caption");
    QTest::addColumn<bool>("pause");
    QTest::addColumn<bool>("stop");
    QTest::addColumn<cc::VServerPanel::Lamp>("lamp");
    QTest::newRow("started") << int{CC_SRV_STARTED} << false << QStringLiteral("&Start") << true << true << VServerPanel::Lamp::Green;
    QTest::newRow("continued") << int{CC_SRV_CONTINUED} << false << QStringLiteral("&Start") << true << true
                               << VServerPanel::Lamp::Green;
    QTest::newRow("stopped") << int{CC_SRV_STOPPED} << true << QStringLiteral("&Start") << false << false << VServerPanel::Lamp::Red;
    QTest::newRow("unknown") << int{CC_SRV_UNKNOWN} << true << QStringLiteral("&Start") << false << false << VServerPanel::Lamp::None;
    // The one row in which the first button changes its caption: it stays enabled to continue the
    // server, and stop is available beside it.
    QTest::newRow("paused") << int{CC_SRV_PAUSED} << true << QStringLiteral("&Continue") << false << true
                            << VServerPanel::Lamp::Yellow;
}

void PanelTest::statuses() {
    QFETCH(int, status);
    QFETCH(bool, start);
    QFETCH(QString, caption);
    QFETCH(bool, pause);
    QFETCH(bool, stop);
    QFETCH(cc::VServerPanel::Lamp, lamp);
    // The list is declared before the panel, which holds a pointer to it, and so is destroyed
    // after it.
    VDocTreeList list;
    list.SetServerStatus(status);
    VServerPanel panel(&list);
    panel.Refresh();
    QCOMPARE(panel.startButton()->isEnabled(), start);
    QCOMPARE(panel.startButton()->text(), caption);
    QCOMPARE(panel.pauseButton()->isEnabled(), pause);
    QCOMPARE(panel.stopButton()->isEnabled(), stop);
    QCOMPARE(panel.litLamp(), lamp);
    // The caption's "&" is shown, but the frame's accelerators take the key.
    QVERIFY(panel.startButton()->shortcut().isEmpty());
}

// The panel takes on the paused look in its constructor, as there is no Refresh() before the
// status becomes 0. The refresh after that puts out the lamp but leaves caption and buttons as
// they were.
void PanelTest::unrecognisedStatusLeavesTheButtons() {
    VDocTreeList list;
    list.SetServerStatus(CC_SRV_PAUSED);
    VServerPanel panel(&list);
    list.SetServerStatus(0);
    panel.Refresh();
    QVERIFY(panel.startButton()->isEnabled());
    QCOMPARE(panel.startButton()->text(), QStringLiteral("&Continue"));
    QVERIFY(panel.stopButton()->isEnabled());
    QCOMPARE(panel.litLamp(), VServerPanel::Lamp::None);
}

void PanelTest::lampsSitOverTheirButtons() {
    VDocTreeList list;
    VServerPanel panel(&list);
    const QPushButton* buttons[] = {panel.startButton(), panel.pauseButton(), panel.stopButton()};
    for (int i = 0; i < 3; ++i) {
        const QRect lamp = panel.LampRect(i);
        const QRect button = buttons[i]->geometry();
        QCOMPARE(lamp.size(), QSize(19, 7));
        // The lamp is centred with integer division: for a button 80 wide at x 10 it starts at 10
        // + 30 - 1 = 39. The 15 rows below are the lamp's height of 7 and a gap of 8.
        QCOMPARE(lamp.left(), button.left() + (button.width() - 20) / 2 - 1);
        QCOMPARE(lamp.top(), button.top() - 15);
    }
}

// The panel only emits serverRequest and changes no status itself. On a paused server the first
// button has to ask for continue, not for start.
void PanelTest::buttonsAskForTheirRequest() {
    VDocTreeList list;
    list.SetServerStatus(CC_SRV_PAUSED);
    VServerPanel panel(&list);
    QSignalSpy requests(&panel, &VServerPanel::serverRequest);
    QTest::mouseClick(panel.startButton(), Qt::LeftButton);
    QTest::mouseClick(panel.stopButton(), Qt::LeftButton);
    QTest::mouseClick(panel.pauseButton(), Qt::LeftButton);   // disabled: nothing
    QCOMPARE(requests.count(), 2);
    QCOMPARE(requests.at(0).at(0).toInt(), int{REQUEST_CONTINUE});
    QCOMPARE(requests.at(1).at(0).toInt(), int{REQUEST_STOP});
    // A clicked button stays pressed while its request is open; Refresh() is what releases it.
    QVERIFY(panel.startButton()->isDown());
    panel.Refresh();
    QVERIFY(!panel.startButton()->isDown());
}

// ServerIdle() does not cut the animation off, it only keeps a further pass from starting. The
// test therefore waits for the end and then looks again 2.5 seconds later.
void PanelTest::busyAnimationEndsItsPass() {
    VDocTreeList list;
    VServerPanel panel(&list);
    panel.show();
    panel.ServerBusy();
    QVERIFY(panel.animationPlaying());
    QTest::qWait(300);
    testing::Screenshot(&panel, QStringLiteral("panel-busy"));
    panel.ServerIdle();
    QVERIFY(panel.animationPlaying());   // the pass under way completes
    QVERIFY(QTest::qWaitFor([&] { return !panel.animationPlaying(); }, 10000));
    QTest::qWait(2500);
    QVERIFY(!panel.animationPlaying());   // and no next pass starts
}

// Unlike ServerIdle(), SetAnimate(false) ends the pass under way, and it also makes later
// ServerBusy() calls start nothing.
void PanelTest::animationSwitchedOffStopsAtOnce() {
    VDocTreeList list;
    VServerPanel panel(&list);
    panel.ServerBusy();
    QVERIFY(panel.animationPlaying());
    panel.SetAnimate(false);
    QVERIFY(!panel.animationPlaying());
    panel.ServerBusy();
    QVERIFY(!panel.animationPlaying());
}

// Widgets need a QApplication, which QTEST_MAIN creates because QtWidgets is in use.
QTEST_MAIN(PanelTest)
#include "panel_test.moc"
