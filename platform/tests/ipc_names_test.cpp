// Names of the named objects, their trailer, and the errno translation of the platform layer.
#include "platform/ipc/ObjectNames.h"
#include "platform/ipc/ObjectTrailer.h"
#include "platform/ipc/Win32Errors.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

namespace platform::ipc {
namespace {

// One row is a raw name and the encoded form it must give. An empty expected string means the name
// is refused, which is also what an empty name gives.
struct EncodeCase {
    // Becomes the last part of the test's name through the lambda at the end of the suite, so it
    // must be unique within the table and hold nothing but letters, digits and underscores.
    const char* name;
    std::string input;
    std::string expected;
};

class EncodeObjectNameTest : public ::testing::TestWithParam<EncodeCase> {};

TEST_P(EncodeObjectNameTest, Encodes) {
    EXPECT_EQ(EncodeObjectName(GetParam().input), GetParam().expected);
}

// The limit of 200 counts characters after escaping: 67 slashes turn into 67 * 3 = 201 characters
// and are refused, though the raw name is short. A dot is kept inside a name but escaped when the
// whole name is "." or "..". Without escaping the percent sign, "a/b" and "a%2Fb" would both end
// up as "a%2Fb" and share one object.
INSTANTIATE_TEST_SUITE_P(
    Names, EncodeObjectNameTest,
    ::testing::Values(
        EncodeCase{"plain", "RM_PELORIN_MESSAGE_QUEUE", "RM_PELORIN_MESSAGE_QUEUE"},
        EncodeCase{"case_kept", "Queue.mutex-1", "Queue.mutex-1"},
        EncodeCase{"slash_escaped", "a/b", "a%2Fb"},
        EncodeCase{"backslash_escaped", "Global\\Name", "Global%5CName"},
        EncodeCase{"percent_escaped_so_names_stay_distinct", "a%2Fb", "a%252Fb"},
        EncodeCase{"blank_and_high_bytes", "a b\xE9", "a%20b%E9"},
        EncodeCase{"dot_alone", ".", "%2E"},
        EncodeCase{"dot_dot", "..", "%2E%2E"},
        EncodeCase{"empty", "", ""},
        EncodeCase{"longest", std::string(200, 'x'), std::string(200, 'x')},
        EncodeCase{"too_long", std::string(201, 'x'), ""},
        EncodeCase{"too_long_once_escaped", std::string(67, '/'), ""}),
    [](const auto& info) { return std::string(info.param.name); });

// The shared memory name has no directory in it, so it carries the instance to keep homes apart.
// The lock and guard files lie under the home itself and need just kind and name.
TEST(MakeObjectNamesTest, NamesCarryHomeInstanceAndKind) {
    ObjectNames names;
    // The home is given with a trailing slash here and without one further down; the expected
    // paths hold no double slash.
    ASSERT_EQ(MakeObjectNames(ObjectKind::Event, "RM_EVENT", "/srv/home/", "0123456789abcdef", names),
              ERROR_SUCCESS);
    EXPECT_EQ(names.shmName, "/pelorin.0123456789abcdef.event.RM_EVENT");
    EXPECT_EQ(names.runDir, "/srv/home/run");
    EXPECT_EQ(names.lockPath, "/srv/home/run/event.RM_EVENT.lock");
    EXPECT_EQ(names.guardPath, "/srv/home/run/event.RM_EVENT.guard");

    ObjectNames mutexNames;
    ASSERT_EQ(MakeObjectNames(ObjectKind::Mutex, "RM_EVENT", "/srv/home", "0123456789abcdef", mutexNames),
              ERROR_SUCCESS);
    EXPECT_NE(mutexNames.shmName, names.shmName);
    EXPECT_NE(mutexNames.lockPath, names.lockPath);
    // An empty name is refused here with an error code, where EncodeObjectName can report it only
    // by an empty string.
    EXPECT_EQ(MakeObjectNames(ObjectKind::Memory, "", "/srv/home", "0123456789abcdef", names),
              ERROR_INVALID_NAME);
}

// The trailer begins on a 4096-byte boundary behind the user's bytes. 100 bytes are rounded up to
// whole pages first, while 0x20000 is already 32 pages and grows by the trailer alone.
TEST(ObjectTrailerTest, TrailerFollowsTheObjectsPagesAndReadsBack) {
    const std::size_t mapped = MappedSizeFor(100);
    ASSERT_GE(mapped, 100 + kTrailerSize);
    EXPECT_EQ((mapped - kTrailerSize) % 4096, 0u);
    EXPECT_EQ(MappedSizeFor(0x20000), 0x20000 + kTrailerSize);
    std::vector<char> bytes(mapped, 0);
    // WriteTrailer takes the start of the whole mapping and finds the trailer's place from the
    // mapped size. ReadTrailer is handed the trailer's own address, with the mapped size to check
    // against.
    WriteTrailer(bytes.data(), mapped, 100, "/home/x/run/mem.Q.lock");
    auto trailer = std::make_unique<ObjectTrailer>();
    ASSERT_TRUE(ReadTrailer(bytes.data() + mapped - kTrailerSize, mapped, *trailer));
    EXPECT_EQ(trailer->userSize, 100u);
    EXPECT_EQ(std::string(trailer->lockPath), "/home/x/run/mem.Q.lock");
}

TEST(ObjectTrailerTest, ForeignBytesAreNoTrailer) {
    const std::size_t mapped = MappedSizeFor(10);
    std::vector<char> bytes(mapped, 0);
    auto trailer = std::make_unique<ObjectTrailer>();
    EXPECT_FALSE(ReadTrailer(bytes.data() + mapped - kTrailerSize, mapped, *trailer)) << "no magic";
    WriteTrailer(bytes.data(), mapped, 10, "/run/x.lock");
    // The bytes are a valid trailer for 10 user bytes, but the object is said to have room for 9
    // before its trailer, so the sizes contradict each other.
    EXPECT_FALSE(ReadTrailer(bytes.data() + mapped - kTrailerSize, kTrailerSize + 9, *trailer))
        << "user size beyond the object";
    EXPECT_FALSE(ReadTrailer(bytes.data(), kTrailerSize - 1, *trailer)) << "too small to hold one";
    std::vector<char> longPath(mapped, 0);
    // The path is 1 + 5000 + 5 = 5006 characters long. The trailer itself stays valid, so a reader
    // has to take a path length of 0 as "no lock path known".
    WriteTrailer(longPath.data(), mapped, 10, "/" + std::string(5000, 'p') + ".lock");
    ASSERT_TRUE(ReadTrailer(longPath.data() + mapped - kTrailerSize, mapped, *trailer));
    EXPECT_EQ(trailer->pathLength, 0u) << "a path that does not fit is left out";
}

// The guard path is the lock path with its ".lock" ending exchanged. A path without that ending,
// or with nothing before it, gives an empty string.
TEST(ObjectTrailerTest, GuardPathGoesWithTheLockPath) {
    EXPECT_EQ(GuardPathFor("/h/run/event.E.lock"), "/h/run/event.E.guard");
    EXPECT_EQ(GuardPathFor("/h/run/event.E"), "");
    EXPECT_EQ(GuardPathFor(".lock"), "");
}

struct ErrnoCase {
    const char* name;
    int err;
    LONG expected;
};

class Win32ErrorFromErrnoTest : public ::testing::TestWithParam<ErrnoCase> {};

TEST_P(Win32ErrorFromErrnoTest, Translates) {
    EXPECT_EQ(Win32ErrorFromErrno(GetParam().err), GetParam().expected);
}

// Several errno values share one Win32 code, so the translation cannot be turned back. The EXDEV
// row covers the fallback: a value without a code of its own must still come out as an error,
// never as ERROR_SUCCESS.
INSTANTIATE_TEST_SUITE_P(
    Errors, Win32ErrorFromErrnoTest,
    ::testing::Values(ErrnoCase{"none", 0, ERROR_SUCCESS},
                      ErrnoCase{"missing", ENOENT, ERROR_FILE_NOT_FOUND},
                      ErrnoCase{"not_a_directory", ENOTDIR, ERROR_PATH_NOT_FOUND},
                      ErrnoCase{"refused", EACCES, ERROR_ACCESS_DENIED},
                      ErrnoCase{"not_permitted", EPERM, ERROR_ACCESS_DENIED},
                      ErrnoCase{"not_executable", ENOEXEC, ERROR_ACCESS_DENIED},
                      ErrnoCase{"a_directory", EISDIR, ERROR_ACCESS_DENIED},
                      ErrnoCase{"read_only", EROFS, ERROR_ACCESS_DENIED},
                      ErrnoCase{"process_files", EMFILE, ERROR_TOO_MANY_OPEN_FILES},
                      ErrnoCase{"system_files", ENFILE, ERROR_TOO_MANY_OPEN_FILES},
                      ErrnoCase{"memory", ENOMEM, ERROR_NOT_ENOUGH_MEMORY},
                      ErrnoCase{"no_processes_left", EAGAIN, ERROR_NOT_ENOUGH_MEMORY},
                      ErrnoCase{"disk", ENOSPC, ERROR_DISK_FULL},
                      ErrnoCase{"quota", EDQUOT, ERROR_DISK_FULL},
                      ErrnoCase{"long_name", ENAMETOOLONG, ERROR_INVALID_NAME},
                      ErrnoCase{"exists", EEXIST, ERROR_ALREADY_EXISTS},
                      ErrnoCase{"bad_argument", EINVAL, ERROR_INVALID_PARAMETER},
                      ErrnoCase{"bad_descriptor", EBADF, ERROR_INVALID_HANDLE},
                      ErrnoCase{"busy", EBUSY, ERROR_BUSY},
                      ErrnoCase{"anything_else", EXDEV, ERROR_ACCESS_DENIED}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace platform::ipc
