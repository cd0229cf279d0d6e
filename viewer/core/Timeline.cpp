#include "Timeline.h"

#include <algorithm>
#include <map>

namespace tessel {

namespace {

constexpr int kErrorSeverity = 3; // Error; the worse severities count as errors too

constexpr std::int64_t kBarLadder[] = {MinuteSeconds,      2 * MinuteSeconds,  5 * MinuteSeconds,
                                       10 * MinuteSeconds, 15 * MinuteSeconds, 30 * MinuteSeconds,
                                       HourSeconds,        2 * HourSeconds,    3 * HourSeconds,
                                       6 * HourSeconds,    12 * HourSeconds,   DaySeconds};

void AddCounts(TTimelineBin& To, const std::array<std::uint32_t, SeverityCount>& Counts) {
    for (int severity = 0; severity < SeverityCount; ++severity)
        To.Counts[severity] += Counts[severity];
}

} // namespace

std::uint64_t TTimelineBin::Total() const noexcept {
    std::uint64_t total = 0;
    for (std::uint32_t count : Counts)
        total += count;
    return total;
}

std::uint64_t TTimelineBin::Errors() const noexcept {
    std::uint64_t errors = 0;
    for (int severity = 0; severity <= kErrorSeverity; ++severity)
        errors += Counts[severity];
    return errors;
}

void TTimeline::Add(std::int64_t Time, int Severity, std::uint32_t Count) {
    if (static_cast<unsigned>(Severity) >= SeverityCount || BinSeconds <= 0) return;
    const std::int64_t start = FloorTo(Time, BinSeconds);
    if (Bins.empty() || Bins.back().Start < start) {
        Bins.push_back({start, {}});
        Bins.back().Counts[Severity] = Count;
        return;
    }
    auto at =
        std::lower_bound(Bins.begin(), Bins.end(), start,
                         [](const TTimelineBin& Bin, std::int64_t S) { return Bin.Start < S; });
    if (at->Start != start) at = Bins.insert(at, TTimelineBin{start, {}});
    at->Counts[Severity] += Count;
}

std::uint64_t TTimeline::Total() const noexcept {
    std::uint64_t total = 0;
    for (const TTimelineBin& bin : Bins)
        total += bin.Total();
    return total;
}

void TTimelineCounter::Clear() noexcept {
    FMinutes.clear();
    FLast = nullptr;
    FLastMinute = 0;
}

TTimeline TTimelineCounter::Timeline(std::int64_t BinSeconds) const {
    TTimeline timeline;
    timeline.BinSeconds = std::max<std::int64_t>(MinuteSeconds, FloorTo(BinSeconds, MinuteSeconds));
    std::vector<std::int64_t> minutes;
    minutes.reserve(FMinutes.size());
    for (const auto& [minute, counts] : FMinutes)
        minutes.push_back(minute);
    std::sort(minutes.begin(), minutes.end());
    for (std::int64_t minute : minutes) {
        const std::int64_t start = FloorTo(minute, timeline.BinSeconds);
        if (timeline.Bins.empty() || timeline.Bins.back().Start != start)
            timeline.Bins.push_back({start, {}});
        AddCounts(timeline.Bins.back(), FMinutes.find(minute)->second);
    }
    return timeline;
}

int TTimelineLayout::BarAt(int X, int Width) const noexcept {
    if (Bars.empty() || Width <= 0 || X < 0 || X >= Width) return -1;
    const auto bar = static_cast<std::int64_t>(X) * static_cast<std::int64_t>(Bars.size()) / Width;
    // BarLeft rounds down too, so X lies in [BarLeft(bar), BarLeft(bar + 1)).
    return static_cast<int>(
        std::min<std::int64_t>(bar, static_cast<std::int64_t>(Bars.size()) - 1));
}

int TTimelineLayout::BarLeft(std::size_t Index, int Width) const noexcept {
    if (Bars.empty()) return 0;
    // The smallest X with X * bars / Width >= Index.
    const auto bars = static_cast<std::int64_t>(Bars.size());
    return static_cast<int>((static_cast<std::int64_t>(Index) * Width + bars - 1) / bars);
}

int TTimelineLayout::BarOf(std::int64_t Time) const noexcept {
    if (Time < From || Time >= To || BarSeconds <= 0) return -1;
    const std::int64_t bar = (Time - From) / BarSeconds;
    return bar < static_cast<std::int64_t>(Bars.size()) ? static_cast<int>(bar) : -1;
}

TTimelineLayout LayOutTimeline(const TTimeline& Timeline, int Width, std::int64_t From,
                               std::int64_t To) {
    TTimelineLayout layout;
    const std::int64_t binSeconds = std::max<std::int64_t>(1, Timeline.BinSeconds);
    if (From >= To) {
        if (Timeline.Bins.empty()) return layout;
        // The busiest day, then its first and last bins.
        std::map<std::int64_t, std::uint64_t> perDay;
        for (const TTimelineBin& bin : Timeline.Bins)
            perDay[FloorTo(bin.Start, DaySeconds)] += bin.Total();
        std::int64_t day = perDay.begin()->first;
        std::uint64_t most = 0;
        for (const auto& [start, total] : perDay)
            if (total > most) {
                most = total;
                day = start;
            }
        From = INT64_MAX;
        To = INT64_MIN;
        for (const TTimelineBin& bin : Timeline.Bins) {
            if (FloorTo(bin.Start, DaySeconds) != day || bin.Total() == 0) continue;
            From = std::min(From, bin.Start);
            To = std::max(To, bin.Start + binSeconds);
        }
        if (From > To) { // every bin of the day is empty
            From = day;
            To = day + binSeconds;
        }
        // A short range grows to MinRangeBins bins, within the day where it can.
        const std::int64_t shortest = std::min(TTimelineLayout::MinRangeBins * binSeconds, DaySeconds);
        if (To - From < shortest) {
            To = std::min(From + shortest, std::max(To, day + DaySeconds));
            From = std::max(day, To - shortest);
        }
    }
    layout.BarSeconds = kBarLadder[std::size(kBarLadder) - 1];
    const std::int64_t maxBars = std::max(1, Width / TTimelineLayout::MinBarPixels);
    for (std::int64_t seconds : kBarLadder) {
        if (seconds < binSeconds || seconds % binSeconds != 0) continue;
        const std::int64_t bars = (FloorTo(To - 1, seconds) - FloorTo(From, seconds)) / seconds + 1;
        if (bars <= maxBars) {
            layout.BarSeconds = seconds;
            break;
        }
    }
    layout.From = FloorTo(From, layout.BarSeconds);
    layout.To = FloorTo(To - 1, layout.BarSeconds) + layout.BarSeconds;
    // A range too long for day bars is cut at the width's last one.
    layout.To = std::min(layout.To, layout.From + maxBars * layout.BarSeconds);
    const std::int64_t bars = (layout.To - layout.From) / layout.BarSeconds;
    layout.Bars.resize(static_cast<std::size_t>(bars));
    for (std::int64_t i = 0; i < bars; ++i)
        layout.Bars[static_cast<std::size_t>(i)].Start = layout.From + i * layout.BarSeconds;
    for (const TTimelineBin& bin : Timeline.Bins) {
        const int bar = layout.BarOf(bin.Start);
        if (bar < 0) {
            layout.Outside += bin.Total();
            continue;
        }
        AddCounts(layout.Bars[static_cast<std::size_t>(bar)], bin.Counts);
    }
    for (const TTimelineBin& bar : layout.Bars)
        layout.Peak = std::max(layout.Peak, bar.Total());
    return layout;
}

} // namespace tessel
