// The viewer core at scale: rows built from a 1,000,000-line log file of mixed formats
// (one tick reads it all), and sorting those rows by Time.
//
// Counters: lines/s; rows_bytes_per_file_byte (what the rows hold, by capacity);
// lines/cpu_s (the rate over the process's CPU time); peak_rss_per_file_byte (growth of the
// process's peak resident size during the first fetch, over the file's size); rows.
#include "BenchLogs.h"
#include "Common.h"
#include "TempDir.h"
#include "ViewerCore.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <sys/resource.h>

namespace {

using namespace tessel;

constexpr int kLines = 1'000'000;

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

// Resident and peak resident size in bytes, from /proc/self/status.
long long StatusBytes(const char* Field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    const std::string key = std::string(Field) + ":";
    while (std::getline(in, line))
        if (line.compare(0, key.size(), key) == 0)
            return std::stoll(line.substr(key.size())) * 1024;
    return 0;
}

double CpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

void ResetPeakRss() {
    std::ofstream("/proc/self/clear_refs") << "5";
}

// A day's log of mixed formats (see BenchLogs.h).
struct TLogFixture {
    TLogFixture() {
        int today = DayOfWeek(SystemClock().Now());
        Path = Temp.Path() / LogFileName(today);
        FileSize =
            static_cast<double>(bench::WriteBenchLog(Path, bench::TBenchLog::blMixed, kLines));
    }
    testing::TTempDir Temp{"bench-viewer"};
    std::filesystem::path Path;
    double FileSize = 0;
};

TLogFixture& Log() {
    static TLogFixture fixture;
    return fixture;
}

void BM_FetchMillionLines(benchmark::State& State) {
    auto& log = Log();
    TQuietUi ui;
    bool first = true;
    double cpu = 0;
    for (auto _ : State) {
        State.PauseTiming();
        auto core = std::make_unique<TViewerCore>(
            ui, TViewerCoreOptions{nullptr, log.Temp.Path(), [](std::string_view, bool& Running) {
                                       Running = false;
                                       return false;
                                   }});
        const long long before = StatusBytes("VmRSS");
        if (first) ResetPeakRss();
        State.ResumeTiming();

        const double cpuBefore = CpuSeconds();
        do
            core->Tick();
        while (core->MoreToRead()); // a slice a tick
        cpu += CpuSeconds() - cpuBefore;

        State.PauseTiming();
        if (first) {
            State.counters["peak_rss_per_file_byte"] =
                static_cast<double>(StatusBytes("VmHWM") - before) / log.FileSize;
            first = false;
        }
        State.counters["rows"] = static_cast<double>(core->Rows().Count());
        State.counters["rows_bytes_per_file_byte"] =
            static_cast<double>(core->Rows().MemoryUsed()) / log.FileSize;
        core.reset();
        State.ResumeTiming();
    }
    State.counters["lines/s"] =
        benchmark::Counter(static_cast<double>(kLines) * static_cast<double>(State.iterations()),
                           benchmark::Counter::kIsRate);
    // The same rate over the process's own CPU time, which other work on a shared machine
    // does not inflate.
    State.counters["lines/cpu_s"] =
        static_cast<double>(kLines) * static_cast<double>(State.iterations()) / cpu;
    State.counters["file_MB"] = log.FileSize / 1e6;
}
BENCHMARK(BM_FetchMillionLines)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_SortMillionByTime(benchmark::State& State) {
    auto& log = Log();
    TQuietUi ui;
    TViewerCore core(
        ui, TViewerCoreOptions{nullptr, log.Temp.Path(), [](std::string_view, bool& Running) {
                                   Running = false;
                                   return false;
                               }});
    do
        core.Tick();
    while (core.MoreToRead()); // a slice a tick
    for (auto _ : State)
        core.SortByColumn(colTime); // alternates the direction
    State.counters["rows"] = static_cast<double>(core.Rows().Count());
}
BENCHMARK(BM_SortMillionByTime)->Unit(benchmark::kMillisecond)->Iterations(6)->UseRealTime();

// A text column: Hostname (few distinct values) and Message (mostly distinct).
void BM_SortMillionByText(benchmark::State& State) {
    auto& log = Log();
    TQuietUi ui;
    TViewerCore core(
        ui, TViewerCoreOptions{nullptr, log.Temp.Path(), [](std::string_view, bool& Running) {
                                   Running = false;
                                   return false;
                               }});
    do
        core.Tick();
    while (core.MoreToRead()); // a slice a tick
    const int column = static_cast<int>(State.range(0));
    for (auto _ : State)
        core.SortByColumn(column);
    State.SetLabel(std::string(Columns[column].Caption));
}
BENCHMARK(BM_SortMillionByText)
    ->Arg(colHostname)
    ->Arg(colMessage)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2)
    ->UseRealTime();

} // namespace

BENCHMARK_MAIN();
