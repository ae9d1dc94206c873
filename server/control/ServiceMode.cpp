// Service states to systemd.
#include "server/control/ServiceMode.h"

#include "server/state/ServerState.h"

#if defined(PELORIN_HAVE_SYSTEMD)
#include <systemd/sd-daemon.h>
#endif

#include <atomic>

namespace sorvane {
namespace {

// Turns service states into systemd notifications and remembers the last one reported. In service
// mode a report stores its state here, then sends it as one sd_notify message; in application mode
// it returns before doing either. The value is atomic, so a report and a read may come from
// different threads.
std::atomic<std::uint32_t> lastState{SERVICE_STOPPED};

const char* StateName(ServiceState state) {
    switch (state) {
    case SERVICE_STOPPED: return "SERVICE_STOPPED";
    case SERVICE_START_PENDING: return "SERVICE_START_PENDING";
    case SERVICE_STOP_PENDING: return "SERVICE_STOP_PENDING";
    case SERVICE_RUNNING: return "SERVICE_RUNNING";
    case SERVICE_CONTINUE_PENDING: return "SERVICE_CONTINUE_PENDING";
    case SERVICE_PAUSE_PENDING: return "SERVICE_PAUSE_PENDING";
    case SERVICE_PAUSED: return "SERVICE_PAUSED";
    }
    return "SERVICE_UNKNOWN";
}

bool IsPending(ServiceState state) {
    return state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING ||
           state == SERVICE_CONTINUE_PENDING || state == SERVICE_PAUSE_PENDING;
}

}  // namespace

bool HasServiceMarker(const std::vector<std::string>& arguments) {
    // arguments[0] is the program; the marker needs two arguments after it.
    if (arguments.size() < 3) return false;
    // Matched from the end, so "pelorin /r 1 Serv" counts as well, but a word after "Serv" breaks
    // the match.
    return arguments[arguments.size() - 2] == "1" && arguments.back() == "Serv";
}

std::string ServiceStatusText(ServiceState state, std::uint32_t checkPoint) {
    std::string text = StateName(state);
    // SERVICE_STOP_PENDING with 2 gives "SERVICE_STOP_PENDING (check point 2)"; a settled state
    // such as SERVICE_RUNNING drops the number.
    if (IsPending(state)) text += " (check point " + std::to_string(checkPoint) + ")";
    return text;
}

void ReportServiceStatus(ServiceState state, std::uint32_t checkPoint) {
    // ProcessEntry sets serviceMode before ServerMain makes its first report; a report made
    // earlier would be lost.
    if (!TheServerState().serviceMode) return;
    // Stored outside the systemd block, so LastServiceState also works in a build without it.
    lastState.store(state);
#if defined(PELORIN_HAVE_SYSTEMD)
    std::string message;
    // Start-up check points send only STATUS; systemd learns that the server is ready from
    // SERVICE_RUNNING alone.
    if (state == SERVICE_RUNNING) message += "READY=1\n";
    if (state == SERVICE_STOP_PENDING) message += "STOPPING=1\n";
    message += "STATUS=" + ServiceStatusText(state, IsPending(state) ? checkPoint : 0);
    // Without a NOTIFY_SOCKET (no systemd, or not started by it) this does nothing.
    ::sd_notify(0, message.c_str());
#else
    (void)checkPoint;
#endif
}

// Gives SERVICE_STOPPED until a first report in service mode, hence throughout application mode.
ServiceState LastServiceState() { return static_cast<ServiceState>(lastState.load()); }

}  // namespace sorvane
