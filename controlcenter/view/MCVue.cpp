// VMCVue: the two panels, the status requests and the processing of change notifications.
#include "controlcenter/view/MCVue.h"

#include "controlcenter/common/ControlIds.h"
#include "controlcenter/common/StringTable.h"
#include "controlcenter/view/NotificationRelay.h"

#include <QPainter>

namespace cc {

namespace {

constexpr int PanelTop = 14;
// The check runs on the GUI thread four times a second, so it has to stay short.
constexpr int AliveCheckMs = 250;

std::int32_t RequestStatus(int request) {
    switch (request) {
    case REQUEST_START: return CC_SRV_STARTED;
    case REQUEST_STOP: return CC_SRV_STOPPED;
    case REQUEST_PAUSE: return CC_SRV_PAUSED;
    case REQUEST_CONTINUE: return CC_SRV_CONTINUED;
    default: return 0;
    }
}

int RequestFailureText(int request) {
    switch (request) {
    case REQUEST_STOP: return IDS_STOP_FAILED;
    case REQUEST_PAUSE: return IDS_PAUSE_FAILED;
    case REQUEST_CONTINUE: return IDS_CONTINUE_FAILED;
    default: return IDS_START_FAILED;
    }
}

int RequestAttemptText(int request) {
    switch (request) {
    case REQUEST_STOP: return IDS_ATTEMPT_STOP;
    case REQUEST_PAUSE: return IDS_ATTEMPT_PAUSE;
    case REQUEST_CONTINUE: return IDS_ATTEMPT_CONTINUE;
    default: return IDS_ATTEMPT_START;
    }
}

}  // namespace

VMCVue::VMCVue(CCSettings* settings, QWidget* parent) : QWidget(parent), m_settings(settings) {
    setObjectName(QStringLiteral("view"));
    setFocusPolicy(Qt::StrongFocus);
    m_sendPool.setMaxThreadCount(1);
    // A negative expiry keeps the worker thread alive between requests.
    m_sendPool.setExpiryTimeout(-1);
    m_aliveTimer.setInterval(AliveCheckMs);
    connect(&m_aliveTimer, &QTimer::timeout, this, &VMCVue::CheckServerAlive);
}

// The queued jobs use this view to post their results back, so it must outlive them. Closing can
// therefore wait for a send that is still blocked.
VMCVue::~VMCVue() { m_sendPool.waitForDone(); }

// The list is loaded before the panels are built because they work on it. An unreadable server
// status is tolerated, as the trees are there; other failures return with both panels still null
// and the alive timer not running.
int VMCVue::Create() {
    if (m_list.Load(m_gateway) != 0 && m_list.lastResult() != CC_SERVER_STATE) {
        m_lastResult = m_list.lastResult();
        return CC_FAILED;
    }
    m_serverPanel = new VServerPanel(&m_list, this);
    m_serverPanel->SetAnimate(m_settings->animateWhenBusy != 0);
    m_treePanel = new VTreePanel(&m_list, m_settings, this);
    connect(m_serverPanel, &VServerPanel::serverRequest, this, &VMCVue::ServerRequest);
    connect(m_serverPanel, &VServerPanel::focusTreePanel, this, [this] { m_treePanel->list()->setFocus(); });
    connect(m_treePanel, &VTreePanel::focusServerPanel, this, [this] { m_serverPanel->FocusFirstButton(); });
    connect(m_treePanel, &VTreePanel::activateClicked, this, [this] { TreeAction(TreeActivate); });
    connect(m_treePanel, &VTreePanel::deactivateClicked, this, [this] { TreeAction(TreeDeactivate); });
    connect(m_treePanel, &VTreePanel::pauseClicked, this, [this] { TreeAction(TreePause); });
    connect(m_treePanel, &VTreePanel::propertiesClicked, this, &VMCVue::Properties);
    Layout();
    m_treePanel->Refill();

    NotificationRelay& relay = NotificationRelay::Instance();
    // Connected before the catch-up call below, so a message arriving between the two is not
    // missed. The queued connection makes OnNotified run from the event loop and not inside the
    // code that emits.
    connect(&relay, &NotificationRelay::notified, this, &VMCVue::OnNotified, Qt::QueuedConnection);
    // Messages that arrived before the view existed.
    QMetaObject::invokeMethod(this, &VMCVue::OnNotified, Qt::QueuedConnection);
    m_aliveTimer.start();
    return 0;
}

void VMCVue::Layout() {
    // A resize can come before Create has built the panels, or after it has failed.
    if (!m_serverPanel) return;
    const QSize panel = m_serverPanel->sizeHint();
    // The server panel is centred at its preferred size and the tree panel takes the rest. With a
    // hint of 300 by 100 in a view 800 wide, the server panel starts at x 250, y 14, and the tree
    // panel at y 114. A view lower than that gives the tree panel height 0, not a negative one.
    m_serverPanel->setGeometry((width() - panel.width()) / 2, PanelTop, panel.width(), panel.height());
    const int top = panel.height() + PanelTop;
    m_treePanel->setGeometry(0, top, width(), std::max(0, height() - top));
}

void VMCVue::resizeEvent(QResizeEvent*) { Layout(); }

void VMCVue::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), QColor(192, 192, 192));
}

void VMCVue::focusInEvent(QFocusEvent*) {
    if (m_treePanel) m_treePanel->list()->setFocus();
}

// ---- Server requests --------------------------------------------------------------------

void VMCVue::ServerRequest(int request) {
    // REQUEST_CONTINUE has no case of its own: it shares the start button, so that button's state
    // decides for both.
    const int button = request == REQUEST_STOP ? IDC_SERVER_STOP : request == REQUEST_PAUSE ? IDC_SERVER_PAUSE
                                                                                            : IDC_SERVER_START;
    // Requests also come from menu commands, so the button state is checked here as well. A second
    // request during a pending one is dropped without a message.
    if (!m_serverPanel->IsButtonEnabled(button) || m_serverRequestPending) {
        m_serverPanel->ReleaseButtons();
        return;
    }
    if (m_list.CheckServerRequestNow(RequestStatus(request)) != 0) {
        m_reporter.Report(this, RequestFailureText(request), m_list.lastResult());
        m_serverPanel->ReleaseButtons();
        return;
    }
    // The send may wait (a full queue, a service start): it runs off this thread, and
    // notifications wait until it has returned.
    m_serverSendInFlight = true;
    const std::uint32_t messageId = ServerRequestMessageId(RequestStatus(request));
    m_sendPool.start([this, request, messageId] {
        // The job has its own gateway because m_gateway, with its lastResult, is used by the GUI
        // thread meanwhile.
        VRegistryGateway gateway;
        // Number 0 addresses the server itself; tree requests pass the tree's number.
        const int rc = gateway.SendRequest(messageId, 0);
        const std::int32_t code = gateway.lastResult();
        // Posted back to the view's thread, since OnServerSent touches widgets and members that
        // have no lock.
        QMetaObject::invokeMethod(this, [this, request, rc, code] { OnServerSent(request, rc, code); },
                                  Qt::QueuedConnection);
    });

    const QString attempt = LoadString(RequestAttemptText(request));
    emit statusText(attempt);
    // Setting these after the job has started is fine: OnServerSent is queued and cannot run
    // before this method has returned to the event loop.
    m_serverRequestPending = true;
    m_pendingRequest = request;
    m_waitDialog = new VStatusWaitDialog(attempt, this);
    // The dialog deletes itself when closed, and the QPointer then turns null, which is why later
    // uses test it first.
    m_waitDialog->setAttribute(Qt::WA_DeleteOnClose);
    m_waitDialog->setModal(true);
    connect(m_waitDialog, &QDialog::finished, this, &VMCVue::OnWaitDialogClosed);
    // show returns at once, so the event loop goes on delivering the send result and the
    // notifications that close the dialog.
    m_waitDialog->show();
}

void VMCVue::OnServerSent(int request, int rc, std::int32_t code) {
    // Cleared first, because ScheduleProcessing at the end does nothing while a send is in flight.
    // After a successful send the dialog stays open: the server has only been asked, and the
    // status notification closes it.
    m_serverSendInFlight = false;
    if (rc != 0) {
        if (m_waitDialog) {
            // Disconnected so that closing does not also run OnWaitDialogClosed; the failure path
            // resets the state itself.
            m_waitDialog->disconnect(this);
            m_waitDialog->close();
        }
        m_serverRequestPending = false;
        m_serverPanel->ReleaseButtons();
        emit statusText(LoadString(IDS_READY));
        m_reporter.Report(this, RequestFailureText(request), code);
    }
    ScheduleProcessing();
}

void VMCVue::OnWaitDialogClosed() {
    // Runs both when HandleNotification accepts the dialog and when the user closes it. In the
    // second case the request is still out, but its outcome is then announced like a change nobody
    // here asked for.
    m_serverRequestPending = false;
    m_pendingRequest = 0;
    m_serverPanel->Refresh();
}

// ---- Tree actions -----------------------------------------------------------------------

void VMCVue::TreeAction(TreeRequest request) {
    const int button = request == TreeDeactivate ? IDC_TREE_DEACTIVATE : request == TreePause ? IDC_TREE_PAUSE
                                                                                              : IDC_TREE_ACTIVATE;
    if (!m_treePanel->IsButtonEnabled(button)) return;
    emit statusText(LoadString(request == TreeDeactivate ? IDS_ATTEMPT_DEACTIVATE_TREE
                               : request == TreePause    ? IDS_ATTEMPT_PAUSE_TREE
                                                         : IDS_ATTEMPT_ACTIVATE_TREE));
    const int actionFailure = request == TreeDeactivate ? IDS_DEACTIVATE_TREE_FAILED
                              : request == TreePause    ? IDS_PAUSE_TREE_FAILED
                                                        : IDS_ACTIVATE_TREE_FAILED;
    // A tree that is refused is skipped and the loop goes on, but a failed read ends the action
    // for the remaining selection. Requests already handed to the pool are still sent.
    for (int position : m_treePanel->SelectedPositions()) {
        std::int32_t before = 0;
        // The tree is read again first, so the rules below judge its stored status and not the one
        // last shown.
        if (m_list.Reread(m_gateway, position, &before) != 0) {
            m_reporter.Report(parentWidget(), actionFailure, m_list.lastResult());
            return;
        }
        const VDocTree& tree = m_list.at(position);
        TreeRequest wanted = request;
        // The activate button also resumes paused trees. The switch is needed because
        // CheckTreeRequest refuses TreeActivate for TS_PAUSED.
        if (request == TreeActivate && tree.status() == TS_PAUSED) wanted = TreeContinue;
        if (wanted == TreeActivate || wanted == TreeContinue) {
            int refusal = 0;
            if (tree.url().isEmpty()) {
                refusal = IDS_TREE_WITHOUT_HOST;
            } else {
                for (int other = 0; other < m_list.size(); ++other) {
                    const VDocTree& peer = m_list.at(other);
                    // Two trees may not serve the same host and port at once. Since the URL holds
                    // both, "docs" and "DOCS" on port 80 clash, while "docs" on 8080 does not. A
                    // peer counts only when active or paused, judged by the status in the list, as
                    // peers are not read again.
                    if (other != position && peer.url().compare(tree.url(), Qt::CaseInsensitive) == 0 &&
                        (peer.status() == TS_ACTIVE || peer.status() == TS_PAUSED)) {
                        refusal = IDS_SAME_HOST_AND_PORT;
                        break;
                    }
                }
            }
            if (refusal != 0) {
                m_reporter.Message(parentWidget(), refusal, IDS_CAPTION, QMessageBox::Information);
                emit statusText(LoadString(IDS_READY));
                continue;
            }
        }
        if (m_list.CheckTreeRequestAt(position, wanted) != 0) {
            m_reporter.Report(parentWidget(), IDS_GENERIC_FAILURE, m_list.lastResult());
            // The read above may have changed the status, so the row is redrawn even though
            // nothing is sent.
            m_treePanel->RowChanged(position);
            continue;
        }
        // Counted on the GUI thread before the job starts and lowered in OnTreeSent. With three
        // trees selected it can reach 3, and notifications stay held until the last result is
        // back.
        ++m_treeSendsInFlight;
        // The job carries the number, not the position, because a position holds only until the
        // list is loaded again; OnTreeSent looks it up afresh.
        const std::int32_t number = tree.number();
        const std::uint32_t messageId = RequestMessageId(wanted);
        m_sendPool.start([this, number, wanted, messageId] {
            VRegistryGateway gateway;
            const int rc = gateway.SendRequest(messageId, number);
            const std::int32_t code = gateway.lastResult();
            QMetaObject::invokeMethod(this, [this, number, wanted, rc, code] { OnTreeSent(number, wanted, rc, code); },
                                      Qt::QueuedConnection);
        });
    }
}

void VMCVue::OnTreeSent(std::int32_t treeNumber, TreeRequest request, int rc, std::int32_t code) {
    --m_treeSendsInFlight;
    const int position = m_list.Find(treeNumber);
    if (rc != 0) {
        m_reporter.Report(parentWidget(), IDS_GENERIC_FAILURE, code);
    } else if (position >= 0) {
        // Marked only after the send has succeeded, so a failed request leaves the shown status
        // alone. The mark lives only in memory, and HandleNotification uses it to tell an awaited
        // change from others.
        m_list.at(position).SetTransitional(request);
        m_treePanel->RowChanged(position);
    }
    ScheduleProcessing();
}

void VMCVue::Properties() {
    const int position = m_treePanel->PropertiesPosition();
    if (position < 0) return;
    emit openTreeManager(m_list.at(position).number());
}

// ---- Change notifications ---------------------------------------------------------------

void VMCVue::OnNotified() {
    // Only a count is taken here; the messages are fetched one by one through m_gateway in
    // ProcessOne.
    m_waiting += NotificationRelay::Instance().Take();
    ScheduleProcessing();
}

void VMCVue::ScheduleProcessing() {
    // Keeps at most one ProcessOne queued. While a send is in flight nothing is scheduled, and the
    // send's result handler calls this again.
    if (m_processingScheduled || m_waiting <= 0 || Deferring()) return;
    m_processingScheduled = true;
    // One message per turn of the event loop, so a burst never holds the window.
    QMetaObject::invokeMethod(this, &VMCVue::ProcessOne, Qt::QueuedConnection);
}

void VMCVue::ProcessOne() {
    m_processingScheduled = false;
    // Checked again because a send may have begun after this call was queued. The count is kept,
    // so the message is handled later.
    if (m_waiting <= 0 || Deferring()) return;
    // Lowered before the read, so a message that cannot be read is used up and not tried again
    // without end.
    --m_waiting;
    Notification notification;
    std::int32_t failure = CC_NO_ERROR;
    if (m_gateway.GetMessage(notification) != 0) {
        failure = m_gateway.lastResult();
    } else if (HandleNotification(notification) != 0) {
        failure = m_lastResult;
    }
    // These codes mean there was nothing usable to handle, such as a change to a tree no longer
    // listed, so they are passed over without a message to the user.
    if (failure != CC_NO_ERROR && failure != CC_BAD_MESSAGE && failure != CC_NO_MESSAGE &&
        failure != CC_BAD_TREE_MESSAGE) {
        m_reporter.Report(this, IDS_NOTIFICATION_FAILED, failure);
    }
    ScheduleProcessing();
}

int VMCVue::HandleNotification(const Notification& notification) {
    m_lastResult = CC_NO_ERROR;
    switch (notification.kind) {
    case Notification::TreeChanged: {
        const int position = m_list.Find(notification.tree);
        // A tree this list does not hold (deleted, or not yet seen): its list change
        // comes with its own notification.
        if (position < 0) {
            m_lastResult = CC_BAD_TREE_MESSAGE;
            return CC_FAILED;
        }
        std::int32_t before = 0;
        if (m_list.Reread(m_gateway, position, &before) != 0) {
            const std::int32_t code = m_list.lastResult();
            // A tree deleted between the notification and this read is treated like one the list
            // does not hold, which ProcessOne does not report.
            m_lastResult = code == RM_ERR_TREE_NOT_FOUND || code == RM_ERR_PATH_NOT_FOUND ? CC_BAD_TREE_MESSAGE : code;
            return CC_FAILED;
        }
        m_treePanel->RowChanged(position);
        // Only a change that ends a transitional status is announced: TS_PAUSING to TS_PAUSED sets
        // the status text, while TS_ACTIVE to TS_INACTIVE just updates the row.
        if (IsTransitional(before)) {
            const VDocTree& tree = m_list.at(position);
            const int suffix = tree.status() == TS_ACTIVE     ? IDS_TREE_NOW_ACTIVE
                               : tree.status() == TS_INACTIVE ? IDS_TREE_NOW_INACTIVE
                               : tree.status() == TS_PAUSED   ? IDS_TREE_NOW_PAUSED
                                                              : IDS_TREE_NOW_UNKNOWN;
            emit statusText(LoadString(IDS_TREE_CHANGED_PREFIX) + tree.name() + LoadString(suffix));
        }
        return 0;
    }
    case Notification::TreeListChanged:
        if (m_list.Load(m_gateway) != 0 && m_list.lastResult() != CC_SERVER_STATE) {
            m_lastResult = m_list.lastResult();
            // A failed load has emptied the list, so the panel is refilled to stop showing rows
            // that no longer exist in it.
            m_treePanel->Refill();
            return CC_FAILED;
        }
        m_treePanel->Refill();
        return 0;
    case Notification::ServerStatusChanged: {
        const int rc = m_list.Load(m_gateway);
        if (rc != 0 && m_list.lastResult() != CC_SERVER_STATE) {
            m_lastResult = m_list.lastResult();
            m_treePanel->Refill();
            return CC_FAILED;
        }
        const std::int32_t status = m_list.serverStatus();
        // A definite status arms CheckServerAlive again, so a later loss of the server is noticed
        // too.
        if (status == CC_SRV_STARTED || status == CC_SRV_STOPPED || status == CC_SRV_PAUSED) m_stoppedWritten = false;
        // A server that has just attached reads "unknown" until it reports: the request
        // is still on its way then.
        if (m_serverRequestPending && status != CC_SRV_UNKNOWN && status != CC_SRV_NONE) {
            int text = 0;
            if (status == CC_SRV_STARTED) text = m_pendingRequest == REQUEST_CONTINUE ? IDS_CONTINUED : IDS_STARTED;
            else if (status == CC_SRV_STOPPED) text = IDS_STOPPED;
            else if (status == CC_SRV_PAUSED) text = IDS_PAUSED;
            // Accepting runs OnWaitDialogClosed at once, which clears m_pendingRequest; the text
            // therefore has to be chosen before this line.
            if (m_waitDialog) m_waitDialog->accept();
            if (text) emit statusText(LoadString(text));
            if (status == CC_SRV_STARTED) emit bringFrameForward();
        } else if (!m_serverRequestPending) {
            const int text = status == CC_SRV_STARTED  ? IDS_NOTIFIED_STARTED
                             : status == CC_SRV_STOPPED ? IDS_NOTIFIED_STOPPED
                             : status == CC_SRV_PAUSED  ? IDS_NOTIFIED_PAUSED
                                                        : 0;
            if (text) emit statusText(LoadString(text));
        }
        m_serverPanel->Refresh();
        m_treePanel->Refill();
        // Here only the server status could not be read. The panels are brought up to date first,
        // and then the failure is passed on for ProcessOne to report.
        if (rc != 0) {
            m_lastResult = CC_SERVER_STATE;
            return CC_FAILED;
        }
        return 0;
    }
    case Notification::ServerBusy: m_serverPanel->ServerBusy(); return 0;
    case Notification::ServerIdle: m_serverPanel->ServerIdle(); return 0;
    }
    return 0;
}

// A server killed outright tells nobody: when it is gone while its statuses still say
// otherwise, they are written as stopped, and the notifications of those writes bring
// the window into line.
void VMCVue::CheckServerAlive() {
    // m_stoppedWritten keeps the following timer ticks from queueing the same writes again before
    // their notifications arrive.
    if (m_stoppedWritten || m_list.serverStatus() == CC_SRV_STOPPED) return;
    // Starts as attached, and a failed call also returns, so nothing is written unless the server
    // is positively known to be gone.
    std::int32_t attached = 1;
    if (RMGetPeerAttached(&attached) != RM_OK || attached) return;
    std::int32_t stored = 0;
    if (RMGetServerStatus(0, &stored) == RM_OK && stored == RM_STATUS_STOPPED && m_list.serverStatus() != CC_SRV_STOPPED) {
        // The stop is written already; its notification is on its way.
        return;
    }
    m_stoppedWritten = true;
    std::vector<std::int32_t> numbers;
    // The numbers are copied here because the list belongs to the GUI thread and may be reloaded
    // while the job waits.
    for (int i = 0; i < m_list.size(); ++i) numbers.push_back(m_list.at(i).number());
    m_sendPool.start([numbers] {
        // Asked again because the job may have waited behind earlier sends, a server start among
        // them; a server attached by now must not be marked stopped.
        std::int32_t attachedNow = 1;
        if (RMGetPeerAttached(&attachedNow) != RM_OK || attachedNow) return;
        for (std::int32_t number : numbers) RMSetServerStatus(number, RM_STATUS_STOPPED);
        // The server's own entry, number 0, is written last, so the reload its notification causes
        // finds the trees' statuses already written.
        RMSetServerStatus(0, RM_STATUS_STOPPED);
    });
}

}  // namespace cc
