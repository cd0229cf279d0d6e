// The tail reader at its own level (a store folder, a fixed clock, rows, no window): the
// change test, the weekday switch, another day's file read in slices, places; and through the
// core against a separate writer process, with the open error and the status shown.
#include "CoreFixture.h"
#include "FakeUi.h"
#include "TempDir.h"
#include "WriterProcess.h"

#include "Common.h"

#include <gtest/gtest.h>

#include <fstream>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>
#endif

namespace tessel {
namespace {

using testing::AppendFile;
using testing::MessageColumn;
using testing::TCoreFixture;
using testing::TFakeService;
using testing::TFakeUi;
using testing::TTempDir;
using testing::TWriterProcess;
using testing::WriteFile;

// A tail reader over a store folder of its own, reading into rows of its own.
struct TReaderFixture {
    explicit TReaderFixture(const TClock& Clock,
                            std::chrono::milliseconds SliceTime = TTailReaderOptions{}.SliceTime)
        : Store(Temp.Path() / "store"),
          Reader({&Clock, (std::filesystem::create_directories(Store), Store), SliceTime}) {}

    // What a tick does with today's file: the change test, and the fetch when it is true.
    TFetchResult ReadToday() {
        TFetchResult result;
        if (Reader.LogFileChanged(&OpenError)) result = Reader.FetchLog({Rows, 0, 7});
        Reader.CloseLogFile();
        return result;
    }

    TTempDir Temp{"tail-reader"};
    std::filesystem::path Store;
    TMessageRows Rows;
    TTailReader Reader;
    std::string OpenError;
};

const std::string kBom = "\xEF\xBB\xBF";

std::string Line(const std::string& Text) {
    return "<13>Mar  5 07:08:09 host app: " + Text;
}

std::string Lines(int From, int To) {
    std::string out;
    for (int n = From; n <= To; ++n)
        out += Line("line-" + std::to_string(n)) + "\r\n";
    return out;
}

std::vector<std::string> Names(int From, int To) {
    std::vector<std::string> out;
    for (int n = From; n <= To; ++n)
        out.push_back("line-" + std::to_string(n));
    return out;
}

template <typename... T> std::vector<std::string> Join(T... Parts) {
    std::vector<std::string> out;
    (out.insert(out.end(), Parts.begin(), Parts.end()), ...);
    return out;
}

TEST(TailReader, FollowsAWriterProcessThroughAppendPartialTruncateReplaceAndDelete) {
    // A fixed day; the writer stamps its changes within it, so midnight never interferes.
    TFixedClock clock({2026, 12, 14, 10, 0, 0, 0});
    TCoreFixture f(&clock);
    int today = 0;
    f.Core.TailReader().IsCurrentDayOfWeek(today);
    f.Tick();
    ASSERT_EQ(f.Core.TailReader().CurrDayOfWeek(), today);
    const auto path = f.Store / LogFileName(today);
    EXPECT_EQ(f.Core.TailReader().TodayLogPath(), path);
    EXPECT_EQ(f.Core.Rows().Count(), 0u); // no file yet: nothing, silently

    TWriterProcess writer(f.Temp.Path() / "control");
    ASSERT_EQ(writer.StampFrom(LocalToFileTime({2026, 12, 14, 9, 0, 0, 0})), "ok");
    ASSERT_EQ(writer.Open(path), "ok");
    ASSERT_EQ(writer.Write(kBom + Lines(1, 10)), "ok");
    f.Ui.Selected = 4;
    f.Tick();
    // The byte-order mark does not reach the first line; the selection is kept.
    EXPECT_EQ(MessageColumn(f.Core.Rows()), Names(1, 10));
    EXPECT_EQ(f.Core.Rows().Cell(0, colHostname), "host");
    EXPECT_EQ(f.Ui.Selected, 4);

    ASSERT_EQ(writer.Write(Lines(11, 13)), "ok");
    f.Tick();
    EXPECT_EQ(MessageColumn(f.Core.Rows()), Names(1, 13));

    // A line in mid-write is held back whole and read once it is complete.
    ASSERT_EQ(writer.Write(Line("line-1")), "ok");
    f.Tick();
    EXPECT_EQ(f.Core.Rows().Count(), 13u);
    ASSERT_EQ(writer.Write("4\r\n"), "ok");
    f.Tick();
    EXPECT_EQ(MessageColumn(f.Core.Rows()), Names(1, 14));

    // A message holding line breaks (LF, lone CR) is read as separate lines; empty ones
    // give no row.
    ASSERT_EQ(writer.Write(Line("a\nb\rc\r\n\r\n")), "ok");
    f.Tick();
    EXPECT_EQ(MessageColumn(f.Core.Rows()),
              Join(Names(1, 14), std::vector<std::string>{"a", "b", "c"}));

    // Cut to nothing, then written again: read from the start; the rows stay.
    ASSERT_EQ(writer.Truncate(), "ok");
    f.Tick();
    EXPECT_EQ(f.Core.Rows().Count(), 17u);
    ASSERT_EQ(writer.Write(Lines(15, 16)), "ok");
    f.Tick();
    EXPECT_EQ(MessageColumn(f.Core.Rows()),
              Join(Names(1, 14), std::vector<std::string>{"a", "b", "c"}, Names(15, 16)));

    // Replaced by a shorter file: read again from its start.
    ASSERT_EQ(writer.Replace(kBom + Lines(17, 17)), "ok");
    f.Tick();
    EXPECT_EQ(f.Core.Rows().Cell(f.Core.Rows().Count() - 1, colMessage), "line-17");
    EXPECT_EQ(f.Core.Rows().Count(), 20u);

    // Deleted: nothing happens. Made again, longer than before: read from its start.
    ASSERT_EQ(writer.Delete(path), "ok");
    f.Tick();
    EXPECT_EQ(f.Core.Rows().Count(), 20u);
    ASSERT_EQ(writer.Open(path), "ok");
    ASSERT_EQ(writer.Write(kBom + Lines(18, 40)), "ok");
    f.Tick();
    const auto all = MessageColumn(f.Core.Rows());
    EXPECT_EQ(std::vector<std::string>(all.begin() + 20, all.end()), Names(18, 40));

    // Nothing changed: nothing read.
    f.Tick();
    EXPECT_EQ(f.Core.Rows().Count(), all.size());
    EXPECT_TRUE(f.Ui.Messages.empty());
    EXPECT_EQ(writer.Command("quit"), "ok");
}

TEST(TailReader, AnotherFileUnderTheNameIsReadFromItsStart) {
    // Each way of putting other bytes under today's name between two ticks.
    enum TWay { kRenameOver, kRewriteInPlace };
    struct TCase {
        const char* Name;
        TWay Way;
        int From, To; // the lines of the new file
    } const cases[] = {
        {"renamed over by a longer file", kRenameOver, 11, 15},
        {"renamed over by a file of the same size", kRenameOver, 4, 6},
        {"cut and written again, longer", kRewriteInPlace, 11, 15},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        TFixedClock clock({2026, 12, 14, 10, 0, 0, 0}); // a Monday
        TReaderFixture f(clock);
        const auto path = f.Store / "Tessel.1.log";
        WriteFile(path, kBom + Lines(1, 3));
        SetFileModTime(path, LocalToFileTime({2026, 12, 14, 9, 0, 0, 0}));
        f.ReadToday();
        ASSERT_EQ(MessageColumn(f.Rows), Names(1, 3));

        if (c.Way == kRenameOver) {
            const auto fresh = f.Store / "fresh.tmp";
            WriteFile(fresh, kBom + Lines(c.From, c.To));
            std::filesystem::rename(fresh, path);
        } else {
            WriteFile(path, kBom + Lines(c.From, c.To));
        }
        SetFileModTime(path, LocalToFileTime({2026, 12, 14, 9, 0, 1, 0}));
        f.ReadToday();
        EXPECT_EQ(MessageColumn(f.Rows), Join(Names(1, 3), Names(c.From, c.To)));

        // From there on it is followed as usual.
        AppendFile(path, Lines(30, 30));
        SetFileModTime(path, LocalToFileTime({2026, 12, 14, 9, 0, 2, 0}));
        f.ReadToday();
        EXPECT_EQ(MessageColumn(f.Rows), Join(Names(1, 3), Names(c.From, c.To), Names(30, 30)));
        EXPECT_EQ(f.OpenError, "");
    }
}

TEST(TailReader, ReadsExactlyToTheSizeTakenAtTheChangeTest) {
    TFixedClock clock({2026, 12, 14, 10, 0, 0, 0}); // a Monday
    TReaderFixture f(clock);
    const auto path = f.Store / "Tessel.1.log";
    WriteFile(path, kBom + Lines(1, 2) + Line("line-3"));
    SetFileModTime(path, LocalToFileTime({2026, 12, 14, 9, 0, 0, 0}));
    ASSERT_TRUE(f.Reader.LogFileChanged());
    EXPECT_EQ(f.Reader.ReadFrom(), 0);
    const std::int64_t taken = f.Reader.ReadLength();
    // The collector goes on writing while the fetch runs: those bytes wait for the next one.
    AppendFile(path, "\r\n" + Lines(4, 4));
    const TFetchResult first = f.Reader.FetchLog({f.Rows, 0, 7});
    f.Reader.CloseLogFile();
    EXPECT_EQ(MessageColumn(f.Rows), Names(1, 2));
    EXPECT_EQ(first.RowsAdded, 2u);
    EXPECT_FALSE(first.News); // the file's first load
    EXPECT_EQ(f.Reader.LastLogSize(), taken - static_cast<std::int64_t>(Line("line-3").size()));

    SetFileModTime(path, LocalToFileTime({2026, 12, 14, 9, 0, 1, 0}));
    const TFetchResult second = f.ReadToday();
    EXPECT_EQ(MessageColumn(f.Rows), Names(1, 4));
    EXPECT_EQ(second.RowsAdded, 2u);
    EXPECT_TRUE(second.News);
}

TEST(TailReader, FollowsTheWeekdayAndIgnoresLastWeeksFile) {
    TFixedClock clock({2026, 12, 14, 23, 59, 0, 0}); // Monday
    TReaderFixture f(clock);
    const auto monday = f.Store / "Tessel.1.log";
    const auto tuesday = f.Store / "Tessel.2.log";
    WriteFile(monday, kBom + Lines(1, 2));
    SetFileModTime(monday, LocalToFileTime({2026, 12, 14, 23, 58, 0, 0}));
    WriteFile(tuesday, kBom + Lines(10, 12));
    SetFileModTime(tuesday, LocalToFileTime({2026, 12, 8, 12, 0, 0, 0})); // last week

    f.ReadToday();
    EXPECT_EQ(f.Reader.CurrDayOfWeek(), 1);
    EXPECT_EQ(MessageColumn(f.Rows), Names(1, 2));

    clock.Set({2026, 12, 15, 0, 0, 1, 0}); // past midnight: Tuesday
    f.ReadToday();
    EXPECT_EQ(f.Reader.CurrDayOfWeek(), 2);
    EXPECT_EQ(f.Reader.TodayLogPath(), tuesday);
    EXPECT_EQ(f.Rows.Count(), 2u); // last week's file waits; Monday's rows stay

    // The collector writes to it today: it starts afresh, and the viewer reads it whole.
    WriteFile(tuesday, kBom + Lines(20, 21));
    SetFileModTime(tuesday, LocalToFileTime({2026, 12, 15, 0, 0, 1, 0}));
    f.ReadToday();
    EXPECT_EQ(MessageColumn(f.Rows), Join(Names(1, 2), Names(20, 21)));

    // Grown but with the same time stamp: not a change yet.
    AppendFile(tuesday, Lines(22, 22));
    SetFileModTime(tuesday, LocalToFileTime({2026, 12, 15, 0, 0, 1, 0}));
    f.ReadToday();
    EXPECT_EQ(f.Rows.Count(), 4u);
    SetFileModTime(tuesday, LocalToFileTime({2026, 12, 15, 0, 0, 2, 0}));
    f.ReadToday();
    EXPECT_EQ(MessageColumn(f.Rows), Join(Names(1, 2), Names(20, 22)));

    // An empty file of today gives nothing, and no error.
    clock.Set({2026, 12, 16, 8, 0, 0, 0});
    const auto wednesday = f.Store / "Tessel.3.log";
    WriteFile(wednesday, "");
    SetFileModTime(wednesday, LocalToFileTime({2026, 12, 16, 7, 0, 0, 0}));
    f.ReadToday();
    EXPECT_EQ(f.Rows.Count(), 5u);
    EXPECT_EQ(f.OpenError, "");
}

TEST(TailReader, ReadsAnotherDayWholeInSlicesAndFindsItsLinesAgain) {
    TFixedClock clock({2026, 12, 14, 10, 0, 0, 0}); // a Monday
    // No time per slice: each fetch reads one block and stops at a line end after it.
    TReaderFixture f(clock, std::chrono::milliseconds(0));
    const auto path = f.Store / "Tessel.3.log";
    // Lines of about 100 bytes, several blocks of them, the last one without its break.
    std::string body = kBom;
    for (int n = 1; n <= 3000; ++n)
        body += Line("line-" + std::to_string(n) + " " + std::string(60, 'x')) +
                (n < 3000 ? "\r\n" : "");
    WriteFile(path, body);

    f.Reader.StartDay(3);
    int slices = 0;
    bool replaced = true;
    for (TFetchResult result; slices == 0 || result.More; ++slices) {
        ASSERT_TRUE(f.Reader.OpenDay({f.Rows, 0, 7}, replaced, &f.OpenError)) << f.OpenError;
        EXPECT_FALSE(replaced);
        result = f.Reader.FetchLog({f.Rows, 0, 7});
        f.Reader.CloseLogFile();
        EXPECT_FALSE(result.News); // another day's rows are never news
    }
    EXPECT_GT(slices, 2);
    ASSERT_EQ(f.Rows.Count(), 3000u); // the last line too: the day is over
    EXPECT_EQ(f.Rows.Cell(2999, colMessage).substr(0, 10), "line-3000 ");

    // A row's place gives its line back, and the line is found again after a restart.
    const std::uint64_t place = f.Rows.Place(1234);
    EXPECT_EQ(f.Reader.StoredLine(place), Line("line-1235 " + std::string(60, 'x')));
    const std::optional<TLinePlace> line = f.Reader.LineOf(place);
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ(line->File.Path, path);
    EXPECT_EQ(f.Reader.StoredLine(NoPlace), "");

    // Read again from the start, with a range that turns the lines away: counted, not added.
    f.Rows.Clear();
    f.Reader.StartDay(3);
    EXPECT_EQ(f.Reader.PlaceIfRead(*line), NoPlace);
    std::size_t turnedAway = 0;
    for (TFetchResult result; f.Rows.Count() == 0 && (turnedAway == 0 || result.More);) {
        ASSERT_TRUE(f.Reader.OpenDay({f.Rows, 0, 3}, replaced, &f.OpenError));
        result = f.Reader.FetchLog({f.Rows, 0, 3});
        f.Reader.CloseLogFile();
        turnedAway += result.TurnedAway;
        if (!result.More) break;
    }
    EXPECT_EQ(f.Rows.Count(), 0u);
    EXPECT_EQ(turnedAway, 3000u);
    EXPECT_EQ(f.Reader.PlaceIfRead(*line), place); // read past it, in the same file

    // Replaced in the middle of a read: the rows of the old file go, the new one is read.
    f.Rows.Clear();
    f.Reader.StartDay(3);
    ASSERT_TRUE(f.Reader.OpenDay({f.Rows, 0, 7}, replaced, &f.OpenError));
    ASSERT_TRUE(f.Reader.FetchLog({f.Rows, 0, 7}).More);
    f.Reader.CloseLogFile();
    ASSERT_GT(f.Rows.Count(), 0u);
    const auto fresh = f.Store / "fresh.tmp";
    WriteFile(fresh, kBom + Lines(1, 3));
    std::filesystem::rename(fresh, path);
    ASSERT_TRUE(f.Reader.OpenDay({f.Rows, 0, 7}, replaced, &f.OpenError));
    EXPECT_TRUE(replaced);
    EXPECT_EQ(f.Rows.Count(), 0u);
    EXPECT_FALSE(f.Reader.FetchLog({f.Rows, 0, 7}).More);
    f.Reader.CloseLogFile();
    EXPECT_EQ(MessageColumn(f.Rows), Names(1, 3));
    EXPECT_EQ(f.Reader.PlaceIfRead(*line), NoPlace); // another file now

    // Gone: the open error names the file.
    std::filesystem::remove(path);
    EXPECT_FALSE(f.Reader.OpenDay({f.Rows, 0, 7}, replaced, &f.OpenError));
    const auto u8 = path.u8string();
    EXPECT_EQ(f.OpenError.rfind(
                  "Error opening Tessel file (" + std::string(u8.begin(), u8.end()) + "): ", 0),
              0u);
}

TEST(TailReader, ApplyReadsTodaysFileAgainWithTheNewRange) {
    TFixedClock clock({2026, 12, 14, 10, 0, 0, 0});
    TCoreFixture f(&clock);
    const auto path = f.Store / "Tessel.1.log";
    WriteFile(path, kBom + "<11>Mar  5 07:08:09 h p: err\r\n<13>Mar  5 07:08:09 h p: note\r\n");
    SetFileModTime(path, LocalToFileTime({2026, 12, 14, 9, 0, 0, 0}));
    f.Tick();
    EXPECT_EQ(MessageColumn(f.Core.Rows()), (std::vector<std::string>{"err", "note"}));
    f.Core.SetMaxLevel(3);
    f.Core.ApplyRange();
    EXPECT_EQ(f.Core.Rows().Count(), 0u);
    f.Tick();
    EXPECT_EQ(MessageColumn(f.Core.Rows()), (std::vector<std::string>{"err"}));
}

TEST(TailReader, AFileThatCannotBeOpenedShowsTheErrorOnEveryTick) {
    TFixedClock clock({2026, 12, 14, 10, 0, 0, 0});
    TCoreFixture f(&clock);
    const auto path = f.Store / "Tessel.1.log";
    WriteFile(path, kBom + Lines(1, 1));
    SetFileModTime(path, LocalToFileTime({2026, 12, 14, 9, 0, 0, 0}));
#ifdef _WIN32
    // Held by someone who shares nothing.
    HANDLE held = CreateFileW(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
#else
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizers' runtime needs file handles of its own while it checks calls.
    GTEST_SKIP() << "no file handle to spare under the sanitizers";
#endif
    // No file handle left to open it with (permissions do not stop root).
    const int lowestFree = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(lowestFree, 0);
    ::close(lowestFree);
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit low = saved;
    low.rlim_cur = static_cast<rlim_t>(lowestFree);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
#endif
    f.Tick();
    f.Tick();
#ifdef _WIN32
    CloseHandle(held);
#else
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
#endif
    ASSERT_EQ(f.Ui.Messages.size(), 2u);
    const auto u8 = path.u8string();
    const std::string prefix =
        "Error opening Tessel file (" + std::string(u8.begin(), u8.end()) + "): Cannot open file";
    for (const auto& message : f.Ui.Messages) {
        EXPECT_EQ(message.Text.substr(0, prefix.size()), prefix);
        EXPECT_GT(message.Text.size(), prefix.size() + path.string().size() + 5);
        EXPECT_EQ(message.Type, TMsgDlgType::mtError);
        EXPECT_EQ(message.Buttons, TMsgDlgButtons::mbCancel);
    }
    EXPECT_EQ(f.Core.Rows().Count(), 0u);
    EXPECT_EQ(f.Core.TailReader().LastLogSize(), 0);
    f.Tick(); // released: now it is read
    EXPECT_EQ(MessageColumn(f.Core.Rows()), Names(1, 1));
}

TEST(TailReader, AFolderInTheFilesPlaceIsNoFile) {
    TFixedClock clock({2026, 12, 14, 10, 0, 0, 0});
    TReaderFixture f(clock);
    const auto path = f.Store / "Tessel.1.log";
    // It has a size and a date of today, as a file would.
    std::filesystem::create_directory(path);
    WriteFile(path / "x", std::string(100, 'x'));
    SetFileModTime(path, LocalToFileTime({2026, 12, 14, 9, 0, 0, 0}));
    f.ReadToday();
    f.ReadToday();
    EXPECT_EQ(f.OpenError, "");
    EXPECT_EQ(f.Rows.Count(), 0u);

    // A file in its place is read from its start.
    std::filesystem::remove_all(path);
    WriteFile(path, kBom + Lines(1, 2));
    SetFileModTime(path, LocalToFileTime({2026, 12, 14, 9, 0, 1, 0}));
    f.ReadToday();
    EXPECT_EQ(MessageColumn(f.Rows), Names(1, 2));
    EXPECT_EQ(f.OpenError, "");
}

TEST(TailReader, TheTickSetsTheStatusFromTheServiceQuery) {
    TFixedClock clock({2026, 12, 14, 10, 0, 0, 0});
    TCoreFixture f(&clock);
    EXPECT_EQ(f.Core.ServerStatus(), tssInit);
    struct TCase {
        bool Found, Running;
        TServerStatus Status;
    };
    for (const TCase& c : {TCase{false, false, tssNotInstalled}, TCase{true, true, tssRunning},
                           TCase{true, false, tssNotRunning}}) {
        f.Service.Found = c.Found;
        f.Service.Running = c.Running;
        const int before = f.Ui.StatusChangedCount;
        f.Tick();
        EXPECT_EQ(f.Core.ServerStatus(), c.Status);
        EXPECT_EQ(f.Ui.StatusChangedCount, before + 1);
    }
}

#ifndef _WIN32
TEST(TailReader, WithoutTheUnitACollectorHoldingTodaysFileRuns) {
    TFixedClock clock({2026, 12, 14, 10, 0, 0, 0}); // a Monday
    TCoreFixture f(&clock);
    TWriterProcess writer(f.Temp.Path() / "control"); // locks what it opens, as the collector
    struct TCase {
        const char* Held; // the file the writer holds; nullptr: none
        bool Found, Running;
        TServerStatus Status;
    } const cases[] = {
        {nullptr, false, false, tssNotInstalled},
        {"Tessel.2.log", false, false, tssNotInstalled}, // not today's file
        {"Tessel.1.log", false, false, tssRunning},
        // Once seen in the foreground, a collector that stops is not running (it is there).
        {"Tessel.2.log", false, false, tssNotRunning},
        {nullptr, false, false, tssNotRunning},
        {"Tessel.1.log", true, false, tssNotRunning}, // the unit's own state counts
        {nullptr, true, true, tssRunning},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Held ? c.Held : "(none)");
        ASSERT_EQ(writer.Close(), "ok");
        if (c.Held) {
            ASSERT_EQ(writer.Open(f.Store / c.Held), "ok");
        }
        f.Service.Found = c.Found;
        f.Service.Running = c.Running;
        f.Tick();
        EXPECT_EQ(f.Core.ServerStatus(), c.Status);
    }
    EXPECT_EQ(writer.Command("quit"), "ok");
}
#endif

} // namespace
} // namespace tessel
