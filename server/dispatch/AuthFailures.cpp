// Failed Basic checks per client address and minute.
#include "server/dispatch/AuthFailures.h"

#include "cfgmate/cfgmate.h"

namespace sorvane {

// Counts failures per address in a minute that starts at the first one, under one mutex. Exhausted
// tests the count and drops a window that is over; Note opens, restarts and counts up windows.
bool AuthFailures::Exhausted(std::uint32_t address, std::int32_t limit, Clock::time_point now) {
    if (limit <= 0) return false;
    const std::lock_guard<std::mutex> guard(lock);
    const auto found = windows.find(address);
    if (found == windows.end()) return false;
    if (now - found->second.start >= kWindow) {
        windows.erase(found);
        return false;
    }
    // With limit 20, the 20th failure makes this true until 60 seconds after the first.
    return found->second.failures >= limit;
}

void AuthFailures::Note(std::uint32_t address, Clock::time_point now) {
    const std::lock_guard<std::mutex> guard(lock);
    auto found = windows.find(address);
    if (found != windows.end() && now - found->second.start >= kWindow) {
        found->second = Window{now, 0};
    }
    if (found == windows.end()) {
        if (windows.size() >= kMaxAddresses) {
            std::erase_if(windows, [&](const auto& entry) { return now - entry.second.start >= kWindow; });
            if (windows.size() >= kMaxAddresses) windows.clear();
        }
        found = windows.emplace(address, Window{now, 0}).first;
    }
    // Stops at INT32_MAX, because signed overflow is undefined.
    if (found->second.failures < INT32_MAX) ++found->second.failures;
}

AuthFailures& TheAuthFailures() {
    static AuthFailures table;
    return table;
}

std::int32_t MaxAuthFailures() {
    std::int32_t value = 0;
    // A stored 0 is returned as it is and turns the limit off; the default replaces only a failed
    // read.
    return RMGetServerSetting("MaxAuthFailures", &value) == RM_OK ? value : kDefaultMaxAuthFailures;
}

}  // namespace sorvane
