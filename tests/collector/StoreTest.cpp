// The daily log store, fed by datagrams on loopback.
#include "CollectorFixture.h"

#include <algorithm>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#else
#include <csignal>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <unistd.h>
#endif

namespace tessel::testing {
namespace {

// Each datagram is one line, whatever its bytes: line breaks and other control bytes are
// escaped (#012), NUL bytes too, so nothing after them is lost.
TEST_F(CollectorTest, EveryDatagramBecomesOneLineOfItsBytes) {
    ASSERT_TRUE(Start());
    const std::string big(3001, 'x');
    SendAndWait({"h\xC3\xA9llo", "\xE9", std::string("abc\0def", 7), big, std::string(3002, 'y'),
                 "a\nb", std::string("\0tail", 5), "ends\r\n"},
                1);
    EXPECT_EQ(File(1), std::string(kBom) + "h\xC3\xA9llo\r\n" + "\xEF\xBF\xBD\r\n" +
                           "abc#000def\r\n" + big + "\r\n" + "a#012b\r\n" + "#000tail\r\n" +
                           "ends\r\n" + Marker());
    Stop();
    EXPECT_EQ(EntryTexts(), (std::vector<std::string>{
                                "I TTesselServerSvc.ServiceStart",
                                "I TTesselServerSvc.GetPortNumber: Server listening port set to " +
                                    std::to_string(FSvc->PortNumber()),
                                // The stop says the loss no report has said yet.
                                "E 1 datagrams over 3001 bytes were dropped since the last report; "
                                "the largest had 3002 bytes",
                                "I TTesselServerSvc.ServiceStop"}));
}

TEST_F(CollectorTest, SameDayRestartAppendsWithoutSecondMark) {
    ASSERT_TRUE(Start());
    SendAndWait({"first run"}, 1);
    Stop();
    EXPECT_FALSE(FSvc->TesselServer().Listening());
    // The writes stamped the file with the real time; put it back on the test's date.
    SetFileModTime(FilePath(1), LocalToFileTime(FClock.Now()));
    ASSERT_TRUE(Start());
    SendAndWait({"second run"}, 1);
    EXPECT_EQ(File(1), std::string(kBom) + "first run\r\nmarker 1\r\nsecond run\r\nmarker 2\r\n");
}

TEST_F(CollectorTest, AFileNotWrittenTodayStartsAfresh) {
    struct TCase {
        const char* Name;
        int DayShift; // last write relative to today
        std::string Before;
        std::string After; // right after the start
    };
    const TCase cases[] = {
        {"last week", -7, "old line\r\n", kBom},
        {"in the future", 7, "future line\r\n", kBom},
        {"empty, today", 0, "", kBom},
        {"today", 0, std::string(kBom) + "kept\r\n", std::string(kBom) + "kept\r\n"},
    };
    std::filesystem::create_directories(Store());
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        WriteBytes(FilePath(1), c.Before);
        SetFileModTime(FilePath(1), LocalToFileTime(DaysLater(FClock.Now(), c.DayShift)));
        ASSERT_TRUE(Start());
        EXPECT_EQ(File(1), c.After);
        Stop();
    }
}

TEST_F(CollectorTest, TheFirstDatagramOfANewWeekdaySwitchesFiles) {
    std::filesystem::create_directories(Store());
    WriteBytes(FilePath(2), std::string(kBom) + "last tuesday\r\n");
    SetFileModTime(FilePath(2), LocalToFileTime(DaysLater(Monday(), -6)));
    ASSERT_TRUE(Start());
    SendAndWait({"monday"}, 1);
    FClock.Set(DaysLater(Monday(), 1));
    SendAndWait({"tuesday"}, 2);
    EXPECT_EQ(File(1), std::string(kBom) + "monday\r\nmarker 1\r\n");
    EXPECT_EQ(File(2), std::string(kBom) + "tuesday\r\nmarker 2\r\n");
    // A whole week later the weekday is the same: the open file goes on.
    FClock.Set(DaysLater(Monday(), 8));
    SendAndWait({"next tuesday"}, 2);
    EXPECT_EQ(File(2), std::string(kBom) + "tuesday\r\nmarker 2\r\nnext tuesday\r\nmarker 3\r\n");
}

// Another process holds the next weekday's file: the switch fails, is reported once, and the
// collector writes again as soon as the file is free.
TEST_F(CollectorTest, ASwitchFailureIsReportedOnceAndRecoveredFrom) {
    std::filesystem::create_directories(Store());
    WriteBytes(FilePath(2), "");
    SetFileModTime(FilePath(2), LocalToFileTime(DaysLater(Monday(), 1)));
#ifdef _WIN32
    HANDLE holder = CreateFileW(FilePath(2).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(holder, INVALID_HANDLE_VALUE);
#else
    const int holder = ::open(FilePath(2).c_str(), O_RDWR);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(::flock(holder, LOCK_EX), 0);
#endif
    ASSERT_TRUE(Start());
    SendAndWait({"monday"}, 1);
    FClock.Set(DaysLater(Monday(), 1));
    const int port = FSvc->TesselServer().BoundPort();
    for (int i = 0; i < 5; ++i)
        FSender.Send(port, "lost " + std::to_string(i));
    EXPECT_TRUE(PumpMessagesUntil([&] { return FLog.Entries().size() >= 3; }, 60s));
    PumpMessages(500ms);
#ifdef _WIN32
    CloseHandle(holder);
#else
    ::close(holder);
#endif
    EXPECT_TRUE(FSvc->TesselServer().Listening());
    SendAndWait({"back"}, 2);
    EXPECT_EQ(File(2), std::string(kBom) + "back\r\n" + Marker());
    Stop();
    const std::vector<std::string> entries = EntryTexts();
    ASSERT_EQ(entries.size(), 5u);
    EXPECT_EQ(entries[2].rfind("E Cannot ", 0), 0u) << entries[2];
    EXPECT_NE(entries[2].find(LogFileName(2)), std::string::npos) << entries[2];
    EXPECT_EQ(entries[3], "I writing again; 5 messages were lost");
    EXPECT_EQ(entries[4], "I TTesselServerSvc.ServiceStop");
}

#ifndef _WIN32
// A write that the file system cuts short leaves no torn line behind.
TEST_F(CollectorTest, AFailedWriteLeavesNoPartOfTheLine) {
    // The retry reopens by the file's real time stamp: run on the real date.
    FClock.Set(SystemClock().Now());
    const int today = DayOfWeek(FClock.Now());
    ASSERT_TRUE(Start());
    SendAndWait({"before"}, today);
    const auto size = static_cast<rlim_t>(File(today).size());
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit old{};
    getrlimit(RLIMIT_FSIZE, &old);
    rlimit small = old;
    small.rlim_cur = size + 10;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    FSender.Send(FSvc->TesselServer().BoundPort(), std::string(200, 'z'));
    const bool reported = PumpMessagesUntil([&] { return FLog.Entries().size() >= 3; }, 60s);
    setrlimit(RLIMIT_FSIZE, &old);
    ASSERT_TRUE(reported);
    EXPECT_EQ(File(today).size(), size);
    SendAndWait({"after"}, today);
    EXPECT_EQ(File(today), std::string(kBom) + "before\r\nmarker 1\r\nafter\r\nmarker 2\r\n");
    EXPECT_EQ(FLog.Entries()[2].Type, TEventType::etError);
}
#endif

// What never reached the file is said in the event log: at once, then at most once per
// interval, each entry with the count since the last one.
TEST_F(CollectorTest, OversizeDatagramsAreCountedAndReported) {
    ASSERT_TRUE(Start());
    SendAndWait({std::string(3002, 'a'), std::string(5000, 'b'), "fits"}, 1);
    FSvc->Housekeeping();
    const std::string first = "E 2 datagrams over 3001 bytes were dropped since the last report; "
                              "the largest had 5000 bytes";
    EXPECT_EQ(EntryTexts().back(), first);
    SendAndWait({std::string(4000, 'c')}, 1);
    FSvc->Housekeeping();
    EXPECT_EQ(EntryTexts().back(), first);
    FClock.Advance(TTesselServerSvc::ReportInterval);
    FSvc->Housekeeping();
    EXPECT_EQ(EntryTexts().back(), "E 1 datagrams over 3001 bytes were dropped since the last "
                                   "report; the largest had 5000 bytes");
    FSvc->Housekeeping();
    const std::vector<std::string> entries = EntryTexts();
    EXPECT_EQ(std::count_if(entries.begin(), entries.end(),
                            [](const std::string& e) { return e.rfind("E ", 0) == 0; }),
              2);
    EXPECT_EQ(File(1), std::string(kBom) + "fits\r\nmarker 1\r\nmarker 2\r\n");
}

// A stop asked for while the datagrams wait in the queue: the test thread, which runs the
// receiver's events, does not pump, so only the stop's own read on the service thread can
// store them.
class StopTest : public CollectorTest {
protected:
    void StopWithoutPumping() {
        FSvc->Controller(TServiceControl::scStop);
        for (int i = 0; i < 3000 && !FDone; ++i)
            std::this_thread::sleep_for(10ms);
        ASSERT_TRUE(FDone.load());
        FThread.join();
    }
    // The count in the queue-drop entry among the entries from First on; 0 without one.
    std::uint64_t DropsSaid(std::size_t First) const {
        const std::vector<std::string> entries = EntryTexts();
        for (std::size_t i = First; i < entries.size(); ++i)
            if (entries[i].find(" datagrams were dropped by the system's receive queue ") !=
                std::string::npos)
                return std::stoull(entries[i].substr(2));
        return 0;
    }
};

TEST_F(StopTest, AStopStoresTheDatagramsAlreadyQueued) {
    ASSERT_TRUE(Start());
    // Time enough for a slow machine (under Wine a line costs a millisecond): this is about
    // what is stored, the bound has a test of its own.
    FSvc->StopDrainTime() = 20s;
    const int port = FSvc->TesselServer().BoundPort();
    // One oversize datagram reported: the report interval now holds the next one back.
    SendAndWait({std::string(3002, 'a')}, 1);
    FSvc->Housekeeping();
    const std::size_t before = FLog.Entries().size();
    FSender.Send(port, std::string(3005, 'b'));
    const int count = 10000;
    std::vector<std::string> sent;
    for (int i = 0; i < count; ++i) {
        sent.push_back("queued " + std::to_string(i));
        FSender.Send(port, sent.back());
    }
    StopWithoutPumping();

    std::vector<std::string> lines = StoredLines(File(1));
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "marker 1");
    lines.erase(lines.begin());
    const std::uint64_t dropped = DropsSaid(before);
#ifdef _WIN32
    // Winsock does not say what a full queue turned away (Wine's queue holds a few thousand):
    // what found room is stored, in order.
    EXPECT_FALSE(lines.empty());
    EXPECT_EQ(lines, std::vector<std::string>(
                         sent.begin(), sent.begin() + static_cast<std::ptrdiff_t>(
                                                          std::min(lines.size(), sent.size()))));
#else
    // As root the receive buffer asked for is granted (SO_RCVBUFFORCE): room for them all.
    if (::geteuid() == 0) {
        EXPECT_EQ(dropped, 0u);
    }
    EXPECT_EQ(lines.size() + dropped, sent.size());
    if (dropped == 0) {
        EXPECT_EQ(lines, sent);
    }
#endif
    std::vector<std::string> entries = EntryTexts();
    entries.erase(entries.begin(), entries.begin() + static_cast<std::ptrdiff_t>(before));
    std::erase_if(entries, [](const std::string& E) {
        return E.find(" dropped by the system's receive queue ") != std::string::npos;
    });
    EXPECT_EQ(entries, (std::vector<std::string>{
                           "E 1 datagrams over 3001 bytes were dropped since the last report; "
                           "the largest had 3005 bytes",
                           "I TTesselServerSvc.ServiceStop"}));
}

// What a stop has no time left to store is read, counted and said, not dropped unseen.
TEST_F(StopTest, WhatTheStopHasNoTimeToStoreIsCountedAndSaid) {
    ASSERT_TRUE(Start());
    FSvc->StopDrainTime() = 0ms;
    const std::size_t before = FLog.Entries().size();
    for (int i = 0; i < 1000; ++i)
        FSender.Send(FSvc->TesselServer().BoundPort(), "queued " + std::to_string(i));
    StopWithoutPumping();
    EXPECT_EQ(File(1), kBom);
    const std::vector<std::string> entries = EntryTexts();
    ASSERT_GE(entries.size(), before + 2);
    const std::string& unread = entries[entries.size() - 2];
    const std::string tail =
        " datagrams were still queued when the stop's time to store them ran out and were dropped";
    ASSERT_EQ(unread.rfind("E ", 0), 0u) << unread;
    ASSERT_NE(unread.find(tail), std::string::npos) << unread;
#ifdef _WIN32
    // Winsock does not say what a full queue turned away.
    EXPECT_LE(std::stoull(unread.substr(2)), 1000u);
#else
    EXPECT_EQ(std::stoull(unread.substr(2)) + DropsSaid(before), 1000u);
#endif
    EXPECT_EQ(entries.back(), "I TTesselServerSvc.ServiceStop");
}

#ifndef _WIN32
// The queue drops counted after the last report are said at the stop, before its entry; the
// datagrams that did find room in the queue are stored.
TEST_F(StopTest, QueueDropsAfterTheLastReportAreSaidAtTheStop) {
    ::setenv("TESSEL_UDP_RCVBUF", "4096", 1);
    const bool started = Start();
    ::unsetenv("TESSEL_UDP_RCVBUF");
    ASSERT_TRUE(started);
    const int port = FSvc->TesselServer().BoundPort();
    for (int i = 0; i < 300; ++i)
        FSender.Send(port, "first " + std::to_string(i));
    PumpMessages(200ms);
    SendAndWait({}, 1);
    FSvc->Housekeeping();
    const std::uint64_t firstDrops = DropsSaid(0);
    ASSERT_GT(firstDrops, 0u);
    const std::size_t before = FLog.Entries().size();
    const std::size_t storedBefore = StoredLines(File(1)).size();
    for (int i = 0; i < 300; ++i)
        FSender.Send(port, "second " + std::to_string(i));
    StopWithoutPumping();
    const std::uint64_t secondDrops = DropsSaid(before);
    EXPECT_GT(secondDrops, 0u);
    EXPECT_EQ(StoredLines(File(1)).size() - storedBefore + secondDrops, 300u);
    const std::vector<std::string> entries = EntryTexts();
    ASSERT_EQ(entries.size(), before + 2);
    EXPECT_EQ(entries.back(), "I TTesselServerSvc.ServiceStop");
}

// Winsock does not say what a full queue turned away; Linux does (SO_RXQ_OVFL).
TEST_F(CollectorTest, DatagramsDroppedByAFullQueueAreReported) {
    ::setenv("TESSEL_UDP_RCVBUF", "4096", 1);
    const bool started = Start();
    ::unsetenv("TESSEL_UDP_RCVBUF");
    ASSERT_TRUE(started);
    // Nothing is read while they arrive: most find the queue full.
    const int sent = 300;
    for (int i = 0; i < sent; ++i)
        FSender.Send(FSvc->TesselServer().BoundPort(), "queued " + std::to_string(i));
    PumpMessages(200ms);
    SendAndWait({}, 1);
    FSvc->Housekeeping();
    const std::string entry = EntryTexts().back();
    const std::string tail = " datagrams were dropped by the system's receive queue since the "
                             "last report (the collector did not keep up with the senders)";
    ASSERT_EQ(entry.rfind("E ", 0), 0u) << entry;
    ASSERT_NE(entry.find(tail), std::string::npos) << entry;
    const int dropped = std::stoi(entry.substr(2));
    const std::string file = File(1);
    const auto kept = std::count(file.begin(), file.end(), '\n') - 1; // less the marker
    EXPECT_GT(dropped, 0);
    EXPECT_EQ(dropped + kept, sent);
}
#endif

} // namespace
} // namespace tessel::testing
