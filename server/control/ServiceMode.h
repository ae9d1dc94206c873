// Service mode: the service marker of the command line and the service states, which go
// to systemd through sd_notify.
#pragma once

#include "server/control/ControlMessages.h"

#include <cstdint>
#include <string>
#include <vector>

namespace sorvane {

// True when the command line ends in the service marker: its last two arguments are
// exactly "1" and "Serv" (case-sensitive; the line " 1 Serv" of the service's command).
bool HasServiceMarker(const std::vector<std::string>& arguments);

// The status text of a service state and check point, as sent in STATUS=:
// "SERVICE_START_PENDING (check point 3)", "SERVICE_RUNNING".
std::string ServiceStatusText(ServiceState state, std::uint32_t checkPoint);

// Reports a service state: in service mode to systemd (READY=1 at SERVICE_RUNNING,
// STOPPING=1 at SERVICE_STOP_PENDING, and STATUS= with the state and check point); in
// application mode, or without systemd, nothing is done. The check point counts only in
// the pending states.
void ReportServiceStatus(ServiceState state, std::uint32_t checkPoint = 0);

// The last state reported (for the interrogate control and for tests).
ServiceState LastServiceState();

}  // namespace sorvane
