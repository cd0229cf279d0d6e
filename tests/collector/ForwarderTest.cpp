// The forwarder against a real ClickHouse server (started by each test, see ClickHouseServer.h):
// every spooled message arrives once in the table, across outages and restarts; rows the
// server rejects for their data are set aside and counted; the spool's limit is counted.
#include "Forwarder.h"
#include "ClickHouseRows.h"
#include "ClickHouseServer.h"
#include "ForwardStatus.h"
#include "LogStore.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

using namespace tessel;
using tessel::testing::TClickHouseServer;
using tessel::testing::TTempDir;
using namespace std::chrono_literals;

namespace {

TPeer Localhost(std::uint16_t Port = 5140) {
    TPeer p;
    p.Addr = 0x0100007F; // 127.0.0.1 in network order
    p.Port = Port;
    return p;
}

// Polls Done every 20 ms for at most Limit.
bool WaitUntil(const std::function<bool()>& Done, std::chrono::milliseconds Limit) {
    // Done is checked before the first sleep, so a condition that already holds returns at once. A
    // false result means the limit passed with Done still false, and the callers turn it into a
    // failed assertion that shows the forwarder's last error.
    const auto end = std::chrono::steady_clock::now() + Limit;
    while (!Done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// A 100 ms batch delay and retry bounds of 200 ms to 1 s keep the tests quick. With BatchRows at
// 1000, the 20000-row bulk load goes in as many inserts. Every test reads back the rows of
// "collector-a".
TForwardSettings Settings(const TClickHouseServer& Server) {
    TForwardSettings s;
    s.Url = Server.Url();
    s.Collector = "collector-a";
    s.BatchRows = 1000;
    s.BatchDelay = 100ms;
    s.RetryMin = 200ms;
    s.RetryMax = 1000ms;
    s.ConnectTimeout = 2000ms;
    s.ReplyTimeout = 10000ms;
    return s;
}

// count(), min(seq), max(seq), uniqExact(seq) of one collector's rows, FINAL.
std::string SeqSummary(const TClickHouseServer& Server, const std::string& Collector,
                       const std::string& Table = "tessel_log") {
    // FINAL has the server merge rows that share a key before reading. This is how a row sent
    // twice across a restart still counts once in the restart test.
    return Server.Query("SELECT count(), min(seq), max(seq), uniqExact(seq) FROM " + Table +
                        " FINAL WHERE collector = '" + Collector + "'");
}

// The line SeqSummary returns when the sequence numbers are exactly 1..N, none missing or doubled.
// For N = 3 that is "3\t1\t3\t3\n".
std::string Summary(std::uint64_t N) {
    return std::to_string(N) + "\t1\t" + std::to_string(N) + "\t" + std::to_string(N) + "\n";
}

// Each test gets its own temporary folder. It holds a freshly started server's data under
// "clickhouse" and the forwarder's spool under "store", and the schema is loaded before any
// forwarder starts.
class ForwarderTest : public ::testing::Test {
protected:
    void SetUp() override {
        TESSEL_SKIP_WITHOUT_CLICKHOUSE();
        FServer = std::make_unique<TClickHouseServer>(FDir.Path() / "clickhouse");
        FServer->Start();
        // The schema creates tessel_log before the forwarder's first insert, since no test creates
        // it itself.
        FServer->Query(std::string(ClickHouseSchema()));
    }
    // The paths are derived anew from the same folder on each call, so the second forwarder in the
    // restart test finds the first one's spool.
    TForwardPaths Paths() const { return TForwardPaths::Under(FDir.Path() / "store"); }

    // Declared before FServer, so it outlives it: members are destroyed in reverse order, and the
    // server's data folder lies under this one.
    TTempDir FDir{"forwarder"};
    std::unique_ptr<TClickHouseServer> FServer;
};

} // namespace

TEST_F(ForwarderTest, EveryMessageArrivesOnceWithTheFieldsTheViewersParserGives) {
    // Decoded fields per layout, and the line as the weekday file has it.
    struct TCase {
        std::string Message;
        // Tab-separated values as the server returns them. A quote, tab or backslash in the line
        // comes back escaped as \', \t and \\, and a newline in the message is stored as "#012".
        std::string Row; // facility .. parse_error as the table gives them back
    };
    // Facility and severity follow from PRI = facility * 8 + severity: 34 gives 4 and 2, 165 gives
    // 20 and 5, and 13 gives 1 and 5. text_offset is the byte index where the text starts; for the
    // first case "<34>Oct 11 22:14:15 mymachine su: " is 34 bytes. An invalid PRI leaves the
    // parsed fields empty with offset 0 and fills parse_error instead.
    const TCase cases[] = {
        {"<34>Oct 11 22:14:15 mymachine su: 'su root' failed for lonvick on /dev/pts/8",
         "4\t2\tOct 11 22:14:15\tmymachine\tsu\t0\t\t\t<34>Oct 11 22:14:15 mymachine su: \\'su "
         "root\\' failed for lonvick on /dev/pts/8\t34\t"},
        {"<165>1 2003-10-11T22:14:15.003Z host.example evntslog 8710 ID47 [exampleSDID@32473 "
         "iut=\"3\"] text\twith tab\\",
         "20\t5\t2003-10-11T22:14:15.003Z\thost.example\tevntslog\t8710\tID47\t[exampleSDID@32473 "
         "iut=\"3\"]\t<165>1 2003-10-11T22:14:15.003Z host.example evntslog 8710 ID47 "
         "[exampleSDID@32473 iut=\"3\"] text\\twith tab\\\\\t92\t"},
        {std::string("<13>Oct  1 01:02:03 h app[42]: two\nlines\0", 40),
         "1\t5\tOct  1 01:02:03\th\tapp\t42\t\t\t<13>Oct  1 01:02:03 h app[42]: "
         "two#012lines\t31\t"},
        {"<999>1 2003-10-11T22:14:15Z h a - - - bad PRI",
         "1\t5\t\t\t\t0\t\t\t<999>1 2003-10-11T22:14:15Z h a - - - bad PRI\t0\tTessel message has "
         "invalid PRI (\"<999>1 2003-10-11T22:14:15Z h a - - - bad PRI\")"},
    };
    constexpr std::uint64_t kBulk = 20000;
    TForwarder forwarder(Settings(*FServer), Paths());
    forwarder.Start();
    // Receive times are in microseconds, and each Put takes the next one. Case i thus shows
    // 1765000000 s and 123456 + i µs, and the first bulk message shows 123460.
    std::int64_t t = 1'765'000'000'123'456;
    for (const TCase& c : cases)
        forwarder.Put(c.Message, Localhost(), t++);
    // Only the last address byte is set; the expected row reads it as ::1, port 40000.
    TPeer v6;
    v6.Family = TAddressFamily::afIPv6;
    v6.Addr6[15] = 1;
    v6.Port = 40000;
    // Even i goes out from the IPv6 peer, so bulk message 0, which gets sequence number 5, is the
    // row checked after the four cases.
    for (std::uint64_t i = 0; i < kBulk; ++i)
        forwarder.Put("<14>Dec 14 08:00:00 bulk load: message " + std::to_string(i),
                      i % 2 ? Localhost() : v6, t++);
    // 20000 bulk plus 4 cases gives 20004, so Summary expects "20004\t1\t20004\t20004\n".
    const std::uint64_t total = kBulk + std::size(cases);
    ASSERT_TRUE(WaitUntil([&] { return forwarder.Counts().Acknowledged >= total; }, 60s))
        << forwarder.Counts().LastError;
    forwarder.Stop();
    EXPECT_EQ(SeqSummary(*FServer, "collector-a"), Summary(total));

    // seq <= 6 returns six rows, but only the first five (the four cases and bulk message 0) are
    // read and compared.
    std::istringstream rows(FServer->Query(
        "SELECT toUnixTimestamp(received), received_us, sender, sender_port, facility, severity, "
        "time_string, "
        "host, app, pid, msgid, structured_data, line, text_offset, parse_error FROM tessel_log "
        "FINAL WHERE seq <= 6 ORDER BY seq"));
    std::string row;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        ASSERT_TRUE(std::getline(rows, row));
        EXPECT_EQ(row, "1765000000\t" + std::to_string(123456 + i) + "\t127.0.0.1\t5140\t" +
                           cases[i].Row)
            << "case " << i;
    }
    ASSERT_TRUE(std::getline(rows, row));
    // Only the start is compared: received time, sender, then facility 1 and severity 6 from PRI
    // 14, the time string, host "bulk", app "load" and pid 0.
    EXPECT_TRUE(
        row.starts_with("1765000000\t123460\t::1\t40000\t1\t6\tDec 14 08:00:00\tbulk\tload\t0\t"))
        << row;
    // With the server up throughout, every message was spooled, none waits, none was rejected or
    // retried, and no error remains.
    const TForwardCounts c = forwarder.Counts();
    EXPECT_EQ(c.Spooled, total);
    EXPECT_EQ(c.Waiting, 0u);
    EXPECT_EQ(c.Rejected, 0u);
    EXPECT_EQ(c.Retried, 0u);
    EXPECT_EQ(c.LastError, "");
}

TEST_F(ForwarderTest, NothingIsLostWhileTheServerIsStoppedAndTheBacklogDrains) {
    TForwarder forwarder(Settings(*FServer), Paths());
    forwarder.Start();
    TRecordingEventLog log;
    std::uint64_t sent = 0;
    // Numbers and receive times follow the sending order. sent counts every message, and the final
    // Summary is built from it.
    const auto send = [&](int N) {
        for (int i = 0; i < N; ++i, ++sent)
            forwarder.Put("<14>outage test " + std::to_string(sent), Localhost(),
                          1'765'000'000'000'000 + static_cast<std::int64_t>(sent));
    };
    send(3000);
    // Waiting for a first acknowledgement makes the outage begin while forwarding is already under
    // way.
    ASSERT_TRUE(WaitUntil([&] { return forwarder.Counts().Acknowledged > 0; }, 20s));
    FServer->Stop();
    // 30 rounds of 500 add 15000 messages while the server is down.
    for (int k = 0; k < 30; ++k) { // 3 s of a stream while the server is away
        send(500);
        std::this_thread::sleep_for(100ms);
    }
    // LastError becomes non-empty once an insert has failed, so the failing state is reached
    // before the report and the status are read.
    ASSERT_TRUE(WaitUntil([&] { return !forwarder.Counts().LastError.empty(); }, 20s));
    forwarder.Report(log, 60s);
    const TForwardCounts during = forwarder.Counts();
    EXPECT_GT(during.Waiting, 0u);
    EXPECT_NE(TForwarder::StatusLine(forwarder.Settings(), during, std::chrono::steady_clock::now())
                  .find("forwarding: no answer from " + FServer->Url() + " for "),
              std::string::npos);
    // The whole status file is read as the viewers read it, for both the state line and
    // ForwardViewOf below.
    const std::string status = [&] {
        std::ifstream in(Paths().StatusFile);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }();
    EXPECT_NE(status.find("state=failing\n"), std::string::npos) << status;
    // What the viewers' status bar makes of the file.
    const TForwardView view = ForwardViewOf(status, SystemClock().UnixSeconds());
    EXPECT_TRUE(view.Failing);
    EXPECT_TRUE(view.Text.starts_with("forwarding: no answer from " + FServer->Url() + " for "))
        << view.Text;

    FServer->Start();
    // The total becomes 3000 + 15000 + 2000 = 20000, all of which must arrive exactly once.
    send(2000);
    ASSERT_TRUE(WaitUntil([&] { return forwarder.Counts().Waiting == 0; }, 60s))
        << forwarder.Counts().LastError;
    forwarder.Report(log, 60s);
    forwarder.Stop();
    EXPECT_EQ(SeqSummary(*FServer, "collector-a"), Summary(sent));
    const TForwardCounts after = forwarder.Counts();
    // Retried counts the attempts repeated during the outage. LastError is empty again after
    // inserts succeed.
    EXPECT_GT(after.Retried, 0u);
    EXPECT_EQ(after.LastError, "");
    // One entry when it began to fail, one when it worked again.
    const auto entries = log.Entries();
    // The first Report gives the failure entry and the second the recovery entry, and nothing else
    // is logged.
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_TRUE(
        entries[0].Text.starts_with("Forwarding to " + FServer->Url() + " fails: No answer"))
        << entries[0].Text;
    EXPECT_TRUE(entries[1].Text.starts_with("Forwarding to " + FServer->Url() + " works again"))
        << entries[1].Text;
}

TEST_F(ForwarderTest, AStoppedForwarderGoesOnFromItsSpoolAndRepeatsFold) {
    constexpr std::uint64_t kTotal = 30000;
    {
        TForwardSettings s = Settings(*FServer);
        // Small batches make it likely that the stop falls between many inserts, with one possibly
        // in flight.
        s.BatchRows = 500;
        TForwarder first(s, Paths());
        first.Start();
        for (std::uint64_t i = 0; i < kTotal; ++i)
            first.Put("<14>restart " + std::to_string(i), Localhost(), 1'765'000'000'000'000);
        // Stopped in the middle: an insert under way is abandoned, unacknowledged rows stay.
        WaitUntil([&] { return first.Counts().Acknowledged >= 2000; }, 20s);
        first.Stop();
        ASSERT_LT(first.Counts().Acknowledged, kTotal);
    }
    // Rows that went in but were not acknowledged are sent again: the table folds them.
    TForwarder second(Settings(*FServer), Paths());
    second.Start();
    ASSERT_TRUE(WaitUntil([&] { return second.Counts().Waiting == 0; }, 60s))
        << second.Counts().LastError;
    second.Stop();
    // All 30000 numbers appear once each: none was lost, and rows inserted twice were folded by
    // FINAL.
    EXPECT_EQ(SeqSummary(*FServer, "collector-a"), Summary(kTotal));
}

TEST_F(ForwarderTest, ARowTheServerRejectsGoesToTheRejectedFileAndTheOthersArrive) {
    // A table whose host column takes at most 8 bytes: a longer host is a data error (131).
    FServer->Query("CREATE TABLE narrow AS tessel_log");
    FServer->Query("ALTER TABLE narrow MODIFY COLUMN host FixedString(8)");
    TForwardSettings s = Settings(*FServer);
    s.Table = "narrow";
    // The long delay keeps the bad row in one insert together with the 99 good rows.
    s.BatchDelay = 2000ms; // all in one batch
    TForwarder forwarder(s, Paths());
    forwarder.Start();
    // Only message 37 carries a 17-byte host, longer than the 8 bytes of FixedString(8).
    for (int i = 1; i <= 100; ++i)
        forwarder.Put(std::string("<14>Dec 14 08:00:00 ") +
                          (i == 37 ? "far-too-long-host" : "short") + " app: row " +
                          std::to_string(i),
                      Localhost(), 1'765'000'000'000'000 + i);
    ASSERT_TRUE(WaitUntil([&] { return forwarder.Counts().Waiting == 0; }, 30s))
        << forwarder.Counts().LastError;
    TRecordingEventLog log;
    forwarder.Report(log, 60s);
    forwarder.Stop();
    // These are the first puts to a fresh spool, so seq equals i. Seq 37 is missing and the other
    // 99 are present once each.
    EXPECT_EQ(FServer->Query("SELECT count(), uniqExact(seq), countIf(seq = 37) FROM narrow FINAL"),
              "99\t99\t0\n");
    EXPECT_EQ(forwarder.Counts().Rejected, 1u);
    std::ifstream in(Paths().RejectedFile);
    std::string line, more;
    ASSERT_TRUE(std::getline(in, line));
    EXPECT_FALSE(std::getline(in, more)) << "one rejected row only";
    // The rejected line holds seq, the receive time 1765000000000000 + 37, the sender, the message
    // and the server's error, which starts with its code.
    EXPECT_TRUE(line.starts_with("37\t1765000000000037\t127.0.0.1\t<14>Dec 14 08:00:00 "
                                 "far-too-long-host app: row 37\tCode: 131"))
        << line;
    ASSERT_EQ(log.Entries().size(), 1u);
    EXPECT_TRUE(log.Entries()[0].Text.starts_with("1 messages were rejected by ClickHouse"))
        << log.Entries()[0].Text;
}

TEST_F(ForwarderTest, TheSpoolsLimitIsCountedAndForwardingResumes) {
    FServer->Stop();
    TForwardSettings s = Settings(*FServer);
    // 256 << 10 is 262144 bytes, the figure the report entry quotes.
    s.SpoolBytes = 256 << 10;
    TForwarder forwarder(s, Paths());
    forwarder.Start();
    // Each message has 410 bytes of text alone, so 2000 of them come to about 820000 bytes, more
    // than three times the limit while nothing can drain.
    const std::string filler(400, 'f');
    for (int i = 0; i < 2000; ++i)
        forwarder.Put("<14>limit " + filler, Localhost(), 1'765'000'000'000'000 + i);
    // Read right after the puts: some messages found no room, and the spool never went beyond its
    // limit.
    const TForwardCounts full = forwarder.Counts();
    EXPECT_GT(full.NotSpooled, 0u);
    EXPECT_LE(full.SpoolBytes, s.SpoolBytes);
    TRecordingEventLog log;
    forwarder.Report(log, 60s);
    bool said = false;
    for (const auto& e : log.Entries())
        said |= e.Text == std::to_string(full.NotSpooled) +
                              " messages were not spooled for forwarding since the last report: "
                              "the spool holds its limit of 262144 bytes; they are in the "
                              "weekday file only";
    EXPECT_TRUE(said);

    FServer->Start();
    ASSERT_TRUE(WaitUntil([&] { return forwarder.Counts().Waiting == 0; }, 30s))
        << forwarder.Counts().LastError;
    // Messages not spooled take no sequence number, so the table's numbers run from 1 to spooled +
    // 200 without gaps.
    const std::uint64_t spooled = 2000 - full.NotSpooled;
    // 200 more messages of about 410 bytes (about 82000 bytes) fit into the drained spool.
    for (int i = 0; i < 200; ++i)
        forwarder.Put("<14>after " + filler, Localhost(), 1'765'000'000'000'000 + i);
    ASSERT_TRUE(WaitUntil([&] { return forwarder.Counts().Waiting == 0; }, 30s));
    forwarder.Stop();
    // NotSpooled is unchanged, which shows every later message found room.
    EXPECT_EQ(forwarder.Counts().NotSpooled, full.NotSpooled) << "room again after the drain";
    EXPECT_EQ(SeqSummary(*FServer, "collector-a"), Summary(spooled + 200));
}
