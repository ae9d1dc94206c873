// Carries the registry manager's callback (on its queue watcher thread) to the GUI thread.
#pragma once

#include <QObject>

#include <atomic>

namespace cc {

class NotificationRelay : public QObject {
    Q_OBJECT
public:
    // The one relay of the process; made on the GUI thread before attaching.
    static NotificationRelay& Instance();
    // The callback given to RMInitConfig: counts one waiting message and signals.
    static void Callback();
    // The messages signalled and not yet taken by the view.
    int Take() { return m_pending.exchange(0); }

signals:
    void notified();

private:
    std::atomic<int> m_pending{0};
};

}  // namespace cc
