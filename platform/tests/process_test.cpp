// Child processes: exit status, time-outs, abort, group kill, environment and redirection.
#include "platform/process/ChildProcess.h"

#include "platform/EventSignal.h"
#include "platform/testsupport/TestHome.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace platform {
namespace {

// Runs real shell scripts through ChildProcess and checks what comes back: the wait result, the
// raw wait status and the files a script wrote into the test's own folder. Most tests follow one
// path, from filling SpawnOptions through Spawn and Wait to the checks. Effects that arrive in
// their own time, such as the death of a grandchild, are polled with Eventually and read from
// /proc. ReadFile returns an empty string for a file that is not there yet, which lets the polling
// start early. Exit statuses and spawn errors are tables run over the same fixture.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void WriteFile(const std::string& path, const std::string& text, mode_t mode) {
    // The temporary stream is flushed and closed at the end of this statement, so the file is
    // complete before its mode changes or anything runs it.
    std::ofstream(path, std::ios::binary) << text;
    // Setting the mode explicitly keeps the umask out of it. ASSERT_EQ returns from this helper
    // only, not from the test that called it.
    ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

// Dead means gone or a zombie nobody has reaped yet (orphans go to pid 1).
bool ProcessIsDead(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return true;
    std::string line;
    std::getline(stat, line);
    // The command name may itself hold a parenthesis, so the last one counts. In "12 (sh) Z 1" it
    // is at index 6 and the state letter at 6 + 2 = 8.
    const auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

// Polls a condition that must come true soon; gives up after ten seconds.
bool Eventually(const std::function<bool()>& condition) {
    // 1000 rounds of 10 ms make the ten seconds; the check after the loop covers the last sleep.
    for (int i = 0; i < 1000; ++i) {
        if (condition()) return true;
        ::usleep(10 * 1000);
    }
    return condition();
}

SpawnOptions Shell(const std::string& script) {
    SpawnOptions options;
    options.argv = {"/bin/sh", "-c", script};
    return options;
}

// Gives each test a folder of its own. A fatal failure in SetUp keeps the test body from running,
// so tests can use dir without checking it.
class ProcessTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(folder) << "no test folder"; }

    testsupport::TestFolder folder{"process"};
    // Must stay below folder: members are initialised in the order of their declaration, and this
    // one reads folder.
    const std::string dir = folder.path();
};

struct ExitCase {
    const char* name;
    std::string script;
    bool exited;     // WIFEXITED, else WIFSIGNALED
    int codeOrSignal;
};

// GoogleTest finds this by argument type and prints the row's name instead of the raw bytes of the
// struct.
void PrintTo(const ExitCase& row, std::ostream* os) { *os << row.name; }

class ExitStatusTest : public ProcessTest, public ::testing::WithParamInterface<ExitCase> {};

// The status is taken apart with the wait macros, so it has to keep waitpid's encoding: "exit 7"
// must satisfy WIFEXITED and give 7, while a script killed by SIGUSR1 must satisfy WIFSIGNALED and
// give that signal.
TEST_P(ExitStatusTest, StatusIsReportedAsWaitpidDoes) {
    ChildProcess child;
    ASSERT_EQ(ChildProcess::Spawn(Shell(GetParam().script), child), ERROR_SUCCESS);
    EXPECT_GT(child.pid(), 0);
    ASSERT_EQ(child.Wait(10000), WaitResult::Exited);
    EXPECT_FALSE(child.running());
    const int status = child.exitStatus();
    if (GetParam().exited) {
        ASSERT_TRUE(WIFEXITED(status)) << status;
        EXPECT_EQ(WEXITSTATUS(status), GetParam().codeOrSignal);
    } else {
        ASSERT_TRUE(WIFSIGNALED(status)) << status;
        EXPECT_EQ(WTERMSIG(status), GetParam().codeOrSignal);
    }
    EXPECT_EQ(child.Wait(0), WaitResult::Exited) << "waiting again answers at once";
}

// 255 is the largest code that fits the eight bits of an exit status. In the last row $$ is the
// shell's own pid, so the child itself dies of the signal.
INSTANTIATE_TEST_SUITE_P(
    Statuses, ExitStatusTest,
    ::testing::Values(ExitCase{"zero", "exit 0", true, 0}, ExitCase{"seven", "exit 7", true, 7},
                      ExitCase{"high_code", "exit 255", true, 255},
                      ExitCase{"killed_by_signal", "kill -USR1 $$", false, SIGUSR1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ProcessTest, WaitTimesOutAndTerminateKills) {
    ChildProcess child;
    // With exec the sleep takes over the shell's process, so the child's pid is that of the sleep
    // and no grandchild is involved.
    ASSERT_EQ(ChildProcess::Spawn(Shell("exec sleep 30"), child), ERROR_SUCCESS);
    // A limit of 0 only looks and returns; 200 waits that many milliseconds. Neither may harm the
    // child, which the next check confirms.
    EXPECT_EQ(child.Wait(0), WaitResult::TimedOut);
    EXPECT_EQ(child.Wait(200), WaitResult::TimedOut);
    EXPECT_TRUE(child.running());
    const pid_t pid = child.pid();
    child.Terminate();
    EXPECT_FALSE(child.running());
    ASSERT_TRUE(WIFSIGNALED(child.exitStatus()));
    EXPECT_EQ(WTERMSIG(child.exitStatus()), SIGKILL);
    EXPECT_TRUE(ProcessIsDead(pid));
    // Terminate has already collected the child, so this answer must come from the remembered
    // status.
    EXPECT_EQ(child.Wait(0), WaitResult::Exited);
}

TEST_F(ProcessTest, AbortDescriptorEndsTheWaitAndIsLeftSignalled) {
    ChildProcess child;
    ASSERT_EQ(ChildProcess::Spawn(Shell("exec sleep 30"), child), ERROR_SUCCESS);
    const EventSignal abort;
    ASSERT_TRUE(abort);
    // The pause gives the main thread time to be inside Wait, so the signal has to wake a wait
    // that has no time limit of its own.
    std::thread aborter([&] {
        ::usleep(100 * 1000);
        abort.Raise();
    });
    EXPECT_EQ(child.Wait(INFINITE, abort.fd()), WaitResult::Aborted);
    aborter.join();
    // An abort ends the wait and not the child; killing it is left to the caller.
    EXPECT_TRUE(child.running());
    EXPECT_EQ(child.Wait(10000, abort.fd()), WaitResult::Aborted) << "the abort stays signalled";
    // Wait does not take the signal down, so the caller that owns it does so here.
    EXPECT_TRUE(abort.Consume());
    child.Terminate();
    EXPECT_FALSE(child.running());
}

TEST_F(ProcessTest, APeerThatClosesOrResetsEndsTheWait) {
    // The first round only closes the peer, the second shuts down both directions before closing.
    // Wait has to give the same answer to both.
    for (const bool reset : {false, true}) {
        SCOPED_TRACE(reset ? "reset" : "closed");
        int ends[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
        UniqueFd ours(ends[0]);
        UniqueFd peer(ends[1]);
        // Bytes the peer sent and nobody read yet do not end the wait.
        ASSERT_EQ(::write(peer.get(), "x", 1), 1);
        ChildProcess child;
        ASSERT_EQ(ChildProcess::Spawn(Shell("exec sleep 30"), child), ERROR_SUCCESS);
        // The unread byte makes the socket readable, so a wait that took readability for a closed
        // peer would end here. The -1 stands for no abort descriptor.
        EXPECT_EQ(child.Wait(200, -1, ours.get()), WaitResult::TimedOut);
        if (reset) ::shutdown(peer.get(), SHUT_RDWR);
        peer.reset();
        EXPECT_EQ(child.Wait(10000, -1, ours.get()), WaitResult::PeerGone);
        // Like an abort, a lost peer leaves the child running.
        EXPECT_TRUE(child.running());
        child.Terminate();
    }
}

// A seccomp program that refuses mkdir and mkdirat with EPERM and allows the rest (the
// machine's own architecture only: anything else is killed).
std::vector<sock_filter> RefuseMkdir() {
#if defined(__x86_64__)
    constexpr std::uint32_t kArch = 0xc000003e;   // AUDIT_ARCH_X86_64
#elif defined(__aarch64__)
    constexpr std::uint32_t kArch = 0xc00000b7;   // AUDIT_ARCH_AARCH64
#endif
    // Jump offsets count the instructions skipped after the next one. The right architecture skips
    // the kill at index 2. A match on mkdir at index 4 skips two and lands on 7, the EPERM return;
    // mkdirat at 5 skips one and lands there too; the rest falls through to the allow at 6. Adding
    // a check means counting again. Without __NR_mkdir the mkdirat test stands in its place, so
    // the offsets hold. The architecture comes first because call numbers differ between
    // architectures.
    std::vector<sock_filter> program = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, 4),   // seccomp_data.arch
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, 0x80000000u),   // SECCOMP_RET_KILL_PROCESS
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, 0),   // seccomp_data.nr
#ifdef __NR_mkdir
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_mkdir, 2, 0),
#else
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_mkdirat, 2, 0),
#endif
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_mkdirat, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, 0x7fff0000u),   // SECCOMP_RET_ALLOW
        BPF_STMT(BPF_RET | BPF_K, 0x00050000u | EPERM),   // SECCOMP_RET_ERRNO
    };
    return program;
}

TEST_F(ProcessTest, TheChildAndWhatItStartsRunUnderTheFilter) {
    ChildProcess child;
    // mkdir is a program the shell starts, so the filter has to outlast another fork and exec. The
    // refused first mkdir leads to the right-hand side, where the second is refused as well and
    // the script exits with 7. Without a filter the first would succeed and the code would be 0.
    SpawnOptions options = Shell("mkdir '" + dir + "/made' || (mkdir '" + dir + "/made2'; exit 7)");
    options.syscallFilter = RefuseMkdir();
    ASSERT_EQ(ChildProcess::Spawn(options, child), ERROR_SUCCESS);
    ASSERT_EQ(child.Wait(10000), WaitResult::Exited);
    EXPECT_TRUE(WIFEXITED(child.exitStatus()));
    EXPECT_EQ(WEXITSTATUS(child.exitStatus()), 7);
    struct stat status{};
    EXPECT_NE(::stat((dir + "/made").c_str(), &status), 0);
    EXPECT_NE(::stat((dir + "/made2").c_str(), &status), 0);

    // The caller itself is under no filter.
    EXPECT_EQ(::mkdir((dir + "/mine").c_str(), 0700), 0);
}

TEST_F(ProcessTest, AChildToldToDieWithItsParentDoes) {
    const std::string pidFile = dir + "/pid";
    // A parent that starts the child and is killed: the child must not outlive it.
    const pid_t parent = ::fork();
    ASSERT_GE(parent, 0);
    if (parent == 0) {
        ChildProcess child;
        // The pid is written under another name and then renamed, so the polling test sees either
        // no file or a whole one. The exec keeps the pid, so the number stays right for the sleep.
        SpawnOptions options = Shell("echo $$ > '" + pidFile + ".new'; mv '" + pidFile + ".new' '" + pidFile +
                                     "'; exec sleep 30");
        options.killWithParent = true;
        if (ChildProcess::Spawn(options, child) != ERROR_SUCCESS) ::_exit(1);
        // After this the ChildProcess object no longer looks after the child. SIGKILL runs no
        // destructors either, so only killWithParent is left to end the child.
        child.Detach();
        ::pause();
        ::_exit(0);
    }
    ASSERT_TRUE(Eventually([&] { return !ReadFile(pidFile).empty(); }));
    const pid_t grandchild = static_cast<pid_t>(std::atoi(ReadFile(pidFile).c_str()));
    ASSERT_GT(grandchild, 0);
    // Shows that the child was alive before the parent was killed, so its later death can be put
    // down to that.
    EXPECT_FALSE(ProcessIsDead(grandchild));
    ::kill(parent, SIGKILL);
    int ignored;
    ::waitpid(parent, &ignored, 0);
    // The grandchild is not ours to wait for, so its end can only be seen by polling /proc.
    EXPECT_TRUE(Eventually([&] { return ProcessIsDead(grandchild); }));
}

TEST_F(ProcessTest, EndedChildWinsOverAbort) {
    ChildProcess child;
    ASSERT_EQ(ChildProcess::Spawn(Shell("exit 3"), child), ERROR_SUCCESS);
    const EventSignal abort;
    // The abort is raised before Wait is called, so both the exit and the abort are pending when
    // it looks. The exit has to win, or the status of a finished child would be hidden by a late
    // abort.
    ASSERT_TRUE(abort.Raise());
    // Let it end first; the zombie keeps the pidfd readable.
    ASSERT_TRUE(Eventually([&] { return ProcessIsDead(child.pid()); }));
    EXPECT_EQ(child.Wait(1000, abort.fd()), WaitResult::Exited);
    EXPECT_EQ(WEXITSTATUS(child.exitStatus()), 3);
}

TEST_F(ProcessTest, WaitWithoutChildOrWithBadAbortFails) {
    // An object that was never spawned into has nothing to wait for: Wait fails at once instead of
    // timing out.
    ChildProcess none;
    EXPECT_EQ(none.Wait(0), WaitResult::Failed);
    EXPECT_FALSE(none.running());
    none.Terminate();   // harmless

    ChildProcess child;
    ASSERT_EQ(ChildProcess::Spawn(Shell("exec sleep 30"), child), ERROR_SUCCESS);
    // Both ends are closed again, which leaves a number that names no open descriptor. Wait must
    // report that as a failure even though the child is well. The child still runs at the end and
    // goes with its object.
    int closed[2];
    ASSERT_EQ(::pipe(closed), 0);
    ::close(closed[0]);
    ::close(closed[1]);
    EXPECT_EQ(child.Wait(1000, closed[0]), WaitResult::Failed);
}

TEST_F(ProcessTest, TerminateKillsTheWholeGroup) {
    const std::string pidFile = dir + "/grandchild.pid";
    ChildProcess child;
    // The sleep in the background is a grandchild in the shell's process group, and $! is its pid.
    // The final wait keeps the shell alive, so Terminate meets both of them.
    ASSERT_EQ(ChildProcess::Spawn(Shell("sleep 1000 & echo $! > '" + pidFile + "'; wait"), child),
              ERROR_SUCCESS);
    // The redirection creates the file before echo fills it, so the newline is what shows that the
    // number is complete.
    ASSERT_TRUE(Eventually([&] { return ReadFile(pidFile).find('\n') != std::string::npos; }));
    const pid_t grandchild = std::stoi(ReadFile(pidFile));
    EXPECT_FALSE(ProcessIsDead(grandchild));
    EXPECT_EQ(child.Wait(100), WaitResult::TimedOut);
    child.Terminate();
    // The direct child is gone as soon as Terminate returns. The grandchild is not ours to reap,
    // so its death is polled.
    EXPECT_TRUE(ProcessIsDead(child.pid()));
    EXPECT_TRUE(Eventually([&] { return ProcessIsDead(grandchild); }));
}

TEST_F(ProcessTest, TerminateAfterTheChildEndedClearsAwayItsGroup) {
    const std::string pidFile = dir + "/grandchild.pid";
    ChildProcess child;
    // Without a final wait the shell ends right after the echo and leaves the sleep behind. Once
    // Wait reports the exit, the pid file is therefore complete and needs no polling.
    ASSERT_EQ(ChildProcess::Spawn(Shell("sleep 1000 & echo $! > '" + pidFile + "'"), child),
              ERROR_SUCCESS);
    ASSERT_EQ(child.Wait(10000), WaitResult::Exited);
    const pid_t grandchild = std::stoi(ReadFile(pidFile));
    EXPECT_FALSE(ProcessIsDead(grandchild)) << "left running when its parent ended";
    // The child itself has been collected by now, but its group lives on in the sleep, and
    // Terminate has to reach it there.
    child.Terminate();
    EXPECT_TRUE(Eventually([&] { return ProcessIsDead(grandchild); }));
    EXPECT_EQ(WEXITSTATUS(child.exitStatus()), 0) << "the status of the ended child stays";
}

TEST_F(ProcessTest, DestructorKillsARunningChildWithItsGroup) {
    const std::string pidFile = dir + "/grandchild.pid";
    pid_t pid = -1;
    {
        ChildProcess child;
        ASSERT_EQ(ChildProcess::Spawn(Shell("sleep 1000 & echo $! > '" + pidFile + "'; wait"), child),
                  ERROR_SUCCESS);
        // Saved here because the object is gone when the checks run.
        pid = child.pid();
        ASSERT_TRUE(Eventually([&] { return ReadFile(pidFile).find('\n') != std::string::npos; }));
    }
    EXPECT_TRUE(ProcessIsDead(pid));
    const pid_t grandchild = std::stoi(ReadFile(pidFile));
    EXPECT_TRUE(Eventually([&] { return ProcessIsDead(grandchild); }));
}

TEST_F(ProcessTest, MoveAssignmentKillsTheChildItReplaces) {
    ChildProcess first, second;
    ASSERT_EQ(ChildProcess::Spawn(Shell("exec sleep 30"), first), ERROR_SUCCESS);
    ASSERT_EQ(ChildProcess::Spawn(Shell("exit 4"), second), ERROR_SUCCESS);
    // Both pids are read before the move, since afterwards neither object can be asked for the
    // replaced one.
    const pid_t replaced = first.pid();
    const pid_t kept = second.pid();
    first = std::move(second);
    // Checked without polling: the assignment has to finish off the old child before it returns.
    EXPECT_TRUE(ProcessIsDead(replaced));
    EXPECT_EQ(first.pid(), kept);
    ASSERT_EQ(first.Wait(10000), WaitResult::Exited);
    EXPECT_EQ(WEXITSTATUS(first.exitStatus()), 4);
}

TEST_F(ProcessTest, DetachedChildRunsOnAndIsReapedWhenItEnds) {
    const std::string marker = dir + "/finished";
    pid_t pid = -1;
    {
        ChildProcess child;
        // The marker is written 0.3 seconds after the start, normally long after the object is
        // destroyed, so a destructor that still killed the child would leave no marker.
        ASSERT_EQ(ChildProcess::Spawn(Shell("sleep 0.3; echo done > '" + marker + "'"), child),
                  ERROR_SUCCESS);
        pid = child.pid();
        child.Detach();
        EXPECT_FALSE(child.running());
        // After Detach the object holds no child, so it answers like one that was never spawned
        // into.
        EXPECT_EQ(child.Wait(0), WaitResult::Failed);
    }
    EXPECT_TRUE(Eventually([&] { return ReadFile(marker) == "done\n"; })) << "was killed";
    // ProcessIsDead would accept a zombie, so this looks for the /proc entry itself, which goes
    // away only when the child is reaped.
    EXPECT_TRUE(Eventually([&] { return !std::ifstream("/proc/" + std::to_string(pid) + "/stat"); }))
        << "left as a zombie";
}

TEST_F(ProcessTest, ChosenEnvironmentReplacesTheCallersOne) {
    ::setenv("PELORIN_PROCESS_TEST_SECRET", "inherited", 1);
    // The form ${NAME-unset} prints "unset" only if the variable does not exist, which tells a
    // missing variable from an empty one.
    SpawnOptions options = Shell("echo \"[$CGI_VALUE][${PELORIN_PROCESS_TEST_SECRET-unset}]\"");
    options.inheritEnvironment = false;
    // Only the first equals sign separates name and value, so the child sees "a b=c".
    options.env = {"CGI_VALUE=a b=c", "PATH=/usr/bin:/bin"};
    options.stdoutPath = dir + "/env.out";
    ChildProcess child;
    ASSERT_EQ(ChildProcess::Spawn(options, child), ERROR_SUCCESS);
    ASSERT_EQ(child.Wait(10000), WaitResult::Exited);
    EXPECT_EQ(ReadFile(options.stdoutPath), "[a b=c][unset]\n");

    // The list in env is still filled in, yet the expected output has an empty first field: with
    // inheritance on, the list is not merged in.
    options.inheritEnvironment = true;
    ChildProcess inheriting;
    ASSERT_EQ(ChildProcess::Spawn(options, inheriting), ERROR_SUCCESS);
    ASSERT_EQ(inheriting.Wait(10000), WaitResult::Exited);
    EXPECT_EQ(ReadFile(options.stdoutPath), "[][inherited]\n");
}

TEST_F(ProcessTest, WorkingDirectoryAndArgumentsReachTheChild) {
    const std::string work = dir + "/spool dir";
    ASSERT_EQ(::mkdir(work.c_str(), 0755), 0);
    SpawnOptions options;
    // The argument after the script becomes $0, and the rest go to printf, which repeats its
    // format for each of them. An argument that was split, expanded by a shell or dropped for
    // being empty would change the brackets.
    options.argv = {"/bin/sh", "-c", "pwd; printf '<%s>' \"$@\"", "name", "one two", "$HOME;&|", ""};
    options.workingDirectory = work;
    options.stdoutPath = dir + "/out.txt";
    ChildProcess child;
    ASSERT_EQ(ChildProcess::Spawn(options, child), ERROR_SUCCESS);
    ASSERT_EQ(child.Wait(10000), WaitResult::Exited);
    char real[PATH_MAX];
    // The test folder may be reached through a symbolic link, so the expected path is resolved
    // before it is compared.
    ASSERT_NE(::realpath(work.c_str(), real), nullptr);
    EXPECT_EQ(ReadFile(options.stdoutPath), std::string(real) + "\n<one two><$HOME;&|><>");
}

TEST_F(ProcessTest, StandardStreamsGoWhereTheyAreSent) {
    WriteFile(dir + "/input.txt", "posted body\n", 0644);
    // The old text is longer than the new output, so its tail would show if the file were not
    // truncated.
    WriteFile(dir + "/output.txt", "old content that is longer than the new\n", 0644);
    SpawnOptions options = Shell("cat; echo to-stderr >&2");
    options.stdinPath = dir + "/input.txt";
    options.stdoutPath = dir + "/output.txt";
    // With the same path for both, the two streams have to share one file position; two separate
    // openings would write over each other from the start.
    options.stderrPath = options.stdoutPath;
    ChildProcess child;
    ASSERT_EQ(ChildProcess::Spawn(options, child), ERROR_SUCCESS);
    ASSERT_EQ(child.Wait(10000), WaitResult::Exited);
    EXPECT_EQ(ReadFile(options.stdoutPath), "posted body\nto-stderr\n");

    // Without paths the streams are /dev/null: reading ends at once, writing vanishes.
    ChildProcess quiet;
    // cat must meet the end of its input at once. Code 9 would mean that standard input is a
    // terminal; otherwise the last echo sets the status to 0.
    ASSERT_EQ(ChildProcess::Spawn(Shell("cat; test -t 0 && exit 9; echo lost"), quiet), ERROR_SUCCESS);
    ASSERT_EQ(quiet.Wait(10000), WaitResult::Exited);
    EXPECT_EQ(WEXITSTATUS(quiet.exitStatus()), 0);
}

// A stream given as a descriptor takes the place of its path: the path is never made,
// and a path that standard error shares with standard output still gets standard error.
TEST_F(ProcessTest, AStreamGivenAsADescriptorLeavesItsPathAlone) {
    int out[2];
    // Close-on-exec keeps the raw pipe numbers out of the child, which gets only the copies placed
    // on its standard streams.
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    UniqueFd outRead(out[0]), outWrite(out[1]);
    SpawnOptions options = Shell("echo to-stdout; echo to-stderr >&2");
    options.stdoutPath = dir + "/both.txt";
    options.stderrPath = options.stdoutPath;
    options.stdinPath = dir + "/never-read.txt";   // replaced too: its absence is no error
    int in[2];
    ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
    UniqueFd inRead(in[0]), inWrite(in[1]);
    options.stdioFds[0] = inRead.get();
    options.stdioFds[1] = outWrite.get();
    ChildProcess child;
    ASSERT_EQ(ChildProcess::Spawn(options, child), ERROR_SUCCESS);
    // Our copy of the write end must be closed before reading, or the loop would never see the end
    // of the pipe.
    outWrite.reset();
    inRead.reset();
    inWrite.reset();
    std::string text;
    char buffer[256];
    ssize_t got;
    while ((got = ::read(outRead.get(), buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(got));
    ASSERT_EQ(child.Wait(10000), WaitResult::Exited);
    EXPECT_EQ(text, "to-stdout\n");
    // Standard output went to the pipe, so the shared path holds only what was written to standard
    // error.
    EXPECT_EQ(ReadFile(dir + "/both.txt"), "to-stderr\n");

    int pipeEnds[2];
    ASSERT_EQ(::pipe2(pipeEnds, O_CLOEXEC), 0);
    UniqueFd pipeRead(pipeEnds[0]), pipeWrite(pipeEnds[1]);
    SpawnOptions apart = Shell("echo to-stdout");
    // Here no other stream uses the path, so the file must not appear at all.
    apart.stdoutPath = dir + "/never-made.txt";
    apart.stdioFds[1] = pipeWrite.get();
    ChildProcess second;
    ASSERT_EQ(ChildProcess::Spawn(apart, second), ERROR_SUCCESS);
    ASSERT_EQ(second.Wait(10000), WaitResult::Exited);
    EXPECT_NE(::access((dir + "/never-made.txt").c_str(), F_OK), 0);
}

TEST_F(ProcessTest, ChildInheritsNoOtherDescriptor) {
    const int leaked = ::open("/dev/null", O_RDONLY);   // deliberately without close-on-exec
    ASSERT_GE(leaked, 3);
    // Looks at 3, the first number after the standard streams, and at the leaked one. The closing
    // "checked" shows that the script ran through, so output with nothing else in it means neither
    // was open.
    SpawnOptions options =
        Shell("for fd in 3 " + std::to_string(leaked) +
              "; do if [ -e /proc/$$/fd/$fd ]; then echo open $fd; fi; done; echo checked");
    options.stdoutPath = dir + "/fds.txt";
    ChildProcess child;
    // The result is kept and tested only after the descriptor is closed, since a failed ASSERT
    // leaves the test at once.
    const LONG rc = ChildProcess::Spawn(options, child);
    ::close(leaked);
    ASSERT_EQ(rc, ERROR_SUCCESS);
    ASSERT_EQ(child.Wait(10000), WaitResult::Exited);
    EXPECT_EQ(ReadFile(options.stdoutPath), "checked\n");
}

TEST_F(ProcessTest, ChildStartsWithDefaultSignalsAndInItsOwnGroup) {
    struct sigaction ignore {}, previous {};
    ignore.sa_handler = SIG_IGN;
    // Ignored signals and the signal mask both pass through exec, so Spawn has to undo them for
    // the child.
    ASSERT_EQ(::sigaction(SIGTERM, &ignore, &previous), 0);
    sigset_t block, oldMask;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR2);
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, &oldMask), 0);

    // An ignored SIGTERM must not stay ignored, a blocked SIGUSR2 must not stay blocked.
    SpawnOptions options = Shell("ps -o pgid= -p $$ | tr -d ' '; kill -TERM $$; exit 0");
    options.stdoutPath = dir + "/group.txt";
    ChildProcess child, masked;
    // Both children start while the caller's signal settings are changed. These are put back
    // before the first ASSERT, so that a failure does not carry them into later tests.
    const LONG rc = ChildProcess::Spawn(options, child);
    const LONG maskedRc = ChildProcess::Spawn(Shell("kill -USR2 $$; exit 0"), masked);
    ::sigaction(SIGTERM, &previous, nullptr);
    ::pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
    ASSERT_EQ(rc, ERROR_SUCCESS);
    ASSERT_EQ(maskedRc, ERROR_SUCCESS);
    ASSERT_EQ(child.Wait(10000), WaitResult::Exited);
    ASSERT_EQ(masked.Wait(10000), WaitResult::Exited);
    ASSERT_TRUE(WIFSIGNALED(child.exitStatus())) << child.exitStatus();
    EXPECT_EQ(WTERMSIG(child.exitStatus()), SIGTERM) << "ignored signal not reset";
    ASSERT_TRUE(WIFSIGNALED(masked.exitStatus())) << masked.exitStatus();
    EXPECT_EQ(WTERMSIG(masked.exitStatus()), SIGUSR2) << "signal mask not emptied";
    // A group id equal to the child's own pid means that it leads a new group, which is what lets
    // Terminate kill the group without hitting the caller.
    EXPECT_EQ(ReadFile(options.stdoutPath), std::to_string(child.pid()) + "\n");
}

TEST_F(ProcessTest, SearchPathFindsAProgramByName) {
    SpawnOptions options;
    options.argv = {"sh", "-c", "exit 5"};
    // The name has no slash, so it is found only through PATH. The error table holds the
    // counterpart, where a bare name without this option is not looked up.
    options.searchPath = true;
    ChildProcess child;
    ASSERT_EQ(ChildProcess::Spawn(options, child), ERROR_SUCCESS);
    ASSERT_EQ(child.Wait(10000), WaitResult::Exited);
    EXPECT_EQ(WEXITSTATUS(child.exitStatus()), 5);
}

struct SpawnErrorCase {
    const char* name;
    // A function rather than finished options, because the test folder does not exist yet when the
    // table is built.
    std::function<SpawnOptions(const std::string& dir)> options;
    LONG expected;
};

void PrintTo(const SpawnErrorCase& row, std::ostream* os) { *os << row.name; }

class SpawnErrorTest : public ProcessTest, public ::testing::WithParamInterface<SpawnErrorCase> {};

TEST_P(SpawnErrorTest, ReportsTheWin32Error) {
    // The three files fail in different ways: the first lacks the execute bit, the second has it
    // but no "#!" line, and the third names an interpreter that does not exist. They are written
    // for each row, whether it uses them or not.
    WriteFile(dir + "/plain.txt", "not a program\n", 0644);
    WriteFile(dir + "/text-exec", "echo no interpreter line\n", 0755);
    WriteFile(dir + "/bad-interpreter", "#!/nonexistent/interpreter\necho\n", 0755);
    ChildProcess child;
    EXPECT_EQ(ChildProcess::Spawn(GetParam().options(dir), child), GetParam().expected);
    EXPECT_FALSE(child.running());
    EXPECT_EQ(child.pid(), -1) << "out is left untouched";
}

// Names the program directly. Through Shell a missing program would only show as the shell's exit
// code, while Spawn itself would succeed.
SpawnOptions Program(const std::string& path) {
    SpawnOptions options;
    options.argv = {path};
    return options;
}

// Each row expects the error from Spawn itself, including failures that come up only when the
// program is executed. A missing working directory, or a path that runs through a plain file,
// gives ERROR_PATH_NOT_FOUND; a missing input file, or an output file in a missing directory,
// gives ERROR_FILE_NOT_FOUND.
INSTANTIATE_TEST_SUITE_P(
    Errors, SpawnErrorTest,
    ::testing::Values(
        SpawnErrorCase{"missing_program", [](const std::string& d) { return Program(d + "/none"); },
                       ERROR_FILE_NOT_FOUND},
        SpawnErrorCase{"missing_interpreter",
                       [](const std::string& d) { return Program(d + "/bad-interpreter"); },
                       ERROR_FILE_NOT_FOUND},
        SpawnErrorCase{"not_on_path",
                       [](const std::string&) {
                           SpawnOptions o = Program("pelorin-no-such-program");
                           o.searchPath = true;
                           return o;
                       },
                       ERROR_FILE_NOT_FOUND},
        SpawnErrorCase{"name_without_search_is_not_looked_up",
                       [](const std::string&) { return Program("pelorin-no-such-program"); },
                       ERROR_FILE_NOT_FOUND},
        SpawnErrorCase{"through_a_file", [](const std::string& d) { return Program(d + "/plain.txt/x"); },
                       ERROR_PATH_NOT_FOUND},
        SpawnErrorCase{"not_executable", [](const std::string& d) { return Program(d + "/plain.txt"); },
                       ERROR_ACCESS_DENIED},
        SpawnErrorCase{"a_directory", [](const std::string& d) { return Program(d); }, ERROR_ACCESS_DENIED},
        SpawnErrorCase{"no_executable_format",
                       [](const std::string& d) { return Program(d + "/text-exec"); }, ERROR_ACCESS_DENIED},
        SpawnErrorCase{"empty_argv", [](const std::string&) { return SpawnOptions{}; },
                       ERROR_INVALID_PARAMETER},
        SpawnErrorCase{"empty_program", [](const std::string&) { return Program(""); },
                       ERROR_INVALID_PARAMETER},
        SpawnErrorCase{"nul_in_argument",
                       [](const std::string&) {
                           SpawnOptions o = Shell("exit 0");
                           // The length is passed because the literal would otherwise end at its
                           // NUL. As a C string the argument would reach the program as "a", so it
                           // is refused instead of cut short.
                           o.argv.push_back(std::string("a\0b", 3));
                           return o;
                       },
                       ERROR_INVALID_PARAMETER},
        SpawnErrorCase{"missing_working_directory",
                       [](const std::string& d) {
                           SpawnOptions o = Shell("exit 0");
                           o.workingDirectory = d + "/no-such-dir";
                           return o;
                       },
                       ERROR_PATH_NOT_FOUND},
        SpawnErrorCase{"missing_stdin",
                       [](const std::string& d) {
                           SpawnOptions o = Shell("exit 0");
                           o.stdinPath = d + "/no-such-input";
                           return o;
                       },
                       ERROR_FILE_NOT_FOUND},
        SpawnErrorCase{"stdout_in_missing_directory",
                       [](const std::string& d) {
                           SpawnOptions o = Shell("exit 0");
                           o.stdoutPath = d + "/no-such-dir/out";
                           return o;
                       },
                       ERROR_FILE_NOT_FOUND}),
    [](const auto& info) { return std::string(info.param.name); });

// The caller's pipe ends become the child's standard streams, under the filter path too
// (a program filter makes the child start through the steps of its own).
TEST(ChildProcessTest, StandardStreamsOnTheCallersPipes) {
    // The second round sets killWithParent and expects exactly the same behaviour of the streams.
    for (const bool ownSteps : {false, true}) {
        int in[2], out[2], err[2];
        ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
        ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
        ASSERT_EQ(::pipe2(err, O_CLOEXEC), 0);
        // From here the wrappers own all six ends, so a failed ASSERT closes them as well.
        UniqueFd inRead(in[0]), inWrite(in[1]), outRead(out[0]), outWrite(out[1]), errRead(err[0]), errWrite(err[1]);
        SpawnOptions options;
        options.argv = {"/bin/sh", "-c", "read line; echo \"got $line\"; echo complaint >&2"};
        options.stdioFds[0] = inRead.get();
        options.stdioFds[1] = outWrite.get();
        options.stdioFds[2] = errWrite.get();
        options.killWithParent = ownSteps;
        ChildProcess child;
        ASSERT_EQ(ChildProcess::Spawn(options, child), ERROR_SUCCESS);
        // The child has its own copies now. If ours of the two write ends stayed open, readAll
        // would wait for ever.
        inRead.reset();
        outWrite.reset();
        errWrite.reset();
        // The newline completes the script's read; without it the shell would keep waiting for the
        // rest of the line.
        ASSERT_EQ(::write(inWrite.get(), "hello\n", 6), 6);
        inWrite.reset();
        // Reads until read returns 0, once the last writer has closed its end, or until it fails.
        auto readAll = [](int fd) {
            std::string text;
            char buffer[256];
            ssize_t got;
            while ((got = ::read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(got));
            return text;
        };
        // Reading one pipe to its end before the other works because the script's few bytes on
        // standard error fit into the pipe and cannot block it.
        EXPECT_EQ(readAll(outRead.get()), "got hello\n");
        EXPECT_EQ(readAll(errRead.get()), "complaint\n");
        EXPECT_EQ(child.Wait(10000), WaitResult::Exited);
        EXPECT_EQ(child.exitStatus(), 0);
    }
}

}  // namespace
}  // namespace platform
