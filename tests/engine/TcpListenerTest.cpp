// The stream listener on its own: plain connections from loopback clients, one thread (the
// test pumps the listener's notifications), short limits injected.
#ifdef _WIN32
#include "ListenSockets_win32.h"
#else
#include "ListenSockets_posix.h"
#endif
#include "TcpListener.h"
#include "TcpSend.h"

#include "SystemError.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <csignal>
#include <fcntl.h>
#include <sys/resource.h>
#endif

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace tessel {
namespace {

using namespace std::chrono_literals;
using testing::TTcpClient;

class TcpListenerTest : public ::testing::Test {
protected:
#ifndef _WIN32
    // A client that sends once more to a connection the listener has closed.
    void SetUp() override {
        std::signal(SIGPIPE, SIG_IGN);
    }
#endif
    void TearDown() override {
        FListener.Close();
    }

    void Start() {
        FListener.Listen("127.0.0.1", "0", FLimits,
                         [this](std::string_view Message, std::size_t, const TPeer& From) {
                             FMessages.emplace_back(Message);
                             FSenders.push_back(SenderAddressText(From));
                         });
        ASSERT_GT(FListener.BoundPort(), 0);
    }

    int Port() const {
        return FListener.BoundPort();
    }

    // Pumps until Done; fails the test after a few seconds.
    bool PumpUntil(const std::function<bool()>& Done, std::chrono::milliseconds Timeout = 10s) {
        return PumpMessagesUntil(Done, Timeout);
    }

    void Pump(std::chrono::milliseconds Time) {
        PumpMessagesUntil([] { return false; }, Time);
    }

    bool Closed(TTcpClient& Client) {
        return PumpUntil([&] { return Client.PeerHasClosed(); });
    }

    TTcpLimits FLimits;
    TTcpListener FListener;
    std::vector<std::string> FMessages;
    std::vector<std::string> FSenders;
};

struct TStream {
    const char* Name;
    std::vector<std::string> Reads; // each sent, then received, apart
    std::vector<std::string> Messages;
};

void PrintTo(const TStream& S, std::ostream* Out) {
    *Out << S.Name;
}

class TcpListenerStreamTest : public TcpListenerTest,
                              public ::testing::WithParamInterface<TStream> {};

// What a connection sends, read by read, and the messages stored once it has closed.
const TStream kStreams[] = {
    {"BothFramings", {"<1>a\n6 <2>b\nc<3>d\r\n"}, {"<1>a", "<2>b\nc", "<3>d"}},
    {"CrLfSplitAcrossReads", {"<1>a\r", "\n<2>b\r", "\n"}, {"<1>a", "<2>b"}},
    {"OctetCountSplitAcrossReads", {"8", " <1>", "hello"}, {"<1>hello"}},
    // Python's SysLogHandler over TCP ends every message with a NUL alone.
    {"NulEndsAMessage",
     {std::string("<14>one\0<14>two\0", 16), std::string("<14>th", 6), std::string("ree\0", 4)},
     {"<14>one", "<14>two", "<14>three"}},
    {"LastMessageWithoutItsLf", {"<1>a\n<2>last"}, {"<1>a", "<2>last"}},
};

TEST_P(TcpListenerStreamTest, StoresEveryMessageOfTheStream) {
    Start();
    {
        TTcpClient client(Port());
        ASSERT_TRUE(PumpUntil([&] { return FListener.Connections() == 1; }));
        for (const std::string& read : GetParam().Reads) {
            client.Send(read);
            Pump(30ms); // each piece in a read of its own
        }
    }
    ASSERT_TRUE(PumpUntil([&] { return FListener.Connections() == 0; }));
    EXPECT_EQ(FMessages, GetParam().Messages);
    EXPECT_EQ(FListener.Losses().Incomplete, 0u);
}

INSTANTIATE_TEST_SUITE_P(Streams, TcpListenerStreamTest, ::testing::ValuesIn(kStreams),
                         [](const auto& Info) { return std::string(Info.param.Name); });

TEST_F(TcpListenerTest, ALongMessageIsCutAndCounted) {
    FLimits.MaxMessage = 10;
    Start();
    TTcpClient client(Port());
    client.Send("abcdefghijklmnop\n<1>short\n");
    ASSERT_TRUE(PumpUntil([&] { return FMessages.size() == 2; }));
    EXPECT_EQ(FMessages, (std::vector<std::string>{"abcdefghij", "<1>short"}));
    EXPECT_EQ(FListener.Losses().Cut, 1u);
    EXPECT_EQ(FListener.Losses().LargestCut, 16u);
}

TEST_F(TcpListenerTest, ABadFrameClosesItsConnectionAlone) {
    Start();
    TTcpClient good(Port());
    TTcpClient bad(Port());
    bad.Send("<1>kept\n012 x");
    ASSERT_TRUE(Closed(bad));
    good.Send("<2>still served\n");
    ASSERT_TRUE(PumpUntil([&] { return FMessages.size() == 2; }));
    EXPECT_EQ(FMessages, (std::vector<std::string>{"<1>kept", "<2>still served"}));
    const TTcpLosses losses = FListener.Losses();
    EXPECT_EQ(losses.BadFrames, 1u);
    EXPECT_EQ(losses.LastBadFrame, "127.0.0.1 port " + std::to_string(bad.LocalPort()) +
                                       ": an octet count starts with 0");
    EXPECT_EQ(FListener.Connections(), 1u);
}

// The overall cap and the cap per address: one more is closed at once, and the refusal names
// the address that holds the most.
TEST_F(TcpListenerTest, ConnectionsOverACapAreClosedAtOnce) {
    FLimits.MaxConnections = 3;
    FLimits.MaxConnectionsPerHost = 2;
    Start();
    TTcpClient a1(Port(), testing::TLoopback::IPv4, "127.0.0.2");
    TTcpClient a2(Port(), testing::TLoopback::IPv4, "127.0.0.2");
    ASSERT_TRUE(PumpUntil([&] { return FListener.Connections() == 2; }));
    TTcpClient a3(Port(), testing::TLoopback::IPv4, "127.0.0.2"); // over its address's cap
    ASSERT_TRUE(Closed(a3));
    EXPECT_EQ(FListener.Losses().Refused, 1u);
    TTcpClient b(Port()); // another address: served
    ASSERT_TRUE(PumpUntil([&] { return FListener.Connections() == 3; }));
    TTcpClient c(Port(), testing::TLoopback::IPv4, "127.0.0.3"); // over the overall cap
    ASSERT_TRUE(Closed(c));
    const TTcpLosses losses = FListener.Losses();
    EXPECT_EQ(losses.Refused, 2u);
    EXPECT_EQ(losses.BusiestAddress, "127.0.0.2");
    EXPECT_EQ(losses.BusiestCount, 2u);
    // A place that comes free is taken again.
    a1.Send("<1>bye\n");
    ASSERT_TRUE(PumpUntil([&] { return FMessages.size() == 1; }));
}

// The idle time counts from the last byte received, not from the accept nor from the last
// whole message: every message comes in four pieces 100 ms apart, so whole messages are
// further apart than the idle limit while bytes never are.
TEST_F(TcpListenerTest, TheIdleTimeCountsFromTheLastByte) {
    FLimits.IdleTimeout = 300ms;
    Start();
    TTcpClient client(Port());
    const char* const pieces[] = {"<1>", "ti", "ck", "\n"};
    const auto until = std::chrono::steady_clock::now() + 1200ms;
    int sent = 0;
    while (std::chrono::steady_clock::now() < until || sent % 4 != 0) {
        client.Send(pieces[sent % 4]);
        ++sent;
        Pump(100ms);
        ASSERT_FALSE(client.PeerHasClosed()) << "closed after " << sent << " pieces";
    }
    ASSERT_TRUE(Closed(client)); // silent from here
    EXPECT_EQ(FMessages, std::vector<std::string>(sent / 4, "<1>tick"));
    EXPECT_EQ(FListener.Losses().IdleClosed, 1u);
    EXPECT_EQ(FListener.Losses().Incomplete, 0u);
}

// A message has a time limit of its own, which bytes that trickle in cannot extend; a
// connection whose messages each end in time may go on for as long as it likes.
TEST_F(TcpListenerTest, AMessageThatTricklesInIsClosedInTime) {
    FLimits.IdleTimeout = 10s;
    FLimits.MessageTimeout = 400ms;
    Start();
    TTcpClient steady(Port());
    TTcpClient trickle(Port());
    ASSERT_TRUE(PumpUntil([&] { return FListener.Connections() == 2; }));
    const auto start = std::chrono::steady_clock::now();
    bool closed = false;
    while (!closed && std::chrono::steady_clock::now() - start < 5s) {
        trickle.Send("x");
        steady.Send("<1>m\n");
        Pump(50ms);
        closed = trickle.PeerHasClosed();
    }
    ASSERT_TRUE(closed);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 400ms);
    for (int i = 0; i < 10; ++i) { // 500 ms more, past the message limit
        steady.Send("<1>m\n");
        Pump(50ms);
    }
    EXPECT_FALSE(steady.PeerHasClosed());
    const TTcpLosses losses = FListener.Losses();
    EXPECT_EQ(losses.SlowMessages, 1u);
    EXPECT_EQ(losses.LastSlowMessage, "127.0.0.1 port " + std::to_string(trickle.LocalPort()));
    EXPECT_EQ(losses.IdleClosed, 0u);
}

// 1,000 connections that trickle one byte at a time from one address, beside a good sender
// from another.
class TcpListenerTrickleTest : public TcpListenerTest {
protected:
    void OpenTrickle() {
        for (int i = 0; i < 1000; ++i)
            FTrickle.push_back(
                std::make_unique<TTcpClient>(Port(), testing::TLoopback::IPv4, "127.0.0.2"));
    }
    // One byte on every connection still open.
    void Trickle() {
        for (auto& c : FTrickle)
            if (c && !c->PeerHasClosed()) c->Send("x");
    }
    std::vector<std::unique_ptr<TTcpClient>> FTrickle;
};

TEST_F(TcpListenerTrickleTest, TheCapPerAddressLeavesRoomForOthers) {
    FLimits.MaxConnections = 1000;
    FLimits.MaxConnectionsPerHost = 100;
    Start();
    OpenTrickle();
    ASSERT_TRUE(PumpUntil([&] { return FListener.Losses().Refused == 900; }, 60s));
    Trickle();
    TTcpClient good(Port());
    good.Send("<13>served beside them\n");
    ASSERT_TRUE(PumpUntil([&] { return FMessages.size() == 1; }));
    EXPECT_EQ(FSenders, (std::vector<std::string>{"127.0.0.1"}));
    EXPECT_EQ(FListener.Connections(), 101u);
    EXPECT_EQ(FListener.Losses().BusiestAddress, "127.0.0.2");
}

TEST_F(TcpListenerTrickleTest, TheMessageTimeLimitFreesTheirPlaces) {
    FLimits.MaxConnections = 1000;
    FLimits.MaxConnectionsPerHost = 1000;
    FLimits.MessageTimeout = 1500ms;
    Start();
    OpenTrickle(); // silent until all are in: a message's time starts at its first byte
    ASSERT_TRUE(PumpUntil([&] { return FListener.Connections() == 1000; }, 60s));
    {
        TTcpClient refused(Port());
        ASSERT_TRUE(Closed(refused));
    }
    EXPECT_EQ(FListener.Losses().BusiestCount, 1000u);
    // Now they trickle; their messages never end, so their time runs out.
    ASSERT_TRUE(PumpUntil(
        [&] {
            Trickle();
            return FListener.Connections() == 0;
        },
        30s));
    EXPECT_EQ(FListener.Losses().SlowMessages, 1000u);
    TTcpClient good(Port());
    good.Send("<13>served after them\n");
    ASSERT_TRUE(PumpUntil([&] { return FMessages.size() == 1; }));
}

// The stop hands out every message received whole, also what has not been read yet, and
// counts the one cut off.
TEST_F(TcpListenerTest, CloseHandsOutWhatHasArrivedFirst) {
    Start();
    TTcpClient client(Port());
    ASSERT_TRUE(PumpUntil([&] { return FListener.Connections() == 1; }));
    client.Send("<1>a\n<2>b\n<3>unfinished");
    std::this_thread::sleep_for(50ms); // arrived, not read
    FListener.Close();
    EXPECT_EQ(FMessages, (std::vector<std::string>{"<1>a", "<2>b"}));
    EXPECT_EQ(FListener.Losses().Incomplete, 1u);
    EXPECT_TRUE(client.PeerHasClosed());
}

TEST_F(TcpListenerTest, ABindErrorNamesTheProtocolAddressAndPort) {
    Start();
    TTcpListener second;
    try {
        second.Listen("127.0.0.1", std::to_string(Port()), FLimits, {});
        FAIL() << "a second listener on the same port";
    } catch (const ESocketException& e) {
#ifdef _WIN32
        const int code = WSAEADDRINUSE;
#else
        const int code = EADDRINUSE;
#endif
        EXPECT_EQ(e.Message(),
                  "Cannot listen on TCP port " + std::to_string(Port()) +
                      " of 127.0.0.1 (IPv4): Error " + std::to_string(code) +
                      " in function bind: " + SystemErrorText(static_cast<unsigned long>(code)));
    }
    EXPECT_FALSE(second.Listening());
}

struct TBindError {
    const char* Protocol;
    bool IPv6;
    int Port;
    int Code;
    const char* Text; // before the system's text, after it
    const char* Hint;
};

#ifdef _WIN32
constexpr int kInUse = WSAEADDRINUSE;
constexpr int kDenied = WSAEACCES;
constexpr const char* kDeniedHint =
    "; the port is reserved by the system or held by another program for its use alone";
constexpr const char* kLowPortHint = kDeniedHint;
#else
constexpr int kInUse = EADDRINUSE;
constexpr int kDenied = EACCES;
constexpr const char* kDeniedHint = "";
constexpr const char* kLowPortHint =
    "; a port below 1024 needs privilege (CAP_NET_BIND_SERVICE or root)";
#endif

// The text of every bind error: protocol, port, address and family, then the system's error.
TEST(BindErrorTest, NamesWhatCouldNotBeBound) {
    const TBindError cases[] = {
        {"UDP", false, 514, kInUse, "Cannot listen on UDP port 514 of 0.0.0.0 (IPv4)", ""},
        {"TCP", true, 1601, kInUse, "Cannot listen on TCP port 1601 of :: (IPv6)", ""},
        {"TLS", false, 514, kDenied, "Cannot listen on TLS port 514 of 0.0.0.0 (IPv4)",
         kLowPortHint},
        {"UDP", true, 1023, kDenied, "Cannot listen on UDP port 1023 of :: (IPv6)", kLowPortHint},
        {"TCP", false, 1024, kDenied, "Cannot listen on TCP port 1024 of 0.0.0.0 (IPv4)",
         kDeniedHint},
    };
    for (const TBindError& c : cases) {
        sockaddr_in v4{};
        v4.sin_family = AF_INET;
        v4.sin_port = htons(static_cast<unsigned short>(c.Port));
        sockaddr_in6 v6{};
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(static_cast<unsigned short>(c.Port));
        const sockaddr* local = c.IPv6 ? reinterpret_cast<const sockaddr*>(&v6)
                                       : reinterpret_cast<const sockaddr*>(&v4);
        try {
            detail::RaiseBindError(c.Protocol, local, c.Code);
        } catch (const ESocketException& e) {
            EXPECT_EQ(e.Message(), std::string(c.Text) + ": Error " + std::to_string(c.Code) +
                                       " in function bind: " +
                                       SystemErrorText(static_cast<unsigned long>(c.Code)) +
                                       c.Hint);
            EXPECT_EQ(e.Code(), c.Code);
        }
    }
}

#ifndef _WIN32
// With no descriptor left, a waiting connection is closed at once and counted; the descriptor
// kept for that is taken again, so a second such connection is refused and counted too.
TEST_F(TcpListenerTest, WithoutDescriptorsEveryWaitingConnectionIsRefused) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "no file descriptor to spare under the sanitizers";
#endif
    Start();
    TTcpClient first(Port());
    TTcpClient second(Port());
    const int lowest = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(lowest, 0);
    ::close(lowest);
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit low = saved;
    low.rlim_cur = static_cast<rlim_t>(lowest);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    const bool closed =
        PumpUntil([&] { return first.PeerHasClosed() && second.PeerHasClosed(); }, 5s);
    ::setrlimit(RLIMIT_NOFILE, &saved);
    EXPECT_TRUE(closed);
    EXPECT_EQ(FListener.Losses().NoDescriptor, 2u);
    TTcpClient later(Port());
    later.Send("<1>served again\n");
    ASSERT_TRUE(PumpUntil([&] { return FMessages.size() == 1; }));
}
#endif

} // namespace
} // namespace tessel
