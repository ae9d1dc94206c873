// Checks of a password against a stored hash that passed lately, remembered for a short
// time so that a client sending its credentials with every request does not cost a full
// hash for each.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace cfgmate {

// What is kept of a check is a keyed hash (HMAC-SHA-256 under a secret drawn when the
// process first needs it) of the stored hash and the password: never the password, and
// nothing that another process could test a guess against. A stored hash that changes
// matches none of its old entries. Safe for many threads at once.
class VerifiedPasswords {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    static constexpr std::chrono::seconds kLifetime{60};
    static constexpr std::size_t kCapacity = 4096;

    explicit VerifiedPasswords(Clock clock = &std::chrono::steady_clock::now,
                               std::chrono::steady_clock::duration lifetime = kLifetime,
                               std::size_t capacity = kCapacity);

    // True when password was found to match stored less than the lifetime ago.
    bool Contains(std::string_view stored, std::string_view password);
    // Notes a check that passed; the oldest note goes when the table is full.
    void Remember(std::string_view stored, std::string_view password);

    // The one table of the process.
    static VerifiedPasswords& Process();

private:
    std::string Tag(std::string_view stored, std::string_view password) const;

    struct Note {
        std::chrono::steady_clock::time_point until;
        std::list<std::string>::iterator age;
    };
    Clock clock;
    std::chrono::steady_clock::duration lifetime;
    std::size_t capacity;
    unsigned char secret[32];
    bool haveSecret = false;
    std::mutex lock;
    std::unordered_map<std::string, Note> notes;
    std::list<std::string> oldestFirst;
};

}  // namespace cfgmate
