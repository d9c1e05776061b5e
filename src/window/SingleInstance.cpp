#include "window/SingleInstance.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QFileInfo>
#include <QLocalSocket>
#include <QLockFile>
#include <QStandardPaths>

#include "window/WindowLog.h"

namespace korvalen {

namespace {

const QByteArray kActivate = QByteArrayLiteral("activate\n");
// Both steps talk to a local process that is already up and listening; far more than they take.
constexpr int kTalkTimeoutMs = 2000;
// Another launcher holds the lock only from its look for a running one to its own listening.
constexpr int kLockWaitMs = 5000;

QString canonicalFolder(const QString& folder) {
    const QString given = folder.isEmpty() ? QCoreApplication::applicationDirPath() : folder;
    const QString canonical = QFileInfo(given).canonicalFilePath();
    return canonical.isEmpty() ? QFileInfo(given).absoluteFilePath() : canonical;
}

}  // namespace

SingleInstance::SingleInstance(const QString& launcherFolder, QObject* parent) : QObject(parent) {
    server_.setSocketOptions(QLocalServer::UserAccessOption);
    connect(&server_, &QLocalServer::newConnection, this, &SingleInstance::acceptConnections);
    const QByteArray digest =
        QCryptographicHash::hash(canonicalFolder(launcherFolder).toUtf8(), QCryptographicHash::Sha256);
    // Half the digest keeps the socket's path well inside the 108 bytes a socket address holds.
    const QString name = QStringLiteral("korvalen-") + QString::fromLatin1(digest.left(16).toHex());
    const QString runtime = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (runtime.isEmpty()) {
        qCWarning(lcWindow) << "no runtime folder; a second launcher in this folder will not be noticed";
        return;
    }
    socketPath_ = runtime + QLatin1Char('/') + name + QStringLiteral(".socket");
    lockPath_ = runtime + QLatin1Char('/') + name + QStringLiteral(".lock");
}

SingleInstance::~SingleInstance() = default;

bool SingleInstance::alreadyRunning() {
    if (server_.isListening() || socketPath_.isEmpty()) {
        return false;
    }
    QLockFile lock(lockPath_);
    lock.setStaleLockTime(0);  // only a lock whose process is gone is stale
    if (!lock.tryLock(kLockWaitMs)) {
        qCWarning(lcWindow) << "cannot take" << lockPath_ << "; starting as if alone";
        return false;
    }
    if (askRunningToActivate()) {
        return true;
    }
    // Nobody answered: what lies there is left from a launcher that crashed.
    QLocalServer::removeServer(socketPath_);
    if (!server_.listen(socketPath_)) {
        qCWarning(lcWindow) << "cannot listen on" << socketPath_ << ":" << server_.errorString();
    }
    return false;
}

bool SingleInstance::askRunningToActivate() {
    QLocalSocket socket;
    socket.connectToServer(socketPath_);
    if (!socket.waitForConnected(kTalkTimeoutMs)) {
        return false;
    }
    socket.write(kActivate);
    const bool sent = socket.waitForBytesWritten(kTalkTimeoutMs);
    socket.disconnectFromServer();
    if (!sent) {
        qCWarning(lcWindow) << "the running launcher did not take the request to come to the front";
    }
    // A launcher that answered runs, whether or not it took the request.
    return true;
}

void SingleInstance::acceptConnections() {
    while (QLocalSocket* socket = server_.nextPendingConnection()) {
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
            // Anything beyond the one request is not ours to read.
            if (socket->bytesAvailable() > kActivate.size()) {
                socket->abort();
                return;
            }
            if (!socket->canReadLine()) {
                return;
            }
            const bool request = socket->readLine() == kActivate;
            socket->disconnectFromServer();
            if (request) {
                emit activateRequested();
            }
        });
    }
}

}  // namespace korvalen
