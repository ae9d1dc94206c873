// Readers on many threads while the watcher applies changes: every reader sees each
// change before or after, never half of it.
#include "cfgmate/CacheLock.h"
#include "cfgmate/ConfigCache.h"
#include "cfgmate/tests/CfgmateTestSupport.h"

#include <atomic>
#include <thread>

namespace cfgmate {
namespace {

using namespace testing;

constexpr int ReaderThreads = 8;

// Stops and joins the reader threads however the test body ends.
struct Readers {
    std::atomic<bool>& done;
    std::vector<std::thread>& threads;
    ~Readers() {
        done = true;
        for (auto& t : threads) {
            if (t.joinable()) t.join();
        }
    }
};

TEST(CacheLockConcurrency, WriterHasTheDataAlone) {
    CacheLock lock;
    long first = 0, second = 0;   // guarded by lock; a writer keeps them equal
    std::atomic<bool> done{false};
    std::atomic<long> torn{0}, reads{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < ReaderThreads; ++t) {
        readers.emplace_back([&] {
            while (!done) {
                CacheReadLock read(lock);
                {
                    CacheReadLock again(lock);   // re-entry on the same thread
                    if (first != second) ++torn;
                }
                ++reads;
            }
        });
    }
    for (int i = 0; i < 2000; ++i) {
        CacheWriteLock write(lock);
        ++first;
        std::this_thread::yield();
        ++second;
        CacheReadLock inside(lock);   // the writer may read what it holds
    }
    // Writers waiting hold new readers back, but readers always get in again after.
    while (reads < 1000) std::this_thread::yield();
    done = true;
    for (auto& t : readers) t.join();
    EXPECT_EQ(torn.load(), 0);
    EXPECT_EQ(first, 2000);
    EXPECT_EQ(second, 2000);
}

class CacheUnderChange : public ConfigHome {};

TEST_F(CacheUnderChange, ReadersSeeWholeValuesWhileTheWatcherApplies) {
    WriteTree(1, "alpha");
    CreateKey("Parameters\\DocumentTrees\\1\\/\\a\\b\\c\\<Permissions>");
    CallbackRecorder::Instance().Reset(true);
    ASSERT_EQ(Attach(), RM_OK);

    const std::string names[2] = {"alpha", std::string(200, 'z')};
    std::atomic<bool> done{false};
    std::atomic<long> bad{0}, lookups{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < ReaderThreads; ++t) {
        readers.emplace_back([&, t] {
            while (!done) {
                if (t % 2 == 0) {
                    TreeDataProps props{};
                    if (RMGetTreeDataProps(1, &props) != RM_OK) ++bad;
                    if (props.treeName != names[0] && props.treeName != names[1]) ++bad;
                } else {
                    CacheReader reader;
                    const CacheKey* key = reader.Find("Parameters/DocumentTrees/1///a/b/c/<Permissions>", '/');
                    if (!key) ++bad;
                    // The sibling list changes under trees that come and go.
                    const CacheKey* other = reader.Find("Parameters\\DocumentTrees\\2");
                    if (other && other->name != "2") ++bad;
                }
                ++lookups;
            }
        });
    }
    Readers stopReaders{done, readers};
    TreeProps props{};
    ASSERT_EQ(RMGetTreeProps(1, &props), RM_OK);
    for (int i = 0; i < 40; ++i) {
        CopyField(props.treeName, names[(i + 1) % 2]);
        ASSERT_EQ(RMSetTreeProps(1, &props), RM_OK);
        if (i % 10 == 0) {
            std::int32_t number = 0;
            ASSERT_EQ(RMCreateTree(&props, &number), RM_OK);
            ASSERT_TRUE(WaitUntil([&] {
                TreeDataProps created{};
                return RMGetTreeDataProps(number, &created) != RM_ERR_PATH_NOT_FOUND;
            }));
            ASSERT_EQ(RMDeleteTree(number), RM_OK);   // also before its "/" key is cached
        }
    }
    // Let the watcher catch up with the last change, then stop the readers.
    EXPECT_TRUE(WaitUntil([&] {
        TreeDataProps now{};
        RMGetTreeDataProps(1, &now);
        return now.treeName == names[0];
    }));
    done = true;
    for (auto& t : readers) t.join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_GT(lookups.load(), 0);
}

}  // namespace
}  // namespace cfgmate
