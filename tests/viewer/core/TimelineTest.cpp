// The timeline's counts (per minute and severity, kept as rows come and go), its layout in a
// width of pixels, and a bar chosen in the core.
#include "CoreFixture.h"

#include "DateFormat.h"
#include "Timeline.h"

#include <gtest/gtest.h>

#include <map>
#include <random>

namespace tessel {
namespace {

using testing::TCoreFixture;

using TCounts = std::array<std::uint32_t, SeverityCount>;

// Start -> counts of a timeline, for comparing whole answers.
std::map<std::int64_t, TCounts> CountsOf(const TTimeline& Timeline) {
    std::map<std::int64_t, TCounts> counts;
    for (const TTimelineBin& bin : Timeline.Bins) {
        // A bin's start must already sit on a multiple of the bin length, so a start that is off
        // by even one second fails here rather than only in the map comparison.
        EXPECT_EQ(FloorTo(bin.Start, Timeline.BinSeconds), bin.Start);
        // emplace leaves the map unchanged and returns false when the start is already a key, so
        // two bins with the same start are reported instead of one silently hiding the other.
        EXPECT_TRUE(counts.emplace(bin.Start, bin.Counts).second) << "twice: " << bin.Start;
    }
    return counts;
}

// The reference: the shown rows' times and severities counted one by one.
std::map<std::int64_t, TCounts> ShownCounts(const TMessageRows& Rows, std::int64_t BinSeconds) {
    std::map<std::int64_t, TCounts> counts;
    for (std::size_t row = 0; row < Rows.Count(); ++row) {
        const std::int64_t time = Rows.TimeValue(row);
        const int severity = Rows.Severity(row);
        // Rows without a time or with a negative severity are skipped, as the timeline skips them;
        // the two maps can then be compared whole.
        if (time == NoTimeValue || severity < 0) continue;
        // operator[] makes a zeroed TCounts for a new start, so the first row of a bin starts its
        // count at 1.
        ++counts[FloorTo(time, BinSeconds)][severity];
    }
    return counts;
}

TEST(Timeline, CountsPerMinuteAndHourInAnyOrder) {
    const std::int64_t day = 19'787 * DaySeconds; // 2024-03-05
    struct TRow {
        std::int64_t Time;
        int Severity;
    };
    // Out of order, the same minute apart, a minute's edges, before 1970, and rows that are
    // not counted (no time, no severity, a severity out of range).
    const TRow rows[] = {
        {day + 8 * HourSeconds + 59, 3},
        {day + 8 * HourSeconds, 6},
        {day + 8 * HourSeconds + 60, 6},
        {day + 8 * HourSeconds + 1, 3},
        {day + 7 * HourSeconds + 3599, 0},
        {-1, 7},
        {-60, 7},
        {-61, 4},
        {NoTimeValue, 3},
        {day, NoSeverity},
        {day, 8},
        {day + 8 * HourSeconds + 30, 6},
    };
    TTimelineCounter counter;
    TTimeline added;
    for (const TRow& row : rows) {
        counter.Add(row.Time, row.Severity);
        // The TTimeline is given the rows straight, minus those with no time, so its own Add must
        // still drop the NoSeverity row and the out-of-range severity 8.
        if (row.Time != NoTimeValue) added.Add(row.Time, row.Severity);
    }
    auto counts = [](std::initializer_list<std::pair<int, std::uint32_t>> Pairs) {
        TCounts result{};
        for (const auto& [severity, count] : Pairs)
            result[severity] = count;
        return result;
    };
    // Nine rows are counted. The bin at 8:00 gets 8h, 8h+1, 8h+30 and 8h+59 (severities 6, 3, 6,
    // 3); 8h+60 opens the next minute; 7h+3599 floors to 7h+3540.
    const std::map<std::int64_t, TCounts> perMinute = {
        {-120, counts({{4, 1}})},
        {-60, counts({{7, 2}})},
        {day + 7 * HourSeconds + 3540, counts({{0, 1}})},
        {day + 8 * HourSeconds, counts({{3, 2}, {6, 2}})},
        {day + 8 * HourSeconds + 60, counts({{6, 1}})},
    };
    // By the hour, 8h+60 joins the 8:00 bin, which makes its severity-6 count 3.
    const std::map<std::int64_t, TCounts> perHour = {
        {-3600, counts({{4, 1}, {7, 2}})},
        {day + 7 * HourSeconds, counts({{0, 1}})},
        {day + 8 * HourSeconds, counts({{3, 2}, {6, 3}})},
    };
    EXPECT_EQ(CountsOf(counter.Timeline()), perMinute);
    // The same counts are grouped again into hour bins; with no argument they come back per
    // minute.
    EXPECT_EQ(CountsOf(counter.Timeline(HourSeconds)), perHour);
    EXPECT_EQ(CountsOf(added), perMinute); // a query's answer filled in any order
    EXPECT_EQ(added.Total(), 9u);
    // Bins[3] is the 8:00 minute only when the bins are kept in start order, whatever the order of
    // adding; its two severity-3 rows count as errors, the two severity-6 ones do not.
    EXPECT_EQ(added.Bins[3].Errors(), 2u);
    counter.Clear();
    // Clear must leave nothing behind, so a later Timeline() has no bins at all.
    EXPECT_TRUE(counter.Empty());
    EXPECT_TRUE(counter.Timeline().Bins.empty());
}

// Rows added one by one, in batches, filtered, highlighted, cleared: the counts always
// match the shown rows counted one by one.
TEST(Timeline, RowCountsFollowAddingFilteringAndClearing) {
    TMessageRows rows;
    std::mt19937 random(7);
    const std::int64_t day = 19'787 * DaySeconds;
    auto decoded = [&](std::size_t N) {
        TDecodedRow row;
        row.Time = day + static_cast<std::int64_t>(random() % (3 * HourSeconds));
        // Every 97th row, the first one included, has no time, so rows that are never counted are
        // mixed in at each step.
        if (N % 97 == 0) row.Time = NoTimeValue;
        row.Severity = static_cast<int>(random() % 8);
        row.Facility = 1;
        // One row in three is on host "alpha", so the filter "alpha" hides about two thirds of
        // them.
        row.HostName = N % 3 == 0 ? "alpha" : "beta";
        row.Message = "text";
        return row;
    };
    auto check = [&](const char* Step) {
        SCOPED_TRACE(Step);
        // The rows' own running counts must equal a recount of just the rows now shown, after
        // every step that changes which rows are shown or in what order.
        EXPECT_EQ(CountsOf(rows.TimelineCounts().Timeline()), ShownCounts(rows, MinuteSeconds));
    };
    for (std::size_t n = 0; n < 500; ++n)
        rows.AddDecoded(decoded(n));
    // A line that could not be decoded is added too; whatever it holds, the counts must still
    // agree with the recount.
    rows.AddError("not decoded");
    check("added");
    rows.SetFilter("alpha");
    check("filtered");
    TRowBatch batch;
    for (std::size_t n = 0; n < 700; ++n)
        batch.AddDecoded(decoded(n), rows.MarkingFilter());
    rows.Append(batch);
    check("filtered, a batch appended");
    rows.SetHighlightOnly(true);
    check("highlighted");
    rows.SetHighlightOnly(false);
    for (std::size_t n = 0; n < 300; ++n)
        rows.AddDecoded(decoded(n));
    check("filtered again, rows added");
    // Sorting moves rows but must not change any count.
    rows.SortByColumn(colTime);
    check("sorted");
    rows.SetFilter("");
    check("unfiltered");
    // After Clear the recount is empty, so the counter must be empty as well.
    rows.Clear();
    check("cleared");
    EXPECT_TRUE(rows.TimelineCounts().Empty());
}

// Builds a timeline with the default bin length from (start, severity) pairs; a repeated start
// adds to the same bin.
TTimeline MinutesAt(std::initializer_list<std::pair<std::int64_t, int>> StartsAndSeverities) {
    TTimeline timeline;
    for (const auto& [start, severity] : StartsAndSeverities)
        timeline.Add(start, severity);
    return timeline;
}

TEST(Timeline, LayoutChoosesTheRangeAndTheBarLength) {
    const std::int64_t day = 19'787 * DaySeconds;
    const std::int64_t h = HourSeconds, m = MinuteSeconds;
    TTimeline wholeDay;
    for (std::int64_t minute = 0; minute < 1440; ++minute)
        wholeDay.Add(day + minute * m, static_cast<int>(minute % 8));
    TTimeline week;
    // The bin length is set before adding, so the week's rows fall into hour bins.
    week.BinSeconds = h;
    for (std::int64_t hour = 0; hour < 7 * 24; ++hour)
        week.Add(day + hour * h, 6);
    struct TCase {
        const char* Name;
        TTimeline Timeline;
        int Width;
        std::int64_t From, To; // given, or 0 0
        std::int64_t BarSeconds, LaidFrom, LaidTo;
        std::uint64_t Outside;
    };
    // 1440 minute bars do not fit in 1200 px, but 288 five-minute bars do; 4400 px is wide enough
    // for all 1440. A week of 168 hours in 200 px becomes 56 three-hour bars. 100 days in 30 px is
    // cut to 10 day bars. In the busiest-day case the day holds two rows and the rows 3 hours
    // before it and 400 days after it are left outside.
    const TCase cases[] = {
        {"a day in 1200 px: 5-minute bars", wholeDay, 1200, 0, 0, 5 * m, day, day + 24 * h, 0},
        {"a day in 4400 px: minute bars", wholeDay, 4400, 0, 0, m, day, day + 24 * h, 0},
        {"a day in 100 px: hour bars", wholeDay, 100, 0, 0, h, day, day + 24 * h, 0},
        {"two hours of a day, from its first to its last row",
         MinutesAt({{day + 10 * h + 5 * m, 6}, {day + 11 * h + 59 * m, 3}}), 1000, 0, 0, m,
         day + 10 * h + 5 * m, day + 12 * h, 0},
        {"a few minutes grow to an hour", MinutesAt({{day + 10 * h, 6}, {day + 10 * h + 2 * m, 6}}),
         1000, 0, 0, m, day + 10 * h, day + 11 * h, 0},
        {"late in the day they grow backwards", MinutesAt({{day + 23 * h + 50 * m, 6}}), 1000, 0, 0,
         m, day + 23 * h, day + 24 * h, 0},
        {"the busiest day, the rest outside",
         MinutesAt({{day - 3 * h, 6}, {day + h, 6}, {day + h, 6}, {day + DaySeconds * 400, 1}}),
         1000, 0, 0, m, day + h, day + 2 * h, 2},
        {"a week of hours over a given range", week, 1000, day, day + 7 * DaySeconds, h, day,
         day + 7 * DaySeconds, 0},
        {"a week of hours in 200 px", week, 200, day, day + 7 * DaySeconds, 3 * h, day,
         day + 7 * DaySeconds, 0},
        {"a given range cut to the width's day bars", week, 30, day, day + 100 * DaySeconds,
         DaySeconds, day, day + 10 * DaySeconds, 0},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        const TTimelineLayout layout = LayOutTimeline(c.Timeline, c.Width, c.From, c.To);
        EXPECT_EQ(layout.BarSeconds, c.BarSeconds);
        EXPECT_EQ(layout.From, c.LaidFrom);
        EXPECT_EQ(layout.To, c.LaidTo);
        EXPECT_EQ(layout.Outside, c.Outside);
        // The bar count times the bar length must cover From to To exactly, so both ends of the
        // range fall on bar edges.
        ASSERT_EQ(static_cast<std::int64_t>(layout.Bars.size()),
                  (layout.To - layout.From) / layout.BarSeconds);
        // No layout may give a bar fewer than MinBarPixels pixels.
        EXPECT_LE(layout.Bars.size() * TTimelineLayout::MinBarPixels,
                  static_cast<std::size_t>(c.Width));
        std::uint64_t total = 0, peak = 0;
        for (std::size_t bar = 0; bar < layout.Bars.size(); ++bar) {
            EXPECT_EQ(layout.Bars[bar].Start,
                      layout.From + static_cast<std::int64_t>(bar) * layout.BarSeconds);
            total += layout.Bars[bar].Total();
            peak = std::max(peak, layout.Bars[bar].Total());
        }
        // Each counted row lands either in a bar or in Outside, never in both and never in
        // neither.
        EXPECT_EQ(total + layout.Outside, c.Timeline.Total());
        EXPECT_EQ(layout.Peak, peak);
    }
    // An empty timeline gives no bars; the range is left to its defaults.
    EXPECT_TRUE(LayOutTimeline(TTimeline{}, 500).Bars.empty());
}

// Every pixel belongs to exactly the bar whose edges hold it, and times map to the bars.
TEST(Timeline, PixelsAndTimesMapToBars) {
    const std::int64_t day = 19'787 * DaySeconds;
    for (int bars : {1, 7, 60, 288, 333}) {
        for (int width : {bars * 3, bars * 3 + 1, 1000, 1001, 1280}) {
            if (width < bars * 3) continue;
            // The layout is built by hand, so the pixel and time mapping is tested for exact bar
            // counts without LayOutTimeline choosing them.
            TTimelineLayout layout;
            layout.From = day;
            layout.BarSeconds = MinuteSeconds;
            layout.To = day + bars * MinuteSeconds;
            layout.Bars.resize(static_cast<std::size_t>(bars));
            SCOPED_TRACE(std::to_string(bars) + " bars in " + std::to_string(width));
            // The first bar starts at pixel 0 and the last one ends at the width, even when the
            // width is not a multiple of the bar count, as with 7 bars in 1001 px.
            EXPECT_EQ(layout.BarLeft(0, width), 0);
            EXPECT_EQ(layout.BarLeft(layout.Bars.size(), width), width);
            // Every pixel must fall inside [left edge, next bar's left edge) of the bar BarAt
            // gives it, so bars never overlap and never leave a gap.
            for (int x = 0; x < width; ++x) {
                const int bar = layout.BarAt(x, width);
                ASSERT_GE(bar, 0);
                ASSERT_LE(layout.BarLeft(static_cast<std::size_t>(bar), width), x);
                ASSERT_LT(x, layout.BarLeft(static_cast<std::size_t>(bar) + 1, width));
            }
            EXPECT_EQ(layout.BarAt(-1, width), -1);
            EXPECT_EQ(layout.BarAt(width, width), -1);
            // BarOf uses the half-open range [From, To): day - 1 lies before it, day + 59 is still
            // in the first minute, and To itself is already past the end.
            EXPECT_EQ(layout.BarOf(day - 1), -1);
            EXPECT_EQ(layout.BarOf(day + 59), 0);
            EXPECT_EQ(layout.BarOf(layout.To - 1), bars - 1);
            EXPECT_EQ(layout.BarOf(layout.To), -1);
        }
    }
}

// A bar chosen selects the first row of its span in time, whatever the sort and filter, or
// the first after it when the span is empty.
TEST(Timeline, ChoosingABarSelectsTheFirstRowOfItsSpan) {
    TFixedClock clock{{2026, 12, 14, 10, 0, 0, 0}};
    TCoreFixture f(&clock);
    // By syslog priority (facility * 8 + severity), <14> is severity 6, <11> severity 3 and <12>
    // severity 4, all facility 1; the rows are not in time order.
    const char* lines[] = {
        "<14>1 2024-03-05T08:00:10Z host app - - - first",
        "<11>1 2024-03-05T08:01:40Z host app - - - disk error",
        "<14>1 2024-03-05T08:01:05Z host app - - - disk late",
        "<12>1 2024-03-05T08:01:05Z host app - - - fan",
        "<14>1 2024-03-05T08:04:00Z host app - - - disk end",
    };
    for (const char* line : lines)
        f.Core.AddLogLine(line);
    const std::int64_t at8 = DateTimeValue({2024, 3, 5, 8, 0, 0, 0});
    const TTimeline timeline = f.Core.Timeline();
    // The rows fall in the minutes 08:00, 08:01 and 08:04, so three bins; 08:01 holds the error,
    // the fan row and the late disk row.
    ASSERT_EQ(timeline.Bins.size(), 3u);
    EXPECT_EQ(timeline.Bins[1].Start, at8 + 60);
    EXPECT_EQ(timeline.Bins[1].Counts[3] + timeline.Bins[1].Counts[4] + timeline.Bins[1].Counts[6],
              3u);

    struct TCase {
        const char* Filter;
        bool SortByTime;
        std::int64_t From;
        const char* Message; // of the row selected, or nullptr: none
    };
    const TCase cases[] = {
        {"", false, at8 + 60, "disk late"}, // two at 08:01:05: the first read
        {"", true, at8 + 60, "disk late"},  // whatever the order shown
        {"disk", false, at8 + 60, "disk late"}, {"error", false, at8 + 60, "disk error"},
        {"", false, at8 + 120, "disk end"}, // an empty minute: the next row
        {"", false, at8 + 300, nullptr},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(std::string(c.Filter) + " " + std::to_string(c.From - at8));
        f.Core.QuickFilterChange(c.Filter);
        // Time sorting is asked for only when time is not already the sort column; nothing undoes
        // it, so the cases after the second one also run with rows sorted by time.
        if (c.SortByTime && f.Core.Rows().SortColumn() != colTime) f.Core.SortByColumn(colTime);
        // Both are reset first so that a selection left over from the previous case cannot make
        // this one pass.
        f.Ui.Selected = -1;
        f.Ui.ShownRow = -1;
        // ShowTimeSpan reports whether it found a row to select; past 08:04 there is none.
        EXPECT_EQ(f.Core.ShowTimeSpan(c.From, c.From + 60), c.Message != nullptr);
        if (c.Message == nullptr) {
            EXPECT_EQ(f.Ui.Selected, -1);
            continue;
        }
        ASSERT_GE(f.Ui.Selected, 0);
        EXPECT_EQ(f.Ui.ShownRow, f.Ui.Selected);
        EXPECT_EQ(f.Core.Rows().Cell(static_cast<std::size_t>(f.Ui.Selected), colMessage),
                  c.Message);
    }
}

} // namespace
} // namespace tessel
