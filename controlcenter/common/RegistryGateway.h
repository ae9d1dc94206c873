// VRegistryGateway: every registry-manager call of the main window and the server
// manager, one uniform failure value and the last result code kept for the report.
#pragma once

#include "cfgmate/cfgmate.h"
#include "controlcenter/common/ResultCodes.h"

#include <cstdint>
#include <vector>

namespace cc {

// The Control Center's server status codes; 0x3001..0x3004 are also the request codes.
enum ServerStatus : std::int32_t {
    CC_SRV_NONE = 0,   // a status none of the known ones
    CC_SRV_STARTED = 0x3001,
    CC_SRV_STOPPED = 0x3002,
    CC_SRV_PAUSED = 0x3003,
    CC_SRV_CONTINUED = 0x3004,
    CC_SRV_UNKNOWN = 0x3005,
};

// The Control Center's tree status codes; 0x4004..0x4007 are also the request codes.
enum TreeStatus : std::int32_t {
    TS_ACTIVE = 0x4001,
    TS_INACTIVE = 0x4002,
    TS_PAUSED = 0x4003,
    TS_ACTIVATING = 0x4004,
    TS_DEACTIVATING = 0x4005,
    TS_PAUSING = 0x4006,
    TS_CONTINUING = 0x4007,
    TS_UNKNOWN = 0x4009,
};

// What one message of the queue means to the Control Center.
struct Notification {
    enum Kind { TreeListChanged, ServerStatusChanged, TreeChanged, ServerBusy, ServerIdle };
    Kind kind = TreeListChanged;
    std::int32_t tree = 0;
};

// The translations, pure, for the gateway and its tests. ServerStatusFrom answers
// CC_SRV_NONE for a value it does not know.
ServerStatus ServerStatusFrom(std::int32_t rmStatus);
TreeStatus TreeStatusFrom(std::int32_t rmStatus);
// False for a message id the Control Center does not know.
bool TranslateMessage(const ControlMessage& message, Notification& out);

class VRegistryGateway {
public:
    // Each returns 0 or CC_FAILED; lastResult() then says why.
    int InitConfig(bool applet, RMCallback callback);
    int TermConfig();
    int InitTreeStatus();
    int GetServerProps(ServerProps& props);
    int SetServerProps(const ServerProps& props);
    // The server's status (tree 0) translated; an unknown value fails with CC_SERVER_STATE
    // and gives CC_SRV_NONE.
    int GetServerStatus(ServerStatus& status);
    int GetTreeStatus(std::int32_t tree, TreeStatus& status);
    int GetTreeNumbers(std::vector<std::int32_t>& numbers);
    // RM_ERR_TREE_CORRUPT also fails here: the caller decides what a damaged tree shows.
    int GetTreeProps(std::int32_t tree, TreeProps& props);
    int SendRequest(std::uint32_t requestId, std::int32_t tree);
    // The MIME table: the default entry and the lines in the order the registry manager
    // looks them up.
    int GetDefMimeType(MimeTypeEntry& entry);
    int GetMimeList(std::vector<MimeTypeEntry>& entries);
    int SetDefMimeType(const MimeTypeEntry& entry);
    int SetMimeList(const std::vector<MimeTypeEntry>& entries);
    // One waiting message: CC_NO_MESSAGE when none waits, CC_BAD_MESSAGE for one the
    // Control Center does not know (taken from the queue all the same).
    int GetMessage(Notification& notification);

    std::int32_t lastResult() const { return m_lastResult; }

private:
    template <typename Call>
    int Guarded(Call call);

    std::int32_t m_lastResult = CC_NO_ERROR;
};

}  // namespace cc
