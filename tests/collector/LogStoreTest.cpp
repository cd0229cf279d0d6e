// The daily log store on its own: a fake clock, a temp folder, no sockets and no threads.
#include "LogStore.h"
#include "Common.h"
#include "FileBytes.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <vector>

#ifndef _WIN32
#include <csignal>
#include <sys/resource.h>
#endif

namespace tessel::testing {
namespace {

using namespace std::chrono_literals;

constexpr char kBom[] = "\xEF\xBB\xBF";

std::string Stored(std::string_view Message) {
    std::string out = "kept:";
    AppendStoredLine(out, Message);
    return out;
}

TEST(StoredLineTest, EveryMessageIsOneLine) {
    const struct {
        std::string Message;
        std::string Line;
    } cases[] = {
        {"plain text", "plain text"},
        {"tab\tstays, DEL \x7F too", "tab\tstays, DEL \x7F too"},
        {"one LF dropped\n", "one LF dropped"},
        {"one CR LF dropped\r\n", "one CR LF dropped"},
        {"only one\n\n", "only one#012"},
        {"CR alone\r", "CR alone#015"},
        {"LF\r\ninside", "LF#015#012inside"},
        // A sender's attempt at a second row with its own host and severity.
        {"login ok\r\n<0>Oct 11 22:14:16 dc01 sshd[1]: FORGED",
         "login ok#015#012<0>Oct 11 22:14:16 dc01 sshd[1]: FORGED"},
        {std::string("nul\0byte", 8), "nul#000byte"},
        {std::string("python ends with NUL\0", 21), "python ends with NUL"},
        {std::string("LF then NUL\n\0", 13), "LF then NUL"},
        {std::string("only one NUL\0\0", 14), "only one NUL#000"},
        {"\x1B[31mred\x1B[0m", "#033[31mred#033[0m"},
        {"\x01\x1F", "#001#037"},
        {"0123456789abcde\x1B and on", "0123456789abcde#033 and on"},
        // The word-at-a-time scan's edges: 0x1F is the highest byte escaped and 0x20 the
        // lowest kept, 0x7F the highest plain byte and 0x80 the lowest that is not, in every
        // place of a word.
        {"abcdefg\x1Fhijklmnop", "abcdefg#037hijklmnop"},
        {"\x1F"
         "bcdefghijklmnop",
         "#037bcdefghijklmnop"},
        {"abcdefghijklmno\x1F", "abcdefghijklmno#037"},
        {"abc\x1F\x1F"
         "fgh\x1F"
         "jklmnop",
         "abc#037#037fgh#037jklmnop"},
        {"        \x20\x20\x20\x20\x20\x20\x20\x20", "                "},
        {"\x7F\x7F\x7F\x7F\x7F\x7F\x7F\x7F\x7F", "\x7F\x7F\x7F\x7F\x7F\x7F\x7F\x7F\x7F"},
        {"abcdefg\x80hijklmnop", "abcdefg\xEF\xBF\xBDhijklmnop"},
        {"abcdefgh\t\t\t\t\t\t\t\t", "abcdefgh\t\t\t\t\t\t\t\t"},
        {"abcdefgh\x09\x0A\x0B\x0C\x0D\x0E\x0F\x10x", "abcdefgh\t#012#013#014#015#016#017#020x"},
        {"0123456789abcdef\xC3\xA9 and on", "0123456789abcdef\xC3\xA9 and on"},
        {"0123456789abcdefg\xFF", "0123456789abcdefg\xEF\xBF\xBD"},
        {"h\xC3\xA9llo \xE2\x82\xAC \xF0\x9F\x98\x80",
         "h\xC3\xA9llo \xE2\x82\xAC \xF0\x9F\x98\x80"},
        {"bad \xE9 byte", "bad \xEF\xBF\xBD byte"},
        {"cut \xE2\x82\n", "cut \xEF\xBF\xBD"},
        {"\xC3\n\xA9", "\xEF\xBF\xBD#012\xEF\xBF\xBD"},
        {"", ""},
        {"\n", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Stored(c.Message), "kept:" + c.Line) << c.Message;
}

// A clock whose date and ticks the test sets; each reading can be made to move the date on,
// as the real clock does across midnight between two readings.
class TTestClock final : public TClock {
public:
    TLocalDateTime Now() const override {
        const TLocalDateTime now = Next();
        ++FReadings;
        return now;
    }
    // The cheap reading of the seconds is what the next reading of the date would say; it is
    // not counted as one.
    std::int64_t UnixSeconds() const override { return LocalToUnixSeconds(Next()); }
    int Readings() const noexcept { return FReadings; }
    std::chrono::steady_clock::time_point Ticks() const override { return FTicks; }

    void Set(TLocalDateTime When) {
        FNow = When;
        FLater.reset();
        FStepDays = 0;
        FReadings = 0;
    }
    // Every reading is one day later than the one before, the first at When.
    void SetStepping(TLocalDateTime When) {
        Set(When);
        FStepDays = 1;
    }
    // The first reading gives When, every later one Later.
    void SetAcross(TLocalDateTime When, TLocalDateTime Later) {
        Set(When);
        FLater = Later;
    }
    void Advance(std::chrono::seconds By) { FTicks += By; }

private:
    TLocalDateTime Next() const {
        if (FStepDays != 0)
            return FileTimeToLocal(LocalToFileTime(FNow) +
                                   std::int64_t{FReadings} * FStepDays * 86400 * 10'000'000);
        if (FLater && FReadings > 0) return *FLater;
        return FNow;
    }

    TLocalDateTime FNow;
    std::optional<TLocalDateTime> FLater;
    int FStepDays = 0;
    mutable int FReadings = 0;
    std::chrono::steady_clock::time_point FTicks{};
};

class LogStoreTest : public ::testing::Test {
protected:
    // Monday 14 December 2026.
    static TLocalDateTime Monday(int Hour = 10, int Minute = 0, int Second = 0, int Ms = 0) {
        return {2026, 12, 14, Hour, Minute, Second, Ms};
    }
    static TLocalDateTime DaysLater(TLocalDateTime When, int Days) {
        return FileTimeToLocal(LocalToFileTime(When) + std::int64_t{Days} * 86400 * 10'000'000);
    }

    std::filesystem::path Folder() const { return FDir.Path() / "store"; }
    std::filesystem::path Path(int Day) const { return Folder() / LogFileName(Day); }
    std::string File(int Day) const { return ReadBytes(Path(Day)); }
    // A file as the store would find it, last written at When.
    void Prepare(int Day, const std::string& Bytes, TLocalDateTime When) {
        std::filesystem::create_directories(Folder());
        WriteBytes(Path(Day), Bytes);
        SetFileModTime(Path(Day), LocalToFileTime(When));
    }
    std::vector<std::string> Entries() const {
        std::vector<std::string> texts;
        for (const auto& e : FLog.Entries())
            texts.push_back((e.Type == TEventType::etError ? "E " : "I ") + e.Text);
        return texts;
    }

    TTempDir FDir{"logstore"};
    TTestClock FClock;
    TRecordingEventLog FLog;
    TDailyLogStore FStore{Folder(), FClock, FLog};
};

TEST_F(LogStoreTest, OpenAppendsToTodaysFileAndStartsAnyOtherAfresh) {
    const struct {
        const char* Name;
        int DayShift; // last write relative to today
        std::string Before;
        std::string After;
    } cases[] = {
        {"last week", -7, "old line\r\n", std::string(kBom) + "new\r\n"},
        {"in the future", 7, "future line\r\n", std::string(kBom) + "new\r\n"},
        {"today, empty", 0, "", std::string(kBom) + "new\r\n"},
        {"today", 0, std::string(kBom) + "kept\r\n", std::string(kBom) + "kept\r\nnew\r\n"},
    };
    FClock.Set(Monday());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        Prepare(1, c.Before, DaysLater(Monday(), c.DayShift));
        FStore.Open();
        FStore.Write("new");
        FStore.Close();
        EXPECT_EQ(File(1), c.After);
    }
    EXPECT_TRUE(FLog.Entries().empty());
}

// Midnight between two readings of the clock must not make today's file look old.
TEST_F(LogStoreTest, OneClockReadingDecidesAcrossMidnight) {
    const TLocalDateTime lastMoment = Monday(23, 59, 59, 999);
    const TLocalDateTime tuesday = DaysLater(Monday(0, 0, 0, 0), 1);
    Prepare(1, std::string(kBom) + "written on monday\r\n", Monday(23, 0));

    FClock.SetAcross(lastMoment, tuesday);
    FStore.Open();
    EXPECT_EQ(FStore.CurrDayOfWeek(), 1);
    FStore.Close();
    EXPECT_EQ(File(1), std::string(kBom) + "written on monday\r\n");

    // The retry after a failure opens through the write path: the same rule holds there.
    FClock.SetAcross(lastMoment, tuesday);
    FStore.Write("last monday line");
    EXPECT_EQ(File(1), std::string(kBom) + "written on monday\r\nlast monday line\r\n");
}

// The write that meets a new day reads the date once: that reading decides the weekday and
// the file opened for it (a second reading could name another day than the one decided on).
TEST_F(LogStoreTest, OneClockReadingDecidesTheSwitchOnTheWritePath) {
    FClock.Set(Monday());
    FStore.Open();
    FStore.Write("monday");
    FClock.SetStepping(DaysLater(Monday(0, 0, 0, 0), 1)); // Tuesday, then Wednesday, ...
    FStore.Write("tuesday");
    EXPECT_EQ(FClock.Readings(), 1);
    EXPECT_EQ(FStore.CurrDayOfWeek(), 2);
    EXPECT_EQ(File(2), std::string(kBom) + "tuesday\r\n");
    EXPECT_FALSE(std::filesystem::exists(Path(3)));
    // Within the day no reading of the date is needed at all.
    FClock.Set(DaysLater(Monday(12), 1));
    FStore.Write("tuesday noon");
    EXPECT_EQ(FClock.Readings(), 0);
    EXPECT_EQ(File(2), std::string(kBom) + "tuesday\r\ntuesday noon\r\n");
}

TEST_F(LogStoreTest, TheFirstMessageOfANewWeekdaySwitchesFiles) {
    Prepare(2, std::string(kBom) + "last tuesday\r\n", DaysLater(Monday(), -6));
    FClock.Set(Monday());
    FStore.Open();
    FStore.Write("monday");
    FClock.Set(DaysLater(Monday(), 1));
    FStore.Write("tuesday");
    EXPECT_EQ(FStore.CurrDayOfWeek(), 2);
    // A whole week later the weekday is the same: the open file goes on.
    FClock.Set(DaysLater(Monday(), 8));
    FStore.Write("next tuesday");
    EXPECT_EQ(File(1), std::string(kBom) + "monday\r\n");
    EXPECT_EQ(File(2), std::string(kBom) + "tuesday\r\nnext tuesday\r\n");
}

// The folder stands where a file is: nothing can be written until it is a folder again.
TEST_F(LogStoreTest, LossesAreReportedAtOnceThenOncePerIntervalAndWhenWritingWorksAgain) {
    FClock.Set(Monday());
    WriteBytes(Folder(), "not a folder");
    EXPECT_THROW(FStore.Open(), EFileError);
    EXPECT_FALSE(FStore.IsOpen());

    for (int i = 0; i < 3; ++i)
        FStore.Write("lost");
    FClock.Advance(59s);
    FStore.Write("lost");
    ASSERT_EQ(FLog.Entries().size(), 1u);
    FClock.Advance(1s);
    FStore.Write("lost");
    FStore.Write("lost");
    EXPECT_EQ(FStore.LostMessages(), 6u);

    std::filesystem::remove(Folder());
    FStore.Write("back");
    EXPECT_EQ(File(1), std::string(kBom) + "back\r\n");
    const std::vector<std::string> entries = Entries();
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].rfind("E Cannot ", 0), 0u) << entries[0];
    EXPECT_NE(entries[0].find(LogFileName(1)), std::string::npos) << entries[0];
    EXPECT_EQ(entries[1], entries[0] + " (4 messages lost since the last report)");
    EXPECT_EQ(entries[2], "I writing again; 6 messages were lost");

    // A short outage is told as well, however short.
    FStore.Close();
    std::filesystem::remove_all(Folder());
    WriteBytes(Folder(), "not a folder");
    FStore.Write("lost");
    std::filesystem::remove(Folder());
    FStore.Write("back again");
    EXPECT_EQ(Entries().back(), "I writing again; 1 messages were lost");
}

// What the interval held back is said when asked (at a stop), once.
TEST_F(LogStoreTest, TheLossesTheIntervalHeldBackAreSaidWhenFlushed) {
    FClock.Set(Monday());
    WriteBytes(Folder(), "not a folder");
    FStore.FlushLossReport();
    EXPECT_TRUE(FLog.Entries().empty());
    for (int i = 0; i < 3; ++i)
        FStore.Write("lost");
    FStore.FlushLossReport();
    FStore.FlushLossReport();
    const std::vector<std::string> entries = Entries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[1], entries[0] + " (2 messages lost since the last report)");
    // The interval starts again from the flush.
    FClock.Advance(59s);
    FStore.Write("lost");
    EXPECT_EQ(FLog.Entries().size(), 2u);
    FClock.Advance(1s);
    FStore.Write("lost");
    EXPECT_EQ(Entries().back(), entries[0] + " (2 messages lost since the last report)");
}

#ifndef _WIN32
// Windows keeps an open file where it is (no delete sharing); elsewhere anyone with rights
// can delete or move it under the collector.
TEST_F(LogStoreTest, ADeletedFileIsReplacedAndItsLatestLinesKept) {
    FClock.Set(Monday());
    FStore.Open();
    FStore.Write("before the check");
    FStore.CheckFile();
    FStore.Write("after the check");
    std::filesystem::remove(Path(1));
    FStore.Write("into the deleted file");
    FStore.CheckFile();
    FStore.Write("into the new file");
    EXPECT_EQ(File(1), std::string(kBom) + "after the check\r\ninto the deleted file\r\n" +
                           "into the new file\r\n");
    const std::vector<std::string> entries = Entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0], "E Log file \"" + Path(1).string() +
                              "\" was deleted while open; writing to a new file at its path "
                              "(40 bytes written since then kept)");

    // The whole folder goes: it comes back, with the line written since the last check.
    std::filesystem::remove_all(Folder());
    FStore.CheckFile();
    FStore.Write("folder back");
    EXPECT_EQ(File(1), std::string(kBom) + "into the new file\r\nfolder back\r\n");
    EXPECT_EQ(FLog.Entries().size(), 2u);
}

// logrotate's copytruncate copies the file, then cuts it to nothing while the collector holds it
// open. The lines after the cut start the file, with no hole of NUL bytes where the old ones
// were; the next check (or the close of a reload) says so once.
TEST_F(LogStoreTest, AFileCutShortGoesOnAtItsNewEndWithoutAHole) {
    FClock.Set(Monday());
    FStore.Open();
    FStore.Write("before the cut");
    std::filesystem::resize_file(Path(1), 0);
    FStore.Write("after the cut");
    EXPECT_EQ(File(1), "after the cut\r\n");
    FStore.CheckFile();
    FStore.Write("after the check");
    FStore.CheckFile();
    EXPECT_EQ(File(1), "after the cut\r\nafter the check\r\n");
    const std::string cut = "E Log file \"" + Path(1).string() +
                            "\" was truncated while open; writing goes on at its new end";
    EXPECT_EQ(Entries(), (std::vector<std::string>{cut}));

    // Cut again, and a line that the disk takes only in part: what is taken back is that part,
    // at the end, not everything from where the file ended before the cut.
    std::filesystem::resize_file(Path(1), 0);
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit old{};
    ::getrlimit(RLIMIT_FSIZE, &old);
    rlimit small = old;
    small.rlim_cur = 10;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    FStore.Write(std::string(100, 'z'));
    ::setrlimit(RLIMIT_FSIZE, &old);
    EXPECT_EQ(File(1), "");
    EXPECT_EQ(FStore.LostMessages(), 1u);

    // A reload closes and opens the file: the close says what happened, the open starts the
    // empty file with its byte-order mark.
    FStore.Write("written again"); // the failure closed the file: opened again, empty
    std::filesystem::resize_file(Path(1), 0);
    FStore.Close();
    EXPECT_EQ(Entries().back(), cut);
    FStore.Open();
    FStore.Write("after the reload");
    EXPECT_EQ(File(1), std::string(kBom) + "after the reload\r\n");
}

TEST_F(LogStoreTest, AMovedFileKeepsItsLinesAndANewOneTakesItsPlace) {
    FClock.Set(Monday());
    FStore.Open();
    FStore.Write("first");
    FStore.CheckFile();
    std::filesystem::rename(Path(1), Folder() / "rotated.log");
    FStore.Write("still into the moved file");
    FStore.CheckFile();
    FStore.Write("into the new file");
    EXPECT_EQ(ReadBytes(Folder() / "rotated.log"),
              std::string(kBom) + "first\r\nstill into the moved file\r\n");
    EXPECT_EQ(File(1), std::string(kBom) + "into the new file\r\n");
    EXPECT_EQ(Entries(), (std::vector<std::string>{
                             "E Log file \"" + Path(1).string() +
                             "\" was moved away while open; writing to a new file at its path"}));
    // Nothing happened since: the check says nothing more.
    FStore.CheckFile();
    EXPECT_EQ(FLog.Entries().size(), 1u);
}
#endif

} // namespace
} // namespace tessel::testing
