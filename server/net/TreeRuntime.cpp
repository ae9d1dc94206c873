// Loading, opening, closing, stopping and re-reading document trees.
#include "server/net/TreeRuntime.h"

#include "messages/MessageIds.h"
#include "server/diagnostics/EventReporter.h"
#include "server/state/ServerState.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>

namespace sorvane {
namespace {

std::uint32_t AddressOf(const char* hostIP) {
    // inet_addr of the dotted text; an unreadable text gives INADDR_NONE as it does there.
    return ::inet_addr(hostIP);
}

// HostIP "0.0.0.0" ("All local hostnames"): the tree answers on every address.
bool IsEveryAddress(std::uint32_t address) { return address == ::htonl(INADDR_ANY); }

std::string AddressText(std::uint32_t address, std::int32_t port) {
    in_addr at{};
    at.s_addr = address;
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &at, text, sizeof text);
    return std::string(text) + ":" + std::to_string(port);
}

// Listening sockets per port: one per core the server may run on, at most 8. (A server
// confined to fewer cores than the machine has, by taskset or a cgroup's cpuset, counts
// only those: every shard more is a queue whose workers take turns on the same cores,
// and a connection waits in it for the others' turns.) On two cores one queue serves
// better than two: the kernel hashes each connection to a shard, and under load one
// shard's queue often held ten times the other's, so a connection waited behind a long
// queue while the other shard's workers found theirs nearly empty.
unsigned ShardCount() {
    const unsigned cores = UsableCoreCount();
    return cores <= 2 ? 1u : std::min(cores, 8u);
}

}  // namespace

unsigned UsableCoreCount() {
    unsigned cores = 0;
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
        cores = static_cast<unsigned>(CPU_COUNT(&allowed));
    }
    if (cores == 0) cores = std::thread::hardware_concurrency();
    return std::max(cores, 1u);
}

std::shared_ptr<const AcceptRoutes> ListenSocket::Routes(std::uint64_t& seen) const {
    std::lock_guard guard(routesLock);
    seen = generation.load(std::memory_order_relaxed);
    return routes;
}

void ListenSocket::SetRoutes(std::shared_ptr<const AcceptRoutes> next) {
    std::lock_guard guard(routesLock);
    routes = std::move(next);
    generation.fetch_add(1, std::memory_order_release);
}

void ListenSocket::Close() {
    open.store(false);
    // A listening socket that is shut down stops listening at once, and accept() in
    // every thread waiting on it returns (EINVAL); close() alone would wake none.
    for (Shard& shard : shards) {
        if (shard.fd >= 0) ::shutdown(shard.fd, SHUT_RDWR);
        // Its kept connections close, and the workers waiting for them end.
        if (shard.kept) shard.kept->Close();
        // The workers waiting at the gate see the socket closed and end.
        std::lock_guard guard(shard.gateLock);
        shard.gateOpen.notify_all();
        shard.gateWatch.notify_all();
    }
}

const AcceptRoute* ChooseRoute(const AcceptRoutes& routes, int connection,
                               std::optional<std::uint32_t>& localAddress) {
    const bool isNT = TheServerState().isNT != 0;
    for (const AcceptRoute& route : routes) {
        if (route.status == RM_STATUS_STOPPED) continue;
        // A socket is bound to its tree's own address, so its only tree needs no test.
        if (!isNT || IsEveryAddress(route.address) || routes.size() == 1) return &route;
        if (!localAddress) {
            sockaddr_in local{};
            socklen_t length = sizeof local;
            if (::getsockname(connection, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
                localAddress = 0;
                return nullptr;
            }
            localAddress = local.sin_addr.s_addr;
        }
        if (route.address == *localAddress) return &route;
    }
    return nullptr;
}

// Every public change of the list ends by republishing the routes.
struct TreeTable::Republish {
    explicit Republish(TreeTable& table) : table(table) {}
    ~Republish() { table.PublishRoutes(); }
    TreeTable& table;
};

void TreeTable::PublishRoutes() {
    for (const auto& entry : listenSet) {
        auto socket = entry.lock();
        if (!socket) continue;
        auto routes = std::make_shared<AcceptRoutes>();
        for (const auto& tree : trees) {
            if (tree->listenSocket != socket || tree->Status() == RM_STATUS_STOPPED) continue;
            AcceptRoute route;
            route.treeId = tree->Id();
            route.status = tree->Status();
            route.address = tree->address;
            route.port = tree->props.port;
            route.maxConnections = tree->props.maxConnections;
            route.priority = tree->props.priority;
            route.serverHost = tree->props.serverHost;
            route.treeName = tree->props.treeName;
            route.connections = tree->connections;
            route.abort = tree->abort;
            route.closeIdle = tree->closeIdle;
            route.closeKept = tree->closeKept;
            routes->push_back(std::move(route));
        }
        socket->SetRoutes(std::move(routes));
    }
}

TreeHooks RegistryTreeHooks() {
    TreeHooks hooks;
    hooks.getTreeAdminProps = [](std::int32_t tree, TreeAdminProps* props) {
        return RMGetTreeAdminProps(tree, props);
    };
    hooks.setServerStatus = [](std::int32_t tree, std::int32_t status) {
        return RMSetServerStatus(tree, status);
    };
    return hooks;
}

TreeTable::TreeTable(TreeHooks hooks) : hooks(std::move(hooks)) {}

void TreeTable::ReportStatus(std::int32_t id, std::int32_t status) {
    Republish republish(*this);
    // Tree 0 is the server: its status lives in ServerState, not in the list.
    if (id != 0) {
        if (TreeRuntime* tree = Find(id)) {
            tree->SetStatus(status);
            KeepConnections(*tree, status == RM_STATUS_RUNNING);
        }
    } else {
        for (auto& tree : trees) KeepConnections(*tree, status == RM_STATUS_RUNNING);
    }
    if (hooks.setServerStatus) hooks.setServerStatus(id, status);
}

std::int32_t TreeTable::LoadTree(std::int32_t id, std::int32_t* storedStatus) {
    auto tree = std::make_unique<TreeRuntime>();
    std::int32_t result =
        hooks.getTreeAdminProps ? hooks.getTreeAdminProps(id, &tree->props) : RM_ERR_GENERIC;
    if (result != RM_OK) return result;
    if (storedStatus != nullptr) *storedStatus = tree->props.autoStart;
    tree->props.treeNumber = id;
    tree->address = AddressOf(tree->props.hostIP);
    tree->SetStatus(RM_STATUS_STOPPED);
    trees.push_back(std::move(tree));
    return RM_OK;
}

TreeRuntime* TreeTable::Find(std::int32_t id) {
    for (auto& tree : trees) {
        if (tree->Id() == id) return tree.get();
    }
    return nullptr;
}

std::vector<std::int32_t> TreeTable::Ids() const {
    std::vector<std::int32_t> ids;
    for (const auto& tree : trees) ids.push_back(tree->Id());
    return ids;
}

std::unique_ptr<TreeRuntime> TreeTable::TakeOut(TreeRuntime& tree) {
    auto place = std::find_if(trees.begin(), trees.end(),
                              [&](const auto& entry) { return entry.get() == &tree; });
    if (place == trees.end()) return nullptr;
    std::unique_ptr<TreeRuntime> owned = std::move(*place);
    trees.erase(place);
    return owned;
}

bool TreeTable::Conflicts(const TreeRuntime& tree, const TreeRuntime& other) const {
    if (!TheServerState().isNT) return true;
    return other.address == tree.address || IsEveryAddress(other.address) ||
           IsEveryAddress(tree.address);
}

int TreeTable::OpenListener(TreeRuntime& tree) {
    Republish republish(*this);
    // Starting a tree that already listens changes nothing but the report.
    if (tree.Status() != RM_STATUS_STOPPED && tree.listenSocket) {
        tree.SetStatus(RM_STATUS_RUNNING);
        if (hooks.setServerStatus) hooks.setServerStatus(tree.Id(), RM_STATUS_RUNNING);
        return 0;
    }

    // Each tree listens on a socket of its own, bound to its own address, so that it
    // answers on that address only. Another running tree on the port is a conflict when
    // the two addresses overlap (the same, or either of them every address).
    std::unique_ptr<TreeRuntime> owned = TakeOut(tree);
    bool conflict = false;
    for (auto& other : trees) {
        if (other->props.port != tree.props.port || other->Status() == RM_STATUS_STOPPED) {
            continue;
        }
        if (Conflicts(tree, *other)) conflict = true;
    }
    // Back at the tail of the list (a tree opened by hand is always in it afterwards).
    if (owned) trees.push_back(std::move(owned));

    const std::string treeName(tree.props.treeName, ::strnlen(tree.props.treeName, sizeof tree.props.treeName));
    if (conflict) {
        // Another tree of this server holds the address: the system would say the same.
        ReportServerEventInserts(EADDRINUSE, MSG_BIND_FAILED, {AddressText(tree.address, tree.props.port), treeName});
        tree.SetStatus(RM_STATUS_STOPPED);
        if (hooks.setServerStatus) hooks.setServerStatus(tree.Id(), RM_STATUS_STOPPED);
        return -1;
    }

    auto failed = [&](std::uint32_t eventId, int error, const std::string& insert) {
        if (eventId == MSG_BIND_FAILED) {
            ReportServerEventInserts(error, eventId, {insert, treeName});
        } else {
            ReportServerEvent(error, eventId, insert);
        }
        tree.SetStatus(RM_STATUS_STOPPED);
        if (hooks.setServerStatus) hooks.setServerStatus(tree.Id(), RM_STATUS_STOPPED);
        return -1;
    };

    auto socket = std::make_shared<ListenSocket>();
    socket->port = tree.props.port;
    const std::string where = AddressText(tree.address, tree.props.port);
    if (tree.props.port <= 0 || tree.props.port > 65535) return failed(MSG_BIND_FAILED, EINVAL, where);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    // Windows 95 had no per-address listening: every tree there takes the whole port.
    local.sin_addr.s_addr = TheServerState().isNT ? tree.address : ::htonl(INADDR_ANY);
    local.sin_port = ::htons(static_cast<std::uint16_t>(tree.props.port));
    // SO_REUSEADDR: without it a server restarted at once could not bind while old
    // connections of the port are in TIME_WAIT. SO_REUSEPORT for the shards.
    auto bound = [&](bool shared) {
        platform::UniqueFd made(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (!made) return made;
        int on = 1;
        ::setsockopt(made.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        if (shared) {
            ::setsockopt(made.get(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
            // A connection is handed to accept() once its first bytes are in (or, when it
            // sends nothing, after a few seconds), so the worker that takes it finds
            // the request there instead of waiting for it again.
            int deferSeconds = 1;
            ::setsockopt(made.get(), IPPROTO_TCP, TCP_DEFER_ACCEPT, &deferSeconds, sizeof deferSeconds);
        }
        if (::bind(made.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
            const int error = errno;
            made.reset();
            errno = error;
        }
        return made;
    };
    // The port must be free of every other listener, also one that would share it: a
    // plain bind finds any (the shards' SO_REUSEPORT alone would let a second server of
    // the same user split the port's connections with this one).
    {
        platform::UniqueFd probe(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (!probe) return failed(MSG_SOCKET_FAILED, errno, "CreateVListener");
        int on = 1;
        ::setsockopt(probe.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        if (::bind(probe.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
            return failed(MSG_BIND_FAILED, errno, where);
        }
    }
    socket->fd = bound(true);
    if (!socket->fd) return failed(MSG_BIND_FAILED, errno, where);
    if (::listen(socket->fd.get(), SOMAXCONN) != 0) return failed(MSG_LISTEN_FAILED, errno, "Listener");
    socket->shards.emplace_back().fd = socket->fd.get();
    for (unsigned extra = 1; extra < ShardCount(); ++extra) {
        platform::UniqueFd more = bound(true);
        if (!more || ::listen(more.get(), SOMAXCONN) != 0) break;   // fewer shards do too
        socket->shards.emplace_back().fd = more.get();
        socket->moreFds.push_back(std::move(more));
    }

    listenSet.push_back(socket);
    tree.listenSocket = socket;
    tree.abort = AbortSignal::Create();
    tree.closeIdle = AbortSignal::Create();
    tree.closeKept = AbortSignal::Create();
    tree.SetStatus(RM_STATUS_RUNNING);
    // The routes exist before the first worker waits on the socket.
    PublishRoutes();
    if (hooks.watch) hooks.watch(socket);
    if (hooks.setServerStatus) hooks.setServerStatus(tree.Id(), RM_STATUS_RUNNING);
    return 0;
}

void TreeTable::ForgetSocket(std::shared_ptr<ListenSocket> socket) {
    if (!socket) return;
    // The last tree using the socket lets go of it: stop watching it before it closes.
    // (Waiting workers hold the socket too, so the trees are asked, not its use count.)
    const bool stillUsed = std::any_of(trees.begin(), trees.end(), [&](const auto& tree) {
        return tree->listenSocket == socket;
    });
    if (!stillUsed) {
        if (hooks.unwatch) hooks.unwatch(socket);
        socket->SetRoutes(std::make_shared<const AcceptRoutes>());
        socket->Close();
        std::erase_if(listenSet, [&](const std::weak_ptr<ListenSocket>& entry) {
            auto held = entry.lock();
            return !held || held == socket;
        });
    }
}

void TreeTable::KeepConnections(TreeRuntime& tree, bool keep) {
    if (tree.Status() != RM_STATUS_RUNNING) keep = false;
    if (!keep) {
        if (tree.closeKept) tree.closeKept->Signal();
        return;
    }
    // The same descriptor again: the routes that workers hold still name it.
    if (tree.closeKept) tree.closeKept->Lower();
}

void TreeTable::CloseListener(TreeRuntime& tree) {
    Republish republish(*this);
    KeepConnections(tree, false);
    std::unique_ptr<TreeRuntime> owned = TakeOut(tree);
    tree.SetStatus(RM_STATUS_STOPPED);
    ForgetSocket(std::move(tree.listenSocket));
    if (hooks.setServerStatus) hooks.setServerStatus(tree.Id(), RM_STATUS_STOPPED);
    if (owned) trees.push_back(std::move(owned));
}

void TreeTable::CutConnections(TreeRuntime& tree) {
    if (tree.abort) tree.abort->Signal();
}

void TreeTable::StopTree(TreeRuntime& tree) {
    if (tree.Status() != RM_STATUS_STOPPED) CloseListener(tree);
    if (ForceExit()) CutConnections(tree);
}

void TreeTable::DestroyTree(std::int32_t id) {
    Republish republish(*this);
    TreeRuntime* tree = Find(id);
    if (tree == nullptr) return;
    if (tree->Status() != RM_STATUS_STOPPED) {
        tree->SetStatus(RM_STATUS_STOPPED);
        ForgetSocket(std::move(tree->listenSocket));
    }
    TakeOut(*tree);
}

void TreeTable::StopAllTrees(std::optional<std::chrono::milliseconds> maxWait) {
    // Iterate over ids: stopping a tree moves it to the tail of the list.
    for (std::int32_t id : Ids()) {
        if (TreeRuntime* tree = Find(id)) StopTree(*tree);
    }
    // A connection that has not sent its request yet (a browser keeps such connections
    // open for later) has nothing to finish: it closes now instead of being awaited.
    for (auto& tree : trees) {
        if (tree->closeIdle) tree->closeIdle->Signal();
    }

    using Clock = std::chrono::steady_clock;
    auto openCount = [this] {
        std::size_t open = 0;
        for (const auto& tree : trees) open += tree->connections->Count();
        return open;
    };
    // Waits until every list is empty, the deadline passes or ForceExit is set.
    auto waitEmpty = [&](Clock::time_point deadline) {
        while (openCount() != 0 && Clock::now() < deadline && !ForceExit()) {
            auto step = std::min(deadline, Clock::now() + std::chrono::milliseconds(100));
            for (auto& tree : trees) {
                if (!tree->connections->WaitEmpty(step)) break;
            }
        }
    };
    if (ForceExit()) {
        // The connections were cut; give their workers a moment to let go.
        auto deadline = Clock::now() + std::chrono::milliseconds(200);
        for (auto& tree : trees) tree->connections->WaitEmpty(deadline);
    } else {
        const std::chrono::milliseconds grace =
            maxWait ? *maxWait : std::chrono::milliseconds(TheServerState().StopTimeOutMs());
        const auto start = Clock::now();
        const auto deadline = start + grace;
        // The idle connections go first; what is left then is a request being answered.
        waitEmpty(std::min(deadline, start + std::chrono::milliseconds(300)));
        if (const std::size_t open = openCount(); open != 0 && !ForceExit() && Clock::now() < deadline) {
            const auto leftMs = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            const long long seconds = (leftMs.count() + 999) / 1000;
            ReportServerEventInserts(0, MSG_STOP_AWAITING, {std::to_string(open), std::to_string(seconds)});
        }
        waitEmpty(deadline);
    }

    // What is still open now is cut: every wait of a connection watches its abort signal.
    bool anyLeft = false;
    for (auto& tree : trees) {
        if (tree->connections->Count() != 0) {
            CutConnections(*tree);
            anyLeft = true;
        }
    }
    if (anyLeft) {
        auto deadline = Clock::now() + std::chrono::seconds(2);
        for (auto& tree : trees) tree->connections->WaitEmpty(deadline);
    }
    trees.clear();
    listenSet.clear();
}

void TreeTable::ReReadTree(TreeRuntime& tree) {
    Republish republish(*this);
    const std::int32_t status = tree.Status();
    const std::int32_t oldPort = tree.props.port;
    const std::int32_t id = tree.Id();
    // Values missing from the registry keep what the tree had.
    if (hooks.getTreeAdminProps) hooks.getTreeAdminProps(id, &tree.props);
    tree.props.treeNumber = id;
    const std::int32_t newPort = tree.props.port;

    bool moved = false;
    std::uint32_t newAddress = AddressOf(tree.props.hostIP);
    if (newAddress != tree.address) {
        tree.address = newAddress;
        moved = true;
    }
    if (newPort != oldPort) moved = true;

    if (moved && (status == RM_STATUS_RUNNING || status == RM_STATUS_PAUSED)) {
        tree.props.port = oldPort;
        tree.SetStatus(status);
        CloseListener(tree);
        tree.props.port = newPort;
        OpenListener(tree);
        if (status == RM_STATUS_PAUSED && tree.Status() == RM_STATUS_RUNNING) {
            tree.SetStatus(RM_STATUS_PAUSED);
            if (hooks.setServerStatus) hooks.setServerStatus(id, RM_STATUS_PAUSED);
        }
    } else {
        tree.SetStatus(status);
        tree.props.port = newPort;
    }
}

}  // namespace sorvane
