// A collector service run inside a test: the test thread creates the service and pumps its
// data events, a second thread is the service thread. Fake clock, recording event log, own
// store folder, port from the test.
#pragma once

#include "CollectorService.h"
#include "Common.h"
#include "Config.h"
#include "FileBytes.h"
#include "TempDir.h"
#include "UdpSend.h"
#include "UdpSocket.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

namespace tessel::testing {

using namespace std::chrono_literals;

inline constexpr char kBom[] = "\xEF\xBB\xBF";

class TTestSvc final : public TTesselServerSvc {
public:
    using TTesselServerSvc::TTesselServerSvc;
    std::optional<std::string> Port;
    std::optional<std::string> TcpPort;
    TTlsConfig Tls;
    std::map<std::string, std::string> Caps; // TcpMaxConnections, TcpMaxConnectionsPerHost
    bool PortIsNoString = false;
    bool ServiceFirewallRuleExists() override { return true; }

protected:
    TCollectorConfig ReadConfig() override {
        if (PortIsNoString) throw ERegistryException("Invalid data type for 'Port'");
        TCollectorConfig c;
        c.Port = Port;
        c.TcpPort = TcpPort;
        c.Tls = Tls;
        const auto cap = [&](const char* Name) {
            const auto it = Caps.find(Name);
            return it == Caps.end() ? std::nullopt : std::optional<std::string>(it->second);
        };
        c.TcpMaxConnections = cap("TcpMaxConnections");
        c.TcpMaxConnectionsPerHost = cap("TcpMaxConnectionsPerHost");
        return c;
    }
};

class CollectorTest : public ::testing::Test {
protected:
    // Monday 14 December 2026, 10:00 local time.
    static TLocalDateTime Monday() { return {2026, 12, 14, 10, 0, 0, 0}; }
    static TLocalDateTime DaysLater(TLocalDateTime When, int Days) {
        const TFileTime t = LocalToFileTime(When) + std::int64_t{Days} * 86400 * 10'000'000;
        return FileTimeToLocal(t);
    }

    ~CollectorTest() override {
        if (FThread.joinable()) {
            FSvc->Controller(TServiceControl::scStop);
            PumpMessagesUntil([&] { return FDone.load(); }, 60s);
            FThread.join();
        }
    }

    std::filesystem::path Store() const { return FDir.Path() / "store"; }
    std::filesystem::path FilePath(int Day) const { return Store() / LogFileName(Day); }
    std::string File(int Day) const { return ReadBytes(FilePath(Day)); }

    // A UDP port that was free a moment ago (the collector refuses port 0).
    static std::string FreePort() {
        TTesselServer probe;
        probe.SetPort("0");
        probe.Listen();
        return std::to_string(probe.BoundPort());
    }

    // Starts a run and waits until it listens (true) or has stopped by itself (false).
    // Without a port a free one is taken.
    bool Start(std::optional<std::string> Port = FreePort(), bool PortIsNoString = false) {
        FSvc = std::make_unique<TTestSvc>(FLog, FClock, Store());
        FSvc->Port = std::move(Port);
        FSvc->PortIsNoString = PortIsNoString;
        FDone = false;
        FThread = std::thread([this] {
            if (FOnServiceThread) FOnServiceThread();
            FSvc->RunServiceThread();
            FDone = true;
        });
        EXPECT_TRUE(PumpMessagesUntil(
            [&] { return FDone.load() || FSvc->TesselServer().Listening(); }, 60s));
        return FSvc->TesselServer().Listening();
    }

    // Waits for a run that stops by itself.
    void WaitStopped() {
        EXPECT_TRUE(PumpMessagesUntil([&] { return FDone.load(); }, 60s));
        FThread.join();
    }

    void Stop() {
        FSvc->Controller(TServiceControl::scStop);
        WaitStopped();
    }

    // Sends the datagrams and a marker line, and pumps until the marker is in file Day.
    void SendAndWait(const std::vector<std::string>& Datagrams, int Day) {
        const int port = FSvc->TesselServer().BoundPort();
        for (const std::string& d : Datagrams)
            FSender.Send(port, d);
        const std::string marker = "marker " + std::to_string(++FMarkers);
        FSender.Send(port, marker);
        EXPECT_TRUE(PumpMessagesUntil(
            [&] { return File(Day).find(marker + "\r\n") != std::string::npos; }, 60s))
            << "marker not in day " << Day;
    }
    std::string Marker() const { return "marker " + std::to_string(FMarkers) + "\r\n"; }

    std::vector<std::string> EntryTexts() const {
        std::vector<std::string> texts;
        for (const auto& e : FLog.Entries())
            texts.push_back((e.Type == TEventType::etError ? "E " : "I ") + e.Text);
        return texts;
    }

    TTempDir FDir{"collector"};
    TRecordingEventLog FLog;
    TFixedClock FClock{Monday()};
    TUdpSender FSender;
    std::unique_ptr<TTestSvc> FSvc;
    // Runs first on the service thread of the next Start (the socket is opened there).
    std::function<void()> FOnServiceThread;
    std::thread FThread;
    std::atomic<bool> FDone{false};
    int FMarkers = 0;
};

} // namespace tessel::testing
