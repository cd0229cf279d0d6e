// Column sorting: direction per column, second row compared first, text by character codes,
// Time by value with undated rows below the dated ones.
#include "FakeUi.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace tessel {
namespace {

// Rows with the given texts in one column; every other cell empty.
void AddRow(TMessageRows& Rows, int Column, std::string_view Text,
            std::int64_t Time = NoTimeValue) {
    std::array<std::string_view, ColumnCount> cells{};
    cells[Column] = Text;
    Rows.Add(cells, Time);
}

std::vector<std::string> ColumnTexts(const TMessageRows& Rows, int Column) {
    std::vector<std::string> out;
    for (std::size_t row = 0; row < Rows.Count(); ++row)
        out.emplace_back(Rows.Cell(row, Column));
    return out;
}

using TTexts = std::vector<std::string>;

TEST(Sorting, TextColumnsByCharacterCodesFirstClickDescending) {
    struct TCase {
        int Column;
        TTexts Texts, FirstClick, SecondClick;
    };
    const TCase cases[] = {
        {colHostname,
         {"alpha", "Beta", "gamma"},
         {"gamma", "alpha", "Beta"},
         {"Beta", "alpha", "gamma"}},
        {colPID, {"9", "", "10"}, {"9", "10", ""}, {"", "10", "9"}},
        {colSeverity,
         {"NOTICE", "EMERGENCY", "DEBUG", "ALERT", "WARNING", "ERROR", "INFORMATIONAL", "CRITICAL"},
         {"WARNING", "NOTICE", "INFORMATIONAL", "ERROR", "EMERGENCY", "DEBUG", "CRITICAL", "ALERT"},
         {"ALERT", "CRITICAL", "DEBUG", "EMERGENCY", "ERROR", "INFORMATIONAL", "NOTICE",
          "WARNING"}},
        // Texts that agree in their first eight bytes, and prefixes of each other.
        {colProcess,
         {"abcdefgh1", "abcdefgh", "abcdefgh10", "abc", "abcdefgh2"},
         {"abcdefgh2", "abcdefgh10", "abcdefgh1", "abcdefgh", "abc"},
         {"abc", "abcdefgh", "abcdefgh1", "abcdefgh10", "abcdefgh2"}},
        // UTF-8 bytes compared unsigned: the order of the code points.
        {colMessage,
         {"\xC3\xA9", "z", "\xE2\x82\xAC", "Z"},
         {"\xE2\x82\xAC", "\xC3\xA9", "z", "Z"},
         {"Z", "z", "\xC3\xA9", "\xE2\x82\xAC"}},
    };
    for (const TCase& c : cases) {
        TMessageRows rows;
        for (const auto& text : c.Texts)
            AddRow(rows, c.Column, text);
        rows.SortByColumn(c.Column);
        EXPECT_EQ(rows.Tag(c.Column), 1);
        EXPECT_EQ(ColumnTexts(rows, c.Column), c.FirstClick) << Columns[c.Column].Caption;
        rows.SortByColumn(c.Column);
        EXPECT_EQ(rows.Tag(c.Column), -1);
        EXPECT_EQ(ColumnTexts(rows, c.Column), c.SecondClick) << Columns[c.Column].Caption;
    }
}

TEST(Sorting, TimeNewestFirstWithUndatedRowsLastThenTheReverse) {
    TMessageRows rows;
    AddRow(rows, colTime, "b-mid", 2000);
    AddRow(rows, colTime, "");                // error row
    AddRow(rows, colTime, "z-old", 1000);     // text order would differ from time order
    AddRow(rows, colTime, "Feb 31 10:00:00"); // impossible date: the message's own text
    AddRow(rows, colTime, "a-new", 3000);
    AddRow(rows, colTime, "");
    rows.SortByColumn(colTime);
    EXPECT_EQ(ColumnTexts(rows, colTime),
              (TTexts{"a-new", "b-mid", "z-old", "Feb 31 10:00:00", "", ""}));
    rows.SortByColumn(colTime);
    EXPECT_EQ(ColumnTexts(rows, colTime),
              (TTexts{"", "", "Feb 31 10:00:00", "z-old", "b-mid", "a-new"}));
}

TEST(Sorting, TheComparisonPutsTheSecondRowFirst) {
    TMessageRows rows;
    AddRow(rows, colHostname, "a", 1);
    AddRow(rows, colHostname, "b", 2);
    EXPECT_GT(rows.lvTesselCompare(0, 1, colHostname, 1), 0); // "b" before "a"
    EXPECT_LT(rows.lvTesselCompare(0, 1, colHostname, -1), 0);
    EXPECT_GT(rows.lvTesselCompare(0, 1, colTime, 1), 0); // newer first
    EXPECT_EQ(rows.lvTesselCompare(0, 0, colTime, 1), 0);
}

TEST(Sorting, EachColumnKeepsItsOwnDirectionAndNewRowsGoToTheEnd) {
    testing::TFakeUi ui;
    testing::TFakeService service;
    TFixedClock clock({2026, 12, 14, 10, 0, 0, 0});
    TViewerCore core(ui, {&clock, std::filesystem::path("unused-store"), service.Query()});
    core.AddLogLine("<13>Mar  5 07:08:09 h p: b");
    core.AddLogLine("<13>Mar  5 07:08:07 h p: c");
    core.AddLogLine("<13>Mar  5 07:08:08 h p: a");
    core.SortByColumn(colTime); // newest first
    EXPECT_EQ(testing::MessageColumn(core.Rows()), (TTexts{"b", "a", "c"}));
    core.SortByColumn(colMessage); // descending text
    EXPECT_EQ(testing::MessageColumn(core.Rows()), (TTexts{"c", "b", "a"}));
    core.SortByColumn(colTime); // Time's second click: oldest first
    EXPECT_EQ(testing::MessageColumn(core.Rows()), (TTexts{"c", "a", "b"}));
    EXPECT_EQ(ui.RowsChangedCount, 3);

    core.AddLogLine("<13>Mar  5 07:08:01 h p: new");
    EXPECT_EQ(testing::MessageColumn(core.Rows()), (TTexts{"c", "a", "b", "new"}));
    // Apply empties the list but keeps the directions.
    core.ApplyRange();
    EXPECT_EQ(core.Rows().Count(), 0u);
    EXPECT_EQ(core.Rows().Tag(colTime), -1);
    EXPECT_EQ(core.Rows().Tag(colMessage), 1);
}

TEST(Sorting, TheSelectedMessageStaysSelected) {
    testing::TFakeUi ui;
    testing::TFakeService service;
    TFixedClock clock({2026, 12, 14, 10, 0, 0, 0});
    TViewerCore core(ui, {&clock, std::filesystem::path("unused-store"), service.Query()});
    core.AddLogLine("<13>Mar  5 07:08:09 beta p: b");
    core.AddLogLine("<13>Mar  5 07:08:07 alpha p: c");
    core.AddLogLine("<13>Mar  5 07:08:08 gamma p: a");
    core.AddLogLine("<13>");
    struct TCase {
        int Column;
        const char* Selected; // the message selected before the click; nullptr: none
    } const cases[] = {
        {colTime, "b"},     {colTime, "b"},    {colMessage, "a"},
        {colHostname, "c"}, {colPID, "c"},     {colHostname, "a"},
        {colTime, nullptr}, {colMessage, "b"}, {colTime, "Tessel message too short (\"<13>\")"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(std::string(Columns[c.Column].Caption) + " " +
                     (c.Selected ? c.Selected : "(none)"));
        const auto before = testing::MessageColumn(core.Rows());
        ui.Selected = -1;
        if (c.Selected)
            ui.Selected = static_cast<int>(std::find(before.begin(), before.end(), c.Selected) -
                                           before.begin());
        core.SortByColumn(c.Column);
        if (!c.Selected) {
            EXPECT_EQ(ui.Selected, -1);
            continue;
        }
        ASSERT_GE(ui.Selected, 0);
        EXPECT_EQ(core.Rows().Cell(static_cast<std::size_t>(ui.Selected), colMessage), c.Selected);
    }
}

TEST(MessageRows, PackedRowsSortFilterAndReadBackAsTheyWere) {
    // Many blocks of rows, whose texts agree far beyond eight bytes, in shuffled order.
    TMessageRows rows;
    TTexts added;
    std::uint32_t seed = 1;
    for (int i = 0; i < 3000; ++i) {
        seed = seed * 1103515245u + 12345u;
        added.push_back("Connection from 10.0.0." + std::to_string(seed % 251) + " port " +
                        std::to_string(seed % 65536) + (i % 3 ? "" : " closed"));
        std::array<std::string_view, ColumnCount> cells{};
        const std::string host = "host-" + std::to_string(i % 17);
        cells[colHostname] = host;
        cells[colMessage] = added.back();
        rows.Add(cells, i, i % 8);
    }
    EXPECT_EQ(ColumnTexts(rows, colMessage), added);

    rows.SortByColumn(colMessage); // descending by character codes
    TTexts sorted = added;
    std::stable_sort(sorted.begin(), sorted.end(), std::greater<>());
    EXPECT_EQ(ColumnTexts(rows, colMessage), sorted);

    // The filter reads every block: its rows in the present order.
    TTexts expected;
    for (std::size_t row = 0; row < rows.Count(); ++row) {
        if (rows.Cell(row, colHostname) == "host-3" &&
            rows.Cell(row, colMessage).find("closed") != std::string_view::npos)
            expected.emplace_back(rows.Cell(row, colMessage));
    }
    rows.SetFilter("host:host-3 closed");
    EXPECT_FALSE(expected.empty());
    EXPECT_EQ(ColumnTexts(rows, colMessage), expected);
}

TEST(Sorting, TimeOrderOfRowsAlreadyInOrderOrTheReverse) {
    // Rows as a day's log brings them (in time order, equal times together), the reverse,
    // and mixed: both directions must equal a stable sort, equal times in their order.
    const std::vector<std::vector<std::int64_t>> cases = {
        {1, 2, 2, 2, 3, 5, 5, 9},
        {9, 5, 5, 3, 2, 2, 2, 1},
        {4, 4, 4, 4},
        {3, 1, 2, 2, 5, 1},
        {7},
        // Mixed, with times more than 16 bits apart and before 1970.
        {200000, 5, 70000, 5, -3, 131072, 65536, 200000, -3},
        // Farther apart than the radix sort takes: a comparison sort.
        {INT64_MAX - 1, 0, INT64_MIN + 1, 0, 42},
    };
    for (const auto& times : cases) {
        for (int clicks = 1; clicks <= 3; ++clicks) {
            TMessageRows rows;
            std::vector<std::pair<std::int64_t, std::string>> expected;
            for (std::size_t i = 0; i < times.size(); ++i) {
                expected.emplace_back(times[i], "row " + std::to_string(i));
                AddRow(rows, colMessage, expected.back().second, times[i]);
            }
            for (int click = 0; click < clicks; ++click) {
                rows.SortByColumn(colTime);
                // Odd clicks: newest first; even clicks: oldest first; ties keep the order
                // the rows had before the click.
                const bool newest = click % 2 == 0;
                std::stable_sort(expected.begin(), expected.end(), [&](auto& a, auto& b) {
                    return newest ? a.first > b.first : a.first < b.first;
                });
            }
            TTexts want;
            for (const auto& row : expected)
                want.push_back(row.second);
            EXPECT_EQ(ColumnTexts(rows, colMessage), want)
                << ::testing::PrintToString(times) << " after " << clicks << " clicks";
        }
    }
}

TEST(MessageRows, ManyRowsAndAHugeRowReadBackWhole) {
    TMessageRows rows;
    const std::string huge(5u << 20, 'h'); // larger than a chunk of texts
    for (int i = 0; i < 150'000; ++i) {
        const std::string text = "message " + std::to_string(i);
        if (i == 70'000) AddRow(rows, colMessage, huge, i);
        AddRow(rows, colMessage, text, i);
    }
    ASSERT_EQ(rows.Count(), 150'001u);
    for (std::size_t row : {0u, 65'535u, 65'536u, 69'999u, 70'001u, 150'000u}) {
        const int i = static_cast<int>(row > 70'000 ? row - 1 : row);
        EXPECT_EQ(rows.Cell(row, colMessage), "message " + std::to_string(i)) << row;
        EXPECT_EQ(rows.Cell(row, colHostname), "");
    }
    EXPECT_TRUE(rows.Cell(70'000, colMessage) == huge); // not printed when it fails
    rows.SortByColumn(colTime);                         // newest first
    EXPECT_EQ(rows.Cell(0, colMessage), "message 149999");
    // Rows just below, at and above 64 KiB, where the row index changes its form.
    for (std::size_t size : {65'534u, 65'535u, 65'536u}) {
        std::array<std::string_view, ColumnCount> cells{};
        const std::string text(size - 1, 'x');
        cells[colHostname] = "h";
        cells[colProcess] = text;
        rows.Add(cells, NoTimeValue);
        EXPECT_EQ(rows.Cell(rows.Count() - 1, colHostname), "h");
        EXPECT_TRUE(rows.Cell(rows.Count() - 1, colProcess) == text) << size;
    }
    EXPECT_EQ(rows.Cell(1, colMessage), "message 149998");
    rows.Clear();
    EXPECT_EQ(rows.Count(), 0u);
    AddRow(rows, colMessage, "again");
    EXPECT_EQ(rows.Cell(0, colMessage), "again");
}

} // namespace
} // namespace tessel
