// The instance's home directory and the names derived from it.
#include "platform/Home.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace platform {

std::string HomeDir() {
    const char* home = std::getenv("PELORIN_HOME");
    if (home && *home) return home;
    return "/var/lib/pelorin";
}

std::string InstanceId() {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::path path = fs::weakly_canonical(fs::absolute(HomeDir(), ec), ec);
    if (ec) path = fs::absolute(HomeDir()).lexically_normal();
    // FNV-1a over the path: short, stable across processes and builds.
    std::uint64_t hash = 1469598103934665603ull;
    for (unsigned char c : path.string()) {
        hash ^= c;
        hash *= 1099511628211ull;
    }
    static const char digits[] = "0123456789abcdef";
    std::string id(16, '0');
    for (int i = 15; i >= 0; --i, hash >>= 4) id[i] = digits[hash & 0xF];
    return id;
}

}  // namespace platform
