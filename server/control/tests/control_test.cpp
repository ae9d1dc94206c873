// Control messages against the tree list, the server's own status, settings re-read,
// and the busy/idle messages.
#include "server/control/ControlMessages.h"
#include "server/net/ActiveConnections.h"

#include "server/state/ServerState.h"
#include "server/tests/TreeFixture.h"

#include <gtest/gtest.h>

#include <barrier>
#include <condition_variable>
#include <thread>

namespace sorvane {
namespace {

using namespace sorvane::testing;

// Sends control messages straight to a ControlHandler and checks what they do to the tree list,
// the status reports and the server state, then tests log-name replacement and the busy/idle
// messages. The handler reaches the outside through hooks, which here record the call or supply
// fixed settings. The server state and the busy/idle sender are shared by the whole process. The
// fixture therefore sets the state it depends on before each test, and the busy/idle tests remove
// their sender before its captured locals go away.
constexpr int kGone = -1;   // the tree is not in the list any more

struct MessageCase {
    const char* name;
    int startStatus;       // status of tree 1 before the message
    std::uint32_t message;
    int tree;
    int expectedReport;    // last status reported for `tree`; 0: none
    int expectedStatus;    // status of `tree` in the list afterwards, or kGone
};

class ControlMessageTest : public ::testing::TestWithParam<MessageCase> {
protected:
    // The server state outlives a test, so force exit and the server status are set again here; a
    // stop or pause in an earlier test would otherwise carry over.
    void SetUp() override {
        TheServerState().forceExit.store(0);
        TheServerState().serverStatus.store(RM_STATUS_RUNNING);
        registry.trees[1] = MakeTree(1, "127.0.0.1", FreePort());
        // Tree 3 is put in the registry but not loaded, so the new-tree message has a record to
        // find. Its port is chosen apart from tree 1's.
        registry.trees[3] = MakeTree(3, "127.0.0.1", FreePortBesides(registry.trees[1].port));
        ASSERT_EQ(trees.LoadTree(1), RM_OK);
    }
    // A freshly loaded tree is stopped, so that start status needs no work. Running and paused
    // both need the listener opened first; paused is then reported on top of it.
    void PutTreeOneIn(int status) {
        TreeRuntime& tree = *trees.Find(1);
        if (status != RM_STATUS_STOPPED) {
            ASSERT_EQ(trees.OpenListener(tree), 0);
        }
        if (status == RM_STATUS_PAUSED) trees.ReportStatus(1, RM_STATUS_PAUSED);
        // Getting to the start status makes reports of its own. They are dropped so that
        // LastReport shows what the message under test caused.
        registry.reports.clear();
    }
    // Tree number 0 addresses the server itself. The result is 0 when the listener loop may go on
    // and -1 after a stop of the server.
    int Handle(std::uint32_t id, int tree) {
        ControlMessage message{};
        message.id = id;
        message.payload.integer = tree;
        return handler.HandleControlMessage(message);
    }

    // The order of these members matters: trees takes its hooks from registry, and handler takes
    // trees, so each must be built before the next one and destroyed after it.
    FakeRegistry registry;
    TreeTable trees{registry.Hooks()};
    std::vector<std::pair<ServiceState, std::uint32_t>> serviceReports;
    bool serverStopped = false;
    // The third hook, which reads the server settings, stays empty; the test that needs it builds
    // its own handler.
    ControlHandler handler{trees, ControlHooks{
                                      [this](ServiceState state, std::uint32_t checkPoint) {
                                          serviceReports.emplace_back(state, checkPoint);
                                      },
                                      [this] { serverStopped = true; },
                                      {},
                                      [](ServerRunProps* props) {
                                          *props = ServerRunProps{5, 0, 20, 64, 5};
                                          return RM_OK;
                                      }}};
};

TEST_P(ControlMessageTest, CarriesOutTheMessageAndReportsTheStatus) {
    const MessageCase& row = GetParam();
    PutTreeOneIn(row.startStatus);
    EXPECT_EQ(Handle(row.message, row.tree), 0);
    EXPECT_EQ(registry.LastReport(row.tree), row.expectedReport);
    // Looked up only after the message, because a delete drops the tree from the list and a
    // pointer taken earlier would dangle.
    TreeRuntime* tree = trees.Find(row.tree);
    EXPECT_EQ(tree ? tree->Status() : kGone, row.expectedStatus);
    EXPECT_FALSE(serverStopped);
}

constexpr int R = RM_STATUS_RUNNING, S = RM_STATUS_STOPPED, P = RM_STATUS_PAUSED;

// A tree already in the wanted state is still reported. Trees 7 and 8 are not in the registry, so
// they end as kGone but are reported stopped, which gives the sender an answer. A delete makes no
// report either way: the running tree stays and the stopped one goes.
INSTANTIATE_TEST_SUITE_P(
    Rows, ControlMessageTest,
    ::testing::Values(
        MessageCase{"StartStoppedTree", S, RM_DT_START, 1, R, R},
        MessageCase{"StartRunningTreeReportsItRunning", R, RM_DT_START, 1, R, R},
        MessageCase{"ContinuePausedTree", P, RM_DT_CONTINUE, 1, R, R},
        MessageCase{"StopRunningTree", R, RM_DT_STOP, 1, S, S},
        MessageCase{"StopPausedTree", P, RM_DT_STOP, 1, S, S},
        MessageCase{"StopStoppedTreeReportsItStopped", S, RM_DT_STOP, 1, S, S},
        MessageCase{"PauseRunningTree", R, RM_DT_PAUSE, 1, P, P},
        MessageCase{"PauseStoppedTreeReportsStoppedAndLeavesIt", S, RM_DT_PAUSE, 1, S, S},
        MessageCase{"PausePausedTreeReportsItPaused", P, RM_DT_PAUSE, 1, P, P},
        MessageCase{"StartUnknownTreeReportsItStopped", R, RM_DT_START, 7, S, kGone},
        MessageCase{"StopUnknownTreeReportsItStopped", R, RM_DT_STOP, 7, S, kGone},
        MessageCase{"PauseUnknownTreeReportsItStopped", R, RM_DT_PAUSE, 7, S, kGone},
        MessageCase{"DeleteRunningTreeIsRefused", R, RM_DT_DELTREE_CHG, 1, 0, R},
        MessageCase{"DeleteStoppedTreeDropsIt", S, RM_DT_DELTREE_CHG, 1, 0, kGone},
        MessageCase{"NewTreeIsLoadedStopped", R, RM_DT_NEWTREE_CHG, 3, S, S},
        MessageCase{"UnreadableNewTreeIsReportedStopped", R, RM_DT_NEWTREE_CHG, 8, S, kGone},
        MessageCase{"NewTreeMessageForAKnownTreeKeepsItRunning", R, RM_DT_NEWTREE_CHG, 1, R, R},
        MessageCase{"OtherIdsAreIgnored", R, 0x100, 1, 0, R}),
    [](const auto& info) { return std::string(info.param.name); });

// Reuses the fixture for tests without a table. No row is set here, so these tests must not call
// GetParam.
class ServerControlTest : public ControlMessageTest {};

TEST_F(ServerControlTest, PauseAndContinueOfTheServerLeaveTheTreesAlone) {
    PutTreeOneIn(RM_STATUS_RUNNING);
    EXPECT_EQ(Handle(RM_DT_PAUSE, 0), 0);
    EXPECT_EQ(ServerStatus(), RM_STATUS_PAUSED);
    EXPECT_EQ(registry.LastReport(0), RM_STATUS_PAUSED);
    EXPECT_EQ(trees.Find(1)->Status(), RM_STATUS_RUNNING);
    EXPECT_EQ(Handle(RM_DT_CONTINUE, 0), 0);
    EXPECT_EQ(ServerStatus(), RM_STATUS_RUNNING);
    EXPECT_EQ(registry.LastReport(0), RM_STATUS_RUNNING);
    // Exactly two entries: each message makes one service report, and the running tree adds none.
    ASSERT_EQ(serviceReports.size(), 2u);
    EXPECT_EQ(serviceReports[0].first, SERVICE_PAUSED);
    EXPECT_EQ(serviceReports[1].first, SERVICE_RUNNING);
}

TEST_F(ServerControlTest, StopOfTheServerEndsTheListenerLoop) {
    EXPECT_EQ(Handle(RM_DT_STOP, 0), -1);
    EXPECT_TRUE(serverStopped);
    ASSERT_FALSE(serviceReports.empty());
    // Only the first report is fixed: stop pending must come first, with check point 1.
    EXPECT_EQ(serviceReports[0], std::make_pair(SERVICE_STOP_PENDING, 1u));
}

TEST_F(ServerControlTest, ServerSettingsAreReplacedWhenTheyCanBeRead) {
    ServerProps fresh{};
    fresh.debugMask = 0x2000;
    fresh.forceExit = 1;
    fresh.networkTimeOut = 7;
    fresh.reverseDNS = 1;
    std::int32_t answer = RM_OK;
    // The hook captures by reference, so the test can change the record and the answer between two
    // messages to the same handler.
    ControlHandler reader{trees, ControlHooks{{}, {}, [&](ServerProps* props) {
                                                  *props = fresh;
                                                  return answer;
                                              },
                                              [](ServerRunProps* props) {
                                                  *props = ServerRunProps{9, 1, 3, 2, 1};
                                                  return RM_OK;
                                              }}};
    ControlMessage changed{};
    changed.id = RM_SRV_PROPS_CHG;
    reader.HandleControlMessage(changed);
    EXPECT_EQ(DebugMask(), 0x2000);
    EXPECT_TRUE(ForceExit());
    EXPECT_EQ(NetworkTimeOut(), 7);
    EXPECT_TRUE(ReverseDNS());
    // The operating settings beside ServerProps come along.
    EXPECT_EQ(TheServerState().StopTimeOutMs(), 9000);
    // The run settings {9, 1, 3, 2, 1} arrive in field order, with the times in seconds: 9 becomes
    // 9000 ms, 1 selects the combined format, 3 becomes 3000 ms, 2 stays a count and the last 1
    // becomes 1000 ms.
    EXPECT_EQ(TheServerState().accessLogFormat.load(), RM_ACCESS_LOG_COMBINED);
    EXPECT_EQ(TheServerState().HeadTimeOutMs(), 3000);
    EXPECT_EQ(TheServerState().maxAddressConnections.load(), 2);
    EXPECT_EQ(TheServerState().KeepAliveTimeOutMs(), 1000);
    // Puts back the values the fixture's own hook supplies, since the server state outlives this
    // test.
    TheServerState().SetRunProps(ServerRunProps{5, 0, 20, 64, 5});

    // A record that cannot be read changes nothing.
    fresh.debugMask = 0x40;
    // The hook still fills in the record with mask 0x40, but now answers with an error. The mask
    // staying at 0x2000 shows that the answer decides, not the contents.
    answer = RM_ERR_TREE_CORRUPT;
    reader.HandleControlMessage(changed);
    EXPECT_EQ(DebugMask(), 0x2000);
    TheServerState().forceExit.store(0);
    TheServerState().reverseDNS.store(0);
    TheServerState().networkTimeOut.store(60);
}

TEST(ServerStateTest, LogNamesChangeOnlyWhenTheyDifferBeyondCase) {
    ServerState& state = TheServerState();
    ServerProps props{};
    std::snprintf(props.accessLog, sizeof props.accessLog, "/logs/Access.log");
    std::snprintf(props.errorLog, sizeof props.errorLog, "/logs/error.log");
    state.SetProps(props);
    std::snprintf(props.accessLog, sizeof props.accessLog, "/LOGS/access.LOG");
    // The names differ only in case, so no change is signalled and the old spelling stays.
    EXPECT_FALSE(state.ReplaceSettings(props));
    EXPECT_STREQ(state.Props().accessLog, "/logs/Access.log");
    // The access log still differs only in case here, so the true result comes from the error log
    // alone.
    std::snprintf(props.errorLog, sizeof props.errorLog, "/logs/other.log");
    EXPECT_TRUE(state.ReplaceSettings(props));
    EXPECT_STREQ(state.Props().errorLog, "/logs/other.log");
}

TEST(BusyIdleTest, TenParallelConnectionsSendOneBusyAndOneIdle) {
    std::mutex lock;
    std::vector<std::uint32_t> sent;
    // Busy and idle can come from different connection threads, so the list is filled under a
    // lock.
    SetBusyIdleSender([&](std::uint32_t id) {
        std::lock_guard guard(lock);
        sent.push_back(id);
    });
    // No thread counts down before all ten have counted up, so the count goes from 0 to 10 and
    // back once. Without the barrier an early thread could bring it back to 0 before the next one
    // starts, and a second busy/idle pair would be sent. The number must match the threads
    // started, or they wait forever.
    std::barrier allStarted(10);
    std::vector<std::thread> connections;
    for (int i = 0; i < 10; ++i) {
        connections.emplace_back([&] {
            CountConnectionActive();
            allStarted.arrive_and_wait();
            CountConnectionInactive();
        });
    }
    for (auto& connection : connections) connection.join();
    SetBusyIdleSender({});
    EXPECT_EQ(sent, (std::vector<std::uint32_t>{RM_SRV_BUSY, RM_SRV_IDLE}));
    EXPECT_EQ(ActiveConnectionCount(), 0u);
}

TEST(BusyIdleTest, AnEndWithoutAStartSendsNothing) {
    std::vector<std::uint32_t> sent;
    SetBusyIdleSender([&](std::uint32_t id) { sent.push_back(id); });
    // The count is already 0. If this call took it below 0, the next start would not be the step
    // from 0 to 1 that sends busy.
    CountConnectionInactive();
    CountConnectionActive();
    CountConnectionInactive();
    SetBusyIdleSender({});
    EXPECT_EQ(sent, (std::vector<std::uint32_t>{RM_SRV_BUSY, RM_SRV_IDLE}));
}

TEST(BusyIdleTest, NotifierThreadSendsInOrderOffTheConnectionThreads) {
    std::mutex lock;
    std::vector<std::uint32_t> sent;
    SetBusyIdleSender([&](std::uint32_t id) {
        std::lock_guard guard(lock);
        sent.push_back(id);
    });
    ASSERT_EQ(StartBusyIdleNotifier(), 0);
    std::barrier allStarted(10);
    std::vector<std::thread> connections;
    for (int i = 0; i < 10; ++i) {
        connections.emplace_back([&] {
            CountConnectionActive();
            allStarted.arrive_and_wait();
            CountConnectionInactive();
        });
    }
    for (auto& connection : connections) connection.join();
    // The connections only leave their messages for the notifier, so some may still wait after the
    // joins. The flush lets them go out before the thread is stopped and the list compared.
    FlushBusyIdleNotifier();
    EXPECT_TRUE(StopBusyIdleNotifier(std::chrono::seconds(10)));
    SetBusyIdleSender({});
    std::lock_guard guard(lock);
    EXPECT_EQ(sent, (std::vector<std::uint32_t>{RM_SRV_BUSY, RM_SRV_IDLE}));
}

TEST(BusyIdleTest, AnIdleAndABusyNotYetSentCancelOut) {
    std::mutex lock;
    std::condition_variable gateChanged;
    bool gateOpen = false;
    std::vector<std::uint32_t> sent;
    SetBusyIdleSender([&](std::uint32_t id) {
        std::unique_lock guard(lock);
        gateChanged.wait(guard, [&] { return gateOpen; });   // a Control Center that lags
        sent.push_back(id);
    });
    // The notifier is essential here: without it the first count would call the sender on this
    // thread, which would then wait at a gate that only this thread opens.
    ASSERT_EQ(StartBusyIdleNotifier(), 0);
    CountConnectionActive();     // busy: being sent, held at the gate
    // Six starts and six ends would make twelve messages if each were sent. The five idle/busy
    // pairs cancel while the first busy is held, leaving that busy and the last idle.
    for (int i = 0; i < 5; ++i) {
        CountConnectionInactive();   // idle waits ...
        CountConnectionActive();     // ... and is cancelled by the next busy
    }
    CountConnectionInactive();   // the last idle waits
    {
        // The flag changes under the lock, so the sender cannot miss the wake-up between testing
        // it and going to sleep.
        std::lock_guard guard(lock);
        gateOpen = true;
    }
    gateChanged.notify_all();
    // Must follow the opening of the gate, since the held message cannot finish before that.
    FlushBusyIdleNotifier();
    EXPECT_TRUE(StopBusyIdleNotifier(std::chrono::seconds(10)));
    SetBusyIdleSender({});
    std::lock_guard guard(lock);
    EXPECT_EQ(sent, (std::vector<std::uint32_t>{RM_SRV_BUSY, RM_SRV_IDLE}));
}

}  // namespace
}  // namespace sorvane
