// VDocTree and VDocTreeList: the Control Center's model of the document trees, their
// statuses and the rules for which status changes may be requested.
#pragma once

#include "controlcenter/common/RegistryGateway.h"

#include <QString>

#include <cstdint>
#include <vector>

namespace cc {

// A tree request: the transitional status it leads to and the request code.
enum TreeRequest : std::int32_t {
    TreeActivate = TS_ACTIVATING,
    TreeDeactivate = TS_DEACTIVATING,
    TreePause = TS_PAUSING,
    TreeContinue = TS_CONTINUING,
};

QString TreeStatusText(std::int32_t status);
QString PriorityText(std::int32_t priority);
bool IsTransitional(std::int32_t status);
std::uint32_t RequestMessageId(TreeRequest request);            // RM_DT_START ...
std::uint32_t ServerRequestMessageId(std::int32_t request);     // CC_SRV_STARTED ... -> RM_DT_...

// Whether a tree in status may get the request: 0, CC_ALREADY_IN_STATE or CC_CANNOT_SET_STATE.
std::int32_t CheckTreeRequest(std::int32_t status, TreeRequest request);
// Whether the server in status may get the request (CC_SRV_STARTED start, CC_SRV_STOPPED
// stop, CC_SRV_PAUSED pause, CC_SRV_CONTINUED continue): 0 or CC_BAD_STATUS_CHANGE.
std::int32_t CheckServerRequest(std::int32_t status, std::int32_t request);

class VDocTree {
public:
    // Reads the tree's status and properties. A tree whose record is damaged, or whose
    // values are out of range, shows the defaults: no host, port 80, priority 0.
    int Read(VRegistryGateway& gateway, std::int32_t number);
    // Marks the tree as on its way to the request's status (after the request was sent).
    void SetTransitional(TreeRequest request);

    std::int32_t number() const { return m_number; }
    const QString& name() const { return m_name; }
    const QString& host() const { return m_host; }
    std::int32_t port() const { return m_port; }
    std::int32_t priority() const { return m_priority; }
    std::int32_t status() const { return m_status; }
    const QString& statusText() const { return m_statusText; }
    const QString& priorityText() const { return m_priorityText; }
    // Empty without host; the port only when it is not 80.
    const QString& url() const { return m_url; }
    std::int32_t lastResult() const { return m_lastResult; }

    void SetStatus(std::int32_t status);

private:
    void BuildTexts();

    std::int32_t m_lastResult = CC_NO_ERROR;
    std::int32_t m_number = 0;
    QString m_name;
    QString m_host;
    std::int32_t m_port = 80;
    std::int32_t m_priority = 0;
    std::int32_t m_status = TS_UNKNOWN;
    QString m_statusText;
    QString m_priorityText;
    QString m_url;
};

class VDocTreeList {
public:
    // Reads every tree and then the server status; on failure the list is empty.
    // CC_SERVER_STATE alone still leaves the trees loaded.
    int Load(VRegistryGateway& gateway);
    int ReadServerStatus(VRegistryGateway& gateway);
    // Re-reads the tree at position; its status before is returned in previousStatus.
    int Reread(VRegistryGateway& gateway, int position, std::int32_t* previousStatus = nullptr);

    // Where tree number is in the list, -1 when it is not.
    int Find(std::int32_t number) const;
    int size() const { return static_cast<int>(m_trees.size()); }
    const VDocTree& at(int position) const { return m_trees[static_cast<std::size_t>(position)]; }
    VDocTree& at(int position) { return m_trees[static_cast<std::size_t>(position)]; }

    // The checks that come before a tree request is sent: the server must be started and
    // the position must exist, then the tree's own rule. 0 or CC_FAILED (lastResult says why).
    int CheckTreeRequestAt(int position, TreeRequest request);
    // The same for a server request.
    int CheckServerRequestNow(std::int32_t request);

    std::int32_t serverStatus() const { return m_serverStatus; }
    void SetServerStatus(std::int32_t status) { m_serverStatus = status; }
    std::int32_t lastResult() const { return m_lastResult; }

private:
    std::vector<VDocTree> m_trees;
    std::int32_t m_serverStatus = CC_SRV_UNKNOWN;
    std::int32_t m_lastResult = CC_NO_ERROR;
};

}  // namespace cc
