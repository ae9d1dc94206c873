// Thread priorities applied as per-thread nice values.
#include "platform/process/ThreadPriority.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace platform {
namespace {

// Checks how thread priorities turn into nice values, first as a plain table and then on live
// threads. OwnNice asks the kernel about the calling thread's own id, because on Linux each thread
// has its own nice value. One test lowers a worker thread and compares it with the main thread;
// the other works in a forked child, so that its changes end with that child.
int OwnNice() {
    errno = 0;
    return ::getpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)));
}

struct PriorityCase {
    const char* name;
    int priority;
    bool valid;
    int nice;
};

class NiceValueTest : public ::testing::TestWithParam<PriorityCase> {};

TEST_P(NiceValueTest, MapsPriorityToNice) {
    // The odd start value shows whether a refused priority leaves the output alone.
    int nice = 1234;
    EXPECT_EQ(NiceValueForPriority(GetParam().priority, nice), GetParam().valid);
    EXPECT_EQ(nice, GetParam().valid ? GetParam().nice : 1234);
}

// Each step of priority is worth five nice levels the other way: 2 gives -10, -1 gives 5. The nice
// column of refused rows is not used.
INSTANTIATE_TEST_SUITE_P(
    Priorities, NiceValueTest,
    ::testing::Values(PriorityCase{"highest", 2, true, -10}, PriorityCase{"above_normal", 1, true, -5},
                      PriorityCase{"normal", 0, true, 0}, PriorityCase{"below_normal", -1, true, 5},
                      PriorityCase{"lowest", -2, true, 10}, PriorityCase{"above_range", 3, false, 0},
                      PriorityCase{"below_range", -3, false, 0},
                      PriorityCase{"time_critical_is_refused", 15, false, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ThreadPriorityTest, LoweringAffectsOnlyTheCallingThread) {
    // Nice values end at 19. From a base of 12 the lowest priority would need 22, so the full step
    // could not be seen.
    if (BaseNiceValue() + 10 > 19) GTEST_SKIP() << "started at nice " << BaseNiceValue() << ": no room to lower";
    const int mainNice = OwnNice();
    int workerNice = -100, workerPriority = -100;
    LONG rc = -1;
    std::thread worker([&] {
        rc = SetCurrentThreadPriority(THREAD_PRIORITY_LOWEST);
        workerNice = OwnNice();
        workerPriority = GetCurrentThreadPriority();
    });
    // The join also makes the worker's plain variables readable here without a lock.
    worker.join();
    EXPECT_EQ(rc, ERROR_SUCCESS);
    // A step from the nice value the test was started with (nice -n 10 ctest, say).
    EXPECT_EQ(workerNice, std::min(BaseNiceValue() + 10, 19));
    EXPECT_EQ(workerPriority, THREAD_PRIORITY_LOWEST);
    EXPECT_EQ(OwnNice(), mainNice) << "the main thread was changed too";
    EXPECT_EQ(SetCurrentThreadPriority(3), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(OwnNice(), mainNice);
}

TEST(ThreadPriorityTest, RaisingWithoutPermissionIsNotAnError) {
    // Without the privilege to lower nice values, raising silently keeps the old one.
    rlimit niceLimit {};
    ASSERT_EQ(::getrlimit(RLIMIT_NICE, &niceLimit), 0);
    // A limit of 30 allows nice values down to 20 - 30 = -10, just what the highest priority needs
    // from a base of 0.
    if (::geteuid() != 0 && niceLimit.rlim_cur >= 30) GTEST_SKIP() << "this account may raise priorities";
    const pid_t child = ::fork();
    if (child == 0) {
        // Root may raise priorities, so the child first gives up that right. Each exit code from
        // 10 to 14 names the step that failed.
        if (::geteuid() == 0 && ::setuid(65534) != 0) ::_exit(10);
        // With a base of 0 this is 5, and it must still be 5 after the attempt to go to -10.
        const int lowered = std::min(BaseNiceValue() + 5, 19);
        if (SetCurrentThreadPriority(THREAD_PRIORITY_BELOW_NORMAL) != ERROR_SUCCESS) ::_exit(11);
        if (OwnNice() != lowered) ::_exit(12);
        if (SetCurrentThreadPriority(THREAD_PRIORITY_HIGHEST) != ERROR_SUCCESS) ::_exit(13);
        if (OwnNice() != lowered) ::_exit(14);   // no privilege: unchanged
        ::_exit(0);
    }
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace platform
