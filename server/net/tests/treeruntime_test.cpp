// The tree list: sharing and conflicts of listening sockets, choosing the tree of a
// connection, moving a tree, stopping all trees with and without ForceExit.
#include "server/net/TreeRuntime.h"

#include "server/state/ServerState.h"
#include "server/tests/TreeFixture.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>

#include <optional>
#include <thread>
#include <vector>

namespace sorvane {
namespace {

using namespace sorvane::testing;
using namespace std::chrono_literals;

// The server state is shared by the whole process, so SetUp resets what earlier tests may have
// changed. TearDown clears only forceExit; isNT may stay changed by a test, since the next SetUp
// sets it again.
class TreeTableTest : public ::testing::Test {
protected:
    void SetUp() override {
        TheServerState().isNT = 1;
        TheServerState().forceExit.store(0);
    }
    void TearDown() override { TheServerState().forceExit.store(0); }

    // The properties go into the registry first because LoadTree gets only the number and reads
    // the rest through the hooks. A test that edits registry.trees afterwards changes nothing in
    // the loaded tree until ReReadTree. Tests keep the returned reference across a further Load,
    // so adding a tree must not move those already in the table.
    TreeRuntime& Load(const TreeAdminProps& props) {
        registry.trees[props.treeNumber] = props;
        EXPECT_EQ(table.LoadTree(props.treeNumber), RM_OK);
        return *table.Find(props.treeNumber);
    }

    FakeRegistry registry;
    // Declared after registry because it is built from the registry's hooks, and so it is also
    // destroyed first.
    TreeTable table{registry.Hooks()};
};

struct SharingCase {
    const char* name;
    const char* firstAddress;
    const char* secondAddress;
    bool isNT;
    bool secondRuns;   // false: the second tree conflicts and is stopped
};

class TreeSharingTest : public TreeTableTest,
                        public ::testing::WithParamInterface<SharingCase> {};

TEST_P(TreeSharingTest, SecondTreeOnThePortRunsOrConflicts) {
    const SharingCase& row = GetParam();
    // Replaces the value from SetUp, and has to do so before the listeners are opened.
    TheServerState().isNT = row.isNT ? 1 : 0;
    // Both trees get the same port, so only the addresses and isNT decide the outcome.
    int port = FreePort();
    TreeRuntime& first = Load(MakeTree(1, row.firstAddress, port));
    TreeRuntime& second = Load(MakeTree(2, row.secondAddress, port));
    ASSERT_EQ(table.OpenListener(first), 0);
    EXPECT_EQ(table.OpenListener(second), row.secondRuns ? 0 : -1);
    // The registry must hear of the failed start too, not only the caller through the return
    // value.
    EXPECT_EQ(registry.LastReport(2), row.secondRuns ? RM_STATUS_RUNNING : RM_STATUS_STOPPED);
    if (row.secondRuns) {
        // Each tree listens on its own address only.
        ASSERT_NE(second.listenSocket, nullptr);
        EXPECT_NE(second.listenSocket, first.listenSocket);
    } else {
        EXPECT_EQ(second.listenSocket, nullptr);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, TreeSharingTest,
    ::testing::Values(
        SharingCase{"DifferentAddressesBothRun", "127.0.0.2", "127.0.0.3", true, true},
        SharingCase{"LoopbackIsAnAddressLikeAnother", "127.0.0.1", "127.0.0.2", true, true},
        SharingCase{"SameAddressConflicts", "127.0.0.2", "127.0.0.2", true, false},
        SharingCase{"EveryAddressFirstConflicts", "0.0.0.0", "127.0.0.2", true, false},
        SharingCase{"EveryAddressSecondConflicts", "127.0.0.2", "0.0.0.0", true, false},
        SharingCase{"AnyTreeConflictsWithoutNT", "127.0.0.2", "127.0.0.3", false, false}),
    [](const auto& info) { return std::string(info.param.name); });

// These rows compare routes without opening a socket, so the 10.x addresses need not exist on the
// machine.
struct ChoiceCase {
    const char* name;
    const char* firstAddress;
    const char* secondAddress;
    const char* localAddress;
    int expectedTree;   // 0: none
};

class TreeChoiceTest : public ::testing::TestWithParam<ChoiceCase> {};

// inet_addr gives network byte order, the same form the tests use for the local address, so the
// two compare directly. The status is running so that the address alone decides.
AcceptRoute RouteOf(std::int32_t treeId, const char* address) {
    AcceptRoute route;
    route.treeId = treeId;
    route.status = RM_STATUS_RUNNING;
    route.address = ::inet_addr(address);
    return route;
}

// The route the accepting workers choose from a socket's routes for a connection to
// localAddress; none when no tree takes it.
std::optional<AcceptRoute> Chosen(const std::shared_ptr<ListenSocket>& socket, const char* localAddress) {
    if (!socket) return std::nullopt;
    std::uint64_t generation = 0;
    const std::shared_ptr<const AcceptRoutes> routes = socket->Routes(generation);
    std::optional<std::uint32_t> local = ::inet_addr(localAddress);
    const AcceptRoute* route = ChooseRoute(*routes, -1, local);
    // The route is copied out because the pointer leads into routes, which this function may be
    // the last to hold.
    return route ? std::optional<AcceptRoute>(*route) : std::nullopt;
}

// Zero can stand for no tree because the trees in these tests are numbered from 1.
int ChosenTree(const std::shared_ptr<ListenSocket>& socket, const char* localAddress) {
    const auto route = Chosen(socket, localAddress);
    return route ? route->treeId : 0;
}

TEST_P(TreeChoiceTest, ConnectionGoesToTheTreeOfItsLocalAddress) {
    TheServerState().isNT = 1;
    const ChoiceCase& row = GetParam();
    // The order of the two routes matters: when both match, the earlier one is expected to win.
    const AcceptRoutes routes{RouteOf(1, row.firstAddress), RouteOf(2, row.secondAddress)};
    std::optional<std::uint32_t> local = ::inet_addr(row.localAddress);
    const AcceptRoute* route = ChooseRoute(routes, -1, local);
    EXPECT_EQ(route ? route->treeId : 0, row.expectedTree);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, TreeChoiceTest,
    ::testing::Values(ChoiceCase{"FirstAddress", "10.1.1.1", "10.1.1.2", "10.1.1.1", 1},
                      ChoiceCase{"SecondAddress", "10.1.1.1", "10.1.1.2", "10.1.1.2", 2},
                      ChoiceCase{"LoopbackTakesNoOtherTree", "10.1.1.1", "10.1.1.2", "127.0.0.1", 0},
                      ChoiceCase{"OtherAddressHasNoTree", "10.1.1.1", "10.1.1.2", "10.9.9.9", 0},
                      ChoiceCase{"EveryAddressTakesWhatIsLeft", "10.1.1.1", "0.0.0.0", "10.9.9.9", 2},
                      ChoiceCase{"EarlierTreeComesFirst", "0.0.0.0", "10.1.1.2", "10.1.1.2", 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TreeTableTest, StoppedTreeIsNeverChosen) {
    int port = FreePort();
    TreeRuntime& tree = Load(MakeTree(1, "127.0.0.1", port));
    // Loading a tree opens nothing; the socket comes with OpenListener.
    EXPECT_EQ(tree.listenSocket, nullptr);
    ASSERT_EQ(table.OpenListener(tree), 0);
    // A reference of its own keeps the socket object alive after CloseListener, so its routes and
    // its state can still be checked.
    const std::shared_ptr<ListenSocket> socket = tree.listenSocket;
    EXPECT_EQ(ChosenTree(socket, "127.0.0.1"), 1);
    table.CloseListener(tree);
    EXPECT_EQ(ChosenTree(socket, "127.0.0.1"), 0);
    EXPECT_FALSE(socket->IsOpen());
}

TEST_F(TreeTableTest, TreesOnOnePortListenOnlyOnTheirOwnAddresses) {
    int port = FreePort();
    std::vector<std::shared_ptr<ListenSocket>> watched, unwatched;
    // The hooks are replaced before a listener opens, so that both sockets are recorded in the
    // order they were opened: watched[0] belongs to the first tree.
    table.Hooks().watch = [&](const std::shared_ptr<ListenSocket>& s) { watched.push_back(s); };
    table.Hooks().unwatch = [&](const std::shared_ptr<ListenSocket>& s) { unwatched.push_back(s); };
    TreeRuntime& first = Load(MakeTree(1, "127.0.0.2", port));
    TreeRuntime& second = Load(MakeTree(2, "127.0.0.3", port));
    ASSERT_EQ(table.OpenListener(first), 0);
    ASSERT_EQ(table.OpenListener(second), 0);
    ASSERT_EQ(watched.size(), 2u);
    EXPECT_TRUE(Connects(port, "127.0.0.2"));
    EXPECT_TRUE(Connects(port, "127.0.0.3"));
    EXPECT_FALSE(Connects(port, "127.0.0.1"));
    EXPECT_FALSE(Connects(port, "127.0.0.4"));
    table.CloseListener(first);
    // Exactly one socket is given up, and it is the first tree's; the second must go on listening
    // undisturbed.
    EXPECT_EQ(unwatched, decltype(unwatched){watched[0]});
    EXPECT_FALSE(watched[0]->IsOpen());
    EXPECT_TRUE(watched[1]->IsOpen());
    EXPECT_FALSE(Connects(port, "127.0.0.2"));
    EXPECT_TRUE(Connects(port, "127.0.0.3"));
    table.CloseListener(second);
    EXPECT_FALSE(Connects(port, "127.0.0.3"));
}

TEST_F(TreeTableTest, EveryAddressTreeAnswersOnEveryLocalAddress) {
    int port = FreePort();
    TreeRuntime& tree = Load(MakeTree(1, "0.0.0.0", port));
    ASSERT_EQ(table.OpenListener(tree), 0);
    EXPECT_TRUE(Connects(port, "127.0.0.1"));
    // The socket is bound to every address, so a loopback address named nowhere in the tree's
    // properties is answered as well.
    EXPECT_TRUE(Connects(port, "127.0.0.9"));
    EXPECT_EQ(ChosenTree(tree.listenSocket, "127.0.0.9"), 1);
}

TEST_F(TreeTableTest, PortInUseLeavesTheTreeStopped) {
    // A plain listener holds the port, or one that would let others share it: the tree
    // must not split the port's connections with another program either way.
    for (bool sharing : {false, true}) {
        SCOPED_TRACE(sharing ? "occupant with SO_REUSEPORT" : "plain occupant");
        // The occupant takes a port the system chooses, so no other program can take it
        // between choosing and binding.
        platform::UniqueFd occupant(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        int on = 1;
        // The option has to be set before bind() to count for the port.
        if (sharing) ::setsockopt(occupant.get(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        ASSERT_EQ(::bind(occupant.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ASSERT_EQ(::listen(occupant.get(), 1), 0);
        socklen_t length = sizeof address;
        // Only after bind() is the chosen port known; it comes back in network byte order.
        ASSERT_EQ(::getsockname(occupant.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
        const int port = ntohs(address.sin_port);
        // The table still holds the tree of the first pass, so the second pass needs a number of
        // its own.
        const std::int32_t id = sharing ? 2 : 1;
        TreeRuntime& tree = Load(MakeTree(id, "127.0.0.1", port));
        EXPECT_EQ(table.OpenListener(tree), -1);
        EXPECT_EQ(tree.Status(), RM_STATUS_STOPPED);
        EXPECT_EQ(registry.LastReport(id), RM_STATUS_STOPPED);
    }
}

TEST_F(TreeTableTest, EveryShardOfAPortTakesConnections) {
    int port = FreePort();
    TreeRuntime& tree = Load(MakeTree(1, "127.0.0.1", port));
    ASSERT_EQ(table.OpenListener(tree), 0);
    const auto& shards = tree.listenSocket->shards;
    ASSERT_FALSE(shards.empty());
    // The first shard uses the socket's own descriptor rather than a further one.
    EXPECT_EQ(shards[0].fd, tree.listenSocket->fd.get());
    // Connections spread over the shards by their addresses; all together take them all.
    std::vector<platform::UniqueFd> clients;
    // The kernel completes these connections without an accept(), so one thread can open all of
    // them first and take them from the queues afterwards.
    for (int i = 0; i < 64; ++i) {
        platform::UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in peer{};
        peer.sin_family = AF_INET;
        peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        peer.sin_port = htons(static_cast<std::uint16_t>(port));
        ASSERT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&peer), sizeof peer), 0);
        // A connection reaches accept() once it has sent something.
        ASSERT_EQ(::send(client.get(), "G", 1, MSG_NOSIGNAL), 1);
        // Kept open until the end of the test, so that each connection is still whole when its
        // shard is read.
        clients.push_back(std::move(client));
    }
    int accepted = 0;
    for (const auto& shard : shards) {
        // The shards block in accept(): take only what poll() says is there.
        pollfd ready{shard.fd, POLLIN, 0};
        // A shard counts as drained once nothing arrives for 100 ms. How many each one gets varies
        // from run to run, so only the sum is checked: four shards may give 20, 11, 15 and 18,
        // which makes 64.
        while (::poll(&ready, 1, 100) == 1) {
            platform::UniqueFd taken(::accept4(shard.fd, nullptr, nullptr, SOCK_CLOEXEC));
            if (!taken) break;
            ++accepted;
        }
    }
    EXPECT_EQ(accepted, 64);
    table.CloseListener(tree);
    EXPECT_FALSE(Connects(port));
}

// A server confined to some cores (taskset, a cpuset) opens a shard per core it may use,
// not per core of the machine; on one or two cores a single queue for all of them.
TEST_F(TreeTableTest, ShardsFollowTheCoresTheServerMayRunOn) {
    // The cores this thread may use now are the only ones the cases can choose from, and their
    // numbers need not start at 0 or follow one another.
    cpu_set_t saved;
    ASSERT_EQ(::sched_getaffinity(0, sizeof saved, &saved), 0);
    std::vector<int> allowed;
    // Four cores are enough for the largest case, so the search stops there.
    for (int cpu = 0; cpu < CPU_SETSIZE && allowed.size() < 4; ++cpu) {
        if (CPU_ISSET(cpu, &saved)) allowed.push_back(cpu);
    }
    ASSERT_FALSE(allowed.empty());
    struct Case {
        std::vector<int> cpus;
        std::size_t shards;
    };
    // One or two cores give one shard, four cores give four. A machine with fewer cores runs only
    // the rows it can.
    std::vector<Case> cases{{{allowed[0]}, 1}};
    if (allowed.size() >= 2) cases.push_back({{allowed[0], allowed[1]}, 1});
    if (allowed.size() >= 4) cases.push_back({allowed, 4});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cpus.size());
        // The affinity of this thread is what a listener opened on it sees.
        std::size_t shards = 0;
        // The affinity is narrowed on a thread of its own, so it ends with that thread and the
        // later tests keep all their cores.
        std::thread confined([&] {
            cpu_set_t only;
            CPU_ZERO(&only);
            for (int cpu : c.cpus) CPU_SET(cpu, &only);
            // An early return leaves shards at 0, which no case expects, so a failed step shows up
            // in the comparison after the join.
            if (::sched_setaffinity(0, sizeof only, &only) != 0) return;
            const int port = FreePort();
            // The number of cores doubles as the tree number: 1, 2 and 4 differ, so each case
            // loads a new tree.
            TreeRuntime& tree = Load(MakeTree(static_cast<std::int32_t>(c.cpus.size()), "127.0.0.1", port));
            if (table.OpenListener(tree) != 0) return;
            shards = tree.listenSocket->shards.size();
            table.CloseListener(tree);
        });
        // The join makes the thread's write to shards visible here, so a plain variable is enough.
        confined.join();
        EXPECT_EQ(shards, c.shards);
    }
}

TEST_F(TreeTableTest, StartingARunningTreeKeepsItsSocket) {
    int port = FreePort();
    TreeRuntime& tree = Load(MakeTree(1, "127.0.0.1", port));
    ASSERT_EQ(table.OpenListener(tree), 0);
    auto socket = tree.listenSocket;
    // Starting again succeeds without replacing the socket, so connections already waiting in its
    // queue are not lost.
    EXPECT_EQ(table.OpenListener(tree), 0);
    EXPECT_EQ(tree.listenSocket, socket);
    EXPECT_EQ(registry.LastReport(1), RM_STATUS_RUNNING);
    EXPECT_TRUE(Connects(port));
}

TEST_F(TreeTableTest, PausedTreeMovedToAnotherPortStaysPausedThere) {
    int oldPort = FreePort();
    int newPort = FreePortBesides(oldPort);
    TreeRuntime& tree = Load(MakeTree(1, "127.0.0.1", oldPort));
    ASSERT_EQ(table.OpenListener(tree), 0);
    // Sets the status of the loaded tree as well as the reported one; the listener stays open.
    table.ReportStatus(1, RM_STATUS_PAUSED);
    // Only the stored properties change here; the tree keeps the old port until it is read again.
    registry.trees[1].port = newPort;
    table.ReReadTree(tree);
    EXPECT_EQ(tree.Status(), RM_STATUS_PAUSED);
    EXPECT_EQ(tree.props.port, newPort);
    EXPECT_EQ(registry.LastReport(1), RM_STATUS_PAUSED);
    EXPECT_FALSE(Connects(oldPort));
    // A paused tree still listens, so the move has to open the new port and yet not set the status
    // back to running.
    EXPECT_TRUE(Connects(newPort));
}

TEST_F(TreeTableTest, NewNameOnlyKeepsTheSocketAndTheStatus) {
    int port = FreePort();
    TreeRuntime& tree = Load(MakeTree(1, "127.0.0.1", port));
    ASSERT_EQ(table.OpenListener(tree), 0);
    auto socket = tree.listenSocket;
    // Reports are counted because a second report of running would look the same in LastReport.
    std::size_t reportsBefore = registry.ReportsOf(1).size();
    std::snprintf(registry.trees[1].treeName, sizeof registry.trees[1].treeName, "Renamed");
    registry.trees[1].maxConnections = 3;
    registry.trees[1].autoStart = RM_STATUS_STOPPED;   // the stored value, not the status
    table.ReReadTree(tree);
    // Neither address nor port changed, so the listener must survive; reopening it would drop the
    // connections in its queue.
    EXPECT_EQ(tree.listenSocket, socket);
    EXPECT_EQ(tree.Status(), RM_STATUS_RUNNING);
    EXPECT_STREQ(tree.props.treeName, "Renamed");
    EXPECT_EQ(tree.props.maxConnections, 3);
    EXPECT_EQ(registry.ReportsOf(1).size(), reportsBefore);
}

TEST_F(TreeTableTest, StoppedTreeGetsItsNewPortWithoutOpeningIt) {
    int oldPort = FreePort();
    int newPort = FreePortBesides(oldPort);
    TreeRuntime& tree = Load(MakeTree(1, "127.0.0.1", oldPort));
    registry.trees[1].port = newPort;
    // Reading again updates the properties, but a port change must not start a tree that was
    // stopped.
    table.ReReadTree(tree);
    EXPECT_EQ(tree.Status(), RM_STATUS_STOPPED);
    EXPECT_EQ(tree.props.port, newPort);
    EXPECT_FALSE(Connects(newPort));
}

// A connection of the tree that stays open until its abort signal fires or it is told.
struct HeldConnection {
    explicit HeldConnection(TreeRuntime& tree) {
        // The task takes its own references to the abort signal and the list, so its thread can go
        // on using them after the tree has left the table.
        task.abort = tree.abort;
        task.connections = tree.connections;
        // Listed before the thread starts, so a stop that follows at once already finds the
        // connection.
        tree.connections->Append(task);
        // Started in the constructor's body, when all members are ready, including cut, which is
        // declared after the thread.
        worker = std::thread([this] {
            pollfd abort{task.AbortFd(), POLLIN, 0};
            // The 10 s limit keeps a signal that never comes from hanging the test; cut then stays
            // false.
            int ready = ::poll(&abort, 1, 10000);
            cut = ready == 1;
            task.connections->Remove(task);
        });
    }
    // Tests usually join the worker themselves. Otherwise it is joined here, since destroying a
    // thread that is still joinable ends the process.
    ~HeldConnection() {
        if (worker.joinable()) worker.join();
    }
    ConnectionTask task;
    std::thread worker;
    std::atomic<bool> cut{false};
};

TEST_F(TreeTableTest, StopAllTreesWithForceExitCutsConnectionsAtOnce) {
    int port = FreePort();
    TreeRuntime& tree = Load(MakeTree(1, "127.0.0.1", port));
    ASSERT_EQ(table.OpenListener(tree), 0);
    HeldConnection held(tree);
    // Has to be set before the stop, which otherwise waits for the connections first.
    TheServerState().forceExit.store(1);
    // The table is empty afterwards, so the reference tree is no longer used; the checks go
    // through the port, the registry and held.
    table.StopAllTrees();
    held.worker.join();
    EXPECT_TRUE(held.cut.load());
    EXPECT_TRUE(table.Empty());
    EXPECT_FALSE(Connects(port));
    EXPECT_EQ(registry.LastReport(1), RM_STATUS_STOPPED);
}

TEST_F(TreeTableTest, StopAllTreesWithoutForceExitAwaitsThenCutsWhatIsLeft) {
    int port = FreePort();
    TreeRuntime& tree = Load(MakeTree(1, "127.0.0.1", port));
    ASSERT_EQ(table.OpenListener(tree), 0);
    // Taken before the stop, because the tree is gone when the list is counted.
    std::shared_ptr<ConnectionList> connections = tree.connections;
    auto abort = tree.abort;
    HeldConnection held(tree);
    // The held connection would stay for up to 10 s by itself, so a 50 ms wait surely runs out and
    // the cut has to follow.
    table.StopAllTrees(50ms);
    held.worker.join();
    // The wait ran out: the connection was cut rather than left running.
    EXPECT_TRUE(held.cut.load());
    EXPECT_EQ(connections->Count(), 0u);
}

TEST_F(TreeTableTest, StoppingOneTreeWithoutForceExitLeavesItsConnectionsRunning) {
    int port = FreePort();
    TreeRuntime& tree = Load(MakeTree(1, "127.0.0.1", port));
    ASSERT_EQ(table.OpenListener(tree), 0);
    auto abort = tree.abort;
    // Unlike StopAllTrees this keeps the tree in the table, so the same reference can be started
    // again below.
    table.StopTree(tree);
    EXPECT_FALSE(abort->signalled());
    ASSERT_EQ(table.OpenListener(tree), 0);
    // Each start brings a new abort signal. Cutting the second run therefore leaves connections of
    // the first run alone, which the last check confirms.
    auto secondRun = tree.abort;
    TheServerState().forceExit.store(1);
    table.StopTree(tree);
    EXPECT_TRUE(secondRun->signalled());
    EXPECT_FALSE(abort->signalled());
}

TEST_F(TreeTableTest, LoadFailureAddsNothing) {
    // The registry holds no tree 9, so the load fails and must not leave a half-filled entry
    // behind.
    EXPECT_EQ(table.LoadTree(9), RM_ERR_PATH_NOT_FOUND);
    EXPECT_TRUE(table.Empty());
}

}  // namespace
}  // namespace sorvane
