// The message queue between the Control Center and the server: one named shared-memory
// block with a one-way queue per role, its events and mutexes, and the change messages
// by which each attached process keeps its cache current.
#pragma once

#include "cfgmate/cfgmate.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace cfgmate {

// Broadcasts a change message (RM_KEY_ADDED, RM_VALUE_SET, ...) with a backslash path
// as its text payload: to the other process and to this one. RM_OK also when the other
// process is not running. A path longer than 255 characters is not sent at all
// (RM_ERR_NAME_TOO_LONG): cut, it would name another key.
std::int32_t BroadcastChange(std::uint32_t id, std::string_view path);
// Broadcasts a notification with an integer payload (RM_DT_PROPS_CHG with the tree, ...).
std::int32_t BroadcastNotice(std::uint32_t id, std::int32_t value);

}  // namespace cfgmate

#include "cfgmate/QueueLayout.h"

namespace cfgmate {

// ---- Queue machinery used by the session ---------------------------------------------

// Sets up the queue for role and starts the watcher thread. peerFound tells whether
// the other role's event and mutex were open at set-up. RM_OK or RM_ERR_QUEUE_INIT.
std::int32_t SetupQueue(int role, std::uint32_t ignoreMask, RMCallback callback,
                        bool& peerFound);
// Posts RM_QUEUE_STOP to the own queue, waits for the watcher (1000 ms, then stops it),
// tells the other process RM_PEER_CLOSED and closes every handle.
void TeardownQueue();
// True when SetupQueue found the other process's objects.
bool PeerFoundAtSetup();

// One message to the other process only (with the full-queue retries).
std::int32_t SendToPeer(const ControlMessage& message, bool isInteger);
// The same for the last words of a detaching process: gives up (RM_ERR_QUEUE_FULL)
// after a second of a full queue whose receiver still lives.
std::int32_t SendBeforeDetach(const ControlMessage& message, bool isInteger);
// One message to this process's own queue (with the full-queue retries).
std::int32_t PostToOwn(const ControlMessage& message, bool isInteger);

// Drops the handles of the other process's event and mutex (RM_PEER_CLOSED).
void ForgetPeer();

// Applies one change message to this process's cache (on the watcher thread).
void ApplyChangeMessage(std::uint32_t id, std::string_view path);

// ---- Pure parts of the ring, for tests ------------------------------------------------

// Where the next record goes given the queue's head and tail: RM_OK with position,
// or RM_ERR_QUEUE_FULL.
std::int32_t FindRecordPlace(const queue::QueuePlace& place, std::int32_t head,
                             std::int32_t tail, std::int32_t& position);
// Checks a queue of the block before it is used: head and tail inside the record area
// on slot boundaries, a chain from head to tail without cycle, every record of a known
// kind and every text ended within 255 characters. False with the fault described.
bool CheckQueue(const unsigned char* block, const queue::QueuePlace& place,
                std::string& fault);

}  // namespace cfgmate
