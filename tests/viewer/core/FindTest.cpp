// Finding in the full list: highlight instead of filter, the next and previous match (F3),
// the next and previous error (F8), the ranges to highlight, and going to a time (Ctrl+G).
#include "CoreFixture.h"

#include "DateFormat.h"

#include <gtest/gtest.h>

namespace tessel {
namespace {

using testing::MessageColumn;
using testing::TCoreFixture;

using TTexts = std::vector<std::string>;

// Severity, time of day (2024-03-05) and message of each line, in file order.
struct TLineSpec {
    int Severity;
    const char* Time;
    const char* Text;
};
const TLineSpec kLines[] = {
    {6, "08:00:00", "start"},       {3, "08:05:00", "disk error"}, {6, "08:10:00", "disk ok"},
    {4, "08:10:00", "fan warning"}, {2, "08:20:30", "disk gone"},  {6, "07:59:59", "late"},
    {5, "09:00:00", "end"},
};

struct TFindFixture : TCoreFixture {
    TFindFixture() : TCoreFixture(&Clock) {
        for (const TLineSpec& line : kLines)
            Core.AddLogLine("<" + std::to_string(8 + line.Severity) + ">1 2024-03-05T" + line.Time +
                            "Z host app - - - " + line.Text);
    }
    TFixedClock Clock{{2026, 12, 14, 10, 0, 0, 0}};
};

TEST(Find, HighlightKeepsTheFullListAndF3StepsThroughTheMatches) {
    TFindFixture f;
    f.Core.HighlightOnlyChange(true);
    f.Core.QuickFilterChange("disk");
    EXPECT_EQ(f.Core.Rows().Count(), 7u); // nothing hidden
    std::vector<bool> marked;
    for (std::size_t row = 0; row < 7; ++row)
        marked.push_back(f.Core.Rows().Marked(row));
    EXPECT_EQ(marked, (std::vector<bool>{false, true, true, false, true, false, false}));
    EXPECT_EQ(f.Core.RowCountsText(), "7 / 7, errors: 2");

    // Forward from nothing selected, on past the last match: stays on it.
    const std::pair<int, bool> steps[] = {{1, true}, {2, true}, {4, true}, {4, false}};
    for (const auto& [expected, found] : steps) {
        EXPECT_EQ(f.Core.FindNextMatch(false), found);
        EXPECT_EQ(f.Ui.Selected, expected);
        EXPECT_EQ(f.Ui.ShownRow, expected);
    }
    EXPECT_TRUE(f.Core.FindNextMatch(true));
    EXPECT_EQ(f.Ui.Selected, 2);
    f.Ui.Selected = -1;
    EXPECT_TRUE(f.Core.FindNextMatch(true)); // backward from nothing: the last match
    EXPECT_EQ(f.Ui.Selected, 4);

    // Back to filtering: the selected message stays selected where it now is.
    f.Ui.Selected = 2; // "disk ok"
    f.Core.HighlightOnlyChange(false);
    EXPECT_EQ(MessageColumn(f.Core.Rows()), (TTexts{"disk error", "disk ok", "disk gone"}));
    EXPECT_EQ(f.Ui.Selected, 1);
    EXPECT_EQ(f.Ui.ShownRow, 1);
    f.Core.HighlightOnlyChange(true);
    EXPECT_EQ(f.Ui.Selected, 2);

    // No filter: nothing to find, nothing changes.
    f.Core.QuickFilterChange("");
    f.Ui.Selected = 3;
    EXPECT_FALSE(f.Core.FindNextMatch(false));
    EXPECT_EQ(f.Ui.Selected, 3);
}

TEST(Find, F8StepsThroughRowsOfErrorOrWorse) {
    TFindFixture f;
    f.Core.AddLogLine("<13>"); // an undecodable line is no row of Error or worse
    struct TStep {
        bool Backward;
        int Selected;
        bool Found;
    } const steps[] = {
        {false, 1, true}, {false, 4, true}, {false, 4, false}, {true, 1, true}, {true, 1, false}};
    for (const TStep& step : steps) {
        EXPECT_EQ(f.Core.FindNextError(step.Backward), step.Found);
        EXPECT_EQ(f.Ui.Selected, step.Selected);
    }
    // In the sorted list, in its order.
    f.Core.SortByColumn(colMessage); // descending: start, late, fan..., end, disk ok...
    f.Ui.Selected = -1;
    EXPECT_TRUE(f.Core.FindNextError(false));
    EXPECT_EQ(f.Core.Rows().Cell(static_cast<std::size_t>(f.Ui.Selected), colMessage), "disk gone");
}

TEST(Find, HighlightRangesOfTheShownCells) {
    TFindFixture f;
    f.Core.QuickFilterChange("disk /o[kn]/");
    ASSERT_EQ(f.Core.Rows().Count(), 2u); // disk ok, disk gone
    using TRanges = std::vector<std::pair<std::size_t, std::size_t>>;
    EXPECT_EQ(f.Core.HighlightRanges(0, colMessage), (TRanges{{0, 4}, {5, 7}}));
    EXPECT_EQ(f.Core.HighlightRanges(1, colMessage), (TRanges{{0, 4}, {6, 8}}));
    EXPECT_EQ(f.Core.HighlightRanges(1, colSeverity), TRanges{});
    EXPECT_EQ(f.Core.HighlightRanges(5, colMessage), TRanges{});
}

TEST(GoToTime, TheFirstRowAtOrAfterInTimeOrderWhateverTheSort) {
    TFindFixture f;
    struct TCase {
        const char* Text;
        const char* Message; // nullptr: no row
    } const cases[] = {
        {"08:10", "disk ok"}, // two rows at 08:10:00: the first read
        {"08:05:01", "disk ok"},       {"07:00", "late"},
        {"8:20", "disk gone"},         {"08:20:31", "end"},
        {"09:00:01", nullptr},         {"2024-03-05 08:06", "disk ok"},
        {"2024-03-05T08:00", "start"}, {" 2024-03-04 23:00 ", "late"},
        {"2024-03-06 00:00", nullptr},
    };
    for (const int column : {-1, int{colTime}, int{colMessage}}) {
        if (column >= 0) f.Core.SortByColumn(column);
        for (const TCase& c : cases) {
            f.Ui.Messages.clear();
            f.Ui.Selected = -1;
            const bool found = f.Core.GoToTime(c.Text);
            EXPECT_EQ(found, c.Message != nullptr) << c.Text;
            if (!found) {
                ASSERT_EQ(f.Ui.Messages.size(), 1u);
                EXPECT_EQ(f.Ui.Messages[0].Text, "No message at or after that time.");
                continue;
            }
            ASSERT_GE(f.Ui.Selected, 0) << c.Text;
            EXPECT_EQ(f.Core.Rows().Cell(static_cast<std::size_t>(f.Ui.Selected), colMessage),
                      c.Message)
                << c.Text << " sorted by " << column;
            EXPECT_EQ(f.Ui.ShownRow, f.Ui.Selected);
        }
    }
    // Texts of no such form.
    for (const char* text : {"", "8", "08:", "25:00", "08:60", "08:00:60", "2024-02-30 08:00",
                             "08:00 pm", "2024-03-05", "yesterday"}) {
        f.Ui.Messages.clear();
        EXPECT_FALSE(f.Core.GoToTime(text)) << text;
        ASSERT_EQ(f.Ui.Messages.size(), 1u) << text;
        EXPECT_EQ(f.Ui.Messages[0].Text, "Enter a time of day (14:05 or 14:05:30), or a date and "
                                         "time (2024-03-06 14:05).");
        EXPECT_EQ(f.Ui.Messages[0].Type, TMsgDlgType::mtError);
    }
}

} // namespace
} // namespace tessel
