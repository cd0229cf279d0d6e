// The viewer core alone under Wine, to set against the Win32 viewer's million rows
// (core-under-wine.sh): a full load of today's log in FOLDER, tick after tick as the window
// does, without and with the service-state query of every tick; an idle tick; the parser
// alone over the lines of LOG; the Time texts (a new second every row, as million-rows.sh
// writes them, and the same second) and the two system calls behind them.
//
//   CoreUnderWine.exe FOLDER LOG
#include "DateFormat.h"
#include "TesselParser.h"
#include "ViewerCore.h"

#include <chrono>
#include <cstdio>

namespace {

using namespace tessel;
using TSteady = std::chrono::steady_clock;

class TQuietUi final : public IViewerUi {
public:
    TModalResult ShowMessage(std::string_view Text, TMsgDlgType, TMsgDlgButtons) override {
        std::fprintf(stderr, "message: %.*s\n", static_cast<int>(Text.size()), Text.data());
        return TModalResult::mrOk;
    }
    void BeginBusy() override {}
    void EndBusy() override {}
    void BeginUpdate() override {}
    void EndUpdate() override {}
    int SelectedIndex() override { return -1; }
    void SetSelectedIndex(int) override {}
    void RowsChanged() override {}
    void StatusChanged() override {}
};

double Since(TSteady::time_point At) {
    return std::chrono::duration<double>(TSteady::now() - At).count();
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    TQuietUi ui;
    {
        TViewerCore core(ui,
                         TViewerCoreOptions{nullptr, argv[1], [](std::string_view, bool& Running) {
                                                Running = false;
                                                return false;
                                            }});
        const auto at = TSteady::now();
        int ticks = 0;
        do {
            core.Tick();
            ++ticks;
        } while (core.MoreToRead());
        std::printf("core load: %zu rows in %.3f s, %d ticks\n", core.Rows().TotalCount(),
                    Since(at), ticks);
    }
    {
        // The same with the service-state query the window makes at every tick.
        TViewerCore core(ui, TViewerCoreOptions{nullptr, argv[1], {}});
        const auto at = TSteady::now();
        int ticks = 0;
        do {
            core.Tick();
            ++ticks;
        } while (core.MoreToRead());
        std::printf("core load with the service query: %zu rows in %.3f s, %d ticks\n",
                    core.Rows().TotalCount(), Since(at), ticks);
        const auto q = TSteady::now();
        for (int i = 0; i < 100; ++i)
            core.Tick();
        std::printf("a tick with nothing new: %.2f ms\n", Since(q) * 10);
    }
    {
        // The parser alone over the file's lines.
        std::FILE* f = std::fopen(argv[2], "rb");
        if (!f) return 1;
        std::string all;
        char buf[65536];
        for (std::size_t got; (got = std::fread(buf, 1, sizeof buf, f)) > 0;)
            all.append(buf, got);
        std::fclose(f);
        TTesselParser parser;
        TTesselData data;
        std::string error;
        std::size_t lines = 0;
        const auto at = TSteady::now();
        for (std::size_t pos = 0; pos < all.size();) {
            std::size_t end = all.find('\r', pos);
            if (end == std::string::npos) end = all.size();
            parser.TryParseRawMessage(std::string_view(all).substr(pos, end - pos), data, error);
            ++lines;
            pos = end + 2;
        }
        std::printf("parser alone: %zu lines in %.3f s\n", lines, Since(at));
    }
    const int n = 1000000;
    std::string out;
    auto at = TSteady::now();
    for (int i = 0; i < n; ++i) {
        out.clear();
        AppendDateTimeText(out, TLocalDateTime{2026, 3, 5, 7, (i / 60) % 60, i % 60, 0});
    }
    std::printf("AppendDateTimeText, a new second each row: %.3f s per million (%s)\n", Since(at),
                out.c_str());
    at = TSteady::now();
    for (int i = 0; i < n; ++i) {
        out.clear();
        AppendDateTimeText(out, TLocalDateTime{2026, 3, 5, 7, 8, 9, 0});
    }
    std::printf("AppendDateTimeText, the same second: %.3f s per million\n", Since(at));
    at = TSteady::now();
    for (int i = 0; i < 100000; ++i)
        FormatLongTime(out, TLocalDateTime{2026, 3, 5, 7, (i / 60) % 60, i % 60, 0});
    std::printf("FormatLongTime (GetTimeFormatEx): %.3f us per call\n", Since(at) * 10);
    at = TSteady::now();
    for (int i = 0; i < 100000; ++i)
        FormatShortDate(out, TLocalDateTime{2026, 3, 1 + i % 28, 7, 8, 9, 0});
    std::printf("FormatShortDate (GetDateFormatEx): %.3f us per call\n", Since(at) * 10);
    return 0;
}
