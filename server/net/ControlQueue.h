// The queue of control messages from the Control Center: filled on the registry
// manager's watcher thread, carried out by the listener thread, which its signal
// descriptor wakes.
#pragma once

#include "cfgmate/cfgmate.h"
#include "server/net/SyncQueue.h"

#include <memory>

namespace sorvane {

using ControlQueue = SyncQueue<std::unique_ptr<ControlMessage>>;

}  // namespace sorvane
