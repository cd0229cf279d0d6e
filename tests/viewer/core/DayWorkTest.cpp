// A day's work with the viewer: lines turned away by an invalid range are counted, the place
// in the list survives a change of the filter, following stops only when the user scrolls
// away, the day shown always exists, and a line of any length is read through.
#include "CoreFixture.h"

#include "Common.h"
#include "LineSplitter.h"

#include <gtest/gtest.h>

namespace tessel {
namespace {

using testing::AppendFile;
using testing::MessageColumn;
using testing::TCoreFixture;
using testing::WriteFile;

using TTexts = std::vector<std::string>;

std::string Line(const std::string& Text, int Severity = 5) {
    return "<" + std::to_string(8 + Severity) + ">Mar  5 07:08:0" + std::to_string(Severity) +
           " host app: " + Text + "\r\n";
}

// Today is Monday 14 December 2026: today's file is Tessel.1.log.
struct TDayFixture : TCoreFixture {
    TDayFixture() : TCoreFixture(&Clock) {}
    TFixedClock Clock{{2026, 12, 14, 10, 0, 0, 0}};
    std::filesystem::path Today() const { return Store / "Tessel.1.log"; }
    // Appends to today's file and moves its time on, so the next tick reads it.
    void Write(const std::string& Lines) {
        AppendFile(Today(), Lines);
        SetFileModTime(Today(), LocalToFileTime({2026, 12, 14, 9, 0, ++Writes, 0}));
    }
    void WriteDay(int Day, const std::string& Lines) {
        const auto path = Store / ("Tessel." + std::to_string(Day) + ".log");
        WriteFile(path, Lines);
        SetFileModTime(path, LocalToFileTime({2026, 12, 14 - (8 - Day) % 7, 12, 0, 0, 0}));
    }
    int Writes = 0;
};

TEST(SkippedLines, CountedWhileTheRangeIsInvalidUntilApply) {
    TDayFixture f;
    f.Write(Line("before", 3));
    f.Tick();
    EXPECT_EQ(f.Core.SkippedLinesText(), "");

    f.Core.SetMinLevel(6); // Informational .. Debug
    f.Core.SetMaxLevel(4); // .. Warning: invalid
    EXPECT_FALSE(f.Core.ApplyEnabled());
    f.Write(Line("w", 4));
    f.Tick();
    EXPECT_EQ(f.Core.SkippedLinesText(), "1 new line not shown: press Apply");
    std::string lines;
    for (int n = 0; n < 25; ++n)
        lines += Line("e" + std::to_string(n), n % 2 ? 3 : 4);
    f.Write(lines + "<8>\r\n"); // an error row is shown all the same, and not counted
    f.Tick();
    EXPECT_EQ(f.Core.SkippedLineCount(), 26u);
    EXPECT_EQ(f.Core.SkippedLinesText(), "26 new lines not shown: press Apply");
    EXPECT_EQ(f.Core.Rows().Count(), 2u);

    // Made valid again: the lines that went by are still missing, and still counted.
    f.Core.SetMaxLevel(7);
    f.Write(Line("debug", 7));
    f.Tick();
    EXPECT_EQ(f.Core.SkippedLineCount(), 26u);

    // Apply reads them again (within the range now chosen) and the count goes.
    f.Core.SetMinLevel(3);
    f.Core.ApplyRange();
    EXPECT_EQ(f.Core.SkippedLinesText(), "");
    f.Tick();
    EXPECT_EQ(f.Core.Rows().Count(), 29u); // before, w, 25 lines, the error row, debug
}

TEST(SkippedLines, ASwitchOfDayStartsTheCountAgain) {
    TDayFixture f;
    f.WriteDay(3, Line("wed"));
    f.Core.SetMinLevel(7);
    f.Core.SetMaxLevel(0);
    f.Write(Line("a") + Line("b"));
    f.Tick();
    EXPECT_EQ(f.Core.SkippedLineCount(), 2u);
    f.Core.SelectDay(3);
    EXPECT_EQ(f.Core.SkippedLineCount(), 1u); // Wednesday's one line, read now
    f.Core.SelectDay(0);
    EXPECT_EQ(f.Core.SkippedLineCount(), 0u);
}

// Every way the filter changes keeps the selected message selected and in view; keyboard
// actions act on the row the window is told to select.
TEST(FilterChange, TheSelectedRowStaysSelectedAndInView) {
    TDayFixture f;
    std::string lines;
    for (int n = 0; n < 10; ++n)
        lines += Line((n % 3 ? "plain " : "disk ") + std::to_string(n), n % 2 ? 4 : 5);
    f.Write(lines);
    f.Tick();
    f.Core.ListScrolled(true);

    // Found through the filter ...
    f.Core.QuickFilterChange("disk");
    EXPECT_EQ(MessageColumn(f.Core.Rows()), (TTexts{"disk 0", "disk 3", "disk 6", "disk 9"}));
    EXPECT_EQ(f.Ui.Selected, -1);
    EXPECT_TRUE(f.Core.Following()); // nothing selected: the end stays in view
    f.Ui.Selected = 2;               // "disk 6"
    // ... then seen in context: selected, scrolled to, and no longer pulled to the end.
    const int scrolled = f.Ui.ScrolledToEnd;
    f.Core.QuickFilterChange("");
    EXPECT_EQ(f.Ui.Selected, 6);
    EXPECT_EQ(f.Ui.ShownRow, 6);
    EXPECT_FALSE(f.Core.Following());
    f.Ui.AtEnd = false; // a long list: the last row is out of view now
    f.Write(Line("later"));
    f.Tick();
    EXPECT_EQ(f.Ui.ScrolledToEnd, scrolled);
    EXPECT_EQ(f.Ui.Selected, 6);
    EXPECT_EQ(f.Core.NewRowsText(), "1 new row (End)");

    // The severity range with Apply: the same message is selected again once read again.
    f.Core.SetMinLevel(5);
    f.Core.ApplyRange();
    EXPECT_EQ(f.Core.NewRowsText(), ""); // Apply starts the count again
    f.Ui.Selected = -1;                  // the window lost its rows
    f.Tick();
    EXPECT_EQ(MessageColumn(f.Core.Rows()),
              (TTexts{"disk 0", "plain 2", "plain 4", "disk 6", "plain 8", "later"}));
    EXPECT_EQ(f.Ui.Selected, 3);
    EXPECT_EQ(f.Ui.ShownRow, 3);
    EXPECT_EQ(f.Core.NewRowsText(), ""); // rows read again are no news

    // A selected row the new range leaves out: nothing is selected.
    f.Core.SetMinLevel(4);
    f.Core.SetMaxLevel(4);
    f.Core.ApplyRange();
    f.Ui.Selected = -1;
    f.Tick();
    EXPECT_EQ(f.Ui.Selected, -1);
    EXPECT_EQ(MessageColumn(f.Core.Rows()),
              (TTexts{"plain 1", "disk 3", "plain 5", "plain 7", "disk 9"}));
}

TEST(Follow, StopsOnlyWhenTheUserScrollsAwayFromTheEnd) {
    TDayFixture f;
    f.Write(Line("a") + Line("b"));
    f.Tick();
    f.Core.ListScrolled(true);
    EXPECT_TRUE(f.Core.Following());

    // A selection, or a resize that leaves the last row out of view for a moment, is no
    // reason to stop: new rows are still brought into view.
    f.Ui.Selected = 0;
    f.Ui.AtEnd = false;
    f.Write(Line("c"));
    f.Tick();
    EXPECT_TRUE(f.Core.Following());
    EXPECT_EQ(f.Core.NewRowCount(), 0u);
    EXPECT_TRUE(f.Ui.AtEnd); // scrolled to the end
    EXPECT_EQ(f.Ui.Selected, 0);

    // The user scrolls up: the view stays and new rows are counted.
    f.Core.ListScrolled(false);
    f.Ui.AtEnd = false;
    const int scrolled = f.Ui.ScrolledToEnd;
    f.Write(Line("d") + Line("e"));
    f.Tick();
    EXPECT_EQ(f.Ui.ScrolledToEnd, scrolled);
    EXPECT_EQ(f.Core.NewRowsText(), "2 new rows (End)");

    // Back to the end by hand: following again, the count gone at once.
    f.Core.ListScrolled(true);
    f.Ui.AtEnd = true;
    EXPECT_EQ(f.Core.NewRowCount(), 0u);
    f.Write(Line("f"));
    f.Tick();
    EXPECT_EQ(f.Ui.ScrolledToEnd, scrolled + 1);

    // The "N new rows" count goes with Apply and with a switch of day.
    for (int way = 0; way < 2; ++way) {
        f.Tick(); // today's file read whole again
        f.Core.ListScrolled(false);
        f.Ui.AtEnd = false;
        f.Write(Line("g"));
        f.Tick();
        ASSERT_EQ(f.Core.NewRowCount(), 1u) << way;
        if (way == 0) {
            f.Core.ApplyRange();
        } else {
            f.WriteDay(5, Line("fri"));
            f.Core.SelectDay(5);
        }
        EXPECT_EQ(f.Core.NewRowCount(), 0u) << way;
        EXPECT_EQ(f.Core.NewRowsText(), "") << way;
        f.Core.SelectDay(0);
    }
}

TEST(Follow, AnotherDaysRowsAreNeverNew) {
    TDayFixture f;
    std::string lines;
    for (int n = 0; n < 3000; ++n)
        lines += Line("old " + std::to_string(n));
    f.WriteDay(4, lines);
    f.Core.ListScrolled(false); // scrolled up in today's rows
    f.Ui.AtEnd = false;
    f.Core.SelectDay(4);
    for (int ticks = 0; f.Core.MoreToRead() && ticks < 1000; ++ticks) {
        f.Ui.AtEnd = false;
        f.Tick();
    }
    EXPECT_EQ(f.Core.Rows().Count(), 3000u);
    EXPECT_EQ(f.Core.NewRowsText(), "");
}

TEST(Week, ADeletedDayGoesBackToTodayWithItsRowsCleared) {
    TDayFixture f;
    f.Write(Line("today"));
    f.WriteDay(3, Line("wed"));
    f.WriteDay(5, Line("fri"));
    f.Core.SelectDay(3);
    EXPECT_EQ(MessageColumn(f.Core.Rows()), (TTexts{"wed"}));

    // Through "Delete older logs...".
    f.Ui.Answers.push_back(TModalResult::mrYes);
    f.Core.DeleteOlderLogs();
    EXPECT_EQ(f.Core.SelectedDay(), 0);
    EXPECT_EQ(f.Ui.DayChangedCount, 1);
    EXPECT_EQ(f.Core.Rows().TotalCount(), 0u);
    f.Tick();
    EXPECT_EQ(MessageColumn(f.Core.Rows()), (TTexts{"today"}));
    // Apply works on today's file afterwards, with no error.
    f.Core.ApplyRange();
    f.Tick();
    EXPECT_EQ(MessageColumn(f.Core.Rows()), (TTexts{"today"}));
    EXPECT_EQ(f.Ui.Messages.back().Text, "Logs have been deleted!");
    const std::size_t messages = f.Ui.Messages.size();

    // Deleted by someone else: noticed at the next tick.
    f.WriteDay(6, Line("sat"));
    f.Core.SelectDay(6);
    EXPECT_EQ(MessageColumn(f.Core.Rows()), (TTexts{"sat"}));
    std::filesystem::remove(f.Store / "Tessel.6.log");
    f.Tick();
    EXPECT_EQ(f.Core.SelectedDay(), 0);
    EXPECT_EQ(f.Ui.DayChangedCount, 2);
    EXPECT_EQ(MessageColumn(f.Core.Rows()), (TTexts{"today"}));
    EXPECT_EQ(f.Ui.Messages.size(), messages);
}

// A line far longer than any collector writes: the read goes through it in slices and on to
// the lines after it, and the line shows as an error row saying it was cut.
TEST(LongLines, ASliceMakesProgressThroughALineOfAnyLength) {
    for (const std::size_t mib : {std::size_t{64}, std::size_t{100}}) {
        TFixedClock clock({2026, 12, 14, 10, 0, 0, 0});
        TCoreFixture g(&clock, std::chrono::milliseconds(0)); // a block a tick
        const auto today = g.Store / "Tessel.1.log";
        {
            std::ofstream out(today, std::ios::binary);
            out << Line("before");
            std::string chunk(1 << 20, 'x');
            chunk.replace(0, 12, "<13>Mar  5 h");
            out << chunk;
            chunk.assign(1 << 20, 'y');
            for (std::size_t n = 1; n < mib; ++n)
                out << chunk;
            out << "\r\n" << Line("after");
        }
        SetFileModTime(today, LocalToFileTime({2026, 12, 14, 9, 0, 0, 0}));
        int ticks = 0;
        do {
            g.Tick();
            ++ticks;
        } while (g.Core.MoreToRead() && ticks < 4000);
        EXPECT_FALSE(g.Core.MoreToRead()) << mib;
        ASSERT_EQ(g.Core.Rows().Count(), 3u) << mib;
        EXPECT_EQ(g.Core.Rows().Cell(0, colMessage), "before");
        EXPECT_EQ(g.Core.Rows().Cell(1, colMessage),
                  "Line longer than 1 MiB, not shown whole: \"<13>Mar  5 h" +
                      std::string(CutLineShownBytes - 12, 'x') + "...\"");
        EXPECT_EQ(g.Core.Rows().Severity(1), NoSeverity);
        EXPECT_EQ(g.Core.Rows().Cell(2, colMessage), "after");
        // Followed on: a line added later is read once, and nothing twice.
        AppendFile(today, Line("later"));
        SetFileModTime(today, LocalToFileTime({2026, 12, 14, 9, 0, 1, 0}));
        g.Tick();
        EXPECT_EQ(MessageColumn(g.Core.Rows()).back(), "later");
        EXPECT_EQ(g.Core.Rows().Count(), 4u);
        std::filesystem::remove(today);
    }
}

// The collector in the middle of writing a long line: the read stops inside it and goes on
// after it later, without handing on its tail as a line of its own.
TEST(LongLines, ALongLineStillBeingWrittenIsPassedOverOnce) {
    TDayFixture f;
    f.Write(Line("a") + "<13>Mar  5 h " + std::string(MaxLineBytes + 10, 'z'));
    f.Tick();
    EXPECT_EQ(f.Core.Rows().Count(), 2u);
    f.Write(std::string(5000, 'z') + "\r\n" + Line("b"));
    f.Tick();
    EXPECT_EQ(MessageColumn(f.Core.Rows()).back(), "b");
    EXPECT_EQ(f.Core.Rows().Count(), 3u);
}

// The splitter's limit on its own: lines up to the limit whole, longer ones cut at it and
// their rest passed over, whatever the blocks.
TEST(LineSplitter, LinesOverTheLimitAreCutAndTheirRestPassedOver) {
    const std::string data = "12345678\r\n123456789\nabcdefghijklmnop\rq\r\n\r\nlast";
    struct TCase {
        std::size_t Block;
    } const cases[] = {{1}, {2}, {3}, {7}, {64}};
    for (const TCase& c : cases) {
        TLineSplitter splitter(8);
        std::vector<std::pair<std::string, bool>> lines;
        auto add = [&](std::string_view Line) { lines.emplace_back(Line, splitter.LineCut()); };
        for (std::size_t at = 0; at < data.size(); at += c.Block)
            splitter.Feed(std::string_view(data).substr(at, c.Block), add);
        EXPECT_EQ(splitter.Consumed(), static_cast<std::int64_t>(data.size() - 4)) << c.Block;
        splitter.Finish(add);
        const std::vector<std::pair<std::string, bool>> expected = {{"12345678", false},
                                                                    {"12345678", true},
                                                                    {"abcdefgh", true},
                                                                    {"q", false},
                                                                    {"last", false}};
        EXPECT_EQ(lines, expected) << c.Block;
    }

    // A read that stopped inside a cut line goes on after it.
    TLineSplitter first(8);
    std::vector<std::string> lines;
    auto add = [&](std::string_view Line) { lines.emplace_back(Line); };
    first.Feed("0123456789abc", add);
    EXPECT_TRUE(first.InsideCutLine());
    EXPECT_EQ(first.Consumed(), 13);
    TLineSplitter next(8);
    next.ContinueCutLine();
    next.Feed("def\r\nnext\r\n", add);
    EXPECT_FALSE(next.InsideCutLine());
    EXPECT_EQ(lines, (std::vector<std::string>{"01234567", "next"}));
}

} // namespace
} // namespace tessel
