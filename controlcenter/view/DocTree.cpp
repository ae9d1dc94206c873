// VDocTree and VDocTreeList: reading trees, their texts and the request rules.
#include "controlcenter/view/DocTree.h"

#include "controlcenter/common/StringTable.h"

#include <cstring>

namespace cc {

namespace {

// The strnlen limit keeps the read inside the array: a field filled to its last byte has no
// terminator and is then taken whole.
QString FieldText(const char* field, std::size_t size) {
    return QString::fromLocal8Bit(field, static_cast<qsizetype>(strnlen(field, size)));
}

}  // namespace

QString TreeStatusText(std::int32_t status) {
    switch (status) {
    case TS_ACTIVE: return LoadString(IDS_TS_ACTIVE);
    case TS_INACTIVE: return LoadString(IDS_TS_INACTIVE);
    case TS_PAUSED: return LoadString(IDS_TS_PAUSED);
    case TS_ACTIVATING: return LoadString(IDS_TS_ACTIVATING);
    case TS_DEACTIVATING: return LoadString(IDS_TS_DEACTIVATING);
    case TS_PAUSING: return LoadString(IDS_TS_PAUSING);
    case TS_CONTINUING: return LoadString(IDS_TS_CONTINUING);
    default: return LoadString(IDS_TS_UNKNOWN);
    }
}

QString PriorityText(std::int32_t priority) {
    switch (priority) {
    case 2: return LoadString(IDS_PRIORITY_HIGHEST);
    case 1: return LoadString(IDS_PRIORITY_ABOVE_NORMAL);
    case 0: return LoadString(IDS_PRIORITY_NORMAL);
    case -1: return LoadString(IDS_PRIORITY_BELOW_NORMAL);
    case -2: return LoadString(IDS_PRIORITY_LOWEST);
    default: return LoadString(IDS_PRIORITY_UNKNOWN);
    }
}

// Relies on the numeric order of the TS_ constants: whatever lies from TS_ACTIVATING to
// TS_CONTINUING counts as on its way, so a new status numbered in between would count too.
bool IsTransitional(std::int32_t status) { return status >= TS_ACTIVATING && status <= TS_CONTINUING; }

std::uint32_t RequestMessageId(TreeRequest request) {
    switch (request) {
    case TreeActivate: return RM_DT_START;
    case TreeDeactivate: return RM_DT_STOP;
    case TreePause: return RM_DT_PAUSE;
    case TreeContinue: return RM_DT_CONTINUE;
    }
    return 0;
}

std::uint32_t ServerRequestMessageId(std::int32_t request) {
    switch (request) {
    case CC_SRV_STARTED: return RM_DT_START;
    case CC_SRV_STOPPED: return RM_DT_STOP;
    case CC_SRV_PAUSED: return RM_DT_PAUSE;
    case CC_SRV_CONTINUED: return RM_DT_CONTINUE;
    default: return 0;
    }
}

// Each rule holds the two statuses that allow the request and the one in which it is already
// fulfilled; a request with a single source status repeats it. TreeDeactivate on a TS_PAUSED tree
// matches allowed2 and gives 0, on TS_INACTIVE it gives CC_ALREADY_IN_STATE, and on TS_PAUSING it
// gives CC_CANNOT_SET_STATE, because no rule accepts a transitional status.
std::int32_t CheckTreeRequest(std::int32_t status, TreeRequest request) {
    struct Rule {
        std::int32_t allowed1, allowed2, already;
    };
    Rule rule{};
    switch (request) {
    case TreeActivate: rule = {TS_INACTIVE, TS_INACTIVE, TS_ACTIVE}; break;
    case TreeDeactivate: rule = {TS_ACTIVE, TS_PAUSED, TS_INACTIVE}; break;
    case TreePause: rule = {TS_ACTIVE, TS_ACTIVE, TS_PAUSED}; break;
    case TreeContinue: rule = {TS_PAUSED, TS_PAUSED, TS_ACTIVE}; break;
    default: return CC_CANNOT_SET_STATE;
    }
    if (status == rule.allowed1 || status == rule.allowed2) return 0;
    return status == rule.already ? CC_ALREADY_IN_STATE : CC_CANNOT_SET_STATE;
}

// An unknown server is treated like a stopped one, so it can still be started. Unlike the tree
// rules there is no separate answer for a status already reached: starting a started server gives
// CC_BAD_STATUS_CHANGE.
std::int32_t CheckServerRequest(std::int32_t status, std::int32_t request) {
    switch (status) {
    case CC_SRV_STOPPED:
    case CC_SRV_UNKNOWN: return request == CC_SRV_STARTED ? 0 : CC_BAD_STATUS_CHANGE;
    case CC_SRV_STARTED:
    case CC_SRV_CONTINUED:
        return request == CC_SRV_STOPPED || request == CC_SRV_PAUSED ? 0 : CC_BAD_STATUS_CHANGE;
    case CC_SRV_PAUSED:
        return request == CC_SRV_STOPPED || request == CC_SRV_CONTINUED ? 0 : CC_BAD_STATUS_CHANGE;
    default: return CC_BAD_STATUS_CHANGE;
    }
}

// Status and properties go into locals first, so a failed read changes only the number and
// lastResult and leaves the other members as they were.
int VDocTree::Read(VRegistryGateway& gateway, std::int32_t number) {
    m_number = number;
    TreeStatus status = TS_UNKNOWN;
    if (gateway.GetTreeStatus(number, status) != 0) {
        m_lastResult = gateway.lastResult();
        return CC_FAILED;
    }
    TreeProps props{};
    if (gateway.GetTreeProps(number, props) != 0) {
        // A damaged record is no failure, so one bad tree does not make VDocTreeList::Load give up
        // the whole list. The name is whatever the call left in props, which started out zeroed.
        if (gateway.lastResult() != RM_ERR_TREE_CORRUPT) {
            m_lastResult = gateway.lastResult();
            return CC_FAILED;
        }
        props.serverHost[0] = '\0';
        props.port = 80;
        props.priority = 0;
    }
    m_name = FieldText(props.treeName, sizeof props.treeName);
    m_host = FieldText(props.serverHost, sizeof props.serverHost);
    // Ports outside 1 to 65535 fall back to 80: 0 and 70000 both become 80, while 65535 stays.
    m_port = props.port >= 1 && props.port <= 65535 ? props.port : 80;
    m_priority = props.priority;
    m_status = status;
    // Must follow the assignments above, since the texts are derived from those members and then
    // kept.
    BuildTexts();
    m_lastResult = CC_NO_ERROR;
    return 0;
}

// Only the status text depends on the status, so the priority text and URL can stay as they are.
void VDocTree::SetStatus(std::int32_t status) {
    m_status = status;
    m_statusText = TreeStatusText(status);
}

void VDocTree::SetTransitional(TreeRequest request) { SetStatus(request); }

// With host "docs", port 8080 gives the prefix followed by "docs:8080", and port 80 gives the
// prefix and "docs" alone. VMCVue::TreeAction takes an empty URL to mean that the tree has no
// host.
void VDocTree::BuildTexts() {
    m_statusText = TreeStatusText(m_status);
    m_priorityText = PriorityText(m_priority);
    if (m_host.isEmpty()) {
        m_url.clear();
    } else {
        m_url = LoadString(IDS_URL_PREFIX) + m_host;
        if (m_port != 80) m_url += QLatin1Char(':') + QString::number(m_port);
    }
}

// The trees are collected in a local vector and moved in at the end, so a failure halfway leaves
// the list empty, not partly filled. The return value is that of ReadServerStatus, so a nonzero
// result does not by itself mean that the trees are missing; callers look at lastResult too.
int VDocTreeList::Load(VRegistryGateway& gateway) {
    m_trees.clear();
    m_lastResult = CC_NO_ERROR;
    std::vector<std::int32_t> numbers;
    if (gateway.GetTreeNumbers(numbers) != 0) {
        m_lastResult = gateway.lastResult();
        return CC_FAILED;
    }
    std::vector<VDocTree> trees;
    trees.reserve(numbers.size());
    for (std::int32_t number : numbers) {
        VDocTree tree;
        if (tree.Read(gateway, number) != 0) {
            // A tree deleted since the list was read: its deletion notice follows.
            if (tree.lastResult() == RM_ERR_TREE_NOT_FOUND || tree.lastResult() == RM_ERR_PATH_NOT_FOUND) continue;
            m_lastResult = tree.lastResult();
            return CC_FAILED;
        }
        trees.push_back(std::move(tree));
    }
    m_trees = std::move(trees);
    return ReadServerStatus(gateway);
}

int VDocTreeList::ReadServerStatus(VRegistryGateway& gateway) {
    ServerStatus status = CC_SRV_NONE;
    const int rc = gateway.GetServerStatus(status);
    // After a failed read the old status is dropped, so CheckTreeRequestAt refuses tree requests
    // until a later read finds the server started.
    m_serverStatus = rc == 0 ? status : CC_SRV_NONE;
    m_lastResult = rc == 0 ? CC_NO_ERROR : gateway.lastResult();
    return rc;
}

int VDocTreeList::Reread(VRegistryGateway& gateway, int position, std::int32_t* previousStatus) {
    if (position < 0 || position >= size()) {
        m_lastResult = CC_BAD_INDEX;
        return CC_FAILED;
    }
    VDocTree& tree = at(position);
    // Filled before the read, so the caller has the earlier status even when the read fails; with
    // a bad position it is left untouched.
    if (previousStatus) *previousStatus = tree.status();
    // Reading into a fresh object keeps the listed tree unchanged when the registry read fails.
    VDocTree fresh;
    if (fresh.Read(gateway, tree.number()) != 0) {
        m_lastResult = fresh.lastResult();
        return CC_FAILED;
    }
    tree = std::move(fresh);
    m_lastResult = CC_NO_ERROR;
    return 0;
}

int VDocTreeList::Find(std::int32_t number) const {
    for (int i = 0; i < size(); ++i) {
        if (at(i).number() == number) return i;
    }
    return -1;
}

// The first failing check decides the result: with the server stopped, a bad position gives
// CC_NOT_STARTED, not CC_BAD_INDEX. The tree's rule comes last because it needs a valid position.
int VDocTreeList::CheckTreeRequestAt(int position, TreeRequest request) {
    m_lastResult = CC_NO_ERROR;
    if (m_serverStatus != CC_SRV_STARTED) {
        m_lastResult = CC_NOT_STARTED;
    } else if (position < 0 || position >= size()) {
        m_lastResult = CC_BAD_INDEX;
    } else if (std::int32_t rule = CheckTreeRequest(at(position).status(), request); rule != 0) {
        m_lastResult = rule;
    }
    return m_lastResult == CC_NO_ERROR ? 0 : CC_FAILED;
}

int VDocTreeList::CheckServerRequestNow(std::int32_t request) {
    m_lastResult = CheckServerRequest(m_serverStatus, request);
    if (m_lastResult == 0) {
        m_lastResult = CC_NO_ERROR;
        return 0;
    }
    return CC_FAILED;
}

}  // namespace cc
