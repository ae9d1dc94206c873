// Many threads hashing at once each get their own, correct results.
#include "cfgmate/Password.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace cfgmate {
namespace {

// Expected hashes are computed on one thread first; eight threads then repeat the same hashing and
// matching and count every deviation in an atomic counter, which is read after the joins.
TEST(PasswordConcurrency, ThreadsHashWithoutSharingState) {
    const std::vector<std::string> passwords = {"alpha", "bravo12", "charlie!", "delta"};
    std::vector<std::string> expected;
    for (const auto& p : passwords) expected.push_back(HashPassword(p.c_str(), "Xy"));

    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 40; ++i) {
                // The offset t makes neighbouring threads start on different passwords, so a
                // result buffer shared between them would show up as another password's hash.
                std::size_t k = static_cast<std::size_t>(t + i) % passwords.size();
                if (HashPassword(passwords[k].c_str(), "Xy") != expected[k]) ++wrong;
                if (!PasswordMatches(passwords[k].c_str(), expected[k])) ++wrong;
                if (PasswordMatches("nobody", expected[k])) ++wrong;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace cfgmate
