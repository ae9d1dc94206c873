// The failed-check budget of client addresses: the limit, the minute, and a full table.
#include "server/dispatch/AuthFailures.h"

#include <gtest/gtest.h>

namespace sorvane {
namespace {

using namespace std::chrono_literals;

TEST(AuthFailures, AnAddressIsRefusedAtItsLimitUntilItsMinuteIsOver) {
    AuthFailures table;
    const AuthFailures::Clock::time_point start{};
    for (int i = 0; i < 3; ++i) {
        EXPECT_FALSE(table.Exhausted(1, 3, start + 1s));
        table.Note(1, start + 1s);
    }
    EXPECT_TRUE(table.Exhausted(1, 3, start + 2s));
    EXPECT_FALSE(table.Exhausted(2, 3, start + 2s));   // another address
    EXPECT_FALSE(table.Exhausted(1, 4, start + 2s));   // a higher limit
    EXPECT_FALSE(table.Exhausted(1, 0, start + 2s));   // no limit
    EXPECT_TRUE(table.Exhausted(1, 3, start + 60s));
    EXPECT_FALSE(table.Exhausted(1, 3, start + 61s));
    table.Note(1, start + 62s);
    EXPECT_FALSE(table.Exhausted(1, 3, start + 62s));   // a new minute counts afresh
}

TEST(AuthFailures, AFullTableForgetsTheMinutesThatAreOver) {
    AuthFailures table;
    const AuthFailures::Clock::time_point start{};
    for (std::uint32_t address = 0; address < AuthFailures::kMaxAddresses; ++address) {
        table.Note(address, address == 7 ? start + 30s : start);
    }
    table.Note(7, start + 30s);
    table.Note(AuthFailures::kMaxAddresses, start + 70s);   // the others' minutes are over
    EXPECT_TRUE(table.Exhausted(7, 2, start + 70s));
    EXPECT_TRUE(table.Exhausted(AuthFailures::kMaxAddresses, 1, start + 70s));
}

}  // namespace
}  // namespace sorvane
