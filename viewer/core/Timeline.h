// The timeline above the message list: how many messages each minute (or hour) holds, per
// severity, and how those counts are laid out as bars in a given width.
//
// Times are row time values (TMessageRows::TimeValue): the fields of the message's date-time
// counted as seconds since 1970-01-01 with no time zone, so a day is DaySeconds long and
// starts at a multiple of it. A source that counts elsewhere (a database query, say) fills a
// TTimeline in that same scale; the window draws whatever TTimeline the core gives it.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace tessel {

inline constexpr int SeverityCount = 8; // 0 (Emergency) .. 7 (Debug)
inline constexpr std::int64_t MinuteSeconds = 60;
inline constexpr std::int64_t HourSeconds = 3600;
inline constexpr std::int64_t DaySeconds = 86400;

// Largest multiple of Step at or below Value (Step > 0), for negative values too.
constexpr std::int64_t FloorTo(std::int64_t Value, std::int64_t Step) noexcept {
    const std::int64_t rest = Value % Step;
    return rest < 0 ? Value - rest - Step : Value - rest;
}

// The messages of one span of time, per severity.
struct TTimelineBin {
    std::int64_t Start = 0;                            // the span's first second
    std::array<std::uint32_t, SeverityCount> Counts{}; // [0] Emergency .. [7] Debug

    std::uint64_t Total() const noexcept;
    // Emergency .. Error (ErrorSeverity and worse).
    std::uint64_t Errors() const noexcept;
};

// Spans of BinSeconds each, in time order, each Start a multiple of BinSeconds. A span
// without messages may be missing.
struct TTimeline {
    std::int64_t BinSeconds = MinuteSeconds;
    std::vector<TTimelineBin> Bins;

    // Counts Count messages of Severity (0..7; others are not counted) in the span holding
    // Time, keeping Bins in order. Cheap when Time falls in the last span or after it, as
    // with the answer of a query ordered by time.
    void Add(std::int64_t Time, int Severity, std::uint32_t Count = 1);
    std::uint64_t Total() const noexcept;
};

// Messages per minute, counted one row at a time as rows are appended (in any time order).
// A row with the same minute as the one before costs a comparison and an increment; another
// minute, a probe of a small open-addressing table (rows whose times jump about, as a log of
// many senders with wrong clocks holds, stay cheap too).
class TTimelineCounter {
public:
    TTimelineCounter() = default;
    TTimelineCounter(const TTimelineCounter&) = delete;
    TTimelineCounter& operator=(const TTimelineCounter&) = delete;

    // Time: a row time value; INT64_MIN (no time) is not counted, nor a Severity outside 0..7.
    void Add(std::int64_t Time, int Severity) {
        if (Time == INT64_MIN || static_cast<unsigned>(Severity) >= SeverityCount) return;
        const std::int64_t minute = FloorTo(Time, MinuteSeconds);
        if (minute != FLastMinute || FLast == kNone) {
            FLast = Find(minute);
            FLastMinute = minute;
        }
        ++FCounts[FLast][static_cast<std::size_t>(Severity)];
    }
    void Clear() noexcept;
    bool Empty() const noexcept { return FMinutes.empty(); }
    // The counts in spans of BinSeconds (a multiple of a minute), in time order.
    TTimeline Timeline(std::int64_t BinSeconds = MinuteSeconds) const;

private:
    using TCounts = std::array<std::uint32_t, SeverityCount>;
    static constexpr std::uint32_t kNone = UINT32_MAX;
    struct TSlot {
        std::int64_t Minute = 0;
        std::uint32_t Index = kNone; // into FMinutes and FCounts; kNone: an empty slot
    };
    // The index of Minute's counts, made when it is new.
    std::uint32_t Find(std::int64_t Minute);
    void Grow();

    std::vector<TSlot> FSlots;          // a power of two long, at most half full
    std::vector<std::int64_t> FMinutes; // every minute counted, in the order first seen
    std::vector<TCounts> FCounts;       // beside FMinutes
    std::uint32_t FLast = kNone;        // FCounts' index of FLastMinute
    std::int64_t FLastMinute = 0;
};

// The bars of a timeline in a width of pixels: equal spans of BarSeconds from From to To,
// empty ones included, at least MinBarPixels wide each.
struct TTimelineLayout {
    static constexpr int MinBarPixels = 3;
    // Shortest range drawn, in spans of the timeline's own bins: a few minutes of rows are
    // not stretched over the whole width.
    static constexpr std::int64_t MinRangeBins = 60;

    std::int64_t From = 0, To = 0; // [From, To)
    std::int64_t BarSeconds = MinuteSeconds;
    std::vector<TTimelineBin> Bars;
    std::uint64_t Peak = 0;    // the largest bar's total
    std::uint64_t Outside = 0; // messages of the timeline outside [From, To)

    // The bar under X in Width pixels, or -1.
    int BarAt(int X, int Width) const noexcept;
    // Left edge of bar Index in Width pixels (Index == Bars.size(): Width).
    int BarLeft(std::size_t Index, int Width) const noexcept;
    // The bar whose span holds Time, or -1.
    int BarOf(std::int64_t Time) const noexcept;
};

// Lays out Timeline in Width pixels over [From, To); with From == To (no range given) over
// the day (midnight to midnight) that holds the most messages, from its first bin to its
// last. Bars are 1, 2, 5, 10, 15 or 30 minutes, 1, 2, 3, 6 or 12 hours or a day long, the
// shortest (and no shorter than the timeline's bins) that leaves MinBarPixels per bar, and
// start at multiples of their length.
TTimelineLayout LayOutTimeline(const TTimeline& Timeline, int Width, std::int64_t From = 0,
                               std::int64_t To = 0);

// The drawing's shared parts, so both windows label and colour the bars alike.

// Spacing of the time labels under the bars: the shortest of 5, 10, 15 and 30 minutes, 1, 2,
// 3, 6 and 12 hours, 1, 2 and 7 days that is a whole number of bars and leaves LabelWidth
// pixels to a label in Width; 0 when none does.
std::int64_t TimelineLabelStep(const TTimelineLayout& Layout, int Width, int LabelWidth);
// The label at Time for that step: "14:00", or "03-06" (month-day) for steps of a day and
// more and for midnights in a range longer than two days.
std::string TimelineLabel(const TTimelineLayout& Layout, std::int64_t Time, std::int64_t Step);
// What bar Bar holds, for a tooltip or a screen reader: "08:05-08:10: 1234 messages, 5
// errors, 12 warnings" (the date before the first time when the range spans more than a day).
std::string TimelineBarText(const TTimelineLayout& Layout, int Bar);

struct TRgb {
    int R = 0, G = 0, B = 0;
    friend bool operator==(const TRgb&, const TRgb&) = default;
};
// The colour of a severity's part of a bar drawn on Base, from the window's own colours:
// errors and worse a strong red that reads on light and dark bases alike, warnings amber,
// notice and informational the selection colour softened towards the base, debug the text
// colour faded towards it.
TRgb TimelineColor(int Severity, TRgb Base, TRgb Text, TRgb Highlight) noexcept;
// Whether a base colour counts as dark (its lightness below half).
bool IsDarkColor(TRgb Color) noexcept;

} // namespace tessel
