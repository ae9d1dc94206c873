// The registry shared by processes: values seen across processes, writers racing on the
// same keys, a writer killed mid-sequence, and hives that are locked or read-only.
#include "platform/registry/Registry.h"

#include "RegistryTestHome.h"
#include "platform/UniqueFd.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <grp.h>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace platform::reg {
namespace {

using testing::ReadString;
using testing::RegistryHome;
using testing::SubkeyNames;
using testing::ValueNames;
using testing::WriteBytes;

// Runs body in a child process; its result is the child's exit status.
pid_t Fork(const std::function<int()>& body) {
    // After the fork both processes hold copies of the same memory and descriptors. The parent
    // gets the pid to hand to WaitExit; the child runs body and never returns to the caller.
    pid_t pid = fork();
    if (pid == 0) {
        int status = 1;
        try {
            status = body();
        } catch (...) {
            // An exception must not leave this frame, or the child would unwind into the test
            // framework's code as a second test run. The status 99 keeps it apart from the small
            // codes the bodies return.
            status = 99;
        }
        // _exit skips static destructors, exit handlers and the flushing of copied stdio buffers,
        // which belong to the parent's run.
        _exit(status);
    }
    return pid;
}

// Blocks until the child ends. A normal exit gives its status, a death by signal gives 128 plus
// the signal number, so SIGKILL (9) reads as 137; -1 means the wait itself failed.
int WaitExit(pid_t pid) {
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Lets unique_ptr close a raw SQLite handle on each way out of a scope.
struct DatabaseCloser {
    void operator()(sqlite3* db) const { sqlite3_close(db); }
};
using Database = std::unique_ptr<sqlite3, DatabaseCloser>;

// Opens the file through SQLite alone, past the registry. Without SQLITE_OPEN_CREATE a wrong path
// is not turned into a new empty database; a failure to open surfaces at the caller's next
// statement. The handle is owned even then, since SQLite can return one along with an error.
Database OpenDirect(const std::string& path) {
    sqlite3* raw = nullptr;
    sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr);
    return Database(raw);
}

std::string IntegrityCheck(const std::string& path) {
    Database db = OpenDirect(path);
    std::string result;
    sqlite3_exec(
        db.get(), "PRAGMA integrity_check",
        [](void* out, int, char** columns, char**) {
            *static_cast<std::string*>(out) += columns[0] ? columns[0] : "(null)";
            // Zero tells sqlite3_exec to go on to the next row; another value would abort the
            // query.
            return 0;
        },
        &result, nullptr);
    return result;
}

// Takes the home folder and MachineHive() from RegistryHome and gives the multi-process cases a
// suite of their own.
class RegistryProcessTest : public RegistryHome {};

// Data goes both ways: the child reads through a handle it inherited, then writes a key that the
// parent finds through a handle it had opened before the fork.
TEST_F(RegistryProcessTest, ValueWrittenByOneProcessIsReadByAnother) {
    UniqueKey key;
    ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, "Shared", key.out(), nullptr), ERROR_SUCCESS);
    // Six letters and the NUL make 7 bytes; the explicit length keeps the NUL in the string.
    ASSERT_EQ(WriteBytes(key.get(), "FromParent", REG_SZ, std::string("parent\0", 7)), ERROR_SUCCESS);

    // The child inherits the open hive and must not use the parent's connection.
    pid_t child = Fork([&] {
        std::string read;
        // Each step returns a code of its own, so a failed WaitExit comparison names the step that
        // broke.
        if (ReadString(key.get(), "FromParent", &read) != ERROR_SUCCESS) return 2;
        if (read != std::string("parent\0", 7)) return 3;
        UniqueKey own;
        if (RegCreateKeyEx(HKEY_LOCAL_MACHINE, "Shared\\Child", own.out(), nullptr) != ERROR_SUCCESS) return 4;
        return WriteBytes(own.get(), "FromChild", REG_DWORD, std::string("\x2a\0\0\0", 4)) == ERROR_SUCCESS ? 0 : 5;
    });
    // The child has to be finished before the lookups below, otherwise they would race with its
    // writes.
    ASSERT_EQ(WaitExit(child), 0);

    UniqueKey written;
    ASSERT_EQ(RegOpenKeyEx(key.get(), "child", written.out()), ERROR_SUCCESS);
    std::string read;
    DWORD type = 0;
    // Neither name is spelled as the child wrote it, so the case-insensitive lookup is covered for
    // foreign writes as well. The four bytes are 42 in little-endian order.
    ASSERT_EQ(ReadString(written.get(), "fromchild", &read, &type), ERROR_SUCCESS);
    EXPECT_EQ(type, REG_DWORD);
    EXPECT_EQ(read, std::string("\x2a\0\0\0", 4));
}

// Two children run the same 150 steps. They overwrite each other's values in one shared key, where
// either may win, and fill separate keys, where nothing may be missing.
TEST_F(RegistryProcessTest, TwoWritersOnTheSameKeysLoseNothing) {
    constexpr int kWrites = 150;
    constexpr int kSharedValues = 10;
    auto writer = [&](int id) {
        // The returned lambda copies id, because the parameter is gone by the time Fork calls the
        // lambda.
        return [=] {
            for (int i = 0; i < kWrites; ++i) {
                UniqueKey shared;
                if (RegCreateKeyEx(HKEY_LOCAL_MACHINE, "Race\\Shared", shared.out(), nullptr) != ERROR_SUCCESS) return 2;
                std::string name = "v" + std::to_string(i % kSharedValues);
                std::string data = "w" + std::to_string(id) + "-" + std::to_string(i);
                if (WriteBytes(shared.get(), name.c_str(), REG_SZ, data) != ERROR_SUCCESS) return 3;
                UniqueKey own;
                // The 150 values are spread over seven keys: n0, n7, n14 and so on land in k0. The
                // check below recomputes the same path from i.
                std::string ownPath = "Race\\Writer" + std::to_string(id) + "\\k" + std::to_string(i % 7);
                if (RegCreateKeyEx(HKEY_LOCAL_MACHINE, ownPath.c_str(), own.out(), nullptr) != ERROR_SUCCESS) return 4;
                if (WriteBytes(own.get(), ("n" + std::to_string(i)).c_str(), REG_SZ, data) != ERROR_SUCCESS) return 5;
            }
            return 0;
        };
    };
    // Both children are started before either is waited for; waiting in between would run them one
    // after the other and remove the race.
    pid_t first = Fork(writer(0));
    pid_t second = Fork(writer(1));
    ASSERT_EQ(WaitExit(first), 0);
    ASSERT_EQ(WaitExit(second), 0);

    UniqueKey shared;
    ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, "Race\\Shared", shared.out()), ERROR_SUCCESS);
    ASSERT_EQ(ValueNames(shared.get()).size(), static_cast<std::size_t>(kSharedValues));
    // For v = 3 each writer's last write has i = 150 - 10 + 3 = 143, so the value must be "w0-143"
    // or "w1-143". An older number would mean a later write was lost.
    for (int v = 0; v < kSharedValues; ++v) {
        std::string read;
        ASSERT_EQ(ReadString(shared.get(), ("v" + std::to_string(v)).c_str(), &read), ERROR_SUCCESS);
        // One of the written values: a writer's last write of this name.
        int last = kWrites - kSharedValues + v;
        EXPECT_TRUE(read == "w0-" + std::to_string(last) || read == "w1-" + std::to_string(last)) << read;
    }
    // The keys of each writer have no rival, so all 300 values must be there with their exact
    // content.
    for (int id = 0; id < 2; ++id) {
        for (int i = 0; i < kWrites; ++i) {
            UniqueKey own;
            std::string ownPath = "Race\\Writer" + std::to_string(id) + "\\k" + std::to_string(i % 7);
            ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, ownPath.c_str(), own.out()), ERROR_SUCCESS);
            std::string read;
            ASSERT_EQ(ReadString(own.get(), ("n" + std::to_string(i)).c_str(), &read), ERROR_SUCCESS);
            EXPECT_EQ(read, "w" + std::to_string(id) + "-" + std::to_string(i));
        }
    }
    RegCloseHives();
    // The check opens the file by itself, so it judges what is stored there and not what the
    // registry code reports.
    EXPECT_EQ(IntegrityCheck(MachineHive()), "ok");
}

// The child reports each index through a pipe after its write has returned. The parent kills it at
// an arbitrary point and then demands each reported value from the hive.
TEST_F(RegistryProcessTest, WriterKilledMidSequenceLeavesEveryCommittedValue) {
    UniqueKey key;
    ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, "Killed", key.out(), nullptr), ERROR_SUCCESS);
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    UniqueFd readEnd(pipeFds[0]);
    UniqueFd writeEnd(pipeFds[1]);

    pid_t child = Fork([&] {
        // The child only writes to the pipe. With this copy closed, the parent holds the sole
        // reading end.
        readEnd.reset();
        // There is no end condition: the child runs until it is killed or a step fails.
        for (int i = 0;; ++i) {
            UniqueKey sub;
            std::string path = "Killed\\batch" + std::to_string(i % 5);
            if (RegCreateKeyEx(HKEY_LOCAL_MACHINE, path.c_str(), sub.out(), nullptr) != ERROR_SUCCESS) return 2;
            // The length varies with i, so a truncated or mixed-up value is noticed: i = 57 gives
            // "value-57" and 7 dots.
            std::string data = "value-" + std::to_string(i) + std::string(i % 50, '.');
            if (WriteBytes(sub.get(), ("n" + std::to_string(i)).c_str(), REG_SZ, data) != ERROR_SUCCESS) return 3;
            // Reported only once committed.
            if (write(writeEnd.get(), &i, sizeof i) != sizeof i) return 4;
        }
    });
    // The parent must drop its copy of the writing end. The pipe reports its end only when no
    // writer is left, so the draining loop after the kill would otherwise wait forever.
    writeEnd.reset();
    std::vector<int> committed;
    int index = 0;
    // Stops at 60 reports, or earlier if the child quits and the pipe ends. Writes as small as an
    // int go into a pipe whole, so an index is not split.
    while (committed.size() < 60 && read(readEnd.get(), &index, sizeof index) == sizeof index) {
        committed.push_back(index);
    }
    // The signal may hit the child in the middle of a write to the hive. Indexes already in the
    // pipe survive it, and the loop below collects them too.
    ASSERT_EQ(kill(child, SIGKILL), 0);
    while (read(readEnd.get(), &index, sizeof index) == sizeof index) committed.push_back(index);
    // 137 proves that the signal ended the child; a code from 2 to 4 would mean that it had
    // stopped on an error first.
    EXPECT_EQ(WaitExit(child), 128 + SIGKILL);
    ASSERT_GE(committed.size(), 60u);

    RegCloseHives();
    EXPECT_EQ(IntegrityCheck(MachineHive()), "ok");
    // Only reported indexes are required. A value committed just before the kill but not yet
    // reported may exist and is not looked at.
    for (int i : committed) {
        UniqueKey sub;
        std::string path = "Killed\\batch" + std::to_string(i % 5);
        ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, path.c_str(), sub.out()), ERROR_SUCCESS);
        std::string read;
        ASSERT_EQ(ReadString(sub.get(), ("n" + std::to_string(i)).c_str(), &read), ERROR_SUCCESS) << i;
        EXPECT_EQ(read, "value-" + std::to_string(i) + std::string(i % 50, '.'));
    }
    // The handle dates from before the fork and RegCloseHives, and must still write: the dead
    // process may leave no lock behind that blocks others.
    EXPECT_EQ(WriteBytes(key.get(), "after", REG_SZ, "still writable"), ERROR_SUCCESS);
}

// One way for another process to hold the hive, with the outcome expected for readers. Writers are
// refused in both rows, so that result needs no field.
struct LockCase {
    const char* name;
    const char* lockSql;     // what the other process holds
    LONG readResult;         // what a read gives meanwhile
};

// GoogleTest finds this overload by the argument's type and prints the row's name instead of its
// raw bytes.
void PrintTo(const LockCase& row, std::ostream* out) { *out << row.name; }

// RegistryHome is already the fixture, so the parameter comes in through the interface class and
// not through TestWithParam.
class LockedHiveTest : public RegistryHome, public ::testing::WithParamInterface<LockCase> {};

// A child takes the lock with plain SQL and signals through one pipe; the test tries to write and
// read, then releases the child by closing the other pipe and checks that writing works again.
TEST_P(LockedHiveTest, GivesLockViolationAfterTheBusyTimeOut) {
    UniqueKey key;
    ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, "Locked", key.out(), nullptr), ERROR_SUCCESS);
    ASSERT_EQ(WriteBytes(key.get(), "before", REG_SZ, "1"), ERROR_SUCCESS);
    // The handle and the hives are given up before the fork, so that the child inherits no
    // registry connection and the calls below open the hive while it is locked.
    key.reset();
    RegCloseHives();
    // Shortens the wait for the lock, so that the refused calls fail soon.
    setenv("PELORIN_REGISTRY_BUSY_MS", "100", 1);

    int ready[2];
    int release[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(release), 0);
    UniqueFd readyRead(ready[0]), readyWrite(ready[1]), releaseRead(release[0]), releaseWrite(release[1]);
    std::string path = MachineHive();
    const char* lockSql = GetParam().lockSql;
    pid_t holder = Fork([&] {
        readyRead.reset();
        // The child must close its own copy of this end. While it is open, the read below cannot
        // see the pipe end, and the child would wait for itself.
        releaseWrite.reset();
        Database db = OpenDirect(path);
        if (sqlite3_exec(db.get(), lockSql, nullptr, nullptr, nullptr) != SQLITE_OK) return 2;
        char byte = 'x';
        if (write(readyWrite.get(), &byte, 1) != 1) return 3;
        // Holds the lock until the test closes its end.
        static_cast<void>(read(releaseRead.get(), &byte, 1));
        // Discards the inserted row, so the lock leaves no trace in the hive.
        sqlite3_exec(db.get(), "ROLLBACK", nullptr, nullptr, nullptr);
        return 0;
    });
    // Without this copy the read below returns 0 if the child fails before signalling, and the
    // assertion fails instead of hanging.
    readyWrite.reset();
    releaseRead.reset();
    char byte = 0;
    // The byte arrives only after the child's SQL has succeeded, so the lock is in place from here
    // on.
    ASSERT_EQ(read(readyRead.get(), &byte, 1), 1);

    EXPECT_EQ(WriteBytes(HKEY_LOCAL_MACHINE, "during", REG_SZ, "2"), ERROR_LOCK_VIOLATION);
    UniqueKey opened;
    LONG openResult = RegOpenKeyEx(HKEY_LOCAL_MACHINE, "Locked", opened.out());
    EXPECT_EQ(openResult, GetParam().readResult);
    std::string read;
    // Reached only in the row where readers are let through. They must then see the value
    // committed before the lock.
    if (openResult == ERROR_SUCCESS) {
        EXPECT_EQ(ReadString(opened.get(), "before", &read), ERROR_SUCCESS);
        EXPECT_EQ(read, "1");
    }

    // Closing the last writing end lets the child's read return 0. Waiting for its exit makes sure
    // the rollback is done before the next write.
    releaseWrite.reset();
    ASSERT_EQ(WaitExit(holder), 0);
    EXPECT_EQ(WriteBytes(HKEY_LOCAL_MACHINE, "after", REG_SZ, "3"), ERROR_SUCCESS);
    EXPECT_EQ(ReadString(HKEY_LOCAL_MACHINE, "after", &read), ERROR_SUCCESS);
}

// BEGIN IMMEDIATE takes the write lock at once but lets readers go on with the committed state.
// The exclusive row shuts them out too, so even the open fails there. The inserts make each holder
// a writer with uncommitted changes.
INSTANTIATE_TEST_SUITE_P(
    Holders, LockedHiveTest,
    ::testing::Values(LockCase{"WriterHoldsTransaction",
                               "BEGIN IMMEDIATE; INSERT INTO keys(parent, name, fold) VALUES(1, x'41', x'41')",
                               ERROR_SUCCESS},
                      LockCase{"ExclusiveLockingMode",
                               "PRAGMA locking_mode=EXCLUSIVE; BEGIN EXCLUSIVE;"
                               " INSERT INTO keys(parent, name, fold) VALUES(1, x'41', x'41')",
                               ERROR_LOCK_VIOLATION}),
    [](const ::testing::TestParamInfo<LockCase>& info) { return std::string(info.param.name); });

// Runs body in a child that may not write the hive's files: as another account when the
// tests run as root (who may write anything), else in this account after chmod.
int RunWithoutWriteAccess(const std::function<int()>& body) {
    pid_t child = Fork([&] {
        // Root is not bound by mode bits, so the child has to become another account for the
        // permissions to count.
        if (getuid() == 0) {
            // The order matters: once setuid has given up root, the process may no longer change
            // its groups. The status 90 marks a failed switch and is used by no body here.
            if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) return 90;
        }
        return body();
    });
    return WaitExit(child);
}

// The hive's files and their folder lose write permission, then a child must still read a value
// but get access denied for a new value and for a new key.
TEST_F(RegistryProcessTest, ReadOnlyHiveReadsButRefusesWrites) {
    UniqueKey key;
    ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, "Frozen", key.out(), nullptr), ERROR_SUCCESS);
    ASSERT_EQ(WriteBytes(key.get(), "kept", REG_SZ, "1"), ERROR_SUCCESS);
    key.reset();
    // Permissions are checked when a file is opened. A descriptor opened earlier for writing would
    // keep working in the child, so the hives are closed first.
    RegCloseHives();
    namespace fs = std::filesystem;
    // Covers whatever files lie in the folder, not only the database, since SQLite may keep
    // companion files beside it.
    for (const auto& entry : fs::directory_iterator(home + "/registry")) {
        fs::permissions(entry.path(), fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    }
    // Read and search rights without write also stop SQLite from creating new files next to the
    // hive.
    fs::permissions(home + "/registry", fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                            fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
    // Another account needs search permission on the parent folder as well to reach the hive at
    // all.
    fs::permissions(home, fs::perms::others_exec | fs::perms::others_read, fs::perm_options::add);

    int status = RunWithoutWriteAccess([&] {
        RegCloseHives();
        std::string read;
        UniqueKey frozen;
        LONG opened = RegOpenKeyEx(HKEY_LOCAL_MACHINE, "Frozen", frozen.out());
        // The actual code goes to stderr, since the exit status can only tell which step failed.
        if (opened != ERROR_SUCCESS) { std::fprintf(stderr, "open: %d\n", opened); return 2; }
        if (ReadString(frozen.get(), "kept", &read) != ERROR_SUCCESS || read != "1") return 3;
        LONG written = WriteBytes(frozen.get(), "new", REG_SZ, "2");
        if (written != ERROR_ACCESS_DENIED) { std::fprintf(stderr, "write: %d\n", written); return 4; }
        UniqueKey created;
        if (RegCreateKeyEx(HKEY_LOCAL_MACHINE, "Fresh", created.out(), nullptr) != ERROR_ACCESS_DENIED) return 5;
        return 0;
    });
    EXPECT_EQ(status, 0);
    // Gives the owner write permission on the folder again; without it its files could not be
    // removed by an ordinary account.
    fs::permissions(home + "/registry", fs::perms::owner_all, fs::perm_options::add);
}

// Here the folders can be reached but the file cannot be read, so the refusal must come from
// opening the database itself.
TEST_F(RegistryProcessTest, UnreadableHiveIsAccessDenied) {
    ASSERT_EQ(WriteBytes(HKEY_LOCAL_MACHINE, "secret", REG_SZ, "1"), ERROR_SUCCESS);
    RegCloseHives();
    namespace fs = std::filesystem;
    // Only the owner keeps access to the file. The next two lines open the way to it, so that a
    // missing search right on a folder cannot cause the error instead.
    fs::permissions(home + "/registry/machine.db", fs::perms::owner_read | fs::perms::owner_write);
    fs::permissions(home, fs::perms::others_exec, fs::perm_options::add);
    fs::permissions(home + "/registry", fs::perms::others_exec | fs::perms::others_read, fs::perm_options::add);
    // Without root the child would stay in the owner's account, which the mode above still lets
    // in.
    if (getuid() != 0) GTEST_SKIP() << "an account cannot lock itself out of its own file";
    int status = RunWithoutWriteAccess([&] {
        std::string read;
        LONG result = ReadString(HKEY_LOCAL_MACHINE, "secret", &read);
        if (result != ERROR_ACCESS_DENIED) std::fprintf(stderr, "read: %d\n", result);
        return result == ERROR_ACCESS_DENIED ? 0 : 2;
    });
    EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace platform::reg
