// A home made by pelorin-setup, read by the registry manager as the server and the
// Control Center read it: attaching works, and settings, aliases, listing options and
// MIME types come back as written.
#include "cfgmate/cfgmate.h"
#include "tests/setup/SetupProgram.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

using setup::blackbox::RunResult;

void IgnoreMessages() {}

// One installation for the whole binary, attached once: every test here only reads.
class InstalledHome : public ::testing::Environment {
public:
    void SetUp() override {
        scratch = setup::blackbox::MakeScratchFolder("setup-rm");
        ASSERT_FALSE(scratch.empty());
        home = scratch + "/home";
        setenv("PELORIN_HOME", home.c_str(), 1);
        const RunResult setup = setup::blackbox::RunProgram(
            scratch, "pelorin-setup",
            {"--home", home, "--application", "--tree", "127.0.0.1:8080:" + home + "/htdocs", "--tree",
             "127.0.0.1:8081:" + scratch + "/second"});
        ASSERT_EQ(setup.exitCode, 0) << setup.err;
        ASSERT_EQ(RMInitConfig(RM_ROLE_CONTROL_CENTER, RM_INSTALL_APPLICATION, 0, IgnoreMessages), RM_OK);
        attached = true;
    }
    void TearDown() override {
        if (attached) {
            EXPECT_EQ(RMTermConfig(), RM_OK);
        }
        std::error_code ec;
        std::filesystem::remove_all(scratch, ec);
    }

    std::string scratch;
    std::string home;
    bool attached = false;
};

// Owned by GoogleTest once registered.
InstalledHome* const installed =
    static_cast<InstalledHome*>(::testing::AddGlobalTestEnvironment(new InstalledHome));

class SetupWithRegistryManager : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(installed->attached) << "the installation could not be attached"; }

    const std::string& scratch = installed->scratch;
    const std::string& home = installed->home;
};

TEST_F(SetupWithRegistryManager, ServerAndTreeRecordsAreComplete) {
    ServerProps server{};
    ASSERT_EQ(RMGetServerProps(&server), RM_OK);
    EXPECT_EQ(std::string(server.accessLog), home + "/logs/access.log");
    EXPECT_EQ(std::string(server.errorLog), home + "/logs/error.log");
    EXPECT_EQ(std::string(server.debugLog), home + "/logs/debug.log");
    EXPECT_EQ(std::string(server.mimeTypes), home + "/conf/mime.types");
    EXPECT_EQ(server.accessTime, 1);
    EXPECT_EQ(server.networkTimeOut, 60);

    int32_t count = 0;
    ASSERT_EQ(RMGetTreeCount(&count), RM_OK);
    EXPECT_EQ(count, 2);

    TreeProps tree{};
    ASSERT_EQ(RMGetTreeProps(1, &tree), RM_OK);
    EXPECT_EQ(tree.treeNumber, 1);
    EXPECT_EQ(std::string(tree.serverHost), "localhost");
    EXPECT_EQ(std::string(tree.hostIP), "127.0.0.1");
    EXPECT_EQ(tree.port, 8080);
    EXPECT_EQ(tree.autoStart, RM_STATUS_RUNNING);
    EXPECT_EQ(std::string(tree.documentRoot), home + "/htdocs");
    EXPECT_EQ(std::string(tree.treeName), "Sample site");
    EXPECT_EQ(std::string(tree.treeAdmin), "webmaster@localhost");

    TreeDataProps data{};
    ASSERT_EQ(RMGetTreeDataProps(2, &data), RM_OK);
    EXPECT_EQ(std::string(data.documentRoot), scratch + "/second");

    int32_t status = 0;
    ASSERT_EQ(RMGetServerStatus(2, &status), RM_OK);
    EXPECT_EQ(status, RM_STATUS_STOPPED);

    char iconDir[256] = {};
    ASSERT_EQ(RMGetDefIconDir(iconDir), RM_OK);
    EXPECT_EQ(std::string(iconDir), home + "/icons");
}

TEST_F(SetupWithRegistryManager, AliasesAreListedAndFound) {
    int32_t count = 0;
    ASSERT_EQ(RMGetAliasCount(1, &count), RM_OK);
    EXPECT_EQ(count, 2);
    AliasEntry entries[4] = {};
    uint32_t listed = 0;
    ASSERT_EQ(RMGetAliasList(1, 4, entries, &listed), RM_OK);
    ASSERT_EQ(listed, 2u);
    EXPECT_EQ(entries[0].type, RM_ALIAS_STANDARD);
    EXPECT_EQ(std::string(entries[0].url), "/icons");
    EXPECT_EQ(std::string(entries[0].destination), home + "/icons");
    EXPECT_EQ(entries[1].type, RM_ALIAS_CGI);
    EXPECT_EQ(std::string(entries[1].url), "/cgi-bin");

    int32_t type = -1;
    char destination[4096] = {};
    ASSERT_EQ(RMIsAlias(2, "/ICONS", &type, destination), RM_OK);
    EXPECT_EQ(type, RM_ALIAS_STANDARD);
    EXPECT_EQ(std::string(destination), home + "/icons");
    ASSERT_EQ(RMIsAlias(1, "/cgi-bin", &type, destination), RM_OK);
    EXPECT_EQ(type, RM_ALIAS_CGI);
    EXPECT_EQ(std::string(destination), home + "/cgi-bin");
    ASSERT_EQ(RMIsAlias(1, "", &type, destination), RM_OK);
    EXPECT_EQ(type, RM_ALIAS_NONE);
    ASSERT_EQ(RMIsAlias(1, "/docs", &type, destination), RM_OK);
    EXPECT_EQ(type, RM_ALIAS_NO);
}

struct IconCase {
    const char* name;
    const char* entry;
    int32_t isSubDir;
    const char* icon;
};

void PrintTo(const IconCase& c, std::ostream* os) { *os << c.name; }

class ListingIconTest : public SetupWithRegistryManager, public ::testing::WithParamInterface<IconCase> {};

TEST_P(ListingIconTest, EntryGetsItsIconAndADescription) {
    char icon[256] = {};
    ASSERT_EQ(RMGetDirListIcon(1, "docs", GetParam().entry, GetParam().isSubDir, icon), RM_OK);
    EXPECT_EQ(std::string(icon), GetParam().icon);
    // A missing description would leave the entry out of a listing.
    char description[256] = {};
    EXPECT_EQ(RMGetDirListDescription(1, "docs", GetParam().entry, GetParam().isSubDir, description), RM_OK);
    int32_t visible = -1;
    ASSERT_EQ(RMGetDirListVisible(1, "docs", GetParam().entry, GetParam().isSubDir, &visible), RM_OK);
    EXPECT_EQ(visible, std::string(GetParam().entry) == " " ? 0 : 1);
}

const IconCase kIconCases[] = {
    {"ParentDir", "..", 0, "/icons/BACK.GIF"},
    {"TitleSpacer", " ", 0, "/icons/DBLANK.GIF"},
    {"SubDir", "images", 1, "/icons/MENU.GIF"},
    {"UnknownFile", "notes.xyz", 0, "/icons/PLAIN.GIF"},
    {"NoExtension", "Makefile", 0, "/icons/PLAIN.GIF"},
    {"Gif", "logo.gif", 0, "/icons/IMAGE.GIF"},
    {"UpperCaseJpg", "PHOTO.JPG", 0, "/icons/IMAGE.GIF"},
    {"Text", "readme.txt", 0, "/icons/TEXT.GIF"},
    {"Html", "index.html", 0, "/icons/LAYOUT.GIF"},
    {"Zip", "site.zip", 0, "/icons/ARCHIVE.GIF"},
    {"TarGz", "release.tar.gz", 0, "/icons/ARCHIVE.GIF"},
    {"Movie", "clip.mp4", 0, "/icons/MOVIE.GIF"},
    {"Sound", "song.mp3", 0, "/icons/SOUND.GIF"},
};

INSTANTIATE_TEST_SUITE_P(Entries, ListingIconTest, ::testing::ValuesIn(kIconCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SetupWithRegistryManager, ListingSettingsAreReadable) {
    DirListProps listing{};
    ASSERT_EQ(RMGetDirListProps(1, &listing), RM_OK);
    EXPECT_EQ(std::string(listing.directoryIndex), "index.html");
    EXPECT_EQ(listing.allowDirLists, 1);
    EXPECT_EQ(listing.includeIcons, 1);
    EXPECT_EQ(std::string(listing.iconsDirectory), home + "/icons");
    int32_t count = 0;
    ASSERT_EQ(RMGetDefFormatOptsCount(1, &count), RM_OK);
    EXPECT_GT(count, 4);
}

struct MimeCase {
    const char* name;
    const char* extension;
    const char* mimeType;
    const char* encoding;
};

void PrintTo(const MimeCase& c, std::ostream* os) { *os << c.name; }

class MimeLookupTest : public SetupWithRegistryManager, public ::testing::WithParamInterface<MimeCase> {};

TEST_P(MimeLookupTest, ExtensionGetsItsType) {
    char mimeType[4096] = {};
    char encoding[4096] = {};
    ASSERT_EQ(RMGetExtMIMEType(GetParam().extension, mimeType, encoding), RM_OK);
    EXPECT_EQ(std::string(mimeType), GetParam().mimeType);
    EXPECT_EQ(std::string(encoding), GetParam().encoding);
}

const MimeCase kMimeCases[] = {
    {"Html", ".html", "text/html", ""},
    {"Htm", ".htm", "text/html", ""},
    {"UpperHtml", ".HTML", "text/html", ""},
    {"Css", ".css", "text/css", ""},
    {"Js", ".js", "text/javascript", ""},
    {"Json", ".json", "application/json", ""},
    {"Jsonld", ".jsonld", "application/ld+json", ""},
    {"Svg", ".svg", "image/svg+xml", ""},
    {"Svgz", ".svgz", "image/svg+xml", "gzip"},
    {"Woff2", ".woff2", "font/woff2", ""},
    {"Wasm", ".wasm", "application/wasm", ""},
    {"Webp", ".webp", "image/webp", ""},
    {"Mp4", ".mp4", "video/mp4", ""},
    {"Unlisted", ".qqq", "text/plain", ""},
    {"NoExtension", "", "text/plain", ""},
};

INSTANTIATE_TEST_SUITE_P(Types, MimeLookupTest, ::testing::ValuesIn(kMimeCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SetupWithRegistryManager, MimeTableIsLoadedWhole) {
    int32_t count = 0;
    ASSERT_EQ(RMGetExtMIMETypeCount(&count), RM_OK);
    EXPECT_GE(count, 300);
    MimeTypeEntry defaultType{};
    ASSERT_EQ(RMGetDefMIMEType(&defaultType), RM_OK);
    EXPECT_EQ(std::string(defaultType.mimeType), "text/plain");
}

}  // namespace
