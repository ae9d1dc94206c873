// The table of password checks that passed lately, by keyed hash.
#include "cfgmate/VerifiedPasswords.h"

#include <nettle/hmac.h>
#include <sys/random.h>

#include <cerrno>

namespace cfgmate {

// getrandom may deliver fewer bytes than asked for, so the loop requests the rest and repeats a
// call that a signal interrupted. haveSecret turns true only when the key is complete.
VerifiedPasswords::VerifiedPasswords(Clock clock, std::chrono::steady_clock::duration lifetime,
                                     std::size_t capacity)
    : clock(std::move(clock)), lifetime(lifetime), capacity(capacity) {
    std::size_t got = 0;
    while (got < sizeof secret) {
        const ssize_t n = ::getrandom(secret + got, sizeof secret - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;   // no secret: nothing is ever remembered
        got += static_cast<std::size_t>(n);
    }
    haveSecret = true;
}

// The tag serves as the table's key, so the password itself is not kept in it. A changed stored
// hash gives another tag, and older notes stop matching.
std::string VerifiedPasswords::Tag(std::string_view stored, std::string_view password) const {
    hmac_sha256_ctx context;
    hmac_sha256_set_key(&context, sizeof secret, secret);
    // The stored hash never holds a NUL, so the two parts cannot be shifted into each other.
    hmac_sha256_update(&context, stored.size(), reinterpret_cast<const std::uint8_t*>(stored.data()));
    const std::uint8_t separator = 0;
    hmac_sha256_update(&context, 1, &separator);
    hmac_sha256_update(&context, password.size(), reinterpret_cast<const std::uint8_t*>(password.data()));
    std::string tag(SHA256_DIGEST_SIZE, '\0');
    hmac_sha256_digest(&context, SHA256_DIGEST_SIZE, reinterpret_cast<std::uint8_t*>(tag.data()));
    return tag;
}

bool VerifiedPasswords::Contains(std::string_view stored, std::string_view password) {
    if (!haveSecret || stored.empty()) return false;
    // Computed before the lock is taken, so that hashing does not hold up other threads.
    const std::string tag = Tag(stored, password);
    const std::lock_guard<std::mutex> guard(lock);
    const auto found = notes.find(tag);
    if (found == notes.end()) return false;
    if (clock() < found->second.until) return true;
    // The list entry goes first, because its iterator is kept in the note erased next.
    oldestFirst.erase(found->second.age);
    notes.erase(found);
    return false;
}

void VerifiedPasswords::Remember(std::string_view stored, std::string_view password) {
    if (!haveSecret || stored.empty() || capacity == 0) return;
    std::string tag = Tag(stored, password);
    const auto until = clock() + lifetime;
    const std::lock_guard<std::mutex> guard(lock);
    if (const auto found = notes.find(tag); found != notes.end()) {
        // Only the time is extended; the note keeps its place in the eviction order.
        found->second.until = until;
        return;
    }
    // A capacity of 0 was turned away above, so front() has an entry here.
    while (notes.size() >= capacity) {
        notes.erase(oldestFirst.front());
        oldestFirst.pop_front();
    }
    // The list gets a copy, since the map takes over tag itself.
    oldestFirst.push_back(tag);
    notes.emplace(std::move(tag), Note{until, std::prev(oldestFirst.end())});
}

VerifiedPasswords& VerifiedPasswords::Process() {
    static VerifiedPasswords table;
    return table;
}

}  // namespace cfgmate
