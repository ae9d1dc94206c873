// Control messages from the Control Center, the server's status changes, and the
// busy/idle accounting of connections.
#pragma once

#include "cfgmate/cfgmate.h"
#include "server/control/SyncQueue.h"
#include "server/net/TreeRuntime.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace sorvane {

// The control-message queue: messages moved out of the registry manager's queue by
// OnRegistryMessage, carried out by the listener thread. Its signal descriptor wakes the
// listener.
using ControlQueue = SyncQueue<std::unique_ptr<ControlMessage>>;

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

// The active-connection counter. Connection start: when the count goes from 0 to 1,
// RM_SRV_BUSY is sent to the Control Center; connection end: when it goes from 1 to 0,
// RM_SRV_IDLE. The messages are ordered under the counter's lock, so busy and idle never
// swap.
void CountConnectionActive();
void CountConnectionInactive();
std::uint32_t ActiveConnectionCount();
// Replaces RMSendMessage for the busy/idle messages (tests); empty restores it.
void SetBusyIdleSender(std::function<void(std::uint32_t messageId)> sender);

// Starts the thread that sends the busy and idle messages, so that a connection never
// waits for the registry manager (a send costs a look-up of the Control Center's queue,
// and blocks while that queue is full). An idle not yet sent when the next busy comes is
// dropped with that busy (the Control Center simply stays busy), so at most two wait.
// Without the thread the connection's own thread sends them. Returns 0 or an errno value.
int StartBusyIdleNotifier();
// Sends what is still waiting and ends the thread. False when it did not end within
// `limit` (a send blocked by a full queue): the thread is then left running.
bool StopBusyIdleNotifier(std::chrono::milliseconds limit);
// Waits until every busy/idle message queued so far has been sent (tests).
void FlushBusyIdleNotifier();

}  // namespace sorvane
