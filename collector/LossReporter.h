// The entries for counts of lost messages (and refused connections), one code path for every
// kind: a count only grows; its first growth is said at once, then at most one entry per
// interval while it goes on, each saying how many since the last entry of its kind. A stop
// makes everything not yet said due at once, so no loss goes unsaid.
//
// Not thread-safe: one thread reports (the service's).
//
// Text: entries are UTF-8.
#pragma once

#include "Clock.h"
#include "EventLog.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace tessel {

class TLossReporter {
public:
    // Clock: the ticks of the interval.
    TLossReporter(TEventLog& EventLog, const TClock& Clock, std::chrono::seconds Interval)
        : FEventLog(&EventLog), FClock(&Clock), FInterval(Interval) {}

    // Kind: a name for the count; Count: its total since the start; Text(N): the error entry
    // for the N not said yet, asked for only when an entry is due.
    void Report(std::string_view Kind, std::uint64_t Count,
                const std::function<std::string(std::uint64_t)>& Text);
    // Every kind's next growth is said at once, whatever the interval (the stop's reports).
    void MakeAllDue() noexcept;

private:
    struct TKind {
        std::uint64_t Reported = 0;
        bool Said = false;
        std::chrono::steady_clock::time_point LastEntry{};
    };
    TEventLog* FEventLog;
    const TClock* FClock;
    std::chrono::seconds FInterval;
    std::map<std::string, TKind, std::less<>> FKinds;
};

} // namespace tessel
