// The collector program with forwarding on, against real ClickHouse servers, every count exact
// (FINAL) and every collector's seq without a gap: 200,000 messages from logger and a load tool
// arrive once each, decoded as the viewer decodes the weekday file; the server stopped for half a
// minute in the middle of a stream; the collector killed with SIGKILL in the middle of a stream
// and started again; a row the server rejects; the spool's limit; two servers as two shards
// behind the README's Distributed table with two collectors; the password file's permissions
// are checked before anything runs.
#include "ClickHouseRows.h"
#include "ClickHouseServer.h"
#include "Common.h"
#include "ConsoleCollector.h"
#include "TempDir.h"
#include "TesselParser.h"
#include "UdpSend.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

using namespace tessel;
using namespace tessel::testing;
using namespace std::chrono_literals;

namespace {

// Calls Done every 20 ms until it is true, and gives false once Limit has passed without it; with
// a zero Limit only the first check counts.
bool WaitUntil(const std::function<bool()>& Done, std::chrono::milliseconds Limit) {
    const auto end = std::chrono::steady_clock::now() + Limit;
    while (!Done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// Reads in binary, so the byte-order mark and each CR stay in the text; a file that cannot be
// opened gives an empty string, which the status and count helpers below read as "nothing yet".
std::string ReadText(const std::filesystem::path& Path) {
    std::ifstream in(Path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The lines of a weekday file, without the byte-order mark and the CR LF.
std::vector<std::string> Lines(const std::string& File) {
    // getline splits at LF only, so the CR of each CR LF is left on the line and removed here; the
    // mark is stripped from the first line alone, and a last line without LF still counts.
    std::vector<std::string> lines;
    std::istringstream in(File);
    for (std::string l; std::getline(in, l);) {
        if (lines.empty() && l.starts_with("\xEF\xBB\xBF")) l.erase(0, 3);
        if (l.ends_with('\r')) l.pop_back();
        lines.push_back(std::move(l));
    }
    return lines;
}

// How many of Lines start with Prefix.
std::size_t Count(const std::vector<std::string>& Lines, const std::string& Prefix) {
    // The bool from starts_with adds 0 or 1.
    std::size_t n = 0;
    for (const std::string& l : Lines)
        n += l.starts_with(Prefix);
    return n;
}

// The rows of a TabSeparated answer, each field unescaped.
std::vector<std::vector<std::string>> Rows(const std::string& Answer) {
    // Each line opens a row with one empty field and each tab opens the next field, so an empty
    // line still gives one row with one empty field, and an empty answer gives no rows.
    std::vector<std::vector<std::string>> rows;
    std::istringstream in(Answer);
    for (std::string l; std::getline(in, l);) {
        std::vector<std::string>& row = rows.emplace_back(1);
        for (std::size_t i = 0; i < l.size(); ++i) {
            if (l[i] == '\t') {
                row.emplace_back();
            } else if (l[i] == '\\' && i + 1 < l.size()) {
                // A backslash takes the next byte: the mapped escapes give their control byte, and
                // any other byte stands for itself, so a doubled backslash gives one backslash and
                // an escaped quote gives the quote; a backslash ending the line is kept as it is.
                const char c = l[++i];
                const std::map<char, char> escapes = {{'t', '\t'}, {'n', '\n'}, {'r', '\r'},
                                                      {'0', '\0'}, {'b', '\b'}, {'f', '\f'}};
                const auto it = escapes.find(c);
                row.back() += it == escapes.end() ? c : it->second;
            } else {
                row.back() += l[i];
            }
        }
    }
    return rows;
}

// "count max(seq) uniqExact(seq)" of a collector's rows, FINAL: equal numbers when its seq has
// no gap and no repeat.
std::string SeqSummary(const TClickHouseServer& Server, const std::string& Collector,
                       const std::string& Table = "tessel_log") {
    // Runs the three aggregates over the collector's rows, with FINAL applied.
    const std::vector<std::vector<std::string>> rows =
        Rows(Server.Query("SELECT count(), max(seq), uniqExact(seq) FROM " + Table +
                          " FINAL WHERE collector = '" + Collector + "'"));
    // Any other shape of answer, such as a failed or empty query, gives "no answer", which never
    // equals a Gapless string.
    return rows.size() == 1 && rows[0].size() == 3
               ? rows[0][0] + " " + rows[0][1] + " " + rows[0][2]
               : "no answer";
}
// For N = 3 gives "3 3 3", which is what SeqSummary shows when the seq values are exactly 1, 2 and
// 3.
std::string Gapless(std::size_t N) {
    return std::to_string(N) + " " + std::to_string(N) + " " + std::to_string(N);
}

// Each test gets a fresh temporary folder, a started server holding the schema, and a port number
// that is used for the collector's UDP receiver; TearDown kills any collector still running.
class ForwardE2ETest : public ::testing::Test {
protected:
    void SetUp() override {
        TESSEL_SKIP_WITHOUT_CLICKHOUSE();
        // Adds a user that has a password and is accepted only from the loopback addresses; the
        // password test forwards as this user.
        FServer = std::make_unique<TClickHouseServer>(
            FDir.Path() / "clickhouse", std::string{},
            "<users><writer><password>pa55</password><networks><ip>::1</ip><ip>127.0.0.1</ip>"
            "</networks><profile>default</profile><quota>default</quota></writer></users>");
        FServer->Start();
        FServer->Query(std::string(ClickHouseSchema()));
        FPort = FreeTcpPort(); // a UDP port too, most likely: checked by the probe below
    }
    void TearDown() override { Kill(); }

    std::filesystem::path Store() const { return FDir.Path() / "Corvane" / "Tessel"; }
    std::filesystem::path Err() const { return FDir.Path() / "err"; }
    // Rereads today's weekday file on each call, so polling loops see lines as they are added.
    std::vector<std::string> StoredLines() const {
        return Lines(ReadText(Store() / LogFileName(DayOfWeek(SystemClock().Now()))));
    }
    // A value of the status file (empty while there is none).
    std::string Status(const std::string& Key) const {
        // The leading newline lets the first key match the same "\nKey=" pattern as the rest; for
        // "waiting=0\n" and Key "waiting", at is 0 and from is 0 + 7 + 2, just past the '='.
        const std::string text = "\n" + ReadText(Store() / "Forward" / "status.txt");
        const std::size_t at = text.find("\n" + Key + "=");
        if (at == std::string::npos) return {};
        const std::size_t from = at + Key.size() + 2;
        // When the value is the last line and has no newline, find gives npos and substr takes the
        // rest of the text.
        return text.substr(from, text.find('\n', from) - from);
    }
    // Waits until the table holds as many of the collector's rows as the weekday file has lines.
    bool AllArrived(const std::string& Collector, std::chrono::seconds Limit,
                    const std::string& Table = "tessel_log") {
        // Sleeps 200 ms in every check on top of WaitUntil's pause; the count is compared with all
        // stored lines, probes included, so probes must reach the table too.
        return WaitUntil(
            [&] {
                std::this_thread::sleep_for(200ms);
                return FServer->Number("SELECT count() FROM " + Table +
                                       " FINAL WHERE collector = '" + Collector + "'") ==
                       StoredLines().size();
            },
            Limit);
    }
    // SIGTERM, and the exit code.
    int Stop() {
        ::kill(FPid, SIGTERM);
        // -1 when the collector has not exited within 30 s; TearDown then kills it.
        return Exit(30s);
    }

    void Spawn(const std::string& Config) {
        // Every config starts with the fixture's port; the error output is appended, so a second
        // start in the same test keeps the first run's entries in the same file.
        FPid = SpawnConsoleCollector(FDir.Path(), "Port = " + std::to_string(FPort) + "\n" + Config,
                                     Err(), TErrFile::efAppend);
    }
    // Sends a probe until the store has it: the collector listens.
    bool Listening(const std::string& Probe) {
        // A datagram sent before the bind is lost, so the probe is sent again about every 70 ms
        // until one is stored; several copies can land in the file, which is why tests that count
        // lines count the probes rather than assuming one.
        TUdpSender udp;
        return WaitUntil(
            [&] {
                udp.Send(FPort, Probe);
                std::this_thread::sleep_for(50ms);
                return ReadText(Store() / LogFileName(DayOfWeek(SystemClock().Now())))
                           .find(Probe) != std::string::npos;
            },
            15s);
    }
    int Exit(std::chrono::milliseconds Limit) {
        int status = 0;
        // Polls with WNOHANG; on timeout FPid stays set so Kill can still reap the process.
        if (!WaitUntil([&] { return ::waitpid(FPid, &status, WNOHANG) == FPid; }, Limit)) return -1;
        FPid = -1;
        // A death by signal is reported as 128 plus its number, for example 137 after SIGKILL.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    void Kill() {
        // Reaps the killed process with a blocking waitpid and clears FPid, so TearDown after a
        // Kill does nothing.
        if (FPid > 0) {
            ::kill(FPid, SIGKILL);
            ::waitpid(FPid, nullptr, 0);
            FPid = -1;
        }
    }

    TTempDir FDir{"forward-e2e"};
    std::unique_ptr<TClickHouseServer> FServer;
    int FPort = 0;
    pid_t FPid = -1;
};

} // namespace

TEST_F(ForwardE2ETest, KilledMidStreamAndStartedAgainEverySpooledMessageArrivesOnce) {
    // Batches of up to 2000 rows or 200 ms keep up to a batch in memory at the moment of the kill,
    // which the bound near the end allows for.
    const std::string config = "ForwardUrl = " + FServer->Url() +
                               "\nCollector = e2e\nForwardBatchRows = 2000\nForwardBatchMs = 200\n";
    Spawn(config);
    ASSERT_TRUE(Listening("probe-1")) << ReadText(Err());
    TUdpSender udp;
    const auto send = [&](int From, int To) {
        for (int i = From; i < To; ++i) {
            udp.Send(FPort, "<14>Dec 14 09:00:00 e2e load: message " + std::to_string(i));
            // Pauses 2 ms after every 200th datagram, spreading the 20,000 over some time.
            if (i % 200 == 0) std::this_thread::sleep_for(2ms);
        }
    };
    send(0, 20000);
    // Waits for the first rows to arrive, so forwarding is under way at the kill; the result is
    // not checked, and the kill comes after 20 s either way.
    WaitUntil([&] { return FServer->Number("SELECT count() FROM tessel_log") > 0; }, 20s);
    Kill();             // no stop sequence: whatever was in memory is gone, the files stay
    send(20000, 20100); // nobody listens
    Spawn(config);
    ASSERT_TRUE(Listening("probe-2")) << ReadText(Err());
    send(20100, 30000);
    // A stop leaves what is not yet sent in the spool: wait for the status file to say that
    // nothing waits (it is rewritten every second).
    const auto sent = std::chrono::steady_clock::now();
    // The first 2 s are required so that a status file written before the last messages were
    // spooled cannot satisfy the wait.
    ASSERT_TRUE(WaitUntil(
        [&] {
            return std::chrono::steady_clock::now() - sent > 2s &&
                   ReadText(Store() / "Forward" / "status.txt").find("\nwaiting=0\n") !=
                       std::string::npos;
        },
        30s))
        << ReadText(Store() / "Forward" / "status.txt");
    ASSERT_TRUE(::kill(FPid, SIGTERM) == 0);
    ASSERT_EQ(Exit(30s), 0) << ReadText(Err());

    // Every row once, seq without a gap; each is a line of the weekday file.
    const std::string summary = FServer->Query(
        "SELECT count(), max(seq), uniqExact(seq), uniqExact(line) FROM tessel_log FINAL "
        "WHERE collector = 'e2e'");
    // The TabSeparated answer is one row of four numbers, which stream extraction reads across the
    // tabs.
    std::istringstream in(summary);
    std::uint64_t count = 0, maxSeq = 0, seqs = 0, lines = 0;
    in >> count >> maxSeq >> seqs >> lines;
    // Count, highest seq and distinct seqs all being equal means the seq values run 1..count with
    // no gap and no repeat.
    EXPECT_EQ(count, maxSeq);
    EXPECT_EQ(seqs, maxSeq);
    EXPECT_EQ(lines, maxSeq) << "every message once";
    std::set<std::string> stored;
    {
        // Strips the mark and the CR as Lines does: the length passed to substr leaves out 3 bytes
        // for a mark and 1 for a CR.
        std::istringstream file(ReadText(Store() / LogFileName(DayOfWeek(SystemClock().Now()))));
        for (std::string l; std::getline(file, l);)
            stored.insert(l.substr(l.starts_with("\xEF\xBB\xBF") ? 3 : 0,
                                   l.size() - (l.ends_with('\r') ? 1 : 0) -
                                       (l.starts_with("\xEF\xBB\xBF") ? 3 : 0)));
    }
    // Every row is counted when its line is in the store; any line missing from the file makes
    // inStore fall short of count.
    std::istringstream rows(FServer->Query("SELECT line FROM tessel_log FINAL"));
    std::uint64_t inStore = 0;
    for (std::string l; std::getline(rows, l);)
        inStore += stored.count(l);
    EXPECT_EQ(inStore, count);
    // What the kill took: only messages still in memory, a few milliseconds' worth.
    const std::uint64_t received = stored.size();
    // At most one batch of 2000 stored lines may be missing from the table.
    EXPECT_GE(count + 2000, received) << count << " of " << received << " stored lines arrived";
    // About 29,900 messages were sent to a listening collector, so fewer than 25,000 rows means
    // far more than memory held was lost.
    EXPECT_GT(count, 25000u);
    std::cout << count << " rows of " << received << " stored lines\n";
}

TEST_F(ForwardE2ETest, ThePasswordFileMustBeTheServicesAlone) {
    const std::filesystem::path password = FDir.Path() / "password";
    // Group-readable first, so the start below must refuse the file.
    std::ofstream(password) << "pa55\n";
    const std::string config =
        "ForwardUrl = " + FServer->Url() +
        "\nForwardUser = writer\nForwardPasswordFile = " + password.string() +
        "\nCollector = secret\n";
    ::chmod(password.c_str(), 0640);
    // Expected to exit with 1 before forwarding, with the entry naming the file and its mode.
    Spawn(config);
    EXPECT_EQ(Exit(20s), 1);
    EXPECT_NE(ReadText(Err()).find("'ForwardPasswordFile': \"" + password.string() +
                                   "\" is open to other users (mode 0640): let only the "
                                   "service's user read it (chmod 0600), then start again"),
              std::string::npos)
        << ReadText(Err());
    // Only the entry text is searched; the password must appear in no entry.
    EXPECT_EQ(ReadText(Err()).find("pa55"), std::string::npos) << "the password in an entry";

    ::chmod(password.c_str(), 0600);
    // The same config after chmod 0600 must start, listen and forward as that user.
    Spawn(config);
    ASSERT_TRUE(Listening("with a password")) << ReadText(Err());
    EXPECT_TRUE(WaitUntil(
        [&] {
            return FServer->Number("SELECT count() FROM tessel_log WHERE collector = 'secret'") > 0;
        },
        20s))
        << ReadText(Err());
    ::kill(FPid, SIGTERM);
    EXPECT_EQ(Exit(30s), 0);
    // The error file now holds both runs' entries, since Spawn appends.
    EXPECT_EQ(ReadText(Err()).find("pa55"), std::string::npos) << "the password in an entry";
}

TEST_F(ForwardE2ETest, TwoHundredThousandMessagesFromLoggerAndALoadToolArriveOnceEachAsDecoded) {
    // 100,000 from util-linux logger (RFC 5424, octet-counted) and 100,000 from the TCP load
    // tool on four connections at the same time, into the TCP receiver.
    constexpr int kLogger = 100000, kConnections = 4, kPerConnection = 25000;
    // The TCP receiver takes the load; the UDP port still serves the probes.
    const int tcpPort = FreeTcpPort();
    Spawn("TcpPort = " + std::to_string(tcpPort) + "\nForwardUrl = " + FServer->Url() +
          "\nCollector = stream\n");
    ASSERT_TRUE(Listening("stream probe")) << ReadText(Err());
    {
        // Quotes, a backslash and a tab in every message exercise the escaping of the answer,
        // which Rows undoes.
        std::ofstream lines(FDir.Path() / "logger.txt");
        for (int i = 0; i < kLogger; ++i)
            lines << "logger message " << i << " with \"quotes\", a back\\slash and a\ttab\n";
    }
    // logger runs in the background while the load tool runs in the foreground with its output to
    // load.out, and wait then keeps the shell until logger has finished too.
    const std::string command =
        "logger -T --octet-count -n 127.0.0.1 -P " + std::to_string(tcpPort) +
        " -p local3.warning -t e2e-logger --msgid LOAD -f " +
        (FDir.Path() / "logger.txt").string() + " & " + TESSEL_TCP_LOAD + " many " +
        std::to_string(tcpPort) + " " + std::to_string(kConnections) + " " +
        std::to_string(kPerConnection) + " 120 > " + (FDir.Path() / "load.out").string() +
        " && wait";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    constexpr std::size_t kSent = kLogger + kConnections * kPerConnection;
    // Probes are counted on each call because Listening may have stored more than one.
    const auto probes = [&] { return Count(StoredLines(), "stream probe"); };
    // Waits until every message sent is stored, not counting the probes.
    ASSERT_TRUE(WaitUntil([&] { return StoredLines().size() - probes() >= kSent; }, 120s))
        << StoredLines().size() << " lines stored";
    // Total lines expected in the table, probes included.
    const std::size_t expected = kSent + probes();
    ASSERT_TRUE(AllArrived("stream", 120s)) << ReadText(Err());
    ASSERT_EQ(Stop(), 0) << ReadText(Err());

    // Every stored line once, in the weekday file's order, and every message sent among them.
    const std::vector<std::string> stored = StoredLines();
    ASSERT_EQ(stored.size(), expected);
    EXPECT_EQ(SeqSummary(*FServer, "stream"), Gapless(expected));
    // Ordered by seq, so row i belongs with line i of the file.
    const std::vector<std::vector<std::string>> lines =
        Rows(FServer->Query("SELECT line FROM tessel_log FINAL WHERE collector = 'stream' ORDER "
                            "BY seq"));
    ASSERT_EQ(lines.size(), stored.size());
    std::size_t different = 0;
    for (std::size_t i = 0; i < lines.size(); ++i)
        different += lines[i] != std::vector<std::string>{stored[i]};
    EXPECT_EQ(different, 0u) << "rows whose line is not the weekday file's line of its seq";
    std::set<std::string> fromLogger, fromLoad;
    for (const std::string& l : stored) {
        // logger puts its own header before the text, so its lines are found by the text; the load
        // tool's lines start with "<13>tcp ". Sets keep each message once.
        if (const std::size_t at = l.find("logger message "); at != std::string::npos)
            fromLogger.insert(l.substr(at));
        else if (l.starts_with("<13>tcp "))
            fromLoad.insert(l);
    }
    EXPECT_EQ(fromLogger.size(), static_cast<std::size_t>(kLogger));
    EXPECT_EQ(fromLoad.size(), static_cast<std::size_t>(kConnections * kPerConnection));

    // A sample of rows, field by field, against the viewer's parser on the stored line.
    const std::vector<std::vector<std::string>> sample = Rows(FServer->Query(
        "SELECT seq, facility, severity, time_string, host, app, pid, msgid, structured_data, "
        "text_offset, parse_error, sender FROM tessel_log FINAL WHERE collector = 'stream' AND "
        "seq % 1999 = 7 ORDER BY seq"));
    // Seq values of the form 1999k + 7 in 1..expected; for expected = 200,003 that is (199,996 /
    // 1999) + 1 = 101 rows, seq 7 up to 199,907.
    ASSERT_EQ(sample.size(), (expected - 7) / 1999 + 1);
    TTesselParser parser;
    std::size_t loggerRows = 0;
    for (const std::vector<std::string>& row : sample) {
        ASSERT_EQ(row.size(), 12u);
        // Seq starts at 1, so seq n is line n - 1 of the file.
        const std::string& line = stored.at(std::stoull(row[0]) - 1);
        TTesselData d;
        std::string error;
        const bool ok = parser.TryParseRawMessage(line, d, error) == TParseStatus::psOk;
        ASSERT_TRUE(ok) << line << ": " << error;
        // A message without a time stamp of its own is given the time it is decoded at: the
        // forwarder's decoding and this one's differ by the forwarder's lag.
        const bool ownTime = line.find(d.TimeString) != std::string::npos;
        if (!ownTime) {
            // The two decodings of a message without its own time happen at different moments, so
            // only the format's length is compared.
            EXPECT_EQ(row[3].size(), d.TimeString.size()) << row[3];
        }
        // The expected row: text_offset is the line's length minus its text's length, no parse
        // error, and the sender address is loopback.
        const std::vector<std::string> want = {row[0],
                                               std::to_string(static_cast<unsigned>(d.Facility)),
                                               std::to_string(static_cast<unsigned>(d.Severity)),
                                               ownTime ? d.TimeString : row[3],
                                               d.HostName,
                                               d.Process,
                                               std::to_string(d.PID),
                                               d.MsgID,
                                               d.StructData,
                                               std::to_string(line.size() - d.Text.size()),
                                               "",
                                               "127.0.0.1"};
        EXPECT_EQ(row, want) << line;
        if (d.Process == "e2e-logger") {
            ++loggerRows;
            EXPECT_TRUE(ownTime) << line;
            // logger was run with local3.warning and msgid LOAD, which are facility 19 and
            // severity 4.
            EXPECT_EQ(row[1] + " " + row[2] + " " + row[7], "19 4 LOAD") << line;
        }
    }
    // The sample must hold rows from both sources.
    EXPECT_GT(loggerRows, 0u);
    EXPECT_LT(loggerRows, sample.size());
}

TEST_F(ForwardE2ETest, TheServerStoppedHalfAMinuteMidStreamNothingIsLostAndTheBacklogDrains) {
    Spawn("ForwardUrl = " + FServer->Url() + "\nCollector = outage\nForwardBatchMs = 200\n");
    ASSERT_TRUE(Listening("outage probe")) << ReadText(Err());
    // 500 messages a second for 40 s; the server is away from the 5th second to the 35th.
    std::atomic<bool> sending{true};
    // sleep_until uses times measured from the start, so the rate stays at one message each 2 ms
    // however long each send takes: 20,000 in about 40 s.
    std::thread sender([&] {
        TUdpSender udp;
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < 20000; ++i) {
            udp.Send(FPort, "<14>Dec 14 09:00:00 e2e outage: message " + std::to_string(i));
            std::this_thread::sleep_until(start + i * 2ms);
        }
        sending = false;
    });
    // The server goes at about the 5th second and returns at about the 35th, while the sender
    // keeps going.
    std::this_thread::sleep_for(5s);
    FServer->Stop();
    std::this_thread::sleep_for(30s);
    // Read just before the restart, while the server has been away for 30 s.
    const std::string during = Status("status");
    FServer->Start();
    sender.join();
    EXPECT_TRUE(during.starts_with("forwarding: no answer from " + FServer->Url())) << during;
    ASSERT_TRUE(AllArrived("outage", 120s)) << ReadText(Err());
    ASSERT_EQ(Stop(), 0) << ReadText(Err());
    // A few UDP datagrams may be dropped before storage; anything stored must reach the table
    // without a gap.
    const std::size_t stored = StoredLines().size();
    EXPECT_GT(stored, 19000u);
    EXPECT_EQ(SeqSummary(*FServer, "outage"), Gapless(stored));
    const std::string err = ReadText(Err());
    // The error file must report the failure and then the recovery of forwarding.
    EXPECT_NE(err.find("Forwarding to " + FServer->Url() + " fails: "), std::string::npos) << err;
    EXPECT_NE(err.find("Forwarding to " + FServer->Url() + " works again"), std::string::npos)
        << err;
}

TEST_F(ForwardE2ETest, ARowTheServerRejectsIsSetAsideCountedAndTheOthersArrive) {
    // A table whose host column takes at most 8 bytes: a longer host is a data error.
    FServer->Query("CREATE TABLE narrow AS tessel_log");
    FServer->Query("ALTER TABLE narrow MODIFY COLUMN host FixedString(8)");
    Spawn("ForwardUrl = " + FServer->Url() +
          "\nForwardTable = narrow\nCollector = reject\nForwardBatchMs = 500\n");
    ASSERT_TRUE(Listening("reject probe")) << ReadText(Err());
    TUdpSender udp;
    // Message 37 has a 17-byte host, the only row the narrow table cannot take.
    for (int i = 1; i <= 100; ++i)
        udp.Send(FPort, std::string("<14>Dec 14 08:00:00 ") +
                            (i == 37 ? "far-too-long-host" : "short") + " app: row " +
                            std::to_string(i));
    ASSERT_TRUE(
        WaitUntil([&] { return Count(StoredLines(), "<14>Dec 14 08:00:00 ") == 100; }, 20s));
    // Stored lines include the probes, which are forwarded too.
    const std::size_t stored = StoredLines().size();
    // Waits until the one rejection is counted and nothing is left to send.
    ASSERT_TRUE(
        WaitUntil([&] { return Status("rejected") == "1" && Status("waiting") == "0"; }, 60s))
        << ReadText(Store() / "Forward" / "status.txt");
    ASSERT_EQ(Stop(), 0) << ReadText(Err());

    const std::vector<std::string> rejected = Lines(ReadText(Store() / "Forward" / "rejected.txt"));
    ASSERT_EQ(rejected.size(), 1u);
    // The first tab-separated field of the rejected entry is its seq.
    const std::string seq = rejected[0].substr(0, rejected[0].find('\t'));
    EXPECT_NE(rejected[0].find("\t127.0.0.1\t<14>Dec 14 08:00:00 far-too-long-host app: row "
                               "37\tCode: 131"),
              std::string::npos)
        << rejected[0];
    // The others once each; the rejected one's seq is the only gap.
    EXPECT_EQ(FServer->Query("SELECT count(), max(seq), uniqExact(seq), countIf(seq = " + seq +
                             ") FROM narrow FINAL WHERE collector = 'reject'"),
              std::to_string(stored - 1) + "\t" + std::to_string(stored) + "\t" +
                  std::to_string(stored - 1) + "\t0\n");
    EXPECT_NE(ReadText(Err()).find("1 messages were rejected by ClickHouse since the last report "
                                   "and written to \"" +
                                   (Store() / "Forward" / "rejected.txt").string() + "\""),
              std::string::npos)
        << ReadText(Err());
}

TEST_F(ForwardE2ETest, TheSpoolsLimitKeepsTheStoreCompleteIsReportedAndForwardingResumes) {
    // The server is down from the start, so everything received goes to the spool until it is
    // full.
    FServer->Stop();
    Spawn("ForwardUrl = " + FServer->Url() +
          "\nCollector = limit\nForwardSpoolMB = 1\nForwardBatchMs = 200\n");
    ASSERT_TRUE(Listening("limit probe")) << ReadText(Err());
    TUdpSender udp;
    // About 415 bytes per datagram, so 5000 of them come to about 2 MB.
    const std::string filler(400, 'f');
    const auto send = [&](const std::string& What, int N) {
        for (int i = 0; i < N; ++i) {
            udp.Send(FPort, "<14>" + What + " " + std::to_string(i) + " " + filler);
            if (i % 50 == 0) std::this_thread::sleep_for(1ms);
        }
    };
    send("before", 5000); // about 2 MB: twice the spool's limit
    ASSERT_TRUE(WaitUntil([&] { return Count(StoredLines(), "<14>before ") == 5000; }, 30s))
        << StoredLines().size() << " lines stored";
    // The counter must show that some messages were kept out of the spool.
    ASSERT_TRUE(WaitUntil(
        [&] { return Status("not_spooled") != "" && Status("not_spooled") != "0"; }, 10s));
    const std::uint64_t notSpooled = std::stoull(Status("not_spooled"));
    // 1048576 is the 1 MB of ForwardSpoolMB = 1, that is 1 × 1024 × 1024 bytes.
    ASSERT_TRUE(WaitUntil(
        [&] {
            return ReadText(Err()).find(std::to_string(notSpooled) +
                                        " messages were not spooled for forwarding since the last "
                                        "report: the spool holds its limit of 1048576 bytes; "
                                        "they are in the weekday file only") != std::string::npos;
        },
        10s))
        << ReadText(Err());

    FServer->Start();
    // After the restart the backlog must drain fully before the new messages are sent.
    ASSERT_TRUE(WaitUntil([&] { return Status("waiting") == "0"; }, 120s))
        << ReadText(Store() / "Forward" / "status.txt");
    send("after", 200);
    ASSERT_TRUE(WaitUntil([&] { return Count(StoredLines(), "<14>after ") == 200; }, 30s));
    // Every stored line except those kept out of the spool, probes and the 200 new messages
    // included.
    const std::size_t spooled = StoredLines().size() - notSpooled;
    ASSERT_TRUE(WaitUntil(
        [&] {
            std::this_thread::sleep_for(200ms);
            return FServer->Number("SELECT count() FROM tessel_log FINAL") == spooled;
        },
        60s))
        << ReadText(Store() / "Forward" / "status.txt");
    ASSERT_EQ(Stop(), 0) << ReadText(Err());
    // Gapless over spooled holds only when messages left out of the spool take no seq.
    EXPECT_EQ(SeqSummary(*FServer, "limit"), Gapless(spooled));
    EXPECT_EQ(FServer->Number("SELECT count() FROM tessel_log FINAL WHERE line LIKE '<14>after %'"),
              200u)
        << "room again once the backlog drained";
    // Unchanged: the 200 later messages all fit in the spool.
    EXPECT_EQ(Status("not_spooled"), std::to_string(notSpooled));
}

// The README's two-shard example, as it is written there, with the servers' addresses.
std::string ReadmeBlock(const std::string& First) {
    // Finds First in the README and gathers the lines indented by four spaces that follow it,
    // without the indent, up to the first line that is not indented; First must itself be
    // indented, and when it is missing the block is empty.
    const std::string readme = ReadText(std::filesystem::path(TESSEL_SOURCE_DIR) / "README.md");
    const std::size_t at = readme.find(First);
    if (at == std::string::npos) return {};
    std::string block;
    std::istringstream in(readme.substr(at));
    for (std::string l; std::getline(in, l) && l.starts_with("    ");)
        block += l.substr(4) + "\n";
    return block;
}

TEST_F(ForwardE2ETest, TwoServersAsTwoShardsBehindADistributedTableCountExactlyAcrossBoth) {
    std::string config = ReadmeBlock("    <!-- config.d/tessel.xml on every server -->");
    std::string create = ReadmeBlock("    CREATE TABLE tessel_log_all AS tessel_log");
    ASSERT_NE(config.find("<host>ch1</host><port>9000</port>"), std::string::npos) << config;
    ASSERT_NE(config.find("<host>ch2</host><port>9000</port>"), std::string::npos) << config;
    ASSERT_FALSE(create.empty());
    TClickHouseServer second(FDir.Path() / "clickhouse2");
    // 33 is the length of "<host>ch1</host><port>9000</port>", 16 for the host part and 17 for the
    // port part, so exactly that pair is replaced with loopback and the server's native TCP port.
    config.replace(config.find("<host>ch1</host><port>9000</port>"), 33,
                   "<host>127.0.0.1</host><port>" + std::to_string(FServer->TcpPort()) + "</port>");
    config.replace(config.find("<host>ch2</host><port>9000</port>"), 33,
                   "<host>127.0.0.1</host><port>" + std::to_string(second.TcpPort()) + "</port>");
    // Stopped before the file is written so it is read when the server starts again.
    FServer->Stop();
    for (const std::filesystem::path& folder :
         {FDir.Path() / "clickhouse", FDir.Path() / "clickhouse2"})
        std::ofstream(folder / "config.d" / "tessel.xml") << config;
    FServer->Start();
    second.Start();
    // Only the second server lacks the schema; the Distributed table is then created on both.
    second.Query(std::string(ClickHouseSchema()));
    for (const TClickHouseServer* server : {FServer.get(), &second})
        server->Query(create);

    // Two collectors, each writing to its own server, each named so that its rows belong to
    // the other server's shard: the Distributed table carries them across.
    std::string names[2];
    // Tries office-0, office-1 and so on, asking the server for each name's cityHash64 modulo 2: a
    // name with result 1 becomes names[0] and one with result 0 becomes names[1], until both are
    // set.
    for (int i = 0; names[0].empty() || names[1].empty(); ++i) {
        const std::string name = "office-" + std::to_string(i);
        const std::uint64_t shard = FServer->Number("SELECT cityHash64('" + name + "') % 2");
        if (names[1 - shard].empty()) names[1 - shard] = name;
    }
    const TClickHouseServer* servers[2] = {FServer.get(), &second};
    // A separate folder and port keep the second collector's weekday file and error file apart
    // from the first.
    TTempDir otherDir{"forward-e2e-second"};
    const int otherPort = FreeTcpPort();
    Spawn("ForwardUrl = " + FServer->Url() +
          "\nForwardTable = tessel_log_all\nCollector = " + names[0] + "\nForwardBatchMs = 200\n");
    ASSERT_TRUE(Listening("first probe")) << ReadText(Err());
    // Kills and reaps the second collector when the scope ends, unless Pid has been cleared after
    // a clean stop.
    struct TOther {
        pid_t Pid;
        ~TOther() {
            if (Pid <= 0) return;
            ::kill(Pid, SIGKILL);
            ::waitpid(Pid, nullptr, 0);
        }
    } other{SpawnConsoleCollector(
        otherDir.Path(),
        "Port = " + std::to_string(otherPort) + "\nForwardUrl = " + second.Url() +
            "\nForwardTable = tessel_log_all\nCollector = " + names[1] + "\nForwardBatchMs = 200\n",
        otherDir.Path() / "err", TErrFile::efTruncate)};
    const std::filesystem::path otherToday =
        otherDir.Path() / "Corvane" / "Tessel" / LogFileName(DayOfWeek(SystemClock().Now()));
    TUdpSender udp;
    // The same probing as Listening, against the second collector's port and file.
    ASSERT_TRUE(WaitUntil(
        [&] {
            udp.Send(otherPort, "second probe");
            std::this_thread::sleep_for(50ms);
            return ReadText(otherToday).find("second probe") != std::string::npos;
        },
        15s))
        << ReadText(otherDir.Path() / "err");
    // Nonzero i % 3 goes to the first collector: 13,333 messages to it and 6,667 to the second.
    for (int i = 0; i < 20000; ++i) {
        udp.Send(i % 3 ? FPort : otherPort,
                 "<14>Dec 14 09:00:00 shard load: message " + std::to_string(i));
        if (i % 200 == 0) std::this_thread::sleep_for(2ms);
    }
    std::size_t want[2] = {0, 0};
    // Both files must hold all 20,000 load lines and the Distributed table as many rows as both
    // files have lines; want[] keeps each file's line count, probes included.
    ASSERT_TRUE(WaitUntil(
        [&] {
            std::this_thread::sleep_for(300ms);
            want[0] = StoredLines().size();
            want[1] = Lines(ReadText(otherToday)).size();
            return Count(StoredLines(), "<14>Dec 14 09:00:00 shard load: ") +
                           Count(Lines(ReadText(otherToday)), "<14>Dec 14 09:00:00 shard load: ") ==
                       20000 &&
                   FServer->Number("SELECT count() FROM tessel_log_all FINAL") == want[0] + want[1];
        },
        120s))
        << want[0] << " + " << want[1] << " lines stored; "
        << FServer->Query("SELECT collector, count() FROM tessel_log_all FINAL GROUP BY collector");
    ASSERT_EQ(Stop(), 0) << ReadText(Err());
    ::kill(other.Pid, SIGTERM);
    int status = 0;
    ASSERT_TRUE(
        WaitUntil([&] { return ::waitpid(other.Pid, &status, WNOHANG) == other.Pid; }, 30s));
    other.Pid = -1;
    EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 0);

    // Through either server, each collector whole and without a gap; each server's own table
    // holds its shard, the other collector's rows.
    for (int i = 0; i < 2; ++i) {
        // Each collector must be whole and gapless through the Distributed table on either server,
        // and in the plain table of the server that is not its own, while its own server's plain
        // table holds none of its rows.
        for (const TClickHouseServer* server : servers)
            EXPECT_EQ(SeqSummary(*server, names[i], "tessel_log_all"), Gapless(want[i]))
                << names[i];
        EXPECT_EQ(SeqSummary(*servers[1 - i], names[i]), Gapless(want[i])) << names[i];
        EXPECT_EQ(servers[i]->Number("SELECT count() FROM tessel_log WHERE collector = '" +
                                     names[i] + "'"),
                  0u);
    }
}
