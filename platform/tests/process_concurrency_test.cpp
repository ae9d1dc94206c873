// Many threads spawning, waiting for, aborting and letting go of children at once.
#include "platform/process/ChildProcess.h"

#include "platform/EventSignal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace platform {
namespace {

// Puts ChildProcess under load from eight threads, each with its own abort signal, and counts what
// goes wrong in a shared atomic. Round i of thread t picks its case from (t + i) % 3, so a thread
// meets waiting, aborting and detaching four times each in its twelve rounds. Pids of detached
// children go into one locked list. Once the threads are joined, the main thread polls /proc until
// none of those pids is a child of this process any more.
SpawnOptions Shell(const std::string& script) {
    SpawnOptions options;
    options.argv = {"/bin/sh", "-c", script};
    return options;
}

// Whether pid is still a child of this process (running, or a zombie nobody reaped).
bool StillOurChild(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    // No stat file means the pid is gone. A number reused by a foreign process is sorted out
    // below, since its parent differs.
    if (!std::getline(stat, line)) return false;
    // "pid (comm) state ppid ...": the command may hold blanks and parentheses.
    std::istringstream rest(line.substr(line.rfind(')') + 1));
    char state = 0;
    pid_t parent = 0;
    rest >> state >> parent;
    return parent == ::getpid();
}

TEST(ProcessConcurrencyTest, ThreadsSpawnWaitAbortAndDetachTogether) {
    constexpr int kThreads = 8;
    constexpr int kRounds = 12;
    std::atomic<int> failures{0};
    std::mutex detachedLock;
    std::vector<pid_t> detached;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // One signal per thread: a shared one would end the waits of the other threads too.
            const EventSignal abort;
            if (!abort) {
                ++failures;
                return;
            }
            for (int i = 0; i < kRounds; ++i) {
                ChildProcess child;
                switch ((t + i) % 3) {
                case 0: {   // runs to its end
                    // The exit code is the round number, so a status mixed up with that of another
                    // child can show.
                    if (ChildProcess::Spawn(Shell("exit " + std::to_string(i)), child) != ERROR_SUCCESS ||
                        child.Wait(10000, abort.fd()) != WaitResult::Exited ||
                        WEXITSTATUS(child.exitStatus()) != i)
                        ++failures;
                    break;
                }
                case 1: {   // aborted, then killed
                    if (ChildProcess::Spawn(Shell("exec sleep 30"), child) != ERROR_SUCCESS) {
                        ++failures;
                        break;
                    }
                    if (!abort.Raise()) ++failures;
                    if (child.Wait(10000, abort.fd()) != WaitResult::Aborted) ++failures;
                    // A signal left raised would end the wait of a later round while its child
                    // still runs.
                    if (!abort.Consume()) ++failures;
                    child.Terminate();
                    if (child.running()) ++failures;
                    break;
                }
                default: {   // let go
                    if (ChildProcess::Spawn(Shell("exit 0"), child) != ERROR_SUCCESS) ++failures;
                    {
                        // The vector is shared by all threads, and push_back may move its storage.
                        std::lock_guard guard(detachedLock);
                        detached.push_back(child.pid());
                    }
                    child.Detach();
                    break;
                }
                }
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 0);
    ASSERT_FALSE(detached.empty());
    auto unreaped = [&] {
        int count = 0;
        for (pid_t pid : detached) count += StillOurChild(pid) ? 1 : 0;
        return count;
    };
    // Reaping happens some time after the child ends, so this polls every 10 ms for up to ten
    // seconds.
    for (int i = 0; i < 1000 && unreaped() != 0; ++i) ::usleep(10 * 1000);
    EXPECT_EQ(unreaped(), 0) << "detached children left unreaped";
}

}  // namespace
}  // namespace platform
