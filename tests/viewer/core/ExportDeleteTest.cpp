// The export file byte for byte, its error path, and deleting the stored logs while a
// writer holds one of them open.
#include "FakeUi.h"
#include "TempDir.h"
#include "WriterProcess.h"

#include <gtest/gtest.h>

#include "SystemError.h"

#include <fstream>
#include <sstream>

#ifdef _WIN32
#include <windows.h>
#else
#include <cerrno>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace tessel {
namespace {

using testing::TFakeService;
using testing::TFakeUi;
using testing::TTempDir;

// Reads in binary so that the CRLF line ends and the leading mark reach the comparison byte for
// byte.
std::string ReadAll(const std::filesystem::path& Path) {
    std::ifstream in(Path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Unlike TCoreFixture, this one does not create the store folder; tests that need it call
// create_directories on StoreFolder(). The members are built in declaration order, so Temp, Clock,
// Ui and Service all exist before Core is handed them. The clock is fixed on Monday 14 December
// 2026.
struct TExportFixture {
    TExportFixture()
        : Clock({2026, 12, 14, 10, 0, 0, 0}),
          Core(Ui, TViewerCoreOptions{&Clock, Temp.Path() / "store", Service.Query()}) {}
    TTempDir Temp{"viewer-export"};
    TFixedClock Clock;
    TFakeUi Ui;
    TFakeService Service;
    TViewerCore Core;
};

// A UTF-8 byte-order mark, then the column names in export order, ending in CRLF like every
// exported row.
const std::string kHeader =
    "\xEF\xBB\xBFTime,Hostname,Message,Severity,Facility,Msg ID,Struct Data,PID,Process\r\n";

TEST(Export, WritesTheRowsAsDisplayedQuotedWhereNeeded) {
    TExportFixture f;
    // Priority 13 is 1*8+5, so this row is USER and NOTICE. Its message holds a comma and quotes,
    // and its structured data holds both, so both fields must be quoted.
    f.Core.AddLogLine("<13>1 2024-03-05T00:00:00Z host1 app 42 ID1 [a b=\"c,d\"] one, \"two\"");
    // Too short to parse, so this becomes an error row with only its message filled.
    f.Core.AddLogLine("<13>");
    // Priority 10 is 1*8+2, so USER and CRITICAL. The message is non-ASCII UTF-8 and must come out
    // unchanged.
    f.Core.AddLogLine("<10>Mar  6 00:00:00 host2 proc: \xC3\xA9");
    // Sorting by time puts host2's Mar 6 row first, host1's row second and the undated error row
    // last; the expected text below follows that order.
    f.Core.SortByColumn(colTime); // newest first, error row last
    const auto path = f.Temp.Path() / "out.txt";
    {
        // A longer file already stands at the path; any leftover 'x' after the export would show
        // that it was not truncated.
        std::ofstream old(path, std::ios::binary);
        old << std::string(5000, 'x'); // replaced entirely
    }
    f.Core.ExportRows(path);
    // The times are taken from the cells, so the expected text matches the list as displayed
    // whatever time format the core uses.
    const std::string d1 = std::string(f.Core.Rows().Cell(0, colTime));
    const std::string d2 = std::string(f.Core.Rows().Cell(1, colTime));
    EXPECT_EQ(ReadAll(path),
              kHeader + d1 + ",host2,\xC3\xA9,CRITICAL,USER,,,,proc\r\n" + d2 +
                  ",host1,\"one, \"\"two\"\"\",NOTICE,USER,ID1,\"[a b=\"\"c,d\"\"]\",42,app\r\n" +
                  ",,\"Tessel message too short (\"\"<13>\"\")\",,,,,,\r\n");
    ASSERT_EQ(f.Ui.Messages.size(), 1u);
    EXPECT_EQ(f.Ui.Messages[0].Text, "Log has been exported");
    EXPECT_EQ(f.Ui.Messages[0].Type, TMsgDlgType::mtInformation);
    EXPECT_EQ(f.Ui.Messages[0].Buttons, TMsgDlgButtons::mbOK);
    // The busy cursor is released once the export is done.
    EXPECT_EQ(f.Ui.Busy, 0);

    // An empty list: the mark and the header alone.
    f.Core.ApplyRange();
    // ApplyRange clears the rows, and without a Tick nothing is read again, so the file gets the
    // mark and header alone.
    f.Core.WriteExport(path);
    EXPECT_EQ(ReadAll(path), kHeader);
}

// Quoting and disarming combine. A field with a comma, quote or line break is wrapped and its
// quotes are doubled. A first character of =, + or @, or a dash not followed by a digit or space,
// gets an apostrophe in front, inside the quotes when both apply.
TEST(Export, FieldsAreQuotedAndFormulasDisarmed) {
    const struct {
        std::string Cell;
        std::string Field;
    } cases[] = {
        {"", ""},
        {"plain text", "plain text"},
        {"a,b", "\"a,b\""},
        {"say \"hi\"", "\"say \"\"hi\"\"\""},
        {"one\r\ntwo", "\"one\r\ntwo\""},
        {"=1+2", "'=1+2"},
        {"+SUM(A1)", "'+SUM(A1)"},
        {"@cmd", "'@cmd"},
        {"-cmd|' /C calc'!A0", "'-cmd|' /C calc'!A0"},
        {"=HYPERLINK(\"x\",\"y\")", "\"'=HYPERLINK(\"\"x\"\",\"\"y\"\")\""},
        {"-", "-"},                   // a lone dash stays
        {"-5 degrees", "-5 degrees"}, // a negative number is no formula
        {"- item", "- item"},
        {"a=b", "a=b"}, // only the first character counts
        {"\t=x", "\t=x"},
    };
    for (const auto& c : cases) {
        std::string out;
        AppendExportField(out, c.Cell);
        EXPECT_EQ(out, c.Field) << c.Cell;
    }
}

// The folder is missing, so creating the file fails. Only the prefix is compared, because the rest
// names the path and the system's reason.
TEST(Export, AFileThatCannotBeCreatedIsReported) {
    TExportFixture f;
    f.Core.AddLogLine("<13>Mar  5 07:08:09 h p: x");
    const auto path = f.Temp.Path() / "missing-folder" / "out.txt";
    f.Core.ExportRows(path);
    ASSERT_EQ(f.Ui.Messages.size(), 1u);
    const std::string prefix = "Error during export: Cannot create file \"";
    EXPECT_EQ(f.Ui.Messages[0].Text.substr(0, prefix.size()), prefix);
    EXPECT_EQ(f.Ui.Messages[0].Type, TMsgDlgType::mtError);
    EXPECT_EQ(f.Ui.Messages[0].Buttons, TMsgDlgButtons::mbOK);
    EXPECT_EQ(f.Ui.Busy, 0);
    // No partial file is left behind.
    EXPECT_FALSE(std::filesystem::exists(path));
}

// u8string yields char8_t in C++20; the bytes are copied into a std::string so they compare with
// the message text.
std::string Utf8Path(const std::filesystem::path& Path) {
    const auto u8 = Path.u8string();
    return std::string(u8.begin(), u8.end());
}

// The question lists the files it is about; only the store's other weekday files go, with the
// collector stopped as well (no one holds today's file), and an administrator's own .log
// files in the folder stay.
TEST(DeleteLogs, DeletesOnlyTheOtherWeekdayFilesItListed) {
    // Day 4 is left out, so the store holds today's file and five others.
    TExportFixture f; // Monday: today's file is Tessel.1.log
    const auto store = f.Core.StoreFolder();
    std::filesystem::create_directories(store);
    for (int day = 1; day <= 7; ++day) {
        if (day == 4) continue;
        std::ofstream(store / ("Tessel." + std::to_string(day) + ".log")) << "x\r\n";
    }
    // Near misses of the Tessel.N.log pattern for N from 1 to 7, and unrelated files; none of them
    // may be listed or deleted.
    const char* const kept[] = {"notes-admin.log", "OLD.LOG",    "Tessel.8.log",
                                "Tessel.0.log",    "Tessel.log", "Tessel.2.log.bak",
                                "notes.txt"};
    for (const char* name : kept)
        std::ofstream(store / name) << "keep";

    // One line per file in day order after a blank line, in the same form Utf8Path gives.
    std::string question = "Are you sure you want to delete previous Tessel files?\n";
    for (int day : {2, 3, 5, 6, 7})
        question += "\n" + Utf8Path(store / ("Tessel." + std::to_string(day) + ".log"));
    EXPECT_EQ(f.Core.OlderLogFiles().size(), 5u);

    // No: nothing deleted, nothing more said.
    f.Core.DeleteOlderLogs();
    // With no answer queued, the question is the only message and nothing is deleted.
    ASSERT_EQ(f.Ui.Messages.size(), 1u);
    EXPECT_EQ(f.Ui.Messages[0].Text, question);
    EXPECT_EQ(f.Ui.Messages[0].Type, TMsgDlgType::mtConfirmation);
    EXPECT_EQ(f.Ui.Messages[0].Buttons, TMsgDlgButtons::mbYesNo);
    EXPECT_TRUE(std::filesystem::exists(store / "Tessel.2.log"));

    // Yes.
    f.Ui.Messages.clear();
    // The queued Yes is taken by the confirmation.
    f.Ui.Answers.push_back(TModalResult::mrYes);
    f.Core.DeleteOlderLogs();
    ASSERT_EQ(f.Ui.Messages.size(), 2u);
    EXPECT_EQ(f.Ui.Messages[0].Text, question);
    EXPECT_EQ(f.Ui.Messages[1].Text, "Logs have been deleted!");
    EXPECT_EQ(f.Ui.Messages[1].Type, TMsgDlgType::mtInformation);
    EXPECT_EQ(f.Ui.Messages[1].Buttons, TMsgDlgButtons::mbOK);
    EXPECT_TRUE(std::filesystem::exists(store / "Tessel.1.log")); // today's, though no one holds it
    for (int day = 2; day <= 7; ++day)
        EXPECT_FALSE(std::filesystem::exists(store / ("Tessel." + std::to_string(day) + ".log")))
            << day;
    for (const char* name : kept)
        EXPECT_TRUE(std::filesystem::exists(store / name)) << name;

    // Nothing older left: said so, nothing asked.
    f.Ui.Messages.clear();
    f.Core.DeleteOlderLogs();
    ASSERT_EQ(f.Ui.Messages.size(), 1u);
    EXPECT_EQ(f.Ui.Messages[0].Text, "There are no older logs to delete.");
    EXPECT_EQ(f.Ui.Messages[0].Type, TMsgDlgType::mtInformation);
    EXPECT_TRUE(f.Core.OlderLogFiles().empty());

    // Another day: yesterday's file (Monday's) is older now, and goes.
    f.Clock.Set({2026, 12, 15, 10, 0, 0, 0});
    // 15 December 2026 is a Tuesday, so today's file becomes Tessel.2.log, which is already gone,
    // and Monday's Tessel.1.log counts as older.
    ASSERT_EQ(f.Core.OlderLogFiles(), std::vector<std::filesystem::path>{store / "Tessel.1.log"});
    f.Ui.Answers.push_back(TModalResult::mrYes);
    f.Core.DeleteOlderLogs();
    EXPECT_FALSE(std::filesystem::exists(store / "Tessel.1.log"));
    EXPECT_TRUE(std::filesystem::exists(store / "notes-admin.log"));
}

// Builds the expected report line: the path in UTF-8, then the system's text for the error code.
std::string FileError(const std::filesystem::path& Path, unsigned long Code) {
    const auto u8 = Path.u8string();
    return "Cannot delete file \"" + std::string(u8.begin(), u8.end()) + "\". " +
           SystemErrorText(Code);
}

#ifdef _WIN32
// The error codes the report is expected to carry for the read-only file and the held file on this
// platform.
const unsigned long kReadOnlyError = ERROR_ACCESS_DENIED;
const unsigned long kHeldError = ERROR_SHARING_VIOLATION;
#else
const unsigned long kReadOnlyError = EACCES;
const unsigned long kHeldError = EBUSY;
#endif

TEST(DeleteLogs, ReportsTheFilesThatStayedWithTheSystemsReason) {
    // kFolder is a directory named like a log file; kHeld is opened by a separate writer process.
    enum TKind { kFile, kReadOnly, kFolder, kHeld };
    struct TCase {
        const char* Name;
        TKind Kind;
        bool Stays;
        unsigned long Reported; // 0: not in the report
    } const cases[] = {
        {"Tessel.2.log", kFile, false, 0},
        {"Tessel.4.log", kFolder, true, 0}, // not a file: passed over
        {"Tessel.3.log", kReadOnly, true, kReadOnlyError},
        {"Tessel.5.log", kHeld, true, kHeldError}, // held, but not today's file
    };
    TExportFixture f;
    const auto store = f.Core.StoreFolder();
    std::filesystem::create_directories(store);
    // A separate process holds the file open, driven by commands through the control path.
    testing::TWriterProcess writer(f.Temp.Path() / "control");
    for (const TCase& c : cases) {
        const auto path = store / c.Name;
        // Such a directory matches the name pattern but is not a file; it must stay and go
        // unreported.
        if (c.Kind == kFolder) {
            std::filesystem::create_directory(path);
            continue;
        }
        std::ofstream(path) << "x\r\n";
        // Removes every write bit, leaving the file read-only.
        if (c.Kind == kReadOnly)
            std::filesystem::permissions(path,
                                         std::filesystem::perms::owner_write |
                                             std::filesystem::perms::group_write |
                                             std::filesystem::perms::others_write,
                                         std::filesystem::perm_options::remove);
        if (c.Kind == kHeld) {
            // "ok" comes back only once the writer holds the file open, so the deletion below runs
            // against a held file.
            ASSERT_EQ(writer.Open(path), "ok");
        }
    }

    f.Ui.Answers.push_back(TModalResult::mrYes);
    f.Core.DeleteOlderLogs();
    // Only the cases with a code appear, in table order, each on its own line.
    std::string expected = "These logs could not be deleted:";
    for (const TCase& c : cases) {
        EXPECT_EQ(std::filesystem::exists(store / c.Name), c.Stays) << c.Name;
        if (c.Reported) expected += "\n" + FileError(store / c.Name, c.Reported);
    }
    ASSERT_EQ(f.Ui.Messages.size(), 2u);
    EXPECT_EQ(f.Ui.Messages[1].Text, expected);
    EXPECT_EQ(f.Ui.Messages[1].Type, TMsgDlgType::mtError);
    EXPECT_EQ(f.Ui.Messages[1].Buttons, TMsgDlgButtons::mbOK);
    // Releases the held file, and the restored write bit lets the temporary folder be removed.
    EXPECT_EQ(writer.Command("quit"), "ok");
    std::filesystem::permissions(store / "Tessel.3.log", std::filesystem::perms::owner_write,
                                 std::filesystem::perm_options::add);
}

#ifndef _WIN32
// A user who may not change the store folder: every older log stays and is reported.
TEST(DeleteLogs, AUserWithoutRightsIsToldWhatStayed) {
    TExportFixture f;
    const auto store = f.Core.StoreFolder();
    std::filesystem::create_directories(store);
    std::vector<std::string> names;
    for (int day = 2; day <= 7; ++day)
        names.push_back("Tessel." + std::to_string(day) + ".log");
    for (const auto& name : names)
        std::ofstream(store / name) << "x\r\n";

    // As root the deletion runs in a child as nobody (the folder stays root's); otherwise
    // the folder is made read-only for its owner.
    const bool root = ::geteuid() == 0;
    // Without write permission on the folder, no entry in it can be unlinked, so every older log
    // fails.
    if (!root)
        std::filesystem::permissions(store, std::filesystem::perms::owner_write,
                                     std::filesystem::perm_options::remove);
    // The child's fake UI state is lost when it exits, so the final message text comes back
    // through this pipe.
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(pipeFds[0]);
        // As root, the child drops to group and user 65534 first, group before user so that setgid
        // is still allowed; exit code 2 reports a failed switch.
        if (root && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(2);
        f.Ui.Answers.push_back(TModalResult::mrYes);
        f.Core.DeleteOlderLogs();
        const std::string& text = f.Ui.Messages.back().Text;
        // Exit code 3 reports a short write, so the parent never compares a truncated message.
        const bool written =
            ::write(pipeFds[1], text.data(), text.size()) == static_cast<ssize_t>(text.size());
        ::_exit(written ? 0 : 3);
    }
    ::close(pipeFds[1]);
    std::string text;
    char buffer[4096];
    // The loop ends at end of file, which comes only after both write ends are closed: the
    // parent's just above and the child's at its exit.
    for (ssize_t n; (n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<std::size_t>(n));
    ::close(pipeFds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    // The folder's write bit is restored before any assertion can stop the test, so the temporary
    // folder can still be removed.
    if (!root)
        std::filesystem::permissions(store, std::filesystem::perms::owner_write,
                                     std::filesystem::perm_options::add);
    // Exit code 0 means the child ran the deletion and sent the whole text.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    std::string expected = "These logs could not be deleted:";
    for (const auto& name : names)
        expected += "\nCannot delete file \"" + (store / name).string() + "\". Permission denied";
    EXPECT_EQ(text, expected);
    for (const auto& name : names)
        EXPECT_TRUE(std::filesystem::exists(store / name)) << name;
}
#endif

} // namespace
} // namespace tessel
