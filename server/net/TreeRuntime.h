// The server's run-time picture of the document trees: the tree list, the listening
// sockets they share, and starting, stopping and re-reading trees.
#pragma once

#include "cfgmate/cfgmate.h"
#include "platform/UniqueFd.h"
#include "server/conn/ConnectionTask.h"
#include "server/net/KeptConnections.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace sorvane {

// One tree on a listening socket as the accepting workers see it: a copy of what they
// need to take a connection for it, made by the tree list on the listener thread.
struct AcceptRoute {
    std::int32_t treeId = 0;
    std::int32_t status = RM_STATUS_STOPPED;
    std::uint32_t address = 0;          // inet_addr(HostIP), network order
    std::int32_t port = 0;
    std::int32_t maxConnections = 0;
    std::int32_t priority = 0;
    std::string serverHost;
    std::string treeName;
    std::shared_ptr<ConnectionList> connections;
    std::shared_ptr<AbortSignal> abort;
    std::shared_ptr<AbortSignal> closeIdle;
    std::shared_ptr<AbortSignal> closeKept;
};
using AcceptRoutes = std::vector<AcceptRoute>;

// One listening socket of a tree, bound to its address and port. Worker threads
// wait in accept() on it (blocking); closing it wakes them.
class ListenSocket {
public:
    platform::UniqueFd fd;   // blocking, bound to the tree's address and port
    std::int32_t port = 0;

    // The sockets that take the port's connections: fd and, on a machine with several
    // cores, more sockets bound to the same port with SO_REUSEPORT, among which the
    // system spreads the connections, so that the accepting workers do not all queue on
    // one socket's lock. Each has its own waiting workers.
    struct Shard {
        int fd = -1;
        std::atomic<int> waiting{0};   // threads waiting in accept() on it, or about to
        // The gate of a pool that limits its running workers (WorkerPool::SetRunLimit).
        std::mutex gateLock;
        std::condition_variable gateOpen;
        int running = 0;   // workers in accept() or serving, not waiting in the system
        int gated = 0;     // workers waiting at the gate for a place
        // The shard's kept connections between two requests (none: they wait on their
        // workers' threads).
        std::unique_ptr<KeptConnections> kept = KeptConnections::Create();
        // The holders of places that are serving a connection, each with the time it
        // took it (records the workers keep themselves, listed under gateLock), and the
        // one worker at the gate that watches them for a hold longer than a request takes.
        struct PlaceHolder {
            std::chrono::steady_clock::time_point since{};
            PlaceHolder* next = nullptr;
        };
        PlaceHolder* serving = nullptr;
        std::condition_variable gateWatch;   // the watching worker waits on it
        bool watched = false;          // a worker at the gate watches the holders
        bool watchIdle = false;        // it waits without a time: none was serving
        bool watcherComing = false;    // a worker started to watch is on its way
    };
    std::deque<Shard> shards;                  // shards[0].fd is fd
    std::vector<platform::UniqueFd> moreFds;   // the descriptors of the other shards

    // The non-stopped trees on the port in list order. Readers keep the snapshot and the
    // generation it came with, and take a new one only when the generation moved.
    std::shared_ptr<const AcceptRoutes> Routes(std::uint64_t& generation) const;
    std::uint64_t Generation() const { return generation.load(std::memory_order_acquire); }
    void SetRoutes(std::shared_ptr<const AcceptRoutes> routes);

    // False once the socket no longer takes connections (set before it is shut down).
    bool IsOpen() const { return open.load(); }
    // Stops the socket listening and wakes every thread waiting in accept() on it; the
    // descriptor itself closes with the last owner.
    void Close();

private:
    mutable std::mutex routesLock;
    std::shared_ptr<const AcceptRoutes> routes = std::make_shared<const AcceptRoutes>();
    std::atomic<std::uint64_t> generation{1};
    std::atomic<bool> open{true};
};

// The number of cores the server may run on (its affinity: taskset, a cpuset), at least 1.
unsigned UsableCoreCount();

// One loaded tree, owned by the tree list.
struct TreeRuntime {
    TreeAdminProps props{};   // props.autoStart holds the tree's current status
    std::shared_ptr<ConnectionList> connections = std::make_shared<ConnectionList>();
    std::shared_ptr<ListenSocket> listenSocket;   // while running or paused
    std::uint32_t address = 0;                    // inet_addr(HostIP), network order
    std::shared_ptr<AbortSignal> abort;           // cuts this run's connections
    std::shared_ptr<AbortSignal> closeIdle;       // closes those still without a request
    // Closes the kept connections waiting for their next request; signalled when the
    // tree or the server pauses or stops, renewed when it runs again.
    std::shared_ptr<AbortSignal> closeKept;

    std::int32_t Id() const { return props.treeNumber; }
    std::int32_t Status() const { return props.autoStart; }
    void SetStatus(std::int32_t status) { props.autoStart = status; }
};

// A thread's copy of a socket's routes, renewed only when they changed.
struct RouteCache {
    std::shared_ptr<const AcceptRoutes> routes;
    std::uint64_t generation = 0;

    const AcceptRoutes& Current(const ListenSocket& socket) {
        if (!routes || socket.Generation() != generation) routes = socket.Routes(generation);
        return *routes;
    }
};

// The route for a connection accepted on a socket with these routes: the first tree whose
// address is the local one or every address (0.0.0.0), the first of all when addresses are
// not compared (Windows 95) or the socket has one tree only (bound to its address). The local address is read from the connection only when a
// comparison needs it, and kept in *localAddress (network order; 0 when unknown).
const AcceptRoute* ChooseRoute(const AcceptRoutes& routes, int connection,
                               std::optional<std::uint32_t>& localAddress);

// The registry-manager calls and the listen set, replaceable in tests.
struct TreeHooks {
    std::function<std::int32_t(std::int32_t tree, TreeAdminProps* props)> getTreeAdminProps;
    std::function<std::int32_t(std::int32_t tree, std::int32_t status)> setServerStatus;
    // A listening socket starts taking connections, or is about to close: the listener
    // gives it accepting workers, and closes it (which wakes them).
    std::function<void(const std::shared_ptr<ListenSocket>& socket)> watch;
    std::function<void(const std::shared_ptr<ListenSocket>& socket)> unwatch;
};

// The registry manager's own calls and no listen set.
TreeHooks RegistryTreeHooks();

// The tree list. Used by one thread at a time: the main thread at start, then only the
// listener thread (which carries out every control message), so it has no lock of its
// own; each tree's connection list has its own. The accepting workers never read it:
// every change republishes the routes of the listening sockets (AcceptRoute).
class TreeTable {
public:
    explicit TreeTable(TreeHooks hooks);
    TreeTable(const TreeTable&) = delete;
    TreeTable& operator=(const TreeTable&) = delete;

    // Reads the tree's settings and appends it to the list, status stopped; the stored
    // AutoStart value goes to *storedStatus when given. Returns 0, or the registry
    // manager's result (the tree is not added).
    std::int32_t LoadTree(std::int32_t id, std::int32_t* storedStatus = nullptr);
    // Opens the tree's listener: a socket bound to its address and port. A running tree
    // on the same port whose address overlaps (the same, or either is 0.0.0.0) is a
    // conflict. The status becomes running, or stopped on a conflict or a socket failure
    // (event MSG_BIND_FAILED names the address and the tree); it is reported either way. Returns 0 when running, -1 when stopped.
    int OpenListener(TreeRuntime& tree);
    // Closes the tree's listener (the socket itself when no other non-stopped tree uses
    // the port), closes its kept connections waiting between requests and reports the
    // tree stopped.
    void CloseListener(TreeRuntime& tree);
    // keep false: the kept connections waiting between requests close and no answer
    // keeps its connection; true: a running tree keeps them again.
    void KeepConnections(TreeRuntime& tree, bool keep);
    // Closes its listener unless it is already stopped; with ForceExit its connections
    // are cut.
    void StopTree(TreeRuntime& tree);
    // Takes the tree out of the list and frees it (its connections finish on their own).
    void DestroyTree(std::int32_t id);
    // Stops every tree (no new connection is taken), closes at once the connections
    // that have not sent a whole request head, waits for the requests in progress (none
    // with ForceExit, else at most maxWait, StopTimeOut when not given; ForceExit set
    // during the wait cuts them), cuts what is left, and empties the list. When requests
    // are awaited, event MSG_STOP_AWAITING says how many and for how long.
    void StopAllTrees(std::optional<std::chrono::milliseconds> maxWait = std::nullopt);

    // Re-reads the tree's settings (RM_DT_PROPS_CHG): a new address or port moves a
    // running or paused tree to its new socket, keeping it paused; everything else
    // takes effect with the next connection.
    void ReReadTree(TreeRuntime& tree);

    // Sets and reports a status (RMSetServerStatus); any status but running closes the
    // kept connections (of every tree for id 0).
    void ReportStatus(std::int32_t id, std::int32_t status);

    TreeRuntime* Find(std::int32_t id);
    // The hooks, for the listener to install its listen set.
    TreeHooks& Hooks() { return hooks; }

    std::size_t Count() const { return trees.size(); }
    bool Empty() const { return trees.empty(); }
    std::vector<std::int32_t> Ids() const;

private:
    bool Conflicts(const TreeRuntime& tree, const TreeRuntime& other) const;
    // Rebuilds the routes of every listening socket from the list.
    void PublishRoutes();
    struct Republish;
    std::unique_ptr<TreeRuntime> TakeOut(TreeRuntime& tree);
    void CutConnections(TreeRuntime& tree);
    void ForgetSocket(std::shared_ptr<ListenSocket> socket);

    TreeHooks hooks;
    std::vector<std::unique_ptr<TreeRuntime>> trees;              // list order
    std::vector<std::weak_ptr<ListenSocket>> listenSet;           // sockets being watched
};

}  // namespace sorvane
