// Two processes: changes to aliases, host and user restrictions and the MIME table made
// by one process reach the other's lookups through its change messages.
#include "RulesTestSupport.h"

#include <arpa/inet.h>

namespace cfgmate::testing {
namespace {

std::uint32_t Address(const char* dotted) {
    in_addr address{};
    inet_pton(AF_INET, dotted, &address);
    return address.s_addr;
}

// The return code of RMIsAlias is dropped because callers poll this and look only at the type. A
// lookup that writes no type leaves -1, and one that writes no destination gives an empty string.
int32_t AliasType(const char* path, std::string* destination = nullptr) {
    char buffer[4096] = "";
    int32_t type = -1;
    RMIsAlias(1, path, &type, buffer);
    if (destination) *destination = buffer;
    return type;
}

int32_t AddressAnswer(const char* dir, const char* address) {
    int32_t answer = 0;
    RMTestHostAddress(1, dir, Address(address), &answer);
    return answer;
}

int32_t UserAnswer(const char* dir, const char* user, const char* password) {
    int32_t answer = 0;
    RMTestUser(1, dir, user, password, &answer);
    return answer;
}

std::string MimeType(const char* extension) {
    char type[256] = "", encoding[256] = "";
    RMGetExtMIMEType(extension, type, encoding);
    return type;
}

// The temporary stream is closed at the end of the statement. The content does not matter, since
// the other process polls only for the file's existence.
void Touch(const std::string& path) { std::ofstream(path) << "x"; }

// The server side, run in a process of its own by TwoProcesses (never on its own): it
// attaches to the home it inherits, checks that none of the changes is there yet, says
// so, waits until every change has reached its lookups, then makes one change itself.
TEST(RulesPeer, DISABLED_ServerSide) {
    const char* homeDir = std::getenv("PELORIN_HOME");
    // getenv gives null for an unset variable, and a std::string must not be built from null, so
    // the test has to stop here.
    ASSERT_NE(homeDir, nullptr);
    const std::string home = homeDir;
    CallbackRecorder::Instance().Reset(true);
    ASSERT_EQ(RMInitConfig(RM_ROLE_SERVER, RM_INSTALL_APPLICATION, RM_SERVER_IGNORE_MASK,
                           &CallbackRecorder::Callback),
              RM_OK);
    // These old answers can be relied on only before peer-ready exists, because the other side
    // holds back its first change until it sees that file. A path without restrictions admits even
    // a wrong password.
    EXPECT_EQ(AliasType("/cgi-bin"), RM_ALIAS_NO);
    EXPECT_EQ(AddressAnswer("/secret", "10.0.0.5"), RM_ACCESS_ALLOWED);
    EXPECT_EQ(UserAnswer("/staff", "carol", "wrong"), RM_ACCESS_ALLOWED);
    EXPECT_EQ(MimeType(".xyz"), "text/plain");
    Touch(home + "/peer-ready");

    std::string destination;
    // Each poll overwrites destination, so after success it holds what the successful lookup
    // returned.
    EXPECT_TRUE(WaitUntil([&] { return AliasType("/cgi-bin", &destination) == RM_ALIAS_CGI; },
                          std::chrono::seconds(30)));
    EXPECT_EQ(destination, "/srv/cgi");
    EXPECT_TRUE(WaitUntil([] { return AddressAnswer("/secret", "10.0.0.5") == RM_ACCESS_DENIED; }));
    // The refusal of carol has to be awaited before alice is checked. Until the restriction
    // arrives everyone is admitted to /staff, so alice's answer alone would prove nothing.
    EXPECT_TRUE(WaitUntil([] { return UserAnswer("/staff", "carol", "wrong") == RM_ACCESS_DENIED; }));
    EXPECT_TRUE(WaitUntil([] { return UserAnswer("/staff", "alice", "alice-pw") == RM_ACCESS_ALLOWED; }));
    EXPECT_TRUE(WaitUntil([] { return MimeType(".xyz") == "application/x-xyz"; }));

    // The alias is set only after all the waits above, so its arrival on the other side also tells
    // that this process has finished them.
    AliasEntry fromPeer{};
    fromPeer.type = RM_ALIAS_STANDARD;
    Fill(fromPeer.url, "/from-server");
    Fill(fromPeer.destination, "/srv/server");
    EXPECT_EQ(RMSetAlias(1, &fromPeer), RM_OK);
    // Stay attached until the Control Center side has seen it.
    EXPECT_TRUE(WaitUntil([&] { return std::filesystem::exists(home + "/peer-may-go"); },
                          std::chrono::seconds(30)));
    EXPECT_EQ(RMTermConfig(), RM_OK);
}

class TwoProcesses : public RulesHome {};

TEST_F(TwoProcesses, ChangesReachTheOtherProcess) {
    // The link resolves to the running test binary, so the child runs the same build as its
    // parent.
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    platform::SpawnOptions options;
    // The DISABLED_ prefix needs the first flag to run at all. The filter keeps the child to the
    // server side; without it the child would run this test too and spawn again.
    options.argv = {self, "--gtest_also_run_disabled_tests", "--gtest_filter=RulesPeer.*"};
    options.stdoutPath = home + "/peer.log";
    options.stderrPath = options.stdoutPath;
    platform::ChildProcess peer;
    ASSERT_EQ(platform::ChildProcess::Spawn(options, peer), 0);
    // The wait also ends when the peer has exited, so an early failure does not use up the 30
    // seconds. The exit status check at the end still reports it.
    ASSERT_TRUE(WaitUntil([&] { return std::filesystem::exists(home + "/peer-ready") || !peer.running(); },
                          std::chrono::seconds(30)))
        << ReadFile(home + "/peer.log");

    AliasEntry alias{};
    alias.type = RM_ALIAS_CGI;
    Fill(alias.url, "/cgi-bin");
    Fill(alias.destination, "/srv/cgi");
    // The changes are made in the order in which the peer waits for them.
    ASSERT_EQ(RMSetAlias(1, &alias), RM_OK);
    HostPermEntry host{};
    Fill(host.host, "10.0.0.5");
    // Permission calls here take the path with a backslash, while the peer's lookup asks for the
    // same directory as "/secret".
    ASSERT_EQ(RMSetHostPermList(1, "\\secret", 1, 1, &host), RM_OK);
    UserEntry alice{};
    Fill(alice.name, "alice");
    Fill(alice.password, "alice-pw");
    ASSERT_EQ(RMAddUser(1, 1, &alice), RM_OK);
    UsrGrpPermEntry admitted{1, {}};
    Fill(admitted.name, "alice");
    ASSERT_EQ(RMSetUsrGrpPermList(1, "\\staff", 0, 1, &admitted), RM_OK);
    MimeTypeEntry mime{};
    Fill(mime.extension, ".xyz");
    Fill(mime.mimeType, "application/x-xyz");
    uint32_t count = 0;
    ASSERT_EQ(RMSetExtMIMETypeList(1, &mime, &count), RM_OK);

    std::string destination;
    // The peer sets this alias after its own waits, so this time limit has to cover those as well.
    EXPECT_TRUE(WaitUntil([&] { return AliasType("/from-server", &destination) == RM_ALIAS_STANDARD; },
                          std::chrono::seconds(30)));
    EXPECT_EQ(destination, "/srv/server");
    Touch(home + "/peer-may-go");
    ASSERT_EQ(peer.Wait(30000), platform::WaitResult::Exited);
    // A gtest program exits with a nonzero status when a test fails, so this carries the peer's
    // expectations over to this test. WIFEXITED rules out an end by a signal.
    EXPECT_TRUE(WIFEXITED(peer.exitStatus()) && WEXITSTATUS(peer.exitStatus()) == 0)
        << ReadFile(home + "/peer.log");
}

}  // namespace
}  // namespace cfgmate::testing
