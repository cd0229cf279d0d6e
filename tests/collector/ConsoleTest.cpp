// The collector program in the foreground, as systemd runs it: readiness through
// NOTIFY_SOCKET only once it listens, SIGHUP reopens today's file, SIGTERM stops it, and a
// start that cannot listen fails without readiness.
#include "Common.h"
#include "ConsoleCollector.h"
#include "FileBytes.h"
#include "TempDir.h"
#include "TesselServer.h"
#include "UdpSend.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <iterator>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace tessel::testing {
namespace {

using namespace std::chrono_literals;

bool WaitFor(const std::function<bool()>& Done, std::chrono::milliseconds Timeout) {
    const auto until = std::chrono::steady_clock::now() + Timeout;
    while (!Done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

class ConsoleTest : public ::testing::Test {
protected:
    ConsoleTest() {
        // The service manager's end of the readiness protocol.
        FNotify = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        const std::string path = (FDir.Path() / "notify").string();
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
        EXPECT_EQ(::bind(FNotify, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    }
    ~ConsoleTest() override {
        if (FPid > 0) {
            ::kill(FPid, SIGKILL);
            ::waitpid(FPid, nullptr, 0);
        }
        ::close(FNotify);
    }

    std::filesystem::path Err() const { return FDir.Path() / "err"; }
    std::filesystem::path Store() const { return FDir.Path() / "Corvane" / "Tessel"; }
    std::filesystem::path Today() const {
        return Store() / LogFileName(DayOfWeek(SystemClock().Now()));
    }

    void Spawn(const std::string& Config) {
        FPid = SpawnConsoleCollector(FDir.Path(), Config, Err(), TErrFile::efTruncate,
                                     {"NOTIFY_SOCKET=" + (FDir.Path() / "notify").string()});
    }

    // A UDP port that was free a moment ago.
    static std::string FreePort() {
        TTesselServer probe;
        probe.SetPort("0");
        probe.Listen();
        return std::to_string(probe.BoundPort());
    }

    // The next notification within Timeout, or "" when none came.
    std::string Notification(std::chrono::milliseconds Timeout) {
        pollfd p{FNotify, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(Timeout.count())) != 1) return "";
        char buf[256];
        const ssize_t n = ::recv(FNotify, buf, sizeof buf, 0);
        return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "";
    }

    // The exit status, or -1 when it goes on running past Timeout.
    int WaitExit(std::chrono::milliseconds Timeout) {
        int status = 0;
        if (!WaitFor([&] { return ::waitpid(FPid, &status, WNOHANG) == FPid; }, Timeout)) return -1;
        FPid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    TTempDir FDir{"console"};
    int FNotify = -1;
    pid_t FPid = -1;
};

TEST_F(ConsoleTest, ReadyOnceListeningReopensOnSighupStopsOnSigterm) {
    const std::string port = FreePort();
    Spawn("# test run\nPort = " + port + "\n");
    ASSERT_EQ(Notification(20s), "READY=1") << ReadBytes(Err());
    TUdpSender sender;
    // Readiness came after the bind: the first datagram is kept.
    sender.Send(std::stoi(port), "first");
    EXPECT_TRUE(
        WaitFor([&] { return ReadBytes(Today()).find("first\r\n") != std::string::npos; }, 10s));

    // Rotation: the file is moved away, SIGHUP makes the collector start a new one.
    std::filesystem::rename(Today(), Store() / "rotated");
    ASSERT_EQ(::kill(FPid, SIGHUP), 0);
    EXPECT_TRUE(WaitFor([&] { return std::filesystem::exists(Today()); }, 10s));
    sender.Send(std::stoi(port), "second");
    EXPECT_TRUE(
        WaitFor([&] { return ReadBytes(Today()).find("second\r\n") != std::string::npos; }, 10s));
    EXPECT_EQ(ReadBytes(Store() / "rotated"), "\xEF\xBB\xBF"
                                              "first\r\n");
    EXPECT_EQ(WaitExit(0ms), -1) << "SIGHUP ended the run";

    ASSERT_EQ(::kill(FPid, SIGTERM), 0);
    EXPECT_EQ(WaitExit(20s), 0);
    EXPECT_EQ(Notification(1s), "STOPPING=1");
    EXPECT_EQ(ReadBytes(Err()),
              "Information: TTesselServerSvc.ServiceStart\n"
              "Information: TTesselServerSvc.GetPortNumber: Server listening port set to " +
                  port +
                  "\n"
                  "Information: ServiceFirewallRuleExists -> No firewall manager is driven on "
                  "this system; nothing to ensure\n"
                  "Information: TTesselServerSvc.ServiceReload\n"
                  "Information: TTesselServerSvc.ServiceStop\n");
}

// A rotation that copies the file and then cuts it to nothing (logrotate's copytruncate, and
// the same by hand with cp and truncate), with and without a SIGHUP right after: the collector
// writes on at the file's new end, never leaving a hole of NUL bytes where the cut lines were,
// and one error entry says the file was truncated.
TEST_F(ConsoleTest, ACopyTruncateRotationLeavesNoHole) {
    if (std::system("logrotate --version >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "no logrotate (scripts/install-deps.sh --tests installs it)";
    const std::string port = FreePort();
    Spawn("Port = " + port + "\n");
    ASSERT_EQ(Notification(20s), "READY=1") << ReadBytes(Err());
    TUdpSender sender;
    const auto send = [&](const std::string& Tag) {
        for (int i = 0; i < 100; ++i)
            sender.Send(std::stoi(port), Tag + " " + std::to_string(i));
        const std::string last = Tag + " 99\r\n";
        ASSERT_TRUE(
            WaitFor([&] { return ReadBytes(Today()).find(last) != std::string::npos; }, 10s))
            << Tag;
    };
    const std::string quoted = "'" + Today().string() + "'";
    const std::string hup = "kill -HUP " + std::to_string(FPid);
    const struct {
        const char* Name;
        std::string Rotate; // shell commands; the copy ends up in Today() + ".1"
    } cases[] = {
        {"logrotate", "logrotate -f -s state logrotate.conf"},
        {"logrotate, then SIGHUP", "logrotate -f -s state logrotate-hup.conf"},
        {"cp and truncate", "cp " + quoted + " " + quoted + ".1 && truncate -s 0 " + quoted},
        {"cp and truncate, then SIGHUP",
         "cp " + quoted + " " + quoted + ".1 && truncate -s 0 " + quoted + " && " + hup},
    };
    const std::string rule = Today().string() + " {\n  copytruncate\n  rotate 1\n  nocompress\n";
    std::ofstream(FDir.Path() / "logrotate.conf") << rule << "}\n";
    std::ofstream(FDir.Path() / "logrotate-hup.conf")
        << rule << "  postrotate\n    " << hup << "\n  endscript\n}\n";
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        ++round;
        send(std::string("before ") + c.Name);
        ASSERT_EQ(std::system(("cd '" + FDir.Path().string() + "' && " + c.Rotate).c_str()), 0);
        send(std::string("after ") + c.Name);
        const std::string today = ReadBytes(Today());
        EXPECT_EQ(today.find('\0'), std::string::npos)
            << "a hole of " << today.find_first_not_of('\0') << " NUL bytes";
        EXPECT_EQ(today.find(std::string("before ") + c.Name), std::string::npos);
        const std::string copy = ReadBytes(Today().string() + ".1");
        EXPECT_EQ(copy.find('\0'), std::string::npos);
        EXPECT_NE(copy.find(std::string("before ") + c.Name + " 99\r\n"), std::string::npos);
        // Said once per cut: at the next check within a second, or when SIGHUP closes the file.
        const std::string entry =
            "Error: Log file \"" + Today().string() + "\" was truncated while open";
        const auto said = [&] {
            const std::string err = ReadBytes(Err());
            int n = 0;
            for (std::size_t at = err.find(entry); at != std::string::npos;
                 at = err.find(entry, at + 1))
                ++n;
            return n;
        };
        EXPECT_TRUE(WaitFor([&] { return said() >= round; }, 10s)) << ReadBytes(Err());
        EXPECT_EQ(said(), round);
    }
    ASSERT_EQ(::kill(FPid, SIGTERM), 0);
    EXPECT_EQ(WaitExit(20s), 0);
}

TEST_F(ConsoleTest, AStartThatCannotListenFailsWithoutReadiness) {
    TTesselServer occupant;
    occupant.SetPort("0");
    occupant.Listen();
    const std::string port = std::to_string(occupant.BoundPort());
    const struct {
        std::string Config;
        std::string Error;
    } cases[] = {
        {"Port=" + port + "\n", "in function bind"},
        {"Port=0\n", "line 1: \"0\" is not a port number 1..65535"},
        {"Port=514 # no comments after a value\n", "is not a port number"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Config);
        Spawn(c.Config);
        EXPECT_EQ(WaitExit(20s), 1);
        EXPECT_EQ(Notification(0ms), "");
        const std::string err = ReadBytes(Err());
        EXPECT_NE(err.find("Error: "), std::string::npos) << err;
        EXPECT_NE(err.find(c.Error), std::string::npos) << err;
    }
}

} // namespace
} // namespace tessel::testing
