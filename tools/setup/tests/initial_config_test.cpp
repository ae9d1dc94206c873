// The registry contents that setup builds: names, types, the NUL rules and order of a
// tree, the aliases in both places, and display options whose icons are installed.
#include "tools/setup/InitialConfig.h"
#include "tools/setup/SetupData.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace setup {
namespace {

using platform::reg::REG_DWORD;
using platform::reg::REG_MULTI_SZ;
using platform::reg::REG_SZ;

// Builds the registry image of an installation in memory and compares its keys and values with
// literal expectations, so no hive is needed. SampleConfig supplies a configuration with two
// trees, the default one and one on another address and port, and BuildRootKey turns it into the
// KeyImage that the tests walk with Key. Str and Dword translate between C++ values and the stored
// bytes. The last tests check the length limits and the path handling that the configuration rests
// on.
InstallConfig SampleConfig(InstallKind kind = InstallKind::Application) {
    InstallConfig config;
    config.kind = kind;
    config.layout = MakeHomeLayout("/srv/pelorin");
    config.imagePath = "/opt/pelorin/bin/pelorin";
    config.trees.push_back(MakeTreeConfig(DefaultTreeSpec(config.layout), config.layout.htdocsDir,
                                          "localhost", config.layout));
    config.trees.push_back(MakeTreeConfig(TreeSpec{"10.1.2.3", 81, "/srv/b"}, "/srv/b", "b.example", config.layout));
    return config;
}

// Gives the stored form of a string whose terminating NUL is part of the data. Strings kept
// without it are compared with a bare literal instead.
std::string Str(std::string_view text) { return std::string(text) + '\0'; }

// Reads four bytes as a little-endian number by starting at the highest byte: 00 00 10 00 gives
// 0x100000. The data must hold at least four bytes, since the size is not checked here.
std::uint32_t Dword(const ValueImage& value) {
    std::uint32_t number = 0;
    for (int i = 3; i >= 0; --i) number = (number << 8) | static_cast<unsigned char>(value.data[i]);
    return number;
}

// Walks down one subkey name at a time. A missing step is recorded as a failure and answered with
// a static empty key, so the caller still gets a valid reference and its later lookups simply find
// nothing. Otherwise the reference points into the image passed in, which must outlive it.
const KeyImage& Key(const KeyImage& from, std::initializer_list<const char*> path) {
    const KeyImage* key = &from;
    for (const char* name : path) {
        key = key->FindKey(name);
        if (!key) {
            ADD_FAILURE() << "no key " << name;
            static const KeyImage empty;
            return empty;
        }
    }
    return *key;
}

TEST(InitialConfig, RootKeyFollowsTheInstallationKind) {
    EXPECT_EQ(BuildRootKey(SampleConfig(InstallKind::Application)).name, "SOFTWARE\\Tarnvale\\Pelorin");
    EXPECT_EQ(BuildRootKey(SampleConfig(InstallKind::Service)).name, "SYSTEM\\CurrentControlSet\\Services\\Pelorin");
}

TEST(InitialConfig, ServerValuesHaveTheirTypesAndPaths) {
    const KeyImage root = BuildRootKey(SampleConfig());
    const ValueImage* start = root.FindValue("ServiceStartCommand");
    // This has to be an ASSERT, because the following lines dereference the pointer.
    ASSERT_NE(start, nullptr);
    EXPECT_EQ(start->type, REG_SZ);
    EXPECT_EQ(start->data, Str("systemctl start pelorin.service"));

    const KeyImage& server = Key(root, {"Parameters", "Server"});
    struct Expected {
        const char* name;
        platform::DWORD type;
        std::string data;
    };
    // The numbers are spelled out as bytes, lowest first, so the byte order itself is tested: 3c
    // 00 00 00 is 60. The explicit length 4 is needed because a string built from the literal
    // alone would stop at its first NUL.
    const Expected expected[] = {
        {"AccessLog", REG_SZ, Str("/srv/pelorin/logs/access.log")},
        {"AccessTime", REG_DWORD, std::string("\x01\0\0\0", 4)},
        {"DebugLog", REG_SZ, Str("/srv/pelorin/logs/debug.log")},
        {"DebugMask", REG_DWORD, std::string(4, '\0')},
        {"ErrorLog", REG_SZ, Str("/srv/pelorin/logs/error.log")},
        {"ForceExit", REG_DWORD, std::string(4, '\0')},
        {"MIMETypes", REG_SZ, Str("/srv/pelorin/conf/mime.types")},
        {"NetworkTimeOut", REG_DWORD, std::string("\x3c\0\0\0", 4)},
        {"ReverseDNS", REG_DWORD, std::string(4, '\0')},
        {"StopTimeOut", REG_DWORD, std::string("\x05\0\0\0", 4)},
        {"AccessLogFormat", REG_DWORD, std::string(4, '\0')},
        {"HeadTimeOut", REG_DWORD, std::string("\x14\0\0\0", 4)},
        {"MaxAddressConnections", REG_DWORD, std::string("\x40\0\0\0", 4)},
        {"KeepAliveTimeOut", REG_DWORD, std::string("\x05\0\0\0", 4)},
        {"TreeStatus", REG_DWORD, std::string("\0\0\x10\0", 4)},
        {"DefaultIconDir", REG_SZ, Str("/srv/pelorin/icons")},
        {"DefaultMIMEType", REG_SZ, Str("text/plain")},
        {"ImagePath", REG_SZ, Str("/opt/pelorin/bin/pelorin")},
    };
    // Equal counts together with a successful lookup of every expected name leave no room for an
    // extra value. A value added to the server key therefore needs a row above. The order is not
    // checked here.
    ASSERT_EQ(server.values.size(), std::size(expected));
    for (const Expected& e : expected) {
        const ValueImage* value = server.FindValue(e.name);
        ASSERT_NE(value, nullptr) << e.name;
        EXPECT_EQ(value->type, e.type) << e.name;
        EXPECT_EQ(value->data, e.data) << e.name;
    }
    // The trees live in numbered subkeys, and their parent key carries no values of its own.
    EXPECT_TRUE(Key(root, {"Parameters", "DocumentTrees"}).values.empty());
}

TEST(InitialConfig, TreesAreNumberedFromOneWithTheCreationOrderAndForms) {
    const KeyImage root = BuildRootKey(SampleConfig());
    const KeyImage& trees = Key(root, {"Parameters", "DocumentTrees"});
    ASSERT_EQ(trees.subkeys.size(), 2u);
    EXPECT_EQ(trees.subkeys.front().name, "1");
    EXPECT_EQ(trees.subkeys.back().name, "2");

    const KeyImage& tree = trees.subkeys.front();
    const std::vector<std::string> order = {"Port", "MaxConnections", "Priority", "AutoStart",
                                            "PhysicalPathOnError", "TreeStatus", "TreeAdmin", "DocumentRoot",
                                            "TreeName", "HostIP", "ServerHost", "Alias"};
    // The size check comes first and ends the test on a mismatch, so the loop cannot index past
    // the end of the values.
    ASSERT_EQ(tree.values.size(), order.size());
    for (std::size_t i = 0; i < order.size(); ++i) EXPECT_EQ(tree.values[i].name, order[i]);

    EXPECT_EQ(Dword(*tree.FindValue("Port")), 8080u);
    EXPECT_EQ(Dword(*tree.FindValue("MaxConnections")), 256u);
    EXPECT_EQ(Dword(*tree.FindValue("Priority")), 0u);
    EXPECT_EQ(Dword(*tree.FindValue("AutoStart")), RM_STATUS_RUNNING);
    EXPECT_EQ(Dword(*tree.FindValue("PhysicalPathOnError")), 0u);
    EXPECT_EQ(Dword(*tree.FindValue("TreeStatus")), RM_STATUS_STOPPED);
    // The five tree strings are stored with their length alone.
    EXPECT_EQ(tree.FindValue("TreeAdmin")->data, "webmaster@localhost");
    EXPECT_EQ(tree.FindValue("DocumentRoot")->data, "/srv/pelorin/htdocs");
    EXPECT_EQ(tree.FindValue("TreeName")->data, "Sample site");
    EXPECT_EQ(tree.FindValue("HostIP")->data, "127.0.0.1");
    EXPECT_EQ(tree.FindValue("ServerHost")->data, "localhost");
    for (const char* name : {"TreeAdmin", "DocumentRoot", "TreeName", "HostIP", "ServerHost"})
        EXPECT_EQ(tree.FindValue(name)->type, REG_SZ) << name;

    // The second tree shows where the inputs go: HostIP and Port come from the TreeSpec and
    // ServerHost from the separate name argument. TreeAdmin is built from that name, and TreeName
    // from the address and port.
    const KeyImage& second = trees.subkeys.back();
    EXPECT_EQ(Dword(*second.FindValue("Port")), 81u);
    EXPECT_EQ(second.FindValue("HostIP")->data, "10.1.2.3");
    EXPECT_EQ(second.FindValue("ServerHost")->data, "b.example");
    EXPECT_EQ(second.FindValue("TreeAdmin")->data, "webmaster@b.example");
    EXPECT_EQ(second.FindValue("TreeName")->data, "Site on 10.1.2.3:81");
}

TEST(InitialConfig, AliasesAreStoredOnTheirKeyAndIndexed) {
    const KeyImage root = BuildRootKey(SampleConfig());
    const KeyImage& tree = Key(root, {"Parameters", "DocumentTrees", "1"});
    const ValueImage* index = tree.FindValue("Alias");
    ASSERT_NE(index, nullptr);
    EXPECT_EQ(index->type, REG_MULTI_SZ);
    // Each alias is indexed as its path, a slash and the value name, and ends in a NUL. That makes
    // 16 bytes for /icons/Standard and 13 for /cgi-bin/CGI, and the NUL that closes the list
    // brings the total to 30.
    EXPECT_EQ(index->data, std::string("/icons/Standard\0/cgi-bin/CGI\0\0", 30));

    // The alias /icons is a key named "/" with a subkey "icons" below it. The value name there,
    // "Standard" or "CGI", is the last part of the index entry, and the data is the target folder.
    const KeyImage& directory = Key(tree, {"/"});
    EXPECT_TRUE(directory.values.empty());
    const ValueImage* icons = Key(directory, {"icons"}).FindValue("Standard");
    ASSERT_NE(icons, nullptr);
    EXPECT_EQ(icons->type, REG_SZ);
    EXPECT_EQ(icons->data, Str("/srv/pelorin/icons"));
    const ValueImage* scripts = Key(directory, {"cgi-bin"}).FindValue("CGI");
    ASSERT_NE(scripts, nullptr);
    EXPECT_EQ(scripts->data, Str("/srv/pelorin/cgi-bin"));
}

TEST(InitialConfig, ListingSettingsPointAtTheIconsFolder) {
    const KeyImage root = BuildRootKey(SampleConfig());
    const KeyImage& listing = Key(root, {"Parameters", "DocumentTrees", "1", "<DirListProps>"});
    const std::vector<std::string> order = {"DirectoryIndex", "AllowDirLists", "IndexHeader",
                                            "IndexFooter", "IconsDirectory", "IncludeIcons",
                                            "IconsSelectable", "ShowDescs", "TitlesFromHTML"};
    ASSERT_EQ(listing.values.size(), order.size());
    for (std::size_t i = 0; i < order.size(); ++i) EXPECT_EQ(listing.values[i].name, order[i]);
    EXPECT_EQ(listing.FindValue("DirectoryIndex")->data, Str("index.html"));
    EXPECT_EQ(Dword(*listing.FindValue("AllowDirLists")), 1u);
    EXPECT_EQ(Dword(*listing.FindValue("IncludeIcons")), 1u);
    // The folder the Control Center picks icons from and points the /icons alias at.
    EXPECT_EQ(listing.FindValue("IconsDirectory")->data, Str("/srv/pelorin/icons"));
}

TEST(InitialConfig, EveryDisplayOptionIsCompleteAndItsIconIsInstalled) {
    const KeyImage root = BuildRootKey(SampleConfig());
    const KeyImage& defaults =
        Key(root, {"Parameters", "DocumentTrees", "1", "<DirListProps>", "<DefaultOptions>"});
    for (const char* reserved : {"<Parent Dir>", "<Sub Dir>", "<Default File>", "<Title Spacer>"})
        EXPECT_NE(defaults.FindKey(reserved), nullptr) << reserved;
    for (const char* pattern : {"*.gif", "*.txt", "*.html", "*.zip", "*.tar.gz"})
        EXPECT_NE(defaults.FindKey(pattern), nullptr) << pattern;

    for (const KeyImage& entry : defaults.subkeys) {
        // A lookup that finds no Description for a file leaves the file out of a
        // listing, so the general entries must carry all three values.
        ASSERT_EQ(entry.values.size(), 3u) << entry.name;
        EXPECT_EQ(entry.values[0].name, "Visible");
        EXPECT_EQ(entry.values[0].type, REG_DWORD);
        EXPECT_EQ(entry.values[1].name, "Icon");
        EXPECT_EQ(entry.values[2].name, "Description");
        const std::string& icon = entry.values[1].data;
        // Without this prefix the cut below would give a meaningless name, or throw for data
        // shorter than seven characters.
        ASSERT_TRUE(icon.starts_with("/icons/")) << entry.name;
        // Takes off the 7 characters of "/icons/" and the stored NUL, hence size minus 8. For
        // /icons/BACK.GIF the data has 16 bytes, so 8 characters remain and the embedded file
        // looked up is icons/BACK.GIF.
        const std::string file = "icons/" + icon.substr(7, icon.size() - 8);
        EXPECT_NE(FindEmbeddedFile(file), nullptr) << entry.name << " names " << file;
    }
    EXPECT_EQ(Dword(*defaults.FindKey("<Title Spacer>")->FindValue("Visible")), 0u);
    EXPECT_EQ(defaults.FindKey("<Parent Dir>")->FindValue("Icon")->data, Str("/icons/BACK.GIF"));
}

TEST(InitialConfig, FieldLimitsNameTheStringThatIsTooLong) {
    InstallConfig config = SampleConfig();
    EXPECT_EQ(CheckFieldLimits(config), "");

    // The home has 241 characters and "/logs/access.log" adds 16, so the path comes to 257, just
    // over the limit, although the home itself is still within it.
    config.layout = MakeHomeLayout("/" + std::string(240, 'h'));
    const std::string problem = CheckFieldLimits(config);
    EXPECT_NE(problem.find("the access log path is longer than 255 characters"), std::string::npos) << problem;

    config = SampleConfig();
    // A root of 256 characters in the second tree shows that the check goes beyond the first one.
    // The configuration was rebuilt above, so the long home cannot be what is reported.
    config.trees[1].documentRoot = "/" + std::string(255, 'd');
    EXPECT_NE(CheckFieldLimits(config).find("a document root"), std::string::npos);
}

TEST(HomeLayout, AbsolutePathsAreNormalised) {
    // A relative path is joined to the second argument, while an absolute one ignores it. Dot
    // segments, doubled slashes and a trailing slash disappear, but the root keeps its only slash.
    EXPECT_EQ(AbsolutePath("home", "/work"), "/work/home");
    EXPECT_EQ(AbsolutePath("./a/../b/", "/work"), "/work/b");
    EXPECT_EQ(AbsolutePath("/x//y/", "/work"), "/x/y");
    EXPECT_EQ(AbsolutePath("/", "/work"), "/");
    // A home at the root must not give "//logs".
    EXPECT_EQ(MakeHomeLayout("/").logsDir, "/logs");
}

}  // namespace
}  // namespace setup
