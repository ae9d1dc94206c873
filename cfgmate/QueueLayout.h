// The byte layout of the shared-memory block that carries both message queues.
#pragma once

#include <cstddef>
#include <cstdint>

namespace cfgmate::queue {

inline constexpr const char* SharedMemoryName = "RM_PELORIN_MESSAGE_QUEUE";
inline constexpr const char* ServerEventName = "RM_PELORIN_SERVER_QEVENT";
inline constexpr const char* ServerMutexName = "RM_PELORIN_SERVER_QMUTEX";
inline constexpr const char* GuiEventName = "RM_PELORIN_GUI_QEVENT";
inline constexpr const char* GuiMutexName = "RM_PELORIN_GUI_QMUTEX";

inline constexpr std::size_t BlockSize = 0x20000;

// A queue's header: spare (0), head and tail offsets from the block's start, 0 when
// the queue is empty.
struct QueueHeader {
    std::int32_t spare;
    std::int32_t head;
    std::int32_t tail;
};
static_assert(sizeof(QueueHeader) == 12);

// One record of a queue, always at a slot boundary counted from the area's start.
struct QueueRecord {
    std::int32_t announced;   // 1 once the receiver's watcher has called its callback
    std::int32_t kind;        // 1 integer payload, 0 text
    std::uint32_t id;
    char payload[256];        // an int32, or a NUL-terminated text of at most 255 characters
    std::int32_t next;        // offset of the next newer record, 0 for the newest
};
static_assert(sizeof(QueueRecord) == 272);
inline constexpr std::int32_t RecordSize = 272;
inline constexpr std::int32_t QueueCapacity = 240;

inline constexpr std::size_t AnnouncedOffset = 0;
inline constexpr std::size_t KindOffset = 4;
inline constexpr std::size_t IdOffset = 8;
inline constexpr std::size_t PayloadOffset = 12;
inline constexpr std::size_t NextOffset = 268;

// Where a role's queue lies in the block.
struct QueuePlace {
    std::int32_t header;   // offset of the QueueHeader
    std::int32_t first;    // first byte of the record area
    std::int32_t end;      // one past the record area
};

inline constexpr QueuePlace ServerQueue{0x00000, 0x0000C, 0x10000};
inline constexpr QueuePlace GuiQueue{0x10002, 0x1000E, 0x1FFFF};

inline constexpr QueuePlace PlaceOfRole(int role) { return role == 1 ? ServerQueue : GuiQueue; }

}  // namespace cfgmate::queue
