// The single-instance socket: connect first, listen when nobody answers.
#include "console/gui/SingleInstance.h"

#include <QDir>
#include <QLocalSocket>

#include <sys/stat.h>

#include <cstring>

#include "platform/Directories.h"
#include "platform/InstallRoot.h"

namespace tarvex {

namespace {

// Decides whether this process is the first console by trying to reach another one through a
// socket. Claim either hands its request to the listener and returns false, or starts listening;
// from then on, incoming requests become OpenRequested signals.
constexpr int kConnectMs = 1000;
const QByteArray kOpenRequest = "open\n";

}  // namespace

SingleInstance::SingleInstance(QString directory, QObject* parent)
    : QObject(parent), directory_(std::move(directory)) {
    connect(&server_, &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket* socket = server_.nextPendingConnection()) {
            // The socket frees itself on disconnecting, through the event loop, so it is not
            // deleted inside its own signal handler.
            connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
            connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
                if (socket->readAll().contains('\n')) emit OpenRequested();
                socket->disconnectFromServer();
            });
        }
    });
}

QString SingleInstance::SocketPath() const {
    return QDir(directory_).filePath(kWindowName);
}

bool SingleInstance::Claim() {
    // Cleared first, so that false with an empty error means another console answered.
    error_.clear();
    const std::string directory = directory_.toStdString();
    if (int error = MakeDirectories(directory, 0700)) {
        error_ =
            QString("Cannot create %1: %2").arg(directory_, QString::fromLocal8Bit(std::strerror(error)));
        return false;
    }
    QLocalSocket other;
    other.connectToServer(SocketPath());
    if (other.waitForConnected(kConnectMs)) {
        other.write(kOpenRequest);
        // Waits for the write here, since the caller may end without ever running an event loop.
        other.waitForBytesWritten(kConnectMs);
        other.disconnectFromServer();
        return false;
    }
    // Nobody listens: a socket left by a console that crashed goes.
    QLocalServer::removeServer(SocketPath());
    // Set before listen, which applies the option when it creates the socket.
    server_.setSocketOptions(QLocalServer::UserAccessOption);
    if (!server_.listen(SocketPath())) {
        error_ = server_.errorString();
        return false;
    }
    return true;
}

}  // namespace tarvex
