// pelorin-setup run as the administrator runs it, on a fresh home each time; what it
// wrote is read back with pelorin-reg export, as REGEDIT4 text.
#include "platform/registry/Registry.h"
#include "tests/setup/SetupProgram.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace platform;
using namespace platform::reg;
using setup::blackbox::BinDir;
using setup::blackbox::ReadAll;
using setup::blackbox::RunResult;

// A value as the export shows it: its type and its exact bytes.
struct ExportedValue {
    DWORD type = REG_NONE;
    std::string bytes;
};
using ExportedKeys = std::map<std::string, std::map<std::string, ExportedValue>>;

std::string Unquote(std::string_view text, std::size_t& at) {
    std::string result;
    for (++at; at < text.size() && text[at] != '"'; ++at) {
        if (text[at] == '\\' && at + 1 < text.size()) {
            ++at;
            result += text[at] == 'n' ? '\n' : text[at] == 'r' ? '\r' : text[at];
        } else {
            result += text[at];
        }
    }
    ++at;
    return result;
}

std::string HexBytes(std::string_view text) {
    std::string bytes;
    std::string digits;
    auto flush = [&] {
        if (!digits.empty()) bytes += static_cast<char>(std::stoi(digits, nullptr, 16));
        digits.clear();
    };
    for (char c : text) {
        if (std::isxdigit(static_cast<unsigned char>(c))) digits += c;
        if (c == ',') flush();
    }
    flush();
    return bytes;
}

// Reads REGEDIT4 text: sections, value lines, hex data continued with a trailing "\".
bool ParseExport(const std::string& text, ExportedKeys& keys, std::string& problem) {
    std::istringstream in(text);
    std::string line;
    std::getline(in, line);
    if (line != "REGEDIT4") {
        problem = "first line is \"" + line + "\"";
        return false;
    }
    std::string section;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) continue;
        if (line.front() == '[') {
            section = line.substr(1, line.size() - 2);
            keys[section];
            continue;
        }
        while (!line.empty() && line.back() == '\\') {
            std::string next;
            if (!std::getline(in, next)) break;
            line.pop_back();
            line += next.substr(next.find_first_not_of(' '));
        }
        std::size_t at = 0;
        std::string name = line[0] == '@' ? (at = 1, std::string()) : Unquote(line, at);
        if (at >= line.size() || line[at] != '=') {
            problem = "cannot read the line: " + line;
            return false;
        }
        const std::string data = line.substr(at + 1);
        ExportedValue value;
        if (data.starts_with("\"")) {
            std::size_t dataAt = 0;
            value.type = REG_SZ;
            value.bytes = Unquote(data, dataAt) + '\0';
        } else if (data.starts_with("str:\"")) {
            std::size_t dataAt = 0;
            value.type = REG_SZ;
            value.bytes = Unquote(data.substr(4), dataAt);   // stored without its NUL
        } else if (data.starts_with("dword:")) {
            value.type = REG_DWORD;
            const auto number = static_cast<std::uint32_t>(std::stoul(data.substr(6), nullptr, 16));
            for (int i = 0; i < 4; ++i) value.bytes += static_cast<char>((number >> (8 * i)) & 0xff);
        } else if (data.starts_with("hex(")) {
            const auto close = data.find("):");
            value.type = static_cast<DWORD>(std::stoul(data.substr(4, close - 4), nullptr, 16));
            value.bytes = HexBytes(data.substr(close + 2));
        } else if (data.starts_with("hex:")) {
            value.type = REG_BINARY;
            value.bytes = HexBytes(data.substr(4));
        } else {
            problem = "unknown data form: " + line;
            return false;
        }
        keys[section][name] = value;
    }
    return true;
}

std::string Sz(std::string_view text) { return std::string(text) + '\0'; }
std::string Dword(std::uint32_t number) {
    std::string bytes;
    for (int i = 0; i < 4; ++i) bytes += static_cast<char>((number >> (8 * i)) & 0xff);
    return bytes;
}

class SetupBlackBox : public ::testing::Test {
protected:
    void SetUp() override {
        scratch = setup::blackbox::MakeScratchFolder("setup-bb");
        ASSERT_FALSE(scratch.empty());
        home = scratch + "/home";
        ASSERT_FALSE(BinDir().empty()) << "PELORIN_BIN_DIR is not set";
        setenv("PELORIN_HOME", home.c_str(), 1);
        RegCloseHives();
    }
    void TearDown() override {
        RegCloseHives();
        std::error_code ec;
        fs::remove_all(scratch, ec);
    }

    // Runs a program of the build with PELORIN_HOME set to the home.
    RunResult Run(const std::string& program, const std::vector<std::string>& args) {
        RegCloseHives();
        return setup::blackbox::RunProgram(scratch, program, args);
    }

    RunResult Setup(std::vector<std::string> args) {
        args.insert(args.begin(), {"--home", home});
        return Run("pelorin-setup", args);
    }

    // The export of a root key, parsed; fails the test when it cannot be had.
    ExportedKeys Export(const std::string& rootKey, std::string* text = nullptr) {
        ExportedKeys keys;
        const RunResult exported = Run("pelorin-reg", {"export", "HKEY_LOCAL_MACHINE\\" + rootKey, "-"});
        EXPECT_EQ(exported.exitCode, 0) << exported.err;
        std::string problem;
        EXPECT_TRUE(ParseExport(exported.out, keys, problem)) << problem;
        if (text) *text = exported.out;
        return keys;
    }

    std::string scratch;
    std::string home;
};

const char* const kApplicationRoot = "SOFTWARE\\Tarnvale\\Pelorin";
const char* const kServiceRoot = "SYSTEM\\CurrentControlSet\\Services\\Pelorin";

struct KindCase {
    const char* name;
    const char* flag;
    const char* rootKey;
};

void PrintTo(const KindCase& c, std::ostream* os) { *os << c.name; }

class SetupKindTest : public SetupBlackBox, public ::testing::WithParamInterface<KindCase> {};

// One expected value: key below the root, name, type and exact bytes.
struct ExpectedValue {
    std::string key;
    std::string name;
    DWORD type;
    std::string bytes;
};

TEST_P(SetupKindTest, FreshSetupWritesEveryValueWithItsType) {
    const RunResult setup = Setup({GetParam().flag});
    ASSERT_EQ(setup.exitCode, 0) << setup.err;
    EXPECT_EQ(setup.err, "");
    EXPECT_NE(setup.out.find("installation written to " + home), std::string::npos) << setup.out;

    const std::string root = std::string("HKEY_LOCAL_MACHINE\\") + GetParam().rootKey;
    const ExportedKeys keys = Export(GetParam().rootKey);
    const std::string tree = "Parameters\\DocumentTrees\\1";
    const std::string listing = tree + "\\<DirListProps>";
    const std::string defaults = listing + "\\<DefaultOptions>";
    const std::string image = fs::canonical(BinDir()).string() + "/pelorin";

    const std::vector<ExpectedValue> expected = {
        {"", "ServiceStartCommand", REG_SZ, Sz("systemctl start pelorin.service")},
        {"Parameters\\Server", "AccessLog", REG_SZ, Sz(home + "/logs/access.log")},
        {"Parameters\\Server", "ErrorLog", REG_SZ, Sz(home + "/logs/error.log")},
        {"Parameters\\Server", "DebugLog", REG_SZ, Sz(home + "/logs/debug.log")},
        {"Parameters\\Server", "AccessTime", REG_DWORD, Dword(1)},
        {"Parameters\\Server", "DebugMask", REG_DWORD, Dword(0)},
        {"Parameters\\Server", "ForceExit", REG_DWORD, Dword(0)},
        {"Parameters\\Server", "MIMETypes", REG_SZ, Sz(home + "/conf/mime.types")},
        {"Parameters\\Server", "NetworkTimeOut", REG_DWORD, Dword(60)},
        {"Parameters\\Server", "ReverseDNS", REG_DWORD, Dword(0)},
        {"Parameters\\Server", "StopTimeOut", REG_DWORD, Dword(5)},
        {"Parameters\\Server", "AccessLogFormat", REG_DWORD, Dword(0)},
        {"Parameters\\Server", "HeadTimeOut", REG_DWORD, Dword(20)},
        {"Parameters\\Server", "MaxAddressConnections", REG_DWORD, Dword(64)},
        {"Parameters\\Server", "KeepAliveTimeOut", REG_DWORD, Dword(5)},
        {"Parameters\\Server", "DefaultMIMEType", REG_SZ, Sz("text/plain")},
        {"Parameters\\Server", "DefaultIconDir", REG_SZ, Sz(home + "/icons")},
        {"Parameters\\Server", "ImagePath", REG_SZ, Sz(image)},
        {"Parameters\\Server", "TreeStatus", REG_DWORD, Dword(0x100000)},
        {tree, "Port", REG_DWORD, Dword(8080)},
        {tree, "MaxConnections", REG_DWORD, Dword(256)},
        {tree, "Priority", REG_DWORD, Dword(0)},
        {tree, "AutoStart", REG_DWORD, Dword(0x80000)},
        {tree, "PhysicalPathOnError", REG_DWORD, Dword(0)},
        {tree, "TreeStatus", REG_DWORD, Dword(0x100000)},
        // The five tree strings carry no terminating NUL.
        {tree, "ServerHost", REG_SZ, "localhost"},
        {tree, "HostIP", REG_SZ, "127.0.0.1"},
        {tree, "TreeAdmin", REG_SZ, "webmaster@localhost"},
        {tree, "DocumentRoot", REG_SZ, home + "/htdocs"},
        {tree, "TreeName", REG_SZ, "Sample site"},
        {tree, "Alias", REG_MULTI_SZ, std::string("/icons/Standard\0/cgi-bin/CGI\0\0", 30)},
        {tree + "\\/\\icons", "Standard", REG_SZ, Sz(home + "/icons")},
        {tree + "\\/\\cgi-bin", "CGI", REG_SZ, Sz(home + "/cgi-bin")},
        {listing, "DirectoryIndex", REG_SZ, Sz("index.html")},
        {listing, "AllowDirLists", REG_DWORD, Dword(1)},
        {listing, "IndexHeader", REG_SZ, Sz("header.html")},
        {listing, "IndexFooter", REG_SZ, Sz("footer.html")},
        {listing, "IncludeIcons", REG_DWORD, Dword(1)},
        {listing, "IconsSelectable", REG_DWORD, Dword(1)},
        {listing, "IconsDirectory", REG_SZ, Sz(home + "/icons")},
        {listing, "ShowDescs", REG_DWORD, Dword(1)},
        {listing, "TitlesFromHTML", REG_DWORD, Dword(1)},
        {defaults + "\\<Parent Dir>", "Icon", REG_SZ, Sz("/icons/BACK.GIF")},
        {defaults + "\\<Parent Dir>", "Visible", REG_DWORD, Dword(1)},
        {defaults + "\\<Sub Dir>", "Icon", REG_SZ, Sz("/icons/MENU.GIF")},
        {defaults + "\\<Default File>", "Icon", REG_SZ, Sz("/icons/PLAIN.GIF")},
        {defaults + "\\<Default File>", "Description", REG_SZ, Sz("")},
        {defaults + "\\<Title Spacer>", "Icon", REG_SZ, Sz("/icons/DBLANK.GIF")},
        {defaults + "\\<Title Spacer>", "Visible", REG_DWORD, Dword(0)},
        {defaults + "\\*.gif", "Icon", REG_SZ, Sz("/icons/IMAGE.GIF")},
        {defaults + "\\*.txt", "Icon", REG_SZ, Sz("/icons/TEXT.GIF")},
        {defaults + "\\*.html", "Icon", REG_SZ, Sz("/icons/LAYOUT.GIF")},
        {defaults + "\\*.zip", "Icon", REG_SZ, Sz("/icons/ARCHIVE.GIF")},
    };
    for (const ExpectedValue& value : expected) {
        const std::string keyName = value.key.empty() ? root : root + "\\" + value.key;
        const auto key = keys.find(keyName);
        ASSERT_NE(key, keys.end()) << "no key " << keyName;
        const auto found = key->second.find(value.name);
        ASSERT_NE(found, key->second.end()) << "no value " << value.name << " in " << keyName;
        EXPECT_EQ(found->second.type, value.type) << keyName << "\\" << value.name;
        EXPECT_EQ(found->second.bytes, value.bytes) << keyName << "\\" << value.name;
    }
    EXPECT_TRUE(keys.count(root + "\\" + tree + "\\/"));
    EXPECT_FALSE(keys.count(root + "\\Parameters\\DocumentTrees\\2"));

    // Every display option is there for the installed icons to be found.
    for (const auto& [keyName, values] : keys) {
        if (!keyName.starts_with(root + "\\" + defaults + "\\")) continue;
        ASSERT_TRUE(values.count("Icon")) << keyName;
        const std::string& icon = values.at("Icon").bytes;
        EXPECT_TRUE(fs::is_regular_file(home + "/icons/" + icon.substr(7, icon.size() - 8))) << keyName;
    }
}

TEST_P(SetupKindTest, FreshSetupMakesTheHomeFoldersAndFiles) {
    const RunResult setup = Setup({GetParam().flag});
    ASSERT_EQ(setup.exitCode, 0) << setup.err;
    for (const char* folder : {"registry", "run", "logs", "conf", "htdocs", "htdocs/docs", "icons", "cgi-bin", "spool"})
        EXPECT_TRUE(fs::is_directory(home + "/" + folder)) << folder;
    struct stat info {};
    ASSERT_EQ(::stat((home + "/spool").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    // The mode SECURITY.md gives run/: the owner and the group pelorin.
    ASSERT_EQ(::stat((home + "/run").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0770u);
    ASSERT_EQ(::stat((home + "/cgi-bin/hello.cgi").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0755u);
    EXPECT_TRUE(ReadAll(home + "/cgi-bin/hello.cgi").starts_with("#!/bin/sh\n"));
    EXPECT_NE(ReadAll(home + "/htdocs/index.html").find("<title>"), std::string::npos);
    EXPECT_TRUE(fs::is_regular_file(home + "/htdocs/docs/getting-started.html"));
    EXPECT_TRUE(fs::is_regular_file(home + "/htdocs/readme.txt"));
    EXPECT_TRUE(ReadAll(home + "/htdocs/images/rings.png").starts_with("\x89PNG"));
    for (const char* icon : {"BACK.GIF", "MENU.GIF", "PLAIN.GIF", "DBLANK.GIF", "TEXT.GIF", "IMAGE.GIF",
                             "SOUND.GIF", "MOVIE.GIF", "ARCHIVE.GIF"})
        EXPECT_TRUE(ReadAll(home + "/icons/" + icon).starts_with("GIF89a")) << icon;

    const std::string mime = ReadAll(home + "/conf/mime.types");
    EXPECT_GE(std::count(mime.begin(), mime.end(), '\n'), 300);
    for (const char* line : {".html\ttext/html\t\n", ".css\ttext/css\t\n", ".js\ttext/javascript\t\n",
                             ".mjs\ttext/javascript\t\n", ".json\tapplication/json\t\n", ".svg\timage/svg+xml\t\n",
                             ".png\timage/png\t\n", ".jpg\timage/jpeg\t\n", ".webp\timage/webp\t\n",
                             ".avif\timage/avif\t\n", ".woff2\tfont/woff2\t\n", ".wasm\tapplication/wasm\t\n",
                             ".pdf\tapplication/pdf\t\n", ".zip\tapplication/zip\t\n", ".mp4\tvideo/mp4\t\n",
                             ".webm\tvideo/webm\t\n"})
        EXPECT_NE(mime.find(std::string("\n") + line), std::string::npos) << line;
}

const KindCase kKinds[] = {
    {"Application", "--application", kApplicationRoot},
    {"Service", "--service", kServiceRoot},
};

INSTANTIATE_TEST_SUITE_P(Kinds, SetupKindTest, ::testing::ValuesIn(kKinds),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SetupBlackBox, DefaultKindIsTheApplication) {
    ASSERT_EQ(Setup({}).exitCode, 0);
    bool application = false, service = false;
    {
        UniqueKey key;
        application = RegOpenKeyEx(HKEY_LOCAL_MACHINE, kApplicationRoot, key.out()) == ERROR_SUCCESS;
    }
    {
        UniqueKey key;
        service = RegOpenKeyEx(HKEY_LOCAL_MACHINE, kServiceRoot, key.out()) == ERROR_SUCCESS;
    }
    EXPECT_TRUE(application);
    EXPECT_FALSE(service);
    EXPECT_FALSE(fs::exists(home + "/conf/pelorin.service"));
}

TEST_F(SetupBlackBox, ServiceSetupWritesTheUnitFile) {
    ASSERT_EQ(Setup({"--service"}).exitCode, 0);
    const std::string unit = ReadAll(home + "/conf/pelorin.service");
    const std::string image = fs::canonical(BinDir()).string() + "/pelorin";
    EXPECT_NE(unit.find("\nExecStart=" + image + " 1 Serv\n"), std::string::npos) << unit;
    EXPECT_NE(unit.find("\nEnvironment=PELORIN_HOME=" + home + "\n"), std::string::npos) << unit;
    EXPECT_NE(unit.find("\nType=notify\n"), std::string::npos) << unit;
    EXPECT_NE(unit.find("\nRestart=on-failure\n"), std::string::npos) << unit;
    EXPECT_NE(unit.find("\nWorkingDirectory=" + home + "/spool\n"), std::string::npos) << unit;
    EXPECT_NE(unit.find("[Install]"), std::string::npos) << unit;
}

TEST_F(SetupBlackBox, SecondRunWithoutForceRefusesAndChangesNothing) {
    ASSERT_EQ(Setup({"--application"}).exitCode, 0);
    // The administrator's own changes since.
    {
        UniqueKey server;
        ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\Tarnvale\\Pelorin\\Parameters\\Server", server.out()),
                  ERROR_SUCCESS);
        const std::string timeout = Dword(99);
        ASSERT_EQ(RegSetValueEx(server.get(), "NetworkTimeOut", REG_DWORD,
                                reinterpret_cast<const BYTE*>(timeout.data()), 4),
                  ERROR_SUCCESS);
    }
    std::ofstream(home + "/htdocs/index.html") << "my own page";
    fs::remove(home + "/htdocs/readme.txt");
    std::string before;
    Export(kApplicationRoot, &before);

    const RunResult again = Setup({"--application"});
    EXPECT_EQ(again.exitCode, 1);
    EXPECT_EQ(again.out, "");
    EXPECT_NE(again.err.find("already exists"), std::string::npos) << again.err;
    EXPECT_NE(again.err.find("--force"), std::string::npos) << again.err;
    EXPECT_EQ(std::count(again.err.begin(), again.err.end(), '\n'), 1) << again.err;

    std::string after;
    Export(kApplicationRoot, &after);
    EXPECT_EQ(after, before);
    EXPECT_EQ(ReadAll(home + "/htdocs/index.html"), "my own page");
    EXPECT_FALSE(fs::exists(home + "/htdocs/readme.txt"));
}

TEST_F(SetupBlackBox, ForceRewritesTheRegistryAndKeepsTheSite) {
    ASSERT_EQ(Setup({"--tree", "127.0.0.1:8080:" + home + "/htdocs", "--tree", "127.0.0.1:8081:" + home + "/b"})
                  .exitCode,
              0);
    {
        UniqueKey server;
        ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\Tarnvale\\Pelorin\\Parameters\\Server", server.out()),
                  ERROR_SUCCESS);
        const std::string timeout = Dword(99);
        ASSERT_EQ(RegSetValueEx(server.get(), "NetworkTimeOut", REG_DWORD,
                                reinterpret_cast<const BYTE*>(timeout.data()), 4),
                  ERROR_SUCCESS);
        UniqueKey extra;
        DWORD disposition = 0;
        ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, "SOFTWARE\\Tarnvale\\Pelorin\\Parameters\\DocumentTrees\\7\\/\\x",
                                 extra.out(), &disposition),
                  ERROR_SUCCESS);
    }
    std::ofstream(home + "/htdocs/index.html") << "my own page";

    const RunResult forced = Setup({"--force"});
    ASSERT_EQ(forced.exitCode, 0) << forced.err;
    EXPECT_NE(forced.out.find("deleted  key    HKEY_LOCAL_MACHINE\\SOFTWARE\\Tarnvale\\Pelorin"), std::string::npos)
        << forced.out;

    const std::string root = std::string("HKEY_LOCAL_MACHINE\\") + kApplicationRoot;
    const ExportedKeys keys = Export(kApplicationRoot);
    ASSERT_TRUE(keys.count(root + "\\Parameters\\Server"));
    EXPECT_EQ(keys.at(root + "\\Parameters\\Server").at("NetworkTimeOut").bytes, Dword(60));
    EXPECT_TRUE(keys.count(root + "\\Parameters\\DocumentTrees\\1"));
    EXPECT_FALSE(keys.count(root + "\\Parameters\\DocumentTrees\\2"));
    EXPECT_FALSE(keys.count(root + "\\Parameters\\DocumentTrees\\7"));
    EXPECT_EQ(ReadAll(home + "/htdocs/index.html"), "my own page");
}

TEST_F(SetupBlackBox, TwoTreesGiveTreesOneAndTwo) {
    const RunResult setup =
        Setup({"--tree", "127.0.0.1:18080:" + scratch + "/a", "--tree=127.0.0.1:18081:" + scratch + "/b:c"});
    ASSERT_EQ(setup.exitCode, 0) << setup.err;
    const std::string trees = std::string("HKEY_LOCAL_MACHINE\\") + kApplicationRoot + "\\Parameters\\DocumentTrees\\";
    const ExportedKeys keys = Export(kApplicationRoot);
    ASSERT_TRUE(keys.count(trees + "1"));
    ASSERT_TRUE(keys.count(trees + "2"));
    EXPECT_FALSE(keys.count(trees + "3"));
    EXPECT_EQ(keys.at(trees + "1").at("Port").bytes, Dword(18080));
    EXPECT_EQ(keys.at(trees + "1").at("DocumentRoot").bytes, scratch + "/a");
    EXPECT_EQ(keys.at(trees + "2").at("Port").bytes, Dword(18081));
    EXPECT_EQ(keys.at(trees + "2").at("DocumentRoot").bytes, scratch + "/b:c");
    EXPECT_EQ(keys.at(trees + "2").at("HostIP").bytes, "127.0.0.1");
    EXPECT_TRUE(keys.count(trees + "2\\/\\icons"));
    EXPECT_TRUE(keys.count(trees + "2\\<DirListProps>\\<DefaultOptions>\\<Sub Dir>"));
    EXPECT_TRUE(fs::is_directory(scratch + "/a"));
    EXPECT_TRUE(fs::is_directory(scratch + "/b:c"));
}

struct BadArguments {
    const char* name;
    std::vector<std::string> args;   // after --home HOME
    const char* problem;
};

void PrintTo(const BadArguments& c, std::ostream* os) { *os << c.name; }

class SetupRefusalTest : public SetupBlackBox, public ::testing::WithParamInterface<BadArguments> {};

TEST_P(SetupRefusalTest, GivesOneUsageLineAndWritesNothing) {
    const RunResult setup = Setup(GetParam().args);
    EXPECT_EQ(setup.exitCode, 2);
    EXPECT_EQ(setup.out, "");
    EXPECT_TRUE(setup.err.starts_with("pelorin-setup: ")) << setup.err;
    EXPECT_NE(setup.err.find(GetParam().problem), std::string::npos) << setup.err;
    EXPECT_NE(setup.err.find("usage: pelorin-setup --home DIR"), std::string::npos) << setup.err;
    EXPECT_EQ(std::count(setup.err.begin(), setup.err.end(), '\n'), 1) << setup.err;
    EXPECT_FALSE(fs::exists(home));
}

const BadArguments kBadArguments[] = {
    {"TreeWithoutPort", {"--tree", "127.0.0.1:/srv"}, "bad --tree \"127.0.0.1:/srv\""},
    {"TreeWithHostName", {"--tree", "example.org:80:/srv"}, "dotted IPv4 address"},
    {"TreePortOutOfRange", {"--tree", "127.0.0.1:70000:/srv"}, "PORT must be a number from 1 to 65535"},
    {"TreeWithoutRoot", {"--tree", "127.0.0.1:80:"}, "DOCROOT is empty"},
    {"SecondTreeBad", {"--tree", "127.0.0.1:80:/a", "--tree", "1.2.3:80:/b"}, "bad --tree \"1.2.3:80:/b\""},
    {"BothKinds", {"--service", "--application"}, "exclude each other"},
    {"UnknownOption", {"--overwrite"}, "unknown argument"},
    {"RootTooLong", {"--tree", "127.0.0.1:80:/" + std::string(300, 'r')}, "longer than 255 characters"},
};

INSTANTIATE_TEST_SUITE_P(Arguments, SetupRefusalTest, ::testing::ValuesIn(kBadArguments),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SetupBlackBox, MissingHomeIsAUsageError) {
    const RunResult setup = Run("pelorin-setup", {"--application"});
    EXPECT_EQ(setup.exitCode, 2);
    EXPECT_NE(setup.err.find("--home DIR is required"), std::string::npos) << setup.err;
}

TEST_F(SetupBlackBox, UnwritableHomeFailsAndNamesIt) {
    fs::create_directories(scratch + "/locked");
    std::ofstream(scratch + "/locked/home") << "a file where the home should be";
    const RunResult setup = Run("pelorin-setup", {"--home", scratch + "/locked/home"});
    EXPECT_EQ(setup.exitCode, 1);
    EXPECT_NE(setup.err.find(scratch + "/locked/home exists and is not a folder"), std::string::npos) << setup.err;
}

TEST_F(SetupBlackBox, EachKindHasItsOwnRootKeyInOneHome) {
    ASSERT_EQ(Setup({"--application"}).exitCode, 0);
    std::ofstream(home + "/htdocs/index.html") << "my own page";
    const RunResult service = Setup({"--service", "--force"});
    ASSERT_EQ(service.exitCode, 0) << service.err;
    // Nothing of the service kind was there to replace, and the application stays.
    EXPECT_EQ(service.out.find("deleted"), std::string::npos) << service.out;
    EXPECT_NE(service.out.find("kept     file   " + home + "/htdocs/index.html (exists)"), std::string::npos)
        << service.out;
    EXPECT_EQ(ReadAll(home + "/htdocs/index.html"), "my own page");
    const ExportedKeys application = Export(kApplicationRoot);
    EXPECT_TRUE(application.count(std::string("HKEY_LOCAL_MACHINE\\") + kApplicationRoot + "\\Parameters\\Server"));
    const ExportedKeys services = Export(kServiceRoot);
    EXPECT_TRUE(services.count(std::string("HKEY_LOCAL_MACHINE\\") + kServiceRoot + "\\Parameters\\Server"));
}

TEST_F(SetupBlackBox, DocumentRootThatIsAFileStopsTheRunBeforeAnythingIsWritten) {
    std::ofstream(scratch + "/site") << "a file";
    const RunResult setup = Setup({"--tree", "127.0.0.1:8080:" + scratch + "/site"});
    EXPECT_EQ(setup.exitCode, 1);
    EXPECT_NE(setup.err.find(scratch + "/site exists and is not a folder; nothing was written"), std::string::npos)
        << setup.err;
    EXPECT_FALSE(fs::exists(home));
}

}  // namespace
