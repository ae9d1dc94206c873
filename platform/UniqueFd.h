// Owner of a file descriptor.
#pragma once

#include <unistd.h>

#include <utility>

namespace platform {

class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd(fd) {}
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    UniqueFd(UniqueFd&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) reset(std::exchange(other.fd, -1));
        return *this;
    }
    ~UniqueFd() { reset(); }

    int get() const { return fd; }
    // Zero counts as open, since it is a valid descriptor; only negative values mean empty.
    explicit operator bool() const { return fd >= 0; }
    // The caller must now close the descriptor. ReplaceFileAtomically does so to see the error of
    // close(), which reset() drops.
    int release() { return std::exchange(fd, -1); }
    // newFd must differ from the descriptor held, which is closed first.
    void reset(int newFd = -1) {
        if (fd >= 0) ::close(fd);
        fd = newFd;
    }

private:
    int fd = -1;
};

}  // namespace platform
