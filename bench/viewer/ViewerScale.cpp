// bench_viewer_scale: the driver of viewer-bench.sh. It writes the benchmark logs, loads one
// into a viewer core as the window's first tick does and prints what that took, and runs
// another program to give its wall time and peak resident size. A load also prints the
// timeline's figures beside its own. Output: one "key value..."
// line per figure, for the script to take medians from.
//
//   bench_viewer_scale generate mixed|rejected LINES FOLDER   today's log file in FOLDER
//   bench_viewer_scale load FOLDER [--type TEXT]... [--sort-time] [--cell-bytes]
//       loads today's log of FOLDER; --type types TEXT one letter at a time into the quick
//       filter (timing each keystroke, then empties it); --sort-time sorts by Time twice;
//       --cell-bytes prints the average bytes of each column's cells per row
//   bench_viewer_scale run PROGRAM [ARG]...   wall time and peak RSS of the program
#include "BenchLogs.h"
#include "Common.h"
#include "Timeline.h"
#include "ViewerCore.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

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

double Seconds(TSteady::duration Elapsed) {
    return std::chrono::duration<double>(Elapsed).count();
}

// A field of /proc/self/status in bytes (VmRSS, VmHWM).
long long StatusBytes(const char* Field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    const std::string key = std::string(Field) + ":";
    while (std::getline(in, line))
        if (line.compare(0, key.size(), key) == 0)
            return std::stoll(line.substr(key.size())) * 1024;
    return 0;
}

double CpuSeconds(int Who) {
    rusage usage{};
    getrusage(Who, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

std::filesystem::path TodayLog(const std::filesystem::path& Folder) {
    return Folder / LogFileName(DayOfWeek(SystemClock().Now()));
}

int Generate(std::string_view Kind, long long Lines, const std::filesystem::path& Folder) {
    if (Kind != "mixed" && Kind != "rejected") {
        std::fprintf(stderr, "generate: mixed or rejected, not %.*s\n",
                     static_cast<int>(Kind.size()), Kind.data());
        return 2;
    }
    std::filesystem::create_directories(Folder);
    const std::filesystem::path path = TodayLog(Folder);
    const auto bytes = bench::WriteBenchLog(
        path, Kind == "mixed" ? bench::TBenchLog::blMixed : bench::TBenchLog::blRejected, Lines);
    std::printf("file %s\nfile_bytes %llu\n", path.c_str(), static_cast<unsigned long long>(bytes));
    return 0;
}

// What a load does once the log is in.
struct TLoadOptions {
    std::vector<std::string> Typed; // texts typed into the quick filter
    bool SortTime = false;
    bool CellBytes = false;
};

int Load(const std::filesystem::path& Folder, const TLoadOptions& Options) {
    const double fileBytes = static_cast<double>(std::filesystem::file_size(TodayLog(Folder)));
    TQuietUi ui;
    const long long rssBefore = StatusBytes("VmRSS");
    TViewerCore core(ui, TViewerCoreOptions{nullptr, Folder, [](std::string_view, bool& Running) {
                                                Running = false;
                                                return false;
                                            }});
    const double cpuBefore = CpuSeconds(RUSAGE_SELF);
    const double mainBefore = CpuSeconds(RUSAGE_THREAD);
    const auto start = TSteady::now();
    do
        core.Tick();
    while (core.MoreToRead()); // a slice a tick
    const double loadSeconds = Seconds(TSteady::now() - start);
    const double cpu = CpuSeconds(RUSAGE_SELF) - cpuBefore;
    // The window's thread alone: the load's wall time on free cores cannot be shorter.
    const double mainCpu = CpuSeconds(RUSAGE_THREAD) - mainBefore;
    const long long peak = StatusBytes("VmHWM");
    const auto rows = static_cast<double>(core.Rows().TotalCount());

    std::printf("rows %.0f\nerrors %zu\nfile_bytes %.0f\n", rows, core.Rows().ErrorCount(),
                fileBytes);
    std::printf("load_s %.4f\nload_cpu_s %.4f\nload_main_thread_cpu_s %.4f\nlines_per_s %.0f\n",
                loadSeconds, cpu, mainCpu, rows / loadSeconds);
    std::printf("rss_growth_per_file_byte %.4f\npeak_rss_per_file_byte %.4f\n",
                static_cast<double>(peak - rssBefore) / fileBytes,
                static_cast<double>(peak) / fileBytes);
    std::printf("rows_bytes_per_file_byte %.4f\nrows_bytes_per_row %.1f\n",
                static_cast<double>(core.Rows().MemoryUsed()) / fileBytes,
                static_cast<double>(core.Rows().MemoryUsed()) / rows);

    // The timeline: what the window asks at each update (the counts kept while loading, made
    // into bins and laid out in a window's width), and the counting the load did along the
    // way, done again for every row (their times and severities read out first, untimed), as
    // a filter change redoes it.
    {
        const auto at = TSteady::now();
        const TTimelineLayout layout = LayOutTimeline(core.Timeline(), 1200);
        const double update = Seconds(TSteady::now() - at);
        const TMessageRows& shown = core.Rows();
        std::vector<std::pair<std::int64_t, int>> keys(shown.Count());
        for (std::size_t row = 0; row < keys.size(); ++row)
            keys[row] = {shown.TimeValue(row), shown.Severity(row)};
        const auto binAt = TSteady::now();
        TTimelineCounter counter;
        for (const auto& [time, severity] : keys)
            counter.Add(time, severity);
        const double binAll = Seconds(TSteady::now() - binAt);
        std::printf("timeline_s %.4f\ntimeline_bin_rows_s %.4f\ntimeline_minutes %zu\n"
                    "timeline_bars %zu\n",
                    update, binAll, counter.Timeline().Bins.size(), layout.Bars.size());
    }

    // What the cell texts of each column hold per row on average (reads every cell: after
    // the figures above, and only when asked, so a timed process does no more than load).
    if (Options.CellBytes) std::printf("cell_bytes_per_row");
    for (int column = 0; Options.CellBytes && column < ColumnCount; ++column) {
        double bytes = 0;
        for (std::size_t row = 0; row < core.Rows().Count(); ++row)
            bytes += static_cast<double>(core.Rows().Cell(row, column).size());
        std::printf(" %s=%.1f", std::string(Columns[column].Caption).c_str(), bytes / rows);
    }
    if (Options.CellBytes) std::printf("\n");

    // One line per typed text: milliseconds per keystroke per million rows, in typing order.
    for (const std::string& text : Options.Typed) {
        std::printf("filter_ms_per_mrows %s", text.c_str());
        for (std::size_t n = 1; n <= text.size(); ++n) {
            const auto at = TSteady::now();
            core.QuickFilterChange(std::string_view(text).substr(0, n));
            std::printf(" %.2f", Seconds(TSteady::now() - at) * 1e3 / (rows / 1e6));
        }
        std::printf("\nfilter_shown %s %zu\n", text.c_str(), core.Rows().Count());
        core.QuickFilterChange("");
    }
    if (Options.SortTime) {
        std::printf("sort_time_s");
        for (int i = 0; i < 2; ++i) { // descending, then ascending
            const auto at = TSteady::now();
            core.SortByColumn(colTime);
            std::printf(" %.4f", Seconds(TSteady::now() - at));
        }
        std::printf("\n");
    }
    return 0;
}

// Runs Argv and prints its wall time and peak resident size (getrusage of the child).
int Run(char** Argv) {
    std::fflush(stdout);
    const auto start = TSteady::now();
    const pid_t child = fork();
    if (child < 0) return 1;
    if (child == 0) {
        execvp(Argv[0], Argv);
        std::perror(Argv[0]);
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    if (wait4(child, &status, 0, &usage) < 0) return 1;
    const double wall = Seconds(TSteady::now() - start);
    std::printf("run_wall_s %.4f\nrun_cpu_s %.4f\nrun_maxrss_bytes %lld\nrun_status %d\n", wall,
                static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                    static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6,
                static_cast<long long>(usage.ru_maxrss) * 1024,
                WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
    return 0;
}

int Usage() {
    std::fprintf(stderr, "usage: bench_viewer_scale generate mixed|rejected LINES FOLDER\n"
                         "       bench_viewer_scale load FOLDER [--type TEXT]... [--sort-time] "
                         "[--cell-bytes]\n"
                         "       bench_viewer_scale run PROGRAM [ARG]...\n");
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) return Usage();
    const std::string_view command = argv[1];
    try {
        if (command == "generate" && argc == 5)
            return Generate(argv[2], std::stoll(argv[3]), argv[4]);
        if (command == "load" && argc >= 3) {
            TLoadOptions options;
            for (int i = 3; i < argc; ++i) {
                if (std::strcmp(argv[i], "--type") == 0 && i + 1 < argc)
                    options.Typed.emplace_back(argv[++i]);
                else if (std::strcmp(argv[i], "--sort-time") == 0)
                    options.SortTime = true;
                else if (std::strcmp(argv[i], "--cell-bytes") == 0)
                    options.CellBytes = true;
                else
                    return Usage();
            }
            return Load(argv[2], options);
        }
        if (command == "run" && argc >= 3) return Run(argv + 2);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_viewer_scale: %s\n", e.what());
        return 1;
    }
    return Usage();
}
