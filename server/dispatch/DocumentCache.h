// Small documents kept in memory, so that a request for one costs a stat instead of an
// open, an fstat, a read and a close.
//
// An entry is served only while the path still names the very file it was read from,
// unchanged: the same device and inode, size, modification and change times to the
// nanosecond, mode and owner. Writing the file changes its times, replacing it changes
// the inode, chmod and chown change its change time, so every edit is seen at the next
// request. A file is taken in only once its times are settleSeconds in the past: an edit
// within the same clock tick as the read could otherwise leave the times as they were.
#pragma once

#include <sys/stat.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace sorvane {

class DocumentCache {
public:
    // A document this size fits in the response buffer beside its headers.
    static constexpr std::size_t kMaxDocumentBytes = 3072;
    static constexpr std::size_t kMaxEntries = 512;
    static constexpr int kDefaultSettleSeconds = 2;

    explicit DocumentCache(int settleSeconds = kDefaultSettleSeconds,
                           std::size_t maxEntries = kMaxEntries);
    DocumentCache(const DocumentCache&) = delete;
    DocumentCache& operator=(const DocumentCache&) = delete;

    struct Found {
        std::string body;
        struct stat status{};   // of the path, as stat(2) gives it now
    };

    // True, with a copy of the body and the file's status, when path has an entry and
    // still names the file it was read from, unchanged. An entry that no longer matches
    // is dropped. A path without an entry costs no system call. The documents a thread
    // found last are looked up in the thread's own memo first, without a lock, so that
    // workers on many cores serving one page do not take turns at one.
    bool Find(const char* path, Found& found);

    // Takes in the body of the regular file at path, read from a descriptor whose fstat
    // gave status, when it is small enough and has settled; otherwise does nothing.
    void Offer(const char* path, const struct stat& status, std::string_view body);

    std::size_t Size() const;
    void Clear();

private:
    struct Stored {
        std::string body;
        struct stat status{};
    };
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view key) const noexcept { return std::hash<std::string_view>{}(key); }
    };
    struct Shard {
        mutable std::mutex lock;
        std::unordered_map<std::string, std::shared_ptr<const Stored>, Hash, std::equal_to<>> entries;
    };
    static constexpr std::size_t kShards = 16;

    Shard& ShardOf(std::string_view path);
    std::shared_ptr<const Stored> Shared(std::string_view path);
    void Drop(std::string_view path, const Stored* stored);

    std::uint64_t id;          // tells this cache's entries in a thread's memo from others'
    int settleSeconds;
    std::size_t maxPerShard;
    std::array<Shard, kShards> shards;
};

// The server's documents, shared by every worker.
DocumentCache& ServerDocuments();

}  // namespace sorvane
