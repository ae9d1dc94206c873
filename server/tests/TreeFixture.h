// A tree list on stand-in registry calls: trees kept in a map, reported statuses recorded.
#pragma once

#include "server/net/TreeRuntime.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <mutex>
#include <utility>
#include <vector>

namespace sorvane::testing {

// A port nobody uses right now, below the ephemeral range (the kernel hands ports of
// that range to the outgoing connections of every test running beside this one, and a
// port in use that way cannot be bound for listening).
inline int FreePort() {
    static std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<int> pick(20000, 32000);
    for (;;) {
        int port = pick(random);
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int on = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_ANY);
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        ::close(fd);
        if (free) return port;
    }
}

// A free port other than `other`.
inline int FreePortBesides(int other) {
    int port = FreePort();
    while (port == other) port = FreePort();
    return port;
}

// True when a TCP connection to 127.0.0.1:port is accepted by the kernel.
inline bool Connects(int port, const char* address = "127.0.0.1") {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_addr.s_addr = ::inet_addr(address);
    peer.sin_port = htons(static_cast<std::uint16_t>(port));
    bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof peer) == 0;
    ::close(fd);
    return connected;
}

inline TreeAdminProps MakeTree(int id, const char* hostIP, int port, int maxConnections = 16) {
    TreeAdminProps props;
    std::memset(&props, 0, sizeof props);
    std::snprintf(props.serverHost, sizeof props.serverHost, "tree%d.example.test", id);
    std::snprintf(props.hostIP, sizeof props.hostIP, "%s", hostIP);
    std::snprintf(props.treeName, sizeof props.treeName, "Tree %d", id);
    props.port = port;
    props.maxConnections = maxConnections;
    props.autoStart = RM_STATUS_RUNNING;
    props.treeNumber = id;
    return props;
}

// The registry as far as the tree list sees it.
struct FakeRegistry {
    std::mutex lock;
    std::map<int, TreeAdminProps> trees;
    std::vector<std::pair<int, int>> reports;   // (tree, status) in order

    TreeHooks Hooks() {
        TreeHooks hooks;
        hooks.getTreeAdminProps = [this](std::int32_t id, TreeAdminProps* props) {
            std::lock_guard guard(lock);
            auto found = trees.find(id);
            if (found == trees.end()) return static_cast<std::int32_t>(RM_ERR_PATH_NOT_FOUND);
            *props = found->second;
            return static_cast<std::int32_t>(RM_OK);
        };
        hooks.setServerStatus = [this](std::int32_t id, std::int32_t status) {
            std::lock_guard guard(lock);
            reports.emplace_back(id, status);
            return static_cast<std::int32_t>(RM_OK);
        };
        return hooks;
    }
    int LastReport(int tree) {
        std::lock_guard guard(lock);
        for (auto it = reports.rbegin(); it != reports.rend(); ++it) {
            if (it->first == tree) return it->second;
        }
        return 0;
    }
    std::vector<int> ReportsOf(int tree) {
        std::lock_guard guard(lock);
        std::vector<int> statuses;
        for (auto& [id, status] : reports) {
            if (id == tree) statuses.push_back(status);
        }
        return statuses;
    }
};

}  // namespace sorvane::testing
