/*
 * Finds a per-user socket path and carries one-line restore commands between processes of the same
 * user. RestoreSocketPath picks the path. TRestoreListener::Listen claims the path after probing
 * it for a live owner, and Accept and Serve answer each connection with one reply line, raising
 * RestoreRequested on a match. SendRestoreRequest is the sending side: it checks the peer's user
 * before writing the command and waits for "ok".
 */
#include "RestoreChannel.h"

#include <QDir>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tessel::qt {

namespace {

constexpr QByteArrayView RestoreCommand = "restore";
// A command is one short line; anything longer is not ours and is dropped.
constexpr qsizetype MaxCommandLength = 64;

} // namespace

QString RestoreSocketPath(QString* ErrorText) {
    // The user id in the name keeps two users sharing one folder from meeting at the same path.
    const QString name = QStringLiteral("tessel-viewer-%1").arg(static_cast<qulonglong>(getuid()));
    const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
    if (!runtime.isEmpty() && QDir(QString::fromLocal8Bit(runtime)).exists())
        return QDir(QString::fromLocal8Bit(runtime)).filePath(name);

    // The shared temporary folder: anyone could make the name first, so the socket goes into
    // a folder of the user's own that nobody else may enter.
    const QString folder = QDir(QDir::tempPath()).filePath(name);
    const QByteArray path = QFile::encodeName(folder);
    auto refuse = [&](const QString& Why) {
        if (ErrorText) *ErrorText = QStringLiteral("%1: %2").arg(folder, Why);
        return QString();
    };
    // EEXIST is accepted so a folder left by an earlier run is reused; the checks below decide
    // whether it may be.
    if (::mkdir(path.constData(), 0700) != 0 && errno != EEXIST)
        return refuse(QString::fromLocal8Bit(std::strerror(errno)));
    struct stat st {};
    // lstat, not stat: a symbolic link at the name is seen as a link, fails S_ISDIR and is refused
    // rather than followed.
    if (::lstat(path.constData(), &st) != 0)
        return refuse(QString::fromLocal8Bit(std::strerror(errno)));
    if (!S_ISDIR(st.st_mode)) return refuse(QStringLiteral("not a folder"));
    if (st.st_uid != getuid()) return refuse(QStringLiteral("owned by another user"));
    // A folder of the user's own that has any group or other bit set is narrowed to 0700 instead
    // of being refused.
    if ((st.st_mode & 077) != 0 && ::chmod(path.constData(), 0700) != 0)
        return refuse(QString::fromLocal8Bit(std::strerror(errno)));
    return QDir(folder).filePath(QStringLiteral("restore"));
}

TRestoreListener::TRestoreListener(QObject* Parent)
    : QObject(Parent), FServer(new QLocalServer(this)) {
    // Set before listen, because the access option applies to the socket file that listen creates.
    FServer->setSocketOptions(QLocalServer::UserAccessOption);
    connect(FServer, &QLocalServer::newConnection, this, &TRestoreListener::Accept);
}

TRestoreListener::~TRestoreListener() = default;

bool TRestoreListener::IsListening() const {
    return FServer->isListening();
}

bool TRestoreListener::Listen(const QString& Path, QString* ErrorText) {
    // QLocalServer would quietly replace a live socket, so ask first: a live viewer answers,
    // the socket of one that died refuses and is taken over.
    QLocalSocket probe;
    probe.connectToServer(Path);
    if (probe.waitForConnected(1000)) {
        probe.disconnectFromServer();
        if (ErrorText) *ErrorText = QStringLiteral("another viewer answers at %1").arg(Path);
        return false;
    }
    // Removes the file of a socket that nobody answered at; listen would otherwise fail on the
    // existing name.
    QLocalServer::removeServer(Path);
    if (FServer->listen(Path)) return true;
    if (ErrorText) *ErrorText = QStringLiteral("%1: %2").arg(Path, FServer->errorString());
    return false;
}

void TRestoreListener::Accept() {
    // Takes every pending connection in one call; each socket deletes itself once it disconnects.
    while (QLocalSocket* socket = FServer->nextPendingConnection()) {
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] { Serve(socket); });
        // Bytes that arrived before readyRead was connected do not raise it again, so they are
        // served at once.
        if (socket->bytesAvailable() > 0) Serve(socket);
    }
}

void TRestoreListener::Serve(QLocalSocket* Socket) {
    // A partial line waits for more data, but more than MaxCommandLength bytes without a newline
    // close the connection.
    if (!Socket->canReadLine()) {
        if (Socket->bytesAvailable() > MaxCommandLength) Socket->abort();
        return;
    }
    // trimmed drops the newline and surrounding whitespace, so "restore\r\n" matches too; the
    // socket is disconnected after one answer, so each connection carries one command.
    const QByteArray line = Socket->readLine(MaxCommandLength + 1).trimmed();
    if (line == RestoreCommand) {
        Socket->write("ok\n");
        emit RestoreRequested();
    } else {
        Socket->write("unknown command\n");
    }
    Socket->flush();
    Socket->disconnectFromServer();
}

bool SendRestoreRequest(const QString& Path, QString& ErrorText, int TimeoutMs) {
    QLocalSocket socket;
    socket.connectToServer(Path);
    if (!socket.waitForConnected(TimeoutMs)) {
        ErrorText = QStringLiteral("no viewer answers at %1: %2").arg(Path, socket.errorString());
        return false;
    }
    // Only a viewer of this user may answer: whoever made the socket could be anyone.
    ucred peer{};
    socklen_t size = sizeof peer;
    // SO_PEERCRED gives the credentials of the process at the other end; a failed query is treated
    // like another user.
    if (::getsockopt(static_cast<int>(socket.socketDescriptor()), SOL_SOCKET, SO_PEERCRED, &peer,
                     &size) != 0 ||
        peer.uid != getuid()) {
        ErrorText = QStringLiteral("the socket at %1 is not this user's viewer").arg(Path);
        return false;
    }
    socket.write(RestoreCommand.data(), RestoreCommand.size());
    socket.write("\n");
    if (!socket.waitForBytesWritten(TimeoutMs)) {
        ErrorText = QStringLiteral("%1: %2").arg(Path, socket.errorString());
        return false;
    }
    QByteArray answer;
    // Reads until a newline arrives or a wait times out; the last readAll picks up whatever is
    // still buffered.
    while (!answer.contains('\n') && socket.waitForReadyRead(TimeoutMs))
        answer += socket.readAll();
    answer += socket.readAll();
    if (answer.trimmed() != "ok") {
        ErrorText = QStringLiteral("the viewer at %1 did not confirm the request").arg(Path);
        return false;
    }
    return true;
}

} // namespace tessel::qt
