/*
 * Keeps, per kind name, the count last said and when, and writes an error entry for a count's
 * growth unless one of that kind was written within the interval.
 */
#include "LossReporter.h"

namespace tessel {

void TLossReporter::Report(std::string_view Kind, std::uint64_t Count,
                           const std::function<std::string(std::uint64_t)>& Text) {
    auto it = FKinds.find(Kind);
    if (it == FKinds.end()) {
        // A zero count for an unknown kind adds no entry to the map.
        if (Count == 0) return;
        it = FKinds.emplace(std::string(Kind), TKind{}).first;
    }
    TKind& kind = it->second;
    if (Count <= kind.Reported) return;
    const auto now = FClock->Ticks();
    // Interval 60 s: 5 at 0 s says 5; 9 at 30 s is held; 12 at 70 s says 7.
    if (kind.Said && now - kind.LastEntry < FInterval) return;
    FEventLog->Write(TEventType::etError, Text(Count - kind.Reported));
    kind.Said = true;
    kind.LastEntry = now;
    kind.Reported = Count;
}

void TLossReporter::MakeAllDue() noexcept {
    for (auto& [name, kind] : FKinds)
        kind.Said = false;
}

} // namespace tessel
