// The central source at scale: a private ClickHouse server (Debian's, started here as the
// tests start it) holding ROWS rows of one day in the shipped schema, made on the server by
// one INSERT ... SELECT per 2M rows; then, through the viewer core with a window stand-in,
// the time from the ask to the first rows listed for a quick filter of two words and a host,
// the time to list a 100,000-row answer (the row limit), the timeline of the day, and the
// memory per row of the central rows beside the same lines read as local rows. Every figure
// is the median of ROUNDS asks. Not run by ctest; needs root and clickhouse-server.
//
//   bench_viewer_central [ROWS=10000000] [ROUNDS=5]
#include "ClickHouseServer.h"
#include "LineDecoder.h"
#include "TempDir.h"
#include "ViewerCore.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

using namespace tessel;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// A window that draws nothing and is woken when the central store answered.
class TBenchUi final : public IViewerUi {
public:
    TModalResult ShowMessage(std::string_view, TMsgDlgType, TMsgDlgButtons) override {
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

    std::function<void()> Wake() {
        return [this] {
            std::lock_guard<std::mutex> lock(FLock);
            FWoken = true;
            FCondition.notify_one();
        };
    }
    // Ticks the core at each answer until Done holds.
    template <class F> void TickUntil(TViewerCore& Core, F&& Done) {
        const auto end = Clock::now() + 120s;
        while (!Done() && Clock::now() < end) {
            {
                std::unique_lock<std::mutex> lock(FLock);
                FCondition.wait_for(lock, 100ms, [this] { return FWoken; });
                FWoken = false;
            }
            Core.Tick();
        }
    }

private:
    std::mutex FLock;
    std::condition_variable FCondition;
    bool FWoken = false;
};

constexpr std::int64_t kDayStart = 1797206400; // 2026-12-14 00:00:00 UTC

std::string SchemaText() {
    std::ifstream in(TESSEL_SCHEMA_FILE);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Rows [From, From + Count) of Total spread over the day, as the forwarder writes them: a
// syslog line of hosts web0..web9, db0.., mail0.., fw0.., five programs, eight severities,
// eight message shapes; the stored line, its fields and the offset of its text.
std::string InsertSql(std::uint64_t From, std::uint64_t Count, std::uint64_t Total) {
    const std::string n = "(number + " + std::to_string(From) + ")";
    const std::string s = "intDiv(" + n + " * 86400, " + std::to_string(Total) + ")";
    auto two = [](const std::string& V) { return "substring(toString(100 + " + V + "), 2, 2)"; };
    const std::string time = "concat('Dec 14 ', " + two("intDiv(" + s + ", 3600)") + ", ':', " +
                             two("intDiv(" + s + ", 60) % 60") + ", ':', " + two(s + " % 60") + ")";
    const std::string host = "concat(arrayElement(['web', 'db', 'mail', 'fw'], " + n +
                             " % 4 + 1), toString(intDiv(" + n + ", 4) % 10))";
    const std::string app =
        "arrayElement(['sshd', 'cron', 'kernel', 'smartd', 'nginx'], " + n + " % 5 + 1)";
    const std::string severity = "(" + n + " % 8)";
    const std::string facility = "arrayElement([1, 3, 4, 16, 19], intDiv(" + n + ", 7) % 5 + 1)";
    const std::string text =
        "concat(arrayElement(['disk error on sda', 'disk full on /var', 'connection from "
        "10.0.0.1 port 22', 'smart error on sdb', 'cpu load high', 'user admin logged in', "
        "'request GET /index.html 200', 'fan speed low'], intDiv(" +
        n + ", 3) % 8 + 1), ' id=', toString(" + n + "))";
    const std::string pid = "(1000 + " + n + " % 5000)";
    return "INSERT INTO tessel_log SELECT toDateTime(" + std::to_string(kDayStart) + " + " + s +
           ") AS received, toUInt32(" + n + " % 1000000), if(" + n +
           " % 2 = 0, 'bench-a', 'bench-b'), " + n + " + 1, '10.1.2.3', 514, " + facility +
           " AS fac, " + severity + " AS sev, " + time + " AS ts, " + host + " AS h, " + app +
           " AS a, toInt32(" + pid + "), '', '', concat('<', toString(fac * 8 + sev), '>', ts, " +
           "' ', h, ' ', a, '[', toString(" + pid + "), ']: ', " + text +
           ") AS line, toUInt32(length(line) - length(" + text + ")), '' FROM numbers(" +
           std::to_string(Count) + ")";
}

double Median(std::vector<double> Values) {
    std::sort(Values.begin(), Values.end());
    return Values.empty() ? 0 : Values[Values.size() / 2];
}

} // namespace

int main(int argc, char** argv) {
    const std::uint64_t total = argc > 1 ? std::stoull(argv[1]) : 10'000'000;
    const int rounds = argc > 2 ? std::stoi(argv[2]) : 5;
    if (const std::string why = tessel::testing::TClickHouseServer::Unavailable(); !why.empty()) {
        std::printf("skipped: %s\n", why.c_str());
        return 0;
    }
    tessel::testing::TTempDir dir("central-bench");
    tessel::testing::TClickHouseServer server(dir.Path() / "clickhouse");
    server.Start();
    server.Query(SchemaText());
    const auto loadStart = Clock::now();
    for (std::uint64_t from = 0; from < total; from += 2'000'000)
        server.Query(InsertSql(from, std::min<std::uint64_t>(2'000'000, total - from), total));
    server.Query("OPTIMIZE TABLE tessel_log FINAL");
    const double loadSeconds = std::chrono::duration<double>(Clock::now() - loadStart).count();
    std::printf("rows in ClickHouse          %llu (made in %.1f s)\n",
                static_cast<unsigned long long>(server.Number("SELECT count() FROM tessel_log")),
                loadSeconds);

    TBenchUi ui;
    tessel::testing::TTempDir store("central-bench-store");
    TViewerCore core(ui, TViewerCoreOptions{nullptr, store.Path()});
    core.SetCentralWake(ui.Wake());
    TCentralSettings settings;
    settings.Url = server.Url();
    settings.RowLimit = 100'000;
    core.SetCentralSettings(settings);
    TCentralRange day;
    day.Span = TCentralSpan::csBetween;
    day.From = kDayStart;
    day.To = kDayStart + 86400;
    core.SetCentralRange(day);

    // Each ask from the quick filter's change to its rows listed.
    const auto listed = [&](const std::string& Filter, std::size_t& Rows, double& Server) {
        core.QuickFilterChange("");
        core.SelectDay(0);
        core.QuickFilterChange(Filter);
        const auto start = Clock::now();
        core.SelectDay(TViewerCore::CentralDay);
        ui.TickUntil(core, [&] {
            return !core.CentralBusy() && core.CentralStatusText() != CentralAskingText;
        });
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        Rows = core.Rows().Count();
        Server = core.CentralAnswerTime().count() / 1000.0;
        return seconds;
    };
    struct TCase {
        const char* Name;
        std::string Filter;
    } const cases[] = {
        {"two words and a host, first rows", "disk error host:web"},
        {"100,000-row answer listed", "disk"},
    };
    for (const TCase& c : cases) {
        std::vector<double> wall, server;
        std::size_t rows = 0;
        for (int round = 0; round < rounds; ++round) {
            double answered = 0;
            wall.push_back(listed(c.Filter, rows, answered));
            server.push_back(answered);
        }
        std::printf("%-34s %.3f s (ask to rows decoded %.3f s), %zu rows, \"%s\"%s\n", c.Name,
                    Median(wall), Median(server), rows, c.Filter.c_str(),
                    core.CentralCut() ? ", cut by the row limit" : "");
    }

    // The timeline of the day: counts per minute and severity, by the server.
    {
        std::vector<double> wall;
        for (int round = 0; round < rounds; ++round) {
            core.QuickFilterChange("");
            const auto start = Clock::now();
            core.SelectDay(TViewerCore::CentralDay);
            ui.TickUntil(core, [&] { return !core.CentralBusy(); });
            wall.push_back(std::chrono::duration<double>(Clock::now() - start).count());
        }
        const TTimeline timeline = core.Timeline();
        std::printf("rows and timeline of the day  %.3f s (%zu bins of %lld s, %llu messages)\n",
                    Median(wall), timeline.Bins.size(), static_cast<long long>(timeline.BinSeconds),
                    static_cast<unsigned long long>(timeline.Total()));
    }

    // Memory per row: the central rows listed, and the same stored lines read as local rows.
    core.QuickFilterChange("");
    core.SelectDay(0);
    core.SelectDay(TViewerCore::CentralDay);
    ui.TickUntil(core, [&] { return !core.CentralBusy() && core.Rows().Count() > 0; });
    const std::size_t centralRows = core.Rows().Count();
    const double centralPerRow = double(core.Rows().MemoryUsed()) / double(centralRows);
    TMessageRows local;
    {
        auto http = CreateHttpPost({server.Url(), {}, {}});
        const THttpReply reply = http->Post(
            {}, "SELECT line FROM tessel_log ORDER BY received, received_us, collector, seq "
                "LIMIT " +
                    std::to_string(centralRows) + " FORMAT TabSeparatedRaw");
        TLineDecoder decoder(SystemClock());
        TRowsSink sink{local};
        std::uint64_t offset = 0;
        for (std::size_t at = 0; at < reply.Body.size();) {
            std::size_t end = reply.Body.find('\n', at);
            if (end == std::string::npos) end = reply.Body.size();
            decoder.Decode(std::string_view(reply.Body).substr(at, end - at), offset, 0, 7, sink);
            offset += end + 2 - at; // the place a CR LF file would give
            at = end + 1;
        }
    }
    const double localPerRow = double(local.MemoryUsed()) / double(local.Count());
    std::printf("memory per row                central %.1f bytes, local %.1f bytes (%zu rows)\n",
                centralPerRow, localPerRow, centralRows);
    return 0;
}
