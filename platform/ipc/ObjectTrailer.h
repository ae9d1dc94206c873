// The last bytes of every named object's shared memory: how much of it is the user's and
// the lock file whose holders keep it alive, so that leftovers of dead processes can be
// found and removed even when nobody opens their name again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace platform::ipc {

struct ObjectTrailer {
    std::uint32_t magic;
    std::uint32_t pathLength;        // 0: the lock path did not fit; the object is never swept
    std::uint64_t userSize;          // bytes before the trailer that belong to the object
    char lockPath[4096 - 16];
};

inline constexpr std::uint32_t kTrailerMagic = 0x52544C50;   // "PLTR"
inline constexpr std::size_t kTrailerSize = sizeof(ObjectTrailer);
static_assert(kTrailerSize == 4096);

// Bytes to map for an object of userSize bytes: the user's bytes rounded up to whole
// pages, then the trailer.
std::size_t MappedSizeFor(std::size_t userSize);

// Fills the trailer at the end of a fresh mapping of mappedSize bytes.
void WriteTrailer(void* base, std::size_t mappedSize, std::size_t userSize,
                  const std::string& lockPath);

// The trailer of an existing object of mappedSize bytes, checked: false when the bytes
// are not a trailer of ours or the sizes do not agree.
bool ReadTrailer(const void* trailerBytes, std::size_t mappedSize, ObjectTrailer& out);

// The guard file that goes with a lock file ("x.lock" -> "x.guard"); empty when the path
// does not end in ".lock".
std::string GuardPathFor(const std::string& lockPath);

}  // namespace platform::ipc
