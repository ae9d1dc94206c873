// The trailer at the end of every named object's shared memory.
#include "platform/ipc/ObjectTrailer.h"

#include <cstring>
#include <unistd.h>

namespace platform::ipc {

namespace {

std::size_t PageSize() {
    static const std::size_t size = [] {
        const long page = ::sysconf(_SC_PAGESIZE);
        return page > 0 ? static_cast<std::size_t>(page) : std::size_t{4096};
    }();
    return size;
}

}  // namespace

std::size_t MappedSizeFor(std::size_t userSize) {
    const std::size_t page = PageSize();
    // With 4096-byte pages, 5000 user bytes give 8192 + 4096 = 12288; zero gives the trailer
    // alone.
    return (userSize + page - 1) / page * page + kTrailerSize;
}

void WriteTrailer(void* base, std::size_t mappedSize, std::size_t userSize,
                  const std::string& lockPath) {
    auto* trailer = reinterpret_cast<ObjectTrailer*>(static_cast<char*>(base) + mappedSize - kTrailerSize);
    trailer->userSize = userSize;
    // The strict comparison leaves room for a terminating NUL. A longer path writes neither field,
    // and pathLength keeps the zero of the fresh mapping.
    if (lockPath.size() < sizeof trailer->lockPath) {
        std::memcpy(trailer->lockPath, lockPath.data(), lockPath.size());
        trailer->pathLength = static_cast<std::uint32_t>(lockPath.size());
    }
    trailer->magic = kTrailerMagic;
}

bool ReadTrailer(const void* trailerBytes, std::size_t mappedSize, ObjectTrailer& out) {
    if (mappedSize < kTrailerSize) return false;
    // The checks run on the copy, so later writes to the shared memory cannot change what was
    // checked. out is overwritten even when the result is false.
    std::memcpy(&out, trailerBytes, sizeof out);
    if (out.magic != kTrailerMagic) return false;
    // The subtraction cannot wrap, because sizes below kTrailerSize were refused above.
    if (out.userSize > mappedSize - kTrailerSize) return false;
    if (out.pathLength >= sizeof out.lockPath) return false;
    out.lockPath[out.pathLength] = '\0';
    return true;
}

std::string GuardPathFor(const std::string& lockPath) {
    static const std::string suffix = ".lock";
    // A bare ".lock" is refused too, having no stem; "/h/run/mutex.a.lock" gives
    // "/h/run/mutex.a.guard".
    if (lockPath.size() <= suffix.size() ||
        lockPath.compare(lockPath.size() - suffix.size(), suffix.size(), suffix) != 0)
        return {};
    return lockPath.substr(0, lockPath.size() - suffix.size()) + ".guard";
}

}  // namespace platform::ipc
