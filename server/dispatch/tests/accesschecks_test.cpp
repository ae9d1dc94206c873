// The host-name cache with a stand-in name service (forward confirmation, failures that
// are remembered and those that are not, the bound and its order, the time limit) and
// the order of the tests of one path prefix with stand-in registry answers.
#include "server/dispatch/AccessChecks.h"

#include "cfgmate/cfgmate.h"
#include "server/conn/RequestContext.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace sorvane {
namespace {

// Checks the host-name cache and the prefix check against answers fixed by the test, so no real
// name service or registry is asked. The cache tests build a HostResolver from tables or from a
// blocking lambda, call LookUp and compare the number of callback runs with the number expected.
// The prefix tests put a row's answers into thread-local variables, which the fake registry
// functions read back when CheckPrefixAccess calls them on the same thread. Those variables
// outlive a test, so a row has to set them before it runs the check.
std::uint32_t Address(const char* dotted) {
    in_addr in{};
    inet_pton(AF_INET, dotted, &in);
    return in.s_addr;
}

// A name service of fixed answers that counts what it is asked.
struct FakeNames {
    // Keyed by address: the status and name a reverse lookup gives. An address without an entry
    // answers NoName.
    std::map<std::uint32_t, std::pair<LookupStatus, std::string>> reverse;
    // Holds the one address each name leads back to, used to confirm a reverse answer.
    std::map<std::string, std::uint32_t> forward;
    // The counters are atomic because a lookup may run on a helper thread while the test thread
    // reads them.
    std::atomic<int> reverseCalls{0};
    std::atomic<int> forwardCalls{0};

    // Both lambdas capture this, so the object must outlive the cache and its running lookups; the
    // tests declare it before the cache for that. The maps have no lock and are changed only while
    // no lookup is running.
    HostResolver Resolver() {
        return HostResolver{
            [this](std::uint32_t address, std::string& name) {
                ++reverseCalls;
                const auto found = reverse.find(address);
                if (found == reverse.end()) return LookupStatus::NoName;
                // The name is copied whatever the status is, so an Unavailable entry hands over
                // the empty text stored with it.
                name = found->second.second;
                return found->second.first;
            },
            [this](const std::string& name, std::uint32_t address) {
                ++forwardCalls;
                const auto found = forward.find(name);
                if (found == forward.end()) return LookupStatus::NoName;
                // A known name that belongs to another address answers just like an unknown one.
                return found->second == address ? LookupStatus::Found : LookupStatus::NoName;
            }};
    }
};

// The tables are empty, so asking them would give NoName; success can only come from the cache's
// own rule for loopback.
TEST(HostNameCache, LoopbackIsLocalhostWithoutAnyLookup) {
    FakeNames names;
    HostNameCache cache(names.Resolver());
    std::string name;
    ASSERT_TRUE(cache.LookUp(Address("127.0.0.1"), name));
    EXPECT_EQ(name, "localhost");
    EXPECT_EQ(names.reverseCalls, 0);
}

// Only round one reaches the resolver, with one reverse and one forward call. Rounds two and three
// must be answered from the stored entry, which leaves both counters at 1.
TEST(HostNameCache, AConfirmedNameIsKeptAndAskedOnce) {
    FakeNames names;
    names.reverse[Address("10.0.0.5")] = {LookupStatus::Found, "srv.example.com"};
    names.forward["srv.example.com"] = Address("10.0.0.5");
    HostNameCache cache(names.Resolver());
    for (int round = 0; round < 3; ++round) {
        std::string name;
        ASSERT_TRUE(cache.LookUp(Address("10.0.0.5"), name));
        EXPECT_EQ(name, "srv.example.com");
    }
    EXPECT_EQ(names.reverseCalls, 1);
    EXPECT_EQ(names.forwardCalls, 1);
}

TEST(HostNameCache, ANameThatDoesNotLeadBackIsRefusedAndRemembered) {
    FakeNames names;
    // The owner of 10.0.0.6's reverse zone claims a name that belongs to someone else.
    names.reverse[Address("10.0.0.6")] = {LookupStatus::Found, "trusted.example.com"};
    names.forward["trusted.example.com"] = Address("10.0.0.1");
    HostNameCache cache(names.Resolver());
    std::string name;
    EXPECT_FALSE(cache.LookUp(Address("10.0.0.6"), name));
    EXPECT_FALSE(cache.LookUp(Address("10.0.0.6"), name));
    EXPECT_EQ(names.reverseCalls, 1);
}

TEST(HostNameCache, AMissingNameIsAskedAgainOnceItsEntryExpired) {
    FakeNames names;
    // The last argument is how long an entry holds. At zero seconds the stored refusal has expired
    // by the next call, so the name added in between is found without any waiting.
    HostNameCache cache(names.Resolver(), 16, std::chrono::milliseconds(5000), std::chrono::seconds(0));
    std::string name;
    EXPECT_FALSE(cache.LookUp(Address("10.0.0.7"), name));
    names.reverse[Address("10.0.0.7")] = {LookupStatus::Found, "late.example.com"};
    names.forward["late.example.com"] = Address("10.0.0.7");
    ASSERT_TRUE(cache.LookUp(Address("10.0.0.7"), name));
    EXPECT_EQ(name, "late.example.com");
}

// An outage says nothing about the address, so no entry may be left behind: the second call asks
// again, giving two reverse calls and a size of 0.
TEST(HostNameCache, AnUnavailableNameServiceIsNotRemembered) {
    FakeNames names;
    names.reverse[Address("10.0.0.8")] = {LookupStatus::Unavailable, ""};
    HostNameCache cache(names.Resolver());
    std::string name;
    EXPECT_FALSE(cache.LookUp(Address("10.0.0.8"), name));
    EXPECT_FALSE(cache.LookUp(Address("10.0.0.8"), name));
    EXPECT_EQ(names.reverseCalls, 2);
    EXPECT_EQ(cache.Size(), 0u);
}

TEST(HostNameCache, OneClientWithoutNameDoesNotCostOthersTheirs) {
    FakeNames names;
    names.reverse[Address("10.0.0.9")] = {LookupStatus::Found, "ok.example.com"};
    names.forward["ok.example.com"] = Address("10.0.0.9");
    HostNameCache cache(names.Resolver());
    std::string name;
    EXPECT_FALSE(cache.LookUp(Address("10.0.0.10"), name));
    EXPECT_TRUE(cache.LookUp(Address("10.0.0.9"), name));
}

TEST(HostNameCache, TheLeastRecentlyUsedEntryMakesRoom) {
    FakeNames names;
    for (const char* dotted : {"10.1.0.1", "10.1.0.2", "10.1.0.3"}) {
        const std::string host = std::string("h") + dotted;
        names.reverse[Address(dotted)] = {LookupStatus::Found, host};
        names.forward[host] = Address(dotted);
    }
    // With room for two, the third address forces one out. Looking up .1 again makes .2 the
    // oldest, so .3 replaces .2. The fourth reverse call comes only when .2 is asked for once
    // more; had the order been by insertion, .1 would have been dropped instead.
    HostNameCache cache(names.Resolver(), 2);
    std::string name;
    ASSERT_TRUE(cache.LookUp(Address("10.1.0.1"), name));
    ASSERT_TRUE(cache.LookUp(Address("10.1.0.2"), name));
    ASSERT_TRUE(cache.LookUp(Address("10.1.0.1"), name));   // now the most recent
    ASSERT_TRUE(cache.LookUp(Address("10.1.0.3"), name));   // drops 10.1.0.2
    EXPECT_EQ(cache.Size(), 2u);
    EXPECT_EQ(names.reverseCalls, 3);
    ASSERT_TRUE(cache.LookUp(Address("10.1.0.1"), name));
    EXPECT_EQ(names.reverseCalls, 3);
    ASSERT_TRUE(cache.LookUp(Address("10.1.0.2"), name));
    EXPECT_EQ(name, "h10.1.0.2");
    EXPECT_EQ(names.reverseCalls, 4);
}

// The callback blocks until the test sets go, so the first LookUp must give up at its 20 ms limit
// and return false. The lookup carries on behind it, and its late answer serves the second call,
// which is why calls stays at 1.
TEST(HostNameCache, ASlowLookupIsNotWaitedForButItsAnswerIsKept) {
    std::mutex lock;
    std::condition_variable released;
    bool go = false;
    std::atomic<int> calls{0};
    HostResolver slow{
        [&](std::uint32_t, std::string& name) {
            ++calls;
            std::unique_lock guard(lock);
            released.wait(guard, [&] { return go; });
            name = "slow.example.com";
            return LookupStatus::Found;
        },
        [](const std::string&, std::uint32_t) { return LookupStatus::Found; }};
    HostNameCache cache(slow, 16, std::chrono::milliseconds(20));
    std::string name;
    EXPECT_FALSE(cache.LookUp(Address("10.2.0.1"), name));
    {
        // The flag changes under the mutex so the waiting thread cannot test it, miss the
        // notification and then sleep for good; Pending would never reach 0.
        std::lock_guard guard(lock);
        go = true;
    }
    released.notify_all();
    while (cache.Pending() != 0) std::this_thread::yield();
    // Once Pending is 0 the answer is stored and the callback no longer uses the locals it
    // captured by reference.
    ASSERT_TRUE(cache.LookUp(Address("10.2.0.1"), name));
    EXPECT_EQ(name, "slow.example.com");
    EXPECT_EQ(calls, 1);
}

// Stand-in registry answers for the prefix tests.
struct RegistryAnswers {
    // Each pair is the call's return code and the answer it writes. The defaults admit everywhere,
    // so a row lists only its leading values: {RM_OK, kDenied} refuses the user and leaves address
    // and name admitted.
    std::int32_t userResult = RM_OK, userAnswer = RM_ACCESS_ALLOWED;
    std::int32_t addressResult = RM_OK, addressAnswer = RM_ACCESS_ALLOWED;
    std::int32_t nameResult = RM_OK, nameAnswer = RM_ACCESS_ALLOWED;
};
// Set by each test before the check and read by the fakes during it.
thread_local RegistryAnswers answers;
// The host the name test was last asked about; empty when that test was not reached since the last
// clear.
thread_local std::string nameTested;

// The answer is written even when the return code is an error. UserTestFails pairs an error with
// kAllowed, so a check that looked only at the answer would wrongly admit.
std::int32_t FakeTestUser(std::int32_t, const char*, const char*, const char*, std::int32_t* answer) {
    *answer = answers.userAnswer;
    return answers.userResult;
}
std::int32_t FakeTestAddress(std::int32_t, const char*, std::uint32_t, std::int32_t* answer) {
    *answer = answers.addressAnswer;
    return answers.addressResult;
}
std::int32_t FakeTestName(std::int32_t, const char*, const char* host, std::int32_t* answer) {
    nameTested = host;
    *answer = answers.nameAnswer;
    return answers.nameResult;
}

struct PrefixCase {
    const char* name;
    RegistryAnswers registry;
    bool nameFound;        // what the name lookup gives
    AccessAnswer expected;
    int lookups;           // name lookups made
};

// The subject refers to the context's userChecked, since the tests read the check's mark from the
// context afterwards. The context must therefore outlive the subject.
AccessSubject SubjectOf(RequestContext& context) {
    return {*context.request,    context.treeId,      context.connection.remoteAddr,
            context.remoteHost, context.userChecked, context.authRefusal};
}

class CheckPrefixAccessTest : public ::testing::TestWithParam<PrefixCase> {};

TEST_P(CheckPrefixAccessTest, AsksInOrderAndDecides) {
    const PrefixCase& row = GetParam();
    answers = row.registry;
    nameTested.clear();
    auto context = std::make_unique<RequestContext>();
    int lookups = 0;
    AccessCheckState state;
    state.tests = AccessTests{&FakeTestUser, &FakeTestAddress, &FakeTestName};
    // Stands for the connection's single name lookup. The tried flag and the name are kept by the
    // caller between calls, so the second prefix gets the first result without raising lookups.
    state.lookUpName = [&](std::uint32_t, std::string& hostName, bool& tried) {
        // A failed first try left the name empty, so a repeated call reports failure again.
        if (tried) return !hostName.empty();
        tried = true;
        ++lookups;
        if (row.nameFound) hostName = "client.example.com";
        return row.nameFound;
    };
    const AccessSubject subject = SubjectOf(*context);
    EXPECT_EQ(CheckPrefixAccess(subject, "/private", state), row.expected);
    // A second level asks for the name no more than once per connection.
    CheckPrefixAccess(subject, "/private/a", state);
    EXPECT_EQ(lookups, row.lookups);
    // Only an admission that needed a lookup is sure to have passed the name on to the name test.
    if (row.expected == AccessAnswer::Admitted && row.lookups != 0) {
        EXPECT_EQ(nameTested, "client.example.com");
    }
}

constexpr std::int32_t kAllowed = RM_ACCESS_ALLOWED;
constexpr std::int32_t kDenied = RM_ACCESS_DENIED;
// As the address test's answer it means the address alone does not decide: the client's name is
// looked up and put to the name test.
constexpr std::int32_t kTestName = RM_ACCESS_TEST_NAME;

// UserBeforeHost refuses both user and address and expects MustAuthenticate, which fixes the
// order. A missing path counts as no restriction, while other errors give Failed. NameUnknown
// would be admitted by the name test, yet a client whose name cannot be found is refused.
INSTANTIATE_TEST_SUITE_P(
    Rows, CheckPrefixAccessTest,
    ::testing::Values(
        PrefixCase{"AllAdmit", {}, true, AccessAnswer::Admitted, 0},
        PrefixCase{"NoPermissionsStored", {RM_ERR_PATH_NOT_FOUND, kAllowed, RM_ERR_PATH_NOT_FOUND, kAllowed},
                   true, AccessAnswer::Admitted, 0},
        PrefixCase{"UserRefused", {RM_OK, kDenied}, true, AccessAnswer::MustAuthenticate, 0},
        PrefixCase{"UserTestFails", {RM_ERR_TREE_CORRUPT, kAllowed}, true, AccessAnswer::Failed, 0},
        PrefixCase{"UserBeforeHost", {RM_OK, kDenied, RM_OK, kDenied}, true,
                   AccessAnswer::MustAuthenticate, 0},
        PrefixCase{"AddressRefused", {RM_OK, kAllowed, RM_OK, kDenied}, true, AccessAnswer::HostRefused, 0},
        PrefixCase{"AddressTestFails", {RM_OK, kAllowed, RM_ERR_GENERIC, kAllowed}, true,
                   AccessAnswer::Failed, 0},
        PrefixCase{"NameAdmits", {RM_OK, kAllowed, RM_OK, kTestName, RM_OK, kAllowed}, true,
                   AccessAnswer::Admitted, 1},
        PrefixCase{"NameRefuses", {RM_OK, kAllowed, RM_OK, kTestName, RM_OK, kDenied}, true,
                   AccessAnswer::HostRefused, 1},
        PrefixCase{"NameUnknown", {RM_OK, kAllowed, RM_OK, kTestName, RM_OK, kAllowed}, false,
                   AccessAnswer::HostRefused, 1},
        PrefixCase{"NameTestFails", {RM_OK, kAllowed, RM_OK, kTestName, RM_ERR_GENERIC, kAllowed}, true,
                   AccessAnswer::Failed, 1}),
    [](const auto& info) { return std::string(info.param.name); });

// What the user-rule fake returns and writes, set by each row before the check.
thread_local std::int32_t ruleResult = RM_OK;
thread_local std::int32_t ruleAllowAll = 0;
std::int32_t FakeUserRule(std::int32_t, const char*, std::int32_t* allowAll, std::int32_t* count) {
    *allowAll = ruleAllowAll;
    *count = 1;
    return ruleResult;
}

// A user name counts as checked only where a stored user rule admitted it.
struct UserCheckCase {
    const char* name;
    const char* userName;
    std::int32_t ruleResult;
    // Nonzero when the rule admits everyone, which proves nothing about the name sent.
    std::int32_t allowAll;
    // False passes a null pointer for the rule test, which the check has to accept.
    bool withRuleTest;
    std::int32_t expected;
};

class UserCheckedTest : public ::testing::TestWithParam<UserCheckCase> {};

TEST_P(UserCheckedTest, MarksOnlyANameARuleChecked) {
    const UserCheckCase& row = GetParam();
    // Clears refusals that an earlier prefix row may have left on this thread.
    answers = RegistryAnswers{};
    ruleResult = row.ruleResult;
    ruleAllowAll = row.allowAll;
    auto context = std::make_unique<RequestContext>();
    CopyField(context->request->userName, row.userName);
    AccessCheckState state;
    state.tests = AccessTests{&FakeTestUser, &FakeTestAddress, &FakeTestName,
                              row.withRuleTest ? &FakeUserRule : nullptr};
    // Every row is admitted, so admission alone cannot explain a mark; only userChecked differs
    // between rows.
    EXPECT_EQ(CheckPrefixAccess(SubjectOf(*context), "/private", state), AccessAnswer::Admitted);
    EXPECT_EQ(context->userChecked, row.expected);
}

// Only the first row has a name, a stored rule and a rule that does not admit everyone. Each other
// row takes away one of these, or the rule test itself, and expects 0.
INSTANTIATE_TEST_SUITE_P(
    Rows, UserCheckedTest,
    ::testing::Values(
        UserCheckCase{"RuleAdmitsTheUser", "alice", RM_OK, 0, true, 1},
        UserCheckCase{"NoRuleStoredHere", "alice", RM_ERR_NO_USER_PERMS, 0, true, 0},
        UserCheckCase{"NoPermissionsKey", "alice", RM_ERR_PATH_NOT_FOUND, 0, true, 0},
        UserCheckCase{"RuleAdmitsEveryone", "alice", RM_OK, 1, true, 0},
        UserCheckCase{"NoNameSent", "", RM_OK, 0, true, 0},
        UserCheckCase{"NoRuleTestGiven", "alice", RM_OK, 0, false, 0}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace sorvane
