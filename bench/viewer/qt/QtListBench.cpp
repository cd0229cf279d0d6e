// How the Linux viewer's list copes with a million rows: time until a 1,000,000-line file
// is on screen, frame times while scrolling through it, a sort by Time, and the memory the
// window adds on top of the core's row store. Offscreen, no display needed.
//
//   QT_QPA_PLATFORM=offscreen bench_qt_list [lines]

#include "Common.h"
#include "Dialogs.h"
#include "Main.h"
#include "TempDir.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QHeaderView>
#include <QScrollBar>
#include <QTableView>
#include <QtTest>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <vector>

#include <unistd.h>

using namespace tessel;
using namespace tessel::qt;

namespace {

// Keeps dialogs from blocking the run: each message is written to stderr and answered with OK, and
// the export file name and go-to-time prompts return an empty QString.
class TSilentDialogs final : public TDialogs {
public:
    TModalResult ShowMessage(QWidget*, const QString& Text, TMsgDlgType, TMsgDlgButtons) override {
        std::fprintf(stderr, "message: %s\n", qPrintable(Text));
        return TModalResult::mrOk;
    }
    QString ExportFileName(QWidget*) override { return {}; }
    QString GoToTimeText(QWidget*) override { return {}; }
};

// Resident size in MiB, from the second field of /proc/self/statm (resident pages) times the page
// size; for example, 25600 pages of 4096 bytes give 100.0. If the file can't be read, resident
// stays 0.
double ResidentMiB() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / 1048576.0;
}

} // namespace

int main(int argc, char** argv) {
    std::setlocale(LC_ALL, "");
    // The line count comes from the first argument, or is 1,000,000 without one; atol gives 0 for
    // text that isn't a number.
    const long lines = argc > 1 ? std::atol(argv[1]) : 1000000;
    QApplication app(argc, argv);

    tessel::testing::TTempDir dir("tessel-qt-bench");
    ::setenv("TESSEL_COMMON_APPDATA", dir.Path().c_str(), 1);
    std::filesystem::create_directories(LogStoreFolder());
    // The fixed clock, the lines' dates and the file's modification time all name the same day, so
    // the file written below is the log of the clock's today.
    const TLocalDateTime today{2024, 3, 6, 12, 0, 0, 0};
    TFixedClock clock(today);
    const std::filesystem::path file = LogStoreFolder() / "Tessel.3.log";
    {
        std::ofstream out(file, std::ios::binary);
        std::mt19937 random(42);
        char line[256];
        // Even lines use the first format, odd lines the second; each line has priority 8 to 15, a
        // host from host0 to host49 and a second of the day from 0 to 86399 (45296 prints as
        // 12:34:56). Seed 42 writes the same file every run.
        for (long i = 0; i < lines; ++i) {
            const int sec = static_cast<int>(random() % 86400);
            if (i % 2 == 0)
                std::snprintf(line, sizeof line,
                              "<%u>1 2024-03-06T%02d:%02d:%02dZ host%u app %ld ID%u - message "
                              "number %ld with some text\r\n",
                              static_cast<unsigned>(8 + random() % 8), sec / 3600, sec / 60 % 60,
                              sec % 60, static_cast<unsigned>(random() % 50), i % 30000,
                              static_cast<unsigned>(random() % 100), i);
            else
                std::snprintf(line, sizeof line,
                              "<%u>Mar  6 %02d:%02d:%02d host%u proc[%ld]: classic line %ld\r\n",
                              static_cast<unsigned>(8 + random() % 8), sec / 3600, sec / 60 % 60,
                              sec % 60, static_cast<unsigned>(random() % 50), i % 30000, i);
            out << line;
        }
    }
    SetFileModTime(file, LocalToFileTime(today));

    TSilentDialogs dialogs;
    TMainFormOptions options;
    options.Core.Clock = &clock;
    // The service always reports itself as running.
    options.Core.ServiceQuery = [](std::string_view, bool& Running) {
        Running = true;
        return true;
    };
    options.Dialogs = &dialogs;
    // The window's remembered layout goes beside the log, not into the user's settings.
    options.SettingsFile = QString::fromStdString((dir.Path() / "viewer.ini").string());

    // Taken before the window exists, so the growth printed at the end includes the window and the
    // row store it fills.
    const double before = ResidentMiB();
    TMainForm form(options);
    form.show();
    QTableView* list = form.List();
    QElapsedTimer timer;
    timer.start();
    QDeadlineTimer deadline(600000);
    // Polls every 5 ms until the model holds every line, or until 600000 ms have passed; then
    // loadMs includes the wait, and the row count printed is smaller.
    while (list->model()->rowCount() < lines && !deadline.hasExpired())
        QTest::qWait(5);
    const double loadMs = static_cast<double>(timer.nsecsElapsed()) / 1e6;
    const double after = ResidentMiB();
    const double storeMiB = static_cast<double>(form.Core().Rows().MemoryUsed()) / 1048576.0;

    // Scrolling: jump to random places and paint the visible rows, as a drag would.
    std::mt19937 random(7);
    std::vector<double> frames;
    for (int i = 0; i < 200; ++i) {
        QElapsedTimer frame;
        frame.start();
        // Picks a position from 0 to maximum inclusive, hence the +1. The synchronous repaint puts
        // the painting inside the frame's time.
        list->verticalScrollBar()->setValue(static_cast<int>(
            random() % static_cast<unsigned>(list->verticalScrollBar()->maximum() + 1)));
        list->viewport()->repaint();
        frames.push_back(static_cast<double>(frame.nsecsElapsed()) / 1e6);
    }
    // After sorting, 200 frames give the median at index 100, the 95th percentile at 190 and the
    // worst at 199.
    std::sort(frames.begin(), frames.end());

    timer.restart();
    QHeaderView* header = list->horizontalHeader();
    // Clicks 10 px inside the Time column's header section, halfway down, so the sort goes through
    // the header as a user's click would; the repaint after it is timed too.
    QTest::mouseClick(header->viewport(), Qt::LeftButton, {},
                      QPoint(header->sectionViewportPosition(colTime) + 10, header->height() / 2));
    list->viewport()->repaint();
    const double sortMs = static_cast<double>(timer.nsecsElapsed()) / 1e6;

    std::printf("rows on screen:          %ld\n", static_cast<long>(list->model()->rowCount()));
    std::printf("first tick to last row:  %.0f ms (includes reading and decoding the file)\n",
                loadMs);
    std::printf("scroll frame (200 jumps): median %.2f ms, 95th %.2f ms, worst %.2f ms\n",
                frames[frames.size() / 2], frames[frames.size() * 95 / 100], frames.back());
    std::printf("sort by Time + repaint:  %.0f ms\n", sortMs);
    std::printf("memory: row store %.1f MiB, process grew %.1f MiB while loading\n", storeMiB,
                after - before);
    return 0;
}
