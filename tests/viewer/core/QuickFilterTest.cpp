// The quick filter over the rows held (words, exclusions, column prefixes, case), the counts
// of the status bar and the tint of a row by its severity.
#include "QuickFilter.h"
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
        // Facilities by their usual names and numbers, exactly; other text as a word.
        {"facility:1", {kDisk, kConn, kJob}},
        {"facility:16", {kUni}},
        {"facility:LOCAL0", {kUni}},
        {"facility:local", {kUni}},
        {"facility:auth", {}},
        {"facility:24", {}},
        {"-facility:user", {kUni, kError}},
        // Severities by name or number, with a comparison of the numbers.
        {"sev:err", {kDisk}},
        {"SEVERITY:3", {kDisk}},
        {"sev:error", {kDisk}},
        {"sev:<=warning", {kDisk, kConn}},
        {"sev:<4", {kDisk}},
        {"sev:>notice", {kJob, kUni}},
        {"sev:>=info", {kJob, kUni}},
        {"sev:=debug", {kJob}},
        {"sev:!=debug", {kDisk, kConn, kUni, kError}},
        {"-sev:debug", {kDisk, kConn, kUni, kError}},
        {"sev:bogus", all}, // not a severity (yet): says nothing
        {"sev:<=", all},
        // Phrases and OR.
        {"\"disk full\"", {kDisk}},
        {"\"full disk\"", {}},
        {"\"job  done\"", {}},
        {"\"connection refused\" OR job", {kConn, kJob}},
        {"disk OR job OR alice", {kDisk, kConn, kJob}},
        {"host:web OR app:postgres -sev:debug", {kDisk, kConn}},
        {"OR disk", {kDisk}},
        {"disk OR", {kDisk}},
        {"or", {kError}}, // only the upper-case word joins: this one is a word ("short")
        {"-\"too short\"", {kDisk, kConn, kJob, kUni}},
        {"\"open", {}}, // a phrase not closed yet: up to the end
        // Regular expressions between slashes.
        {"/^disk/", {kDisk}},
        {"/d.sk f/", {kDisk}},
        {"/web0[12]/", {kDisk, kJob}},
        {"/refused$/", {kConn}},
        {"/^job|alice/", {kConn, kJob}},
        {"/\\d\\d/", {kDisk, kConn, kJob, kError}},
        {"/[^a-z ]{/", all},            // outside the subset: left out
        {"/(disk)/", all},              // groups too
        {"/\xC3\xBCn.c[o]de/", {kUni}}, // a dot is one character
        {"/var/", {kDisk}},
        {"host:/^web/", {kDisk, kJob}},
        {"-/o+n/", {kUni, kError}}, // "on", "done", "connection"
        {"/x*/", all},              // matches the empty text
    };
    TFilterFixture f;
    f.AddAll();
    for (const TCase& c : cases) {
        f.Core.QuickFilterChange(c.Text);
        EXPECT_EQ(MessageColumn(f.Core.Rows()), c.Shown) << "filter \"" << c.Text << "\"";
        EXPECT_EQ(f.Core.Rows().TotalCount(), std::size(kLines));
    }
}

// Folding touches the 26 letters only: the characters just before 'A' and after 'Z' stay.
TEST(QuickFilter, CaseFoldingAtTheEndsOfTheAlphabet) {
    struct TCase {
        const char* Haystack;
        const char* Word;
        bool Found;
    } const cases[] = {
        {"A", "a", true},
        {"a", "A", true},
        {"Z", "z", true},
        {"z", "Z", true},
        {"@", "`", false},
        {"`", "@", false},
        {"[", "{", false},
        {"{", "[", false},
        {"@", "@", true},
        {"[", "[", true},
        {"x@y", "X@Y", true},
        {"\xC3\x80", "\xC3\xA0", true},  // U+00C0 and U+00E0
        {"\xC3\x97", "\xC3\xB7", false}, // multiplication and division signs are no pair
    };
    for (const TCase& c : cases) {
        EXPECT_EQ(TQuickFilter::Contains(c.Haystack, TQuickFilter::FoldCase(c.Word)), c.Found)
            << c.Haystack << " / " << c.Word;
    }
    EXPECT_EQ(TQuickFilter::FoldCase("@AZ[`az{"), "@az[`az{");
}

TEST(QuickFilter, MatchRangesForHighlighting) {
    struct TCase {
        const char* Filter;
        const char* Cell;
        int Column;
        std::vector<std::pair<std::size_t, std::size_t>> Ranges;
    } const cases[] = {
        {"disk", "Disk FULL on disk", colMessage, {{0, 4}, {13, 17}}},
        {"disk /o[nr]/ -full", "Disk FULL on /var", colMessage, {{0, 4}, {10, 12}}},
        {"\"l o\"", "full on", colMessage, {{3, 6}}},
        {"dis is", "disk", colMessage, {{0, 3}}}, // overlapping: joined
        {"host:web", "web01", colHostname, {{0, 3}}},
        {"host:web", "web01", colMessage, {}},
        {"web", "web01", colSeverity, {}}, // not a searched column
        {"sev:err error", "ERROR", colSeverity, {}},
        {"/o+/", "foo boo", colMessage, {{1, 3}, {5, 7}}},
        {"x OR /^f/", "fix", colMessage, {{0, 1}, {2, 3}}},
    };
    for (const TCase& c : cases) {
        TQuickFilter filter;
        filter.SetText(c.Filter);
        EXPECT_EQ(filter.MatchRanges(c.Cell, c.Column), c.Ranges) << c.Filter << " in " << c.Cell;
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
    f.Core.SortByColumn(colMessage); // descending
    EXPECT_EQ(MessageColumn(f.Core.Rows()),
              (std::vector<std::string>{kUni, kConn, "alert", kError}));
    f.Core.QuickFilterChange("");
    EXPECT_EQ(f.Core.Rows().Count(), 7u);
    EXPECT_EQ(f.Core.Rows().Cell(0, colMessage), kUni);
    EXPECT_EQ(f.Core.RowCountsText(), "7 / 7, errors: 3");

    // Apply (reading the file again) keeps the filter text.
    f.Core.QuickFilterChange("host:web");
    f.Core.ApplyRange();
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
    f.Core.SetMinLevel(4); // Warning .. Debug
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
    f.Core.SortByColumn(colSeverity); // descending: WARNING first
    f.Core.QuickFilterChange("-app:zz");
    ASSERT_EQ(f.Core.Rows().Cell(0, colSeverity), "WARNING");
    EXPECT_EQ(f.Core.Rows().Tint(0), TRowTint::rtAmber);
    ASSERT_EQ(f.Core.Rows().Cell(5, colSeverity), "DEBUG");
    EXPECT_EQ(f.Core.Rows().Tint(5), TRowTint::rtGrey);
    EXPECT_EQ(f.Core.Rows().Tint(8), TRowTint::rtNone); // the error row, last
}

} // namespace
} // namespace tessel
