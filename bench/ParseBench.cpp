// Decoding speed of typical messages, reusing one record as the viewer does.
// The counter "allocs/msg" counts heap allocations per message once the record's strings
// have grown; it should stay 0.
#include "TesselParser.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

namespace {
// Counts every call of the replacement operator new in the process. Relaxed ordering is enough
// because only the total is read.
std::atomic<long long> gAllocations{0};
} // namespace

// Counting replacements of the global allocation functions (malloc/free underneath).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t Size) {
    gAllocations.fetch_add(1, std::memory_order_relaxed);
    // malloc(0) may return null, which would be taken for failure. Asking for one byte keeps a
    // zero-size new from throwing bad_alloc.
    if (void* p = std::malloc(Size ? Size : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* P) noexcept {
    std::free(P);
}
// The sized delete is replaced too, so that memory from the counting new is always released with
// free.
void operator delete(void* P, std::size_t) noexcept {
    std::free(P);
}

namespace {

const std::vector<std::string>& TypicalMix() {
    // A function-local static is built once, on the first call. That call comes before any count
    // is taken.
    static const std::vector<std::string> mix = {
        "<34>Oct 11 22:14:15 mymachine su: 'su root' failed for lonvick on /dev/pts/8",
        "<86>Dec  1 08:30:00 web01 sshd[23456]: Accepted publickey for admin from 10.0.0.5 "
        "port 51234 ssh2: RSA SHA256:abcdefghijklmnop",
        "<30>Mar  5 07:08:09 nas kernel: eth0: link up, 1000Mbps, full-duplex",
        "<165>1 2003-08-24T05:14:15.000003-07:00 192.0.2.1 myproc 8710 - - %% It's time to "
        "make the do-nuts.",
        "<165>1 2003-10-11T22:14:15.003Z mymachine.example.com evntslog - ID47 "
        "[exampleSDID@32473 iut=\"3\" eventSource=\"Application\" eventID=\"1011\"] An "
        "application event log entry",
        "<14>1 2026-12-13T20:15:00.123456+01:00 fw01.example.net filterlog 4242 - - "
        "block in on em0: 198.51.100.7:443 -> 203.0.113.9:52311 tcp",
    };
    return mix;
}

void BM_ParseRawMessage(benchmark::State& State) {
    const tessel::TTesselParser parser;
    tessel::TTesselData record;
    const auto& mix = TypicalMix();
    // Parsing every message once first lets the record's strings reach their largest size. If the
    // parser reuses them, the timed loop then needs no further growth.
    for (const auto& m : mix)
        parser.ParseRawMessage(m, record); // grow the strings once
    std::size_t i = 0;
    // The count is taken after the warm-up, so it covers only the timed loop.
    const long long before = gAllocations.load();
    for (auto _ : State) {
        parser.ParseRawMessage(mix[i], record);
        benchmark::DoNotOptimize(record);
        // Cycles through the six messages: i runs 0 to 5, then back to 0.
        if (++i == mix.size()) i = 0;
    }
    // kAvgIterations divides the total by the iteration count. For example, 12 allocations over
    // 1000000 iterations shows 0.000012.
    State.counters["allocs/msg"] = benchmark::Counter(
        static_cast<double>(gAllocations.load() - before), benchmark::Counter::kAvgIterations);
    State.SetItemsProcessed(State.iterations());
}
BENCHMARK(BM_ParseRawMessage);

void BM_ParseRawMessage_Each(benchmark::State& State) {
    const tessel::TTesselParser parser;
    tessel::TTesselData record;
    // range(0) picks one message by index. DenseRange(0, 5) registers one run for each message.
    const std::string& m = TypicalMix()[static_cast<std::size_t>(State.range(0))];
    parser.ParseRawMessage(m, record);
    for (auto _ : State) {
        parser.ParseRawMessage(m, record);
        benchmark::DoNotOptimize(record);
    }
    // The label comes from the last parse of this one message.
    State.SetLabel(record.RFC5424 ? "rfc5424" : "rfc3164");
}
BENCHMARK(BM_ParseRawMessage_Each)->DenseRange(0, 5);

} // namespace

BENCHMARK_MAIN();
