// The document cache: what it takes in, and that every change of the file on disk is
// seen at the next look.
#include "server/dispatch/DocumentCache.h"

#include "platform/testsupport/TestHome.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <string>

namespace sorvane {
namespace {

void WriteFile(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

struct stat StatOf(const std::string& path) {
    struct stat status{};
    EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
    return status;
}

// Sets the file's modification time `seconds` after its present one.
void MoveModificationTime(const std::string& path, int seconds) {
    const struct stat status = StatOf(path);
    const timespec times[2] = {status.st_atim, {status.st_mtim.tv_sec + seconds, status.st_mtim.tv_nsec}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

class DocumentCacheTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(folder.path().empty());
        WriteFile(path, kBody);
    }
    // Takes the file in as the server does after reading it.
    void OfferFile() { cache.Offer(path.c_str(), StatOf(path), kBody); }

    static constexpr const char* kBody = "<html>a small page</html>\n";
    platform::testsupport::TestFolder folder{"doccache"};
    std::string path = folder / "page.html";
    DocumentCache cache{/*settleSeconds=*/0};
};

TEST_F(DocumentCacheTest, AnOfferedFileIsFoundWithItsBodyAndStatus) {
    DocumentCache::Found found;
    EXPECT_FALSE(cache.Find(path.c_str(), found));
    OfferFile();
    ASSERT_TRUE(cache.Find(path.c_str(), found));
    EXPECT_EQ(found.body, kBody);
    EXPECT_EQ(found.status.st_ino, StatOf(path).st_ino);
    EXPECT_EQ(found.status.st_size, static_cast<off_t>(std::string(kBody).size()));
}

struct ChangeCase {
    const char* name;
    std::function<void(const std::string& path, const std::string& folder)> change;
};

class DocumentCacheChanges : public DocumentCacheTest, public ::testing::WithParamInterface<ChangeCase> {};

// Whatever happened to the file, the entry is no longer served and is dropped, also
// from the memo of the thread that found it before.
TEST_P(DocumentCacheChanges, AreSeenAtTheNextLook) {
    OfferFile();
    DocumentCache::Found found;
    ASSERT_TRUE(cache.Find(path.c_str(), found));
    GetParam().change(path, folder.path());
    EXPECT_FALSE(cache.Find(path.c_str(), found));
    EXPECT_EQ(cache.Size(), 0u);
    EXPECT_FALSE(cache.Find(path.c_str(), found));
}

// The file read again after a change is what is found from then on.
TEST_F(DocumentCacheTest, TheBodyReadAfterAChangeReplacesTheOldOne) {
    OfferFile();
    DocumentCache::Found found;
    ASSERT_TRUE(cache.Find(path.c_str(), found));
    WriteFile(path, "<html>another page</html>\n");
    cache.Offer(path.c_str(), StatOf(path), "<html>another page</html>\n");
    ASSERT_TRUE(cache.Find(path.c_str(), found));
    EXPECT_EQ(found.body, "<html>another page</html>\n");
}

INSTANTIATE_TEST_SUITE_P(
    Rows, DocumentCacheChanges,
    ::testing::Values(
        // The same number of bytes written in place; the times move on.
        ChangeCase{"RewrittenInPlace",
                   [](const std::string& path, const std::string&) {
                       std::FILE* file = std::fopen(path.c_str(), "r+b");
                       ASSERT_NE(file, nullptr);
                       std::fputs("<HTML>", file);
                       std::fclose(file);
                       MoveModificationTime(path, 1);
                   }},
        ChangeCase{"Grown", [](const std::string& path,
                               const std::string&) { std::ofstream(path, std::ios::app) << "more"; }},
        ChangeCase{"ReplacedByRename",
                   [](const std::string& path, const std::string& folder) {
                       const std::string other = folder + "/new.html";
                       WriteFile(other, "<html>a small page</HTML>\n");
                       ASSERT_EQ(std::rename(other.c_str(), path.c_str()), 0);
                   }},
        ChangeCase{"ModeChanged", [](const std::string& path,
                                     const std::string&) { ASSERT_EQ(::chmod(path.c_str(), 0600), 0); }},
        ChangeCase{"Removed", [](const std::string& path,
                                 const std::string&) { ASSERT_EQ(::unlink(path.c_str()), 0); }},
        ChangeCase{"NowAFolder",
                   [](const std::string& path, const std::string&) {
                       ASSERT_EQ(::unlink(path.c_str()), 0);
                       ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);
                   }}),
    [](const auto& info) { return std::string(info.param.name); });

struct RefusalCase {
    const char* name;
    std::size_t bodySize;        // of the file written and offered
    int settleSeconds;
    bool sizeMatchesStatus;      // the body offered is the file's whole content
};

class DocumentCacheRefusals : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(DocumentCacheRefusals, LeaveTheCacheEmpty) {
    const RefusalCase& row = GetParam();
    platform::testsupport::TestFolder folder{"doccache"};
    ASSERT_FALSE(folder.path().empty());
    const std::string path = folder / "file.txt";
    const std::string body(row.bodySize, 'x');
    WriteFile(path, body);
    DocumentCache cache(row.settleSeconds);
    cache.Offer(path.c_str(), StatOf(path), row.sizeMatchesStatus ? body : body.substr(1));
    DocumentCache::Found found;
    EXPECT_FALSE(cache.Find(path.c_str(), found));
    EXPECT_EQ(cache.Size(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, DocumentCacheRefusals,
    ::testing::Values(
        RefusalCase{"LargerThanTheLimit", DocumentCache::kMaxDocumentBytes + 1, 0, true},
        // Just written: an edit in the same clock tick would leave its times as they are.
        RefusalCase{"NotSettled", 100, DocumentCache::kDefaultSettleSeconds, true},
        RefusalCase{"BodyShorterThanTheFile", 100, 0, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DocumentCacheLimits, AFolderIsNeverTakenIn) {
    platform::testsupport::TestFolder folder{"doccache"};
    ASSERT_FALSE(folder.path().empty());
    DocumentCache cache(0);
    cache.Offer(folder.path().c_str(), StatOf(folder.path()), "");
    EXPECT_EQ(cache.Size(), 0u);
}

TEST(DocumentCacheLimits, HoldsAtMostItsEntries) {
    platform::testsupport::TestFolder folder{"doccache"};
    ASSERT_FALSE(folder.path().empty());
    DocumentCache cache(0, /*maxEntries=*/32);
    for (int i = 0; i < 200; ++i) {
        const std::string path = folder / ("f" + std::to_string(i));
        WriteFile(path, "body " + std::to_string(i));
        cache.Offer(path.c_str(), StatOf(path), "body " + std::to_string(i));
    }
    EXPECT_GT(cache.Size(), 0u);
    EXPECT_LE(cache.Size(), 32u);
    // What is still there is still right.
    int found = 0;
    for (int i = 0; i < 200; ++i) {
        const std::string path = folder / ("f" + std::to_string(i));
        DocumentCache::Found hit;
        if (!cache.Find(path.c_str(), hit)) continue;
        ++found;
        EXPECT_EQ(hit.body, "body " + std::to_string(i));
    }
    EXPECT_EQ(static_cast<std::size_t>(found), cache.Size());
}

}  // namespace
}  // namespace sorvane
