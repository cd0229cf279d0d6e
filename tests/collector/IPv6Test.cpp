// Receiving on IPv6 beside IPv4: the sender's text form, the second socket's port, losses and
// close, a host without IPv6, and the collector's file and entries. Loopback only.
#include "CollectorFixture.h"
#include "TesselServer.h"
#include "UdpSend.h"
#include "UdpSocket.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <iterator>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#if defined(__linux__) && (defined(__x86_64__) || defined(__aarch64__))
// Set only on Linux for x86-64 and aarch64, where the seccomp tests below install their filter
// using the syscall numbers from <sys/syscall.h>.
#define TESSEL_TEST_SECCOMP 1
#include <cerrno>
#include <cstddef>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#endif

#ifndef _WIN32
#include <arpa/inet.h>
#endif

namespace tessel::testing {
namespace {

using namespace std::chrono_literals;

using TWords = std::array<std::uint16_t, 8>;

// Writes each 16-bit group high byte first, in network order: 0x2001 becomes 0x20, 0x01.
std::array<std::uint8_t, 16> BytesOf(const TWords& Words) {
    std::array<std::uint8_t, 16> bytes{};
    for (int i = 0; i < 8; ++i) {
        bytes[2 * i] = static_cast<std::uint8_t>(Words[i] >> 8);
        bytes[2 * i + 1] = static_cast<std::uint8_t>(Words[i] & 0xff);
    }
    return bytes;
}

// Each case is checked against IPv6ToText and, outside Windows, against inet_ntop on the same
// bytes. A mismatch with inet_ntop points at the table rather than at the function.
TEST(IPv6TextTest, WritesTheSameFormAsInetNtop) {
    const struct {
        TWords Words;
        const char* Text;
    } cases[] = {
        {{0, 0, 0, 0, 0, 0, 0, 0}, "::"},
        {{0, 0, 0, 0, 0, 0, 0, 1}, "::1"},
        {{1, 0, 0, 0, 0, 0, 0, 0}, "1::"},
        {{0x2001, 0xdb8, 0, 0, 0, 0, 0, 1}, "2001:db8::1"},
        {{0xfe80, 0, 0, 0, 0x1a2b, 0x3c4d, 0x5e6f, 0x7a8b}, "fe80::1a2b:3c4d:5e6f:7a8b"},
        // A single zero group stays; the first of two equally long runs is shortened; a
        // longer run later wins.
        {{0x2001, 0xdb8, 0, 1, 1, 1, 1, 1}, "2001:db8:0:1:1:1:1:1"},
        {{0x2001, 0xdb8, 0, 0, 1, 0, 0, 1}, "2001:db8::1:0:0:1"},
        {{1, 0, 0, 2, 0, 0, 0, 3}, "1:0:0:2::3"},
        {{0xABCD, 0xEF01, 0x0023, 0x4567, 0x89AB, 0xCDEF, 0x0001, 0xFFFF},
         "abcd:ef01:23:4567:89ab:cdef:1:ffff"},
        // IPv4-mapped and IPv4-compatible addresses end in dotted decimal; others do not.
        {{0, 0, 0, 0, 0, 0xffff, 0xc000, 0x0201}, "::ffff:192.0.2.1"},
        {{0, 0, 0, 0, 0, 0, 0xc000, 0x0201}, "::192.0.2.1"},
        {{0, 0, 0, 0, 0xffff, 0, 0xc000, 0x0201}, "::ffff:0:c000:201"},
        {{0x64, 0xff9b, 0, 0, 0, 0, 0xc000, 0x0201}, "64:ff9b::c000:201"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(IPv6ToText(BytesOf(c.Words)), c.Text);
#ifndef _WIN32
        char expected[INET6_ADDRSTRLEN];
        const auto bytes = BytesOf(c.Words);
        ASSERT_NE(::inet_ntop(AF_INET6, bytes.data(), expected, sizeof expected), nullptr);
        EXPECT_EQ(std::string(expected), c.Text) << "the table itself is off";
#endif
    }
}

#ifndef _WIN32
// Many addresses rich in zero runs, against the system's own inet_ntop.
TEST(IPv6TextTest, AgreesWithInetNtopOnManyAddresses) {
    // A linear congruential step with a fixed seed makes the 20000 addresses the same on every
    // run. A group is a random 16-bit value one time in four; otherwise it comes from choices,
    // where half the entries are zero, which gives many zero runs.
    std::uint32_t seed = 12345;
    const auto next = [&] { return seed = seed * 1664525u + 1013904223u; };
    const std::uint16_t choices[] = {0, 0, 0, 1, 0xffff, 0xdb8};
    for (int n = 0; n < 20000; ++n) {
        TWords words;
        for (auto& w : words)
            w = (next() >> 24) % 4 == 0 ? static_cast<std::uint16_t>(next() >> 16)
                                        : choices[(next() >> 24) % 6];
        const auto bytes = BytesOf(words);
        char expected[INET6_ADDRSTRLEN];
        ASSERT_NE(::inet_ntop(AF_INET6, bytes.data(), expected, sizeof expected), nullptr);
        ASSERT_EQ(IPv6ToText(bytes), expected);
    }
}
#endif

// Addr is held in network order, hence htonl for 127.0.0.1. The IPv6 record is built positionally:
// Addr 0, port 514, family, bytes.
TEST(SenderTextTest, PicksTheFormByFamily) {
    // The receiver's sender record, not the test's sending socket.
    const tessel::TPeer v4{htonl(0x7f000001), 514};
    EXPECT_EQ(SenderAddressText(v4), "127.0.0.1");
    const tessel::TPeer v6{0, 514, TAddressFamily::afIPv6, BytesOf({0, 0, 0, 0, 0, 0, 0, 1})};
    EXPECT_EQ(SenderAddressText(v6), "::1");
}

// The handler copies the views it is given into strings, so the records do not depend on how long
// the views stay valid.
struct TReceived {
    std::string SrcIP, SrcPort, RawMessage;
};

// Port "0" lets the system choose a port. Listen must then have both sockets open and give no
// reason text for missing IPv6, or the tests below would not test both families.
class DualStackTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!LoopbackIPv6Available()) GTEST_SKIP() << "this machine has no IPv6 on loopback";
        FServer.SetPort("0");
        FServer.SetOnDataAvailable([this](TTesselServer&, std::string_view SrcIP,
                                          std::string_view SrcPort, std::string_view Raw) {
            FReceived.push_back({std::string(SrcIP), std::string(SrcPort), std::string(Raw)});
        });
        FServer.Listen();
        ASSERT_TRUE(FServer.ListeningIPv6());
        EXPECT_EQ(FServer.IPv6Unavailable(), "");
    }

    bool Got(const std::string& Raw) const {
        for (const TReceived& r : FReceived)
            if (r.RawMessage == Raw) return true;
        return false;
    }
    // The messages may arrive in any order; this returns false if any one of them is still missing
    // after 20 s.
    bool PumpUntilGot(const std::vector<std::string>& Raw) {
        return PumpMessagesUntil(
            [&] {
                for (const std::string& r : Raw)
                    if (!Got(r)) return false;
                return true;
            },
            20s);
    }

    TTesselServer FServer;
    // FSender6 sends from the IPv6 loopback; FSender4 uses the sender's default.
    TUdpSender FSender4;
    TUdpSender FSender6{TLoopback::IPv6};
    std::vector<TReceived> FReceived;
};

TEST_F(DualStackTest, BothFamiliesReachTheDataEventWithTheirSender) {
    // Port "0": the IPv6 socket took the port the IPv4 one got.
    FSender6.Send(FServer.BoundPort(), "over six");
    FSender4.Send(FServer.BoundPort(), "over four");
    ASSERT_TRUE(PumpUntilGot({"over six", "over four"}));
    // Exactly two records: neither socket delivered a datagram twice.
    ASSERT_EQ(FReceived.size(), 2u);
    // Each source port is compared with the local port of the socket that sent it, one per family.
    for (const TReceived& r : FReceived) {
        if (r.RawMessage == "over six") {
            EXPECT_EQ(r.SrcIP, "::1");
            EXPECT_EQ(r.SrcPort, std::to_string(FSender6.LocalPort()));
        } else {
            EXPECT_EQ(r.SrcIP, "127.0.0.1");
            EXPECT_EQ(r.SrcPort, std::to_string(FSender4.LocalPort()));
        }
    }
}

// Two oversize datagrams arrive on different sockets. The short messages sent after them are
// waited for, giving the receiver time to meet the large ones too.
TEST_F(DualStackTest, OversizeDatagramsOfBothFamiliesAreCountedTogether) {
    FSender6.Send(FServer.BoundPort(), std::string(3500, 'x'));
    FSender4.Send(FServer.BoundPort(), std::string(3002, 'y'));
    FSender6.Send(FServer.BoundPort(), "six after");
    FSender4.Send(FServer.BoundPort(), "four after");
    ASSERT_TRUE(PumpUntilGot({"six after", "four after"}));
    const TUdpLosses losses = FServer.Losses();
    // Both families add to one loss record: two oversize datagrams, the largest of 3500 bytes.
    EXPECT_EQ(losses.Oversize, 2u);
    EXPECT_EQ(losses.LargestOversize, 3500u);
}

// Two datagrams are left queued before Close. Both sockets must stop listening, free their port
// and discard what was queued.
TEST_F(DualStackTest, CloseClosesBothAndDropsWhatWasQueued) {
    const int port = FServer.BoundPort();
    FSender6.Send(port, "queued six");
    FSender4.Send(port, "queued four");
    std::thread([&] { FServer.Close(); }).join();
    EXPECT_FALSE(FServer.Listening());
    EXPECT_FALSE(FServer.ListeningIPv6());
    // Both ports are free again.
    {
        TUdpSender occupant4, occupant6{TLoopback::IPv6};
        // Occupy succeeds only when nothing holds the port on that family, so both results true
        // show that both sockets were closed.
        EXPECT_TRUE(occupant4.Occupy(port));
        EXPECT_TRUE(occupant6.Occupy(port));
    }
    // Listening anew, a marker arrives; the queued datagrams never do.
    FServer.Listen();
    FSender6.Send(FServer.BoundPort(), "marker");
    ASSERT_TRUE(PumpUntilGot({"marker"}));
    EXPECT_FALSE(Got("queued six"));
    EXPECT_FALSE(Got("queued four"));
}

// After Close, the fixed port is given explicitly. IPv4 can bind it, but the IPv6 occupant makes
// the bind fail, and the error must name "bind".
TEST_F(DualStackTest, APortTakenOnIPv6ButFreeOnIPv4FailsTheListen) {
    const int port = FServer.BoundPort();
    FServer.Close();
    TUdpSender occupant{TLoopback::IPv6};
    ASSERT_TRUE(occupant.Occupy(port));
    FServer.SetPort(std::to_string(port));
    try {
        FServer.Listen();
        FAIL() << "Listen succeeded on a port taken on IPv6";
    } catch (const ESocketException& e) {
        EXPECT_NE(std::string(e.what()).find("bind"), std::string::npos) << e.what();
    }
    EXPECT_FALSE(FServer.Listening());
    // The IPv4 socket it had bound is closed again.
    TUdpSender v4;
    // Binding on IPv4 succeeds only if the failed Listen closed the IPv4 socket it had already
    // bound.
    EXPECT_TRUE(v4.Occupy(port));
}

// A handler that throws on the first datagram, which arrives over IPv6, must stop the IPv4 socket
// as well.
TEST_F(DualStackTest, AnEscapingHandlerErrorOnIPv6AbortsBoth) {
    FServer.SetOnDataAvailable(
        [](TTesselServer&, std::string_view, std::string_view, std::string_view) {
            throw std::runtime_error("handler failed");
        });
    FSender6.Send(FServer.BoundPort(), "boom");
    EXPECT_TRUE(PumpMessagesUntil([&] { return !FServer.Listening(); }, 20s));
    EXPECT_FALSE(FServer.ListeningIPv6());
}

// With a single IPv4 address, no IPv6 socket is attempted, so the reason text stays empty.
TEST(SingleAddressTest, AnIPv4AddressOtherThanEveryInterfaceListensOnIPv4Only) {
    TTesselServer server;
    server.SetAddr("127.0.0.1");
    server.SetPort("0");
    server.Listen();
    EXPECT_TRUE(server.Listening());
    EXPECT_FALSE(server.ListeningIPv6());
    EXPECT_EQ(server.IPv6Unavailable(), "");
}

#ifdef TESSEL_TEST_SECCOMP
// Makes one system call fail with Errno in the calling thread (and threads it starts) when its
// argument ArgIndex equals Value: a host without IPv6, as the receiver sees it.
void RefuseInThisThread(int Syscall, int ArgIndex, std::uint32_t Value, int Errno) {
    // Traces the filter: load the syscall number; if it differs, jump three ahead to ALLOW.
    // Otherwise load the low 32 bits of argument ArgIndex (8 bytes each); if they equal Value,
    // return Errno; otherwise ALLOW.
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(Syscall), 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS,
                 static_cast<std::uint32_t>(offsetof(seccomp_data, args) + 8 * ArgIndex)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, Value, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | static_cast<std::uint32_t>(Errno)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
    // An unprivileged process may install a filter only after setting no-new-privs. Both settings
    // stay with the thread, which is why every caller runs in a thread of its own.
    ASSERT_EQ(::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0), 0);
    ASSERT_EQ(::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program), 0) << errno;
}

struct TRefusal {
    const char* What;
    int Syscall, ArgIndex;
    std::uint32_t Value;
    int Errno;
};

// No IPv6 sockets at all, or no address to bind "::" to.
constexpr TRefusal kNoIPv6[] = {
    {"no IPv6 sockets", SYS_socket, 0, AF_INET6, EAFNOSUPPORT},
    {"no IPv6 address", SYS_bind, 2, sizeof(sockaddr_in6), EADDRNOTAVAIL},
};

// Each refusal runs in a new thread, so its filter ends with that thread. For bind, argument 2 is
// the address length, so only binds of a sockaddr_in6 fail.
TEST(NoIPv6Test, TheIPv4SocketListensAloneAndSaysWhy) {
    for (const TRefusal& r : kNoIPv6) {
        SCOPED_TRACE(r.What);
        std::thread([&] {
            RefuseInThisThread(r.Syscall, r.ArgIndex, r.Value, r.Errno);
            TTesselServer server;
            server.SetPort("0");
            std::vector<std::string> got;
            server.SetOnDataAvailable([&](TTesselServer&, std::string_view, std::string_view,
                                          std::string_view Raw) { got.emplace_back(Raw); });
            server.Listen();
            EXPECT_TRUE(server.Listening());
            EXPECT_FALSE(server.ListeningIPv6());
            const std::string why = server.IPv6Unavailable();
            // The reason must carry the refused errno, and a datagram over IPv4 must still reach
            // the handler.
            EXPECT_NE(why.find("Error " + std::to_string(r.Errno) + " in function "),
                      std::string::npos)
                << why;
            TUdpSender().Send(server.BoundPort(), "four");
            EXPECT_TRUE(PumpMessagesUntil([&] { return !got.empty(); }, 20s));
        }).join();
    }
}

// EACCES on the IPv6 bind is neither of the two refusals accepted above, so Listen throws, nothing
// is left listening, and no reason text is kept.
TEST(NoIPv6Test, AnyOtherIPv6ErrorFailsTheListenAndLeavesNothingOpen) {
    std::thread([] {
        RefuseInThisThread(SYS_bind, 2, sizeof(sockaddr_in6), EACCES);
        TTesselServer server;
        server.SetPort("0");
        EXPECT_THROW(server.Listen(), ESocketException);
        EXPECT_FALSE(server.Listening());
        EXPECT_EQ(server.IPv6Unavailable(), "");
    }).join();
}

TEST_F(CollectorTest, WithoutIPv6TheCollectorSaysSoOnceAndReceivesOnIPv4) {
    // The hook installs the filter in whichever thread runs it, so only that thread and those it
    // starts see IPv6 sockets refused.
    FOnServiceThread = [] { RefuseInThisThread(SYS_socket, 0, AF_INET6, EAFNOSUPPORT); };
    ASSERT_TRUE(Start());
    SendAndWait({"<34>over four"}, 1);
    EXPECT_NE(File(1).find("<34>over four\r\n"), std::string::npos);
    // The entry follows the listen on the service thread: "listening" can be seen before it.
    std::vector<std::string> said;
    const auto saysIPv6 = [&] {
        said.clear();
        for (const std::string& e : EntryTexts())
            if (e.find("IPv6") != std::string::npos) said.push_back(e);
        return !said.empty();
    };
    EXPECT_TRUE(PumpMessagesUntil(saysIPv6, 10s));
    // After Stop, the entries are gathered once more, so any repeat written late is counted too;
    // exactly one must mention IPv6.
    Stop();
    saysIPv6();
    ASSERT_EQ(said.size(), 1u);
    // rfind with position 0 tests that the entry starts with the text.
    EXPECT_EQ(said[0].rfind("I TTesselServerSvc.StartListening: IPv6 is not available, listening "
                            "on IPv4 only: Error " +
                                std::to_string(EAFNOSUPPORT) + " in function socket: ",
                            0),
              0u)
        << said[0];
}
#endif

// With IPv6 available, a datagram to ::1 is stored, ending in CR LF rather than the LF it was sent
// with, and no entry mentions IPv6.
TEST_F(CollectorTest, ADatagramToTheIPv6LoopbackIsStored) {
    if (!LoopbackIPv6Available()) GTEST_SKIP() << "this machine has no IPv6 on loopback";
    ASSERT_TRUE(Start());
    EXPECT_TRUE(FSvc->TesselServer().ListeningIPv6());
    TUdpSender sender6{TLoopback::IPv6};
    sender6.Send(FSvc->TesselServer().BoundPort(), "<34>over six\n");
    EXPECT_TRUE(PumpMessagesUntil(
        [&] { return File(1).find("<34>over six\r\n") != std::string::npos; }, 60s));
    for (const std::string& e : EntryTexts())
        EXPECT_EQ(e.find("IPv6"), std::string::npos) << e;
}

} // namespace
} // namespace tessel::testing
