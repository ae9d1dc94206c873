// Serving one accepted connection: its request head is read and parsed, the request is
// answered, the input drained.
#pragma once

#include "cfgmate/cfgmate.h"
#include "server/conn/ConnectionTask.h"
#include "server/conn/RequestContext.h"

#include <cstdint>

namespace sorvane {

enum class ServeOutcome {
    Finished,   // answered (or ended because the client went away); the socket may close
    Aborted,    // the task's abort signal cut the connection: the worker should end
};

// Reads a tree's data settings (RMGetTreeDataProps in the server).
using TreeDataReader = std::int32_t (*)(std::int32_t tree, TreeDataProps* props);

// Serves one connection from start to clean-up with the worker's own context. Reads the
// tree's data settings, the request line and (unless a simple request) the headers, and
// answers; every wait is bounded by NetworkTimeOut and cut by the task's abort signal.
// The socket is switched to non-blocking; it is not closed, the task is not taken out of
// its tree's list and the connection is not counted (the worker does those). Never throws.
ServeOutcome ServeConnection(RequestContext& context, ConnectionTask& task);
ServeOutcome ServeConnection(RequestContext& context, ConnectionTask& task,
                             TreeDataReader readTreeData);

// The same with a context that belongs to the calling thread, made on its first use.
ServeOutcome ServeConnection(ConnectionTask& task);

// Frees the calling thread's context (a worker that ends). When no connection is being
// served any more, the memory the ended workers' contexts and buffers left free inside
// the allocator goes back to the system, so that the server shrinks after a busy spell.
void ReleaseWorkerContext();

}  // namespace sorvane
