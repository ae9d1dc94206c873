// NotificationRelay: one count and one queued signal per message of the queue.
#include "controlcenter/view/NotificationRelay.h"

namespace cc {

NotificationRelay& NotificationRelay::Instance() {
    static NotificationRelay relay;
    return relay;
}

void NotificationRelay::Callback() {
    NotificationRelay& relay = Instance();
    relay.m_pending.fetch_add(1);
    // Emitted on the watcher thread: the connection to the view is queued.
    emit relay.notified();
}

}  // namespace cc
