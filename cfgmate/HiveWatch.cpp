// The server's watch on the configuration store for changes written by other processes.
#include "cfgmate/HiveWatch.h"

#include "cfgmate/ConfigAccess.h"
#include "cfgmate/ConfigCache.h"
#include "cfgmate/MessageQueue.h"
#include "platform/Home.h"
#include "platform/UniqueFd.h"
#include "platform/registry/Registry.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace cfgmate {
namespace {

constexpr auto kPollInterval = std::chrono::milliseconds(200);
// A Control Center's change comes with its change messages, which reach the cache within
// moments of the commit: the store is read that much later, so that only what nobody
// announced differs from the cache and is told to the server.
constexpr auto kAnnouncedGrace = std::chrono::milliseconds(100);

// The key's own values, as a set (a value added by a change message goes to the front of
// the cache's list), leaving out the statuses that the server writes itself.
bool SameValues(const CacheKey* a, const CacheKey* b) {
    if (!a || !b) return a == b;
    auto counted = [](const CacheKey* key) {
        std::size_t count = 0;
        for (const auto& value : key->values) count += NamesEqual(value->name, "TreeStatus") ? 0 : 1;
        return count;
    };
    if (counted(a) != counted(b)) return false;
    for (const auto& x : a->values) {
        if (NamesEqual(x->name, "TreeStatus")) continue;
        const CacheValue* y = b->FindValue(x->name);
        if (!y || x->type != y->type || x->hasData != y->hasData || x->data != y->data) return false;
    }
    return true;
}

struct Watch {
    std::mutex lock;
    std::condition_variable wake;
    bool stopping = false;
    std::thread thread;
    platform::UniqueFd seen;   // run/config-seen, held with a shared lock
};

Watch& TheWatch() {
    static Watch watch;
    return watch;
}

long long RealTimeNs() {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

// Says that the cache holds every change committed before `asked`.
void NoteReading(int seen, long long asked) {
    if (seen < 0) return;
    char text[32];
    const int length = std::snprintf(text, sizeof text, "%020lld\n", asked);
    (void)::pwrite(seen, text, static_cast<std::size_t>(length), 0);
}

// Loads the whole store afresh and puts it in the cache's place; tells the server what
// it needs to read again. False when the store could not be read.
bool Reload() {
    ConfigCache& cache = TheConfigCache();
    CacheKey fresh;
    {
        CacheReader reader;
        fresh.name = reader.Root().name;
    }
    if (LoadCacheSubtree(fresh, "") != RM_OK) return false;

    std::vector<std::int32_t> changedTrees;
    bool serverChanged = false;
    {
        CacheWriteLock write(cache.Lock());
        CacheKey& root = cache.Root();
        serverChanged = !SameValues(root.FindChild("Server"), fresh.FindChild("Server"));
        const CacheKey* oldTrees = root.FindChild("DocumentTrees");
        const CacheKey* newTrees = fresh.FindChild("DocumentTrees");
        if (newTrees) {
            for (const auto& tree : newTrees->children) {
                const CacheKey* before = oldTrees ? oldTrees->FindChild(tree->name) : nullptr;
                if (before && !SameValues(before, tree.get())) {
                    changedTrees.push_back(static_cast<std::int32_t>(std::atoi(tree->name.c_str())));
                }
            }
        }
        root.ClearChildren();
        while (!fresh.children.empty()) root.AddChildBack(fresh.RemoveChild(fresh.children.front().get()));
        root.values = std::move(fresh.values);
    }
    if (serverChanged) {
        ControlMessage message{};
        message.id = RM_SRV_PROPS_CHG;
        PostToOwn(message, true);
    }
    for (const std::int32_t tree : changedTrees) {
        if (tree <= 0) continue;
        ControlMessage message{};
        message.id = RM_DT_PROPS_CHG;
        message.payload.integer = tree;
        PostToOwn(message, true);
    }
    return true;
}

void RunWatch(std::uint64_t last) {
    Watch& watch = TheWatch();
    std::unique_lock guard(watch.lock);
    while (!watch.wake.wait_for(guard, kPollInterval, [&] { return watch.stopping; })) {
        guard.unlock();
        const long long asked = RealTimeNs();
        std::uint64_t now = last;
        HKEY root = RootConfigKey();
        bool current = root && platform::reg::RegQueryChangeCount(root, &now) == platform::ERROR_SUCCESS;
        if (current && now != last) {
            guard.lock();
            const bool stopping = watch.wake.wait_for(guard, kAnnouncedGrace, [&] { return watch.stopping; });
            guard.unlock();
            if (stopping) break;
            try {
                current = Reload();
            } catch (...) {
                current = false;   // out of memory: tried again at the next round
            }
            if (current) last = now;
        }
        if (current) NoteReading(watch.seen.get(), asked);
        guard.lock();
    }
}

}  // namespace

std::string ConfigSeenPath() { return platform::HomeDir() + "/run/config-seen"; }

int StartHiveWatch() {
    Watch& watch = TheWatch();
    std::uint64_t first = 0;
    HKEY root = RootConfigKey();
    if (!root || platform::reg::RegQueryChangeCount(root, &first) != platform::ERROR_SUCCESS) return RM_ERR_SYSTEM;
    platform::UniqueFd seen(::open(ConfigSeenPath().c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0660));
    if (seen && ::flock(seen.get(), LOCK_SH) != 0) seen.reset();
    {
        std::lock_guard guard(watch.lock);
        watch.stopping = false;
        watch.seen = std::move(seen);
    }
    try {
        watch.thread = std::thread(RunWatch, first);
    } catch (...) {
        watch.seen.reset();
        return RM_ERR_SYSTEM;
    }
    return RM_OK;
}

void StopHiveWatch() {
    Watch& watch = TheWatch();
    {
        std::lock_guard guard(watch.lock);
        watch.stopping = true;
    }
    watch.wake.notify_all();
    if (watch.thread.joinable()) watch.thread.join();
    watch.seen.reset();
}

}  // namespace cfgmate
