// Draws the main window over a busy day (quiet night, a working day, a burst of errors in
// the afternoon) with the timeline above the list, a bar chosen, and saves it as a PNG on the
// light palette and again on a dark one. Run under an X server (screenshot.sh starts Xvfb).
//
//   TimelineShot <light.png> <dark.png>

#include "DateFormat.h"
#include "QtTesting.h"
#include "TimelineView.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QStyleFactory>

#include <cmath>
#include <cstdio>

using namespace tessel;
using namespace tessel::qt;
using namespace tessel::qt::testing;

namespace {

// Messages a minute: a few at night, many in working hours, more around noon.
int PerMinute(int Minute) {
    const double hour = Minute / 60.0;
    const double day = std::max(0.0, std::sin((hour - 6.5) / 12.0 * 3.14159));
    return 1 + static_cast<int>(22 * day * day) + (Minute % 17 == 0 ? 6 : 0);
}

std::string BusyDay(int& Lines) {
    const char* hosts[] = {"web-01", "web-02", "db-01", "gw-01", "nas-02"};
    const char* texts[] = {"GET /api/orders 200 12ms", "session opened for user deploy",
                           "checkpoint complete: wrote 812 buffers", "DHCPACK on 10.0.4.17",
                           "temperature 41 Celsius"};
    std::string out;
    Lines = 0;
    for (int minute = 0; minute < 24 * 60; ++minute) {
        const int count = PerMinute(minute);
        for (int n = 0; n < count; ++n) {
            int severity = 6;
            if ((Lines * 7) % 23 == 0) severity = 4;
            if (Lines % 41 == 0) severity = 7;
            if (Lines % 13 == 0) severity = 5;
            // An outage in the afternoon, and a lone error at night.
            if (minute >= 14 * 60 + 5 && minute < 14 * 60 + 22 && n % 2 == 0) severity = 3;
            if (minute == 14 * 60 + 9 && n == 1) severity = 2;
            if (minute == 3 * 60 + 12 && n == 0) severity = 3;
            const int host = (Lines / 3) % 5;
            char line[200];
            std::snprintf(line, sizeof line,
                          "<%d>1 2024-03-06T%02d:%02d:%02dZ %s app %d - - %s\r\n", 8 + severity,
                          minute / 60, minute % 60, n * 59 / count, hosts[host], 1000 + host,
                          severity <= 3 ? "connection to db-01:5432 refused" : texts[host]);
            out += line;
            ++Lines;
        }
    }
    return out;
}

QPalette DarkPalette() {
    QPalette p;
    p.setColor(QPalette::Window, QColor(45, 45, 48));
    p.setColor(QPalette::WindowText, QColor(220, 220, 220));
    p.setColor(QPalette::Base, QColor(30, 30, 30));
    p.setColor(QPalette::AlternateBase, QColor(38, 38, 40));
    p.setColor(QPalette::Text, QColor(220, 220, 220));
    p.setColor(QPalette::Button, QColor(55, 55, 58));
    p.setColor(QPalette::ButtonText, QColor(220, 220, 220));
    p.setColor(QPalette::Highlight, QColor(42, 130, 218));
    p.setColor(QPalette::HighlightedText, QColor(255, 255, 255));
    p.setColor(QPalette::ToolTipBase, QColor(45, 45, 48));
    p.setColor(QPalette::ToolTipText, QColor(220, 220, 220));
    p.setColor(QPalette::PlaceholderText, QColor(140, 140, 140));
    return p;
}

bool Grab(QWidget& Window, const char* Path) {
    QTest::qWait(500); // let the X server show the last paint
    // The window's own drawing: without a window manager the X server's copy may lag its size.
    const QPixmap shot = Window.grab();
    if (shot.isNull() || !shot.save(QString::fromLocal8Bit(Path), "PNG")) {
        std::fprintf(stderr, "TimelineShot: cannot save %s\n", Path);
        return false;
    }
    std::printf("TimelineShot: %s (%dx%d)\n", Path, shot.width(), shot.height());
    return true;
}

} // namespace

int main(int argc, char** argv) {
    std::setlocale(LC_ALL, "");
    if (argc != 3) {
        std::fprintf(stderr, "usage: TimelineShot <light.png> <dark.png>\n");
        return 2;
    }
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("TesselClient"));
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));

    TStore store;
    int lines = 0;
    store.Append(BusyDay(lines));
    TRecordingDialogs dialogs;
    TFakeService service;
    TMainForm form(store.Options(dialogs, service));
    form.resize(1240, 720);
    form.show();
    QDeadlineTimer deadline(60000);
    while (RowCount(form) < lines && !deadline.hasExpired())
        QTest::qWait(50);
    if (RowCount(form) < lines) {
        std::fprintf(stderr, "TimelineShot: only %d of %d rows arrived\n", RowCount(form), lines);
        return 1;
    }
    // The afternoon's errors chosen from the keyboard: the list shows their first message.
    TTimelineView* timeline = form.Timeline();
    const int bar = timeline->Layout().BarOf(DateTimeValue({2024, 3, 6, 14, 5, 0, 0}));
    QTest::mouseClick(timeline, Qt::LeftButton, {}, timeline->BarRect(bar).center());
    timeline->setFocus();
    if (!Grab(form, argv[1])) return 1;

    QApplication::setPalette(DarkPalette());
    QTest::qWait(200);
    if (!Grab(form, argv[2])) return 1;
    return dialogs.Messages.empty() ? 0 : 1;
}
