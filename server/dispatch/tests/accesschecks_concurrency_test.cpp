// Many workers looking client names up at once in a small cache: entries are added,
// found, moved and dropped while helper threads store their answers.
#include "server/dispatch/AccessChecks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace sorvane {
namespace {

TEST(HostNameCacheConcurrency, ManyWorkersShareASmallCache) {
    // 10.3.0.N is named hN when N is even; odd addresses have no name.
    HostResolver resolver{
        [](std::uint32_t address, std::string& name) {
            const unsigned last = (address >> 24) & 0xff;
            if (last % 2 != 0) return LookupStatus::NoName;
            name = "h" + std::to_string(last);
            return LookupStatus::Found;
        },
        [](const std::string&, std::uint32_t) { return LookupStatus::Found; }};
    HostNameCache cache(resolver, 8);
    std::atomic<int> wrong{0};
    std::vector<std::thread> workers;
    for (int worker = 0; worker < 8; ++worker) {
        workers.emplace_back([&, worker] {
            for (int round = 0; round < 200; ++round) {
                const unsigned last = static_cast<unsigned>((worker * 7 + round) % 24) + 1;
                const std::uint32_t address = 0x0000030au | (last << 24);
                std::string name;
                const bool found = cache.LookUp(address, name);
                if (found != (last % 2 == 0) || (found && name != "h" + std::to_string(last))) ++wrong;
            }
        });
    }
    for (auto& worker : workers) worker.join();
    while (cache.Pending() != 0) std::this_thread::yield();
    EXPECT_EQ(wrong, 0);
    EXPECT_LE(cache.Size(), 8u);
}

}  // namespace
}  // namespace sorvane
