// The server's watch on the configuration store: a change that another process wrote
// without a change message (pelorin-reg, a second tool) reaches the server's cache, and
// the server is told of it as of a Control Center's change.
#pragma once

#include <string>

namespace cfgmate {

// The file by which a running server says how far it has read the store: "run/config-seen"
// in the home. The server holds a shared lock on it while it watches; after each look at
// the store it writes there the CLOCK_REALTIME nanoseconds (20 digits) at which it looked:
// every change committed before then is in its cache.
std::string ConfigSeenPath();

// Starts the watch (the server's session only): every 200 ms the store is asked whether
// another process committed to it; then the cache is loaded again and RM_SRV_PROPS_CHG
// (the server key's values changed) and RM_DT_PROPS_CHG (a tree's values) are posted to
// the server's own queue. Returns RM_OK, or RM_ERR_SYSTEM when the thread cannot start.
int StartHiveWatch();
// Stops the watch and waits for its thread.
void StopHiveWatch();

}  // namespace cfgmate
