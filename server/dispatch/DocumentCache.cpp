// Small documents kept in memory.
#include "server/dispatch/DocumentCache.h"

#include <algorithm>
#include <ctime>

namespace sorvane {

namespace {

bool SameTime(const timespec& a, const timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

bool SameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           SameTime(a.st_mtim, b.st_mtim) && SameTime(a.st_ctim, b.st_ctim) &&
           a.st_mode == b.st_mode && a.st_uid == b.st_uid && a.st_gid == b.st_gid;
}

// True when both of the file's times lie at least `seconds` before now.
bool Settled(const struct stat& status, int seconds) {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    const timespec& latest = std::max(status.st_mtim, status.st_ctim, [](const timespec& a, const timespec& b) {
        return a.tv_sec != b.tv_sec ? a.tv_sec < b.tv_sec : a.tv_nsec < b.tv_nsec;
    });
    if (latest.tv_sec > now.tv_sec) return false;
    const time_t age = now.tv_sec - latest.tv_sec - (now.tv_nsec < latest.tv_nsec ? 1 : 0);
    return age >= seconds;
}

}  // namespace

DocumentCache::DocumentCache(int settleSeconds, std::size_t maxEntries)
    : settleSeconds(settleSeconds), maxPerShard(std::max<std::size_t>(1, maxEntries / kShards)) {}

DocumentCache::Shard& DocumentCache::ShardOf(std::string_view path) {
    return shards[Hash{}(path) % kShards];
}

bool DocumentCache::Find(const char* path, Found& found) {
    const std::string_view key(path);
    Shard& shard = ShardOf(key);
    Entry entry;
    {
        std::lock_guard<std::mutex> held(shard.lock);
        const auto it = shard.entries.find(key);
        if (it == shard.entries.end()) return false;
        entry = it->second;
    }
    struct stat now{};
    if (::stat(path, &now) == 0 && SameFile(now, entry.status)) {
        found.body = std::move(entry.body);
        found.status = now;
        return true;
    }
    std::lock_guard<std::mutex> held(shard.lock);
    const auto it = shard.entries.find(key);
    if (it != shard.entries.end() && it->second.body == entry.body) shard.entries.erase(it);
    return false;
}

void DocumentCache::Offer(const char* path, const struct stat& status, std::string_view body) {
    if (!S_ISREG(status.st_mode) || status.st_size < 0 ||
        static_cast<std::size_t>(status.st_size) != body.size() || body.size() > kMaxDocumentBytes ||
        !Settled(status, settleSeconds)) {
        return;
    }
    const std::string_view key(path);
    Shard& shard = ShardOf(key);
    auto made = std::make_shared<const std::string>(body);
    std::lock_guard<std::mutex> held(shard.lock);
    const auto it = shard.entries.find(key);
    if (it != shard.entries.end()) {
        it->second = Entry{std::move(made), status};
        return;
    }
    // A full shard gives up one entry, whichever comes first: what is asked for again
    // comes back at its next request.
    if (shard.entries.size() >= maxPerShard) shard.entries.erase(shard.entries.begin());
    shard.entries.emplace(std::string(key), Entry{std::move(made), status});
}

std::size_t DocumentCache::Size() const {
    std::size_t size = 0;
    for (const Shard& shard : shards) {
        std::lock_guard<std::mutex> held(shard.lock);
        size += shard.entries.size();
    }
    return size;
}

void DocumentCache::Clear() {
    for (Shard& shard : shards) {
        std::lock_guard<std::mutex> held(shard.lock);
        shard.entries.clear();
    }
}

DocumentCache& ServerDocuments() {
    static DocumentCache documents;
    return documents;
}

}  // namespace sorvane
