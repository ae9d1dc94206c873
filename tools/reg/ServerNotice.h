// Whether a running server has read what pelorin-reg just wrote to its home's store.
#pragma once

#include <chrono>
#include <string>

namespace regtool {

// Waits at most `limit` for the home's running server to report (in run/config-seen)
// that it looked at the store after now. Returns the line to tell the user, or nothing
// when no server of the home is running.
std::string AwaitServerReading(std::chrono::milliseconds limit = std::chrono::seconds(3));

}  // namespace regtool
