// The viewer's restore request: any process of the same user can ask a running viewer to come
// back from the tray and to the front, as Windows programs do by posting a window message.
//
// Transport: a local (Unix-domain) socket and a one-line command, "restore\n", answered with
// "ok\n". The socket is per user: $XDG_RUNTIME_DIR/tessel-viewer-<uid> (a folder only the
// user can enter), or, when that variable is not set, restore in the folder
// /tmp/tessel-viewer-<uid>, which must be the user's own and is kept at mode 0700; the
// socket itself admits only its owner, and the sender takes an answer only from a peer of
// its own user. The first viewer of a user listens; a second viewer finds
// the name answered and starts as its own window without listening, so requests keep going
// to the first. A socket left by a viewer that died is taken over.
//
// From a shell: `TesselClient --restore`.
#pragma once

#include <QObject>
#include <QString>

class QLocalServer;
class QLocalSocket;

namespace tessel::qt {

// The per-user socket path described above, making the private folder when needed. Empty,
// with ErrorText, when that folder is not a folder of this user's own.
QString RestoreSocketPath(QString* ErrorText = nullptr);

class TRestoreListener : public QObject {
    Q_OBJECT
public:
    explicit TRestoreListener(QObject* Parent = nullptr);
    ~TRestoreListener() override;

    // Starts listening at Path. False, without listening, when a live viewer already answers
    // there or the socket cannot be made; ErrorText then says why.
    bool Listen(const QString& Path, QString* ErrorText = nullptr);
    bool IsListening() const;

signals:
    void RestoreRequested();

private:
    void Accept();
    void Serve(QLocalSocket* Socket);

    QLocalServer* FServer;
};

// Sends the request and waits for the answer. False with ErrorText when no viewer answered.
bool SendRestoreRequest(const QString& Path, QString& ErrorText, int TimeoutMs = 3000);

} // namespace tessel::qt
