// Draws the main window with a day's worth of typical rows and saves it as a PNG: the
// picture a reviewer looks at. Run under an X server (screenshot.sh starts Xvfb).
//
//   Screenshot <out.png> [<about.png> [<details.png> [<highlight.png> [<goto.png>]]]]
// highlight.png: "Highlight only" with the matches of "sshd OR /time[ds] out/" marked and the
// second match selected by F3; goto.png: the "Go to time" question over the window, then
// (goto-row.png beside it) the row it selected.

#include "About.h"
#include "Details.h"
#include "QtTesting.h"

#include <QApplication>
#include <QCheckBox>
#include <QDeadlineTimer>
#include <QHeaderView>
#include <QInputDialog>
#include <QLineEdit>
#include <QScreen>

#include <cstdio>

using namespace tessel;
using namespace tessel::qt;
using namespace tessel::qt::testing;

namespace {

const char* const kLines[] = {
    "<30>1 2024-03-06T08:00:01.120Z gw-01 dhcpd 812 - - DHCPACK on 10.0.4.17 to 3c:52:82:1a:9e:04",
    "<86>Mar  6 08:00:07 bastion sshd[20417]: Accepted publickey for deploy from 10.0.8.2 port "
    "51822 ssh2",
    "<13>1 2024-03-06T08:01:12Z nas-02 smartd 1290 ID12 [meta sequenceId=\"41\"] Device: "
    "/dev/sda, temperature 41 Celsius",
    "<27>1 2024-03-06T08:02:45.003Z web-03 nginx 3321 - - upstream timed out while reading "
    "response header from upstream",
    "<4>Mar  6 08:03:10 fw-edge kernel: nf_conntrack: table full, dropping packet",
    "<78>Mar  6 08:05:00 app-01 CRON[8811]: (root) CMD (/usr/local/bin/rotate-logs)",
    "<190>1 2024-03-06T08:05:31Z printer-2f ipp - JOB42 - Job 42 completed (3 pages)",
    "<999>broken datagram",
    "<11>1 2024-03-06T08:06:02Z db-01 postgres 1811 - - FATAL:  password authentication failed "
    "for user \"report\"",
    "<14>1 2024-03-06T08:06:40Z switch-07 lldpd - - - Port Gi1/0/14 link up, 1000 Mbps full "
    "duplex",
    "<85>Mar  6 08:07:02 bastion sudo[20533]: admin : TTY=pts/1 ; PWD=/home/admin ; "
    "USER=root ; COMMAND=/usr/bin/systemctl restart nginx",
    "<133>1 2024-03-06T08:07:15Z ups-01 upsmon - - - UPS on line power",
    "<9>1 2024-03-06T08:08:00Z core-sw1 stp - - - Topology change on VLAN 20",
    "<166>1 2024-03-06T08:09:21Z ap-lobby hostapd - - - wlan0: STA 9a:1f:03:77:10:2c "
    "associated",
};

} // namespace

int main(int argc, char** argv) {
    std::setlocale(LC_ALL, "");
    if (argc < 2 || argc > 6) {
        std::fprintf(stderr, "usage: Screenshot <out.png> [<about.png> [<details.png> "
                             "[<highlight.png> [<goto.png>]]]]\n");
        return 2;
    }
    const QString out = QString::fromLocal8Bit(argv[1]);
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("TesselClient"));

    TStore store;
    std::string text;
    for (const char* line : kLines)
        text += std::string(line) + "\r\n";
    store.Append(text);

    TRecordingDialogs dialogs;
    TFakeService service;
    TMainForm form(store.Options(dialogs, service));
    form.show();

    const int expected = static_cast<int>(std::size(kLines));
    QDeadlineTimer deadline(30000);
    while (RowCount(form) < expected && !deadline.hasExpired())
        QTest::qWait(50);
    if (RowCount(form) < expected) {
        std::fprintf(stderr, "Screenshot: only %d of %d rows arrived\n", RowCount(form), expected);
        return 1;
    }
    form.List()->selectRow(4);

    // Grabs a window with its frame into a PNG file.
    auto grab = [](QWidget& Window, const char* Path) {
        QTest::qWait(500); // let the X server show the last paint
        const QRect at = Window.frameGeometry();
        const QPixmap shot =
            Window.screen()->grabWindow(0, at.x(), at.y(), at.width(), at.height());
        if (shot.isNull() || !shot.save(QString::fromLocal8Bit(Path), "PNG")) {
            std::fprintf(stderr, "Screenshot: cannot save %s\n", Path);
            return false;
        }
        std::printf("Screenshot: %s (%dx%d)\n", Path, shot.width(), shot.height());
        return true;
    };
    if (!grab(form, argv[1])) return 1;
    if (argc >= 3) {
        TAboutForm about(&form);
        about.show();
        if (!grab(about, argv[2])) return 1;
    }
    if (argc >= 4) {
        form.ShowDetails(4);
        if (!form.DetailsView() || !grab(*form.DetailsView(), argv[3])) return 1;
        form.DetailsView()->hide();
    }
    if (argc >= 5) {
        form.activateWindow();
        form.List()->clearSelection();
        form.List()->setCurrentIndex({});
        form.HighlightBox()->setChecked(true);
        form.SearchBox()->setFocus();
        QTest::keyClicks(form.SearchBox(), QStringLiteral("sshd OR /time[ds] out/"));
        QTest::keyClick(form.SearchBox(), Qt::Key_Return);
        form.FindNextMatch(false); // F3 (no window manager here makes the window active)
        if (!grab(form, argv[4])) return 1;
    }
    if (argc >= 6) {
        // The question as the user sees it (the window's own dialog), then its answer.
        QInputDialog ask(&form);
        ask.setWindowTitle(QString::fromUtf8(GoToTimeCaption.data(), GoToTimeCaption.size()));
        ask.setLabelText(QString::fromUtf8(GoToTimePrompt.data(), GoToTimePrompt.size()));
        ask.setTextValue(QStringLiteral("08:06"));
        ask.show();
        QTest::qWait(300);
        const QRect at = form.frameGeometry();
        const QPixmap both = form.screen()->grabWindow(0, at.x(), at.y(), at.width(), at.height());
        if (!both.save(QString::fromLocal8Bit(argv[5]), "PNG")) return 1;
        std::printf("Screenshot: %s\n", argv[5]);
        ask.hide();
        form.HighlightBox()->setChecked(false);
        form.SearchBox()->clear();
        QTest::qWait(300);
        if (!form.Core().GoToTime("08:06")) return 1;
        QString row = QString::fromLocal8Bit(argv[5]);
        row.replace(QStringLiteral(".png"), QStringLiteral("-row.png"));
        if (!grab(form, row.toLocal8Bit().constData())) return 1;
    }
    return dialogs.Messages.empty() ? 0 : 1;
}
