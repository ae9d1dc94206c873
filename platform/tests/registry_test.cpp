// The registry calls in one process: names, orders, sizes, exact bytes and the Win32
// error codes where Windows returns them.
#include "platform/registry/Registry.h"

#include "RegistryTestHome.h"
#include "platform/registry/HiveDatabase.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cerrno>
#include <filesystem>
#include <ostream>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace platform::reg {
namespace {

using testing::ReadString;
using testing::RegistryHome;
using testing::SubkeyNames;
using testing::ValueNames;
using testing::WriteBytes;

// Checks the registry calls one by one against a hive in a test home, with no second thread or
// process. Most tests create a key, work on it through one or more handles and compare names,
// sizes, bytes and error codes with what Win32 callers expect. Parameterised suites cover data
// that must come back byte for byte, malformed paths and the translation of SQLite results. Later
// tests change environment variables or put a foreign file in place to see which database a call
// reaches and how it fails.
class RegistryTest : public RegistryHome {};

// Creating a path three levels deep must make the levels above as well, and the disposition speaks
// of the last component only.
TEST_F(RegistryTest, CreateMakesIntermediateKeysAndReportsDisposition) {
    UniqueKey key;
    DWORD disposition = 0;
    ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\Tarnvale\\Pelorin", key.out(), &disposition),
              ERROR_SUCCESS);
    EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
    EXPECT_TRUE(std::filesystem::exists(MachineHive()));

    UniqueKey again;
    // The same path in other case finds the existing key. The subkey list below confirms that no
    // second entry appeared.
    ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, "software\\TARNVALE\\pelorin", again.out(), &disposition),
              ERROR_SUCCESS);
    EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);

    UniqueKey middle;
    EXPECT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\Tarnvale", middle.out()), ERROR_SUCCESS);
    EXPECT_EQ(SubkeyNames(middle.get()), std::vector<std::string>{"Pelorin"});

    // Creating below an existing key makes only the missing part new.
    UniqueKey deeper;
    ASSERT_EQ(RegCreateKeyEx(middle.get(), "Pelorin\\Parameters\\Server", deeper.out(), &disposition),
              ERROR_SUCCESS);
    EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
}

// A failed open has to clear the caller's handle, and an empty subpath has to open the key itself.
TEST_F(RegistryTest, OpenOfMissingKeyIsFileNotFoundAndLeavesNoHandle) {
    UniqueKey key;
    // Starts as a non-null value, so the check for null proves that the failing call wrote to it.
    HKEY raw = reinterpret_cast<HKEY>(0x1);
    EXPECT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, "No\\Such\\Key", &raw), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(raw, nullptr);
    ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, "Present", key.out(), nullptr), ERROR_SUCCESS);
    // Here the first component exists and only the last is missing; the result is the same as for
    // a path missing from the start.
    EXPECT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, "Present\\Absent", &raw), ERROR_FILE_NOT_FOUND);
    // Opening nothing below a key gives a second handle to that key.
    UniqueKey same;
    ASSERT_EQ(RegOpenKeyEx(key.get(), "", same.out()), ERROR_SUCCESS);
    // Written through one handle and read through the other, which shows that both stand for one
    // key.
    ASSERT_EQ(WriteBytes(same.get(), "v", REG_DWORD, std::string(4, '\x07')), ERROR_SUCCESS);
    std::string read;
    EXPECT_EQ(ReadString(key.get(), "v", &read), ERROR_SUCCESS);
}

// Lookups ignore case, while enumeration returns the spelling used when the key or value was first
// made.
TEST_F(RegistryTest, NamesAreCaseInsensitiveAndKeepTheirCase) {
    UniqueKey parent;
    ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, "Parameters", parent.out(), nullptr), ERROR_SUCCESS);
    UniqueKey docs;
    ASSERT_EQ(RegCreateKeyEx(parent.get(), "Docs", docs.out(), nullptr), ERROR_SUCCESS);
    UniqueKey lower;
    DWORD disposition = 0;
    ASSERT_EQ(RegCreateKeyEx(parent.get(), "docs", lower.out(), &disposition), ERROR_SUCCESS);
    EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);
    EXPECT_EQ(SubkeyNames(parent.get()), std::vector<std::string>{"Docs"});

    ASSERT_EQ(WriteBytes(docs.get(), "DocumentRoot", REG_SZ, std::string("/srv/www\0", 9)), ERROR_SUCCESS);
    // Replaces the data of "DocumentRoot" but not its name: the read gives the new 11 bytes, and
    // the list still shows the first spelling.
    ASSERT_EQ(WriteBytes(lower.get(), "DOCUMENTROOT", REG_SZ, std::string("/srv/other\0", 11)), ERROR_SUCCESS);
    std::string read;
    ASSERT_EQ(ReadString(docs.get(), "documentroot", &read), ERROR_SUCCESS);
    EXPECT_EQ(read, std::string("/srv/other\0", 11));
    EXPECT_EQ(ValueNames(docs.get()), std::vector<std::string>{"DocumentRoot"});
}

// The names are created in no useful order, so the expected list can only come from sorting.
TEST_F(RegistryTest, SubkeysEnumerateInCaseInsensitiveNameOrder) {
    UniqueKey parent;
    ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, "Order", parent.out(), nullptr), ERROR_SUCCESS);
    // The set probes the edges of the order: "10" precedes "9" because digits compare as text, "/"
    // (0x2F) comes before the digits, and "<" (0x3C) falls between the digits and the letters.
    for (const char* name : {"beta", "Charlie", "alpha", "_under", "Zulu", "10", "9", "<Users>", "/"}) {
        UniqueKey child;
        ASSERT_EQ(RegCreateKeyEx(parent.get(), name, child.out(), nullptr), ERROR_SUCCESS) << name;
    }
    // Upper-cased comparison, as the registry sorts: "_" (0x5F) comes after "Z" (0x5A).
    EXPECT_EQ(SubkeyNames(parent.get()),
              (std::vector<std::string>{"/", "10", "9", "<Users>", "alpha", "beta", "Charlie", "Zulu", "_under"}));
}

// Unlike subkeys, values are listed in the order they were added. The empty name is the key's
// default value and takes its place like the others.
TEST_F(RegistryTest, ValuesEnumerateInCreationOrder) {
    UniqueKey key;
    ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, "Values", key.out(), nullptr), ERROR_SUCCESS);
    for (const char* name : {"zeta", "Alpha", "mid", ""}) {
        ASSERT_EQ(WriteBytes(key.get(), name, REG_SZ, std::string("x\0", 2)), ERROR_SUCCESS);
    }
    EXPECT_EQ(ValueNames(key.get()), (std::vector<std::string>{"zeta", "Alpha", "mid", ""}));
    // Setting a value again keeps its place; deleting and adding puts it last.
    ASSERT_EQ(WriteBytes(key.get(), "ALPHA", REG_DWORD, std::string(4, '\0')), ERROR_SUCCESS);
    // The write through "ALPHA" changed type and data, yet neither the position nor the spelling
    // of "Alpha" moved.
    EXPECT_EQ(ValueNames(key.get()), (std::vector<std::string>{"zeta", "Alpha", "mid", ""}));
    ASSERT_EQ(RegDeleteValue(key.get(), "zeta"), ERROR_SUCCESS);
    ASSERT_EQ(WriteBytes(key.get(), "Zeta", REG_SZ, std::string("y\0", 2)), ERROR_SUCCESS);
    // The value added again counts as new, so it goes to the end and takes its new spelling.
    EXPECT_EQ(ValueNames(key.get()), (std::vector<std::string>{"Alpha", "mid", "", "Zeta"}));
}

// An index is a position in the list as it stands at the time of the call, not a cursor. Any
// position remembered between calls must therefore be dropped when the key changes, whoever
// changed it.
TEST_F(RegistryTest, EnumerationByIndexSeesChangesBetweenCalls) {
    UniqueKey key;
    ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, "Moving", key.out(), nullptr), ERROR_SUCCESS);
    for (const char* name : {"b", "d", "f"}) {
        UniqueKey child;
        ASSERT_EQ(RegCreateKeyEx(key.get(), name, child.out(), nullptr), ERROR_SUCCESS);
        ASSERT_EQ(WriteBytes(key.get(), name, REG_SZ, name), ERROR_SUCCESS);
    }
    // Returns the name at an index, or the error as text, so one comparison covers both outcomes.
    // On success length holds the characters without the NUL.
    auto keyAt = [&](DWORD index) {
        char name[8];
        DWORD length = sizeof name;
        LONG error = RegEnumKeyEx(key.get(), index, name, &length);
        return error == ERROR_SUCCESS ? std::string(name, length) : "error " + std::to_string(error);
    };
    auto valueAt = [&](DWORD index) {
        char name[8];
        DWORD length = sizeof name;
        LONG error = RegEnumValue(key.get(), index, name, &length, nullptr, nullptr, nullptr);
        return error == ERROR_SUCCESS ? std::string(name, length) : "error " + std::to_string(error);
    };
    EXPECT_EQ(keyAt(0), "b");
    EXPECT_EQ(keyAt(1), "d");
    // Asking again for the same index gives the same name, since a call does not move on by
    // itself.
    EXPECT_EQ(keyAt(1), "d");
    // A key added before the position moves the rest along.
    UniqueKey early;
    ASSERT_EQ(RegCreateKeyEx(key.get(), "a", early.out(), nullptr), ERROR_SUCCESS);
    // The list is now a, b, d, f, so "d" has moved from index 1 to 2 and "f" to 3.
    EXPECT_EQ(keyAt(2), "d");
    EXPECT_EQ(keyAt(3), "f");
    // Going back to the start after index 3 must work as well; indexes need not rise.
    EXPECT_EQ(keyAt(0), "a");
    // 259 is ERROR_NO_MORE_ITEMS; the four keys use the indexes 0 to 3.
    EXPECT_EQ(keyAt(4), "error 259");

    EXPECT_EQ(valueAt(0), "b");
    EXPECT_EQ(valueAt(1), "d");
    ASSERT_EQ(RegDeleteValue(key.get(), "b"), ERROR_SUCCESS);
    // After "b" is deleted the values are d, f. Index 1, which gave "d" a moment ago, now gives
    // "f".
    EXPECT_EQ(valueAt(1), "f");
    EXPECT_EQ(valueAt(0), "d");

    // A change committed through another connection counts as well.
    UniqueKey sameKey;
    ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, "Moving", sameKey.out()), ERROR_SUCCESS);
    // Reads a position through the first connection just before the list is changed behind its
    // back.
    EXPECT_EQ(valueAt(0), "d");
    RegCloseHives();   // HKEY_LOCAL_MACHINE now opens a second connection; key keeps the first
    // The value does not exist; the call serves to open the hive again on the new connection.
    ASSERT_EQ(RegDeleteValue(HKEY_LOCAL_MACHINE, "x"), ERROR_FILE_NOT_FOUND);
    UniqueKey viaSecond;
    ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, "Moving", viaSecond.out()), ERROR_SUCCESS);
    ASSERT_EQ(RegDeleteValue(viaSecond.get(), "d"), ERROR_SUCCESS);
    // The first connection must notice the foreign delete: only "f" is left, so index 1 is past
    // the end and index 0 has changed from "d" to "f".
    EXPECT_EQ(valueAt(1), "error 259");
    EXPECT_EQ(valueAt(0), "f");
}

// Index 0 of an empty key and the index after the last value give the same code, which is how
// callers end their loops.
TEST_F(RegistryTest, EnumerationEndsWithNoMoreItems) {
    UniqueKey key;
    ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, "Empty", key.out(), nullptr), ERROR_SUCCESS);
    char name[16];
    DWORD length = sizeof name;
    EXPECT_EQ(RegEnumKeyEx(key.get(), 0, name, &length), ERROR_NO_MORE_ITEMS);
    // The length is both input and output, so it is set back to the buffer size before each call.
    length = sizeof name;
    EXPECT_EQ(RegEnumValue(key.get(), 0, name, &length, nullptr, nullptr, nullptr), ERROR_NO_MORE_ITEMS);
    ASSERT_EQ(WriteBytes(key.get(), "one", REG_SZ, "1"), ERROR_SUCCESS);
    length = sizeof name;
    EXPECT_EQ(RegEnumValue(key.get(), 0, name, &length, nullptr, nullptr, nullptr), ERROR_SUCCESS);
    length = sizeof name;
    EXPECT_EQ(RegEnumValue(key.get(), 1, name, &length, nullptr, nullptr, nullptr), ERROR_NO_MORE_ITEMS);
}

// Sizes differ by case: when a name does not fit, the length reported includes the NUL, and when
// it fits, it does not. Data sizes count bytes as stored.
TEST_F(RegistryTest, ShortBuffersGiveMoreDataWithTheNeededSize) {
    UniqueKey key;
    ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, "Sizes\\LongerName", key.out(), nullptr), ERROR_SUCCESS);
    ASSERT_EQ(WriteBytes(key.get(), "AccessLog", REG_SZ, std::string("/var/log/access\0", 16)), ERROR_SUCCESS);

    BYTE data[8];
    DWORD size = sizeof data;
    DWORD type = 0;
    // The 16 stored bytes do not fit into 8; the call fails but still tells the size to allocate.
    EXPECT_EQ(RegQueryValueEx(key.get(), "AccessLog", &type, data, &size), ERROR_MORE_DATA);
    EXPECT_EQ(size, 16u);
    size = 0;
    // Without a buffer the call is a question about type and size, and so succeeds although no
    // data is delivered.
    EXPECT_EQ(RegQueryValueEx(key.get(), "AccessLog", &type, nullptr, &size), ERROR_SUCCESS);
    EXPECT_EQ(size, 16u);
    EXPECT_EQ(type, REG_SZ);

    char name[9];   // "AccessLog" needs 10 with its NUL
    DWORD nameLen = sizeof name;
    BYTE big[64];
    DWORD bigLen = sizeof big;
    EXPECT_EQ(RegEnumValue(key.get(), 0, name, &nameLen, &type, big, &bigLen), ERROR_MORE_DATA);
    // "AccessLog" has 9 characters, so 10 is the buffer size that would do.
    EXPECT_EQ(nameLen, 10u);
    char roomy[10];
    nameLen = sizeof roomy;
    // Now the name fits and only the data is too long. The call still fails, but the name is
    // delivered with length 9 and the data size comes back as 16.
    bigLen = 4;
    EXPECT_EQ(RegEnumValue(key.get(), 0, roomy, &nameLen, &type, big, &bigLen), ERROR_MORE_DATA);
    EXPECT_EQ(bigLen, 16u);
    EXPECT_EQ(nameLen, 9u);
    EXPECT_STREQ(roomy, "AccessLog");

    UniqueKey parent;
    ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, "Sizes", parent.out()), ERROR_SUCCESS);
    char keyName[10];   // "LongerName" needs 11
    DWORD keyLen = sizeof keyName;
    EXPECT_EQ(RegEnumKeyEx(parent.get(), 0, keyName, &keyLen), ERROR_MORE_DATA);
    // Subkey names follow the same rule: 11 with the NUL when refused, 10 without it when
    // delivered.
    EXPECT_EQ(keyLen, 11u);
    char fits[11];
    keyLen = sizeof fits;
    EXPECT_EQ(RegEnumKeyEx(parent.get(), 0, fits, &keyLen), ERROR_SUCCESS);
    EXPECT_EQ(keyLen, 10u);
    EXPECT_STREQ(fits, "LongerName");
}

// The bytes are a std::string because it carries its own length, so NULs inside or at the end
// survive. The name becomes part of the test's name and must consist of letters, digits or
// underscores.
struct ExactBytesCase {
    const char* name;
    DWORD type;
    std::string bytes;
};

// Found by GoogleTest through the argument's type, so a failing row is shown by its name and not
// by its bytes.
void PrintTo(const ExactBytesCase& row, std::ostream* out) { *out << row.name; }

// Combines the registry home with a row of the table, so each row starts from the fixture's own
// set-up.
class ExactBytesTest : public RegistryHome, public ::testing::WithParamInterface<ExactBytesCase> {};

// The registry must add, strip or reinterpret nothing: the same bytes, the same length and the
// same type number come back.
TEST_P(ExactBytesTest, ValueReadsBackAsWritten) {
    UniqueKey key;
    ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, "Bytes", key.out(), nullptr), ERROR_SUCCESS);
    ASSERT_EQ(WriteBytes(key.get(), "v", GetParam().type, GetParam().bytes), ERROR_SUCCESS);
    std::string read;
    DWORD type = 0;
    ASSERT_EQ(ReadString(key.get(), "v", &read, &type), ERROR_SUCCESS);
    EXPECT_EQ(read, GetParam().bytes);
    EXPECT_EQ(type, GetParam().type);
}

// The rows differ in small ways that matter. An empty string is one NUL, while "NoBytesAtAll" has
// length 0. In the list, \000 is one octal escape, so the second entry is "0staff": 6 + 1 + 6 + 2
// = 15 bytes. The DWORD bytes stand for 0x00100000 in little-endian order. The last row has a type
// number that the registry must keep without knowing it.
INSTANTIATE_TEST_SUITE_P(
    Values, ExactBytesTest,
    ::testing::Values(ExactBytesCase{"StringWithNul", REG_SZ, std::string("/srv/www\0", 9)},
                      ExactBytesCase{"StringWithoutNul", REG_SZ, "/srv/www"},
                      ExactBytesCase{"EmptyString", REG_SZ, std::string("\0", 1)},
                      ExactBytesCase{"NoBytesAtAll", REG_SZ, ""},
                      ExactBytesCase{"EmptyList", REG_MULTI_SZ, std::string("\0", 1)},
                      ExactBytesCase{"List", REG_MULTI_SZ, std::string("1alice\0000staff\0\0", 15)},
                      ExactBytesCase{"Dword", REG_DWORD, std::string("\x00\x00\x10\x00", 4)},
                      ExactBytesCase{"BinaryWithHighBytes", REG_BINARY, std::string("\xff\x00\x80\x7f", 4)},
                      ExactBytesCase{"UnknownType", 0x1234, "opaque"}),
    [](const ::testing::TestParamInfo<ExactBytesCase>& info) { return std::string(info.param.name); });

// Lengths are maxima over the direct children, counted without a NUL, so a caller has to add one
// when sizing a name buffer.
TEST_F(RegistryTest, QueryInfoKeyCountsAndLongestSizes) {
    UniqueKey key;
    ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, "Info", key.out(), nullptr), ERROR_SUCCESS);
    for (const char* name : {"a", "abcdef", "abc"}) {
        UniqueKey child;
        ASSERT_EQ(RegCreateKeyEx(key.get(), name, child.out(), nullptr), ERROR_SUCCESS);
    }
    ASSERT_EQ(WriteBytes(key.get(), "short", REG_SZ, "12"), ERROR_SUCCESS);
    ASSERT_EQ(WriteBytes(key.get(), "longest-name", REG_BINARY, std::string(300, 'x')), ERROR_SUCCESS);
    DWORD subKeys = 0, maxSubKeyLen = 0, values = 0, maxValueNameLen = 0, maxValueLen = 0;
    ASSERT_EQ(RegQueryInfoKey(key.get(), &subKeys, &maxSubKeyLen, &values, &maxValueNameLen, &maxValueLen),
              ERROR_SUCCESS);
    EXPECT_EQ(subKeys, 3u);
    // "abcdef" is the longest of the three names, though neither first nor last made.
    EXPECT_EQ(maxSubKeyLen, 6u);
    EXPECT_EQ(values, 2u);
    // "longest-name" has 12 characters. The longest data is taken separately, over the values'
    // bytes.
    EXPECT_EQ(maxValueNameLen, 12u);
    EXPECT_EQ(maxValueLen, 300u);

    UniqueKey empty;
    ASSERT_EQ(RegCreateKeyEx(key.get(), "a", empty.out(), nullptr), ERROR_SUCCESS);
    ASSERT_EQ(RegQueryInfoKey(empty.get(), &subKeys, &maxSubKeyLen, &values, &maxValueNameLen, &maxValueLen),
              ERROR_SUCCESS);
    // The variables still hold 3, 6, 2, 12 and 300 from the call above, so a zero sum shows that
    // an empty key overwrites each of them.
    EXPECT_EQ(subKeys + maxSubKeyLen + values + maxValueNameLen + maxValueLen, 0u);
    // Each output is optional; with none wanted the call only checks that the key is there.
    EXPECT_EQ(RegQueryInfoKey(key.get(), nullptr, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
}

// Only a key without subkeys can be deleted this way, so a tree has to be taken down from its
// leaves. Values are no obstacle: "b" holds one and still goes.
TEST_F(RegistryTest, DeleteKeyRefusesKeysWithSubkeys) {
    UniqueKey key;
    ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, "Tree\\a\\b", key.out(), nullptr), ERROR_SUCCESS);
    ASSERT_EQ(WriteBytes(key.get(), "v", REG_SZ, "x"), ERROR_SUCCESS);
    // "b" still lies below, so nothing is deleted. After the leaf has gone, the same call
    // succeeds.
    EXPECT_EQ(RegDeleteKey(HKEY_LOCAL_MACHINE, "Tree\\a"), ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegDeleteKey(HKEY_LOCAL_MACHINE, "Tree\\missing"), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegDeleteKey(HKEY_LOCAL_MACHINE, "TREE\\A\\B"), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteKey(HKEY_LOCAL_MACHINE, "Tree\\a"), ERROR_SUCCESS);
    UniqueKey gone;
    EXPECT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, "Tree\\a", gone.out()), ERROR_FILE_NOT_FOUND);
    // A hive's root is not a key that can go.
    EXPECT_EQ(RegDeleteKey(HKEY_LOCAL_MACHINE, ""), ERROR_ACCESS_DENIED);
}

// A handle outlives its key. Reading, writing, deleting, enumerating, querying and creating
// through it must each give ERROR_KEY_DELETED, which callers can tell from a value that is merely
// missing.
TEST_F(RegistryTest, HandleToDeletedKeyGivesKeyDeleted) {
    UniqueKey key;
    ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, "Doomed", key.out(), nullptr), ERROR_SUCCESS);
    ASSERT_EQ(WriteBytes(key.get(), "v", REG_SZ, "x"), ERROR_SUCCESS);
    ASSERT_EQ(RegDeleteKey(HKEY_LOCAL_MACHINE, "Doomed"), ERROR_SUCCESS);

    std::string read;
    EXPECT_EQ(ReadString(key.get(), "v", &read), ERROR_KEY_DELETED);
    EXPECT_EQ(WriteBytes(key.get(), "v", REG_SZ, "y"), ERROR_KEY_DELETED);
    EXPECT_EQ(RegDeleteValue(key.get(), "v"), ERROR_KEY_DELETED);
    char name[8];
    DWORD length = sizeof name;
    EXPECT_EQ(RegEnumKeyEx(key.get(), 0, name, &length), ERROR_KEY_DELETED);
    EXPECT_EQ(RegQueryInfoKey(key.get(), nullptr, nullptr, nullptr, nullptr, nullptr), ERROR_KEY_DELETED);
    UniqueKey child;
    // Creating below a deleted key must fail too, or the child would hang from a parent that no
    // longer exists.
    EXPECT_EQ(RegCreateKeyEx(key.get(), "child", child.out(), nullptr), ERROR_KEY_DELETED);

    // A key of the same name made again is another key: the old handle stays dead.
    UniqueKey reborn;
    ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, "Doomed", reborn.out(), nullptr), ERROR_SUCCESS);
    // The path exists again, yet this handle is tied to the key it was opened on and not to the
    // path.
    EXPECT_EQ(WriteBytes(key.get(), "v", REG_SZ, "y"), ERROR_KEY_DELETED);
    // Closing still succeeds: the key is gone, but the handle itself is valid until closed.
    EXPECT_EQ(RegCloseKey(key.get()), ERROR_SUCCESS);
    static_cast<void>(key.out());
}

// Also fixes the default value's name: null and the empty string mean the same value, in whichever
// call they are used.
TEST_F(RegistryTest, DeleteValueOfMissingValueIsFileNotFound) {
    UniqueKey key;
    ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, "Vals", key.out(), nullptr), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteValue(key.get(), "absent"), ERROR_FILE_NOT_FOUND);
    std::string read;
    EXPECT_EQ(ReadString(key.get(), "absent", &read), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(ReadString(key.get(), nullptr, &read), ERROR_FILE_NOT_FOUND);
    // Written under null, read under "", deleted under "", then missing again under null.
    ASSERT_EQ(WriteBytes(key.get(), nullptr, REG_SZ, std::string("default\0", 8)), ERROR_SUCCESS);
    EXPECT_EQ(ReadString(key.get(), "", &read), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteValue(key.get(), ""), ERROR_SUCCESS);
    EXPECT_EQ(ReadString(key.get(), nullptr, &read), ERROR_FILE_NOT_FOUND);
}

// Separates handles that were never valid or are closed already from the predefined root, which
// may be closed without effect.
TEST_F(RegistryTest, InvalidHandlesAreRefused) {
    EXPECT_EQ(RegCloseKey(nullptr), ERROR_INVALID_HANDLE);
    // A raw handle, because the test closes it twice itself and an owner object would get in the
    // way.
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, "Closed", &key, nullptr), ERROR_SUCCESS);
    EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
    EXPECT_EQ(RegCloseKey(key), ERROR_INVALID_HANDLE);
    // A predefined handle is not given up by closing; other tests go on using it without any
    // opening step.
    EXPECT_EQ(RegCloseKey(HKEY_LOCAL_MACHINE), ERROR_SUCCESS);
    UniqueKey other;
    EXPECT_EQ(RegOpenKeyEx(nullptr, "x", other.out()), ERROR_INVALID_HANDLE);
}

// A path that breaks the naming rules. It is a std::string so that a row can build a long
// component.
struct BadPathCase {
    const char* name;
    std::string path;
};

// Lets failure messages name the row instead of dumping a path that may be 258 characters long.
void PrintTo(const BadPathCase& row, std::ostream* out) { *out << row.name; }

// Each row runs in a registry home, because the test also checks that the hive's root stays empty.
class BadPathTest : public RegistryHome, public ::testing::WithParamInterface<BadPathCase> {};

// Create and open must refuse the same paths, with a code that differs from "not found" so that
// callers can tell a malformed path from an absent key.
TEST_P(BadPathTest, IsInvalidParameterAndCreatesNothing) {
    UniqueKey key;
    EXPECT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, GetParam().path.c_str(), key.out(), nullptr),
              ERROR_INVALID_PARAMETER);
    EXPECT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, GetParam().path.c_str(), key.out()), ERROR_INVALID_PARAMETER);
    EXPECT_FALSE(key);
    // This matters most for "ComponentOf256": its first part "a" is a good name, but must not be
    // left behind when the second part is refused. The path has to be checked whole, or its
    // changes undone.
    EXPECT_TRUE(SubkeyNames(HKEY_LOCAL_MACHINE).empty());
}

// In C++ source two backslashes are one character, so "EmptyComponent" is a, two backslashes, b,
// with nothing between the separators. The last row is one character over the limit of 255.
INSTANTIATE_TEST_SUITE_P(
    Paths, BadPathTest,
    ::testing::Values(BadPathCase{"EmptyComponent", "a\\\\b"},
                      BadPathCase{"LeadingBackslash", "\\a"},
                      BadPathCase{"OnlyBackslashes", "\\\\"},
                      BadPathCase{"ComponentOf256", "a\\" + std::string(256, 'k')}),
    [](const ::testing::TestParamInfo<BadPathCase>& info) { return std::string(info.param.name); });

// Pairs with the 256-character path row: 255 is the last length accepted, for key names as well as
// value names.
TEST_F(RegistryTest, NamesUpTo255CharactersAreAllowed) {
    UniqueKey key;
    std::string longest(255, 'k');
    ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, longest.c_str(), key.out(), nullptr), ERROR_SUCCESS);
    EXPECT_EQ(SubkeyNames(HKEY_LOCAL_MACHINE), std::vector<std::string>{longest});
    EXPECT_EQ(WriteBytes(key.get(), std::string(255, 'v').c_str(), REG_SZ, "x"), ERROR_SUCCESS);
    EXPECT_EQ(WriteBytes(key.get(), std::string(256, 'v').c_str(), REG_SZ, "x"), ERROR_INVALID_PARAMETER);
    std::string read;
    // Reading with an overlong name is a bad parameter too and not a missing value.
    EXPECT_EQ(ReadString(key.get(), std::string(256, 'v').c_str(), &read), ERROR_INVALID_PARAMETER);
    // Only the accepted name is listed, so the refused write left nothing behind.
    EXPECT_EQ(ValueNames(key.get()), std::vector<std::string>{std::string(255, 'v')});
}

// Only the backslash separates keys. A slash is an ordinary character, so this path has six
// components, the fourth being the key named "/".
TEST_F(RegistryTest, KeysNamedWithSlashesAndTrailingBackslash) {
    UniqueKey key;
    ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, "Parameters\\DocumentTrees\\3\\/\\docs\\<Permissions>", key.out(),
                             nullptr),
              ERROR_SUCCESS);
    UniqueKey root;
    // One trailing backslash is tolerated and opens the key before it, here "/", although an empty
    // component elsewhere is refused.
    ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, "Parameters\\DocumentTrees\\3\\/\\", root.out()), ERROR_SUCCESS);
    EXPECT_EQ(SubkeyNames(root.get()), std::vector<std::string>{"docs"});
}

// A null pointer is accepted only together with length 0, where it stores a value that has no
// data.
TEST_F(RegistryTest, SetValueRefusesMissingData) {
    UniqueKey key;
    ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, "K", key.out(), nullptr), ERROR_SUCCESS);
    EXPECT_EQ(RegSetValueEx(key.get(), "v", REG_SZ, nullptr, 4), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(RegSetValueEx(key.get(), "v", REG_NONE, nullptr, 0), ERROR_SUCCESS);
    DWORD size = 99;
    // The starting 99 must be replaced by 0, which shows that the size is reported even when there
    // is nothing to copy.
    EXPECT_EQ(RegQueryValueEx(key.get(), "v", nullptr, nullptr, &size), ERROR_SUCCESS);
    EXPECT_EQ(size, 0u);
    BYTE data[4];
    // A buffer without a size cannot be filled within bounds, so it is refused; a size without a
    // buffer, as above, is fine.
    EXPECT_EQ(RegQueryValueEx(key.get(), "v", nullptr, data, nullptr), ERROR_INVALID_PARAMETER);
}

// The call has two forms: with a null subkey it empties the key but keeps it, and with a path it
// removes the named key as well.
TEST_F(RegistryTest, DeleteTreeRemovesEverythingBelow) {
    UniqueKey key;
    ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, "Top\\a\\b\\c", key.out(), nullptr), ERROR_SUCCESS);
    ASSERT_EQ(WriteBytes(key.get(), "deep", REG_SZ, "x"), ERROR_SUCCESS);
    UniqueKey top;
    ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, "Top", top.out()), ERROR_SUCCESS);
    ASSERT_EQ(WriteBytes(top.get(), "own", REG_SZ, "x"), ERROR_SUCCESS);
    // Shares its first letters with "Top" but is not below it, so a delete that matched by text
    // prefix would wrongly take it.
    UniqueKey sibling;
    ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, "Topside", sibling.out(), nullptr), ERROR_SUCCESS);

    EXPECT_EQ(RegDeleteTree(HKEY_LOCAL_MACHINE, "Top\\missing"), ERROR_FILE_NOT_FOUND);
    ASSERT_EQ(RegDeleteTree(top.get(), nullptr), ERROR_SUCCESS);
    // The handle still works and lists nothing: the key itself survived while its subkeys and its
    // own value "own" went.
    EXPECT_TRUE(SubkeyNames(top.get()).empty());
    EXPECT_TRUE(ValueNames(top.get()).empty());
    // "c" was three levels down and its handle was open, yet it is reported as deleted like a key
    // deleted directly.
    EXPECT_EQ(WriteBytes(key.get(), "deep", REG_SZ, "x"), ERROR_KEY_DELETED);

    ASSERT_EQ(RegDeleteTree(HKEY_LOCAL_MACHINE, "top"), ERROR_SUCCESS);
    EXPECT_EQ(SubkeyNames(HKEY_LOCAL_MACHINE), std::vector<std::string>{"Topside"});
}

// The callback's return value decides: ERROR_SUCCESS commits, another code undoes what was done
// inside and becomes the result of RegTransact.
TEST_F(RegistryTest, TransactionCommitsAllOrNothing) {
    UniqueKey key;
    ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, "Batch", key.out(), nullptr), ERROR_SUCCESS);
    LONG result = RegTransact(HKEY_LOCAL_MACHINE, [&] {
        EXPECT_EQ(WriteBytes(key.get(), "first", REG_SZ, "1"), ERROR_SUCCESS);
        UniqueKey child;
        EXPECT_EQ(RegCreateKeyEx(key.get(), "child", child.out(), nullptr), ERROR_SUCCESS);
        // Both calls above succeeded, so only this return value can cause the rollback that the
        // two empty lists confirm.
        return ERROR_WRITE_FAULT;
    });
    EXPECT_EQ(result, ERROR_WRITE_FAULT);
    EXPECT_TRUE(ValueNames(key.get()).empty());
    EXPECT_TRUE(SubkeyNames(key.get()).empty());

    // The usual pattern: the first failing step is returned, so the second write is tried only
    // after the first has worked.
    result = RegTransact(HKEY_LOCAL_MACHINE, [&] {
        LONG error = WriteBytes(key.get(), "first", REG_SZ, "1");
        if (error == ERROR_SUCCESS) error = WriteBytes(key.get(), "second", REG_SZ, "2");
        return error;
    });
    EXPECT_EQ(result, ERROR_SUCCESS);
    EXPECT_EQ(ValueNames(key.get()), (std::vector<std::string>{"first", "second"}));
}

// One transaction writes a value, deletes the key under its own handle and makes the key anew.
// Each step must see the effects of those before it, although nothing is committed yet.
TEST_F(RegistryTest, FailedCallInsideTransactionUndoesOnlyItself) {
    UniqueKey key;
    ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, "Partial", key.out(), nullptr), ERROR_SUCCESS);
    LONG result = RegTransact(HKEY_LOCAL_MACHINE, [&] {
        EXPECT_EQ(WriteBytes(key.get(), "kept", REG_SZ, "1"), ERROR_SUCCESS);
        EXPECT_EQ(RegDeleteKey(HKEY_LOCAL_MACHINE, "Partial"), ERROR_SUCCESS);
        // This failure is expected and does not spoil the transaction, because the callback does
        // not return it; the steps that follow still take effect.
        EXPECT_EQ(WriteBytes(key.get(), "lost", REG_SZ, "1"), ERROR_KEY_DELETED);
        UniqueKey again;
        EXPECT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, "Partial", again.out(), nullptr), ERROR_SUCCESS);
        return WriteBytes(again.get(), "after", REG_SZ, "1");
    });
    ASSERT_EQ(result, ERROR_SUCCESS);
    UniqueKey reopened;
    ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, "Partial", reopened.out()), ERROR_SUCCESS);
    // "kept" went with the first key. The new key of the same name has only what was written
    // through its own handle.
    EXPECT_EQ(ValueNames(reopened.get()), std::vector<std::string>{"after"});
}

// The two roots are separate databases, so the same value name holds different data in each.
TEST_F(RegistryTest, UserHiveLivesBesideTheMachineHiveOrWhereTheVariableSays) {
    ASSERT_EQ(WriteBytes(HKEY_CURRENT_USER, "who", REG_SZ, "user"), ERROR_SUCCESS);
    ASSERT_EQ(WriteBytes(HKEY_LOCAL_MACHINE, "who", REG_SZ, "machine"), ERROR_SUCCESS);
    // The file name carries the numeric user id, so accounts sharing a home get separate user
    // hives.
    EXPECT_TRUE(std::filesystem::exists(home + "/registry/user-" + std::to_string(getuid()) + ".db"));
    std::string read;
    ASSERT_EQ(ReadString(HKEY_CURRENT_USER, "who", &read), ERROR_SUCCESS);
    EXPECT_EQ(read, "user");

    std::string other = home + "/elsewhere/settings.db";
    setenv("PELORIN_USER_HIVE", other.c_str(), 1);
    // The variable takes effect at the next call, without RegCloseHives. The answer is a missing
    // value, not the "user" written earlier, because another file is now being read.
    EXPECT_EQ(ReadString(HKEY_CURRENT_USER, "who", &read), ERROR_FILE_NOT_FOUND);
    ASSERT_EQ(WriteBytes(HKEY_CURRENT_USER, "who", REG_SZ, "other"), ERROR_SUCCESS);
    // The folder "elsewhere" was not created by the test, so the registry must make it along with
    // the file.
    EXPECT_TRUE(std::filesystem::exists(other));
    unsetenv("PELORIN_USER_HIVE");
    // With the variable gone, the first file is used again and its content is untouched by the
    // write to the other one.
    ASSERT_EQ(ReadString(HKEY_CURRENT_USER, "who", &read), ERROR_SUCCESS);
    EXPECT_EQ(read, "user");
}

// A new home takes effect for calls made after the hives are closed.
TEST_F(RegistryTest, HomeChangeReachesNewCalls) {
    ASSERT_EQ(WriteBytes(HKEY_LOCAL_MACHINE, "where", REG_SZ, "first"), ERROR_SUCCESS);
    std::string second = home + "/second-home";
    setenv("PELORIN_HOME", second.c_str(), 1);
    RegCloseHives();
    std::string read;
    // The value stays in the first home, so the second one answers with "not found" although the
    // name was written a moment ago.
    EXPECT_EQ(ReadString(HKEY_LOCAL_MACHINE, "where", &read), ERROR_FILE_NOT_FOUND);
    // Only a read was made in the new home, so reading alone is enough to create the hive and its
    // folder.
    EXPECT_TRUE(std::filesystem::exists(second + "/registry/machine.db"));
}

// A foreign file in the hive's place must be reported as such, for reading and for writing alike.
TEST_F(RegistryTest, FileThatIsNoHiveIsBadDb) {
    std::filesystem::create_directories(home + "/registry");
    {
        FILE* file = std::fopen(MachineHive().c_str(), "w");
        ASSERT_NE(file, nullptr);
        std::fputs("this is not a database, it is a note an administrator left here\n", file);
        // Adds 200 lines of 32 bytes, 6400 in all, so the file is far longer than SQLite's
        // 100-byte header.
        for (int i = 0; i < 200; ++i) std::fputs("padding padding padding padding\n", file);
        // Closing writes out stdio's buffer, so the whole text is in the file before the registry
        // opens it.
        std::fclose(file);
    }
    UniqueKey key;
    EXPECT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, "x", key.out()), ERROR_BADDB);
    EXPECT_EQ(WriteBytes(HKEY_LOCAL_MACHINE, "v", REG_SZ, "x"), ERROR_BADDB);
}

// One translation: a SQLite result, plain or extended, with the errno that came with it, and the
// Win32 code expected. An errno of 0 means that the system gave no reason.
struct SqliteCodeCase {
    const char* name;
    int result;
    int systemErrno;
    LONG expected;
};

// Shows a failing row by its name, which says more than two bare numbers.
void PrintTo(const SqliteCodeCase& row, std::ostream* out) { *out << row.name; }

// Needs no registry home, because the mapping works on two numbers and touches no hive.
class SqliteCodeTest : public ::testing::TestWithParam<SqliteCodeCase> {};

// Calls the mapping directly, since results such as a full disk are hard to bring about with a
// real file.
TEST_P(SqliteCodeTest, MapsToTheWin32Code) {
    EXPECT_EQ(detail::Win32FromSqlite(GetParam().result, GetParam().systemErrno), GetParam().expected);
}

// The same SQLite code can lead to different results by errno: SQLITE_CANTOPEN gives access denied
// for EACCES, path not found for ENOENT and ERROR_CANTOPEN for EIO. Extended codes keep the basic
// one in their low byte: SQLITE_BUSY_SNAPSHOT is 517, which is 2 * 256 + 5, and 5 is SQLITE_BUSY,
// so both give a lock violation. The last row covers the general error, which becomes an I/O
// failure.
INSTANTIATE_TEST_SUITE_P(
    Codes, SqliteCodeTest,
    ::testing::Values(SqliteCodeCase{"Done", SQLITE_DONE, 0, ERROR_SUCCESS},
                      SqliteCodeCase{"Busy", SQLITE_BUSY, 0, ERROR_LOCK_VIOLATION},
                      SqliteCodeCase{"BusySnapshot", SQLITE_BUSY_SNAPSHOT, 0, ERROR_LOCK_VIOLATION},
                      SqliteCodeCase{"Locked", SQLITE_LOCKED, 0, ERROR_LOCK_VIOLATION},
                      SqliteCodeCase{"ReadOnly", SQLITE_READONLY, 0, ERROR_ACCESS_DENIED},
                      SqliteCodeCase{"ReadOnlyFileSystem", SQLITE_READONLY, EROFS, ERROR_WRITE_PROTECT},
                      SqliteCodeCase{"CantOpenPermission", SQLITE_CANTOPEN, EACCES, ERROR_ACCESS_DENIED},
                      SqliteCodeCase{"CantOpenMissingFolder", SQLITE_CANTOPEN, ENOENT, ERROR_PATH_NOT_FOUND},
                      SqliteCodeCase{"CantOpenOther", SQLITE_CANTOPEN, EIO, ERROR_CANTOPEN},
                      SqliteCodeCase{"Full", SQLITE_FULL, 0, ERROR_DISK_FULL},
                      SqliteCodeCase{"WriteFailedNoSpace", SQLITE_IOERR_WRITE, ENOSPC, ERROR_DISK_FULL},
                      SqliteCodeCase{"WriteFailed", SQLITE_IOERR_WRITE, EIO, ERROR_REGISTRY_IO_FAILED},
                      SqliteCodeCase{"Corrupt", SQLITE_CORRUPT, 0, ERROR_REGISTRY_CORRUPT},
                      SqliteCodeCase{"NotADatabase", SQLITE_NOTADB, 0, ERROR_BADDB},
                      SqliteCodeCase{"NoMemory", SQLITE_NOMEM, 0, ERROR_OUTOFMEMORY},
                      SqliteCodeCase{"TooBig", SQLITE_TOOBIG, 0, ERROR_INVALID_PARAMETER},
                      SqliteCodeCase{"Other", SQLITE_ERROR, 0, ERROR_REGISTRY_IO_FAILED}),
    [](const ::testing::TestParamInfo<SqliteCodeCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace platform::reg
