#include "ui/SingleInstance.h"

#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QElapsedTimer>
#include <QLocalServer>
#include <QLocalSocket>
#include <QThread>

namespace {

const QByteArray kShow = QByteArrayLiteral("show\n");

QString LockPath(const QString& folder) { return folder + QStringLiteral("/orvanta-fw.lock"); }
QString SocketPath(const QString& folder) { return folder + QStringLiteral("/orvanta-fw.socket"); }

}  // namespace

SingleInstance::SingleInstance(QString folder, QObject* parent)
    : QObject(parent), folder_(std::move(folder)) {}

SingleInstance::~SingleInstance() {
    if (server_ != nullptr) server_->close();
}

bool SingleInstance::IsPrivateFolder(const QString& path) {
    if (path.isEmpty() || !QDir::isAbsolutePath(path)) return false;
    struct stat st {};
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0) return false;
    return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

QString SingleInstance::RuntimeFolder() {
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (IsPrivateFolder(runtime)) return runtime;
    // A folder of our own in the shared temporary folder: made with no
    // rights for others, and used only when it is still ours and closed.
    const QString own = QDir::tempPath() +
                        QStringLiteral("/orvanta-fw-%1").arg(static_cast<qulonglong>(::geteuid()));
    ::mkdir(QFile::encodeName(own).constData(), 0700);
    return IsPrivateFolder(own) ? own : QString();
}

SingleInstance::Claim SingleInstance::Start() {
    if (folder_.isEmpty()) folder_ = RuntimeFolder();
    if (!IsPrivateFolder(folder_)) return Claim::Alone;
    lock_ = std::make_unique<QLockFile>(LockPath(folder_));
    // A lock whose program is gone is taken over at once.
    lock_->setStaleLockTime(0);
    if (lock_->tryLock(0)) return Listen() ? Claim::First : Claim::Alone;
    if (lock_->error() != QLockFile::LockFailedError) return Claim::Alone;
    return AskFirst() ? Claim::HandedOver : Claim::Alone;
}

bool SingleInstance::Listen() {
    server_ = new QLocalServer(this);
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    // We hold the lock: a socket there was left by a program that died.
    QLocalServer::removeServer(SocketPath(folder_));
    if (!server_->listen(SocketPath(folder_))) return false;
    connect(server_, &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket* peer = server_->nextPendingConnection()) {
            connect(peer, &QLocalSocket::disconnected, peer, &QObject::deleteLater);
            connect(peer, &QLocalSocket::readyRead, this, [this, peer] {
                // One short message; anything else ends the connection.
                const QByteArray got = peer->read(kShow.size());
                if (got == kShow) emit showRequested();
                peer->abort();
            });
        }
    });
    return true;
}

bool SingleInstance::AskFirst() {
    // The first one may still be starting: its socket comes right after its lock.
    QElapsedTimer waited;
    waited.start();
    while (waited.elapsed() < 5000) {
        QLocalSocket socket;
        socket.connectToServer(SocketPath(folder_));
        if (socket.waitForConnected(1000)) {
            socket.write(kShow);
            socket.flush();
            const bool sent = socket.waitForBytesWritten(1000) || socket.bytesToWrite() == 0;
            socket.waitForDisconnected(1000);
            return sent;
        }
        QThread::msleep(100);
    }
    return false;
}
