// Control messages from the Control Center and the server's status changes.
#pragma once

#include "cfgmate/cfgmate.h"
#include "server/diagnostics/Logger.h"
#include "server/net/ControlQueue.h"
#include "server/net/TreeRuntime.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace sorvane {

// The logger's settings for the server's properties (the access-log format from the
// server's operating settings), at start and whenever they change.
LogSettings LogSettingsOf(const ServerProps& props);

// Makes `queue` the one OnRegistryMessage fills (nullptr: none; messages are then taken
// from the registry manager and dropped). Safe against a callback running at the time.
void SetControlQueue(ControlQueue* queue);

// The callback given to RMInitConfig: takes the waiting message with RMGetMessage and
// appends a copy to the control queue. Runs on the registry manager's watcher thread.
extern "C" void OnRegistryMessage(void);

// Service states as the service control manager numbers them.
enum ServiceState : std::uint32_t {
    SERVICE_STOPPED = 1,
    SERVICE_START_PENDING = 2,
    SERVICE_STOP_PENDING = 3,
    SERVICE_RUNNING = 4,
    SERVICE_CONTINUE_PENDING = 5,
    SERVICE_PAUSE_PENDING = 6,
    SERVICE_PAUSED = 7,
};

// What carrying out a message needs beyond the tree list.
struct ControlHooks {
    // Reports a service state (only does something in service mode).
    std::function<void(ServiceState state, std::uint32_t checkPoint)> reportServiceStatus;
    // StopServer: stops every tree, ends the workers and the logger.
    std::function<void()> stopServer;
    // RMGetServerProps, replaceable in tests.
    std::function<std::int32_t(ServerProps*)> getServerProps;
    // RMGetServerRunProps, replaceable in tests.
    std::function<std::int32_t(ServerRunProps*)> getServerRunProps;
};

// Carries out control messages against the tree list. Used on the listener thread, and
// for the server's pause and continue on the service control thread (those touch only
// the server's status, which is atomic).
class ControlHandler {
public:
    ControlHandler(TreeTable& trees, ControlHooks hooks);

    // Carries out one message; returns -1 when the server must end, else 0.
    int HandleControlMessage(const ControlMessage& message);

private:
    void StartOrContinue(std::int32_t id);
    void Stop(std::int32_t id);
    void Pause(std::int32_t id);
    void TreePropsChanged(std::int32_t id);
    void ServerPropsChanged();
    void NewTree(std::int32_t id);
    void DeleteTree(std::int32_t id);
    void ReportServer(std::int32_t status);

    TreeTable& trees;
    ControlHooks hooks;
};

}  // namespace sorvane
