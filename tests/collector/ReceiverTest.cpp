// The receiving half of TTesselServer, on loopback.
#include "TesselServer.h"
#include "UdpSend.h"
#include "UdpSocket.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace tessel {
namespace {

using namespace std::chrono_literals;

struct TReceived {
    std::string SrcIP, SrcPort, RawMessage;
};

class ReceiverTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Port "0" lets the system choose a free port at Listen; BoundPort reports the port
        // actually bound, so the assertion below shows that Listen succeeded.
        FServer.SetPort("0");
        // The handler gets its sender, address and payload as string_views; they are copied into
        // owned strings so that each record stays usable after the callback returns.
        FServer.SetOnDataAvailable([this](TTesselServer& Sender, std::string_view SrcIP,
                                          std::string_view SrcPort, std::string_view Raw) {
            // Each event must name the server it came from, which is this fixture's one server.
            EXPECT_EQ(&Sender, &FServer);
            FReceived.push_back({std::string(SrcIP), std::string(SrcPort), std::string(Raw)});
        });
        FServer.Listen();
        ASSERT_GT(FServer.BoundPort(), 0);
    }

    // Sends the datagrams, then a marker, and pumps until the marker is in.
    std::vector<TReceived> Exchange(const std::vector<std::string>& Datagrams) {
        for (const std::string& d : Datagrams)
            FSender.Send(FServer.BoundPort(), d);
        // The marker goes out last from the same socket. Once it has arrived, every earlier
        // datagram that is going to be delivered has been handled, and the test relies on loopback
        // keeping that order.
        FSender.Send(FServer.BoundPort(), "marker");
        EXPECT_TRUE(PumpMessagesUntil(
            [&] { return !FReceived.empty() && FReceived.back().RawMessage == "marker"; }, 20s));
        // Everything before the marker is returned and the store is cleared, so the next exchange
        // starts empty.
        std::vector<TReceived> got(FReceived.begin(), FReceived.end() - 1);
        FReceived.clear();
        return got;
    }

    TTesselServer FServer;
    testing::TUdpSender FSender;
    std::vector<TReceived> FReceived;
};

TEST_F(ReceiverTest, DeliversDatagramsAsTheyWereSent) {
    const std::string big(3001, 'x');
    const std::vector<std::string> got = [&] {
        std::vector<std::string> raw;
        // A 3001-byte datagram comes back whole. The 3002-byte one and the empty one produce no
        // event. "abc\0def" arrives as "abc", and "\0x" arrives as an empty string because it is
        // cut at its NUL.
        for (const TReceived& r :
             Exchange({"plain", big, std::string(3002, 'y'), "", std::string("abc\0def", 7),
                       std::string("\0x", 2), "line\r\n", "\xE9 bytes"}))
            raw.push_back(r.RawMessage);
        return raw;
    }();
    // 3002 bytes and the empty datagram raise nothing; NUL cuts; nothing else changes.
    EXPECT_EQ(got, (std::vector<std::string>{"plain", big, "abc", "", "line\r\n", "\xE9 bytes"}));
}

TEST_F(ReceiverTest, ReportsTheSenderAsText) {
    const std::vector<TReceived> got = Exchange({"one"});
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].SrcIP, "127.0.0.1");
    // The sender's port is reported as decimal text, the same text std::to_string gives.
    EXPECT_EQ(got[0].SrcPort, std::to_string(FSender.LocalPort()));
}

TEST_F(ReceiverTest, WithoutHandlerDatagramsAreConsumed) {
    // The handler is saved so it can be put back. With no handler, the "lost" datagram must still
    // be read and dropped during the pump; otherwise it would show up in the next exchange, and
    // the size check below would see two records.
    const TTesselServerDataAvailable handler = FServer.OnDataAvailable();
    FServer.SetOnDataAvailable(nullptr);
    FSender.Send(FServer.BoundPort(), "lost");
    PumpMessages(500ms);
    FServer.SetOnDataAvailable(handler);
    const std::vector<TReceived> got = Exchange({"kept"});
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].RawMessage, "kept");
}

TEST_F(ReceiverTest, CloseStopsEventsAndPortTakesEffectAtNextListen) {
    const int first = FServer.BoundPort();
    // Setting the port does not rebind: BoundPort keeps the old value, and datagrams still arrive
    // on it.
    FServer.SetPort("1"); // not used until the next Listen
    EXPECT_EQ(FServer.BoundPort(), first);
    EXPECT_EQ(Exchange({"still"}).size(), 1u);

    FServer.Close();
    EXPECT_FALSE(FServer.Listening());
    // After Close, a datagram sent to the old port raises no event within the pumped time.
    FSender.Send(first, "after close");
    PumpMessages(300ms);
    EXPECT_TRUE(FReceived.empty());
}

TEST_F(ReceiverTest, ListenOnAPortInUseRaisesTheSocketError) {
    TTesselServer second;
    // A second server on the same port must fail in Listen with an ESocketException whose text
    // mentions bind. 70000 is outside the 16-bit port range, and that also raises.
    second.SetPort(std::to_string(FServer.BoundPort()));
    try {
        second.Listen();
        FAIL() << "Listen succeeded on a port in use";
    } catch (const ESocketException& e) {
        EXPECT_NE(std::string(e.what()).find("bind"), std::string::npos) << e.what();
    }
    second.SetPort("70000");
    EXPECT_THROW(second.Listen(), ESocketException);
}

TEST_F(ReceiverTest, AnEscapingHandlerErrorAbortsTheSocket) {
    // The exception thrown by the handler does not reach the test. The server stops listening
    // instead, and the test pumps until Listening turns false.
    FServer.SetOnDataAvailable(
        [](TTesselServer&, std::string_view, std::string_view, std::string_view) {
            throw std::runtime_error("handler failed");
        });
    FSender.Send(FServer.BoundPort(), "boom");
    EXPECT_TRUE(PumpMessagesUntil([&] { return !FServer.Listening(); }, 20s));
}

// Events run on the creating thread even when another thread calls Listen and Close.
TEST(ReceiverThreadTest, EventsRunOnTheCreatingThread) {
    TTesselServer server;
    server.SetPort("0");
    std::vector<std::thread::id> threads;
    server.SetOnDataAvailable(
        [&](TTesselServer&, std::string_view, std::string_view, std::string_view) {
            threads.push_back(std::this_thread::get_id());
        });
    // Listen runs on another thread, which has ended before anything is sent. The events are still
    // recorded on this thread, which created the server and pumps the messages.
    std::thread([&] { server.Listen(); }).join();
    testing::TUdpSender sender;
    sender.Send(server.BoundPort(), "a");
    sender.Send(server.BoundPort(), "b");
    ASSERT_TRUE(PumpMessagesUntil([&] { return threads.size() == 2; }, 20s));
    EXPECT_EQ(threads[0], std::this_thread::get_id());
    EXPECT_EQ(threads[1], std::this_thread::get_id());
    // Close from a foreign thread takes effect as well.
    std::thread([&] { server.Close(); }).join();
    EXPECT_FALSE(server.Listening());
}

} // namespace
} // namespace tessel
