// Writing bytes whole: the write loop under short writes, EINTR and a full device, and
// the replace-by-rename of a file with its modes, its refusals and its clean failures.
#include "platform/FileWrite.h"

#include "platform/UniqueFd.h"
#include "platform/testsupport/TestHome.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <pthread.h>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace platform {
namespace {

using testsupport::TestFolder;

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void WriteFile(const std::string& path, const std::string& text, mode_t mode) {
    std::ofstream(path, std::ios::binary) << text;
    ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

mode_t ModeOf(const std::string& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

// The names in folder, so a test sees a temporary file left behind.
std::vector<std::string> Entries(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

std::string Pattern(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + i * 7 % 26);
    return bytes;
}

extern "C" void IgnoreSignal(int) {}

// A writer blocked on a full pipe is interrupted again and again by a handler installed
// without SA_RESTART, so write() returns short counts and EINTR; all bytes must arrive
// in order.
TEST(WriteAllTest, GoesOnAfterShortWritesAndInterruptions) {
    struct sigaction action {};
    struct sigaction previous {};
    action.sa_handler = IgnoreSignal;
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);

    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    UniqueFd readEnd(ends[0]);
    UniqueFd writeEnd(ends[1]);
    const std::string bytes = Pattern(4 << 20);

    std::atomic<bool> done{false};
    int result = -1;
    std::thread writer([&] {
        result = WriteAll(writeEnd.get(), bytes);
        done = true;
    });
    const pthread_t writerThread = writer.native_handle();

    std::string received;
    std::vector<char> buffer(8192);
    int interruptions = 0;
    while (received.size() < bytes.size()) {
        // Interrupt the writer while the pipe is full, then take a little.
        if (!done && interruptions < 200 && pthread_kill(writerThread, SIGUSR1) == 0) ++interruptions;
        ::usleep(200);
        const ssize_t got = ::read(readEnd.get(), buffer.data(), buffer.size());
        if (got <= 0) break;
        received.append(buffer.data(), static_cast<std::size_t>(got));
    }
    writer.join();
    ::sigaction(SIGUSR1, &previous, nullptr);
    EXPECT_EQ(result, 0);
    EXPECT_GT(interruptions, 0);
    EXPECT_TRUE(received == bytes) << "the bytes arrived changed or out of order";
}

struct WriteFaultCase {
    const char* name;
    int (*open)();   // the descriptor to write to, or -1
    std::size_t size;
    int expected;
};

void PrintTo(const WriteFaultCase& row, std::ostream* os) { *os << row.name; }

class WriteAllFaultTest : public ::testing::TestWithParam<WriteFaultCase> {};

TEST_P(WriteAllFaultTest, ReturnsTheErrno) {
    const WriteFaultCase& row = GetParam();
    UniqueFd fd(row.open());
    const std::string bytes = Pattern(row.size);
    EXPECT_EQ(WriteAll(fd.get(), bytes), row.expected) << std::strerror(row.expected);
}

int OpenDevFull() { return ::open("/dev/full", O_WRONLY | O_CLOEXEC); }
int OpenReadOnly() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }
int NoDescriptor() { return -1; }
// A non-blocking pipe nobody reads: the loop must give EAGAIN back, not spin.
int FullNonBlockingPipe() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return -1;
    static UniqueFd keptReadEnd;
    keptReadEnd.reset(ends[0]);
    return ends[1];
}

INSTANTIATE_TEST_SUITE_P(
    Faults, WriteAllFaultTest,
    ::testing::Values(WriteFaultCase{"DeviceFull", OpenDevFull, 100, ENOSPC},
                      WriteFaultCase{"ReadOnlyDescriptor", OpenReadOnly, 10, EBADF},
                      WriteFaultCase{"NoDescriptor", NoDescriptor, 10, EBADF},
                      WriteFaultCase{"NonBlockingPipeFull", FullNonBlockingPipe, 1 << 20, EAGAIN},
                      WriteFaultCase{"NothingToWrite", NoDescriptor, 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// A failure part way says how much went out: a non-blocking pipe takes its capacity and
// then refuses, and written must match what the reader finds there.
TEST(WriteAllTest, TellsHowFarItGotBeforeAFailure) {
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC | O_NONBLOCK), 0);
    UniqueFd readEnd(ends[0]);
    UniqueFd writeEnd(ends[1]);
    const int capacity = ::fcntl(writeEnd.get(), F_GETPIPE_SZ);
    ASSERT_GT(capacity, 0);
    const std::string bytes = Pattern(static_cast<std::size_t>(capacity) * 2 + 17);

    std::size_t written = 12345;
    EXPECT_EQ(WriteAll(writeEnd.get(), bytes, written), EAGAIN);
    EXPECT_EQ(written, static_cast<std::size_t>(capacity));
    std::string received(bytes.size(), '\0');
    const ssize_t got = ::read(readEnd.get(), received.data(), received.size());
    ASSERT_GE(got, 0);
    received.resize(static_cast<std::size_t>(got));
    EXPECT_EQ(received.size(), written);
    EXPECT_TRUE(received == bytes.substr(0, received.size()));

    // Room again: the rest goes out whole and written counts all of it.
    const std::string rest = bytes.substr(0, 100);
    EXPECT_EQ(WriteAll(writeEnd.get(), rest, written), 0);
    EXPECT_EQ(written, rest.size());
    // Nothing to write: nothing written, no call that could fail.
    EXPECT_EQ(WriteAll(-1, std::string_view(), written), 0);
    EXPECT_EQ(written, 0u);
}

class ReplaceFileTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(folder) << "no test folder"; }

    TestFolder folder{"filewrite"};
};

// The new content's mode: kept from the file it replaces, or the one given.
struct ModeCase {
    const char* name;
    bool existing;
    mode_t existingMode;
    ReplaceOptions options;
    mode_t expected;
};

void PrintTo(const ModeCase& row, std::ostream* os) { *os << row.name; }

class ReplaceFileModeTest : public ReplaceFileTest, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(ReplaceFileModeTest, WritesTheContentWithItsMode) {
    const ModeCase& row = GetParam();
    const std::string path = folder / "file.conf";
    if (row.existing) WriteFile(path, "old content that is longer than the new\n", row.existingMode);
    ASSERT_EQ(ReplaceFileAtomically(path, "new\n", row.options), 0);
    EXPECT_EQ(ReadFile(path), "new\n");
    EXPECT_EQ(ModeOf(path), row.expected);
    EXPECT_EQ(Entries(folder.path()), std::vector<std::string>{"file.conf"});
}

ReplaceOptions GivenMode(mode_t mode, bool keep) {
    ReplaceOptions options;
    options.mode = mode;
    options.keepExistingMode = keep;
    return options;
}

INSTANTIATE_TEST_SUITE_P(
    Modes, ReplaceFileModeTest,
    ::testing::Values(ModeCase{"NewFileDefault", false, 0, {}, 0644},
                      ModeCase{"NewFileGiven", false, 0, GivenMode(0600, true), 0600},
                      ModeCase{"ExistingKept", true, 0640, GivenMode(0600, true), 0640},
                      ModeCase{"ExistingExecutableKept", true, 0755, {}, 0755},
                      ModeCase{"ExistingOverridden", true, 0644, GivenMode(0600, false), 0600},
                      ModeCase{"GivenModeNotNarrowedByUmask", false, 0, GivenMode(0666, false), 0666}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ReplaceFileTest, EmptyContentMakesAnEmptyFile) {
    const std::string path = folder / "empty";
    WriteFile(path, "something", 0644);
    ASSERT_EQ(ReplaceFileAtomically(path, ""), 0);
    EXPECT_EQ(ReadFile(path), "");
}

TEST_F(ReplaceFileTest, BareNameIsWrittenInTheCurrentFolder) {
    const auto previous = std::filesystem::current_path();
    std::filesystem::current_path(folder.path());
    const int result = ReplaceFileAtomically("bare.txt", "bare\n");
    std::filesystem::current_path(previous);
    ASSERT_EQ(result, 0);
    EXPECT_EQ(ReadFile(folder / "bare.txt"), "bare\n");
    EXPECT_EQ(Entries(folder.path()), std::vector<std::string>{"bare.txt"});
}

// A reader that holds the old file open keeps reading the old bytes: the file was
// replaced, not written over.
TEST_F(ReplaceFileTest, OpenReaderKeepsTheOldContent) {
    const std::string path = folder / "types";
    WriteFile(path, "old\n", 0644);
    std::ifstream reader(path, std::ios::binary);
    ASSERT_EQ(ReplaceFileAtomically(path, "new\n"), 0);
    std::string seen;
    std::getline(reader, seen);
    EXPECT_EQ(seen, "old");
    EXPECT_EQ(ReadFile(path), "new\n");
}

TEST_F(ReplaceFileTest, SymbolicLinkIsReplacedAndItsTargetLeftAlone) {
    const std::string target = folder / "target";
    const std::string link = folder / "link";
    WriteFile(target, "target\n", 0600);
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    ASSERT_EQ(ReplaceFileAtomically(link, "replaced\n"), 0);
    EXPECT_EQ(ReadFile(target), "target\n");
    EXPECT_EQ(ReadFile(link), "replaced\n");
    EXPECT_FALSE(std::filesystem::is_symlink(link));
    EXPECT_EQ(ModeOf(link), 0600u) << "the mode a reader saw through the link";
}

TEST_F(ReplaceFileTest, CreateOnlyMakesANewFileAndLeavesAnExistingOne) {
    ReplaceOptions createOnly;
    createOnly.replaceExisting = false;
    createOnly.mode = 0640;
    const std::string path = folder / "made";
    ASSERT_EQ(ReplaceFileAtomically(path, "first\n", createOnly), 0);
    EXPECT_EQ(ModeOf(path), 0640u);
    EXPECT_EQ(ReplaceFileAtomically(path, "second\n", createOnly), EEXIST);
    EXPECT_EQ(ReadFile(path), "first\n");
    EXPECT_EQ(Entries(folder.path()), std::vector<std::string>{"made"});
}

// Refusals: the old file (if any) is as it was and nothing is left in the folder.
struct RefusalCase {
    const char* name;
    const char* path;   // below the test folder
    int expected;
};

void PrintTo(const RefusalCase& row, std::ostream* os) { *os << row.name; }

class ReplaceFileRefusalTest : public ReplaceFileTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(ReplaceFileRefusalTest, FailsWithTheErrnoAndLeavesNothing) {
    const RefusalCase& row = GetParam();
    ASSERT_EQ(::mkdir((folder / "folder").c_str(), 0755), 0);
    WriteFile(folder / "plain", "plain\n", 0644);
    const auto before = Entries(folder.path());
    EXPECT_EQ(ReplaceFileAtomically(folder / row.path, "content"), row.expected) << std::strerror(row.expected);
    EXPECT_EQ(Entries(folder.path()), before);
    EXPECT_EQ(ReadFile(folder / "plain"), "plain\n");
    EXPECT_TRUE(std::filesystem::is_empty(folder / "folder"));
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, ReplaceFileRefusalTest,
    ::testing::Values(RefusalCase{"PathIsAFolder", "folder", EISDIR},
                      RefusalCase{"TrailingSlash", "folder/", EISDIR},
                      RefusalCase{"MissingFolder", "missing/file", ENOENT},
                      RefusalCase{"FileAsFolder", "plain/file", ENOTDIR}),
    [](const auto& info) { return std::string(info.param.name); });

// A folder the writer may not write in: run in a child that is not root (root writes
// anywhere), since the test may run as root.
TEST_F(ReplaceFileTest, ReadOnlyFolderRefusesAndKeepsTheOldFile) {
    const std::string locked = folder / "locked";
    ASSERT_EQ(::mkdir(locked.c_str(), 0755), 0);
    const std::string path = locked + "/file";
    WriteFile(path, "old\n", 0666);
    ASSERT_EQ(::chmod(locked.c_str(), 0555), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(100);
        ::_exit(ReplaceFileAtomically(path, "new\n"));
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ::chmod(locked.c_str(), 0755);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), EACCES);
    EXPECT_EQ(ReadFile(path), "old\n");
    EXPECT_EQ(Entries(locked), std::vector<std::string>{"file"});
}

// The file system refuses the bytes half-way (here a file size limit, as a full disk
// would): the old file stays whole and the part written is removed.
TEST_F(ReplaceFileTest, FullWriteKeepsTheOldFileWhole) {
    const std::string path = folder / "big";
    WriteFile(path, "old\n", 0644);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{4096, 4096};
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(100);
        ::_exit(ReplaceFileAtomically(path, Pattern(64 * 1024)));
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), EFBIG);
    EXPECT_EQ(ReadFile(path), "old\n");
    EXPECT_EQ(Entries(folder.path()), std::vector<std::string>{"big"});
}

// Writers racing on one file: every reader sees one writer's content whole.
TEST_F(ReplaceFileTest, ConcurrentWritersLeaveOneWholeContent) {
    const std::string path = folder / "raced";
    WriteFile(path, std::string(1000, 'x'), 0644);
    std::atomic<bool> stop{false};
    std::atomic<int> torn{0};
    std::thread reader([&] {
        while (!stop) {
            const std::string seen = ReadFile(path);
            if (seen.size() != 1000 || seen.find_first_not_of(seen[0]) != std::string::npos) ++torn;
        }
    });
    std::vector<std::thread> writers;
    std::atomic<int> failures{0};
    for (char c : std::string("abcd")) {
        writers.emplace_back([&, c] {
            for (int i = 0; i < 50; ++i)
                if (ReplaceFileAtomically(path, std::string(1000, c)) != 0) ++failures;
        });
    }
    for (auto& writer : writers) writer.join();
    stop = true;
    reader.join();
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(torn, 0);
    EXPECT_EQ(Entries(folder.path()), std::vector<std::string>{"raced"});
}

}  // namespace
}  // namespace platform
