// The running server's word that it has read the store: the time of its last look, in
// run/config-seen, which it holds with a shared lock while it runs.
#include "tools/reg/ServerNotice.h"

#include "platform/Home.h"
#include "platform/UniqueFd.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <thread>

namespace regtool {
namespace {

long long RealTimeNs() {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

long long LastLook(int file) {
    char text[32] = {};
    const ssize_t got = ::pread(file, text, sizeof text - 1, 0);
    return got > 0 ? std::strtoll(text, nullptr, 10) : 0;
}

}  // namespace

std::string AwaitServerReading(std::chrono::milliseconds limit) {
    const long long written = RealTimeNs();
    platform::UniqueFd seen(::open((platform::HomeDir() + "/run/config-seen").c_str(), O_RDONLY | O_CLOEXEC));
    if (!seen) return {};
    // A lock that can be had: nobody watches the store.
    if (::flock(seen.get(), LOCK_EX | LOCK_NB) == 0) return {};
    if (errno != EWOULDBLOCK) return {};
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (LastLook(seen.get()) >= written) return "pelorin-reg: the running server has read the change";
        if (std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return "pelorin-reg: the running server has not read the change within " +
           std::to_string(limit.count() / 1000) + " s; it reads it when it starts again";
}

}  // namespace regtool
