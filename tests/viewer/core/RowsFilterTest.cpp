// Rows built from lines (the nine columns, error rows, impossible dates) and the severity
// range filter with its two messages.
#include "FakeUi.h"

#include "DateFormat.h"
#include "WinServices.h"

#include <gtest/gtest.h>

#include <cstdio>

#ifdef _WIN32
#include <windows.h>
#endif

namespace tessel {
namespace {

using testing::MessageColumn;
using testing::TFakeService;
using testing::TFakeUi;

// Clock, Ui and Service are declared before Core, so they are built first; Core's initializer
// relies on that order, because it takes Ui, the address of Clock and the result of
// Service.Query().
struct TRowsFixture {
    TRowsFixture()
        : Clock({2026, 12, 14, 10, 0, 0, 0}),
          Core(Ui,
               TViewerCoreOptions{&Clock, std::filesystem::path("unused-store"), Service.Query()}) {
    }
    // Collects every one of the ColumnCount cells of one shown row, in column order, so a whole
    // row can be compared with a single vector.
    std::vector<std::string> Row(std::size_t Index) const {
        std::vector<std::string> cells;
        for (int c = 0; c < ColumnCount; ++c)
            cells.emplace_back(Core.Rows().Cell(Index, c));
        return cells;
    }

    TFixedClock Clock;
    TFakeUi Ui;
    TFakeService Service;
    TViewerCore Core;
};

// Makes the expected Time text with the same AppendDateTimeText the rows use; a failure to format
// marks the current test failed but still returns whatever text was appended.
std::string TimeText(int Year, int Month, int Day, int Hour, int Minute, int Second) {
    std::string text;
    EXPECT_TRUE(AppendDateTimeText(text, {Year, Month, Day, Hour, Minute, Second, 0}));
    return text;
}

TEST(MessageRows, NineColumnsFromADecodedLine) {
    TRowsFixture f;
    // PRI 13 is 1 * 8 + 5, so Facility USER and Severity NOTICE; the Time cell shows 07:08:09 as
    // written, with no fraction, and the "-  " before "x, y" is dropped.
    f.Core.AddLogLine("<13>1 2024-03-05T07:08:09.500+02:00 host1 app 1234 ID47 "
                      "[ex@1 a=\"b\"] -  x, y");
    // PRI 165 is 20 * 8 + 5, giving LOCAL4 and NOTICE; the nil process shows empty while the nil
    // Msg ID stays "-".
    f.Core.AddLogLine("<165>1 2024-03-05T00:00:00Z host2 - 0 - - \xC3\xA9t\xC3\xA9");
    // A BSD-style line: PRI 11 is 1 * 8 + 3 (USER, ERROR), and "proc[0]" gives PID 0, which shows
    // empty.
    f.Core.AddLogLine("<11>Mar  5 07:08:09 host3 proc[0]:  - lead");
    // With no sort set, rows come back in the order their lines were added.
    ASSERT_EQ(f.Core.Rows().Count(), 3u);
    EXPECT_EQ(f.Row(0),
              (std::vector<std::string>{TimeText(2024, 3, 5, 7, 8, 9), "host1", "x, y", "NOTICE",
                                        "USER", "ID47", "[ex@1 a=\"b\"]", "1234", "app"}));
    // Midnight shows the date alone; PID 0 is empty; "- " of the nil structured data goes.
    EXPECT_EQ(f.Row(1),
              (std::vector<std::string>{TimeText(2024, 3, 5, 0, 0, 0), "host2", "\xC3\xA9t\xC3\xA9",
                                        "NOTICE", "LOCAL4", "-", "", "", ""}));
    // Blanks then a dash: only the blanks go.
    EXPECT_EQ(f.Core.Rows().Cell(2, colMessage), "- lead");
    EXPECT_EQ(f.Core.Rows().Cell(2, colPID), "");

    // The full Time text is the date-only text, one space, then the time of day.
    const std::string date = TimeText(2024, 3, 5, 0, 0, 0);
    const std::string full = TimeText(2024, 3, 5, 7, 8, 9);
    EXPECT_EQ(full.substr(0, date.size() + 1), date + " ");
#ifndef _WIN32
    // The C library's default locale: short date, a space, long time.
    EXPECT_EQ(full, "03/05/24 07:08:09");
#endif
}

// Dashes at the start go first, then the blanks after them; a blank before a dash stops that, so "
// -text" keeps its dash.
TEST(MessageRows, LeadingDashesThenBlanksAreRemovedFromTheMessage) {
    struct TCase {
        std::string Text, Shown;
    };
    // Control characters such as \x01 count as blanks here, trailing blanks are kept, and a
    // message of dashes only becomes empty.
    const TCase cases[] = {
        {"- text", "text"},       {"--  text", "text"}, {" -text", "-text"},
        {"\t\x01text ", "text "}, {"a - b", "a - b"},   {"---", ""},
    };
    TRowsFixture f;
    for (const auto& c : cases)
        f.Core.AddLogLine("<13>Mar  5 07:08:09 h p: " + c.Text);
    ASSERT_EQ(f.Core.Rows().Count(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(f.Core.Rows().Cell(i, colMessage), cases[i].Shown) << cases[i].Text;
}

// Neither a parse failure nor a date that cannot exist drops a line: each still gives exactly one
// row.
TEST(MessageRows, ErrorRowsAndImpossibleDatesStillGiveRows) {
    TRowsFixture f;
    // Too short to parse: an error row whose only non-empty cell is the Message.
    f.Core.AddLogLine("<13>");
    // Feb 31, month 13 and second 60 keep their Time text exactly as written and have no time
    // value.
    f.Core.AddLogLine("<11>Feb 31 10:00:00 host proc: bad day");
    f.Core.AddLogLine("<13>1 2024-13-05T07:08:09Z h a - - - bad month");
    f.Core.AddLogLine("<13>1 2024-03-05T07:08:60Z h a - - - bad second");
    f.Core.AddLogLine("<13>Mar  5 07:08:09 host proc: after");
    ASSERT_EQ(f.Core.Rows().Count(), 5u);
    EXPECT_EQ(f.Row(0), (std::vector<std::string>{"", "", "Tessel message too short (\"<13>\")", "",
                                                  "", "", "", "", ""}));
    EXPECT_EQ(f.Core.Rows().Cell(1, colTime), "Feb 31 10:00:00");
    EXPECT_EQ(f.Core.Rows().Cell(1, colMessage), "bad day");
    EXPECT_EQ(f.Core.Rows().Cell(2, colTime), "2024-13-05T07:08:09Z");
    EXPECT_EQ(f.Core.Rows().Cell(3, colTime), "2024-03-05T07:08:60Z");
    EXPECT_EQ(f.Core.Rows().Cell(4, colMessage), "after");
    // Rows 0 to 3 are the error row and the three impossible dates; only row 4 has a real time
    // value.
    for (std::size_t row = 0; row < 4; ++row)
        EXPECT_EQ(f.Core.Rows().TimeValue(row), NoTimeValue);
    EXPECT_NE(f.Core.Rows().TimeValue(4), NoTimeValue);
}

// The s suffix makes a std::string that holds the NUL byte and the 'z' after it; a plain literal
// would end at the NUL.
TEST(MessageRows, ErrorRowKeepsTheWholeParseErrorPastANulByte) {
    using namespace std::string_literals;
    TRowsFixture f;
    f.Core.AddLogLine("<\0z"s);
    ASSERT_EQ(f.Core.Rows().Count(), 1u);
    EXPECT_EQ(f.Core.Rows().Cell(0, colMessage),
              "Tessel message has invalid PRI delimiter (\"<\0z\")"s);
}

// The Time, Severity, Facility and PID cells of a decoded row are made from its index when
// asked for; they read as the texts made from the record's fields would.
// Rows are packed in blocks of 128: the rows on both sides of a block's edge, and a block
// exactly full, read back as they were added, whatever order the cells are asked in.
TEST(MessageRows, RowsAcrossBlockEdgesReadBackWhole) {
    // Pinned at 128 so the counts below land exactly on either side of a block edge and on a full
    // block.
    constexpr std::size_t block = rows_detail::kBlockRows;
    static_assert(block == 128);
    // Messages grow by i % 300 extra characters, up to 299, so rows in one block differ widely in
    // size.
    auto message = [](std::size_t i) {
        return "message " + std::to_string(i) + std::string(i % 300, 'm');
    };
    auto host = [](std::size_t i) { return "host-" + std::to_string(i % 5); };
    // 127, 128, 129 and 384 rows: one short of a block, exactly one, one past it, and three full
    // blocks.
    for (const std::size_t count : {block - 1, block, block + 1, 3 * block}) {
        SCOPED_TRACE(count);
        TMessageRows rows;
        for (std::size_t i = 0; i < count; ++i) {
            // text and hostName go out of scope at the end of each iteration; the cells are read
            // only after the loop.
            const std::string text = message(i), hostName = host(i);
            TDecodedRow row;
            row.Severity = static_cast<int>(i % 8);
            row.Facility = static_cast<int>(i % 24);
            row.HostName = hostName;
            row.Process = "app";
            row.Message = text;
            rows.AddDecoded(row);
        }
        ASSERT_EQ(rows.Count(), count);
        for (std::size_t k = 0; k < count; ++k) {
            // 7919 is prime and divides none of the counts, so k * 7919 % count visits every row
            // once; for 128 rows, k = 1 gives row 111 and k = 2 gives row 94.
            const std::size_t i = (k * 7919) % count; // jumps between blocks
            EXPECT_EQ(rows.Cell(i, colMessage), message(i)) << i;
            EXPECT_EQ(rows.Cell(i, colHostname), host(i)) << i;
            EXPECT_EQ(rows.Cell(i, colProcess), "app") << i;
            EXPECT_EQ(rows.Severity(i), static_cast<int>(i % 8)) << i;
        }
    }
}

TEST(MessageRows, MadeCellsReadAsTheTextsOfTheRecordsFields) {
    // The dates span year 1 to 9999, the second on each side of 1970, a leap day, and 1 March
    // 2100, which follows 28 February since 2100 is no leap year.
    const TLocalDateTime dates[] = {
        {1, 1, 1, 0, 0, 1, 0},         {1969, 12, 31, 23, 59, 59, 0}, {1970, 1, 1, 0, 0, 0, 0},
        {2024, 2, 29, 12, 30, 45, 0},  {2100, 3, 1, 0, 0, 0, 0},      {2026, 12, 14, 0, 0, 1, 0},
        {9999, 12, 31, 23, 59, 59, 0},
    };
    struct TCodes {
        int Severity, Facility;
        std::int32_t Pid;
        std::string_view SeverityText, FacilityText, PidText;
    };
    // A negative PID shows empty; 16777215, which is 2^24 - 1, is the largest PID still made from
    // the index.
    const TCodes codes[] = {
        {0, 0, 0, "EMERGENCY", "KERNEL", ""},
        {3, 4, -5, "ERROR", "SECURITY1", ""},
        {5, 20, 1, "NOTICE", "LOCAL4", "1"},
        {7, 23, (1 << 24) - 1, "DEBUG", "LOCAL7", "16777215"},
        {6, 24, 1 << 24, "INFORMATIONAL", "", "16777216"}, // past the index: kept as texts
        {4, 1, INT32_MAX, "WARNING", "USER", "2147483647"},
    };
    TMessageRows rows;
    for (std::size_t i = 0; i < std::size(dates); ++i) {
        const TLocalDateTime& when = dates[i];
        // There are seven dates but six codes, so the last date reuses codes[0].
        const TCodes& code = codes[i % std::size(codes)];
        // Checks that DateTimeValue and DateTimeOfValue round-trip every date before the value is
        // used for a row.
        const std::int64_t value = DateTimeValue(when);
        const TLocalDateTime back = DateTimeOfValue(value);
        EXPECT_EQ(std::vector<int>(
                      {back.Year, back.Month, back.Day, back.Hour, back.Minute, back.Second}),
                  std::vector<int>(
                      {when.Year, when.Month, when.Day, when.Hour, when.Minute, when.Second}))
            << value;
        TDecodedRow row;
        row.Time = value;
        row.Severity = code.Severity;
        row.Facility = code.Facility;
        row.PID = code.Pid;
        row.HostName = "host";
        const std::string message = "message " + std::to_string(i); // the row keeps a view
        row.Message = message;
        rows.AddDecoded(row);
    }
    // Only TimeText is set, so the row has no time value; Facility 3 reads SYS_DAEMON, and a PID
    // of 2^24 is still shown as 16777216.
    TDecodedRow undated;
    undated.TimeText = "Feb 31 10:00:00";
    undated.Severity = 2;
    undated.Facility = 3;
    undated.PID = 1 << 24;
    rows.AddDecoded(undated);
    // An error row: only its Message is filled, and Place returns the 77 given here.
    rows.AddError("broken", 77);

    // Seven dated rows, the undated one and the error row.
    ASSERT_EQ(rows.Count(), std::size(dates) + 2);
    for (std::size_t i = 0; i < std::size(dates); ++i) {
        const TCodes& code = codes[i % std::size(codes)];
        const std::int64_t value = DateTimeValue(dates[i]);
        const TLocalDateTime& when = dates[i];
        // What the platform cannot format (Windows: before 1601) shows in ISO form.
        char iso[32];
        // 32 bytes hold the 19 characters of a four-digit-year ISO text and the terminating NUL.
        std::snprintf(iso, sizeof iso, "%04d-%02d-%02d %02d:%02d:%02d", when.Year, when.Month,
                      when.Day, when.Hour, when.Minute, when.Second);
        EXPECT_EQ(rows.Cell(i, colTime), CanFormatDateTime(when)
                                             ? TimeText(when.Year, when.Month, when.Day, when.Hour,
                                                        when.Minute, when.Second)
                                             : std::string(iso))
            << value;
        EXPECT_EQ(rows.TimeValue(i), value);
        EXPECT_EQ(rows.Severity(i), code.Severity);
        EXPECT_EQ(rows.Cell(i, colSeverity), code.SeverityText);
        EXPECT_EQ(rows.Cell(i, colFacility), code.FacilityText);
        EXPECT_EQ(rows.Cell(i, colPID), code.PidText);
        EXPECT_EQ(rows.Cell(i, colMessage), "message " + std::to_string(i));
    }
    const std::size_t last = std::size(dates);
    EXPECT_EQ(rows.Cell(last, colTime), "Feb 31 10:00:00");
    EXPECT_EQ(rows.TimeValue(last), NoTimeValue);
    EXPECT_EQ(rows.Cell(last, colFacility), "SYS_DAEMON");
    EXPECT_EQ(rows.Cell(last, colPID), "16777216");
    for (int c = 0; c < ColumnCount; ++c)
        EXPECT_EQ(rows.Cell(last + 1, c), c == colMessage ? "broken" : "") << c;
    EXPECT_EQ(rows.Place(last + 1), 77u);

    // Made texts sort and filter as kept ones do.
    rows.SortByColumn(colPID); // descending by character codes
    std::vector<std::string> pids;
    for (std::size_t row = 0; row < rows.Count(); ++row)
        pids.emplace_back(rows.Cell(row, colPID));
    EXPECT_EQ(pids, (std::vector<std::string>{"2147483647", "16777216", "16777216", "16777215", "1",
                                              "", "", "", ""}));
    // Only LOCAL4 and LOCAL7 begin with "local". The filter keeps the sorted order, so LOCAL7,
    // with PID 16777215, comes before LOCAL4, with PID 1.
    rows.SetFilter("facility:local");
    ASSERT_EQ(rows.Count(), 2u);
    EXPECT_EQ(rows.Cell(0, colFacility), "LOCAL7");
    EXPECT_EQ(rows.Cell(1, colFacility), "LOCAL4");
}

// Each case builds a fresh fixture, so no range or row carries over from the case before.
TEST(SeverityFilter, RangeDecidesWhichDecodedLinesGiveRows) {
    struct TCase {
        int Min, Max;
        std::vector<std::string> Shown;
    };
    const TCase cases[] = {
        {0, 7, {"s0", "s3", "s5", "s7", "error"}},
        {3, 3, {"s3", "error"}},
        {4, 7, {"s5", "s7", "error"}},
        {0, 0, {"s0", "error"}},
        {7, 5, {"error"}}, // invalid range: only error rows
    };
    for (const TCase& c : cases) {
        TRowsFixture f;
        f.Core.SetMinLevel(c.Min);
        f.Core.SetMaxLevel(c.Max);
        // PRIs 8, 11, 13 and 15 are USER with severities 0, 3, 5 and 7.
        for (const char* line : {"<8>Mar  5 07:08:09 h p: s0", "<11>Mar  5 07:08:09 h p: s3",
                                 "<13>Mar  5 07:08:09 h p: s5", "<15>Mar  5 07:08:09 h p: s7"})
            f.Core.AddLogLine(line);
        // The too-short line gives an error row, and it is shown in every case, even for the
        // invalid range.
        f.Core.AddLogLine("<8>");
        auto shown = MessageColumn(f.Core.Rows());
        // The error row's text starts with "Tessel" and is shortened to "error" to match the
        // cases; back() is safe because every case keeps that row.
        shown.back() = shown.back().substr(0, 5) == "Tesse" ? "error" : shown.back();
        EXPECT_EQ(shown, c.Shown) << c.Min << ".." << c.Max;
    }
}

TEST(SeverityFilter, InvalidRangeIsReportedAndDisablesApplyUntilMadeValid) {
    TRowsFixture f;
    // Apply starts enabled, and setting the maximum to 5 is valid, so no message is shown.
    EXPECT_TRUE(f.Core.ApplyEnabled());
    EXPECT_TRUE(f.Core.SetMaxLevel(5)); // Notice
    EXPECT_TRUE(f.Ui.Messages.empty());

    // A minimum of 7 with a maximum of 5 is refused: one error dialog with an OK button, the
    // choice is still stored, and Apply is turned off.
    EXPECT_FALSE(f.Core.SetMinLevel(7)); // Debug > Notice
    ASSERT_EQ(f.Ui.Messages.size(), 1u);
    EXPECT_EQ(f.Ui.Messages[0].Text,
              "Minimum severity level cannot be greater than the maximum severity level!");
    EXPECT_EQ(f.Ui.Messages[0].Type, TMsgDlgType::mtError);
    EXPECT_EQ(f.Ui.Messages[0].Buttons, TMsgDlgButtons::mbOK);
    EXPECT_EQ(f.Core.MinLevel(), 7); // the choice stays
    EXPECT_FALSE(f.Core.ApplyEnabled());

    // 6 is still below the stored minimum of 7, so the other message is shown.
    EXPECT_FALSE(f.Core.SetMaxLevel(6));
    ASSERT_EQ(f.Ui.Messages.size(), 2u);
    EXPECT_EQ(f.Ui.Messages[1].Text,
              "Maximum severity level cannot be less than the minimum severity level!");

    // Making the range valid turns Apply back on without another message.
    EXPECT_TRUE(f.Core.SetMaxLevel(7)); // equal is valid
    EXPECT_TRUE(f.Core.ApplyEnabled());
    EXPECT_EQ(f.Ui.Messages.size(), 2u);
}

TEST(ServerStatus, TextsColoursAndPadding) {
    // "Tessel Server not installed" is 27 characters, so 23 spaces pad it to the 50 that every
    // status text has.
    EXPECT_EQ(PaddedStatusText(tssNotInstalled),
              "Tessel Server not installed" + std::string(23, ' '));
    for (auto status : {tssInit, tssNotInstalled, tssRunning, tssNotRunning})
        EXPECT_EQ(PaddedStatusText(status).size(), 50u);
    EXPECT_EQ(ServerStatusTexts[tssInit], "Initializing");
    EXPECT_EQ(ServerStatusColors[tssRunning].G, 128);
    EXPECT_EQ(ServerStatusColors[tssNotRunning].R, 255);
    // No such service here (and, on a machine without a system bus, no manager either).
    bool running = true;
    // running starts true so the test shows that a failed query also clears it.
    EXPECT_FALSE(QueryServiceRunning("TesselServerNoSuchService", running));
    EXPECT_FALSE(running);
}

#ifdef _WIN32
// The window hears of a new regional format (WM_SETTINGCHANGE) and says so; the Time texts
// made after that take it, also for a date whose text was made before.
TEST(DateText, FollowsAChangeOfTheUsersShortDateFormat) {
    // Saves the user's short date format so it can be put back afterwards.
    wchar_t old[128] = {};
    ASSERT_GT(GetLocaleInfoW(LOCALE_USER_DEFAULT, LOCALE_SSHORTDATE, old, 128), 0);
    const TLocalDateTime when{2024, 3, 5, 7, 8, 9, 0};
    std::string before;
    ASSERT_TRUE(AppendDateTimeText(before, when));
    ASSERT_TRUE(SetLocaleInfoW(LOCALE_USER_DEFAULT, LOCALE_SSHORTDATE, L"dd.MM.yyyy"));
    // Tells the date code the formats changed, so the next text is made with the new format.
    NoteLocaleFormatsChanged();
    std::string after;
    const bool made = AppendDateTimeText(after, when);
    // The old format is restored before any assertion, so a failed ASSERT cannot leave the user's
    // setting changed.
    SetLocaleInfoW(LOCALE_USER_DEFAULT, LOCALE_SSHORTDATE, old);
    NoteLocaleFormatsChanged();
    ASSERT_TRUE(made);
    // "05.03.2024 " is the 10-character date plus a space; the earlier text is printed to help
    // diagnose a failure.
    EXPECT_EQ(after.substr(0, 11), "05.03.2024 ") << before;
}

// Rows read before the user changed the formats show the new ones: their Time texts are made
// when asked for, as AppendDateTimeText makes them, in every format.
TEST(DateText, RowsShowTheFormatsOfTheMoment) {
    wchar_t oldDate[128] = {}, oldTime[128] = {};
    ASSERT_GT(GetLocaleInfoW(LOCALE_USER_DEFAULT, LOCALE_SSHORTDATE, oldDate, 128), 0);
    ASSERT_GT(GetLocaleInfoW(LOCALE_USER_DEFAULT, LOCALE_STIMEFORMAT, oldTime, 128), 0);
    // 1601 is the earliest year in these dates, and 9999 the latest.
    const TLocalDateTime dates[] = {{1601, 1, 1, 0, 0, 1, 0},
                                    {2024, 2, 29, 13, 5, 9, 0},
                                    {2026, 12, 14, 0, 0, 0, 0},
                                    {9999, 12, 31, 23, 59, 59, 0}};
    // The rows are added once, before any format change, so every later Time text is made when it
    // is read.
    TMessageRows rows;
    for (const TLocalDateTime& when : dates) {
        TDecodedRow row;
        row.Time = DateTimeValue(when);
        rows.AddDecoded(row);
    }
    const std::pair<const wchar_t*, const wchar_t*> formats[] = {
        {L"dd.MM.yyyy", L"HH:mm:ss"},
        {L"yyyy-MM-dd", L"h:mm:ss tt"},
        {L"d/M/yy", L"H.mm.ss"},
        {L"dddd, MMMM d, yyyy", L"hh:mm:ss"},
    };
    // Each pair sets both the short date and the time format before the cells are compared.
    for (const auto& [date, time] : formats) {
        ASSERT_TRUE(SetLocaleInfoW(LOCALE_USER_DEFAULT, LOCALE_SSHORTDATE, date));
        ASSERT_TRUE(SetLocaleInfoW(LOCALE_USER_DEFAULT, LOCALE_STIMEFORMAT, time));
        NoteLocaleFormatsChanged();
        for (std::size_t i = 0; i < std::size(dates); ++i) {
            std::string expected;
            EXPECT_TRUE(AppendDateTimeText(expected, dates[i]));
            EXPECT_EQ(rows.Cell(i, colTime), expected) << i;
        }
    }
    // Puts back both of the user's formats and tells the date code again.
    SetLocaleInfoW(LOCALE_USER_DEFAULT, LOCALE_SSHORTDATE, oldDate);
    SetLocaleInfoW(LOCALE_USER_DEFAULT, LOCALE_STIMEFORMAT, oldTime);
    NoteLocaleFormatsChanged();
}
#endif

} // namespace
} // namespace tessel
