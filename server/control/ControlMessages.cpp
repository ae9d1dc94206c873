// Carrying out control messages.
#include "server/control/ControlMessages.h"

#include "messages/MessageIds.h"
#include "server/diagnostics/EventReporter.h"
#include "server/diagnostics/Logger.h"
#include "server/state/ServerState.h"

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

namespace sorvane {
namespace {

// Guards the pointer below and is also held while a message is appended, so the queue cannot be
// taken away in the middle of an append.
std::mutex controlQueueLock;
ControlQueue* controlQueue = nullptr;

}  // namespace

// Builds the settings from the given properties, except the log format: that is read from the
// server state, so the result depends on more than the argument.
LogSettings LogSettingsOf(const ServerProps& props) {
    LogSettings settings;
    settings.accessLog = props.accessLog;
    settings.errorLog = props.errorLog;
    settings.debugLog = props.debugLog;
    settings.accessTime = props.accessTime != 0;
    settings.debugMask = static_cast<std::uint32_t>(props.debugMask);
    settings.reverseDns = props.reverseDNS != 0;
    settings.combinedFormat = TheServerState().accessLogFormat.load() == RM_ACCESS_LOG_COMBINED;
    return settings;
}

// Does not take ownership. Once a call with null has returned, no callback is still using the old
// queue, and its owner may destroy it.
void SetControlQueue(ControlQueue* queue) {
    std::lock_guard guard(controlQueueLock);
    controlQueue = queue;
}

extern "C" void OnRegistryMessage(void) {
    ControlMessage message;
    // Cleared first so that fields the call does not fill are zero and not leftovers of the stack.
    std::memset(&message, 0, sizeof message);
    if (RMGetMessage(&message) != RM_OK) return;
    std::lock_guard guard(controlQueueLock);
    // The message has already been fetched by now, so without a queue it is dropped and not kept
    // for later.
    if (controlQueue == nullptr) return;
    // Append runs under the lock, so it must not call SetControlQueue, which would lock the same
    // mutex again.
    controlQueue->Append(std::make_unique<ControlMessage>(message));
}

ControlHandler::ControlHandler(TreeTable& trees, ControlHooks hooks)
    : trees(trees), hooks(std::move(hooks)) {
    // The parameter of the same name has been moved from and hides the member, hence this->. Only
    // the two property readers get a default; the other hooks may stay empty and are tested before
    // each call.
    if (!this->hooks.getServerProps) {
        this->hooks.getServerProps = [](ServerProps* props) { return RMGetServerProps(props); };
    }
    if (!this->hooks.getServerRunProps) {
        this->hooks.getServerRunProps = [](ServerRunProps* props) { return RMGetServerRunProps(props); };
    }
}

// Tree number 0 stands for the server as a whole, here and in the messages.
void ControlHandler::ReportServer(std::int32_t status) {
    TheServerState().serverStatus.store(status);
    trees.ReportStatus(0, status);
}

// Returns -1 only for a stop of the whole server and 0 for everything else, including messages it
// does not know, so the caller can tell when to end.
int ControlHandler::HandleControlMessage(const ControlMessage& message) {
    const std::int32_t id = message.payload.integer;
    switch (message.id) {
    case RM_DT_START:
    case RM_DT_CONTINUE:
        StartOrContinue(id);
        return 0;
    case RM_DT_STOP:
        if (id == 0) {
            // The pending stop is reported before the server is told to stop, so the service
            // status is already right while that goes on.
            if (hooks.reportServiceStatus) hooks.reportServiceStatus(SERVICE_STOP_PENDING, 1);
            if (hooks.stopServer) hooks.stopServer();
            return -1;
        }
        Stop(id);
        return 0;
    case RM_DT_PAUSE:
        Pause(id);
        return 0;
    case 0x2000:
    case RM_DT_PROPS_CHG:
        TreePropsChanged(id);
        return 0;
    case RM_SRV_PROPS_CHG:
        ServerPropsChanged();
        return 0;
    case 0x8000:
        RequestLogReopen();
        return 0;
    case RM_DT_NEWTREE_CHG:
        NewTree(id);
        return 0;
    case RM_DT_DELTREE_CHG:
        DeleteTree(id);
        return 0;
    default:
        return 0;
    }
}

void ControlHandler::StartOrContinue(std::int32_t id) {
    if (id == 0) {
        ReportServer(RM_STATUS_RUNNING);
        if (hooks.reportServiceStatus) hooks.reportServiceStatus(SERVICE_RUNNING, 0);
        return;
    }
    TreeRuntime* tree = trees.Find(id);
    if (tree == nullptr) {
        trees.ReportStatus(id, RM_STATUS_STOPPED);
        ReportServerEvent(0, MSG_UNKNOWN_TREE, "RM_DT_STOP_CHG");
        return;
    }
    // A paused tree only changes its status back; OpenListener is not called for it.
    if (tree->Status() == RM_STATUS_PAUSED) {
        trees.ReportStatus(id, RM_STATUS_RUNNING);
        return;
    }
    trees.OpenListener(*tree);
}

void ControlHandler::Stop(std::int32_t id) {
    TreeRuntime* tree = trees.Find(id);
    if (tree == nullptr) {
        ReportServerEvent(0, MSG_UNKNOWN_TREE, "RM_DT_STOP");
        // A tree the server does not hold cannot be running, so whoever waits for the stop still
        // gets an answer.
        trees.ReportStatus(id, RM_STATUS_STOPPED);
        return;
    }
    // Stopping twice does no harm: the status is reported again and StopTree is not called.
    if (tree->Status() == RM_STATUS_STOPPED) {
        trees.ReportStatus(id, RM_STATUS_STOPPED);
        return;
    }
    trees.StopTree(*tree);
}

void ControlHandler::Pause(std::int32_t id) {
    if (id == 0) {
        TheServerState().serverStatus.store(RM_STATUS_PAUSED);
        if (hooks.reportServiceStatus) hooks.reportServiceStatus(SERVICE_PAUSED, 0);
        trees.ReportStatus(0, RM_STATUS_PAUSED);
        return;
    }
    TreeRuntime* tree = trees.Find(id);
    if (tree == nullptr) {
        ReportServerEvent(0, MSG_UNKNOWN_TREE, "RM_DT_PAUSE");
        trees.ReportStatus(id, RM_STATUS_STOPPED);
        return;
    }
    if (tree->Status() == RM_STATUS_RUNNING || tree->Status() == RM_STATUS_PAUSED) {
        // Pausing a paused tree reports it as it is: paused.
        trees.ReportStatus(id, RM_STATUS_PAUSED);
        return;
    }
    // A tree in any other state than running or paused is reported as stopped; a pause never
    // starts one.
    trees.ReportStatus(id, RM_STATUS_STOPPED);
}

void ControlHandler::TreePropsChanged(std::int32_t id) {
    TreeRuntime* tree = trees.Find(id);
    if (tree == nullptr) {
        ReportServerEvent(0, MSG_UNKNOWN_TREE, "RM_DT_PROPS_CHG");
        return;
    }
    trees.ReReadTree(*tree);
}

void ControlHandler::ServerPropsChanged() {
    ServerProps props;
    std::memset(&props, 0, sizeof props);
    std::int32_t result = hooks.getServerProps(&props);
    // On failure the function returns before anything is replaced, so the old settings stay in
    // force as a whole.
    if (result != RM_OK) {
        ReportServerEvent(0, MSG_SERVER_PROPS_CHANGE_FAILED, std::to_string(result));
        return;
    }
    TheServerState().ReplaceSettings(props);
    ServerRunProps runProps{};
    // A value of the wrong type keeps its default; the others still count.
    hooks.getServerRunProps(&runProps);
    TheServerState().SetRunProps(runProps);
    // Last on purpose: LogSettingsOf reads the server state, which by now holds both the new
    // properties and the new run properties.
    ApplyLogSettings(LogSettingsOf(TheServerState().Props()));
}

void ControlHandler::NewTree(std::int32_t id) {
    if (TreeRuntime* known = trees.Find(id)) {
        // A number used again while the server still had the old tree (its deletion was
        // refused because it ran): take the new settings, keep the status it has.
        trees.ReReadTree(*known);
        trees.ReportStatus(id, known->Status());
        return;
    }
    // A failed load is put on record, and the tree is still reported as stopped. A new tree does
    // not start by itself; that takes a start message.
    if (trees.LoadTree(id) != RM_OK) ReportServerEvent(0, MSG_TREE_LOAD_FAILED, std::to_string(id));
    trees.ReportStatus(id, RM_STATUS_STOPPED);
}

void ControlHandler::DeleteTree(std::int32_t id) {
    TreeRuntime* tree = trees.Find(id);
    if (tree == nullptr) {
        ReportServerEvent(0, MSG_UNKNOWN_TREE, "RM_DT_DELTREE_CHG");
        return;
    }
    // A tree that runs or is paused is left alone and the refusal reported. The entry stays in the
    // table, which is how NewTree can meet a number it already knows.
    if (tree->Status() != RM_STATUS_STOPPED) {
        ReportServerEvent(0, MSG_TREE_NOT_STOPPED, "RM_DT_DELTREE_CHG");
        return;
    }
    trees.StopTree(*tree);
    // Destroys by number and comes last: the tree pointer must not be used after this call.
    trees.DestroyTree(id);
}

}  // namespace sorvane
