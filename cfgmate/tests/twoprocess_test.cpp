// Two real processes on one home: this test process in one role, the peer program in
// the other. Change messages, statuses, peer departure, server start, dead peers.
#include "cfgmate/tests/CfgmateTestSupport.h"

#include <sys/stat.h>

namespace cfgmate {
namespace {

using namespace testing;

// Command line for a peer in the server role. The control center peer below starts with 0 instead
// of 1, and the tests with a service install send 1 as the second number.
constexpr const char* ServerInit = "init 1 0 FFF81FF0";
// The peer answers in text, with the result code in decimal at the front, so codes are turned into
// strings for comparing.
const std::string PathNotFound = std::to_string(RM_ERR_PATH_NOT_FOUND);

// Zeroes the message first, so the parts not set here hold no stray bytes. The send result is
// passed back because several tests are about exactly that code.
std::int32_t SendInteger(std::uint32_t id, std::int32_t value) {
    ControlMessage message{};
    message.id = id;
    message.payload.integer = value;
    return RMSendMessage(&message, 1);
}

// The peer's setstatus command is given the status in hex. The cast is there because %x takes an
// unsigned argument; 32 bits need at most 8 digits, which fit with the NUL.
std::string Hex(std::int32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "%x", static_cast<unsigned>(value));
    return text;
}

class TwoProcesses : public ConfigHome {
protected:
    // Tree 1 is written before a test attaches either process, so both load it at the start. It is
    // also why a tree created later gets number 2.
    void SetUp() override {
        ConfigHome::SetUp();
        CallbackRecorder::Instance().Reset(true);
        WriteTree(1, "original");
    }
    // A stand-in for the service start: the script notes each start in a file.
    std::string InstallStartStandIn(int exitCode) {
        std::string script = home + "/start-standin.sh";
        // The stream is a temporary, closed at the end of this statement. The script is therefore
        // complete on disk, and no longer open for writing, before it is made executable and run.
        // The line it appends goes to the path given as its first argument, and comes before the
        // exit, so a failing start is counted too.
        std::ofstream(script) << "#!/bin/sh\necho started >> \"$1\"\nexit " << exitCode << "\n";
        ::chmod(script.c_str(), 0755);
        reg::UniqueKey root = OpenKey("", RM_INSTALL_SERVICE);
        // Two blanks separate the script from its argument. The start is noted in the right file
        // only if the command is split without an empty argument between them.
        SetString(root.get(), "ServiceStartCommand", script + "  " + StartMarker());
        return script;
    }
    std::string StartMarker() const { return home + "/started.txt"; }
    // The script adds one line per start. Before the first start the file does not exist, the read
    // fails at once and the count is 0.
    int StartsSeen() const {
        std::ifstream in(StartMarker());
        int lines = 0;
        for (std::string line; std::getline(in, line);) ++lines;
        return lines;
    }
    // Looks through the notices recorded since the last reset, not just the newest. A test that
    // waits for the same notice a second time must reset the recorder in between, or the old one
    // would match.
    bool Taken(std::uint32_t id, std::int32_t value) {
        for (const ControlMessage& m : CallbackRecorder::Instance().Taken()) {
            if (m.id == id && m.payload.integer == value) return true;
        }
        return false;
    }
};

TEST_F(TwoProcesses, ChangeReachesThePeerCacheBeforeItsNotice) {
    ASSERT_EQ(Attach(), RM_OK);
    PeerProcess server(home);
    ASSERT_TRUE(server.Started());
    ASSERT_EQ(server.Command(ServerInit), "0");
    // With this on, the peer's callback takes the message and reads the tree right there, so its
    // log shows what its cache held at the moment of the notice.
    ASSERT_EQ(server.Command("autoget on"), "0");

    TreeProps props{};
    ASSERT_EQ(RMGetTreeProps(1, &props), RM_OK);
    std::strcpy(props.treeName, "renamed");
    std::strcpy(props.documentRoot, "/srv/new-root");
    ASSERT_EQ(RMSetTreeProps(1, &props), RM_OK);

    // The server's callback took RM_DT_PROPS_CHG for tree 1 and read the new values.
    std::string expected = "0:" + std::to_string(RM_DT_PROPS_CHG) + ":1:0 renamed|/srv/new-root|admin@example.com|1";
    // The expected entry has the result 0, the message id and tree 1, then the result of the data
    // read and its fields. Old values after the id would mean the notice had overtaken the change.
    EXPECT_EQ(server.CommandUntil("log", expected), expected);
    // This process got the same notice, after the same changes.
    ASSERT_TRUE(WaitUntil([&] { return Taken(RM_DT_PROPS_CHG, 1); }));
    TreeDataProps data{};
    // Read once, without waiting: when the notice has been taken, the cache must already hold the
    // new values.
    ASSERT_EQ(RMGetTreeDataProps(1, &data), RM_OK);
    EXPECT_STREQ(data.treeName, "renamed");
}

TEST_F(TwoProcesses, TreeCreatedByThePeerIsNoticedWithItsValues) {
    // The roles are swapped here: this process is the server and the peer makes the change.
    ASSERT_EQ(Attach(RM_ROLE_SERVER, RM_INSTALL_APPLICATION, RM_SERVER_IGNORE_MASK), RM_OK);
    PeerProcess controlCenter(home);
    ASSERT_EQ(controlCenter.Command("init 0 0 0"), "0");
    // The reply is the result and then the new number. Tree 1 exists from the setup, so the new
    // tree is 2.
    EXPECT_EQ(controlCenter.Command("create made-by-peer"), "0 2");
    ASSERT_TRUE(WaitUntil([&] { return Taken(RM_DT_NEWTREE_CHG, 2); }));
    TreeAdminProps admin{};
    ASSERT_EQ(RMGetTreeAdminProps(2, &admin), RM_OK);
    EXPECT_STREQ(admin.treeName, "made-by-peer");
    EXPECT_STREQ(admin.hostIP, "127.0.0.1");
}

TEST_F(TwoProcesses, DeleteTreeClearsBothCaches) {
    ASSERT_EQ(Attach(), RM_OK);
    PeerProcess server(home);
    ASSERT_EQ(server.Command(ServerInit), "0");
    ASSERT_EQ(server.Command("autoget on"), "0");
    // The first 10 characters are the result, a blank and the 8 letters of the name. This shows
    // that the peer had the tree cached, without which its later absence would prove nothing.
    EXPECT_EQ(server.Command("dataprops 1").substr(0, 10), "0 original");
    ASSERT_EQ(RMDeleteTree(1), RM_OK);
    // The error code is followed by three empty strings and a 0, the fields of a record that was
    // not filled. The command is repeated because the peer hears of the delete by message.
    EXPECT_EQ(server.CommandUntil("dataprops 1", PathNotFound + " |||0"), PathNotFound + " |||0");
    TreeDataProps data{};
    EXPECT_TRUE(WaitUntil([&] { return RMGetTreeDataProps(1, &data) == RM_ERR_PATH_NOT_FOUND; }));
    std::string notice = "0:" + std::to_string(RM_DT_DELTREE_CHG) + ":1";
    EXPECT_EQ(server.CommandUntil("log", notice), notice);
}

TEST_F(TwoProcesses, ServerAttachingAfterTheControlCenter) {
    ASSERT_EQ(Attach(), RM_OK);
    ASSERT_EQ(RMInitTreeStatus(), RM_OK);
    std::int32_t status = 0;
    // No server is attached yet, so the status of tree 0, the server itself, has to settle at
    // stopped first.
    ASSERT_TRUE(WaitUntil([&] { RMGetServerStatus(0, &status); return status == RM_STATUS_STOPPED; }));

    PeerProcess server(home);
    ASSERT_EQ(server.Command(ServerInit), "0");
    // The registry says unknown; this process learns only from what the server sends.
    EXPECT_EQ(RegistryDword("Parameters\\Server", "TreeStatus"), RM_STATUS_UNKNOWN);
    EXPECT_EQ(RegistryDword("Parameters\\DocumentTrees\\1", "TreeStatus"), RM_STATUS_UNKNOWN);
    // The status here stays stopped although the registry now says unknown, so this call does not
    // simply pass on the stored value.
    ASSERT_EQ(RMGetServerStatus(1, &status), RM_OK);
    EXPECT_EQ(status, RM_STATUS_STOPPED);

    // Drops the notices so far, so the status notice waited for below must come from the setstatus
    // command.
    CallbackRecorder::Instance().Reset(true);
    ASSERT_EQ(server.Command("setstatus 0 " + Hex(RM_STATUS_RUNNING)), "0");
    ASSERT_TRUE(WaitUntil([&] { return Taken(RM_STATUS_CHG, 0); }));
    ASSERT_EQ(RMGetServerStatus(0, &status), RM_OK);
    EXPECT_EQ(status, RM_STATUS_RUNNING);

    // The server detaches: stopped in the registry and here, with a notice for tree 0.
    CallbackRecorder::Instance().Reset(true);
    ASSERT_EQ(server.Command("term"), "0");
    // The peer replies after it has detached, so the stored status can be read straight away. This
    // process hears of it by message and has to wait.
    EXPECT_EQ(RegistryDword("Parameters\\Server", "TreeStatus"), RM_STATUS_STOPPED);
    ASSERT_TRUE(WaitUntil([&] { return Taken(RM_STATUS_CHG, 0); }));
    ASSERT_EQ(RMGetServerStatus(0, &status), RM_OK);
    EXPECT_EQ(status, RM_STATUS_STOPPED);
}

TEST_F(TwoProcesses, ControlCenterAttachingToARunningServer) {
    PeerProcess server(home);
    ASSERT_EQ(server.Command(ServerInit), "0");
    // Sent before this process attaches, so the status is already stored when the Control Center
    // comes up and no message about it can be relied on.
    ASSERT_EQ(server.Command("setstatus 1 " + Hex(RM_STATUS_RUNNING)), "0");
    ASSERT_EQ(Attach(), RM_OK);
    ASSERT_EQ(RMInitTreeStatus(), RM_OK);
    ASSERT_TRUE(CallbackRecorder::Instance().WaitForCount(1));
    auto taken = CallbackRecorder::Instance().Taken();
    // One notice for tree 0 stands for the whole startup; there is no second one for tree 1,
    // although that tree is running.
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_EQ(taken[0].id, RM_STATUS_CHG);
    EXPECT_EQ(taken[0].payload.integer, 0);
    // The stored statuses are left alone.
    EXPECT_EQ(RegistryDword("Parameters\\DocumentTrees\\1", "TreeStatus"), RM_STATUS_RUNNING);
    EXPECT_EQ(RegistryDword("Parameters\\Server", "TreeStatus"), RM_STATUS_UNKNOWN);
}

TEST_F(TwoProcesses, RequestsReachTheServerCallback) {
    ASSERT_EQ(Attach(), RM_OK);
    PeerProcess server(home);
    ASSERT_EQ(server.Command(ServerInit), "0");
    ASSERT_EQ(SendInteger(RM_DT_PAUSE, 1), RM_OK);
    // Autoget is off in this peer, so its callback runs but leaves the message in the queue for
    // the commands below. Info and peek look without removing, the first get takes it, and the
    // second finds nothing and returns zeros.
    ASSERT_EQ(server.CommandUntil("callbacks", "1"), "1");
    EXPECT_EQ(server.Command("info"), "0 " + std::to_string(RM_DT_PAUSE));
    EXPECT_EQ(server.Command("peek"), "0 " + std::to_string(RM_DT_PAUSE) + " 1");
    EXPECT_EQ(server.Command("get"), "0 " + std::to_string(RM_DT_PAUSE) + " 1");
    EXPECT_EQ(server.Command("get"), std::to_string(RM_ERR_NO_MESSAGE) + " 0 0");
    // Busy and idle are meant for the Control Center only.
    EXPECT_EQ(server.Command("send 10000000 0"), "0");
    ASSERT_TRUE(WaitUntil([&] { return Taken(RM_SRV_BUSY, 0); }));
}

TEST_F(TwoProcesses, PeerKilledHoldingTheQueueMutexLeavesAWorkingQueue) {
    ASSERT_EQ(Attach(), RM_OK);
    {
        // This peer is never initialised; it exists to damage the queue. The block ends its life
        // before the new server comes up.
        PeerProcess vandal(home);
        ASSERT_EQ(vandal.Command("lockgui"), "0");
        vandal.Kill();   // dies holding the mutex, the head pointing between slots
    }
    ControlMessage message{};
    // The damage is reported once, to the first caller, and the queue is emptied in the process.
    // The next call already sees an ordinary empty queue.
    EXPECT_EQ(RMPeekMessage(&message), RM_ERR_QUEUE);   // found broken, emptied
    EXPECT_EQ(RMGetMessage(&message), RM_ERR_NO_MESSAGE);
    PeerProcess server(home);
    ASSERT_EQ(server.Command(ServerInit), "0");
    ASSERT_EQ(server.Command("send 20000000 0"), "0");   // RM_SRV_IDLE
    // A notice from a new peer shows that the repaired queue carries messages again and that the
    // watcher still reads it.
    EXPECT_TRUE(WaitUntil([&] { return Taken(RM_SRV_IDLE, 0); }));
}

TEST_F(TwoProcesses, QueueStopFromThePeerDoesNotEndTheWatcher) {
    ASSERT_EQ(Attach(), RM_OK);
    PeerProcess server(home);
    ASSERT_EQ(server.Command(ServerInit), "0");
    ASSERT_EQ(server.Command("sendtext 1000000"), "0");
    ASSERT_EQ(server.Command("send 10000000 0"), "0");   // RM_SRV_BUSY behind it
    // The busy message was queued second, so its arrival shows that the watcher went on past the
    // first. The empty queue checked afterwards shows that the first is gone as well.
    ASSERT_TRUE(WaitUntil([&] { return Taken(RM_SRV_BUSY, 0); }));
    ControlMessage message{};
    EXPECT_EQ(RMGetMessage(&message), RM_ERR_NO_MESSAGE);
}

TEST_F(TwoProcesses, PeerClosedThenServerStartThenNewPeer) {
    InstallStartStandIn(0);
    ASSERT_EQ(Attach(RM_ROLE_CONTROL_CENTER, RM_INSTALL_SERVICE), RM_OK);
    {
        PeerProcess server(home);
        ASSERT_EQ(server.Command("init 1 1 FFF81FF0"), "0");
        // Sending makes this process open the server's objects, so there is something to let go of
        // when the server closes.
        ASSERT_EQ(SendInteger(RM_DT_STOP, 0), RM_OK);
        ASSERT_EQ(server.CommandUntil("callbacks", "1"), "1");
        ASSERT_EQ(server.Command("term"), "0");
    }
    // RM_PEER_CLOSED makes this process let go of the server's objects.
    EXPECT_TRUE(WaitUntil([] { return SendInteger(RM_DT_STOP, 0) == RM_ERR_NOT_LISTENING; }));
    // A start request for tree 3 does not launch anything. The request for tree 0 below does, when
    // no server is listening.
    EXPECT_EQ(SendInteger(RM_DT_START, 3), RM_ERR_NOT_LISTENING);
    EXPECT_EQ(StartsSeen(), 0);
    EXPECT_EQ(SendInteger(RM_DT_START, 0), RM_OK);
    // Counted right after the send returns, without a wait, so the send must have seen the start
    // command through.
    EXPECT_EQ(StartsSeen(), 1);

    PeerProcess next(home);
    ASSERT_EQ(next.Command("init 1 1 FFF81FF0"), "0");
    ASSERT_EQ(SendInteger(RM_DT_START, 0), RM_OK);   // a running server gets the request
    EXPECT_EQ(next.CommandUntil("callbacks", "1"), "1");
    EXPECT_EQ(next.Command("get"), "0 " + std::to_string(RM_DT_START) + " 0");
    // Still 1: with a server attached, the request went into its queue and the start command was
    // not run again.
    EXPECT_EQ(StartsSeen(), 1);
}

TEST_F(TwoProcesses, StartRequestAfterTheServerWasKilledStartsIt) {
    InstallStartStandIn(0);
    ASSERT_EQ(Attach(RM_ROLE_CONTROL_CENTER, RM_INSTALL_SERVICE), RM_OK);
    PeerProcess server(home);
    ASSERT_EQ(server.Command("init 1 1 FFF81FF0"), "0");
    ASSERT_EQ(SendInteger(RM_DT_PAUSE, 0), RM_OK);   // this process now holds its objects
    // A killed server sends no goodbye, so this process still holds its objects. The next request
    // has to notice that nobody is behind them, or it would be queued for a dead process.
    server.Kill();
    EXPECT_EQ(SendInteger(RM_DT_START, 0), RM_OK);
    EXPECT_EQ(StartsSeen(), 1);
}

TEST_F(TwoProcesses, FailedServerStartIsGeneric) {
    InstallStartStandIn(3);
    ASSERT_EQ(Attach(RM_ROLE_CONTROL_CENTER, RM_INSTALL_SERVICE), RM_OK);
    // The script ran and noted its start, then exited with 3. A nonzero exit is a failed start
    // even though the program was found; the missing program below gives the same result.
    EXPECT_EQ(SendInteger(RM_DT_START, 0), RM_ERR_GENERIC);
    EXPECT_EQ(StartsSeen(), 1);
    reg::UniqueKey root = OpenKey("", RM_INSTALL_SERVICE);
    SetString(root.get(), "ServiceStartCommand", home + "/no-such-program");
    EXPECT_EQ(SendInteger(RM_DT_START, 0), RM_ERR_GENERIC);
}

TEST_F(TwoProcesses, KilledServerWithAFullQueueIsNotListening) {
    ASSERT_EQ(Attach(), RM_OK);
    PeerProcess server(home);
    ASSERT_EQ(server.Command(ServerInit), "0");
    ASSERT_EQ(server.Command("send 10000000 0"), "0");   // holds this process's peer handles open
    server.Kill();
    // The dead server's objects live on in this process's handles until its queue fills.
    int sent = 0;
    // The limit of 1000 in the loop keeps it from running forever if the queue never fills. In
    // that case rc would still be RM_OK and the next check would fail.
    std::int32_t rc = RM_OK;
    while (sent < 1000 && (rc = SendInteger(RM_DT_STOP, sent)) == RM_OK) ++sent;
    EXPECT_EQ(rc, RM_ERR_NOT_LISTENING);
    EXPECT_LE(sent, 240);
    // One more try gives the same answer, so the failure lasts and is not a single report.
    EXPECT_EQ(SendInteger(RM_DT_STOP, 0), RM_ERR_NOT_LISTENING);
}

TEST_F(TwoProcesses, PeerAttachedFollowsTheServerEvenWhenKilled) {
    std::int32_t attached = -1;
    // Before attaching there is no state to ask, which is an error and not the answer "no peer".
    EXPECT_EQ(RMGetPeerAttached(&attached), RM_ERR_NOT_LISTENING);
    ASSERT_EQ(Attach(), RM_OK);
    EXPECT_EQ(RMGetPeerAttached(nullptr), RM_ERR_BAD_PARAMETER);
    ASSERT_EQ(RMGetPeerAttached(&attached), RM_OK);
    EXPECT_EQ(attached, 0);

    PeerProcess server(home);
    ASSERT_EQ(server.Command(ServerInit), "0");
    // Asked once, directly after the peer's reply, so the answer must not depend on a message that
    // is still on its way.
    ASSERT_EQ(RMGetPeerAttached(&attached), RM_OK);
    EXPECT_EQ(attached, 1);
    ASSERT_EQ(SendInteger(RM_DT_PAUSE, 0), RM_OK);   // this process now holds its objects too
    ASSERT_EQ(RMGetPeerAttached(&attached), RM_OK);
    EXPECT_EQ(attached, 1);

    server.Kill();   // no RM_PEER_CLOSED, no status written
    // This process still holds the dead server's objects, so their mere existence must not count
    // as an attached peer. The answer has to follow the death of the process itself.
    ASSERT_EQ(RMGetPeerAttached(&attached), RM_OK);
    EXPECT_EQ(attached, 0);
}

}  // namespace
}  // namespace cfgmate
