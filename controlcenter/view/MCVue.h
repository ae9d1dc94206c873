// VMCVue: the main window's view with the server panel above the tree panel; sends the
// status requests and turns the server's messages into screen updates.
#pragma once

#include "controlcenter/common/ErrorReporter.h"
#include "controlcenter/common/RegistryGateway.h"
#include "controlcenter/common/Settings.h"
#include "controlcenter/view/DocTree.h"
#include "controlcenter/view/ServerPanel.h"
#include "controlcenter/view/StatusWaitDialog.h"
#include "controlcenter/view/TreePanel.h"

#include <QPointer>
#include <QThreadPool>
#include <QTimer>
#include <QWidget>

namespace cc {

class VMCVue : public QWidget {
    Q_OBJECT
public:
    VMCVue(CCSettings* settings, QWidget* parent = nullptr);
    ~VMCVue() override;

    // Loads the list; CC_FAILED when the program cannot start (lastResult says why).
    int Create();
    std::int32_t lastResult() const { return m_lastResult; }

    // Server requests (REQUEST_START ..), from the panel and the commands 32780..32783.
    void ServerRequest(int request);
    // Tree actions of the panel and of the commands 32787..32790.
    void TreeAction(TreeRequest request);
    void Properties();

    VServerPanel* serverPanel() const { return m_serverPanel; }
    VTreePanel* treePanel() const { return m_treePanel; }
    const VDocTreeList& list() const { return m_list; }
    VStatusWaitDialog* waitDialog() const { return m_waitDialog; }
    bool serverRequestPending() const { return m_serverRequestPending; }
    // Messages signalled and not yet handled (held back while a request is being sent).
    int waitingNotifications() const { return m_waiting; }

signals:
    void statusText(const QString& text);
    void openTreeManager(int treeNumber);
    void bringFrameForward();

protected:
    void resizeEvent(QResizeEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;

private:
    void OnNotified();
    void ScheduleProcessing();
    void ProcessOne();
    int HandleNotification(const Notification& notification);
    void OnServerSent(int request, int rc, std::int32_t code);
    void OnTreeSent(std::int32_t treeNumber, TreeRequest request, int rc, std::int32_t code);
    void OnWaitDialogClosed();
    void CheckServerAlive();
    bool Deferring() const { return m_serverSendInFlight || m_treeSendsInFlight > 0; }
    void Layout();

    CCSettings* m_settings;
    VRegistryGateway m_gateway;
    VErrorReporter m_reporter;
    VDocTreeList m_list;
    VServerPanel* m_serverPanel = nullptr;
    VTreePanel* m_treePanel = nullptr;
    QPointer<VStatusWaitDialog> m_waitDialog;
    std::int32_t m_lastResult = CC_NO_ERROR;

    bool m_serverRequestPending = false;
    int m_pendingRequest = 0;
    // Set while a request is on its way to the queue: the next notifications wait, so a
    // tree's transitional status is shown before the answer to it is read.
    bool m_serverSendInFlight = false;
    int m_treeSendsInFlight = 0;
    int m_waiting = 0;
    bool m_processingScheduled = false;

    QThreadPool m_sendPool;   // one thread: requests reach the queue in the order made
    QTimer m_aliveTimer;
    bool m_stoppedWritten = false;
};

}  // namespace cc
