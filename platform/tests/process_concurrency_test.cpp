// Many threads spawning, waiting for, aborting and letting go of children at once.
#include "platform/process/ChildProcess.h"

#include "platform/process/DetachedReaper.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace platform {
namespace {

SpawnOptions Shell(const std::string& script) {
    SpawnOptions options;
    options.argv = {"/bin/sh", "-c", script};
    return options;
}

TEST(ProcessConcurrencyTest, ThreadsSpawnWaitAbortAndDetachTogether) {
    constexpr int kThreads = 8;
    constexpr int kRounds = 12;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            UniqueFd abortFd(::eventfd(0, EFD_CLOEXEC));
            if (!abortFd) {
                ++failures;
                return;
            }
            for (int i = 0; i < kRounds; ++i) {
                ChildProcess child;
                switch ((t + i) % 3) {
                case 0: {   // runs to its end
                    if (ChildProcess::Spawn(Shell("exit " + std::to_string(i)), child) != ERROR_SUCCESS ||
                        child.Wait(10000, abortFd.get()) != WaitResult::Exited ||
                        WEXITSTATUS(child.exitStatus()) != i)
                        ++failures;
                    break;
                }
                case 1: {   // aborted, then killed
                    if (ChildProcess::Spawn(Shell("exec sleep 30"), child) != ERROR_SUCCESS) {
                        ++failures;
                        break;
                    }
                    const std::uint64_t one = 1;
                    if (::write(abortFd.get(), &one, sizeof one) != sizeof one) ++failures;
                    if (child.Wait(10000, abortFd.get()) != WaitResult::Aborted) ++failures;
                    std::uint64_t drained;
                    if (::read(abortFd.get(), &drained, sizeof drained) != sizeof drained) ++failures;
                    child.Terminate();
                    if (child.running()) ++failures;
                    break;
                }
                default: {   // let go
                    if (ChildProcess::Spawn(Shell("exit 0"), child) != ERROR_SUCCESS) ++failures;
                    child.Detach();
                    break;
                }
                }
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 0);
    for (int i = 0; i < 1000 && DetachedChildrenPending() != 0; ++i) ::usleep(10 * 1000);
    EXPECT_EQ(DetachedChildrenPending(), 0) << "detached children left unreaped";
}

}  // namespace
}  // namespace platform
