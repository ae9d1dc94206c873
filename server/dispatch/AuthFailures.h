// The failed Basic checks of each client address within the current minute, so that an
// address guessing passwords gets only so many guesses a minute.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <unordered_map>

namespace sorvane {

// The default of the setting "MaxAuthFailures" (Parameters\Server, REG_DWORD): failed
// checks an address may have in one minute before its credentials are no longer tested
// until that minute is over. 0 sets no limit.
inline constexpr std::int32_t kDefaultMaxAuthFailures = 20;

class AuthFailures {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds kWindow{60};
    static constexpr std::size_t kMaxAddresses = 65536;

    // True when `address` (network byte order) had `limit` failed checks or more in the
    // minute that began with its first failure; limit 0 or less: never.
    bool Exhausted(std::uint32_t address, std::int32_t limit, Clock::time_point now);
    // Counts a failed check of `address`. When the table is full, the addresses whose
    // minute is over are forgotten first, then (under a flood) all.
    void Note(std::uint32_t address, Clock::time_point now);

private:
    struct Window {
        Clock::time_point start;
        std::int32_t failures = 0;
    };
    std::mutex lock;
    std::unordered_map<std::uint32_t, Window> windows;
};

// The table of the process.
AuthFailures& TheAuthFailures();

// The setting "MaxAuthFailures" as the registry holds it now, else its default.
std::int32_t MaxAuthFailures();

}  // namespace sorvane
