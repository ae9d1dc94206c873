// Small documents kept in memory.
#include "server/dispatch/DocumentCache.h"

#include <algorithm>
#include <array>
#include <atomic>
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

// The documents one thread found last, each with the cache it came from. An entry
// holds its body alive after the cache has let it go, until the thread replaces it.
struct Memo {
    static constexpr std::size_t kEntries = 4;
    struct Recent {
        std::uint64_t cache = 0;
        std::string path;
        std::shared_ptr<const void> stored;   // a DocumentCache::Stored
    };
    std::array<Recent, kEntries> recent;
    std::size_t next = 0;   // the entry replaced next
};

thread_local Memo memo;

std::atomic<std::uint64_t> nextCacheId{0};

}  // namespace

DocumentCache::DocumentCache(int settleSeconds, std::size_t maxEntries)
    : id(++nextCacheId), settleSeconds(settleSeconds),
      maxPerShard(std::max<std::size_t>(1, maxEntries / kShards)) {}

DocumentCache::Shard& DocumentCache::ShardOf(std::string_view path) {
    return shards[Hash{}(path) % kShards];
}

std::shared_ptr<const DocumentCache::Stored> DocumentCache::Shared(std::string_view path) {
    Shard& shard = ShardOf(path);
    std::lock_guard<std::mutex> held(shard.lock);
    const auto it = shard.entries.find(path);
    return it == shard.entries.end() ? nullptr : it->second;
}

void DocumentCache::Drop(std::string_view path, const Stored* stored) {
    for (Memo::Recent& recent : memo.recent) {
        if (recent.cache == id && recent.path == path) recent = Memo::Recent{};
    }
    Shard& shard = ShardOf(path);
    std::lock_guard<std::mutex> held(shard.lock);
    const auto it = shard.entries.find(path);
    if (it != shard.entries.end() && it->second.get() == stored) shard.entries.erase(it);
}

bool DocumentCache::Find(const char* path, Found& found) {
    const std::string_view key(path);
    Memo::Recent* recent = nullptr;
    for (Memo::Recent& entry : memo.recent) {
        if (entry.cache == id && entry.path == key) {
            recent = &entry;
            break;
        }
    }
    std::shared_ptr<const Stored> shared;
    if (recent == nullptr) {
        shared = Shared(key);
        if (!shared) return false;
    }
    struct stat now{};
    const bool exists = ::stat(path, &now) == 0;
    const Stored* stored = recent != nullptr ? static_cast<const Stored*>(recent->stored.get()) : nullptr;
    if (stored != nullptr && !(exists && SameFile(now, stored->status))) {
        // Out of date here; another worker may have read the file again since. (Held
        // until the end, so that the comparison below is with a live entry.)
        const std::shared_ptr<const void> outdated = std::move(recent->stored);
        *recent = Memo::Recent{};
        recent = nullptr;
        shared = Shared(key);
        if (!shared) return false;
        if (shared.get() == stored) {
            Drop(key, stored);
            return false;
        }
    }
    if (recent == nullptr) {
        if (!exists || !SameFile(now, shared->status)) {
            Drop(key, shared.get());
            return false;
        }
        Memo::Recent& slot = memo.recent[memo.next];
        memo.next = (memo.next + 1) % Memo::kEntries;
        slot.cache = id;
        slot.path.assign(key);
        slot.stored = shared;
        stored = shared.get();
    }
    found.body.assign(stored->body);
    found.status = now;
    return true;
}

void DocumentCache::Offer(const char* path, const struct stat& status, std::string_view body) {
    if (!S_ISREG(status.st_mode) || status.st_size < 0 ||
        static_cast<std::size_t>(status.st_size) != body.size() || body.size() > kMaxDocumentBytes ||
        !Settled(status, settleSeconds)) {
        return;
    }
    const std::string_view key(path);
    Shard& shard = ShardOf(key);
    auto made = std::make_shared<const Stored>(Stored{std::string(body), status});
    std::lock_guard<std::mutex> held(shard.lock);
    const auto it = shard.entries.find(key);
    if (it != shard.entries.end()) {
        it->second = std::move(made);
        return;
    }
    // A full shard gives up one entry, whichever comes first: what is asked for again
    // comes back at its next request.
    if (shard.entries.size() >= maxPerShard) shard.entries.erase(shard.entries.begin());
    shard.entries.emplace(std::string(key), std::move(made));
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
