// SingleInstance: the lock and the local socket of the first instance.
#include "controlcenter/frame/SingleInstance.h"

#include "platform/Home.h"

#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/un.h>

namespace cc {

namespace {
constexpr int ConnectWaitMs = 2000;
}  // namespace

SingleInstance::SingleInstance(QObject* parent) : QObject(parent) {}

SingleInstance::~SingleInstance() = default;

QString SingleInstance::LockPath() {
    return QString::fromStdString(platform::HomeDir()) + QStringLiteral("/run/ambercon.lock");
}

QString SingleInstance::SocketName() {
    const QString inHome = QString::fromStdString(platform::HomeDir()) + QStringLiteral("/run/ambercon.socket");
    if (inHome.toLocal8Bit().size() < static_cast<qsizetype>(sizeof(sockaddr_un::sun_path))) return inHome;
    return QDir::tempPath() + QStringLiteral("/pelorin-ambercon-") + QString::fromStdString(platform::InstanceId());
}

bool SingleInstance::Claim() {
    QDir().mkpath(QString::fromStdString(platform::HomeDir()) + QStringLiteral("/run"));
    m_lock.reset(::open(LockPath().toLocal8Bit().constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0660));
    if (m_lock && ::flock(m_lock.get(), LOCK_EX | LOCK_NB) == 0) {
        // The lock says nobody listens: a socket left behind by a killed instance goes.
        QLocalServer::removeServer(SocketName());
        m_server = new QLocalServer(this);
        m_server->setSocketOptions(QLocalServer::UserAccessOption);
        m_server->listen(SocketName());
        connect(m_server, &QLocalServer::newConnection, this, [this] {
            while (QLocalSocket* peer = m_server->nextPendingConnection()) {
                connect(peer, &QLocalSocket::disconnected, peer, &QObject::deleteLater);
                emit raiseRequested();
                peer->disconnectFromServer();
            }
        });
        return true;
    }
    // Another instance holds the home; when it has no window yet it simply goes on.
    QLocalSocket socket;
    socket.connectToServer(SocketName());
    if (socket.waitForConnected(ConnectWaitMs)) {
        socket.write("raise\n");
        socket.waitForBytesWritten(ConnectWaitMs);
        socket.waitForDisconnected(ConnectWaitMs);
    }
    return false;
}

}  // namespace cc
