// Registry writes from the GUI thread without blocking it: each write also posts to this
// process's own queue, which only the GUI thread empties.
#pragma once

#include <cstdint>
#include <functional>

namespace cc {

// Runs call on a worker thread while this thread keeps serving its events (not the
// user's input); returns what call returned.
std::int32_t RunOffGuiThread(const std::function<std::int32_t()>& call);

}  // namespace cc
