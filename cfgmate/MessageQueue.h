// The message queue between the Control Center and the server: one named shared-memory
// block with a one-way queue per role, its events and mutexes, and the change messages
// by which each attached process keeps its cache current.
#pragma once

#include "cfgmate/cfgmate.h"

#include <cstdint>
#include <string_view>

namespace cfgmate {

// Broadcasts a change message (RM_KEY_ADDED, RM_VALUE_SET, ...) with a backslash path
// as its text payload, cut to 255 characters: to the other process and to this one.
// RM_OK also when the other process is not running.
std::int32_t BroadcastChange(std::uint32_t id, std::string_view path);
// Broadcasts a notification with an integer payload (RM_DT_PROPS_CHG with the tree, ...).
std::int32_t BroadcastNotice(std::uint32_t id, std::int32_t value);

}  // namespace cfgmate
