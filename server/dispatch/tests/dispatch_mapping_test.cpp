// The mapping of URL paths to files and kinds against a real registry: a home made by
// pelorin-setup, aliases of every type set through the registry manager, and MapPath
// asked for each row's path.
#include "server/dispatch/Dispatch.h"

#include "platform/process/ChildProcess.h"
#include "platform/testsupport/TestHome.h"
#include "server/conn/ConnectionTask.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace sorvane {
namespace {

// The port is only written into the registry and into redirect URLs; nothing listens.
constexpr int kTreePort = 8080;

// The suite's home (PELORIN_HOME while the suite runs) and its path.
std::unique_ptr<platform::testsupport::TestHome> homeOwner;
std::string home;
// The number of the first tree in the registry. SetUpTestSuite fills it before the first SetAlias,
// which depends on it.
std::int32_t tree = 0;

// Succeeds only on RM_OK. snprintf cuts a text that is too long without reporting it, so the URLs
// and destinations must fit their fields.
bool SetAlias(std::int32_t type, const char* url, const std::string& destination) {
    AliasEntry alias{};
    alias.type = type;
    std::snprintf(alias.url, sizeof alias.url, "%s", url);
    std::snprintf(alias.destination, sizeof alias.destination, "%s", destination.c_str());
    return RMSetAlias(tree, &alias) == RM_OK;
}

// The home and the registry are made once per suite and shared by its tests, while each test gets
// a new context. MapPathTest and the plain MappingFixture tests are separate suites, so each makes
// and removes its own home.
class MappingFixture : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        homeOwner = std::make_unique<platform::testsupport::TestHome>("dispatch-map");
        ASSERT_TRUE(*homeOwner);
        home = homeOwner->path();
        // The folder of the setup program comes from the environment; without it the suite fails
        // here.
        const char* bin = std::getenv("PELORIN_BIN_DIR");
        ASSERT_NE(bin, nullptr);
        platform::SpawnOptions setup;
        setup.argv = {std::string(bin) + "/pelorin-setup", "--home", home, "--application", "--tree",
                      "127.0.0.1:" + std::to_string(kTreePort) + ":" + home + "/htdocs"};
        platform::ChildProcess child;
        ASSERT_EQ(platform::ChildProcess::Spawn(setup, child), 0);
        // Setup must have ended before RMInitConfig below opens what it wrote.
        ASSERT_EQ(child.Wait(60000), platform::WaitResult::Exited);
        ASSERT_EQ(child.exitStatus(), 0);
        // The folders htdocs/a and scripts must exist for the rows that expect a redirect to the
        // same path with a slash. The win and maps folders are left out, so their rows also show
        // that mapping does not need the target to exist.
        for (const char* folder : {"htdocs/a", "scripts", "other", "deep"}) {
            std::filesystem::create_directories(home + "/" + folder);
        }

        ASSERT_EQ(RMInitConfig(RM_ROLE_CONTROL_CENTER, RM_INSTALL_APPLICATION, 0, nullptr), RM_OK);
        std::int32_t numbers[4] = {};
        std::int32_t count = 0;
        ASSERT_EQ(RMGetTreeList(4, numbers, &count), RM_OK);
        ASSERT_GE(count, 1);
        tree = numbers[0];

        ASSERT_TRUE(SetAlias(RM_ALIAS_CGI, "/scripts", home + "/scripts"));
        ASSERT_TRUE(SetAlias(RM_ALIAS_WINCGI, "/win", home + "/win"));
        ASSERT_TRUE(SetAlias(RM_ALIAS_IMAGE, "/maps", home + "/maps"));
        // The destination ends in a slash on purpose: /other/x.html must still map to a path with
        // a single slash before x.html.
        ASSERT_TRUE(SetAlias(RM_ALIAS_STANDARD, "/other", home + "/other/"));
        // Lies inside /other but leads to a different folder and kind, so the longer alias has to
        // win.
        ASSERT_TRUE(SetAlias(RM_ALIAS_CGI, "/other/deep", home + "/deep"));
        ASSERT_TRUE(SetAlias(RM_ALIAS_STANDARD, "/old", "http://example.test/new/"));
        // The cache learns of the changes from the queue: wait for the last one.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // Without this wait the first rows could be mapped before the aliases are visible. It
        // looks every 5 ms and fails the suite after ten seconds instead of hanging.
        for (;;) {
            std::int32_t type = 0;
            char destination[kPathSize] = "";
            RMIsAlias(tree, "/old", &type, destination);
            if (type == RM_ALIAS_STANDARD) break;
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the aliases never arrived";
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    static void TearDownTestSuite() {
        // The registry is closed first because its files lie in the home that the next line gives
        // up.
        RMTermConfig();
        homeOwner.reset();
    }

    // No request is parsed here; only the fields the mapping tests need are filled in.
    void SetUp() override {
        context = std::make_unique<RequestContext>();
        context->treeId = tree;
        context->treeData = std::make_unique<TreeDataProps>();
        std::snprintf(context->treeData->documentRoot, sizeof context->treeData->documentRoot,
                      "%s/htdocs", home.c_str());
        task.localAddress = htonl(INADDR_LOOPBACK);
        task.port = kTreePort;
        context->task = &task;
    }

    std::unique_ptr<RequestContext> context;
    ConnectionTask task;
};

struct MappingCase {
    const char* name;
    const char* url;
    TargetKind kind;
    // Null means that neither the path nor the trailing slash is compared, as for AboveRoot and
    // Failed.
    const char* physical;   // "{root}" and "{home}" are replaced
    std::int32_t trailingSlash;
};

std::string Expand(std::string text) {
    for (const auto& [mark, value] : {std::pair<std::string, std::string>{"{root}", home + "/htdocs"},
                                      {"{home}", home}}) {
        // Each search starts again at the front, so the loop ends only if the value does not
        // contain the mark itself. "{root}/a/" becomes "<home>/htdocs/a/".
        for (std::size_t at = text.find(mark); at != std::string::npos; at = text.find(mark)) {
            text.replace(at, mark.size(), value);
        }
    }
    return text;
}

class MapPathTest : public MappingFixture, public ::testing::WithParamInterface<MappingCase> {};

TEST_P(MapPathTest, GivesKindAndPath) {
    const MappingCase& row = GetParam();
    auto mapping = std::make_unique<Mapping>();
    // Neither 0 nor 1, so a matching value proves that MapPath set the field.
    mapping->trailingSlash = -1;
    AccessCheckState access;
    const TargetKind kind = MapPath(*context, row.url, *mapping, access);
    EXPECT_EQ(kind, row.kind);
    // The kind is both returned and stored, and the two must agree.
    EXPECT_EQ(mapping->targetKind, row.kind);
    if (row.physical != nullptr) {
        EXPECT_EQ(std::string(mapping->physicalPath), Expand(row.physical));
        EXPECT_EQ(mapping->trailingSlash, row.trailingSlash);
    }
}

// Folding comes before alias matching: /x/../scripts/t.cgi becomes /scripts/t.cgi and is a CGI. A
// backslash separates like a slash, so /a\..\..\x climbs above the root. The path /a/.. stays
// within the root but folds to nothing and fails. For a URL alias the rest is escaped again: "a
// b?.html" becomes "a%20b%3F.html".
INSTANTIATE_TEST_SUITE_P(
    Rows, MapPathTest,
    ::testing::Values(
        MappingCase{"Root", "/", TargetKind::File, "{root}/", 1},
        MappingCase{"File", "/a/b.html", TargetKind::File, "{root}/a/b.html", 0},
        MappingCase{"FolderWithSlash", "/a/", TargetKind::File, "{root}/a/", 1},
        MappingCase{"FolderWithoutSlash", "/a", TargetKind::Redirect, "http://127.0.0.1:8080/a/", 0},
        MappingCase{"FoldedSegments", "//a/./b.html", TargetKind::File, "{root}/a/b.html", 0},
        MappingCase{"BlankStaysInThePath", "/a b/c", TargetKind::File, "{root}/a b/c", 0},
        MappingCase{"DecodedHashIsANameCharacter", "/a#b", TargetKind::File, "{root}/a#b", 0},
        MappingCase{"CgiAlias", "/scripts/test.cgi", TargetKind::Cgi, "{home}/scripts/test.cgi", 0},
        MappingCase{"CgiAliasAnyCase", "/SCRIPTS/test.cgi", TargetKind::Cgi, "{home}/scripts/test.cgi", 0},
        MappingCase{"CgiAliasDeeper", "/scripts/sub/t.cgi", TargetKind::Cgi, "{home}/scripts/sub/t.cgi", 0},
        MappingCase{"CgiAliasAfterClimb", "/x/../scripts/t.cgi", TargetKind::Cgi, "{home}/scripts/t.cgi", 0},
        MappingCase{"CgiAliasFolder", "/scripts", TargetKind::Redirect, "http://127.0.0.1:8080/scripts/", 0},
        MappingCase{"WinCgiAlias", "/win/prog", TargetKind::WinCgi, "{home}/win/prog", 0},
        MappingCase{"ImageAlias", "/maps/site.map", TargetKind::ImageMap, "{home}/maps/site.map", 0},
        MappingCase{"StandardAliasFolder", "/other/x.html", TargetKind::File, "{home}/other/x.html", 0},
        MappingCase{"DeeperAliasTakesOver", "/other/deep/run", TargetKind::Cgi, "{home}/deep/run", 0},
        MappingCase{"UrlAlias", "/old/x.html", TargetKind::Redirect, "http://example.test/new/x.html", 0},
        MappingCase{"UrlAliasEscapesTheRest", "/old/a b?.html", TargetKind::Redirect,
                    "http://example.test/new/a%20b%3F.html", 0},
        MappingCase{"AboveRoot", "/../x", TargetKind::AboveRoot, nullptr, 0},
        MappingCase{"AboveRootByBackslash", "/a\\..\\..\\x", TargetKind::AboveRoot, nullptr, 0},
        MappingCase{"FoldsToNothing", "/a/..", TargetKind::Failed, nullptr, 0},
        MappingCase{"NotAPath", "a.html", TargetKind::Failed, nullptr, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(MappingFixture, ATreeWithoutDocumentRootServesNothingFromTheTop) {
    // An empty root must not turn the URL path into an absolute file path: /etc/passwd keeps the
    // kind File, but its physical path is empty.
    context->treeData->documentRoot[0] = '\0';
    auto mapping = std::make_unique<Mapping>();
    AccessCheckState access;
    EXPECT_EQ(MapPath(*context, "/etc/passwd", *mapping, access), TargetKind::File);
    EXPECT_STREQ(mapping->physicalPath, "");
    // Its aliases still work.
    EXPECT_EQ(MapPath(*context, "/scripts/t.cgi", *mapping, access), TargetKind::Cgi);
    // An alias brings its own destination, so it does not depend on the document root.
    EXPECT_EQ(std::string(mapping->physicalPath), home + "/scripts/t.cgi");
}

// The folded path is the mapping's; the request head keeps the path the parser decoded.
TEST_F(MappingFixture, TheFoldedPathIsTheMappingsAndTheRequestKeepsItsOwn) {
    // The empty segment and "." are dropped and "x/.." cancels out, which leaves /a/b.html.
    CopyField(context->request->urlPath, "//a/./x/../b.html");
    AccessCheckState access;
    // Maps into the context's own mapping, not a separate one, because ShownUrlPath is given only
    // the context.
    EXPECT_EQ(MapPath(*context, FieldText(context->request->urlPath), context->mapping, access), TargetKind::File);
    EXPECT_STREQ(context->mapping.urlPath, "/a/b.html");
    // The raw path is still there after mapping, so the folding did not write into the request's
    // buffer.
    EXPECT_STREQ(context->request->urlPath, "//a/./x/../b.html");
    EXPECT_EQ(ShownUrlPath(*context), "/a/b.html");
}

}  // namespace
}  // namespace sorvane
