// Workers serving one document from the cache while it is replaced again and again: a
// body found always belongs to the status found with it.
#include "server/dispatch/DocumentCache.h"

#include "platform/UniqueFd.h"
#include "platform/testsupport/TestHome.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace sorvane {
namespace {

// The versions differ in size, so a body can be matched to the status it came with.
const std::string kVersions[] = {"first version\n", "the second version\n", "3rd\n"};

TEST(DocumentCacheConcurrency, BodiesMatchTheirStatusWhileTheFileIsReplaced) {
    platform::testsupport::TestFolder folder{"doccache-mt"};
    ASSERT_FALSE(folder.path().empty());
    const std::string path = folder / "page.html";
    std::ofstream(path) << kVersions[0];
    DocumentCache cache(0, 16);
    std::atomic<bool> stop{false};
    std::atomic<int> wrong{0};
    std::atomic<int> hits{0};
    std::atomic<int> looks{0};

    std::vector<std::thread> workers;
    for (int worker = 0; worker < 6; ++worker) {
        workers.emplace_back([&] {
            while (!stop) {
                DocumentCache::Found found;
                const bool hit = cache.Find(path.c_str(), found);
                ++looks;
                if (hit) {
                    ++hits;
                    const auto size = static_cast<std::size_t>(found.status.st_size);
                    bool known = false;
                    for (const std::string& version : kVersions) known |= version.size() == size && found.body == version;
                    if (!known) ++wrong;
                    continue;
                }
                // As the server does on a miss: open, look, read, offer.
                platform::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
                struct stat status{};
                if (!file || ::fstat(file.get(), &status) != 0) continue;
                std::string body(static_cast<std::size_t>(status.st_size), '\0');
                if (::pread(file.get(), body.data(), body.size(), 0) != status.st_size) continue;
                cache.Offer(path.c_str(), status, body);
            }
        });
    }
    // Every replacement waits for a few looks, so that the workers see each version.
    auto waitForLooks = [&](int count) {
        const int from = looks;
        while (looks - from < count) std::this_thread::yield();
    };
    for (int round = 0; round < 300; ++round) {
        waitForLooks(4);
        const std::string next = folder / "next.html";
        std::ofstream(next) << kVersions[round % 3];
        if (std::rename(next.c_str(), path.c_str()) != 0) {
            ADD_FAILURE() << "cannot replace " << path;
            break;
        }
    }
    // The file stays as it is now: one worker takes it in and the others find it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (hits == 0 && std::chrono::steady_clock::now() < deadline) waitForLooks(1);
    stop = true;
    for (auto& worker : workers) worker.join();
    EXPECT_EQ(wrong, 0);
    EXPECT_GT(hits, 0);
}

}  // namespace
}  // namespace sorvane
