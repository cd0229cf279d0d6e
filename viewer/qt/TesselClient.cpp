// TesselClient for Linux: the program entry.
//
//   TesselClient            the viewer window (Qt's standard options, such as -style Fusion,
//                           are taken)
//   TesselClient --restore  asks this user's running viewer to come back from the tray and
//                           to the front, then exits (0 when a viewer confirmed it)

#include "Main.h"
#include "RestoreChannel.h"
#include "TesselIcon.h"

#include <QApplication>
#include <QCoreApplication>

#include <clocale>
#include <cstdio>
#include <cstring>

namespace {

int SendRestore(int Argc, char** Argv) {
    QCoreApplication app(Argc, Argv);
    QString error;
    const QString path = tessel::qt::RestoreSocketPath(&error);
    if (path.isEmpty() || !tessel::qt::SendRestoreRequest(path, error)) {
        std::fprintf(stderr, "TesselClient: %s\n", error.toLocal8Bit().constData());
        return 1;
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    // The Time column uses the C library's locale for the user's date and time format.
    std::setlocale(LC_ALL, "");

    if (argc == 2 && std::strcmp(argv[1], "--restore") == 0) return SendRestore(argc, argv);

    // Qt takes its standard options (-style Fusion, -platform ..., -reverse) out of the
    // arguments; anything left over is not ours either.
    QApplication app(argc, argv);
    if (QCoreApplication::arguments().size() > 1) {
        std::fprintf(stderr, "usage: TesselClient [Qt options] | TesselClient --restore\n");
        return 2;
    }
    QApplication::setApplicationName(QStringLiteral("TesselClient"));
    // No display name: Qt would append it to the title of every dialog ("About - ...").
    QApplication::setOrganizationName(QStringLiteral("Corvane"));
    QApplication::setApplicationVersion(QStringLiteral(TESSEL_VERSION));
    QApplication::setWindowIcon(tessel::qt::TesselIcon());
    // The window may be hidden in the tray while a dialog closes: only closing the main
    // window ends the program.
    QApplication::setQuitOnLastWindowClosed(false);

    tessel::qt::TMainForm window;
    QObject::connect(&window, &tessel::qt::TMainForm::Closed, &app, &QCoreApplication::quit);

    // The first viewer of the user answers restore requests; another one runs without.
    tessel::qt::TRestoreListener restore;
    QString why;
    const QString path = tessel::qt::RestoreSocketPath(&why);
    if (!path.isEmpty() && restore.Listen(path, &why))
        QObject::connect(&restore, &tessel::qt::TRestoreListener::RestoreRequested, &window,
                         &tessel::qt::TMainForm::RestoreMainWindow);
    else
        std::fprintf(stderr, "TesselClient: not answering restore requests (%s)\n",
                     why.toLocal8Bit().constData());

    window.show();
    return app.exec();
}
