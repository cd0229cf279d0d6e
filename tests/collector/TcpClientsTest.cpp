// The collector program over TCP with senders written elsewhere: util-linux logger and
// rsyslog's omfwd, each in both framings, and Python's SysLogHandler (NUL-ended messages). The
// program runs as systemd runs it (-CONSOLE, a configuration file with Port and TcpPort); every
// message must be one line of today's file, byte for byte as the store writes it, in the order
// sent.
#include "Common.h"
#include "FileBytes.h"
#include "TempDir.h"
#include "UdpSend.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <netinet/in.h>
#include <spawn.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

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

// A port of Type on every IPv4 interface that was free a moment ago.
int FreePort(int Type) {
    const int fd = ::socket(AF_INET, Type, 0);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    socklen_t len = sizeof any;
    ::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&any), &len);
    ::close(fd);
    return ntohs(any.sin_port);
}

// Whether someone has bound 127.0.0.1:Port (UDP): a bind of our own is refused.
bool UdpPortTaken(int Port) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(static_cast<unsigned short>(Port));
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool taken = ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0;
    ::close(fd);
    return taken;
}

bool TcpPortAccepts(int Port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<unsigned short>(Port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
    ::close(fd);
    return ok;
}

// Whether Program is found on PATH.
bool Installed(const std::string& Program) {
    return std::system(("command -v " + Program + " >/dev/null 2>&1").c_str()) == 0;
}

// A child process with stderr (and stdout) to a file; killed and reaped when the object goes.
class TChild {
public:
    TChild(std::vector<std::string> Argv, const std::filesystem::path& Output,
           const std::vector<std::string>& Env = {}) {
        std::vector<std::string> env = Env;
        for (char** e = environ; *e; ++e)
            if (std::strncmp(*e, "NOTIFY_SOCKET=", 14) != 0) env.emplace_back(*e);
        std::vector<char*> envp, argv;
        for (std::string& e : env)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        for (std::string& a : Argv)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, Output.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                         0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        if (posix_spawnp(&FPid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0)
            FPid = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~TChild() {
        if (FPid > 0) {
            ::kill(FPid, SIGKILL);
            ::waitpid(FPid, nullptr, 0);
        }
    }
    TChild(const TChild&) = delete;
    TChild& operator=(const TChild&) = delete;

    bool Running() const { return FPid > 0 && ::waitpid(FPid, nullptr, WNOHANG) == 0; }

    // The exit code, or -1 when it has not ended within Timeout (or died of a signal).
    int Wait(std::chrono::milliseconds Timeout) {
        int status = 0;
        if (FPid <= 0 ||
            !WaitFor([&] { return ::waitpid(FPid, &status, WNOHANG) == FPid; }, Timeout))
            return -1;
        FPid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    int Stop(std::chrono::milliseconds Timeout) {
        if (FPid > 0) ::kill(FPid, SIGTERM);
        return Wait(Timeout);
    }

private:
    pid_t FPid = -1;
};

class TcpClientsTest : public ::testing::Test {
protected:
    // The collector program, listening on free ports; today's file exists once it listens.
    void SetUp() override {
        FTcpPort = FreePort(SOCK_STREAM);
        WriteBytes(FDir.Path() / "TesselServer.conf",
                   "Port = " + std::to_string(FreePort(SOCK_DGRAM)) +
                       "\nTcpPort = " + std::to_string(FTcpPort) + "\n");
        FCollector = std::make_unique<TChild>(
            std::vector<std::string>{TESSEL_SERVER_PROGRAM, "-CONSOLE"}, FDir.Path() / "events",
            std::vector<std::string>{"TESSEL_CONFIG=" +
                                         (FDir.Path() / "TesselServer.conf").string(),
                                     "TESSEL_COMMON_APPDATA=" + FDir.Path().string()});
        ASSERT_TRUE(WaitFor([&] { return TcpPortAccepts(FTcpPort); }, 20s))
            << ReadBytes(FDir.Path() / "events");
    }

    void TearDown() override {
        if (FCollector) {
            EXPECT_EQ(FCollector->Stop(20s), 0) << ReadBytes(FDir.Path() / "events");
        }
        // The senders kept to the framing and ended their messages: the only error entries
        // are those for the messages stored cut.
        const std::string events = ReadBytes(FDir.Path() / "events");
        for (std::size_t at = events.find("Error: "); at != std::string::npos;
             at = events.find("Error: ", at + 1)) {
            const std::string entry = events.substr(at, events.find('\n', at) - at);
            EXPECT_NE(entry.find("TCP messages over 3001 bytes were stored cut"), std::string::npos)
                << entry;
        }
    }

    // The lines of today's file (without the byte-order mark and the CR LF).
    std::vector<std::string> Lines() const {
        return StoredLines(ReadBytes(FDir.Path() / "Corvane" / "Tessel" /
                                     LogFileName(DayOfWeek(SystemClock().Now()))));
    }

    // The lines written since Before lines were there, once Count have come (and a moment
    // more, so that a line too many shows).
    std::vector<std::string> LinesAfter(std::size_t Before, std::size_t Count) const {
        WaitFor([&] { return Lines().size() >= Before + Count; }, 20s);
        std::this_thread::sleep_for(300ms);
        const std::vector<std::string> lines = Lines();
        return std::vector<std::string>(
            lines.begin() + static_cast<long>(std::min(Before, lines.size())), lines.end());
    }

    TTempDir FDir{"tcp-clients"};
    int FTcpPort = 0;
    std::unique_ptr<TChild> FCollector;
};

// A message of logger's RFC 5424 form without time, host and time quality, as tag "tessel"
// at user.notice.
std::string Logged(const std::string& Text) {
    return "<13>1 - - tessel - - - " + Text;
}

TEST_F(TcpClientsTest, UtilLinuxLogger) {
    if (!Installed("logger")) GTEST_SKIP() << "util-linux logger is not installed";
    const std::string lines = (FDir.Path() / "lines.txt").string();
    WriteBytes(lines, "caf\xC3\xA9 \xE2\x82\xAC line\nwith\ttab and \x1B escape\nbad \xE9 byte\n");
    const std::string longText(3100, 'x');
    const struct {
        const char* Name;
        std::vector<std::string> Options; // beside -n 127.0.0.1 -P <port> and the format
        std::vector<std::string> Stored;
    } cases[] = {
        // LF framing: one message per line of the file, in one connection.
        {"--tcp, lines of a file",
         {"--tcp", "-f", lines},
         {Logged("caf\xC3\xA9 \xE2\x82\xAC line"), Logged("with\ttab and #033 escape"),
          Logged("bad \xEF\xBF\xBD byte")}},
        // Octet counting carries a line break inside the message; LF framing could not.
        {"--octet-count, a line break inside",
         {"--tcp", "--octet-count", "two\nlines\r\nin one"},
         {Logged("two#012lines#015#012in one")}},
        // A message over 3001 bytes is stored cut, and the next one is found all the same.
        {"--octet-count, longer than 3001 bytes",
         {"--tcp", "--octet-count", "--size", "4000", longText},
         {Logged(longText).substr(0, 3001)}},
        {"--tcp, longer than 3001 bytes",
         {"--tcp", "--size", "4000", longText},
         {Logged(longText).substr(0, 3001)}},
        {"--octet-count, priority and message id",
         {"--tcp", "--octet-count", "-p", "local4.err", "--msgid", "ID47", "after"},
         {"<163>1 - - tessel - ID47 - after"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        std::vector<std::string> argv = {"logger",
                                         "-n",
                                         "127.0.0.1",
                                         "-P",
                                         std::to_string(FTcpPort),
                                         "--rfc5424=notime,notq,nohost",
                                         "-t",
                                         "tessel"};
        argv.insert(argv.end(), c.Options.begin(), c.Options.end());
        const std::size_t before = Lines().size();
        TChild logger(argv, FDir.Path() / "logger.out");
        ASSERT_EQ(logger.Wait(20s), 0) << ReadBytes(FDir.Path() / "logger.out");
        EXPECT_EQ(LinesAfter(before, c.Stored.size()), c.Stored);
    }
}

// rsyslog as a relay: datagrams in through imudp, out through omfwd over TCP to the collector,
// with the raw message as it came (no escaping of its own).
TEST_F(TcpClientsTest, RsyslogOmfwd) {
    if (!Installed("rsyslogd")) GTEST_SKIP() << "rsyslogd is not installed";
    const std::string longText = "<13>" + std::string(3100, 'y');
    const struct {
        const char* Name;
        const char* Framing; // omfwd's TCP_Framing
        std::vector<std::string> Sent;
        std::vector<std::string> Stored;
    } cases[] = {
        {"traditional (LF)",
         "traditional",
         {"<34>Oct 11 22:14:15 mymachine su: over omfwd", "<13>caf\xC3\xA9 and \xE9, a\ttab"},
         {"<34>Oct 11 22:14:15 mymachine su: over omfwd",
          "<13>caf\xC3\xA9 and \xEF\xBF\xBD, a\ttab"}},
        {"octet-counted",
         "octet-counted",
         {"<165>1 2003-10-11T22:14:15.003Z mymachine.example.com evntslog - ID47 "
          "[exampleSDID@32473 iut=\"3\"] counted",
          "<13>a line\nbreak and a CR\r inside", longText, "<13>after the long one"},
         {"<165>1 2003-10-11T22:14:15.003Z mymachine.example.com evntslog - ID47 "
          "[exampleSDID@32473 iut=\"3\"] counted",
          "<13>a line#012break and a CR#015 inside", longText.substr(0, 3001),
          "<13>after the long one"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        const std::filesystem::path dir = FDir.Path() / (std::string("rsyslog-") + c.Framing);
        std::filesystem::create_directories(dir);
        const int udpPort = FreePort(SOCK_DGRAM);
        WriteBytes(dir / "rsyslog.conf",
                   "global(workDirectory=\"" + dir.string() +
                       "\" parser.escapeControlCharactersOnReceive=\"off\""
                       " maxMessageSize=\"8k\")\n"
                       "module(load=\"imudp\")\n"
                       "input(type=\"imudp\" address=\"127.0.0.1\" port=\"" +
                       std::to_string(udpPort) +
                       "\")\n"
                       "template(name=\"raw\" type=\"string\" string=\"%rawmsg%\")\n"
                       "action(type=\"omfwd\" target=\"127.0.0.1\" port=\"" +
                       std::to_string(FTcpPort) + "\" protocol=\"tcp\" TCP_Framing=\"" + c.Framing +
                       "\" template=\"raw\")\n");
        TChild rsyslogd({"rsyslogd", "-n", "-f", (dir / "rsyslog.conf").string(), "-i",
                         (dir / "rsyslogd.pid").string()},
                        dir / "stderr");
        ASSERT_TRUE(WaitFor([&] { return UdpPortTaken(udpPort) || !rsyslogd.Running(); }, 20s));
        ASSERT_TRUE(rsyslogd.Running()) << ReadBytes(dir / "stderr");
        const std::size_t before = Lines().size();
        TUdpSender sender;
        for (const std::string& m : c.Sent)
            sender.Send(udpPort, m);
        EXPECT_EQ(LinesAfter(before, c.Stored.size()), c.Stored) << ReadBytes(dir / "stderr");
        EXPECT_EQ(rsyslogd.Stop(20s), 0) << ReadBytes(dir / "stderr");
    }
}

// Python's logging.handlers.SysLogHandler over TCP ends every message with a NUL and no LF:
// each is a line of its own, whether the handler closes its connection or keeps it open.
TEST_F(TcpClientsTest, PythonSysLogHandler) {
    if (!Installed("python3")) GTEST_SKIP() << "python3 is not installed";
    const std::filesystem::path script = FDir.Path() / "sender.py";
    WriteBytes(script, R"(import logging, logging.handlers, socket, sys, time
port, count, mode = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
handler = logging.handlers.SysLogHandler(address=("127.0.0.1", port), socktype=socket.SOCK_STREAM)
handler.setFormatter(logging.Formatter("tessel: %(message)s"))
log = logging.getLogger("tessel")
log.propagate = False
log.addHandler(handler)
log.setLevel(logging.INFO)
for i in range(count):
    log.info("%s message %d caf\u00e9", mode, i)
if mode == "closed":
    handler.close()
else:
    print("sent", flush=True)
    time.sleep(60)
)");
    for (const std::string mode : {"closed", "kept-open"}) {
        SCOPED_TRACE(mode);
        std::vector<std::string> expected;
        for (int i = 0; i < 500; ++i)
            expected.push_back("<14>tessel: " + mode + " message " + std::to_string(i) +
                               " caf\xC3\xA9");
        const std::size_t before = Lines().size();
        TChild python({"python3", script.string(), std::to_string(FTcpPort), "500", mode},
                      FDir.Path() / "python.out");
        EXPECT_EQ(LinesAfter(before, expected.size()), expected)
            << ReadBytes(FDir.Path() / "python.out");
        if (mode == "closed") {
            EXPECT_EQ(python.Wait(20s), 0) << ReadBytes(FDir.Path() / "python.out");
        } else {
            EXPECT_TRUE(python.Running()); // the lines came while its connection was open
        }
    }
}

} // namespace
} // namespace tessel::testing
