// The forwarder's own work per message, piece by piece: appending to the spool (the receive
// path's share), reading records back, and turning them into rows (the forwarder thread's
// share, without the network). 200-byte messages as the load tools send them.
#include "ClickHouseRows.h"
#include "Spool.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace {

// Writes the load tools' header over a letter fill, so N = 1 gives "<13>load 000000001 " (19
// bytes) followed by 181 'b's, 200 bytes in all.
std::string Message(long long N) {
    std::string m(200, static_cast<char>('a' + N % 26));
    char head[32];
    const int len = std::snprintf(head, sizeof head, "<13>load %09lld ", N);
    m.replace(0, static_cast<std::size_t>(len), head);
    return m;
}

// The name carries the process id and the benchmark's name, and any leftover folder is removed
// first, so each run starts from an empty spool.
std::filesystem::path Folder(const char* Name) {
    const auto path = std::filesystem::temp_directory_path() /
                      ("tessel-forward-bench-" + std::to_string(::getpid()) + "-" + Name);
    std::filesystem::remove_all(path);
    return path;
}

tessel::TPeer Peer() {
    tessel::TPeer p;
    p.Family = tessel::TAddressFamily::afIPv4;
    p.Addr = 0x0100007F;
    p.Port = 51514;
    return p;
}

// Checksums a 235-byte string (one 200-byte message plus 35 'x's) and reports bytes per second
// from the iteration count.
void BM_Crc32c(benchmark::State& State) {
    const std::string m = Message(1) + std::string(35, 'x');
    for (auto _ : State)
        benchmark::DoNotOptimize(tessel::Crc32c(m));
    State.SetBytesProcessed(static_cast<long long>(State.iterations() * m.size()));
}
BENCHMARK(BM_Crc32c);

// Append, the records written out every 16 KiB, the acknowledged segments deleted now and then.
void BM_SpoolAppend(benchmark::State& State) {
    const auto folder = Folder("append");
    {
        // The spool lives in an inner scope so it is destroyed before its folder is removed at the
        // end.
        tessel::TSpool spool({folder, 1ULL << 40, 64ULL << 20});
        const std::string m = Message(1);
        const tessel::TPeer from = Peer();
        long long n = 0;
        for (auto _ : State) {
            spool.Append(m, from, 1'765'000'000'000'000 + n);
            // Every 1,000,000 appends, the records are flushed and everything up to sequence n is
            // acknowledged, so the spool on disk stays bounded however long the benchmark runs.
            if (++n % 1'000'000 == 0) {
                spool.Flush();
                spool.Acknowledge(static_cast<std::uint64_t>(n));
            }
        }
        State.SetItemsProcessed(n);
    }
    std::filesystem::remove_all(folder);
}
BENCHMARK(BM_SpoolAppend);

// Read in 10,000-record batches, acknowledged after each.
void BM_SpoolRead(benchmark::State& State) {
    const auto folder = Folder("read");
    {
        tessel::TSpool spool({folder, 1ULL << 40, 64ULL << 20});
        const tessel::TPeer from = Peer();
        // 200,000 records are written and flushed before timing, enough for 20 full reads of
        // 10,000.
        constexpr int kRecords = 200'000;
        for (int i = 0; i < kRecords; ++i)
            spool.Append(Message(i), from, 1'765'000'000'000'000 + i);
        spool.Flush();
        std::vector<tessel::TSpoolRecord> batch;
        long long n = 0;
        for (auto _ : State) {
            batch.clear();
            // A zero return means the spool was read to its end, so it is rewound with the clock
            // paused. That empty iteration adds nothing to n, which is why items come from n and
            // not from iterations.
            if (spool.Read(batch, 10'000, 4 << 20) == 0) {
                State.PauseTiming();
                spool.Rewind();
                State.ResumeTiming();
                continue;
            }
            n += static_cast<long long>(batch.size());
        }
        State.SetItemsProcessed(n);
    }
    std::filesystem::remove_all(folder);
}
BENCHMARK(BM_SpoolRead);

void BM_Rows(benchmark::State& State) {
    tessel::TClickHouseRows rows("bench");
    std::vector<tessel::TSpoolRecord> records(1000);
    for (int i = 0; i < 1000; ++i) {
        records[i].Seq = static_cast<std::uint64_t>(i + 1);
        records[i].ReceivedUs = 1'765'000'000'000'000 + i;
        records[i].From = Peer();
        records[i].Message = Message(i);
    }
    std::string out;
    std::size_t i = 0;
    for (auto _ : State) {
        // After all 1,000 records, the index wraps to 0 and the output is cleared, so the string
        // never grows past one pass.
        if (i == records.size()) {
            i = 0;
            out.clear();
        }
        rows.Append(out, records[i++]);
    }
    // Each iteration appends exactly one row, so rows equal iterations.
    State.SetItemsProcessed(static_cast<long long>(State.iterations()));
}
BENCHMARK(BM_Rows);

} // namespace

BENCHMARK_MAIN();
