// The initial contents of an installation's root key, built as a KeyImage.
#pragma once

#include "tools/setup/HomeLayout.h"
#include "tools/setup/KeyImage.h"
#include "tools/setup/SetupOptions.h"

#include <cstdint>
#include <string>
#include <vector>

namespace setup {

// Status values of the server and of each tree.
inline constexpr std::uint32_t RM_STATUS_RUNNING = 0x80000;
inline constexpr std::uint32_t RM_STATUS_STOPPED = 0x100000;

// Longest string a record field holds (char[256] less the NUL), and HostIP's.
inline constexpr std::size_t kMaxStringLength = 255;
inline constexpr std::size_t kMaxHostIPLength = 15;

// One document tree as it goes into the registry.
struct TreeConfig {
    std::string address;        // HostIP
    int port = 0;
    std::string documentRoot;   // absolute
    std::string serverHost;
    std::string treeAdmin;
    std::string treeName;
};

struct InstallConfig {
    InstallKind kind = InstallKind::Application;
    HomeLayout layout;
    std::string imagePath;      // the server executable
    std::vector<TreeConfig> trees;
};

// "SYSTEM\CurrentControlSet\Services\Pelorin" or "SOFTWARE\Tarnvale\Pelorin".
std::string RootKeyPath(InstallKind kind);

// The URL alias that serves the listing icons, and the one that runs the sample scripts.
inline constexpr const char* kIconsAlias = "/icons";
inline constexpr const char* kCgiAlias = "/cgi-bin";

// The tree that setup makes when no --tree is given: 127.0.0.1:8080 on htdocs/.
TreeSpec DefaultTreeSpec(const HomeLayout& layout);

// Fills in the names of a tree: TreeAdmin webmaster@<host>, TreeName "Sample site" for
// the home's own htdocs/, else "Site on ADDRESS:PORT".
TreeConfig MakeTreeConfig(const TreeSpec& spec, const std::string& documentRoot,
                          const std::string& serverHost, const HomeLayout& layout);

// Every string that has to fit its record field; the first that does not is named in
// the returned text (empty when all fit).
std::string CheckFieldLimits(const InstallConfig& config);

// The root key with everything below it, in the order the registry manager itself
// would write it.
KeyImage BuildRootKey(const InstallConfig& config);

}  // namespace setup
