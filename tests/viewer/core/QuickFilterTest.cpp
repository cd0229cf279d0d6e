// The quick filter over the rows held (words, exclusions, column prefixes, case), the counts
// of the status bar and the tint of a row by its severity.
#include "FakeUi.h"

#include <gtest/gtest.h>

namespace tessel {
namespace {

using testing::MessageColumn;
using testing::TFakeService;
using testing::TFakeUi;

// One line per kind of row; the message texts name the rows in the expectations.
const char* const kLines[] = {
    // Error (3), USER, host web01, process nginx
    "<11>Mar  5 07:08:09 web01 nginx[12]: Disk FULL on /var",
    // Warning (4), USER, host db02, process postgres, Msg ID CONN, struct data
    "<12>1 2024-03-05T07:08:09Z db02 postgres 99 CONN [meta@1 user=\"alice\"] connection refused",
    // Debug (7), USER, host web02, process cron
    "<15>Mar  5 07:08:09 web02 cron: job done",
    // Informational (6), LOCAL0, host mail, process sendmail
    "<134>Mar  5 07:08:09 mail sendmail: \xC3\x9Cn\xC3\xAF\x63ode \xC3\x89\x43OLE "
    "\xD0\x81\xD0\x9B\xD0\x9A\xD0\x90",
    // an error row
    "<13>",
};
const std::string kDisk = "Disk FULL on /var";
const std::string kConn = "connection refused";
const std::string kJob = "job done";
const std::string kUni =
    "\xC3\x9Cn\xC3\xAF\x63ode \xC3\x89\x43OLE \xD0\x81\xD0\x9B\xD0\x9A\xD0\x90";
const std::string kError = "Tessel message too short (\"<13>\")";

struct TFilterFixture {
    TFilterFixture()
        : Clock({2026, 12, 14, 10, 0, 0, 0}),
          Core(Ui,
               TViewerCoreOptions{&Clock, std::filesystem::path("unused-store"), Service.Query()}) {
    }
    void AddAll() {
        for (const char* line : kLines)
            Core.AddLogLine(line);
    }
    TFixedClock Clock;
    TFakeUi Ui;
    TFakeService Service;
    TViewerCore Core;
};

TEST(QuickFilter, WordsPrefixesExclusionsAndCase) {
    struct TCase {
        std::string Text;
        std::vector<std::string> Shown;
    };
    const std::vector<std::string> all = {kDisk, kConn, kJob, kUni, kError};
    const TCase cases[] = {
        {"", all},
        {"   ", all},
        {"disk", {kDisk}},
        {"DISK full", {kDisk}}, // every word must hold
        {"disk refused", {}},   // ... in the same row
        {"-web", {kConn, kUni, kError}},
        {"host:web", {kDisk, kJob}},
        {"HOST:WEB01", {kDisk}}, // the prefix in any case
        {"host:nginx", {}},      // nginx is the process, not the host
        {"app:nginx", {kDisk}},
        {"nginx", {kDisk}}, // Process is searched by plain words
        {"db02", {kConn}},  // Hostname too
        {"msgid:conn", {kConn}},
        {"msgid:refused", {}}, // only the Msg ID column
        {"alice", {kConn}},    // Struct Data
        {"user", {kConn}},     // Facility is not searched by plain words
        {"facility:user", {kDisk, kConn, kJob}},
        {"facility:local0", {kUni}},
        {"facility:user -app:cron", {kDisk, kConn}},
        {"-host:web -app:sendmail", {kConn, kError}},
        {"too short", {kError}},              // an error row by its text
        {"host:tessel", {}},                  // ... which is no host
        {"\xC3\xBCn\xC3\x8f\x43ODE", {kUni}}, // Latin-1 letters either way
        {"\xC3\xA9\x63ole", {kUni}},
        {"\xD1\x91\xD0\xBB\xD0\xBA\xD0\xB0", {kUni}}, // Cyrillic, also U+0401 -> U+0451
        {"-", all},                                   // a lone dash is no word
        {"host:", all},                               // a prefix alone restricts nothing yet
        {"-host:", all},
        {"foo:bar", {}}, // an unknown prefix is part of the word
        {"/var", {kDisk}},
        {"var/", {}},
        {"refused\t-job", {kConn}},
    };
    TFilterFixture f;
    f.AddAll();
    for (const TCase& c : cases) {
        f.Core.QuickFilterChange(c.Text);
        EXPECT_EQ(MessageColumn(f.Core.Rows()), c.Shown) << "filter \"" << c.Text << "\"";
        EXPECT_EQ(f.Core.Rows().TotalCount(), std::size(kLines));
    }
}

TEST(QuickFilter, CountsFollowTheFilterAppendsSortAndReset) {
    TFilterFixture f;
    f.AddAll();
    EXPECT_EQ(f.Core.RowCountsText(), "5 / 5, errors: 1");

    const int changes = f.Ui.RowsChangedCount;
    f.Core.QuickFilterChange("web");
    EXPECT_GT(f.Ui.RowsChangedCount, changes);
    EXPECT_EQ(f.Core.RowCountsText(), "2 / 5, errors: 1");
    f.Core.QuickFilterChange("-web");
    EXPECT_EQ(f.Core.RowCountsText(), "3 / 5, errors: 0");

    // Rows read while a filter is set are shown only when they pass it.
    f.Core.AddLogLine("<8>Mar  5 07:08:09 web03 kernel: panic");
    f.Core.AddLogLine("<9>Mar  5 07:08:09 other kernel: alert");
    EXPECT_EQ(f.Core.RowCountsText(), "4 / 7, errors: 1");
    EXPECT_EQ(MessageColumn(f.Core.Rows()),
              (std::vector<std::string>{kConn, kUni, kError, "alert"}));

    // A sort orders the shown rows without letting hidden ones in.
    f.Core.lvTesselColumnClick(colMessage); // descending
    EXPECT_EQ(MessageColumn(f.Core.Rows()),
              (std::vector<std::string>{kUni, kConn, "alert", kError}));
    f.Core.QuickFilterChange("");
    EXPECT_EQ(f.Core.Rows().Count(), 7u);
    EXPECT_EQ(f.Core.Rows().Cell(0, colMessage), kUni);
    EXPECT_EQ(f.Core.RowCountsText(), "7 / 7, errors: 3");

    // Apply (reading the file again) keeps the filter text.
    f.Core.QuickFilterChange("host:web");
    f.Core.btnApplyClick();
    EXPECT_EQ(f.Core.RowCountsText(), "0 / 0, errors: 0");
    EXPECT_EQ(f.Core.Rows().FilterText(), "host:web");
    f.Core.AddLogLine(kLines[0]);
    f.Core.AddLogLine(kLines[1]);
    EXPECT_EQ(MessageColumn(f.Core.Rows()), (std::vector<std::string>{kDisk}));
}

TEST(QuickFilter, SelectedMessageStaysSelectedWhileShown) {
    TFilterFixture f;
    f.AddAll();
    f.Ui.Selected = 3; // kUni
    f.Core.QuickFilterChange("-web");
    EXPECT_EQ(f.Ui.Selected, 1);
    EXPECT_EQ(f.Core.Rows().Cell(1, colMessage), kUni);
    f.Core.QuickFilterChange("");
    EXPECT_EQ(f.Ui.Selected, 3);
    f.Core.QuickFilterChange("disk");
    EXPECT_EQ(f.Ui.Selected, -1);
}

TEST(QuickFilter, SeverityRangeStillDecidesWhatIsHeld) {
    TFilterFixture f;
    f.Core.cmbMinLevelChange(4); // Warning .. Debug
    f.Core.QuickFilterChange("web");
    f.AddAll();
    EXPECT_EQ(MessageColumn(f.Core.Rows()), (std::vector<std::string>{kJob}));
    EXPECT_EQ(f.Core.RowCountsText(), "1 / 4, errors: 0");
}

TEST(RowTint, BySeverity) {
    const TRowTint expected[] = {TRowTint::rtRed,  TRowTint::rtRed,   TRowTint::rtRed,
                                 TRowTint::rtRed,  TRowTint::rtAmber, TRowTint::rtNone,
                                 TRowTint::rtNone, TRowTint::rtGrey};
    TFilterFixture f;
    for (int severity = 0; severity < 8; ++severity)
        f.Core.AddLogLine("<" + std::to_string(8 + severity) + ">Mar  5 07:08:09 h p: m");
    f.Core.AddLogLine("<8>");
    ASSERT_EQ(f.Core.Rows().Count(), 9u);
    for (int severity = 0; severity < 8; ++severity) {
        EXPECT_EQ(f.Core.Rows().Severity(severity), severity);
        EXPECT_EQ(f.Core.Rows().Tint(severity), expected[severity]) << severity;
    }
    EXPECT_EQ(f.Core.Rows().Severity(8), NoSeverity);
    EXPECT_EQ(f.Core.Rows().Tint(8), TRowTint::rtNone);
    // The tint follows the row through a sort and a filter.
    f.Core.lvTesselColumnClick(colSeverity); // descending: WARNING first
    f.Core.QuickFilterChange("-app:zz");
    ASSERT_EQ(f.Core.Rows().Cell(0, colSeverity), "WARNING");
    EXPECT_EQ(f.Core.Rows().Tint(0), TRowTint::rtAmber);
    ASSERT_EQ(f.Core.Rows().Cell(5, colSeverity), "DEBUG");
    EXPECT_EQ(f.Core.Rows().Tint(5), TRowTint::rtGrey);
    EXPECT_EQ(f.Core.Rows().Tint(8), TRowTint::rtNone); // the error row, last
}

} // namespace
} // namespace tessel
