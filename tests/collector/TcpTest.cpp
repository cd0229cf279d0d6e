// Reception over TCP: the TcpPort setting, both framings on loopback connections, the limits,
// the stop, and util-linux logger as a real client.
#include "CollectorFixture.h"
#include "TcpListener.h"
#include "TcpSend.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <cstdlib>
#endif

namespace tessel::testing {
namespace {

// Builds an octet-counted frame: the message's length in bytes as decimal digits, one space, then
// the message. For example, "<13>two" has 7 bytes and becomes "7 <13>two".
std::string Octets(const std::string& Message) {
    return std::to_string(Message.size()) + " " + Message;
}

// Extends the collector fixture with a TCP run, a way to wait for stored lines, and a file-order
// filter for lines from several connections. FLimits is set by a test before StartTcp.
class TcpTest : public CollectorTest {
protected:
    // Starts a run with TCP on a free port and the given limits; true once both listen.
    bool StartTcp(std::optional<std::string> TcpPort = FreeTcpPort()) {
        // The lambda copies TcpPort but reads FLimits through this when it runs, so limits a test
        // changes before calling StartTcp still reach the service.
        FOnServiceThread = [this, TcpPort] {
            FSvc->TcpPort = TcpPort;
            FSvc->TcpLimits() = FLimits;
        };
        // A failed start returns at once without waiting on the listener, which is the case
        // ATcpPortThatIsNoPortStopsTheStart relies on.
        if (!Start()) return false;
        // Start can succeed before the TCP listener is up, so this pumps until it listens. A
        // timeout is recorded as a failure, and the listener's actual state is still returned.
        EXPECT_TRUE(PumpMessagesUntil([&] { return FSvc->TcpListener().Listening(); }, 20s));
        return FSvc->TcpListener().Listening();
    }

    // Listens on port "0" so the system picks a port, then returns its number as text, the form
    // the TcpPort setting takes. The default argument is evaluated anew at each StartTcp call.
    static std::string FreeTcpPort() {
        TTcpListener probe;
        probe.Listen("0.0.0.0", "0", {}, nullptr);
        return std::to_string(probe.BoundPort());
    }

    // The port the collector's listener actually bound; it is only meaningful after StartTcp
    // succeeds.
    int TcpPort() { return FSvc->TcpListener().BoundPort(); }

    // Pumps until the collector has closed the client's connection.
    static bool Closed(TTcpClient& Client) {
        // True once the client sees the collector's side closed within 20 s, false on timeout.
        return PumpMessagesUntil([&] { return Client.PeerHasClosed(); }, 20s);
    }

    // Pumps until every text is in Monday's file (day 1).
    void WaitForLines(const std::vector<std::string>& Lines) {
        // Each text only has to appear somewhere as a whole stored line. Order and other lines are
        // not checked here; on timeout the failure message shows the file.
        EXPECT_TRUE(PumpMessagesUntil(
            [&] {
                const std::string file = File(1);
                return std::all_of(Lines.begin(), Lines.end(), [&](const std::string& L) {
                    // Appending CR LF means a text only matches where a stored line ends. A longer
                    // line that merely begins with the text does not count.
                    return file.find(L + "\r\n") != std::string::npos;
                });
            },
            20s))
            << File(1);
    }

    // The lines of Monday's file, without the byte-order mark.
    std::vector<std::string> Lines() { return StoredLines(File(1)); }

    // The lines in Lines() order that are among Wanted.
    std::vector<std::string> Only(const std::vector<std::string>& Wanted) {
        // Keeps file order while filtering out the lines of other connections. Lines from two
        // connections may interleave in the file, but each connection's own order can still be
        // checked this way.
        std::vector<std::string> got;
        for (const std::string& l : Lines())
            if (std::find(Wanted.begin(), Wanted.end(), l) != Wanted.end()) got.push_back(l);
        return got;
    }

    // Default limits unless a test overrides fields before StartTcp; the per-host default shows as
    // 100 in the over-limit entry.
    TTcpLimits FLimits;
};

// Plain Start never sets TcpPort, so no TCP listener runs and the reported TCP port is 0.
TEST_F(TcpTest, IsOffWithoutTcpPort) {
    ASSERT_TRUE(Start());
    EXPECT_FALSE(FSvc->TcpListener().Listening());
    EXPECT_EQ(FSvc->TcpPortNumber(), 0);
}

TEST_F(TcpTest, ATcpPortThatIsNoPortStopsTheStart) {
    // Each text is either out of 1..65535 or not a number at all. The start must fail, and once it
    // has stopped, the last entry quotes the text as given.
    for (const std::string text : {"0", "65536", "-1", "abc", ""}) {
        EXPECT_FALSE(StartTcp(text)) << text;
        WaitStopped();
        EXPECT_EQ(EntryTexts().back(),
                  "E Invalid value \"" + text + "\" for 'TcpPort': not a port number 1..65535");
        EXPECT_FALSE(FSvc->TcpListener().Listening());
    }
}

// The caps on connections come from the settings; a value that is no number 1..1000000 stops
// the start.
TEST_F(TcpTest, TheConnectionCapsComeFromTheSettings) {
    // The leading space in " 5" is accepted and read as 5.
    FOnServiceThread = [this] {
        FSvc->TcpPort = FreeTcpPort();
        FSvc->Caps = {{"TcpMaxConnections", "50"}, {"TcpMaxConnectionsPerHost", " 5"}};
    };
    ASSERT_TRUE(Start());
    EXPECT_EQ(FSvc->TcpLimits().MaxConnections, 50u);
    EXPECT_EQ(FSvc->TcpLimits().MaxConnectionsPerHost, 5u);
    Stop();
    // 0 and 1000001 fall just outside 1..1000000, and "many" is not a number. Each one alone must
    // stop the start.
    for (const auto& [name, text] :
         {std::pair{"TcpMaxConnections", "0"}, std::pair{"TcpMaxConnectionsPerHost", "1000001"},
          std::pair{"TcpMaxConnections", "many"}}) {
        // Name and text are captured by value as strings, so the lambda keeps its own copies for
        // when it runs.
        FOnServiceThread = [this, name = std::string(name), text = std::string(text)] {
            FSvc->TcpPort = FreeTcpPort();
            FSvc->Caps = {{name, text}};
        };
        EXPECT_FALSE(Start()) << name << " " << text;
        WaitStopped();
        EXPECT_EQ(EntryTexts().back(), "E Invalid value \"" + std::string(text) + "\" for '" +
                                           name + "': not a number 1..1000000");
    }
}

TEST_F(TcpTest, BothFramingsInOneConnectionAndAcrossConnections) {
    ASSERT_TRUE(StartTcp());
    TTcpClient a(TcpPort()), b(TcpPort());
    a.Send("<13>a line one\n");
    // "<13>b counted one\n" is 18 bytes, so the frame is "18 <13>b counted one\n". The count
    // covers the LF, yet the stored line has none.
    b.Send(Octets("<13>b counted one\n")); // the LF ends the message, as in a datagram
    // A counted frame, then an LF frame ending in CR LF (stored without the CR), then a counted
    // frame whose inner LF is stored as #012, all in one send.
    a.Send(Octets("<13>a counted two") + "<13>a line two\r\n" + Octets("<13>a counted\nthree"));
    b.Send("<13>b line two\n");
    a.Send("<13>a last\n");
    const std::vector<std::string> fromA = {"<13>a line one", "<13>a counted two", "<13>a line two",
                                            "<13>a counted#012three", "<13>a last"};
    const std::vector<std::string> fromB = {"<13>b counted one", "<13>b line two"};
    WaitForLines({"<13>a last", "<13>b line two"});
    EXPECT_EQ(Only(fromA), fromA);
    EXPECT_EQ(Only(fromB), fromB);
    EXPECT_EQ(Lines().size(), fromA.size() + fromB.size());
    // Both connections are still open after their messages; Connections counts open ones only.
    EXPECT_EQ(FSvc->TcpListener().Connections(), 2u);
}

TEST_F(TcpTest, AMessageSplitAcrossSegments) {
    ASSERT_TRUE(StartTcp());
    TTcpClient client(TcpPort());
    // The message is 20 bytes, so the frame starts "20 ". The pieces below split the digits "2"
    // and "0", the space, and the text; the last two pieces split the CR from the LF.
    const std::string counted = Octets("<13>split counted \xC3\xA9");
    const std::string pieces[] = {counted.substr(0, 1),
                                  counted.substr(1, 2),
                                  counted.substr(3, 9),
                                  counted.substr(12),
                                  "<13>split ",
                                  "line\r",
                                  "\n"};
    for (const std::string& p : pieces) {
        client.Send(p);
        PumpMessages(20ms); // lets the collector read each piece on its own, mostly
    }
    WaitForLines({"<13>split line"});
    EXPECT_EQ(Lines(), (std::vector<std::string>{"<13>split counted \xC3\xA9", "<13>split line"}));
}

TEST_F(TcpTest, ALongerMessageIsCutAtTheLimitCountedAndReported) {
    ASSERT_TRUE(StartTcp());
    TTcpClient client(TcpPort());
    // line is 5004 bytes and counted is 4004, both over the 3001-byte limit. fits is exactly 3001
    // bytes and is stored whole.
    const std::string line = "<13>" + std::string(5000, 'x');
    const std::string counted = "<13>" + std::string(4000, 'y');
    const std::string fits = "<13>" + std::string(2997, 'z');
    // After a cut counted message, its remaining bytes are skipped by the count, so the frame for
    // fits is still found. After a cut LF message, the rest up to its LF is skipped.
    client.Send(line + "\n" + Octets(counted) + fits + "\n<13>after\n");
    WaitForLines({"<13>after"});
    EXPECT_EQ(Lines(), (std::vector<std::string>{line.substr(0, 3001), counted.substr(0, 3001),
                                                 fits, "<13>after"}));
    FSvc->Housekeeping();
    // Two messages were cut; the largest, 5004, is the LF-framed one.
    EXPECT_EQ(EntryTexts().back(), "E 2 TCP messages over 3001 bytes were stored cut at that "
                                   "length since the last report; the largest had 5004 bytes");
}

TEST_F(TcpTest, ABadFrameClosesOnlyItsConnection) {
    ASSERT_TRUE(StartTcp());
    TTcpClient good(TcpPort()), bad(TcpPort());
    good.Send("<13>good one\n");
    // "05 " is an octet count starting with 0, a bad frame. The message before it is stored and
    // everything after it on that connection is not.
    bad.Send("<13>bad one\n05 <13>x\n<13>never\n");
    EXPECT_TRUE(Closed(bad));
    good.Send("<13>good two\n");
    WaitForLines({"<13>good two"});
    const std::vector<std::string> lines = Lines();
    EXPECT_EQ(Only({"<13>good one", "<13>bad one", "<13>good two"}).size(), 3u);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "<13>never"), 0);
    // Only the good connection stays open.
    EXPECT_EQ(FSvc->TcpListener().Connections(), 1u);
    FSvc->Housekeeping();
    EXPECT_EQ(EntryTexts().back(),
              "E 1 TCP connections were closed for a bad frame since the last report; the last: "
              "127.0.0.1 port " +
                  std::to_string(bad.LocalPort()) + ": an octet count starts with 0");
    // At most one entry per interval, each with the count since the last.
    TTcpClient bad2(TcpPort());
    // A count of 7 followed by 'x' (byte 0x78) instead of the space.
    bad2.Send("7x");
    EXPECT_TRUE(Closed(bad2));
    FSvc->Housekeeping();
    // Inside the report interval no new entry is written, so the last entry is still the first
    // report.
    EXPECT_EQ(EntryTexts().back().rfind("E 1 TCP connections were closed for a bad frame", 0), 0u);
    // Once the interval has passed, the next report counts only bad2 and names it as the last.
    FClock.Advance(TTesselServerSvc::ReportInterval);
    FSvc->Housekeeping();
    EXPECT_EQ(EntryTexts().back(),
              "E 1 TCP connections were closed for a bad frame since the last report; the last: "
              "127.0.0.1 port " +
                  std::to_string(bad2.LocalPort()) +
                  ": the octet count 7 is followed by byte 0x78 instead of a space");
}

// Listening on every interface takes IPv6 senders too, and names them in their text form.
TEST_F(TcpTest, AnIPv6SenderIsServedToo) {
    if (!LoopbackIPv6Available()) GTEST_SKIP() << "no IPv6 on loopback";
    ASSERT_TRUE(StartTcp());
    // Listening on every interface includes an IPv6 socket.
    EXPECT_TRUE(FSvc->TcpListener().ListeningIPv6());
    TTcpClient client(TcpPort(), TLoopback::IPv6);
    // The trailing "0 " is a bad frame, so the connection is closed and the entry names the sender
    // as ::1.
    client.Send("<13>over IPv6\n" + Octets("<13>counted over IPv6") + "0 ");
    EXPECT_TRUE(Closed(client));
    WaitForLines({"<13>over IPv6", "<13>counted over IPv6"});
    FSvc->Housekeeping();
    EXPECT_EQ(EntryTexts().back(),
              "E 1 TCP connections were closed for a bad frame since the last report; the last: "
              "::1 port " +
                  std::to_string(client.LocalPort()) + ": an octet count starts with 0");
}

TEST_F(TcpTest, ConnectionsOverTheLimitAreClosedAtOnce) {
    FLimits.MaxConnections = 2;
    ASSERT_TRUE(StartTcp());
    TTcpClient a(TcpPort()), b(TcpPort());
    a.Send("<13>a\n");
    b.Send("<13>b\n");
    WaitForLines({"<13>a", "<13>b"});
    // A third connection over MaxConnections 2 is closed at once, and Connections stays at 2.
    TTcpClient c(TcpPort());
    EXPECT_TRUE(Closed(c));
    EXPECT_EQ(FSvc->TcpListener().Connections(), 2u);
    FSvc->Housekeeping();
    EXPECT_EQ(EntryTexts().back(), "E 1 TCP connections were closed at once since the last "
                                   "report: at most 2 connections, 100 from one address; the "
                                   "most were from 127.0.0.1 (2)");
    // A place that frees up is taken again.
    a.Send("<13>a again\n");
    WaitForLines({"<13>a again"});
}

TEST_F(TcpTest, AnIdleConnectionIsClosed) {
    // With a 100 ms idle timeout, the connection is closed after its one message, counted in
    // Losses().IdleClosed.
    FLimits.IdleTimeout = 100ms;
    ASSERT_TRUE(StartTcp());
    TTcpClient client(TcpPort());
    client.Send("<13>then silence\n");
    WaitForLines({"<13>then silence"});
    EXPECT_TRUE(
        PumpMessagesUntil([&] { return FSvc->TcpListener().Losses().IdleClosed == 1; }, 20s));
    EXPECT_TRUE(Closed(client));
}

// A message that trickles in loses its connection when its time is up, and the entry says so,
// while a sender beside it is served.
TEST_F(TcpTest, AMessageThatTricklesInIsClosedAndReported) {
    FLimits.MessageTimeout = 300ms;
    ASSERT_TRUE(StartTcp());
    TTcpClient trickle(TcpPort());
    TTcpClient good(TcpPort());
    // One byte per pump keeps the connection busy but never completes a message, so only the 300
    // ms message timeout can close it.
    const bool closed = PumpMessagesUntil(
        [&] {
            trickle.Send("x");
            return trickle.PeerHasClosed();
        },
        20s);
    EXPECT_TRUE(closed);
    good.Send("<13>served\n");
    WaitForLines({"<13>served"});
    FSvc->Housekeeping();
    EXPECT_EQ(EntryTexts().back(),
              "E 1 TCP connections were closed since the last report because a message was not "
              "complete within 300 ms of its first byte (the message is lost); the last: "
              "127.0.0.1 port " +
                  std::to_string(trickle.LocalPort()));
}

// The stop takes what has arrived and not yet been read: every whole message is written; a
// message without its end is counted and reported.
TEST_F(TcpTest, AStopWritesEveryWholeMessageFirst) {
    ASSERT_TRUE(StartTcp());
    TTcpClient client(TcpPort());
    // Waits until the connection has been accepted, so the stop finds it and reads what was sent.
    EXPECT_TRUE(PumpMessagesUntil([&] { return FSvc->TcpListener().Connections() == 1; }, 20s));
    client.Send("<13>one\n" + Octets("<13>two") + "<13>unfinished");
    // No pumping here: the service thread's stop reads the connection itself.
    FSvc->Controller(TServiceControl::scStop);
    for (int i = 0; i < 2000 && !FDone; ++i)
        std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(FDone.load());
    FThread.join();
    // "<13>unfinished" has neither LF nor count, so it is not stored; it is counted as lost
    // unfinished.
    EXPECT_EQ(Lines(), (std::vector<std::string>{"<13>one", "<13>two"}));
    const std::vector<std::string> entries = EntryTexts();
    EXPECT_NE(std::find(entries.begin(), entries.end(),
                        "E 1 TCP messages were lost unfinished when their connection closed "
                        "since the last report"),
              entries.end());
}

#ifndef _WIN32
// util-linux logger, both framings, byte for byte.
TEST_F(TcpTest, LoggerReachesTheFileByteForByte) {
    // Skips the test where logger cannot be run.
    if (std::system("logger --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "no logger";
    ASSERT_TRUE(StartTcp());
    const std::string input = (FDir.Path() / "lines.txt").string();
    // Two UTF-8 lines; logger -f sends each line as its own message.
    std::ofstream(input, std::ios::binary) << "plain \xC3\xA9t\xC3\xA9 line\nsecond line\n";
    ASSERT_EQ(std::system(("logger --tcp -n 127.0.0.1 -P " + std::to_string(TcpPort()) +
                           " --rfc5424=notime,notq,nohost -t tessel -f " + input)
                              .c_str()),
              0);
    ASSERT_EQ(
        std::system(("logger --tcp --octet-count -n 127.0.0.1 -P " + std::to_string(TcpPort()) +
                     " --rfc5424=notime,notq,nohost -t tessel counted message")
                        .c_str()),
        0);
    const std::vector<std::string> expected = {
        "<13>1 - - tessel - - - plain \xC3\xA9t\xC3\xA9 line", "<13>1 - - tessel - - - second line",
        "<13>1 - - tessel - - - counted message"};
    WaitForLines(expected);
    std::vector<std::string> lines = Lines();
    // Both sides are sorted, so the comparison ignores the order of the two logger connections and
    // checks only that each line arrived once, byte for byte.
    std::sort(lines.begin(), lines.end());
    std::vector<std::string> sorted = expected;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(lines, sorted);
}
#endif

// TcpPort beside Port in the platform's configuration.
#ifdef _WIN32
class TcpConfigTest : public ::testing::Test {
protected:
    void TearDown() override {
        // Removes the test's key from the 64-bit registry view so that each test starts without
        // it.
        RegDeleteKeyExW(HKEY_LOCAL_MACHINE, L"Software\\Corvane\\TesselServer", KEY_WOW64_64KEY, 0);
    }
    void SetValue(const wchar_t* Name, DWORD Type, const void* Data, DWORD Size) {
        HKEY key;
        ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"Software\\Corvane\\TesselServer", 0,
                                  nullptr, 0, KEY_WRITE | KEY_WOW64_64KEY, nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        RegSetValueExW(key, Name, 0, Type, static_cast<const BYTE*>(Data), Size);
        RegCloseKey(key);
    }
};

TEST_F(TcpConfigTest, ReadsTheStringValueBesidePort) {
    // With no key at all, there is no TcpPort setting.
    EXPECT_EQ(ReadTcpPortSetting(), std::nullopt);
    const std::wstring port = L"1514";
    // The size is in bytes and includes the terminating NUL: (4 + 1) × 2 = 10.
    SetValue(L"Port", REG_SZ, port.c_str(), static_cast<DWORD>((port.size() + 1) * 2));
    // A Port value alone gives no TcpPort.
    EXPECT_EQ(ReadTcpPortSetting(), std::nullopt);
    const std::wstring tcp = L"1601";
    SetValue(L"TcpPort", REG_SZ, tcp.c_str(), static_cast<DWORD>((tcp.size() + 1) * 2));
    EXPECT_EQ(ReadTcpPortSetting(), "1601");
    EXPECT_EQ(ReadPortSetting(), "1514");
    const DWORD number = 1601;
    // A number stored as REG_DWORD is refused; only a string value is read.
    SetValue(L"TcpPort", REG_DWORD, &number, sizeof number);
    try {
        ReadTcpPortSetting();
        FAIL();
    } catch (const ERegistryException& e) {
        EXPECT_STREQ(e.what(), "Invalid data type for 'TcpPort'");
    }
}
#else
class TcpConfigTest : public ::testing::Test {
protected:
    // TESSEL_CONFIG points the readers at this test's own file.
    void SetUp() override { ::setenv("TESSEL_CONFIG", File().c_str(), 1); }
    void TearDown() override { ::unsetenv("TESSEL_CONFIG"); }
    std::string File() const { return (FDir.Path() / "TesselServer.conf").string(); }
    void Write(const std::string& Text) { std::ofstream(File(), std::ios::binary) << Text; }
    TTempDir FDir{"config"};
};

TEST_F(TcpConfigTest, ReadsTheLineBesidePort) {
    // Spaces and tabs around key, = and value are trimmed, as is a CR before the LF. When a key
    // repeats, the later line wins, and its value is returned as written.
    const struct {
        std::string Text;
        std::optional<std::string> Port, TcpPort;
    } cases[] = {
        {"Port = 1514\n", "1514", std::nullopt},
        {"TcpPort = 1601\n", std::nullopt, "1601"},
        {"Port=1514\n TcpPort\t=\t1601 \r\n", "1514", "1601"},
        {"TcpPort=1\nTcpPort=$5EA\n", std::nullopt, "$5EA"},
    };
    for (const auto& c : cases) {
        Write(c.Text);
        EXPECT_EQ(ReadPortSetting(), c.Port) << c.Text;
        EXPECT_EQ(ReadTcpPortSetting(), c.TcpPort) << c.Text;
    }
}

TEST_F(TcpConfigTest, ReadsTheConnectionCaps) {
    Write("TcpMaxConnections = 2000\nTcpMaxConnectionsPerHost=10\n");
    EXPECT_EQ(ReadConnectionCapSetting("TcpMaxConnections"), "2000");
    EXPECT_EQ(ReadConnectionCapSetting("TcpMaxConnectionsPerHost"), "10");
    Write("Port = 1514\n");
    // A file without the key gives no value.
    EXPECT_EQ(ReadConnectionCapSetting("TcpMaxConnections"), std::nullopt);
}

TEST_F(TcpConfigTest, AnUnusableTcpPortLineIsAnError) {
    const struct {
        std::string Text, Error;
    } cases[] = {
        {"Port=1514\nTcpPort=0\n", "line 2: \"0\" is not a port number 1..65535"},
        {"TcpPort=70000\n", "line 1: \"70000\" is not a port number 1..65535"},
        {"TcpPort=\n", "line 1: \"\" is not a port number 1..65535"},
        {"tcpport=1601\n", "line 1: unknown key \"tcpport\""},
        {"TcpMaxConnections=0\n", "line 1: \"0\" is not a number 1..1000000"},
        {"TcpMaxConnectionsPerHost=1000001\n", "line 1: \"1000001\" is not a number 1..1000000"},
    };
    for (const auto& c : cases) {
        Write(c.Text);
        // Both readers go through the whole file, so any bad line, even one for the other reader's
        // key, makes each of them throw. Keys are case-sensitive, which is why "tcpport" is
        // unknown.
        for (auto* read : {&ReadPortSetting, &ReadTcpPortSetting}) {
            try {
                read();
                ADD_FAILURE() << "no error for " << c.Text;
            } catch (const EConfigError& e) {
                EXPECT_EQ(e.what(), "Configuration file \"" + File() + "\", " + c.Error) << c.Text;
            }
        }
    }
}
#endif

} // namespace
} // namespace tessel::testing
