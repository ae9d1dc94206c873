// One Control Center per home: a lock file in the home's run/ folder, and a local socket
// by which a second start brings the first one's window forward.
#pragma once

#include "platform/UniqueFd.h"

#include <QObject>
#include <QString>

class QLocalServer;

namespace cc {

class SingleInstance : public QObject {
    Q_OBJECT
public:
    explicit SingleInstance(QObject* parent = nullptr);
    ~SingleInstance() override;

    // True for the first instance of the home (it then listens for later ones); false
    // when another holds the home: that one has been asked to come forward.
    bool Claim();
    // The socket's name: in the home's run/ folder, or under the temporary folder with
    // the home's id when that path is too long for a local socket.
    static QString SocketName();
    static QString LockPath();

signals:
    void raiseRequested();

private:
    platform::UniqueFd m_lock;
    QLocalServer* m_server = nullptr;
};

}  // namespace cc
