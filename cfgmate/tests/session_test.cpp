// Attaching and detaching in one process: statuses, the watcher's callback contract,
// the ignore mask, server properties and statuses.
#include "cfgmate/tests/CfgmateTestSupport.h"

namespace cfgmate {
namespace {

using namespace testing;

// Runs the registry manager inside the test process and checks what attaching, detaching and the
// property calls leave in the registry, the cache and the callback. Most tests prepare keys,
// attach, make a change and then poll, because a set call writes the registry while the cache
// follows later through a message handled by the watcher. Broadcast sends this process an integer
// message, and CallbackRecorder notes what the callback is told; after Reset(true) it also takes
// the messages as they come.
std::int32_t Broadcast(std::uint32_t id, std::int32_t value) {
    ControlMessage message{};
    message.id = id;
    message.payload.integer = value;
    return RMBrdCastMessage(&message, 1);
}

class Session : public ConfigHome {};

TEST_F(Session, MissingRootKeyIsReturnedAndLeavesDetached) {
    std::string empty = home + "/empty-home";
    std::filesystem::create_directories(empty);
    setenv("PELORIN_HOME", empty.c_str(), 1);
    // Hives opened from the earlier home are closed, so the attach works with the new, empty one.
    reg::RegCloseHives();
    EXPECT_EQ(Attach(), platform::ERROR_FILE_NOT_FOUND);
    std::int32_t status = 0;
    EXPECT_EQ(RMGetServerStatus(0, &status), RM_OK);   // nothing cached: untouched
    EXPECT_EQ(status, 0);
}

TEST_F(Session, MissingServerKeyFailsTheAttach) {
    reg::UniqueKey root = OpenKey("Parameters");
    // Remove Parameters\Server (values first; the key has no subkeys).
    reg::UniqueKey server = OpenKey("Parameters\\Server");
    for (const char* name : {"AccessLog", "AccessTime", "DebugLog", "DebugMask", "ErrorLog", "ForceExit",
                             "MIMETypes", "NetworkTimeOut", "ReverseDNS", "DefaultMIMEType"}) {
        reg::RegDeleteValue(server.get(), name);
    }
    // The handle is let go before the key itself is deleted through its parent.
    server.reset();
    ASSERT_EQ(reg::RegDeleteKey(root.get(), "Server"), 0);
    EXPECT_EQ(Attach(), platform::ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(Attach(), platform::ERROR_FILE_NOT_FOUND);   // still detached, may try again
}

TEST_F(Session, MissingMimeSettingFailsTheAttachAndLeavesDetached) {
    reg::UniqueKey server = OpenKey("Parameters\\Server");
    ASSERT_EQ(reg::RegDeleteValue(server.get(), "MIMETypes"), 0);
    EXPECT_EQ(Attach(), RM_ERR_MIME_NOT_FOUND);
    // Zeroed, so a timeout of 0 shows that the failed attach left no cache behind; once the
    // setting is back the same call gives 60.
    ServerProps props{};
    EXPECT_EQ(RMGetServerProps(&props), RM_OK);   // nothing cached any more
    EXPECT_EQ(props.networkTimeOut, 0);
    SetString(server.get(), "MIMETypes", home + "/conf/mime.types");
    EXPECT_EQ(Attach(), RM_OK);   // the queue was torn down: attaching again works
    EXPECT_EQ(RMGetServerProps(&props), RM_OK);
    EXPECT_EQ(props.networkTimeOut, 60);
}

// A second attach is refused while the first one stands. Detaching is more lenient: with nothing
// attached it still answers RM_OK, and attaching works again afterwards.
TEST_F(Session, SecondAttachIsRefused) {
    ASSERT_EQ(Attach(), RM_OK);
    EXPECT_EQ(Attach(), RM_ERR_IN_USE);
    EXPECT_EQ(RMTermConfig(), RM_OK);
    EXPECT_EQ(RMTermConfig(), RM_OK);
    EXPECT_EQ(Attach(), RM_OK);
}

TEST_F(Session, ServiceInstallationUsesItsOwnRootKey) {
    // The tree is written under the service root, so reading its name back shows which root the
    // attach used.
    WriteTree(1, "service-tree", RM_INSTALL_SERVICE);
    ASSERT_EQ(Attach(RM_ROLE_CONTROL_CENTER, RM_INSTALL_SERVICE), RM_OK);
    TreeDataProps props{};
    ASSERT_EQ(RMGetTreeDataProps(1, &props), RM_OK);
    EXPECT_STREQ(props.treeName, "service-tree");
}

TEST_F(Session, ServerAttachMarksEveryStatusUnknown) {
    WriteTree(1, "one");
    WriteTree(2, "two");
    ASSERT_EQ(Attach(RM_ROLE_SERVER, RM_INSTALL_APPLICATION, RM_SERVER_IGNORE_MASK), RM_OK);
    // Tree 0 stands for the server itself, whose status is kept under Parameters\Server.
    for (int tree : {0, 1, 2}) {
        std::int32_t status = 0;
        ASSERT_EQ(RMGetServerStatus(tree, &status), RM_OK);
        EXPECT_EQ(status, RM_STATUS_UNKNOWN) << "tree " << tree;
    }
    // The attach changes the registry too, not just the cache.
    EXPECT_EQ(RegistryDword("Parameters\\DocumentTrees\\2", "TreeStatus"), RM_STATUS_UNKNOWN);
}

// Unlike the server, the Control Center keeps statuses it finds: tree 1 stays stopped, while tree
// 2 and the server, which have no value, become unknown.
TEST_F(Session, ControlCenterAttachFillsOnlyMissingStatuses) {
    WriteTree(1, "one");
    WriteTree(2, "two");
    reg::UniqueKey tree2 = OpenKey("Parameters\\DocumentTrees\\2");
    reg::RegDeleteValue(tree2.get(), "TreeStatus");
    ASSERT_EQ(Attach(), RM_OK);
    EXPECT_EQ(RegistryDword("Parameters\\DocumentTrees\\1", "TreeStatus"), RM_STATUS_STOPPED);
    EXPECT_EQ(RegistryDword("Parameters\\DocumentTrees\\2", "TreeStatus"), RM_STATUS_UNKNOWN);
    EXPECT_EQ(RegistryDword("Parameters\\Server", "TreeStatus"), RM_STATUS_UNKNOWN);
}

TEST_F(Session, InitTreeStatusWithoutServerStopsEverything) {
    WriteTree(1, "one");
    // Number 2 is left out on purpose: tree numbers may have gaps.
    WriteTree(3, "three");
    reg::UniqueKey tree3 = OpenKey("Parameters\\DocumentTrees\\3");
    // A leftover "running" with no server behind it, which RMInitTreeStatus has to correct.
    SetDword(tree3.get(), "TreeStatus", RM_STATUS_RUNNING);
    // Set before the attach, because a notice nobody takes would hold back the changes queued
    // behind it.
    CallbackRecorder::Instance().Reset(true);   // the status notices are taken as they come
    ASSERT_EQ(Attach(), RM_OK);
    ASSERT_EQ(RMInitTreeStatus(), RM_OK);
    for (int tree : {0, 1, 3}) {
        std::int32_t status = 0;
        EXPECT_TRUE(WaitUntil([&] { RMGetServerStatus(tree, &status); return status == RM_STATUS_STOPPED; }))
            << "tree " << tree;
    }
    EXPECT_EQ(RegistryDword("Parameters\\DocumentTrees\\3", "TreeStatus"), RM_STATUS_STOPPED);
    EXPECT_EQ(RegistryDword("Parameters\\Server", "TreeStatus"), RM_STATUS_STOPPED);
}

// The status stays at the unknown that the attach wrote; the Control Center would have set it to
// stopped.
TEST_F(Session, InitTreeStatusInServerRoleDoesNothing) {
    WriteTree(1, "one");
    ASSERT_EQ(Attach(RM_ROLE_SERVER), RM_OK);
    ASSERT_EQ(RMInitTreeStatus(), RM_OK);
    EXPECT_EQ(RegistryDword("Parameters\\DocumentTrees\\1", "TreeStatus"), RM_STATUS_UNKNOWN);
}

// Messages are handled strictly in order: while the oldest application message has not been taken,
// the changes behind it do not reach the cache and no further callback comes.
TEST_F(Session, HeldApplicationMessageHoldsBackChanges) {
    WriteTree(1, "before");
    ASSERT_EQ(Attach(), RM_OK);
    ASSERT_EQ(Broadcast(RM_SRV_BUSY, 0), RM_OK);   // an application message nobody takes yet
    ASSERT_TRUE(CallbackRecorder::Instance().WaitForCount(1));

    TreeProps props{};
    ASSERT_EQ(RMGetTreeProps(1, &props), RM_OK);
    std::strcpy(props.treeName, "after");
    ASSERT_EQ(RMSetTreeProps(1, &props), RM_OK);
    // The registry has it; the cache waits behind the held message.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    TreeDataProps data{};
    ASSERT_EQ(RMGetTreeDataProps(1, &data), RM_OK);
    EXPECT_STREQ(data.treeName, "before");
    EXPECT_EQ(CallbackRecorder::Instance().Count(), 1);

    ControlMessage message{};
    // Taking the message is what lets the watcher go on.
    ASSERT_EQ(RMGetMessage(&message), RM_OK);
    EXPECT_EQ(message.id, RM_SRV_BUSY);
    // Now the changes are applied, and the notice that ends the group is announced.
    ASSERT_TRUE(CallbackRecorder::Instance().WaitForCount(2));
    // No polling needed: the changes are applied before their closing notice is announced, so the
    // cache is current once the second callback has come.
    ASSERT_EQ(RMGetTreeDataProps(1, &data), RM_OK);
    EXPECT_STREQ(data.treeName, "after");
    std::uint32_t id = 0;
    ASSERT_EQ(RMGetMessageInfo(&id), RM_OK);
    EXPECT_EQ(id, RM_DT_PROPS_CHG);
    ASSERT_EQ(RMPeekMessage(&message), RM_OK);
    // The notice carries the tree number.
    EXPECT_EQ(message.payload.integer, 1);
}

struct MaskCase {
    const char* name;
    std::uint32_t id;
    // False means the mask drops the message: no callback comes, and it does not stay in the queue
    // either.
    bool announced;
};

// WithParamInterface and not TestWithParam, because ConfigHome already brings the test base class
// and a second one would clash.
class ServerIgnoreMask : public ConfigHome, public ::testing::WithParamInterface<MaskCase> {};

TEST_P(ServerIgnoreMask, CallbackFiresOnlyForRequestsAndNotices) {
    const MaskCase& c = GetParam();
    CallbackRecorder::Instance().Reset(true);
    ASSERT_EQ(Attach(RM_ROLE_SERVER, RM_INSTALL_APPLICATION, RM_SERVER_IGNORE_MASK), RM_OK);
    ASSERT_EQ(Broadcast(c.id, 5), RM_OK);
    // Messages arrive in order, so once the marker has been seen the message before it has been
    // dealt with, even if it was dropped without a sign.
    ASSERT_EQ(Broadcast(RM_DT_CONTINUE, 99), RM_OK);   // a marker behind it
    ASSERT_TRUE(WaitUntil([] {
        auto taken = CallbackRecorder::Instance().Taken();
        // The marker is recognised by its 99 and not by its id, since one row sends RM_DT_CONTINUE
        // itself, with the value 5.
        return !taken.empty() && taken.back().payload.integer == 99;
    }));
    auto taken = CallbackRecorder::Instance().Taken();
    if (c.announced) {
        ASSERT_EQ(taken.size(), 2u);
        EXPECT_EQ(taken[0].id, c.id);
        EXPECT_EQ(taken[0].payload.integer, 5);
    } else {
        // Only the marker came through.
        ASSERT_EQ(taken.size(), 1u);
    }
    ControlMessage message{};
    EXPECT_EQ(RMGetMessage(&message), RM_ERR_NO_MESSAGE);   // the ignored one is gone too
}

// Requests and property or tree notices are announced to a server, as are the two unnamed ids
// 0x2000 and 0x8000. Status and busy notices and the registry change messages are dropped.
INSTANTIATE_TEST_SUITE_P(
    Ids, ServerIgnoreMask,
    ::testing::Values(MaskCase{"DtStart", RM_DT_START, true}, MaskCase{"DtStop", RM_DT_STOP, true},
                      MaskCase{"DtPause", RM_DT_PAUSE, true}, MaskCase{"DtContinue", RM_DT_CONTINUE, true},
                      MaskCase{"SrvPropsChg", RM_SRV_PROPS_CHG, true}, MaskCase{"DtPropsChg", RM_DT_PROPS_CHG, true},
                      MaskCase{"NewTreeChg", RM_DT_NEWTREE_CHG, true}, MaskCase{"DelTreeChg", RM_DT_DELTREE_CHG, true},
                      MaskCase{"Id0x2000", 0x2000, true}, MaskCase{"Id0x8000", 0x8000, true},
                      MaskCase{"StatusChg", RM_STATUS_CHG, false}, MaskCase{"SrvBusy", RM_SRV_BUSY, false},
                      MaskCase{"SrvIdle", RM_SRV_IDLE, false}, MaskCase{"KeyAdded", RM_KEY_ADDED, false},
                      MaskCase{"ValueSet", RM_VALUE_SET, false}, MaskCase{"MimeReload", RM_MIME_RELOAD, false},
                      MaskCase{"QueueStop", RM_QUEUE_STOP, false}),
    [](const auto& info) { return std::string(info.param.name); });

// Uses two ids that the server's mask drops, so the difference comes from the mask.
TEST_F(Session, ControlCenterWithoutMaskIsToldEverything) {
    CallbackRecorder::Instance().Reset(true);
    ASSERT_EQ(Attach(), RM_OK);
    ASSERT_EQ(Broadcast(RM_SRV_IDLE, 0), RM_OK);
    ASSERT_EQ(Broadcast(RM_STATUS_CHG, 4), RM_OK);
    ASSERT_TRUE(WaitUntil([] { return CallbackRecorder::Instance().Taken().size() == 2; }));
    EXPECT_EQ(CallbackRecorder::Instance().Taken()[1].payload.integer, 4);
}

// ---- Server properties and statuses ---------------------------------------------------

TEST_F(Session, ServerPropsReadBack) {
    ASSERT_EQ(Attach(), RM_OK);
    ServerProps props{};
    ASSERT_EQ(RMGetServerProps(&props), RM_OK);
    EXPECT_EQ(std::string(props.accessLog), home + "/logs/access.log");
    EXPECT_EQ(std::string(props.mimeTypes), home + "/conf/mime.types");
    EXPECT_EQ(props.accessTime, 1);
    EXPECT_EQ(props.debugMask, 0x0F);
    EXPECT_EQ(props.networkTimeOut, 60);

    // Changes the struct that was just read, so the remaining settings are written back with their
    // old values.
    std::strcpy(props.errorLog, "/var/log/other.log");
    props.reverseDNS = 1;
    ASSERT_EQ(RMSetServerProps(&props), RM_OK);
    ServerProps again{};
    // Repeated until the cache shows the new flag; the set call returning does not mean it is
    // there yet.
    EXPECT_TRUE(WaitUntil([&] { RMGetServerProps(&again); return again.reverseDNS == 1; }));
    EXPECT_STREQ(again.errorLog, "/var/log/other.log");
    EXPECT_EQ(RMGetServerProps(nullptr), RM_ERR_BAD_PARAMETER);
    EXPECT_EQ(RMSetServerProps(nullptr), RM_ERR_BAD_PARAMETER);
}

TEST_F(Session, ServerPropsWithoutReverseDnsFillTheRest) {
    reg::UniqueKey server = OpenKey("Parameters\\Server");
    reg::RegDeleteValue(server.get(), "ReverseDNS");
    ASSERT_EQ(Attach(), RM_OK);
    ServerProps props{};
    // 42 marks the field: a missing value leaves it alone and is reported through the return code,
    // while the other fields are still filled.
    props.reverseDNS = 42;
    EXPECT_EQ(RMGetServerProps(&props), RM_ERR_TREE_CORRUPT);
    EXPECT_EQ(props.reverseDNS, 42);
    EXPECT_EQ(props.networkTimeOut, 60);
    EXPECT_EQ(std::string(props.debugLog), home + "/logs/debug.log");
}

TEST_F(Session, ServerRunPropsHaveTheirDefaultsUntilSet) {
    reg::UniqueKey server = OpenKey("Parameters\\Server");
    SetDword(server.get(), "StopTimeOut", 12);
    // Zero is a real setting here and must not be replaced by the default.
    SetDword(server.get(), "MaxAddressConnections", 0);
    SetString(server.get(), "HeadTimeOut", "30");   // a string where a DWORD belongs
    ASSERT_EQ(Attach(), RM_OK);
    ServerRunProps props{};
    // The code reports that something was missing or of the wrong type, yet the struct is
    // complete: stored values where they are good, defaults elsewhere.
    EXPECT_EQ(RMGetServerRunProps(&props), RM_ERR_TREE_CORRUPT);
    EXPECT_EQ(props.stopTimeOut, 12);
    EXPECT_EQ(props.maxAddressConnections, 0);
    EXPECT_EQ(props.accessLogFormat, RM_ACCESS_LOG_OWN);               // missing: default
    EXPECT_EQ(props.headTimeOut, RM_HEAD_TIME_OUT_DEFAULT);            // wrong type: default
    EXPECT_EQ(props.keepAliveTimeOut, RM_KEEP_ALIVE_TIME_OUT_DEFAULT);  // missing: default
    EXPECT_EQ(RMGetServerRunProps(nullptr), RM_ERR_BAD_PARAMETER);
}

TEST_F(Session, ServerPropsOfALongFieldAreCut) {
    ASSERT_EQ(Attach(), RM_OK);
    ServerProps props{};
    ASSERT_EQ(RMGetServerProps(&props), RM_OK);
    std::memset(props.accessLog, 'a', sizeof props.accessLog);   // no NUL in the field
    ASSERT_EQ(RMSetServerProps(&props), RM_OK);
    ServerProps again{};
    EXPECT_TRUE(WaitUntil([&] { RMGetServerProps(&again); return again.accessLog[0] == 'a'; }));
    // 255 characters remain, although the field that was passed in had no closing NUL.
    EXPECT_EQ(std::strlen(again.accessLog), 255u);
}

TEST_F(Session, SetServerStatusWritesAndAnnounces) {
    CallbackRecorder::Instance().Reset(true);
    ASSERT_EQ(Attach(), RM_OK);
    ASSERT_EQ(RMSetServerStatus(0, RM_STATUS_PAUSED), RM_OK);
    // Compared with the bare number, so a change to the constant's value would be noticed, as the
    // number is what the registry stores.
    EXPECT_EQ(RegistryDword("Parameters\\Server", "TreeStatus"), 0x200000);
    ASSERT_TRUE(WaitUntil([] { return !CallbackRecorder::Instance().Taken().empty(); }));
    ControlMessage notice = CallbackRecorder::Instance().Taken()[0];
    EXPECT_EQ(notice.id, RM_STATUS_CHG);
    EXPECT_EQ(notice.payload.integer, 0);
    std::int32_t status = 0;
    // A single read is enough, because the cache already holds the new status when the notice is
    // delivered.
    ASSERT_EQ(RMGetServerStatus(0, &status), RM_OK);   // applied before the notice
    EXPECT_EQ(status, RM_STATUS_PAUSED);
}

// Reading the status of a tree that does not exist answers RM_OK and keeps the caller's 1234.
// Writing one fails, since there is no key to write to.
TEST_F(Session, StatusOfAMissingTreeLeavesTheCallerAlone) {
    ASSERT_EQ(Attach(), RM_OK);
    std::int32_t status = 1234;
    EXPECT_EQ(RMGetServerStatus(9, &status), RM_OK);
    EXPECT_EQ(status, 1234);
    EXPECT_EQ(RMGetServerStatus(0, nullptr), RM_ERR_BAD_PARAMETER);
    EXPECT_EQ(RMSetServerStatus(9, RM_STATUS_RUNNING), platform::ERROR_FILE_NOT_FOUND);
}

TEST_F(Session, StatusValueMissingIsCorrupt) {
    WriteTree(1, "one");
    // Attaching as the server gives the tree a TreeStatus, so the value removed below did exist in
    // the cache.
    ASSERT_EQ(Attach(RM_ROLE_SERVER), RM_OK);
    reg::UniqueKey tree = OpenKey("Parameters\\DocumentTrees\\1");
    reg::RegDeleteValue(tree.get(), "TreeStatus");
    ControlMessage message{};
    // The value was deleted past the library, so the watcher has to be told by hand, with the full
    // path of the value as text.
    message.id = RM_VALUE_DELETED;
    std::strcpy(message.payload.text, "Parameters\\DocumentTrees\\1\\TreeStatus");
    ASSERT_EQ(RMBrdCastMessage(&message, 0), RM_OK);
    std::int32_t status = 0;
    // Polls the return code and not the status: it changes once the watcher has dropped the value
    // from the cache.
    EXPECT_TRUE(WaitUntil([&] { return RMGetServerStatus(1, &status) == RM_ERR_TREE_CORRUPT; }));
}

}  // namespace
}  // namespace cfgmate
