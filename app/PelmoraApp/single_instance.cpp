#include "single_instance.h"

#include <QDir>
#include <QElapsedTimer>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>
#include <QStandardPaths>
#include <QThread>

namespace PelmoraApp {

namespace {

constexpr QByteArrayView kRaise = "raise\n";

}  // namespace

SingleInstance::SingleInstance(const QString& name, const QString& folder, QObject* parent)
    : QObject(parent) {
    const QDir dir(folder.isEmpty() ? QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation)
                                    : folder);
    lockPath_ = dir.filePath(name + QStringLiteral(".lock"));
    socketPath_ = dir.filePath(name + QStringLiteral(".socket"));
    lock_ = std::make_unique<QLockFile>(lockPath_);
    // Only a holder that is gone makes the lock stale, however long the first one runs.
    lock_->setStaleLockTime(0);
}

SingleInstance::~SingleInstance() {
    if (server_ != nullptr) server_->close();
}

SingleInstance::Outcome SingleInstance::claim(std::chrono::milliseconds patience) {
    QElapsedTimer waited;
    waited.start();
    while (true) {
        if (lock_->tryLock(0)) return listen() ? Outcome::first : Outcome::unreachable;
        if (askRunningInstance()) return Outcome::handedOver;
        // The running one may still be starting, or may just have ended.
        if (waited.elapsed() >= patience.count()) return Outcome::unreachable;
        QThread::msleep(50);
    }
}

bool SingleInstance::listen() {
    // A socket file left by an instance that is gone would keep the name taken; the lock says
    // none runs now.
    QLocalServer::removeServer(socketPath_);
    server_ = new QLocalServer(this);
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    if (!server_->listen(socketPath_)) {
        qWarning("pelmora: cannot listen on %s: %s", qPrintable(socketPath_),
                 qPrintable(server_->errorString()));
        return false;
    }
    connect(server_, &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket* socket = server_->nextPendingConnection()) {
            connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
            connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
                // Only the one request is understood; anything else closes the connection.
                if (socket->bytesAvailable() < kRaise.size()) return;
                const bool raise = socket->read(kRaise.size()) == kRaise;
                socket->disconnectFromServer();
                if (raise) emit raiseRequested();
            });
        }
    });
    return true;
}

bool SingleInstance::askRunningInstance() const {
    QLocalSocket socket;
    socket.connectToServer(socketPath_);
    if (!socket.waitForConnected(500)) return false;
    socket.write(kRaise.data(), kRaise.size());
    if (!socket.waitForBytesWritten(1000)) return false;
    // The running one closes the connection once it has read the request.
    if (socket.state() == QLocalSocket::ConnectedState) socket.waitForDisconnected(1000);
    return true;
}

}  // namespace PelmoraApp
