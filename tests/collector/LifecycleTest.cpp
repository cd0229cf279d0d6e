// The service's run sequence: port, file, listening, stop; and its failures.
#include "CollectorFixture.h"
#include "SystemError.h"

#include <cerrno>

#include <regex>

namespace tessel::testing {
namespace {

TEST_F(CollectorTest, APortInUseGivesOneErrorAndAStop) {
    TTesselServer occupant;
    occupant.SetPort("0");
    occupant.Listen();
    EXPECT_FALSE(Start(std::to_string(occupant.BoundPort())));
    WaitStopped();
    const std::vector<std::string> entries = EntryTexts();
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0], "I TTesselServerSvc.ServiceStart");
    EXPECT_EQ(entries[1], "I TTesselServerSvc.GetPortNumber: Server listening port set to " +
                              std::to_string(occupant.BoundPort()));
#ifdef _WIN32
    const int inUse = WSAEADDRINUSE;
#else
    const int inUse = EADDRINUSE;
#endif
    // The entry names the protocol, the port and the address.
    EXPECT_EQ(entries[2],
              "E Cannot listen on UDP port " + std::to_string(occupant.BoundPort()) +
                  " of 0.0.0.0 (IPv4): Error " + std::to_string(inUse) +
                  " in function bind: " + SystemErrorText(static_cast<unsigned long>(inUse)));
    EXPECT_NE(FSvc->ExitCode(), 0);
    // Today's file was opened before listening; it holds no line.
    EXPECT_EQ(File(1), kBom);
}

TEST_F(CollectorTest, APortValueThatIsNoStringStopsBeforeAnyFile) {
    EXPECT_FALSE(Start("0", /*PortIsNoString=*/true));
    WaitStopped();
    EXPECT_EQ(EntryTexts(), (std::vector<std::string>{"I TTesselServerSvc.ServiceStart",
                                                      "E Invalid data type for 'Port'"}));
    EXPECT_FALSE(std::filesystem::exists(Store()));
}

// The start fails while pending: the service manager sees a failed start, not a service that
// stops a moment after it said it runs.
TEST_F(CollectorTest, APortValueThatIsNoPortNumberFailsTheStart) {
    // A typo never falls back to 514 (it did: "1,514" listened on 514 with no error).
    for (const char* text :
         {"0", "65536", "70000", "-5", "$0", "abc", "1,514", "15 14", "", " ", "0x", "1514x"}) {
        SCOPED_TRACE(text);
        const std::size_t before = FLog.Entries().size();
        EXPECT_FALSE(Start(text));
        WaitStopped();
        const std::vector<std::string> all = EntryTexts();
        EXPECT_EQ(
            std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end()),
            (std::vector<std::string>{"I TTesselServerSvc.ServiceStart",
                                      std::string("E Invalid value \"") + text +
                                          "\" for 'Port': not a port number 1..65535"}));
        EXPECT_NE(FSvc->ExitCode(), 0);
        EXPECT_EQ(FSvc->Status(), TServiceState::ssStopped);
    }
}

// Blanks around the number are no typo; hexadecimal is read after "$" or "0x".
TEST_F(CollectorTest, APortValueIsReadWithoutItsBlanks) {
    const std::string port = FreePort();
    char hex[16];
    std::snprintf(hex, sizeof hex, "%X", static_cast<unsigned>(std::stoi(port)));
    for (const std::string& text : {port + " ", " " + port, "\t" + port + " \t",
                                    "$" + std::string(hex), "0x" + std::string(hex) + " "}) {
        SCOPED_TRACE(text);
        const std::size_t before = FLog.Entries().size();
        ASSERT_TRUE(Start(text));
        EXPECT_EQ(FSvc->PortNumber(), std::stoi(port));
        EXPECT_EQ(FSvc->TesselServer().BoundPort(), std::stoi(port));
        EXPECT_EQ(EntryTexts().at(before + 1),
                  "I TTesselServerSvc.GetPortNumber: Server listening port set to " + port);
        Stop();
    }
}

// Whatever the value holds, the entry quotes it whole and on one line.
TEST_F(CollectorTest, APortValueWithControlBytesIsQuotedEscaped) {
    EXPECT_FALSE(Start(std::string("15\0"
                                   "14\n",
                                   6)));
    WaitStopped();
    EXPECT_EQ(EntryTexts().back(),
              "E Invalid value \"15\\x0014\\x0A\" for 'Port': not a port number 1..65535");
}

TEST_F(CollectorTest, NoPortValueMeansNoPortEntry) {
    // Port 514 may be taken or need rights here; the entries up to Listen are what counts.
    Start(std::nullopt);
    if (FSvc->TesselServer().Listening())
        Stop();
    else
        WaitStopped();
    const std::vector<std::string> entries = EntryTexts();
    ASSERT_GE(entries.size(), 1u);
    EXPECT_EQ(entries[0], "I TTesselServerSvc.ServiceStart");
    for (const std::string& e : entries)
        EXPECT_EQ(e.find("GetPortNumber"), std::string::npos);
    EXPECT_EQ(FSvc->PortNumber(), 514);
}

// A stop request while datagrams pour in: the receiver is closed before the file, no line is
// torn, nothing crashes.
TEST_F(CollectorTest, StopDuringABurstLeavesOnlyWholeLines) {
    ASSERT_TRUE(Start());
    const int port = FSvc->TesselServer().BoundPort();
    std::atomic<bool> sending{true};
    std::thread sender([&] {
        TUdpSender s;
        for (int i = 0; sending && i < 200000; ++i) {
            char line[128];
            std::snprintf(line, sizeof line, "burst %07d %s", i,
                          "0123456789abcdefghijklmnopqrstuvwxyz0123456789abcdefghijklmnopqrst");
            s.Send(port, line);
        }
    });
    EXPECT_TRUE(PumpMessagesUntil([&] { return File(1).size() > 20000; }, 60s));
    FSvc->Controller(TServiceControl::scStop);
    EXPECT_TRUE(PumpMessagesUntil([&] { return FDone.load(); }, 60s));
    sending = false;
    sender.join();
    FThread.join();
    EXPECT_FALSE(FSvc->TesselServer().Listening());

    const std::string bytes = File(1);
    ASSERT_EQ(bytes.rfind(kBom, 0), 0u);
    std::istringstream lines(bytes.substr(3));
    const std::regex whole("burst [0-9]{7} 0123456789a[0-9a-z]+\r");
    std::string line;
    int count = 0;
    while (std::getline(lines, line)) {
        ASSERT_TRUE(std::regex_match(line, whole)) << "line " << count << ": " << line;
        ++count;
    }
    EXPECT_GT(count, 0);
    EXPECT_EQ(bytes.back(), '\n');
    EXPECT_EQ(EntryTexts().back(), "I TTesselServerSvc.ServiceStop");
}

TEST_F(CollectorTest, ShutdownEndsTheRunLikeAStop) {
    ASSERT_TRUE(Start());
    FSvc->Controller(TServiceControl::scShutdown);
    WaitStopped();
    EXPECT_EQ(EntryTexts().back(), "I TTesselServerSvc.ServiceShutdown");
    EXPECT_FALSE(FSvc->TesselServer().Listening());
    EXPECT_EQ(FSvc->Status(), TServiceState::ssStopped);
}

TEST(PortTextTest, ConvertsAsTheRegistryValueIsRead) {
    const struct {
        const char* Text;
        int Value;
    } cases[] = {
        {"1514", 1514},
        {"  1514", 1514},
        {"+1514", 1514},
        {"-1", -1},
        {"$5EA", 1514},
        {"0x5ea", 1514},
        {"0X5EA", 1514},
        {"x5EA", 1514},
        {"X5ea", 1514},
        {"-$10", -16},
        {"abc", 514},
        {"", 514},
        {"   ", 514},
        {"15 14", 514},
        {"1514 ", 514},
        {"$", 514},
        {"0x", 514},
        {"++1", 514},
        {"2147483647", 2147483647},
        {"2147483648", 514},
        {"-2147483648", -2147483647 - 1},
        {"99999999999", 514},
        {"$7FFFFFFF", 2147483647},
        {"$FFFFFFFFF", 514},
        {"12a", 514},
        {"\t12", 514},
    };
    for (const auto& c : cases)
        EXPECT_EQ(StrToIntDef(c.Text, 514), c.Value) << c.Text;
}

} // namespace
} // namespace tessel::testing
