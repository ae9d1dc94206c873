// The registry called from several threads of one process: writers, readers, enumerators
// and a thread that deletes keys under the others' handles.
#include "platform/registry/Registry.h"

#include "RegistryTestHome.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace platform::reg {
namespace {

using testing::ReadString;
using testing::RegistryHome;
using testing::SubkeyNames;
using testing::ValueNames;
using testing::WriteBytes;

// Drives the registry from several threads of one process and counts what goes wrong. Worker
// threads record failures in atomic counters rather than asserting, and the main thread joins them
// before it judges the count. The first test lets writers work on keys of their own while they
// also contend for one value on the hive root and another thread keeps deleting a tree. The second
// pairs a writer, which changes two values per transaction, with a reader that must find the two
// equal whenever it reads them inside a transaction.
class RegistryConcurrencyTest : public RegistryHome {};

// Six writers make 40 passes each, and a seventh thread creates and deletes a tree 40 times. A
// lost write shows up twice: during the run as a failed read-back or a wrong value count, and
// afterwards as a missing name.
TEST_F(RegistryConcurrencyTest, ThreadsWritingAndReadingLoseNothing) {
    constexpr int kThreads = 6;
    constexpr int kWrites = 40;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int id = 0; id < kThreads; ++id) {
        // id is copied because the loop goes on changing it while the thread runs; failures is
        // shared by reference and must outlive the threads.
        threads.emplace_back([&, id] {
            std::string path = "Threads\\T" + std::to_string(id);
            for (int i = 0; i < kWrites; ++i) {
                UniqueKey key;
                if (RegCreateKeyEx(HKEY_LOCAL_MACHINE, path.c_str(), key.out(), nullptr) != ERROR_SUCCESS) {
                    ++failures;
                    continue;
                }
                std::string data = std::to_string(id) + ":" + std::to_string(i);
                if (WriteBytes(key.get(), ("v" + std::to_string(i)).c_str(), REG_SZ, data) != ERROR_SUCCESS) ++failures;
                // All six writers set this same root value, so they collide here, unlike on their
                // own keys. Its final content depends on timing and is not checked.
                if (WriteBytes(HKEY_LOCAL_MACHINE, "last", REG_SZ, data) != ERROR_SUCCESS) ++failures;
                std::string read;
                // Written as "v7", read as "V7": the lookup must ignore case here too.
                if (ReadString(key.get(), ("V" + std::to_string(i)).c_str(), &read) != ERROR_SUCCESS || read != data) {
                    ++failures;
                }
                DWORD values = 0;
                // Nobody else writes this key and each pass adds one new name, so after pass i = 4
                // it must hold exactly 5 values.
                if (RegQueryInfoKey(key.get(), nullptr, nullptr, &values, nullptr, nullptr) != ERROR_SUCCESS ||
                    values != static_cast<DWORD>(i + 1)) {
                    ++failures;
                }
            }
        });
    }
    // Deletes and recreates a key that nobody else writes, while the others work.
    threads.emplace_back([&] {
        for (int i = 0; i < kWrites; ++i) {
            UniqueKey key;
            if (RegCreateKeyEx(HKEY_LOCAL_MACHINE, "Threads\\Churn\\leaf", key.out(), nullptr) != ERROR_SUCCESS) ++failures;
            if (RegDeleteTree(HKEY_LOCAL_MACHINE, "Threads\\Churn") != ERROR_SUCCESS) ++failures;
            // The handle was opened before its key went with the tree, so the write must report
            // the deletion instead of succeeding.
            if (WriteBytes(key.get(), "v", REG_SZ, "x") != ERROR_KEY_DELETED) ++failures;
        }
    });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 0);

    UniqueKey parent;
    ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, "Threads", parent.out()), ERROR_SUCCESS);
    // Six, without "Churn": the deleting thread ends each pass by removing that tree.
    EXPECT_EQ(SubkeyNames(parent.get()).size(), static_cast<std::size_t>(kThreads));
    for (int id = 0; id < kThreads; ++id) {
        UniqueKey key;
        ASSERT_EQ(RegOpenKeyEx(parent.get(), ("T" + std::to_string(id)).c_str(), key.out()), ERROR_SUCCESS);
        EXPECT_EQ(ValueNames(key.get()).size(), static_cast<std::size_t>(kWrites));
    }
}

// Values a and b start equal and are changed together 30 times, so a reader that finds them
// different has seen half of a transaction.
TEST_F(RegistryConcurrencyTest, TransactionKeepsOtherThreadsOutUntilItEnds) {
    UniqueKey key;
    ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, "Atomic", key.out(), nullptr), ERROR_SUCCESS);
    ASSERT_EQ(WriteBytes(key.get(), "a", REG_SZ, "0"), ERROR_SUCCESS);
    ASSERT_EQ(WriteBytes(key.get(), "b", REG_SZ, "0"), ERROR_SUCCESS);
    std::atomic<bool> done{false};
    std::atomic<int> torn{0};
    std::thread reader([&] {
        while (!done) {
            std::string a, b;
            // These plain reads add load between the transactions; their results are overwritten
            // below before a and b are compared.
            if (ReadString(key.get(), "a", &a) != ERROR_SUCCESS) continue;
            if (ReadString(key.get(), "b", &b) != ERROR_SUCCESS) continue;
            // Two separate reads may straddle a transaction; read both inside one to compare.
            LONG result = RegTransact(HKEY_LOCAL_MACHINE, [&] {
                LONG error = ReadString(key.get(), "a", &a);
                if (error == ERROR_SUCCESS) error = ReadString(key.get(), "b", &b);
                return error;
            });
            // A failed transaction may have filled only one of the strings, so it does not count
            // as torn.
            if (result == ERROR_SUCCESS && a != b) ++torn;
        }
    });
    for (int i = 1; i <= 30; ++i) {
        std::string value = std::to_string(i);
        ASSERT_EQ(RegTransact(HKEY_LOCAL_MACHINE,
                              [&] {
                                  LONG error = WriteBytes(key.get(), "a", REG_SZ, value);
                                  if (error == ERROR_SUCCESS) error = WriteBytes(key.get(), "b", REG_SZ, value);
                                  return error;
                              }),
                  ERROR_SUCCESS);
    }
    // The reader loops until it sees this flag, so it has to be set before the join or the join
    // never returns.
    done = true;
    reader.join();
    EXPECT_EQ(torn.load(), 0);
}

}  // namespace
}  // namespace platform::reg
