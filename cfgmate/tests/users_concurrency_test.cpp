// Credential tests on many worker threads while users and lists are being changed:
// each thread hashes on its own state and every answer fits the list before or after.
#include "RulesTestSupport.h"

#include <atomic>
#include <thread>

namespace cfgmate::testing {
namespace {

class UsersUnderChange : public RulesHome {};

TEST_F(UsersUnderChange, WorkersTestWhileTheListChanges) {
    UserEntry alice{}, bob{};
    Fill(alice.name, "alice");
    Fill(alice.password, "alice-pw");
    Fill(bob.name, "bob");
    Fill(bob.password, "bob-pw");
    ASSERT_EQ(RMAddUser(1, 1, &alice), RM_OK);
    ASSERT_EQ(RMAddUser(1, 1, &bob), RM_OK);
    UsrGrpPermEntry onlyAlice[1] = {{1, {}}};
    Fill(onlyAlice[0].name, "alice");
    UsrGrpPermEntry both[2] = {{1, {}}, {1, {}}};
    Fill(both[0].name, "alice");
    Fill(both[1].name, "bob");
    ASSERT_EQ(RMSetUsrGrpPermList(1, "\\team", 0, 1, onlyAlice), RM_OK);
    Settle();

    std::atomic<bool> stop{false};
    std::atomic<int> wrong{0};
    std::atomic<long> tests{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < 4; ++t) {
        workers.emplace_back([&] {
            while (!stop) {
                int32_t answer = 0;
                // alice is listed in both lists; bob in one of them; mallory in neither.
                if (RMTestUser(1, "/team", "alice", "alice-pw", &answer) != RM_OK ||
                    answer != RM_ACCESS_ALLOWED)
                    ++wrong;
                if (RMTestUser(1, "/team", "alice", "bob-pw", &answer) != RM_OK ||
                    answer != RM_ACCESS_DENIED)
                    ++wrong;
                if (RMTestUser(1, "/team", "mallory", "x", &answer) != RM_OK ||
                    answer != RM_ACCESS_DENIED)
                    ++wrong;
                int32_t rc = RMTestUser(1, "/team", "bob", "bob-pw", &answer);
                if (rc != RM_OK || (answer != RM_ACCESS_ALLOWED && answer != RM_ACCESS_DENIED))
                    ++wrong;
                ++tests;
            }
        });
    }
    for (int round = 0; round < 10; ++round) {
        ASSERT_EQ(RMSetUsrGrpPermList(1, "\\team", 0, round % 2 ? 1 : 2, round % 2 ? onlyAlice : both),
                  RM_OK);
        Settle();
    }
    stop = true;
    for (auto& worker : workers) worker.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_GT(tests.load(), 0);
}

}  // namespace
}  // namespace cfgmate::testing
