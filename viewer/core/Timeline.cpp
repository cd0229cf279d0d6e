/*
 * Counts messages per span of time and severity and turns the counts into bars, labels, tooltip
 * text and colours. TTimeline keeps bins in time order, which Add appends to or inserts into.
 * TTimelineCounter counts rows per minute through an open-addressing table that indexes the
 * parallel vectors FMinutes and FCounts, and Timeline sorts those minutes into a TTimeline of
 * coarser bins. LayOutTimeline chooses a range and a bar length from kBarLadder and sums the bins
 * into a TTimelineLayout, whose BarAt, BarLeft and BarOf map between pixels, bars and times. The
 * label, tooltip and colour functions read such a layout.
 */
#include "Timeline.h"

#include "DateFormat.h"

#include <algorithm>
#include <cstdio>
#include <map>

namespace tessel {

namespace {

constexpr int kErrorSeverity = 3; // Error; the worse severities count as errors too

// The bar lengths LayOutTimeline tries, shortest first: the first that fits the width is taken,
// and the last, a day, is the fallback.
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
    // The unsigned cast turns a negative Severity into a large value, so a single test rejects
    // both ends; a BinSeconds of 0 would divide by zero in FloorTo.
    if (static_cast<unsigned>(Severity) >= SeverityCount || BinSeconds <= 0) return;
    const std::int64_t start = FloorTo(Time, BinSeconds);
    // Times in order take this path: a span after the last bin is appended with no search, and its
    // count is set directly.
    if (Bins.empty() || Bins.back().Start < start) {
        Bins.push_back({start, {}});
        Bins.back().Counts[Severity] = Count;
        return;
    }
    // An earlier time costs a binary search, and a new bin in the middle costs an insert that
    // moves every later bin.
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
    // Swapping with empty vectors frees their memory, which clear would keep. FLast set to kNone
    // makes the next Add call Find.
    std::vector<TSlot>().swap(FSlots);
    std::vector<std::int64_t>().swap(FMinutes);
    std::vector<TCounts>().swap(FCounts);
    FLast = kNone;
    FLastMinute = 0;
}

namespace {

// Fibonacci hashing: the top bits of the minute times 2^64 / golden ratio.
std::size_t SlotOf(std::int64_t Minute, std::size_t Mask) noexcept {
    // The mask only works with a power-of-two table size, which Grow keeps.
    return static_cast<std::size_t>((static_cast<std::uint64_t>(Minute) * 0x9E3779B97F4A7C15u) >>
                                    32) &
           Mask;
}

} // namespace

void TTimelineCounter::Grow() {
    // Starts at 1024 slots and then doubles. The slots are rebuilt from FMinutes alone, because
    // each minute's index is its position there.
    std::vector<TSlot> slots(FSlots.empty() ? 1024 : FSlots.size() * 2);
    const std::size_t mask = slots.size() - 1;
    for (std::uint32_t index = 0; index < FMinutes.size(); ++index) {
        std::size_t at = SlotOf(FMinutes[index], mask);
        // Linear probing: the table is at most half full, so an empty slot is always reached.
        while (slots[at].Index != kNone)
            at = (at + 1) & mask;
        slots[at] = {FMinutes[index], index};
    }
    FSlots = std::move(slots);
}

std::uint32_t TTimelineCounter::Find(std::int64_t Minute) {
    if (FSlots.empty()) Grow();
    const std::size_t mask = FSlots.size() - 1;
    // Probes from the minute's slot until it finds the minute or an empty slot; entries are only
    // dropped all at once by Clear, so an empty slot ends the search.
    for (std::size_t at = SlotOf(Minute, mask);; at = (at + 1) & mask) {
        const TSlot& slot = FSlots[at];
        if (slot.Index == kNone) break;
        if (slot.Minute == Minute) return slot.Index;
    }
    const auto index = static_cast<std::uint32_t>(FMinutes.size());
    FMinutes.push_back(Minute);
    FCounts.push_back({});
    // Keeps the table at most half full: with 1024 slots the 513th minute gives 2 * 513 > 1024,
    // and the table doubles to 2048.
    if (2 * FMinutes.size() > FSlots.size()) {
        Grow(); // places the new minute too
    } else {
        std::size_t at = SlotOf(Minute, mask);
        while (FSlots[at].Index != kNone)
            at = (at + 1) & mask;
        FSlots[at] = {Minute, index};
    }
    return index;
}

TTimeline TTimelineCounter::Timeline(std::int64_t BinSeconds) const {
    TTimeline timeline;
    // Rounded down to whole minutes and at least one minute: 90 gives 60, and 30 gives 60 as well.
    timeline.BinSeconds = std::max<std::int64_t>(MinuteSeconds, FloorTo(BinSeconds, MinuteSeconds));
    std::vector<std::pair<std::int64_t, std::uint32_t>> minutes;
    minutes.reserve(FMinutes.size());
    for (std::uint32_t index = 0; index < FMinutes.size(); ++index)
        minutes.emplace_back(FMinutes[index], index);
    // Sorted by minute, each minute either joins the last bin or starts a new one: with 300-second
    // bins, minutes 08:01 and 08:04 both land in the 08:00 bin.
    std::sort(minutes.begin(), minutes.end());
    for (const auto& [minute, index] : minutes) {
        const std::int64_t start = FloorTo(minute, timeline.BinSeconds);
        if (timeline.Bins.empty() || timeline.Bins.back().Start != start)
            timeline.Bins.push_back({start, {}});
        AddCounts(timeline.Bins.back(), FCounts[index]);
    }
    return timeline;
}

int TTimelineLayout::BarAt(int X, int Width) const noexcept {
    // -1 for an empty layout or an X outside 0..Width - 1. Example: 100 bars in 300 pixels put X =
    // 7 in bar 7 * 100 / 300 = 2.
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
    // Rounds up: 3 bars in 100 pixels start at 0, 34 and 67, and Index 3 gives 100, the width.
    return static_cast<int>((static_cast<std::int64_t>(Index) * Width + bars - 1) / bars);
}

int TTimelineLayout::BarOf(std::int64_t Time) const noexcept {
    if (Time < From || Time >= To || BarSeconds <= 0) return -1;
    // Time is at least From here, so the division picks the bar whose span holds it.
    const std::int64_t bar = (Time - From) / BarSeconds;
    return bar < static_cast<std::int64_t>(Bars.size()) ? static_cast<int>(bar) : -1;
}

TTimelineLayout LayOutTimeline(const TTimeline& Timeline, int Width, std::int64_t From,
                               std::int64_t To) {
    TTimelineLayout layout;
    // At least 1, so the modulo and multiples below never use zero.
    const std::int64_t binSeconds = std::max<std::int64_t>(1, Timeline.BinSeconds);
    if (From >= To) {
        if (Timeline.Bins.empty()) return layout;
        // The busiest day, then its first and last bins.
        std::map<std::int64_t, std::uint64_t> perDay;
        for (const TTimelineBin& bin : Timeline.Bins)
            perDay[FloorTo(bin.Start, DaySeconds)] += bin.Total();
        // The map orders the days, and the strict comparison keeps the earliest of days with equal
        // totals; when every total is 0 the first day stays.
        std::int64_t day = perDay.begin()->first;
        std::uint64_t most = 0;
        for (const auto& [start, total] : perDay)
            if (total > most) {
                most = total;
                day = start;
            }
        From = INT64_MAX;
        To = INT64_MIN;
        // From and To start inverted, so the first non-empty bin of the day sets both.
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
        const std::int64_t shortest =
            std::min(TTimelineLayout::MinRangeBins * binSeconds, DaySeconds);
        // With minute bins the shortest range is 3600: 08:10 to 08:25 becomes 08:10 to 09:10,
        // while 23:30 to 23:45 is held by midnight and becomes 23:00 to midnight.
        if (To - From < shortest) {
            To = std::min(From + shortest, std::max(To, day + DaySeconds));
            From = std::max(day, To - shortest);
        }
    }
    layout.BarSeconds = kBarLadder[std::size(kBarLadder) - 1];
    // One bar per MinBarPixels pixels and at least one: 600 pixels allow 200 bars.
    const std::int64_t maxBars = std::max(1, Width / TTimelineLayout::MinBarPixels);
    for (std::int64_t seconds : kBarLadder) {
        // A bar must hold whole bins. For a whole day in 600 pixels the count needs 1440
        // one-minute, 720 two-minute and 288 five-minute bars, so 10-minute bars (144) are taken.
        if (seconds < binSeconds || seconds % binSeconds != 0) continue;
        const std::int64_t bars = (FloorTo(To - 1, seconds) - FloorTo(From, seconds)) / seconds + 1;
        if (bars <= maxBars) {
            layout.BarSeconds = seconds;
            break;
        }
    }
    // The range is widened outwards to whole bars, so each bar starts at a multiple of its length.
    layout.From = FloorTo(From, layout.BarSeconds);
    layout.To = FloorTo(To - 1, layout.BarSeconds) + layout.BarSeconds;
    // A range too long for day bars is cut at the width's last one.
    layout.To = std::min(layout.To, layout.From + maxBars * layout.BarSeconds);
    const std::int64_t bars = (layout.To - layout.From) / layout.BarSeconds;
    layout.Bars.resize(static_cast<std::size_t>(bars));
    for (std::int64_t i = 0; i < bars; ++i)
        layout.Bars[static_cast<std::size_t>(i)].Start = layout.From + i * layout.BarSeconds;
    // Each bin goes to the bar that holds its Start; a bin outside the range only adds to Outside.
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

std::int64_t TimelineLabelStep(const TTimelineLayout& Layout, int Width, int LabelWidth) {
    constexpr std::int64_t steps[] = {5 * MinuteSeconds,  10 * MinuteSeconds, 15 * MinuteSeconds,
                                      30 * MinuteSeconds, HourSeconds,        2 * HourSeconds,
                                      3 * HourSeconds,    6 * HourSeconds,    12 * HourSeconds,
                                      DaySeconds,         2 * DaySeconds,     7 * DaySeconds};
    const std::int64_t range = Layout.To - Layout.From;
    if (range <= 0 || Layout.BarSeconds <= 0 || Width <= 0) return 0;
    // The shortest step that is a whole number of bars and gives at least LabelWidth pixels wins.
    // With 600 pixels over a day and 50-pixel labels, Width * step / range first reaches 50 at 2
    // hours. Doubles keep the product from overflowing.
    for (std::int64_t step : steps) {
        if (step < Layout.BarSeconds || step % Layout.BarSeconds != 0) continue;
        if (static_cast<double>(Width) * static_cast<double>(step) / static_cast<double>(range) >=
            LabelWidth)
            return step;
    }
    return 0;
}

std::string TimelineLabel(const TTimelineLayout& Layout, std::int64_t Time, std::int64_t Step) {
    const TLocalDateTime when = DateTimeOfValue(Time);
    // Midnights get month-day labels only in ranges longer than two days, while steps of a day or
    // more always label dates; the modulo keeps each field to two digits.
    const bool days = Layout.To - Layout.From > 2 * DaySeconds;
    char text[16];
    if (Step >= DaySeconds || (days && when.Hour == 0 && when.Minute == 0))
        std::snprintf(text, sizeof text, "%02d-%02d", when.Month % 100, when.Day % 100);
    else
        std::snprintf(text, sizeof text, "%02d:%02d", when.Hour % 100, when.Minute % 100);
    return text;
}

std::string TimelineBarText(const TTimelineLayout& Layout, int Bar) {
    if (Bar < 0 || static_cast<std::size_t>(Bar) >= Layout.Bars.size()) return {};
    const TTimelineBin& bin = Layout.Bars[static_cast<std::size_t>(Bar)];
    // The first time carries the date when the layout spans more than a day; the end time, Start +
    // BarSeconds, never does.
    auto time = [](std::int64_t Value, bool WithDate) {
        const TLocalDateTime when = DateTimeOfValue(Value);
        char text[32];
        if (WithDate)
            std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d", when.Year % 10000,
                          when.Month % 100, when.Day % 100, when.Hour % 100, when.Minute % 100);
        else
            std::snprintf(text, sizeof text, "%02d:%02d", when.Hour % 100, when.Minute % 100);
        return std::string(text);
    };
    auto count = [](std::uint64_t N, const char* One, const char* Many) {
        return std::to_string(N) + ' ' + (N == 1 ? One : Many);
    };
    std::string text = time(bin.Start, Layout.To - Layout.From > DaySeconds) + '-' +
                       time(bin.Start + Layout.BarSeconds, false) + ": " +
                       count(bin.Total(), "message", "messages");
    if (const std::uint64_t errors = bin.Errors(); errors > 0)
        text += ", " + count(errors, "error", "errors");
    // Counts[4] holds the warnings, severity 4, which TimelineColor draws amber.
    if (const std::uint64_t warnings = bin.Counts[4]; warnings > 0)
        text += ", " + count(warnings, "warning", "warnings");
    return text;
}

namespace {

TRgb Mix(TRgb A, TRgb B, double Share) noexcept {
    // Moves Share of the way from A to B and rounds: a Share of 0.7 from 0 to 255 gives 179.
    auto mix = [Share](int X, int Y) { return static_cast<int>(X + (Y - X) * Share + 0.5); };
    return {mix(A.R, B.R), mix(A.G, B.G), mix(A.B, B.B)};
}

} // namespace

bool IsDarkColor(TRgb Color) noexcept {
    // HSL lightness: the mean of the largest and the smallest channel.
    const int high = std::max({Color.R, Color.G, Color.B});
    const int low = std::min({Color.R, Color.G, Color.B});
    // high + low < 256 means the mean of the two is below 128: (40, 40, 60) sums to 100 and is
    // dark.
    return high + low < 256;
}

TRgb TimelineColor(int Severity, TRgb Base, TRgb Text, TRgb Highlight) noexcept {
    const bool dark = IsDarkColor(Base);
    // Severities 0 to 3 share one red, 4 is amber and 7 fades the text colour 70% towards the
    // base. Every other value, 5, 6 or one outside 0..7, gets the highlight softened towards the
    // base.
    if (Severity >= 0 && Severity <= kErrorSeverity)
        return dark ? TRgb{255, 69, 58} : TRgb{215, 25, 32};
    if (Severity == 4) return dark ? TRgb{240, 170, 20} : TRgb{225, 145, 0};
    if (Severity == 7) return Mix(Text, Base, 0.7);
    return Mix(Highlight, Base, dark ? 0.25 : 0.35);
}

} // namespace tessel
