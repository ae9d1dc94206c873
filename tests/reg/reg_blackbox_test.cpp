// pelorin-reg run as an administrator would: the export/import round trip into a fresh
// home, every bad input with its exit status and message, and nothing changed after a
// failed command.
#include "platform/registry/Registry.h"
#include "platform/testsupport/TestHome.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace platform;
using namespace platform::reg;

// Runs pelorin-reg as a child process on temporary homes and checks its exit status, its output
// and what it left in the hives. RunReg passes arguments and input through files and collects the
// result; DumpHives then reads the hives inside the test process and turns them into one text, so
// two states compare as strings. RegToolTest gives each test a new home and removes it afterwards.
// The hives the test process opens are closed around each dump, because the tool works on the same
// files and the home changes between dumps.
std::string ReadFile(const std::string& path) {
    std::ifstream stream(path, std::ios::binary);
    std::ostringstream text;
    text << stream.rdbuf();
    return text.str();
}

// Replaces an existing file. The stream closes on return, so a child started afterwards reads the
// whole text.
void WriteFile(const std::string& path, const std::string& text) {
    std::ofstream stream(path, std::ios::binary);
    stream << text;
}

std::string NewHome(const char* prefix) { return platform::testsupport::MakeTestFolder(prefix); }

// The status stays -1 when the child did not exit by itself, for example when a signal ended it.
// 120 and 121 come from RunReg's child when it could not open its files or run the program.
struct Result {
    int status = -1;
    std::string out;
    std::string err;
};

// Runs pelorin-reg with the home given and input fed to its standard input.
Result RunReg(const std::string& home, const std::vector<std::string>& args, const std::string& input = "") {
    const char* binDir = std::getenv("PELORIN_BIN_DIR");
    std::string program = std::string(binDir ? binDir : ".") + "/pelorin-reg";
    // The three files lie in the home itself, so the folder must exist before the call, and the
    // next run on the same home overwrites them. The returned Result holds copies of the texts.
    std::string inPath = home + "/.stdin", outPath = home + "/.stdout", errPath = home + "/.stderr";
    WriteFile(inPath, input);
    pid_t pid = fork();
    if (pid == 0) {
        int in = open(inPath.c_str(), O_RDONLY);
        int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // _exit skips the exit handlers and buffered output that the child inherited from the test
        // process.
        if (in < 0 || out < 0 || err < 0) _exit(120);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        // Changes the child's environment only. The home comes from the argument, and a user hive
        // setting from outside does not reach the tool.
        setenv("PELORIN_HOME", home.c_str(), 1);
        unsetenv("PELORIN_USER_HIVE");
        std::vector<char*> argv;
        argv.push_back(program.data());
        // execv wants writable strings, so the arguments are copied. The copies must not grow once
        // their pointers are in argv, since that could move them.
        std::vector<std::string> copies(args);
        for (auto& arg : copies) argv.push_back(arg.data());
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        // Reached only when execv failed; a successful call does not return.
        _exit(121);
    }
    Result result;
    int status = 0;
    if (waitpid(pid, &status, 0) == pid && WIFEXITED(status)) result.status = WEXITSTATUS(status);
    // Read after the child has ended. With files instead of pipes a long output cannot block the
    // child while the parent waits for it.
    result.out = ReadFile(outPath);
    result.err = ReadFile(errPath);
    return result;
}

// Every key, value, type and byte of a hive, read through the registry calls.
std::string DumpKey(HKEY key, const std::string& path) {
    // The header is written before looking for values, so a key without any still shows up in the
    // dump. Values follow in the order the registry lists them, then each subkey with its whole
    // subtree.
    std::string dump = "[" + path + "]\n";
    char name[MAX_KEY_NAME + 1];
    for (DWORD index = 0;; ++index) {
        // The length goes in as the buffer's size and comes back as the name's length, so it must
        // be set anew for each call.
        DWORD nameLen = sizeof name;
        DWORD type = 0, size = 0;
        // The first call passes no data buffer and learns the size; the second, below, fetches
        // that many bytes. A result other than success ends the loop, the end of the list
        // included.
        if (RegEnumValue(key, index, name, &nameLen, &type, nullptr, &size) != ERROR_SUCCESS) break;
        std::string data(size, '\0');
        DWORD nameAgain = sizeof name;
        RegEnumValue(key, index, name, &nameAgain, &type, reinterpret_cast<BYTE*>(data.data()), &size);
        dump += std::string(name, nameLen) + "|" + std::to_string(type) + "|" + std::to_string(size) + "|" + data + "\n";
    }
    for (DWORD index = 0;; ++index) {
        DWORD nameLen = sizeof name;
        if (RegEnumKeyEx(key, index, name, &nameLen) != ERROR_SUCCESS) break;
        UniqueKey child;
        if (RegOpenKeyEx(key, name, child.out()) != ERROR_SUCCESS) break;
        dump += DumpKey(child.get(), path + "\\" + std::string(name, nameLen));
    }
    return dump;
}

std::string DumpHives(const std::string& home) {
    // Changes the test process's own environment, and the setting stays after the return. Hives
    // already open may belong to another home, so they are closed before reading; closing them
    // again afterwards lets go of the files before the tool runs next.
    setenv("PELORIN_HOME", home.c_str(), 1);
    unsetenv("PELORIN_USER_HIVE");
    RegCloseHives();
    std::string dump = DumpKey(HKEY_LOCAL_MACHINE, "HKLM") + DumpKey(HKEY_CURRENT_USER, "HKCU");
    RegCloseHives();
    return dump;
}

// A file with every kind of value, key names with the characters the server uses, and
// strings stored without their NUL.
const std::string kRichFile =
    "REGEDIT4\n"
    "\n"
    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Tarnvale\\Pelorin\\Parameters\\Server]\n"
    "\"AccessLog\"=\"/var/log/pelorin/access.log\"\n"
    "\"NetworkTimeOut\"=dword:0000003c\n"
    "\"DebugMask\"=dword:ffffffff\n"
    "@=\"the \\\"default\\\" value \\\\ with escapes\"\n"
    "\n"
    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Tarnvale\\Pelorin\\Parameters\\DocumentTrees\\1]\n"
    "\"DocumentRoot\"=hex(1):2f,73,72,76,2f,77,77,77\n"
    "\"TreeName\"=hex(1):\n"
    "\"Alias\"=hex(7):2f,63,67,69,2d,62,69,6e,00,2f,69,63,6f,6e,73,00,00\n"
    "\"Empty list\"=hex(7):00\n"
    "\"Blob\"=hex:00,01,02,03,04,05,06,07,08,09,0a,0b,0c,0d,0e,0f,10,11,12,13,14,15,16,17,\\\n"
    "  18,19,1a,1b,1c,1d,1e,1f,ff\n"
    "\"Expand\"=hex(2):25,54,45,4d,50,25,00\n"
    "\"Nothing\"=hex(0):\n"
    "\"Odd type\"=hex(1234):01,02\n"
    "\"ShortDword\"=hex(4):01,02\n"
    "\"Inner NUL\"=hex(1):61,00,62,00\n"
    "\n"
    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Tarnvale\\Pelorin\\Parameters\\DocumentTrees\\1\\/\\docs\\<Permissions>]\n"
    "\"Hosts\"=hex(7):31,32,37,2e,30,2e,30,2e,31,00,00\n"
    "\"AllowAllHosts\"=dword:00000001\n"
    "\n"
    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Tarnvale\\Pelorin\\Parameters\\DocumentTrees\\1\\<Users>]\n"
    "\"Alice\"=\"ab01cdEFgh\"\n"
    "\n"
    "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Empty\\Key]\n"
    "\n"
    "[HKEY_CURRENT_USER\\Software\\Tarnvale\\Control Center]\n"
    "\"WindowPlacement\"=hex:2c,00,00,00\n"
    "\"Last file\"=\"/var/log/pelorin/error.log\"\n";

class RegToolTest : public ::testing::Test {
protected:
    void SetUp() override {
        // An empty name means the folder could not be made; the test then stops before anything is
        // written.
        home = NewHome("reg-tool");
        ASSERT_FALSE(home.empty());
    }
    void TearDown() override {
        // The hives are closed before their files are deleted. The error code overload keeps a
        // failed removal from throwing out of the teardown.
        RegCloseHives();
        std::error_code ec;
        fs::remove_all(home, ec);
    }
    std::string home;
};

TEST_F(RegToolTest, ExportThenImportIntoAFreshHomeIsExact) {
    // Takes one home through import and export into a second home, then compares both the hives
    // and a second export, so a loss in either direction shows.
    WriteFile(home + "/rich.reg", kRichFile);
    Result imported = RunReg(home, {"import", home + "/rich.reg"});
    ASSERT_EQ(imported.status, 0) << imported.err;
    ASSERT_EQ(RunReg(home, {"add", "HKLM\\SOFTWARE\\Tarnvale\\Pelorin\\Parameters\\Server", "/v", "Mixed Case",
                            "/t", "REG_MULTI_SZ", "/d", "one\\0two"})
                  .status,
              0);

    // One hive goes to a file under its long root name, the other to standard output under its
    // short one, so both spellings and both targets are used.
    Result machine = RunReg(home, {"export", "HKEY_LOCAL_MACHINE", home + "/machine.reg"});
    ASSERT_EQ(machine.status, 0) << machine.err;
    Result user = RunReg(home, {"export", "HKCU", "-"});
    ASSERT_EQ(user.status, 0) << user.err;
    std::string machineText = ReadFile(home + "/machine.reg");
    // rfind with position 0 looks at the start only, so this tests that the text begins with the
    // header and the root key.
    EXPECT_EQ(machineText.rfind("REGEDIT4\n\n[HKEY_LOCAL_MACHINE]\n", 0), 0u) << machineText;
    // The tree strings stored without their NUL are written as text, marked so.
    EXPECT_NE(machineText.find("\"DocumentRoot\"=str:\"/srv/www\"\n"), std::string::npos) << machineText;
    EXPECT_NE(machineText.find("\"TreeName\"=str:\"\"\n"), std::string::npos) << machineText;
    // AccessLog came in as a quoted string and is stored with its NUL, so it is exported without
    // the str: mark.
    EXPECT_NE(machineText.find("\"AccessLog\"=\"/var/log/pelorin/access.log\"\n"), std::string::npos);

    std::string fresh = NewHome("reg-tool-fresh");
    ASSERT_EQ(RunReg(fresh, {"import", home + "/machine.reg"}).status, 0);
    Result userImport = RunReg(fresh, {"import", "-"}, user.out);
    ASSERT_EQ(userImport.status, 0) << userImport.err;

    std::string original = DumpHives(home);
    // The eight bytes of hex(1):2f,73,72,76,2f,77,77,77 are still eight after the import: no NUL
    // was added.
    EXPECT_NE(original.find("DocumentRoot|1|8|/srv/www\n"), std::string::npos) << original;
    // The key has no values and no subkeys, and must still survive the round trip.
    EXPECT_NE(original.find("[HKLM\\SOFTWARE\\Empty\\Key]"), std::string::npos);
    EXPECT_EQ(DumpHives(fresh), original);

    Result again = RunReg(fresh, {"export", "HKLM", "-"});
    ASSERT_EQ(again.status, 0);
    // The second export must match byte for byte, so the order of keys and values has to survive
    // the import as well.
    EXPECT_EQ(again.out, machineText);
    fs::remove_all(fresh);
}

TEST_F(RegToolTest, QueryListsValuesAndSubkeysInTheRegistryToolsStyle) {
    // The listing shows numbers in hex: 8080 is 31 * 256 + 144, which gives 0x1f90.
    ASSERT_EQ(RunReg(home, {"add", "HKLM\\Soft\\App", "/v", "Port", "/t", "REG_DWORD", "/d", "8080"}).status, 0);
    ASSERT_EQ(RunReg(home, {"add", "HKLM\\Soft\\App", "/v", "Name", "/d", "web server"}).status, 0);
    ASSERT_EQ(RunReg(home, {"add", "HKLM\\Soft\\App", "/v", "Hosts", "/t", "REG_MULTI_SZ", "/d", "a\\0b"}).status, 0);
    ASSERT_EQ(RunReg(home, {"add", "HKLM\\Soft\\App", "/v", "Key", "/t", "REG_BINARY", "/d", "00ff1A"}).status, 0);
    ASSERT_EQ(RunReg(home, {"add", "HKLM\\Soft\\App\\Sub"}).status, 0);

    // Typed in lower case on purpose: lookup ignores case, while the output shows the names as
    // stored and the root's long name.
    Result listing = RunReg(home, {"query", "hklm\\soft\\app"});
    ASSERT_EQ(listing.status, 0) << listing.err;
    // Values appear in the order they were added, not sorted. Binary data given as 00ff1A is
    // printed in capitals, and the subkey is named by its path without being opened up.
    EXPECT_EQ(listing.out,
              "\nHKEY_LOCAL_MACHINE\\Soft\\App\n"
              "    Port    REG_DWORD    0x1f90\n"
              "    Name    REG_SZ    web server\n"
              "    Hosts    REG_MULTI_SZ    a\\0b\n"
              "    Key    REG_BINARY    00FF1A\n"
              "\nHKEY_LOCAL_MACHINE\\Soft\\App\\Sub\n");

    // The name is found in spite of its case and printed as stored. With /v the subkey is not
    // listed.
    Result one = RunReg(home, {"query", "HKLM\\Soft\\App", "/v", "PORT"});
    ASSERT_EQ(one.status, 0);
    EXPECT_EQ(one.out, "\nHKEY_LOCAL_MACHINE\\Soft\\App\n    Port    REG_DWORD    0x1f90\n\n");
}

TEST_F(RegToolTest, AddWritesTheBytesOfEachType) {
    ASSERT_EQ(RunReg(home, {"add", "HKCU\\K", "/v", "s", "/d", "text"}).status, 0);
    ASSERT_EQ(RunReg(home, {"add", "HKCU\\K", "/v", "e", "/t", "REG_EXPAND_SZ", "/d", "%HOME%"}).status, 0);
    // The tool receives a backslash and a 0 as separator and must take just those two characters:
    // the second 0 belongs to the next entry, giving 1alice and 0staff.
    ASSERT_EQ(RunReg(home, {"add", "HKCU\\K", "/v", "m", "/t", "REG_MULTI_SZ", "/d", "1alice\\00staff"}).status, 0);
    // An empty list is stored as its closing NUL alone, so its size is 1 and not 0.
    ASSERT_EQ(RunReg(home, {"add", "HKCU\\K", "/v", "none", "/t", "REG_MULTI_SZ", "/d", ""}).status, 0);
    ASSERT_EQ(RunReg(home, {"add", "HKCU\\K", "/v", "d", "/t", "REG_DWORD", "/d", "0xFFFFFFFF"}).status, 0);
    ASSERT_EQ(RunReg(home, {"add", "HKCU\\K", "/v", "b", "/t", "reg_binary", "/d", "DEADbeef"}).status, 0);
    // /ve names the default value, whose name is empty; its dump line therefore begins with the
    // bar.
    ASSERT_EQ(RunReg(home, {"add", "HKCU\\K", "/ve", "/d", "default"}).status, 0);
    std::string dump = DumpHives(home);
    // The length is given because a string built from a plain literal would stop at the first NUL.
    // Four letters and the NUL make 5.
    EXPECT_NE(dump.find("s|1|5|" + std::string("text\0", 5) + "\n"), std::string::npos);
    EXPECT_NE(dump.find("e|2|7|" + std::string("%HOME%\0", 7) + "\n"), std::string::npos);
    // 15 bytes are 7 for each entry with its NUL and 1 that ends the list. The literal is split in
    // two because \0 followed by 0 would be read as one octal escape.
    EXPECT_NE(dump.find("m|7|15|" + std::string("1alice\0" "0staff\0\0", 15) + "\n"), std::string::npos);
    EXPECT_NE(dump.find("none|7|1|" + std::string("\0", 1) + "\n"), std::string::npos);
    // All four bytes are ff, so the expected text is the same in either byte order.
    EXPECT_NE(dump.find("d|4|4|\xff\xff\xff\xff\n"), std::string::npos);
    EXPECT_NE(dump.find("b|3|4|\xde\xad\xbe\xef\n"), std::string::npos);
    EXPECT_NE(dump.find("|1|8|" + std::string("default\0", 8) + "\n"), std::string::npos);
}

TEST_F(RegToolTest, DeleteRemovesKeysWithEverythingBelowAndSingleValues) {
    WriteFile(home + "/rich.reg", kRichFile);
    ASSERT_EQ(RunReg(home, {"import", home + "/rich.reg"}).status, 0);
    // The value was imported as AccessLog; deleting it in lower case shows that value names are
    // matched without case.
    ASSERT_EQ(RunReg(home, {"delete", "HKLM\\SOFTWARE\\Tarnvale\\Pelorin\\Parameters\\Server", "/v", "accesslog"}).status, 0);
    Result gone = RunReg(home, {"query", "HKLM\\SOFTWARE\\Tarnvale\\Pelorin\\Parameters\\Server", "/v", "AccessLog"});
    // Status 1 stands for a key or value that does not exist. The message gives the root's long
    // name although the command used the short one.
    EXPECT_EQ(gone.status, 1);
    EXPECT_EQ(gone.err,
              "pelorin-reg: HKEY_LOCAL_MACHINE\\SOFTWARE\\Tarnvale\\Pelorin\\Parameters\\Server: "
              "the value \"AccessLog\" does not exist\n");

    // The key named holds further keys. Querying one of them next shows that the whole subtree
    // went with it.
    ASSERT_EQ(RunReg(home, {"delete", "HKLM\\SOFTWARE\\Tarnvale\\Pelorin\\Parameters\\DocumentTrees", "/f"}).status, 0);
    Result missing = RunReg(home, {"query", "HKLM\\SOFTWARE\\Tarnvale\\Pelorin\\Parameters\\DocumentTrees\\1"});
    EXPECT_EQ(missing.status, 1);
    // The neighbouring key keeps its other values, so neither delete reached further than it was
    // told.
    Result server = RunReg(home, {"query", "HKLM\\SOFTWARE\\Tarnvale\\Pelorin\\Parameters\\Server", "/v", "DebugMask"});
    EXPECT_EQ(server.status, 0);
}

TEST_F(RegToolTest, HomeOptionChoosesTheHome) {
    std::string other = home + "/other";
    // RunReg sets the environment to home, so this passes only if the option wins over the
    // environment. The folder other does not exist yet; the tool has to create it.
    ASSERT_EQ(RunReg(home, {"--home", other, "add", "HKLM\\Where", "/v", "v", "/d", "other"}).status, 0);
    EXPECT_TRUE(fs::exists(other + "/registry/machine.db"));
    // The home from the environment must not have received the key.
    EXPECT_EQ(RunReg(home, {"query", "HKLM\\Where"}).status, 1);
    // Covers the other spelling, --home=PATH, placed after the command.
    EXPECT_EQ(RunReg(home, {"query", "HKLM\\Where", "--home=" + other}).status, 0);
}

// One failing command. In the rows below status 2 goes with a wrong command line, 1 with a key or
// value that does not exist, and 3 with an import file that cannot be read or parsed. The message
// leaves out the final newline, which the test adds.
struct BadInputCase {
    const char* name;
    std::vector<std::string> args;   // "@FILE" stands for the path of the bad file
    std::string file;                // written to @FILE
    int status;
    std::string message;             // the whole line on stderr; "@FILE" for the path
};

// GoogleTest finds this function through the argument's type and prints the row's name in place of
// its raw bytes.
void PrintTo(const BadInputCase& row, std::ostream* out) { *out << row.name; }

class BadInputTest : public RegToolTest, public ::testing::WithParamInterface<BadInputCase> {};

std::string Substitute(std::string text, const std::string& path) {
    // The search goes on behind the inserted path, so a path that itself contained the mark would
    // not be replaced again and again. 5 is the length of the mark.
    for (std::size_t at = text.find("@FILE"); at != std::string::npos; at = text.find("@FILE", at + path.size())) {
        text.replace(at, 5, path);
    }
    return text;
}

TEST_P(BadInputTest, FailsWithItsStatusAndMessageAndChangesNothing) {
    // The home is filled first so that a command that goes wrong has something to damage; the dump
    // taken here is compared again at the end.
    WriteFile(home + "/rich.reg", kRichFile);
    ASSERT_EQ(RunReg(home, {"import", home + "/rich.reg"}).status, 0);
    std::string before = DumpHives(home);

    std::string path = home + "/bad.reg";
    WriteFile(path, GetParam().file);
    // Makes the folder that @FILE.d stands for in the row that imports a folder. @FILE.absent is
    // never created.
    fs::create_directories(path + ".d");
    std::vector<std::string> args;
    for (const auto& arg : GetParam().args) args.push_back(Substitute(arg, path));
    Result result = RunReg(home, args);
    EXPECT_EQ(result.status, GetParam().status);
    // Compares the whole of stderr, so a second line or a usage text after the message would fail
    // the row.
    EXPECT_EQ(result.err, Substitute(GetParam().message, path) + "\n");
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(DumpHives(home), before);
}

// Eight valid lines, so the line a row appends is number 9 in its message. They write a new key
// and delete a filled one before the error: a tool that applied lines while reading would leave a
// changed dump.
const std::string kGoodStart =
    "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\New]\n\"Written\"=\"no\"\n\n"
    "[-HKEY_LOCAL_MACHINE\\SOFTWARE\\Tarnvale]\n\n[HKEY_CURRENT_USER\\Software\\New]\n";

// DwordTooBig uses 4294967296, one above the largest 32-bit number. In ImportBadHex the bad byte
// stands on the tenth line of the file, but the message says 9: a value continued with a backslash
// is reported at the line where it starts.
INSTANTIATE_TEST_SUITE_P(
    Cases, BadInputTest,
    ::testing::Values(
        BadInputCase{"UnknownType", {"add", "HKLM\\K", "/v", "x", "/t", "REG_QWORD", "/d", "1"}, "", 2,
                     "pelorin-reg: unknown type \"REG_QWORD\" (REG_SZ, REG_EXPAND_SZ, REG_MULTI_SZ, REG_DWORD or "
                     "REG_BINARY)"},
        BadInputCase{"DwordTooBig", {"add", "HKLM\\K", "/v", "x", "/t", "REG_DWORD", "/d", "4294967296"}, "", 2,
                     "pelorin-reg: bad REG_DWORD data \"4294967296\" (a number from 0 to 4294967295, decimal or 0x "
                     "hex)"},
        BadInputCase{"DwordNotANumber", {"add", "HKLM\\K", "/v", "x", "/t", "REG_DWORD", "/d", "12abc"}, "", 2,
                     "pelorin-reg: bad REG_DWORD data \"12abc\" (a number from 0 to 4294967295, decimal or 0x hex)"},
        BadInputCase{"OddBinary", {"add", "HKLM\\K", "/v", "x", "/t", "REG_BINARY", "/d", "abc"}, "", 2,
                     "pelorin-reg: bad REG_BINARY data \"abc\" (an even number of hex digits)"},
        BadInputCase{"EmptyMultiEntry", {"add", "HKLM\\K", "/v", "x", "/t", "REG_MULTI_SZ", "/d", "a\\0\\0b"}, "", 2,
                     "pelorin-reg: empty entry in REG_MULTI_SZ data \"a\\0\\0b\" (an empty entry would end the list)"},
        BadInputCase{"DataTwice", {"add", "HKLM\\K", "/v", "x", "/d", "1", "/d", "2"}, "", 2, "pelorin-reg: give /d once"},
        BadInputCase{"ValueNameMissing", {"add", "HKLM\\K", "/v"}, "", 2, "pelorin-reg: option /v needs an argument"},
        BadInputCase{"DataWithoutName", {"add", "HKLM\\K", "/d", "x"}, "", 2,
                     "pelorin-reg: /t and /d need a value name: /v NAME, or /ve for the default value"},
        BadInputCase{"UnknownRoot", {"add", "HKEY_USERS\\K"}, "", 2,
                     "pelorin-reg: unknown root key \"HKEY_USERS\" (HKEY_LOCAL_MACHINE, HKLM, HKEY_CURRENT_USER or "
                     "HKCU)"},
        BadInputCase{"UnknownOption", {"query", "HKLM\\SOFTWARE", "/x"}, "", 2,
                     "pelorin-reg: unknown option \"/x\" for query"},
        BadInputCase{"UnknownCommand", {"copy", "HKLM\\a", "HKLM\\b"}, "", 2,
                     "pelorin-reg: unknown command \"copy\" (query, add, delete, export or import)"},
        BadInputCase{"QueryMissingKey", {"query", "HKLM\\SOFTWARE\\Missing"}, "", 1,
                     "pelorin-reg: HKEY_LOCAL_MACHINE\\SOFTWARE\\Missing: the key does not exist"},
        BadInputCase{"DeleteMissingKey", {"delete", "HKCU\\Software\\Missing"}, "", 1,
                     "pelorin-reg: HKEY_CURRENT_USER\\Software\\Missing: the key does not exist"},
        BadInputCase{"DeleteMissingValue", {"delete", "HKCU\\Software\\Tarnvale\\Control Center", "/v", "nope"}, "", 1,
                     "pelorin-reg: HKEY_CURRENT_USER\\Software\\Tarnvale\\Control Center: the value \"nope\" does not "
                     "exist"},
        BadInputCase{"DeleteHiveRoot", {"delete", "HKLM"}, "", 2,
                     "pelorin-reg: HKEY_LOCAL_MACHINE: a hive's root cannot be deleted"},
        BadInputCase{"ExportMissingKey", {"export", "HKLM\\Missing", "@FILE"}, "", 1,
                     "pelorin-reg: HKEY_LOCAL_MACHINE\\Missing: the key does not exist"},
        BadInputCase{"ImportMissingFile", {"import", "@FILE.absent"}, "", 3,
                     "pelorin-reg: @FILE.absent: cannot read: No such file or directory"},
        BadInputCase{"ImportFolder", {"import", "@FILE.d"}, "", 3, "pelorin-reg: @FILE.d: cannot read: Is a directory"},
        BadInputCase{"ImportNotRegedit", {"import", "@FILE"}, "[HKEY_LOCAL_MACHINE\\x]\n", 3,
                     "pelorin-reg: @FILE:1: not a REGEDIT4 file (the first line must be REGEDIT4)"},
        BadInputCase{"ImportUnknownValueType", {"import", "@FILE"}, kGoodStart + "\"x\"=qword:01\n", 3,
                     "pelorin-reg: @FILE:9: unknown value type \"qword:01\" (a quoted string, str:\"...\", "
                     "dword:, hex: or hex(N):, or - to delete)"},
        BadInputCase{"ImportBadHex", {"import", "@FILE"}, kGoodStart + "\"x\"=hex:01,\\\n  02,xx\n", 3,
                     "pelorin-reg: @FILE:9: bad hex byte \"xx\""},
        BadInputCase{"ImportUnescapedBackslash", {"import", "@FILE"}, kGoodStart + "\"x\"=\"C:\\temp\"\n", 3,
                     "pelorin-reg: @FILE:9: unknown escape \"\\t\" (write a backslash as \\\\)"},
        BadInputCase{"ImportBadKeyLine", {"import", "@FILE"}, kGoodStart + "[HKEY_LOCAL_MACHINE\\a\\\\b]\n", 3,
                     "pelorin-reg: @FILE:9: empty component in key name \"HKEY_LOCAL_MACHINE\\a\\\\b\""},
        BadInputCase{"ImportFromStdinBad", {"import", "-"}, "", 3,
                     "pelorin-reg: (standard input):1: not a REGEDIT4 file (the first line must be REGEDIT4)"}),
    [](const ::testing::TestParamInfo<BadInputCase>& info) { return std::string(info.param.name); });

TEST_F(RegToolTest, FailedExportLeavesTheOldFile) {
    ASSERT_EQ(RunReg(home, {"add", "HKLM\\K", "/v", "v", "/d", "x"}).status, 0);
    std::string target = home + "/keep.reg";
    // Gives the target contents that must outlive a failed export and be replaced completely by a
    // good one.
    WriteFile(target, "old contents\n");
    EXPECT_EQ(RunReg(home, {"export", "HKLM\\Missing", target}).status, 1);
    EXPECT_EQ(ReadFile(target), "old contents\n");
    ASSERT_EQ(RunReg(home, {"export", "HKLM\\K", target}).status, 0);
    EXPECT_EQ(ReadFile(target), "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\K]\n\"v\"=\"x\"\n\n");
    Result unwritable = RunReg(home, {"export", "HKLM\\K", home + "/no/such/folder/x.reg"});
    EXPECT_EQ(unwritable.status, 1);
    // Checks only a part of the message, unlike the table above, which compares the full text.
    EXPECT_NE(unwritable.err.find("cannot write"), std::string::npos) << unwritable.err;
}

TEST_F(RegToolTest, LockedHiveFailsWithAMessageAndImportsNothing) {
    WriteFile(home + "/rich.reg", kRichFile);
    ASSERT_EQ(RunReg(home, {"import", home + "/rich.reg"}).status, 0);
    std::string before = DumpHives(home);

    // Another process's writer holds the hive.
    sqlite3* raw = nullptr;
    // A second connection made directly through SQLite, past the registry calls, plays the other
    // process.
    ASSERT_EQ(sqlite3_open_v2((home + "/registry/machine.db").c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    // Closes the connection even when an assertion below leaves the test early; SQLite then rolls
    // back the open transaction.
    std::unique_ptr<sqlite3, int (*)(sqlite3*)> holder(raw, sqlite3_close);
    // BEGIN IMMEDIATE takes the write lock at once, without waiting for the first change. The
    // transaction stays open, so its DELETE is not committed.
    ASSERT_EQ(sqlite3_exec(holder.get(), "BEGIN IMMEDIATE; DELETE FROM vals WHERE name = x'00'", nullptr, nullptr, nullptr),
              SQLITE_OK);
    // Child processes inherit this setting, so it holds for every RunReg call until it is removed
    // below.
    setenv("PELORIN_REGISTRY_BUSY_MS", "100", 1);

    Result add = RunReg(home, {"add", "HKLM\\SOFTWARE\\New", "/v", "v", "/d", "x"});
    EXPECT_EQ(add.status, 1);
    EXPECT_EQ(add.err, "pelorin-reg: HKEY_LOCAL_MACHINE\\SOFTWARE\\New: the hive is locked by another process (error 33)\n");
    // The user hive, which is not locked, comes first in the file. An import that committed hive
    // by hive would leave the key More there, and the last dump would show it.
    WriteFile(home + "/more.reg", "REGEDIT4\n\n[HKEY_CURRENT_USER\\Software\\More]\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\More]\n");
    Result import = RunReg(home, {"import", home + "/more.reg"});
    EXPECT_EQ(import.status, 1);
    EXPECT_EQ(import.err, "pelorin-reg: " + home + "/more.reg: the hive is locked by another process (error 33); "
                          "nothing was imported\n");
    // Readers are not held up by a writer.
    Result query = RunReg(home, {"query", "HKLM\\SOFTWARE\\Tarnvale\\Pelorin\\Parameters\\Server", "/v", "DebugMask"});
    EXPECT_EQ(query.status, 0) << query.err;

    // Undoes the DELETE and releases the lock. It must come before the dump, which is expected to
    // equal the one from before.
    sqlite3_exec(holder.get(), "ROLLBACK", nullptr, nullptr, nullptr);
    holder.reset();
    unsetenv("PELORIN_REGISTRY_BUSY_MS");
    EXPECT_EQ(DumpHives(home), before);
    // The same file goes in once the lock is gone, so the lock was the only thing that had stopped
    // it.
    EXPECT_EQ(RunReg(home, {"import", home + "/more.reg"}).status, 0);
}

}  // namespace
