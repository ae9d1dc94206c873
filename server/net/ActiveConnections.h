// The active-connection counter: how many connections are being served, and the busy and
// idle messages its changes send to the Control Center.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace sorvane {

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
