// Daily work with the rows: following new rows, browsing the other days of the week, reading
// a message whole and copying rows.
#include "CoreFixture.h"

#include "Common.h"
#include "DateFormat.h"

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
           " host app: " + Text;
}

void Touch(const std::filesystem::path& Path, const TLocalDateTime& When) {
    SetFileModTime(Path, LocalToFileTime(When));
}

TEST(Follow, NewRowsKeepTheEndInViewOrAreCountedWhileScrolledUp) {
    TFixedClock clock({2026, 12, 14, 10, 0, 0, 0}); // Monday
    TCoreFixture f(&clock);
    const auto today = f.Store / "Tessel.1.log";
    WriteFile(today, Line("a") + "\r\n" + Line("b") + "\r\n");
    Touch(today, {2026, 12, 14, 9, 0, 0, 0});
    f.Tick();
    EXPECT_EQ(f.Ui.ScrolledToEnd, 1); // the first read ends at the newest row
    EXPECT_EQ(f.Core.NewRowsText(), "");

    // Scrolled up: the view stays, the rows that arrive are counted (hidden ones are not).
    f.Ui.AtEnd = false;
    f.Ui.Selected = 0;
    f.Core.QuickFilterChange("-hidden");
    AppendFile(today, Line("c") + "\r\n" + Line("hidden") + "\r\n" + Line("d") + "\r\n");
    Touch(today, {2026, 12, 14, 9, 0, 1, 0});
    f.Tick();
    EXPECT_EQ(f.Ui.ScrolledToEnd, 1);
    EXPECT_EQ(f.Core.NewRowCount(), 2u);
    EXPECT_EQ(f.Core.NewRowsText(), "2 new rows (End)");
    EXPECT_EQ(f.Ui.Selected, 0); // the selection is kept
    AppendFile(today, Line("e") + "\r\n");
    Touch(today, {2026, 12, 14, 9, 0, 2, 0});
    f.Tick();
    EXPECT_EQ(f.Core.NewRowsText(), "3 new rows (End)");

    // End (or a click on the count) goes back to following.
    f.Core.FollowEnd();
    EXPECT_EQ(f.Ui.ScrolledToEnd, 2);
    EXPECT_EQ(f.Core.NewRowCount(), 0u);
    AppendFile(today, Line("f") + "\r\n");
    Touch(today, {2026, 12, 14, 9, 0, 3, 0});
    f.Tick();
    EXPECT_EQ(f.Ui.ScrolledToEnd, 3);
    EXPECT_EQ(MessageColumn(f.Core.Rows()), (TTexts{"a", "b", "c", "d", "e", "f"}));

    // Scrolling down to the last row by hand also ends the count, at the next tick.
    f.Ui.AtEnd = false;
    AppendFile(today, Line("g") + "\r\n");
    Touch(today, {2026, 12, 14, 9, 0, 4, 0});
    f.Tick();
    EXPECT_EQ(f.Core.NewRowCount(), 1u);
    f.Ui.AtEnd = true;
    f.Tick();
    EXPECT_EQ(f.Core.NewRowCount(), 0u);
}

TEST(Week, OtherDaysAreListedReadWholeWithTheSortAndNotFollowed) {
    TFixedClock clock({2026, 12, 16, 10, 0, 0, 0}); // Wednesday
    TCoreFixture f(&clock);
    const auto monday = f.Store / "Tessel.1.log";
    const auto tuesday = f.Store / "Tessel.2.log";
    const auto saturday = f.Store / "Tessel.6.log";
    WriteFile(monday, Line("mon-1", 3) + "\r\n" + Line("mon-2", 6)); // no break at the end
    Touch(monday, {2026, 12, 14, 23, 59, 0, 0});
    WriteFile(tuesday, Line("tue") + "\r\n");
    Touch(tuesday, {2026, 12, 15, 12, 0, 0, 0});
    WriteFile(saturday, Line("sat") + "\r\n");
    Touch(saturday, {2026, 12, 12, 18, 0, 0, 0});
    std::filesystem::create_directory(f.Store / "Tessel.7.log"); // a folder is no day
    const auto today = f.Store / "Tessel.3.log";
    WriteFile(today, Line("wed-1") + "\r\n");
    Touch(today, {2026, 12, 16, 9, 0, 0, 0});

    auto dated = [](std::string Day, const TLocalDateTime& When) {
        std::string date;
        EXPECT_TRUE(FormatShortDate(date, When));
        return Day + " " + date;
    };
    TTexts labels;
    std::vector<int> days;
    for (const auto& day : f.Core.DayFiles()) {
        labels.push_back(day.Label);
        days.push_back(day.Day);
    }
    EXPECT_EQ(labels, (TTexts{"Today", dated("Tuesday", {2026, 12, 15, 0, 0, 0, 0}),
                              dated("Monday", {2026, 12, 14, 0, 0, 0, 0}),
                              dated("Saturday", {2026, 12, 12, 0, 0, 0, 0})}));
    EXPECT_EQ(days, (std::vector<int>{3, 2, 1, 6}));

    f.Tick();
    f.Core.SortByColumn(colSeverity); // Notice after Error... then Informational first
    f.Core.SelectDay(1);
    EXPECT_EQ(f.Core.SelectedDay(), 1);
    EXPECT_EQ(f.Core.Rows().SortColumn(), colSeverity);
    EXPECT_EQ(MessageColumn(f.Core.Rows()), (TTexts{"mon-2", "mon-1"})); // sorted, last line too

    // Monday is not followed: what is written to it later, or today, is not read.
    AppendFile(monday, "\r\n" + Line("mon-3") + "\r\n");
    Touch(monday, {2026, 12, 16, 10, 0, 0, 0});
    AppendFile(today, Line("wed-2") + "\r\n");
    Touch(today, {2026, 12, 16, 9, 0, 1, 0});
    f.Tick();
    EXPECT_EQ(MessageColumn(f.Core.Rows()), (TTexts{"mon-2", "mon-1"}));

    // Apply reads the day again with the new range, in file order.
    f.Core.SetMaxLevel(5);
    f.Core.ApplyRange();
    EXPECT_EQ(f.Core.Rows().SortColumn(), -1);
    EXPECT_EQ(MessageColumn(f.Core.Rows()), (TTexts{"mon-1", "mon-3"}));

    // Today again: read from its start at the next tick, and followed.
    f.Core.SelectDay(3);
    EXPECT_EQ(f.Core.SelectedDay(), 0);
    EXPECT_EQ(f.Core.Rows().TotalCount(), 0u);
    f.Tick();
    EXPECT_EQ(MessageColumn(f.Core.Rows()), (TTexts{"wed-1", "wed-2"}));
    AppendFile(today, Line("wed-3") + "\r\n");
    Touch(today, {2026, 12, 16, 9, 0, 2, 0});
    f.Tick();
    EXPECT_EQ(f.Core.Rows().Count(), 3u);

    // A day whose file went away in the meantime: the open error, and no rows.
    std::filesystem::remove(saturday);
    f.Core.SelectDay(6);
    EXPECT_EQ(f.Core.Rows().TotalCount(), 0u);
    ASSERT_EQ(f.Ui.Messages.size(), 1u);
    EXPECT_EQ(f.Ui.Messages[0].Text.rfind("Error opening Tessel file (", 0), 0u);
}

TEST(Slices, ALargeFileIsReadASliceATickWithEveryLineOnce) {
    // No time to spare: each tick reads one block, so lines straddle the slices.
    TFixedClock clock({2026, 12, 16, 10, 0, 0, 0}); // Wednesday
    TCoreFixture f(&clock, std::chrono::milliseconds(0));
    std::string lines;
    TTexts expected;
    for (int n = 0; n < 4000; ++n) {
        expected.push_back("row " + std::to_string(n) + std::string(n % 97, 'x'));
        lines += Line(expected.back()) + (n % 2 ? "\r\n" : "\n");
    }
    ASSERT_GT(lines.size(), 4u * 64 * 1024);
    const auto today = f.Store / "Tessel.3.log";
    WriteFile(today, lines);
    Touch(today, {2026, 12, 16, 9, 0, 0, 0});
    int ticks = 0;
    do {
        f.Tick();
        ++ticks;
    } while (f.Core.MoreToRead() && ticks < 1000);
    EXPECT_GT(ticks, 3);
    EXPECT_FALSE(f.Core.MoreToRead());
    EXPECT_EQ(MessageColumn(f.Core.Rows()), expected);
    f.Tick(); // nothing more, nothing twice
    EXPECT_EQ(f.Core.Rows().Count(), expected.size());

    // Another day's file, sorted as the rows were, once every slice is in; the last line
    // has no line break.
    const auto monday = f.Store / "Tessel.1.log";
    WriteFile(monday, lines + Line("zz last"));
    Touch(monday, {2026, 12, 14, 9, 0, 0, 0});
    f.Core.SortByColumn(colMessage); // descending: "zz last" first
    f.Core.SelectDay(1);
    EXPECT_TRUE(f.Core.MoreToRead());
    for (ticks = 0; f.Core.MoreToRead() && ticks < 1000; ++ticks)
        f.Tick();
    ASSERT_EQ(f.Core.Rows().Count(), expected.size() + 1);
    EXPECT_EQ(f.Core.Rows().Cell(0, colMessage), "zz last");
    EXPECT_EQ(f.Core.Rows().SortColumn(), colMessage);
    EXPECT_TRUE(f.Ui.Messages.empty());
}

TEST(Details, EveryFieldAndTheStoredLineAsItStands) {
    TFixedClock clock({2026, 12, 14, 10, 0, 0, 0});
    TCoreFixture f(&clock);
    const auto today = f.Store / "Tessel.1.log";
    const std::string rfc5424 =
        "<165>1 2026-12-14T09:00:00.123Z web01 nginx 4242 ACCESS [req id=\"7\"] GET /\t200";
    const std::string broken = "no priority here \xFF";
    // The lines straddle the reader's 64 KiB blocks, and the first follows a byte-order mark.
    const std::string filler = Line(std::string(70000, 'x'));
    WriteFile(today, "\xEF\xBB\xBF" + filler + "\r\n" + rfc5424 + "\n" + broken + "\r\n");
    Touch(today, {2026, 12, 14, 9, 0, 0, 0});
    f.Tick();
    ASSERT_EQ(f.Core.Rows().Count(), 3u);

    const auto fields = f.Core.Details(1);
    ASSERT_EQ(fields.size(), 10u);
    TTexts names, values;
    for (const auto& field : fields) {
        names.emplace_back(field.Name);
        values.push_back(field.Value);
    }
    EXPECT_EQ(names, (TTexts{"Time", "Hostname", "Message", "Severity", "Facility", "Msg ID",
                             "Struct Data", "PID", "Process", "Stored line"}));
    for (int column = 0; column < ColumnCount; ++column)
        EXPECT_EQ(values[column], f.Core.Rows().Cell(1, column));
    EXPECT_EQ(values[colMessage], "GET /\t200");
    EXPECT_EQ(values[ColumnCount], rfc5424);
    EXPECT_EQ(f.Core.Details(0).back().Value, filler);
    EXPECT_EQ(f.Core.Details(2).back().Value, "no priority here \xEF\xBF\xBD"); // made UTF-8
    EXPECT_TRUE(f.Core.Details(3).empty());

    // After a sort the details follow the row, not the row number.
    f.Core.SortByColumn(colHostname);
    for (std::size_t row = 0; row < 3; ++row) {
        if (f.Core.Rows().Cell(row, colHostname) == "web01") {
            EXPECT_EQ(f.Core.Details(row).back().Value, rfc5424);
        }
    }

    // The file replaced by another one: the line is no longer there to show.
    WriteFile(f.Store / "new.log", std::string(200000, 'z') + "\r\n");
    std::filesystem::rename(f.Store / "new.log", today);
    EXPECT_EQ(f.Core.Details(0).back().Value, NoStoredLineText);
    // A row that was not read from a file.
    f.Core.SelectDay(1);
    f.Core.AddLogLine(rfc5424);
    EXPECT_EQ(f.Core.Details(f.Core.Rows().Count() - 1).back().Value, NoStoredLineText);
}

TEST(Copy, SelectedRowsAsTabSeparatedLines) {
    TCoreFixture f;
    f.Core.AddLogLine("<165>1 2026-12-14T09:00:00Z web01 nginx 42 ID [a b=\"c\"] x\ty");
    f.Core.AddLogLine("<13>");
    const std::string time(f.Core.Rows().Cell(0, colTime));
    EXPECT_EQ(f.Core.CopyText({1, 0, 7}, "\r\n"),
              "\t\tTessel message too short (\"<13>\")\t\t\t\t\t\t\r\n" + time +
                  "\tweb01\tx y\tNOTICE\tLOCAL4\tID\t[a b=\"c\"]\t42\tnginx\r\n");
    EXPECT_EQ(f.Core.CopyText({}), "");
}

} // namespace
} // namespace tessel
