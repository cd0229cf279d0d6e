// The restore request: a viewer hidden in the tray (or minimised) comes back when any
// process of the same user asks, through the socket or with `TesselClient --restore`.

#include "QtTesting.h"
#include "RestoreChannel.h"

#include <QDeadlineTimer>
#include <QLocalSocket>
#include <QProcess>
#include <QSignalSpy>

#include <csignal>
#include <cstring>
#include <future>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace tessel;
using namespace tessel::qt;
using namespace tessel::qt::testing;

namespace {

// The sender blocks while it waits for the answer, so it runs off the test's thread and the
// listener answers from the test's event loop.
std::future<bool> SendInBackground(const QString& Path) {
    // Path is captured by value, so the thread keeps its own copy. std::launch::async starts the
    // request at once, while the caller's Wait keeps the event loop turning.
    return std::async(std::launch::async, [Path] {
        QString error;
        // Only the returned bool reaches the caller, which the tests treat as the listener having
        // confirmed the request; the error text stays inside the thread.
        return SendRestoreRequest(Path, error, WaitMs);
    });
}

// Speaks the line protocol directly rather than through SendRestoreRequest. This lets a test send
// lines the real sender never would, such as an unknown command or an overlong line with no
// newline, and see the exact raw reply.
std::future<QByteArray> SendRawInBackground(const QString& Path, QByteArray Line) {
    return std::async(std::launch::async, [Path, Line] {
        QLocalSocket socket;
        socket.connectToServer(Path);
        // A failed connection yields the text "no connection" rather than an empty array. A test
        // that expects an empty reply can therefore tell "connected but unanswered" from "never
        // connected".
        if (!socket.waitForConnected(WaitMs)) return QByteArray("no connection");
        socket.write(Line);
        socket.waitForBytesWritten(WaitMs);
        QByteArray answer;
        // Stops at the first newline, or when a wait runs out or the listener closes the socket.
        // For the 4096-byte line the test expects a close with nothing written, so this ends with
        // an empty answer.
        while (!answer.contains('\n') && socket.waitForReadyRead(WaitMs))
            answer += socket.readAll();
        // A last readAll picks up any bytes that arrived after the loop stopped waiting.
        return answer + socket.readAll();
    });
}

// A socket file left behind by a viewer that died: bound, never listened on, not removed.
bool LeaveStaleSocket(const QString& Path) {
    // Binding creates the socket file on disk. Closing the descriptor without listen or unlink
    // leaves a file that no process accepts on.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0) return false;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const QByteArray name = QFile::encodeName(Path);
    // addr is zero-initialised, so copying name.size() bytes leaves room for the terminating zero.
    // A name that fills sun_path or more is rejected rather than cut short.
    if (static_cast<std::size_t>(name.size()) >= sizeof(addr.sun_path)) return false;
    std::memcpy(addr.sun_path, name.constData(), static_cast<std::size_t>(name.size()));
    // Passing the whole structure's size is fine for a path socket, because the zero bytes after
    // the name end the path.
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    ::close(fd);
    return bound;
}

template <class T> T Wait(std::future<T>& Result) {
    // Keep the event loop turning while the sender waits for its answer; the sender gives
    // up by itself after its own timeouts, so get() cannot hang.
    QDeadlineTimer deadline(2 * WaitMs);
    // wait_for(0) only checks readiness. Each qWait(10) runs this thread's events, so a listener
    // living on the test's thread can accept and answer. The 2 * WaitMs deadline is twice the
    // sender's own timeouts.
    while (Result.wait_for(std::chrono::seconds(0)) != std::future_status::ready &&
           !deadline.hasExpired())
        QTest::qWait(10);
    // get() also rethrows any exception thrown inside the sender's thread.
    return Result.get();
}

} // namespace

// The private TFormFixture base gives each slot a fresh FStore, FDialogs and FService from init(),
// released again by cleanup().
class TRestoreTest : public QObject, private TFormFixture {
    Q_OBJECT

private:
    // The socket lives in the store's fresh temporary folder, so no test function sees a socket
    // file left by another.
    QString SocketPath() const {
        return QString::fromStdString((FStore->Dir() / "restore.sock").string());
    }

private slots:
    void init() { Begin(); }
    void cleanup() { End(); }

    void restoreRequestBringsBackAHiddenWindow() {
        // Made on the stack rather than through ShowForm. The listener, declared after it, is
        // destroyed first, and both are gone before cleanup() removes the store.
        TMainForm form(FStore->Options(*FDialogs, *FService));
        TRestoreListener listener;
        QVERIFY(listener.Listen(SocketPath()));
        connect(&listener, &TRestoreListener::RestoreRequested, &form,
                &TMainForm::RestoreMainWindow);

        // Hidden as in the tray, and minimised without a tray: both come back.
        for (const bool minimised : {false, true}) {
            // Each round shows the window and waits for exposure before hiding or minimising, so
            // the second round starts from a mapped, normal window.
            form.show();
            QVERIFY(QTest::qWaitForWindowExposed(&form));
            if (minimised)
                form.showMinimized();
            else
                form.hide();
            // Hiding and minimising go through the window system asynchronously, hence the polling
            // check.
            QTRY_VERIFY_WITH_TIMEOUT(minimised ? form.isMinimized() : !form.isVisible(), WaitMs);

            auto sent = SendInBackground(SocketPath());
            const bool confirmed = Wait(sent);
            QVERIFY(confirmed);
            // A confirmed answer alone is not enough: the connected slot must also make the window
            // visible and not minimised.
            QTRY_VERIFY_WITH_TIMEOUT(form.isVisible() && !form.isMinimized(), WaitMs);
        }
    }

    void unknownCommandsChangeNothing() {
        TRestoreListener listener;
        QVERIFY(listener.Listen(SocketPath()));
        QSignalSpy restored(&listener, &TRestoreListener::RestoreRequested);

        // A well-formed line the listener does not know gets "unknown command" and must not emit
        // RestoreRequested.
        auto answer = SendRawInBackground(SocketPath(), "quit\n");
        QCOMPARE(Wait(answer), QByteArray("unknown command\n"));
        // 4096 bytes without a newline: the expected reply is empty, not "no connection". So the
        // listener accepted, then dropped the line without answering.
        auto longLine = SendRawInBackground(SocketPath(), QByteArray(4096, 'x'));
        QCOMPARE(Wait(longLine), QByteArray()); // dropped without an answer
        QCOMPARE(restored.size(), 0);

        // After the two bad requests the same listener still answers "ok" and signals exactly
        // once, so neither of them stopped it.
        auto valid = SendRawInBackground(SocketPath(), "restore\n");
        QCOMPARE(Wait(valid), QByteArray("ok\n"));
        QCOMPARE(restored.size(), 1);
    }

    void aSecondViewerLeavesTheNameToTheFirst() {
        auto first = std::make_unique<TRestoreListener>();
        QVERIFY(first->Listen(SocketPath()));
        QSignalSpy firstRestored(first.get(), &TRestoreListener::RestoreRequested);

        TRestoreListener second;
        QString why;
        // While the first listener lives, Listen fails and fills the optional reason with text
        // naming the other viewer.
        QVERIFY(!second.Listen(SocketPath(), &why));
        QVERIFY2(why.contains(QStringLiteral("another viewer")), qPrintable(why));
        // The request still reaches the first listener, so the second one's failed attempt left
        // the first's socket in place.
        auto sent = SendInBackground(SocketPath());
        QVERIFY(Wait(sent));
        QCOMPARE(firstRestored.size(), 1);

        // The first one gone, the name is free again; a socket left by a dead viewer too.
        first.reset();
        // Once the first listener is destroyed, the very object that failed earlier can take the
        // same path.
        QVERIFY(second.Listen(SocketPath()));

        const QString stale = QString::fromStdString((FStore->Dir() / "stale.sock").string());
        // A socket file with nobody listening must be taken over, not refused as the live one was.
        QVERIFY(LeaveStaleSocket(stale));
        TRestoreListener third;
        QVERIFY(third.Listen(stale));
        QSignalSpy thirdRestored(&third, &TRestoreListener::RestoreRequested);
        auto toThird = SendInBackground(stale);
        QVERIFY(Wait(toThird));
        QCOMPARE(thirdRestored.size(), 1);
    }

    void withoutARuntimeFolderTheSocketIsInAPrivateFolder() {
        // The temporary folder is the test's own; no runtime folder.
        const std::filesystem::path tmp = FStore->Dir() / "tmp";
        std::filesystem::create_directories(tmp);
        // TRestoreEnv's destructor puts both variables back even when a QCOMPARE returns early. An
        // empty saved value is treated as unset.
        const QByteArray oldTmp = qgetenv("TMPDIR"), oldRuntime = qgetenv("XDG_RUNTIME_DIR");
        qputenv("TMPDIR", QFile::encodeName(QString::fromStdString(tmp.string())));
        qunsetenv("XDG_RUNTIME_DIR");
        struct TRestoreEnv {
            QByteArray Tmp, Runtime;
            ~TRestoreEnv() {
                Tmp.isEmpty() ? qunsetenv("TMPDIR") : qputenv("TMPDIR", Tmp);
                Runtime.isEmpty() ? qunsetenv("XDG_RUNTIME_DIR")
                                  : qputenv("XDG_RUNTIME_DIR", Runtime);
            }
        } restoreEnv{oldTmp, oldRuntime};
        // With uid 1000, for example, the expected socket is tmp/tessel-viewer-1000/restore.
        const std::filesystem::path folder = tmp / ("tessel-viewer-" + std::to_string(getuid()));
        const QString expected = QString::fromStdString((folder / "restore").string());

        enum TSetup { kNothing, kOwnOpenFolder, kLink, kOthersFolder };
        struct {
            TSetup Setup;
            const char* Refusal; // nullptr: the path is given
        } const cases[] = {
            {kNothing, nullptr},
            {kOwnOpenFolder, nullptr},
            {kLink, "not a folder"},
            {kOthersFolder, "owned by another user"},
        };
        for (const auto& c : cases) {
            // Each case starts with no folder. remove_all deletes a symlink itself, not the folder
            // it points to.
            std::filesystem::remove_all(folder);
            if (c.Setup == kOwnOpenFolder || c.Setup == kOthersFolder) {
                std::filesystem::create_directory(folder);
                // In the open-folder case the checks below still require mode 0700, so
                // RestoreSocketPath tightens a folder the user owns instead of refusing it.
                std::filesystem::permissions(folder, std::filesystem::perms(0777));
            }
            if (c.Setup == kLink) {
                std::filesystem::create_directory(tmp / "elsewhere");
                std::filesystem::create_directory_symlink(tmp / "elsewhere", folder);
            }
            if (c.Setup == kOthersFolder) {
                // Without root this case is skipped, leaving three cases checked.
                if (getuid() != 0) continue; // only root can give a folder away
                QCOMPARE(::chown(folder.c_str(), 65534, 65534), 0);
            }
            QString why;
            const QString path = RestoreSocketPath(&why);
            if (!c.Refusal) {
                QCOMPARE(path, expected);
                struct stat st {};
                // lstat rather than stat, so a symlink standing where the folder should be would
                // fail S_ISDIR.
                QCOMPARE(::lstat(folder.c_str(), &st), 0);
                QVERIFY(S_ISDIR(st.st_mode));
                QCOMPARE(st.st_mode & 0777, mode_t(0700));
                QCOMPARE(st.st_uid, getuid());
                continue;
            }
            QVERIFY2(path.isEmpty(), qPrintable(path));
            QVERIFY2(why.contains(QLatin1String(c.Refusal)), qPrintable(why));
            // The program refuses too, with the reason.
            QProcess process;
            // The child gets the same TMPDIR and no runtime folder, so it meets the same refused
            // folder and must exit with 1 and print the reason.
            QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
            env.insert(QStringLiteral("TMPDIR"), QString::fromStdString(tmp.string()));
            env.remove(QStringLiteral("XDG_RUNTIME_DIR"));
            process.setProcessEnvironment(env);
            process.start(QStringLiteral(TESSEL_CLIENT_PROGRAM), {QStringLiteral("--restore")});
            QTRY_VERIFY_WITH_TIMEOUT(process.state() == QProcess::NotRunning, 2 * WaitMs);
            QCOMPARE(process.exitCode(), 1);
            QVERIFY(process.readAllStandardError().contains(c.Refusal));
        }
    }

    // Qt's standard options are taken; any other argument is refused with the usage.
    void theProgramTakesQtsStandardOptions() {
        // HOME, the config folder and the runtime folder all point into the temporary folder, so
        // the viewer started here leaves the user's settings and socket alone.
        const QString home = QString::fromStdString((FStore->Dir() / "home").string());
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("HOME"), home);
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), home);
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), home);
        // Without QT_QPA_PLATFORM in the environment, only the -platform option on the command
        // line picks the offscreen platform.
        env.remove(QStringLiteral("QT_QPA_PLATFORM"));
        std::filesystem::create_directories(FStore->Dir() / "home");
        std::filesystem::permissions(FStore->Dir() / "home", std::filesystem::perms(0700));

        QProcess refused;
        refused.setProcessEnvironment(env);
        refused.start(QStringLiteral(TESSEL_CLIENT_PROGRAM),
                      {QStringLiteral("-platform"), QStringLiteral("offscreen"),
                       QStringLiteral("-style"), QStringLiteral("Fusion"),
                       QStringLiteral("--bogus")});
        QTRY_VERIFY_WITH_TIMEOUT(refused.state() == QProcess::NotRunning, 2 * WaitMs);
        // Qt consumes -platform and -style; only --bogus is left, and that alone earns exit code 2
        // and the usage text.
        QCOMPARE(refused.exitCode(), 2);
        QVERIFY(refused.readAllStandardError().contains("usage: TesselClient"));

        QProcess viewer;
        viewer.setProcessEnvironment(env);
        viewer.start(QStringLiteral(TESSEL_CLIENT_PROGRAM),
                     {QStringLiteral("-platform"), QStringLiteral("offscreen"),
                      QStringLiteral("-style"), QStringLiteral("Fusion")});
        QVERIFY(viewer.waitForStarted(WaitMs));
        // Success shows only as the viewer still running after 1.5 s.
        QTest::qWait(1500); // a refusal would have ended it by now
        const bool running = viewer.state() == QProcess::Running;
        // The viewer is killed before the check so a failure never leaves it running; its stderr
        // becomes the failure message.
        viewer.kill();
        viewer.waitForFinished(WaitMs);
        QVERIFY2(running, viewer.readAllStandardError().constData());
    }

    void anAnswerFromAnotherUserIsNotTaken() {
        if (getuid() != 0) QSKIP("needs root to answer as another user");
        // Another user's program listens where the request goes and says "ok" to anything.
        const std::filesystem::path shared = FStore->Dir() / "shared";
        std::filesystem::create_directory(shared);
        std::filesystem::permissions(shared, std::filesystem::perms(0777));
        const std::string path = (shared / "restore.sock").string();
        // setgid comes before setuid because once setuid drops root, the process can no longer
        // change its group.
        const pid_t child = ::fork();
        QVERIFY(child >= 0);
        if (child == 0) {
            // _exit skips the parent's exit handlers copied into the child. Codes 2 to 5 tell
            // which step failed.
            if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
            const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un addr{};
            addr.sun_family = AF_UNIX;
            std::memcpy(addr.sun_path, path.c_str(), path.size());
            if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
                ::listen(fd, 1) != 0)
                ::_exit(3);
            // Accepts one connection, reads the request, answers "ok" whatever it said, then
            // exits.
            const int peer = ::accept(fd, nullptr, nullptr);
            char line[64];
            if (::read(peer, line, sizeof line) < 0) ::_exit(4);
            if (::write(peer, "ok\n", 3) != 3) ::_exit(5);
            ::_exit(0);
        }
        // TEnd kills and reaps the child on every way out of the function, failed checks included.
        struct TEnd {
            pid_t Pid;
            ~TEnd() {
                ::kill(Pid, SIGKILL);
                ::waitpid(Pid, nullptr, 0);
            }
        } end{child};
        // Waits for the socket file so the request does not race the child's bind.
        QTRY_VERIFY_WITH_TIMEOUT(std::filesystem::exists(path), WaitMs);

        QString error;
        const QString socketPath = QString::fromStdString(path);
        // The lambda takes socketPath and error by reference. Wait returns only after get(), so
        // both are still alive for the thread.
        auto sent = std::async(std::launch::async, [&socketPath, &error] {
            return SendRestoreRequest(socketPath, error, WaitMs);
        });
        // The "ok" must be rejected because the socket's owner is another user, and the error must
        // say so.
        QVERIFY(!Wait(sent));
        QVERIFY2(error.contains(QLatin1String("not this user's viewer")), qPrintable(error));
    }

    void programSendsTheRequest() {
        // The program finds the socket by the same per-user rule: point it at our folder.
        const QByteArray runtime =
            QFile::encodeName(QString::fromStdString(FStore->Dir().string()));
        const QByteArray oldRuntime = qgetenv("XDG_RUNTIME_DIR");
        qputenv("XDG_RUNTIME_DIR", runtime);
        // The path is computed with the runtime folder set to the temporary folder, and the old
        // value is restored at once. With a runtime folder the path ends in tessel-viewer-<uid>.
        const QString path = RestoreSocketPath();
        if (oldRuntime.isEmpty())
            qunsetenv("XDG_RUNTIME_DIR");
        else
            qputenv("XDG_RUNTIME_DIR", oldRuntime);
        QVERIFY(path.startsWith(QString::fromLocal8Bit(runtime)));
        QVERIFY(path.endsWith(QStringLiteral("tessel-viewer-%1").arg(getuid())));

        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), QString::fromLocal8Bit(runtime));
        // The child gets the same runtime folder, so it derives the same socket path by the same
        // rule.
        auto run = [&env](QProcess& Process) {
            Process.setProcessEnvironment(env);
            Process.start(QStringLiteral(TESSEL_CLIENT_PROGRAM), {QStringLiteral("--restore")});
        };

        // Nobody listening: a clear error and a failing exit code.
        {
            // With no listener on the path, the program ends with exit code 1 and "no viewer
            // answers".
            QProcess process;
            run(process);
            QTRY_VERIFY_WITH_TIMEOUT(process.state() == QProcess::NotRunning, 2 * WaitMs);
            QCOMPARE(process.exitCode(), 1);
            QVERIFY(process.readAllStandardError().contains("no viewer answers"));
        }

        TRestoreListener listener;
        // Listening on the path that RestoreSocketPath derived proves the program and the library
        // agree on where the socket lives.
        QVERIFY(listener.Listen(path));
        QSignalSpy restored(&listener, &TRestoreListener::RestoreRequested);
        QProcess process;
        run(process);
        QTRY_VERIFY_WITH_TIMEOUT(process.state() == QProcess::NotRunning, 2 * WaitMs);
        // The exit code means something only after a normal exit, so the status is checked first.
        QCOMPARE(process.exitStatus(), QProcess::NormalExit);
        QCOMPARE(process.exitCode(), 0);
        QCOMPARE(restored.size(), 1);
    }
};

// QTEST_MAIN builds the application object and runs each private slot between init() and
// cleanup(). The moc include is needed because the Q_OBJECT class is declared in this .cpp file.
QTEST_MAIN(TRestoreTest)
#include "RestoreTest.moc"
