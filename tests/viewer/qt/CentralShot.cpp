// Draws the main window on the central store: a private ClickHouse with the shipped table,
// an hour of rows from three collectors (forwarded as the collector forwards them), the time
// range and live switch, the timeline and the status bar. Run under an X server and a secret
// service (screenshot.sh, with-secret-service.sh); needs root for clickhouse-server.
//
//   CentralShot <out.png>
#include "CentralBar.h"
#include "CentralDialog.h"
#include "ClickHouseRows.h"
#include "ClickHouseServer.h"
#include "KeychainStore.h"
#include "QtTesting.h"

#include <QApplication>
#include <QComboBox>
#include <QDeadlineTimer>
#include <QLabel>
#include <QScreen>

#include <arpa/inet.h>

#include <cstdio>

using namespace tessel;
using namespace tessel::qt;
using namespace tessel::qt::testing;

namespace {

// Sample lines in both the RFC 5424 and the older BSD syslog forms, with assorted priorities. Rows
// pick from them in turn, so the shot shows varied hosts, apps and severities.
const char* const kLines[] = {
    "<30>1 2024-03-06T11:00:01.120Z gw-01 dhcpd 812 - - DHCPACK on 10.0.4.17 to 3c:52:82:1a:9e:04",
    "<86>Mar  6 11:00:07 bastion sshd[20417]: Accepted publickey for deploy from 10.0.8.2 port "
    "51822 ssh2",
    "<13>1 2024-03-06T11:01:12Z nas-02 smartd 1290 ID12 [meta sequenceId=\"41\"] Device: "
    "/dev/sda, temperature 41 Celsius",
    "<27>1 2024-03-06T11:02:45.003Z web-03 nginx 3321 - - upstream timed out while reading "
    "response header from upstream",
    "<4>Mar  6 11:03:10 fw-edge kernel: nf_conntrack: table full, dropping packet",
    "<78>Mar  6 11:05:00 app-01 CRON[8811]: (root) CMD (/usr/local/bin/rotate-logs)",
    "<11>1 2024-03-06T11:06:02Z db-01 postgres 1811 - - FATAL:  password authentication failed "
    "for user \"report\"",
    "<14>1 2024-03-06T11:06:40Z switch-07 lldpd - - - Port Gi1/0/14 link up, 1000 Mbps full "
    "duplex",
    "<85>Mar  6 11:07:02 bastion sudo[20533]: admin : TTY=pts/1 ; PWD=/home/admin ; "
    "USER=root ; COMMAND=/usr/bin/systemctl restart nginx",
    "<133>1 2024-03-06T11:07:15Z ups-01 upsmon - - - UPS on line power",
};
const char* const kCollectors[] = {"site-a", "site-b", "dc-1"};

} // namespace

// Exits with 2 on a wrong argument count and with 77 when no ClickHouse server can be run, the
// code test harnesses commonly read as skipped. Exits with 1 when the window does not fill or the
// image cannot be saved, and 0 on success.
int main(int argc, char** argv) {
    std::setlocale(LC_ALL, "");
    if (argc != 2) {
        std::fprintf(stderr, "usage: CentralShot <out.png>\n");
        return 2;
    }
    // Unavailable returns an empty string when the server can run, and otherwise the reason.
    if (const std::string why = tessel::testing::TClickHouseServer::Unavailable(); !why.empty()) {
        std::fprintf(stderr, "CentralShot: %s: no screenshot\n", why.c_str());
        return 77;
    }
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("TesselClient"));

    TStore store;
    tessel::testing::TTempDir dir("central-shot");
    tessel::testing::TClickHouseServer server(dir.Path() / "clickhouse");
    server.Start();
    // The table must exist before the inserts below.
    server.Query(std::string(ClickHouseSchema()));
    // An hour of messages, busier in the middle, errors now and then; each collector its own.
    const std::int64_t now = store.Clock().UnixSeconds();
    int total = 0;
    for (std::size_t c = 0; c < std::size(kCollectors); ++c) {
        TClickHouseRows maker(kCollectors[c], store.Clock());
        std::string body = std::string("INSERT INTO tessel_log (") + kClickHouseColumns +
                           ") FORMAT TabSeparated\n";
        std::uint64_t seq = 0;
        for (int minute = 0; minute < 60; ++minute) {
            // Rows per minute are 2, plus 6 for minutes 21 to 39, plus 0 to 3 from (minute * 7 +
            // c) % 4. For minute 30 and collector 1 that is 2 + 6 + 211 % 4 = 11.
            const int count = 2 + (minute > 20 && minute < 40 ? 6 : 0) + int((minute * 7 + c) % 4);
            for (int k = 0; k < count; ++k) {
                TSpoolRecord record;
                record.Seq = ++seq;
                // The received time is the minute's start within the last hour, plus (k * 7) % 60
                // seconds, plus k milliseconds. Minute 0 with k 2 gives now - 3600 + 14 s and 2000
                // us.
                record.ReceivedUs = (now - 3600 + 60 * minute + (k * 7) % 60) * 1000000 + 1000 * k;
                // The sender is 10.0.c.(k + 2) in network order. k is at most 10, so the last byte
                // never carries into the next.
                record.From.Addr = htonl(0x0A000000u + static_cast<std::uint32_t>(c * 256 + k + 2));
                record.From.Port = 514;
                record.Message = kLines[(minute + k + c) % std::size(kLines)];
                maker.Append(body, record);
                ++total;
            }
        }
        // One INSERT per collector carries all of its rows.
        server.Query(body);
    }

    TRecordingDialogs dialogs;
    TFakeService service;
    TKeychainStore secrets(QStringLiteral("Tessel Viewer test"));
    TMainFormOptions options = store.Options(dialogs, service);
    options.Secrets = &secrets;
    {
        QSettings settings(options.SettingsFile, QSettings::IniFormat);
        SaveCentralSettings(settings, {server.Url(), "", DefaultCentralRowLimit});
    }
    TMainForm form(options);
    form.show();
    const int index = form.DayBox()->findData(TViewerCore::CentralDay);
    if (index < 0) {
        std::fprintf(stderr, "CentralShot: no central store entry\n");
        return 1;
    }
    form.DayBox()->setCurrentIndex(index);
    // setCurrentIndex does not emit activated, so the signal is sent by hand, as a user's choice
    // would send it.
    emit form.DayBox()->activated(index);
    QDeadlineTimer deadline(30000);
    // Polls every 50 ms, for up to 30 s, until all inserted rows are listed.
    while (RowCount(form) < total && !deadline.hasExpired())
        QTest::qWait(50);
    if (RowCount(form) < total) {
        std::fprintf(stderr, "CentralShot: only %d of %d rows arrived: %s\n", RowCount(form), total,
                     form.CentralPanel()->text().toLocal8Bit().constData());
        return 1;
    }
    QTest::qWait(1000); // the timeline's counts
    // A row near the end is selected so the shot shows a selection.
    form.List()->selectRow(RowCount(form) - 12);
    form.List()->scrollToBottom();
    QTest::qWait(300);
    const QRect at = form.frameGeometry();
    // Grabs the frame's rectangle from the screen, so the window decorations are included.
    const QPixmap shot = form.screen()->grabWindow(0, at.x(), at.y(), at.width(), at.height());
    if (shot.isNull() || !shot.save(QString::fromLocal8Bit(argv[1]), "PNG")) {
        std::fprintf(stderr, "CentralShot: could not save %s\n", argv[1]);
        return 1;
    }
    return 0;
}
