// Named shared memory, mutexes and events seen from several processes of one home.
#include "platform/ipc/NamedObjects.h"

#include "platform/Home.h"
#include "platform/ipc/ObjectNames.h"
#include "platform/ipc/StaleObjectSweep.h"
#include "platform/testsupport/TestHome.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <string>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace platform::ipc {
namespace {

// A pipe for one-byte handshakes between a test and its children.
struct Pipe {
    // -1 marks an end that is not open, so the destructor skips it. A test that closes an end by
    // hand must put -1 back.
    int fds[2] = {-1, -1};
    Pipe() { EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0); }
    ~Pipe() {
        for (int fd : fds)
            if (fd >= 0) ::close(fd);
    }
    // One byte lets one Receive go on, so waking several children takes one Send for each. The
    // negation before the cast keeps compilers quiet that warn about an ignored write result even
    // under a plain void cast.
    void Send(char c = 'x') const { (void)!::write(fds[1], &c, 1); }
    // Returns false when every writer has gone (or the test side broke).
    bool Receive() const {
        char c;
        ssize_t n;
        do {
            // A signal that interrupts the read is no answer from the other side, so the read is
            // tried again.
            n = ::read(fds[0], &c, 1);
        } while (n < 0 && errno == EINTR);
        return n == 1;
    }
};

// Runs body in a forked child that ends with the body's result as exit code. Only the
// forking test thread exists at that moment (tests fork before they start threads).
// A child never outlives the test binary (a stray child would keep ctest's output pipe
// open and stall the whole run).
pid_t Fork(const std::function<int()>& body) {
    // Taken before the fork because the death signal covers only a parent that dies after prctl
    // was called. If the parent went away in between, the child has been handed to another
    // process, getppid differs, and the child ends itself with 99.
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // _exit leaves out exit handlers and static destructors, which belong to the test process
        // and must not run a second time in its copy. Locals of the body are already destroyed by
        // then, but globals are not. Failed expectations in a child do not reach the parent's
        // results, so bodies report through their exit code.
        if (::getppid() != parent) ::_exit(99);
        ::_exit(body());
    }
    EXPECT_GT(pid, 0) << std::strerror(errno);
    return pid;
}

// The child's exit code, or 128 + signal when it was killed.
int Reap(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Example: a child that returned 10 gives 10, one ended by SIGKILL (9) gives 128 + 9 = 137.
    // Bodies keep their own codes below 128 so the two cannot be confused.
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

// A child that had already ended by itself, say with 10 because an open failed, makes the
// expectation fail, so an early stop is not mistaken for a kill. Once this returns, the kernel has
// closed the child's descriptors and any file locks resting on them are gone.
void KillAndReap(pid_t pid) {
    ::kill(pid, SIGKILL);
    EXPECT_EQ(Reap(pid), 128 + SIGKILL);
}

// A forked child that is killed and reaped when the test lets go of it, even when the
// test stops early at a failed assertion.
class ChildGuard {
public:
    explicit ChildGuard(pid_t pid) : pid(pid) {}
    // The source is left with -1, so one guard alone kills the child. Helpers that return a guard
    // by value depend on this.
    ChildGuard(ChildGuard&& other) noexcept : pid(std::exchange(other.pid, -1)) {}
    ChildGuard& operator=(ChildGuard&&) = delete;
    ~ChildGuard() { Kill(); }
    void Kill() {
        // The test for a positive pid matters: kill with -1 would signal every process the user
        // may signal. The pid is cleared before the kill, so calling Kill by hand and then running
        // the destructor cannot hit a process that got the same number later.
        if (pid > 0) KillAndReap(std::exchange(pid, -1));
    }

private:
    pid_t pid;
};

// Every test gets a home of its own so tests may run in parallel.
class IpcTest : public ::testing::Test {
protected:
    void SetUp() override { home = MakeHome(); }
    // The last home made is let go first, so each puts back the home before it.
    void TearDown() override {
        while (!homes.empty()) homes.pop_back();
    }

    // A further home, made the current one.
    std::string MakeHome() {
        homes.push_back(std::make_unique<testsupport::TestHome>("ipc"));
        // An expectation rather than an assertion, because the assertion macros return without a
        // value and cannot be used in a function that returns a string.
        EXPECT_TRUE(*homes.back()) << "no test home";
        return homes.back()->path();
    }

    // Emptied from the back in TearDown, since the language does not promise in which order a
    // vector destroys its elements.
    std::vector<std::unique_ptr<testsupport::TestHome>> homes;
    // Path of the first home. A later MakeHome returns the new path but leaves this one alone, so
    // a test can use it to switch back.
    std::string home;
};

TEST_F(IpcTest, NewSharedMemoryIsZeroedAndSharedWithOtherProcesses) {
    SharedMemory memory;
    bool created = false;
    ASSERT_EQ(SharedMemory::CreateOrOpen("RM_TEST_QUEUE", 0x20000, memory, &created), ERROR_SUCCESS);
    EXPECT_TRUE(created);
    // The size reported is the one asked for; the trailer behind the user's bytes is not counted.
    ASSERT_EQ(memory.size(), 0x20000u);
    const auto* bytes = static_cast<const unsigned char*>(memory.data());
    for (std::size_t i = 0; i < memory.size(); ++i) ASSERT_EQ(bytes[i], 0) << "byte " << i;

    const pid_t child = Fork([] {
        SharedMemory mine;
        // Starts with the opposite of the expected value, so a call that never writes the flag
        // fails the check. The other created and existed flags that are tested follow the same
        // pattern.
        bool childCreated = true;
        if (SharedMemory::CreateOrOpen("RM_TEST_QUEUE", 0x20000, mine, &childCreated) != ERROR_SUCCESS)
            return 10;
        if (childCreated) return 11;
        // 0x10002 is 65538, which lies in the 17th page and off any word boundary. Finding the
        // bytes there in the parent shows that more than the first page is shared.
        std::memcpy(static_cast<char*>(mine.data()) + 0x10002, "peer", 4);
        return 0;
    });
    EXPECT_EQ(Reap(child), 0);
    EXPECT_EQ(std::memcmp(bytes + 0x10002, "peer", 4), 0);
}

TEST_F(IpcTest, ObjectsAreCreatedWithModeOwnerAndGroup) {
    SharedMemory memory;
    ASSERT_EQ(SharedMemory::CreateOrOpen("Modes", 4096, memory), ERROR_SUCCESS);
    // Works out the same names the library uses for this home, so the raw calls below look at the
    // very object and lock file just made.
    ObjectNames names;
    ASSERT_EQ(MakeObjectNames(ObjectKind::Memory, "Modes", HomeDir(), InstanceId(), names),
              ERROR_SUCCESS);
    const int fd = ::shm_open(names.shmName.c_str(), O_RDONLY, 0);
    ASSERT_GE(fd, 0) << names.shmName;
    struct stat st {};
    ASSERT_EQ(::fstat(fd, &st), 0);
    ::close(fd);
    // Read and write for owner and group, nothing for others. Under a umask of 022 a plain create
    // with 0660 would end up as 0640 and shut the group out.
    EXPECT_EQ(st.st_mode & 0777, 0660u);
    ASSERT_EQ(::stat(names.lockPath.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0660u);
}

TEST_F(IpcTest, HandlesAreNotInheritedAcrossExec) {
    std::vector<int> before;
    auto openFds = [] {
        std::vector<int> fds;
        DIR* dir = ::opendir("/proc/self/fd");
        if (!dir) return fds;
        while (dirent* entry = ::readdir(dir)) {
            if (entry->d_name[0] == '.') continue;
            const int fd = std::atoi(entry->d_name);
            // Listing the directory opens a descriptor of its own, which is closed again on return
            // and must not be counted.
            if (fd != ::dirfd(dir)) fds.push_back(fd);
        }
        ::closedir(dir);
        return fds;
    };
    // Descriptors that were open before the objects were made, such as the standard streams, are
    // none of this test's business and are left out below.
    before = openFds();
    SharedMemory memory;
    NamedMutex mutex;
    NamedEvent event;
    ASSERT_EQ(SharedMemory::CreateOrOpen("Fds", 4096, memory), ERROR_SUCCESS);
    ASSERT_EQ(NamedMutex::Create("Fds", mutex), ERROR_SUCCESS);
    ASSERT_EQ(NamedEvent::Create("Fds", false, false, event), ERROR_SUCCESS);
    int added = 0;
    for (int fd : openFds()) {
        if (std::find(before.begin(), before.end(), fd) != before.end()) continue;
        ++added;
        EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << "descriptor " << fd;
    }
    // Without a lower bound the loop would also pass if it had found no new descriptor to check.
    EXPECT_GE(added, 3);   // one hold per object at least
}

// Three processes wait on an event that is set once. One must return in time and the other two
// must run out their 1500 ms; a child that fails with 10 or 12 is counted on neither side and so
// breaks the sums.
TEST_F(IpcTest, AutoResetEventReleasesExactlyOneWaiter) {
    NamedEvent event;
    ASSERT_EQ(NamedEvent::Create("Wake", false, false, event), ERROR_SUCCESS);
    Pipe ready;
    std::vector<pid_t> children;
    for (int i = 0; i < 3; ++i) {
        children.push_back(Fork([&ready] {
            NamedEvent mine;
            if (NamedEvent::Open("Wake", mine) != ERROR_SUCCESS) return 10;
            ready.Send();
            const DWORD result = mine.Wait(1500);
            return result == WAIT_OBJECT_0 ? 0 : result == WAIT_TIMEOUT ? 1 : 12;
        }));
    }
    // Each child reports just before it calls Wait, so the bytes show that the event is open, not
    // that the child is already asleep. The pause after this loop covers that gap.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(ready.Receive());
    ::usleep(100 * 1000);   // let them go to sleep, so the wake-up path is the one used
    ASSERT_TRUE(event.Set());
    int released = 0, timedOut = 0;
    for (pid_t child : children) {
        const int code = Reap(child);
        released += code == 0;
        timedOut += code == 1;
    }
    EXPECT_EQ(released, 1);
    EXPECT_EQ(timedOut, 2);
    EXPECT_EQ(event.Wait(0), WAIT_TIMEOUT) << "the released waiter resets the event";
}

TEST_F(IpcTest, AutoResetEventStaysSetUntilOneWaiterComes) {
    NamedEvent event;
    // The two flags are manual reset and initial state, so this event resets itself and starts out
    // set. The child's poll takes the signal away, and the parent must then find nothing left.
    ASSERT_EQ(NamedEvent::Create("Later", false, true, event), ERROR_SUCCESS);
    const pid_t child = Fork([] {
        NamedEvent mine;
        if (NamedEvent::Open("Later", mine) != ERROR_SUCCESS) return 10;
        return mine.Wait(0) == WAIT_OBJECT_0 ? 0 : 11;
    });
    EXPECT_EQ(Reap(child), 0);
    EXPECT_EQ(event.Wait(0), WAIT_TIMEOUT);
    ASSERT_TRUE(event.Set());
    ASSERT_TRUE(event.Set());   // setting a set event does not count twice
    EXPECT_EQ(event.Wait(0), WAIT_OBJECT_0);
    EXPECT_EQ(event.Wait(0), WAIT_TIMEOUT);
}

// No pause is needed before Set here: the event stays set, so a child that reaches Wait late is
// let through just like one already asleep.
TEST_F(IpcTest, ManualResetEventReleasesAllUntilReset) {
    NamedEvent event;
    ASSERT_EQ(NamedEvent::Create("Gate", true, false, event), ERROR_SUCCESS);
    Pipe ready;
    std::vector<pid_t> children;
    for (int i = 0; i < 3; ++i) {
        children.push_back(Fork([&ready] {
            NamedEvent mine;
            if (NamedEvent::Open("Gate", mine) != ERROR_SUCCESS) return 10;
            ready.Send();
            return mine.Wait(10000) == WAIT_OBJECT_0 ? 0 : 11;
        }));
    }
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(ready.Receive());
    ASSERT_TRUE(event.Set());
    for (pid_t child : children) EXPECT_EQ(Reap(child), 0);
    EXPECT_EQ(event.Wait(0), WAIT_OBJECT_0) << "still set";
    // The second poll shows that a successful wait does not use up a manual-reset event.
    EXPECT_EQ(event.Wait(0), WAIT_OBJECT_0);
    ASSERT_TRUE(event.Reset());
    const pid_t late = Fork([] {
        NamedEvent mine;
        if (NamedEvent::Open("Gate", mine) != ERROR_SUCCESS) return 10;
        return mine.Wait(200) == WAIT_TIMEOUT ? 0 : 11;
    });
    EXPECT_EQ(Reap(late), 0);
}

// By the time the sleeper runs again the event is already unset. A wait that judged by the current
// state alone would go back to sleep and time out after 10 s, and the child would return 11.
TEST_F(IpcTest, ManualResetEventSetAndResetAtOnceStillReleasesSleepers) {
    NamedEvent event;
    ASSERT_EQ(NamedEvent::Create("Pulse", true, false, event), ERROR_SUCCESS);
    Pipe ready;
    const pid_t child = Fork([&ready] {
        NamedEvent mine;
        if (NamedEvent::Open("Pulse", mine) != ERROR_SUCCESS) return 10;
        ready.Send();
        return mine.Wait(10000) == WAIT_OBJECT_0 ? 0 : 11;
    });
    ASSERT_TRUE(ready.Receive());
    ::usleep(100 * 1000);
    ASSERT_TRUE(event.Set());
    ASSERT_TRUE(event.Reset());
    EXPECT_EQ(Reap(child), 0);
}

TEST_F(IpcTest, WaitsTimeOutWhenNothingHappens) {
    NamedEvent event;
    NamedMutex mutex;
    ASSERT_EQ(NamedEvent::Create("Quiet", false, false, event), ERROR_SUCCESS);
    ASSERT_EQ(NamedMutex::Create("Quiet", mutex), ERROR_SUCCESS);
    EXPECT_EQ(event.Wait(0), WAIT_TIMEOUT);
    EXPECT_EQ(event.Wait(150), WAIT_TIMEOUT);

    Pipe locked, done;
    // The mutex has to be held by another process, since a wait by its own holder would nest and
    // succeed. The done pipe keeps the child holding it until both the poll and the timed wait
    // have run out.
    const pid_t child = Fork([&] {
        NamedMutex mine;
        if (NamedMutex::Open("Quiet", mine) != ERROR_SUCCESS) return 10;
        if (mine.Wait() != WAIT_OBJECT_0) return 11;
        locked.Send();
        done.Receive();
        return mine.Release() ? 0 : 12;
    });
    ASSERT_TRUE(locked.Receive());
    EXPECT_EQ(mutex.Wait(0), WAIT_TIMEOUT);
    EXPECT_EQ(mutex.Wait(150), WAIT_TIMEOUT);
    done.Send();
    EXPECT_EQ(Reap(child), 0);
    // The child released the mutex before it ended, so this must be a normal acquisition and not
    // an abandoned one.
    EXPECT_EQ(mutex.Wait(5000), WAIT_OBJECT_0);
    EXPECT_TRUE(mutex.Release());
}

// Ownership and depth belong to the mutex, not to a handle. Two waits through the first handle and
// one through the second make a depth of 3; two releases leave 1, so a peer is still refused. The
// third release frees it and a fourth has nothing to release.
TEST_F(IpcTest, MutexIsRecursiveForItsOwnerAcrossHandles) {
    NamedMutex first, second;
    bool existed = true;
    ASSERT_EQ(NamedMutex::Create("Nest", first, &existed), ERROR_SUCCESS);
    EXPECT_FALSE(existed);
    ASSERT_EQ(NamedMutex::Create("Nest", second, &existed), ERROR_SUCCESS);
    EXPECT_TRUE(existed);
    ASSERT_EQ(first.Wait(), WAIT_OBJECT_0);
    ASSERT_EQ(second.Wait(0), WAIT_OBJECT_0);
    ASSERT_EQ(first.Wait(0), WAIT_OBJECT_0);

    // Asks from a separate process, because a poll from this one would succeed as a further nested
    // wait while it is the owner.
    auto peerGetsIt = [] {
        const pid_t child = Fork([] {
            NamedMutex mine;
            if (NamedMutex::Open("Nest", mine) != ERROR_SUCCESS) return 10;
            return mine.Wait(0) == WAIT_OBJECT_0 ? 0 : 1;
        });
        return Reap(child);
    };
    EXPECT_TRUE(first.Release());
    EXPECT_TRUE(first.Release());
    EXPECT_EQ(peerGetsIt(), 1) << "still held once";
    EXPECT_TRUE(second.Release());
    EXPECT_FALSE(second.Release()) << "not the owner any more";
    EXPECT_EQ(peerGetsIt(), 0);
}

TEST_F(IpcTest, ReleaseByAnotherProcessFails) {
    NamedMutex mutex;
    ASSERT_EQ(NamedMutex::Create("Owner", mutex), ERROR_SUCCESS);
    ASSERT_EQ(mutex.Wait(), WAIT_OBJECT_0);
    const pid_t child = Fork([] {
        NamedMutex mine;
        if (NamedMutex::Open("Owner", mine) != ERROR_SUCCESS) return 10;
        // The refused call must also leave the real owner's hold untouched, which the parent's own
        // Release at the end confirms.
        return mine.Release() ? 1 : 0;
    });
    EXPECT_EQ(Reap(child), 0);
    EXPECT_TRUE(mutex.Release());
}

// The parent keeps its handle open throughout, so the mutex itself outlives each dead owner. The
// next waiter gets it as WAIT_ABANDONED, which still means it owns the mutex and has to release
// it.
TEST_F(IpcTest, MutexOfKilledOwnerIsAbandonedThenNormal) {
    NamedMutex mutex;
    ASSERT_EQ(NamedMutex::Create("RM_TEST_MUTEX", mutex), ERROR_SUCCESS);
    Pipe locked;
    ChildGuard child(Fork([&locked] {
        NamedMutex mine;
        if (NamedMutex::Open("RM_TEST_MUTEX", mine) != ERROR_SUCCESS) return 10;
        // Held three deep when it is killed. The new owner must start at a depth of 1, so its
        // first release frees the mutex and its second fails.
        for (int i = 0; i < 3; ++i)
            if (mine.Wait() != WAIT_OBJECT_0) return 11;
        locked.Send();
        ::pause();
        return 0;
    }));
    ASSERT_TRUE(locked.Receive());
    EXPECT_EQ(mutex.Wait(0), WAIT_TIMEOUT);
    child.Kill();
    EXPECT_EQ(mutex.Wait(5000), WAIT_ABANDONED);
    EXPECT_TRUE(mutex.Release());
    EXPECT_FALSE(mutex.Release()) << "the dead owner's recursion does not carry over";
    // The abandoned state is reported once; after that owner has released the mutex, waits are
    // normal again.
    EXPECT_EQ(mutex.Wait(0), WAIT_OBJECT_0);
    EXPECT_TRUE(mutex.Release());

    // A waiter already blocked when the owner dies gets it as abandoned too.
    Pipe lockedAgain;
    ChildGuard owner(Fork([&lockedAgain] {
        NamedMutex mine;
        if (NamedMutex::Open("RM_TEST_MUTEX", mine) != ERROR_SUCCESS) return 10;
        if (mine.Wait() != WAIT_OBJECT_0) return 11;
        lockedAgain.Send();
        ::pause();
        return 0;
    }));
    ASSERT_TRUE(lockedAgain.Receive());
    const pid_t waiter = Fork([] {
        NamedMutex mine;
        if (NamedMutex::Open("RM_TEST_MUTEX", mine) != ERROR_SUCCESS) return 10;
        const DWORD result = mine.Wait(10000);
        // Exit code 0 needs both the abandoned result and a working release. Code 1 means the
        // mutex came without any sign of the owner's death, and 2 means the wait failed or timed
        // out.
        if (result == WAIT_ABANDONED && mine.Release()) return 0;
        return result == WAIT_OBJECT_0 ? 1 : 2;
    });
    ::usleep(100 * 1000);
    owner.Kill();
    EXPECT_EQ(Reap(waiter), 0);
    EXPECT_EQ(mutex.Wait(0), WAIT_OBJECT_0);
    EXPECT_TRUE(mutex.Release());
}

// Three waiters die in their sleep without any chance to sign off. The one Set that follows must
// reach the living waiter and not be lost on the dead ones.
TEST_F(IpcTest, EventWorksAfterAWaiterIsKilledInMidWait) {
    NamedEvent event;
    ASSERT_EQ(NamedEvent::Create("Survivor", false, false, event), ERROR_SUCCESS);
    Pipe ready;
    auto waiter = [&ready] {
        NamedEvent mine;
        if (NamedEvent::Open("Survivor", mine) != ERROR_SUCCESS) return 10;
        ready.Send();
        return mine.Wait(10000) == WAIT_OBJECT_0 ? 0 : 11;
    };
    for (int round = 0; round < 3; ++round) {
        const pid_t doomed = Fork(waiter);
        ASSERT_TRUE(ready.Receive());
        ::usleep(50 * 1000);
        KillAndReap(doomed);
    }
    const pid_t survivor = Fork(waiter);
    ASSERT_TRUE(ready.Receive());
    ::usleep(50 * 1000);
    ASSERT_TRUE(event.Set());
    EXPECT_EQ(Reap(survivor), 0);
    // Shows that the survivor's wake-up left the event in order: a new Set is kept for the next
    // poll.
    ASSERT_TRUE(event.Set());
    EXPECT_EQ(event.Wait(0), WAIT_OBJECT_0);
}

TEST_F(IpcTest, EventSurvivesPeersKilledWhileWorkingIt) {
    // Peers that do nothing but work the event are bound to die inside its lock now and
    // then; the event must stay usable (a lost lock would hang the next call).
    NamedEvent event;
    ASSERT_EQ(NamedEvent::Create("Busy", false, false, event), ERROR_SUCCESS);
    for (int round = 0; round < 20; ++round) {
        Pipe started;
        ChildGuard peer(Fork([&started] {
            NamedEvent mine;
            if (NamedEvent::Open("Busy", mine) != ERROR_SUCCESS) return 10;
            started.Send();
            for (;;) {
                mine.Set();
                mine.Wait(0);
                mine.Reset();
            }
        }));
        ASSERT_TRUE(started.Receive());
        ::usleep(2000 + 500 * round);
        peer.Kill();
        // The peer may have died with the event set or unset. Resetting it first gives a known
        // state, so the poll below succeeds because of this process's own Set.
        ASSERT_TRUE(event.Reset());
        ASSERT_TRUE(event.Set());
        ASSERT_EQ(event.Wait(0), WAIT_OBJECT_0) << "round " << round;
    }
}

TEST_F(IpcTest, ObjectLivesWhileAnyProcessHoldsIt) {
    Pipe created, finish;
    const pid_t creator = Fork([&] {
        SharedMemory memory;
        if (SharedMemory::CreateOrOpen("Kept", 4096, memory) != ERROR_SUCCESS) return 10;
        std::memcpy(memory.data(), "kept", 4);
        created.Send();
        // No byte is ever sent on this pipe. It keeps the creator alive, with its handle open,
        // until it is killed.
        finish.Receive();
        return 0;
    });
    ASSERT_TRUE(created.Receive());
    SharedMemory mine;
    // This handle must be open before the creator dies. With no holder left, the object would
    // count as gone and the next call would make a new one.
    ASSERT_EQ(SharedMemory::Open("Kept", 4096, mine), ERROR_SUCCESS);
    KillAndReap(creator);
    SharedMemory again;
    bool fresh = true;
    ASSERT_EQ(SharedMemory::CreateOrOpen("Kept", 4096, again, &fresh), ERROR_SUCCESS);
    EXPECT_FALSE(fresh);
    EXPECT_EQ(std::memcmp(again.data(), "kept", 4), 0);
    EXPECT_EQ(std::memcmp(mine.data(), "kept", 4), 0);
}

// After a fork the child has copies of the parent's handle objects. Resetting those copies, or a
// handle it opened itself, must neither remove the objects nor end the parent's hold on them.
TEST_F(IpcTest, ForkedChildClosingInheritedHandlesLeavesTheParentsHold) {
    SharedMemory memory;
    NamedMutex mutex;
    ASSERT_EQ(SharedMemory::CreateOrOpen("Inherited", 4096, memory), ERROR_SUCCESS);
    ASSERT_EQ(NamedMutex::Create("Inherited", mutex), ERROR_SUCCESS);
    std::memcpy(memory.data(), "parent", 6);
    const pid_t closer = Fork([&] {
        // Its own handle is a hold of its own; the inherited copies are not holds at all.
        SharedMemory own;
        if (SharedMemory::Open("Inherited", 4096, own) != ERROR_SUCCESS) return 10;
        own.reset();
        // The capture is by reference, but in the child that means its own copy of the parent's
        // variable, so the parent's handle object is not touched.
        memory.reset();
        mutex.reset();
        return 0;
    });
    EXPECT_EQ(Reap(closer), 0);
    // Tries both objects from a fresh process. A missing object has its own code, 2, so the last
    // check can tell "gone" from any other failure.
    auto opener = [] {
        return Reap(Fork([] {
            SharedMemory other;
            NamedMutex otherMutex;
            const LONG rc = SharedMemory::Open("Inherited", 4096, other);
            if (rc == ERROR_FILE_NOT_FOUND) return 2;
            if (rc != ERROR_SUCCESS) return 10;
            if (NamedMutex::Open("Inherited", otherMutex) != ERROR_SUCCESS) return 11;
            // The child that closed the inherited copy must not have left the mutex held or
            // unusable.
            if (otherMutex.Wait(1000) != WAIT_OBJECT_0) return 12;
            otherMutex.Release();
            return std::memcmp(other.data(), "parent", 6) == 0 ? 0 : 13;
        }));
    };
    EXPECT_EQ(opener(), 0) << "the parent's objects must still be there";
    // Both handles were the last holds, since the child processes that opened the objects have
    // been reaped by now.
    memory.reset();
    mutex.reset();
    EXPECT_EQ(opener(), 2) << "gone with the parent's last handle";
}

// Size 0 means "all of it" when opening but is refused when creating, as there is no size to
// create. Any larger size than the object's own is an error, down to a single byte more, although
// the trailer behind it takes up further mapped space.
TEST_F(IpcTest, OpenWithSizeZeroMapsTheWholeObjectAndLargerIsRefused) {
    SharedMemory memory, whole, larger;
    ASSERT_EQ(SharedMemory::CreateOrOpen("Sized", 8192, memory), ERROR_SUCCESS);
    ASSERT_EQ(SharedMemory::Open("Sized", 0, whole), ERROR_SUCCESS);
    EXPECT_EQ(whole.size(), 8192u);
    EXPECT_EQ(SharedMemory::Open("Sized", 8193, larger), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(SharedMemory::CreateOrOpen("Sized", 16384, larger), ERROR_INVALID_PARAMETER);
    // A refused call leaves an empty handle empty.
    EXPECT_FALSE(larger);
    EXPECT_EQ(SharedMemory::CreateOrOpen("Sized", 0, larger), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(SharedMemory::CreateOrOpen("", 4096, larger), ERROR_INVALID_NAME);
    // 300 plain characters need no escaping but exceed the limit of 200 for an encoded name.
    EXPECT_EQ(SharedMemory::CreateOrOpen(std::string(300, 'n'), 4096, larger), ERROR_INVALID_NAME);
}

// A mutex and an event may bear the same name here without meeting. Windows differs: there the
// kinds share one namespace, and the second create would fail.
TEST_F(IpcTest, KindsHaveSeparateNames) {
    NamedEvent event;
    NamedMutex mutex;
    ASSERT_EQ(NamedEvent::Create("Same", false, false, event), ERROR_SUCCESS);
    EXPECT_EQ(NamedMutex::Open("Same", mutex), ERROR_FILE_NOT_FOUND);
    bool existed = true;
    ASSERT_EQ(NamedMutex::Create("Same", mutex, &existed), ERROR_SUCCESS);
    EXPECT_FALSE(existed);
}

TEST_F(IpcTest, ObjectClosedByEveryHolderCannotBeOpened) {
    {
        NamedEvent event;
        ASSERT_EQ(NamedEvent::Create("Gone", true, true, event), ERROR_SUCCESS);
    }
    NamedEvent event;
    EXPECT_EQ(NamedEvent::Open("Gone", event), ERROR_FILE_NOT_FOUND);
    EXPECT_FALSE(event);
    bool existed = true;
    // The old event was manual-reset and set, the new one is auto-reset and unset, so any state
    // left over would show up as a successful wait.
    ASSERT_EQ(NamedEvent::Create("Gone", false, false, event, &existed), ERROR_SUCCESS);
    EXPECT_FALSE(existed);
    EXPECT_EQ(event.Wait(0), WAIT_TIMEOUT) << "created afresh, not set";
}

// One row per kind of object: made by a process that is then killed outright (leaving
// its shared memory and lock file behind), after which the object must be gone and a
// new creator must start it afresh.
struct KilledHolderCase {
    const char* name;
    // Must leave its handle in a global, because a local one would be closed on return and the
    // object would be gone before the kill.
    std::function<LONG()> createAndDirty;   // in the doomed child
    std::function<LONG()> open;             // in the test: must fail
    std::function<::testing::AssertionResult()> createAndCheckFresh;
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name in messages instead
// of the raw bytes of the struct.
void PrintTo(const KilledHolderCase& row, std::ostream* os) { *os << row.name; }

// IpcTest already brings the Test base, so only the parameter interface is added; TestWithParam
// would bring in a second Test base.
class KilledHolderTest : public IpcTest, public ::testing::WithParamInterface<KilledHolderCase> {};

// SIGKILL gives the child no chance to run a destructor, so nothing is tidied up. Whether the
// object still exists must be judged by whether a live process holds it, not by what is left under
// its name.
TEST_P(KilledHolderTest, ObjectOfKilledHolderIsGoneAndRecreatedFresh) {
    const KilledHolderCase& row = GetParam();
    Pipe done;
    ChildGuard child(Fork([&] {
        if (row.createAndDirty() != ERROR_SUCCESS) return 10;
        done.Send();
        ::pause();
        return 0;
    }));
    ASSERT_TRUE(done.Receive());
    child.Kill();
    EXPECT_EQ(row.open(), ERROR_FILE_NOT_FOUND);
    EXPECT_TRUE(row.createAndCheckFresh());
}

// Handles of the doomed child stay alive until it is killed.
SharedMemory childMemory;
// These are filled in the forked child alone. The test process's copies stay empty, so it holds
// nothing itself that would keep an object alive after the kill.
NamedMutex childMutex;
NamedEvent childEvent;

INSTANTIATE_TEST_SUITE_P(
    Kinds, KilledHolderTest,
    ::testing::Values(
        KilledHolderCase{
            "memory",
            [] {
                const LONG rc = SharedMemory::CreateOrOpen("Dead", 4096, childMemory);
                // Fills the whole object with a non-zero byte, so a single byte carried over into
                // the new object is noticed.
                if (rc == ERROR_SUCCESS) std::memset(childMemory.data(), 0xAB, 4096);
                return rc;
            },
            [] {
                SharedMemory memory;
                return SharedMemory::Open("Dead", 4096, memory);
            },
            []() -> ::testing::AssertionResult {
                SharedMemory memory;
                bool created = false;
                if (SharedMemory::CreateOrOpen("Dead", 4096, memory, &created) != ERROR_SUCCESS)
                    return ::testing::AssertionFailure() << "create failed";
                if (!created) return ::testing::AssertionFailure() << "opened the dead object";
                const auto* bytes = static_cast<const unsigned char*>(memory.data());
                for (int i = 0; i < 4096; ++i)
                    if (bytes[i] != 0) return ::testing::AssertionFailure() << "byte " << i << " not zero";
                return ::testing::AssertionSuccess();
            }},
        KilledHolderCase{
            "mutex",
            [] {
                const LONG rc = NamedMutex::Create("Dead", childMutex);
                // Leaves the child as owner when it is killed. The new mutex must know nothing of
                // that: its first wait has to give WAIT_OBJECT_0, not WAIT_ABANDONED.
                if (rc == ERROR_SUCCESS && childMutex.Wait() != WAIT_OBJECT_0) return ERROR_BUSY;
                return rc;
            },
            [] {
                NamedMutex mutex;
                return NamedMutex::Open("Dead", mutex);
            },
            []() -> ::testing::AssertionResult {
                NamedMutex mutex;
                bool existed = true;
                if (NamedMutex::Create("Dead", mutex, &existed) != ERROR_SUCCESS)
                    return ::testing::AssertionFailure() << "create failed";
                if (existed) return ::testing::AssertionFailure() << "opened the dead object";
                const DWORD result = mutex.Wait(0);
                if (result != WAIT_OBJECT_0)
                    return ::testing::AssertionFailure() << "fresh mutex waited " << result;
                mutex.Release();
                return ::testing::AssertionSuccess();
            }},
        KilledHolderCase{
            "event",
            [] { return NamedEvent::Create("Dead", true, true, childEvent); },
            [] {
                NamedEvent event;
                return NamedEvent::Open("Dead", event);
            },
            []() -> ::testing::AssertionResult {
                NamedEvent event;
                bool existed = true;
                // Asks for the opposite of the dead event on both flags, so the poll below can
                // only time out if neither its state nor its contents were taken over.
                if (NamedEvent::Create("Dead", false, false, event, &existed) != ERROR_SUCCESS)
                    return ::testing::AssertionFailure() << "create failed";
                if (existed) return ::testing::AssertionFailure() << "opened the dead object";
                if (event.Wait(0) != WAIT_TIMEOUT)
                    return ::testing::AssertionFailure() << "the dead event's state survived";
                return ::testing::AssertionSuccess();
            }}),
    [](const ::testing::TestParamInfo<KilledHolderCase>& info) { return std::string(info.param.name); });

TEST_F(IpcTest, StaleObjectLeftUnderTheNameIsNeverTrusted) {
    // A predecessor killed long ago: its shared memory (full of junk, the wrong size) and
    // its lock files are still there, but nobody holds the lock.
    ObjectNames names;
    ASSERT_EQ(MakeObjectNames(ObjectKind::Mutex, "Stale", HomeDir(), InstanceId(), names),
              ERROR_SUCCESS);
    // Nothing has been created in this home yet, so the run directory is still missing and the
    // mkdir must succeed.
    ASSERT_EQ(::mkdir(names.runDir.c_str(), 0770), 0);
    for (const std::string& path : {names.lockPath, names.guardPath}) {
        const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0660);
        ASSERT_GE(fd, 0);
        ::close(fd);
    }
    const int fd = ::shm_open(names.shmName.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0660);
    ASSERT_GE(fd, 0);
    // 100 bytes are far less than the object and its trailer need, and the junk at the front lies
    // where a mutex would have its state.
    ASSERT_EQ(::ftruncate(fd, 100), 0);
    ASSERT_EQ(::write(fd, "\xff\xff\xff\xff junk", 9), 9);
    ::close(fd);

    NamedMutex mutex;
    EXPECT_EQ(NamedMutex::Open("Stale", mutex), ERROR_FILE_NOT_FOUND);
    bool existed = true;
    ASSERT_EQ(NamedMutex::Create("Stale", mutex, &existed), ERROR_SUCCESS);
    EXPECT_FALSE(existed);
    // An immediate normal acquisition shows that the junk was not read as an owner or a lock in
    // use.
    EXPECT_EQ(mutex.Wait(0), WAIT_OBJECT_0);
    EXPECT_TRUE(mutex.Release());
}

TEST_F(IpcTest, SweepRemovesObjectsOfDeadHoldersOnly) {
    // Uses the home that is current at the time of the call, so each name must be worked out while
    // the home it belongs to is still the current one.
    auto shmNameOf = [](const char* name) {
        ObjectNames names;
        EXPECT_EQ(MakeObjectNames(ObjectKind::Memory, name, HomeDir(), InstanceId(), names), ERROR_SUCCESS);
        return names.shmName;
    };
    // Looks at the shared memory directly. Opening through the library would report a dead object
    // as missing even if it had not been swept.
    auto exists = [](const std::string& shmName) {
        const int fd = ::shm_open(shmName.c_str(), O_RDONLY, 0);
        if (fd >= 0) ::close(fd);
        return fd >= 0;
    };
    // Children that create an object and then wait to be killed.
    auto holder = [](const char* name) {
        Pipe created;
        ChildGuard child(Fork([&created, name] {
            SharedMemory memory;
            if (SharedMemory::CreateOrOpen(name, 4096, memory) != ERROR_SUCCESS) return 10;
            created.Send();
            ::pause();
            return 0;
        }));
        EXPECT_TRUE(created.Receive());
        return child;
    };

    // The guard is a temporary: the child is killed and reaped within this statement, and the
    // destructor then finds nothing to do.
    holder("SweptDead").Kill();
    const std::string dead = shmNameOf("SweptDead");
    ChildGuard live = holder("SweptLive");
    const std::string alive = shmNameOf("SweptLive");
    SharedMemory mine;
    ASSERT_EQ(SharedMemory::CreateOrOpen("SweptMine", 4096, mine), ERROR_SUCCESS);
    const std::string own = shmNameOf("SweptMine");

    // A second home whose holder died and which was then deleted outright.
    const std::string firstHome = home;
    const std::string deletedHome = MakeHome();
    holder("SweptDeleted").Kill();
    const std::string deleted = shmNameOf("SweptDeleted");
    // Takes the run directory and its lock files along, so the shared memory is the only trace
    // left of this object. The sweep must still recognise it as dead, even when run from another
    // home.
    std::filesystem::remove_all(deletedHome);
    ::setenv("PELORIN_HOME", firstHome.c_str(), 1);

    // Other processes sweep too (every process does at its first object), so the dead
    // objects may be gone already; what counts is that they are gone afterwards.
    SweepStaleObjects();
    EXPECT_FALSE(exists(dead));
    EXPECT_FALSE(exists(deleted));
    EXPECT_TRUE(exists(alive)) << "held by a live process";
    EXPECT_TRUE(exists(own)) << "held by this process";

    // The sweep must also leave a live object's lock file and hold intact, or its name could no
    // longer be opened.
    SharedMemory opened;
    EXPECT_EQ(SharedMemory::Open("SweptLive", 4096, opened), ERROR_SUCCESS);
}

TEST_F(IpcTest, ProcessesCreatingAtOnceShareOneObject) {
    constexpr int kCreators = 6;
    for (int round = 0; round < 10; ++round) {
        // A fresh name for each round, so that no round depends on how the one before it was
        // cleared away.
        const std::string name = "Race" + std::to_string(round);
        Pipe start, counted, finish;
        std::vector<pid_t> children;
        for (int i = 0; i < kCreators; ++i) {
            children.push_back(Fork([&] {
                // Holds the children at the gate until all of them exist, so that they reach the
                // create calls as close together as possible.
                if (!start.Receive()) return 20;
                SharedMemory memory;
                NamedMutex mutex;
                bool created = false, existed = true;
                if (SharedMemory::CreateOrOpen(name, 4096, memory, &created) != ERROR_SUCCESS) return 10;
                if (NamedMutex::Create(name, mutex, &existed) != ERROR_SUCCESS) return 11;
                if (mutex.Wait(10000) != WAIT_OBJECT_0) return 12;
                // The count is a plain int, so it comes out right only if all creators share one
                // memory and one mutex that really excludes the others. Two separate objects under
                // the name would split the count.
                ++*static_cast<int*>(memory.data());
                mutex.Release();
                counted.Send();
                // All children keep their handles until the parent has looked. If one left early
                // the object could end and be made again, and more than one child would rightly
                // report having created it.
                finish.Receive();
                return (created ? 1 : 0) + (existed ? 0 : 2);
            }));
        }
        ::close(start.fds[0]);
        // Stops the destructor from closing the number again, which may belong to another
        // descriptor by then.
        start.fds[0] = -1;
        for (int i = 0; i < kCreators; ++i) start.Send();
        for (int i = 0; i < kCreators; ++i) ASSERT_TRUE(counted.Receive());
        SharedMemory memory;
        ASSERT_EQ(SharedMemory::Open(name, 4096, memory), ERROR_SUCCESS);
        EXPECT_EQ(*static_cast<int*>(memory.data()), kCreators) << "round " << round;
        for (int i = 0; i < kCreators; ++i) finish.Send();
        int memoryCreators = 0, mutexCreators = 0;
        for (pid_t child : children) {
            const int code = Reap(child);
            ASSERT_GE(code, 0);
            ASSERT_LE(code, 3) << "child failed with " << code;
            // A code of 3 adds one to both counts, and a code of 2 adds 0 here and (2 & 2) >> 1 =
            // 1 to the mutex count.
            memoryCreators += code & 1;
            mutexCreators += (code & 2) >> 1;
        }
        // Exactly one creator is allowed: 0 would mean that nobody was told, and 2 that two
        // children each believed they had started the object.
        EXPECT_EQ(memoryCreators, 1) << "round " << round;
        EXPECT_EQ(mutexCreators, 1) << "round " << round;
    }
}

TEST_F(IpcTest, TwoHomesNeverSeeEachOthersObjects) {
    SharedMemory first;
    ASSERT_EQ(SharedMemory::CreateOrOpen("RM_TEST_QUEUE", 4096, first), ERROR_SUCCESS);
    std::memcpy(first.data(), "home one", 8);
    NamedEvent firstEvent;
    ASSERT_EQ(NamedEvent::Create("RM_TEST_EVENT", true, true, firstEvent), ERROR_SUCCESS);

    // The member that holds the first home's path is not changed by this call, and the switch back
    // further down relies on that.
    MakeHome();   // a second home for what follows
    SharedMemory second;
    EXPECT_EQ(SharedMemory::Open("RM_TEST_QUEUE", 4096, second), ERROR_FILE_NOT_FOUND);
    bool created = false;
    ASSERT_EQ(SharedMemory::CreateOrOpen("RM_TEST_QUEUE", 4096, second, &created), ERROR_SUCCESS);
    EXPECT_TRUE(created);
    // The new object starts zeroed, so it cannot match the text written in the first home.
    EXPECT_NE(std::memcmp(second.data(), "home one", 8), 0);
    NamedEvent secondEvent;
    EXPECT_EQ(NamedEvent::Open("RM_TEST_EVENT", secondEvent), ERROR_FILE_NOT_FOUND);

    // The first home's objects are still there for its own processes.
    ::setenv("PELORIN_HOME", home.c_str(), 1);
    SharedMemory again;
    ASSERT_EQ(SharedMemory::Open("RM_TEST_QUEUE", 4096, again), ERROR_SUCCESS);
    // Creating an object of the same name in the second home has neither replaced nor cleared the
    // first one.
    EXPECT_EQ(std::memcmp(again.data(), "home one", 8), 0);
}

}  // namespace
}  // namespace platform::ipc
