// The collector program with forwarding on, against a real ClickHouse server: datagrams in,
// rows out; killed with SIGKILL in the middle of a stream and started again, every message it
// had spooled arrives once; the password file's permissions are checked before anything runs.
#include "ClickHouseRows.h"
#include "ClickHouseServer.h"
#include "Common.h"
#include "TempDir.h"
#include "UdpSend.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <thread>

extern char** environ;

using namespace tessel;
using namespace tessel::testing;
using namespace std::chrono_literals;

namespace {

bool WaitUntil(const std::function<bool()>& Done, std::chrono::milliseconds Limit) {
    const auto end = std::chrono::steady_clock::now() + Limit;
    while (!Done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

std::string ReadText(const std::filesystem::path& Path) {
    std::ifstream in(Path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class ForwardE2ETest : public ::testing::Test {
protected:
    void SetUp() override {
        TESSEL_SKIP_WITHOUT_CLICKHOUSE();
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

    void Spawn(const std::string& Config) {
        std::ofstream(FDir.Path() / "conf") << "Port = " << FPort << "\n" << Config;
        std::vector<std::string> env = {
            "TESSEL_CONFIG=" + (FDir.Path() / "conf").string(),
            "TESSEL_COMMON_APPDATA=" + FDir.Path().string(),
        };
        for (char** e = environ; *e; ++e)
            if (std::strncmp(*e, "NOTIFY_SOCKET=", 14) != 0) env.emplace_back(*e);
        std::vector<char*> envp;
        for (std::string& e : env)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        std::string program = TESSEL_SERVER_PROGRAM, console = "-CONSOLE";
        char* argv[] = {program.data(), console.data(), nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 2, Err().c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                         0644);
        ASSERT_EQ(posix_spawn(&FPid, argv[0], &actions, nullptr, argv, envp.data()), 0);
        posix_spawn_file_actions_destroy(&actions);
    }
    // Sends a probe until the store has it: the collector listens.
    bool Listening(const std::string& Probe) {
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
        if (!WaitUntil([&] { return ::waitpid(FPid, &status, WNOHANG) == FPid; }, Limit)) return -1;
        FPid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    void Kill() {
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
    const std::string config = "ForwardUrl = " + FServer->Url() +
                               "\nCollector = e2e\nForwardBatchRows = 2000\nForwardBatchMs = 200\n";
    Spawn(config);
    ASSERT_TRUE(Listening("probe-1")) << ReadText(Err());
    TUdpSender udp;
    const auto send = [&](int From, int To) {
        for (int i = From; i < To; ++i) {
            udp.Send(FPort, "<14>Dec 14 09:00:00 e2e load: message " + std::to_string(i));
            if (i % 200 == 0) std::this_thread::sleep_for(2ms);
        }
    };
    send(0, 20000);
    WaitUntil([&] { return FServer->Number("SELECT count() FROM tessel_log") > 0; }, 20s);
    Kill();             // no stop sequence: whatever was in memory is gone, the files stay
    send(20000, 20100); // nobody listens
    Spawn(config);
    ASSERT_TRUE(Listening("probe-2")) << ReadText(Err());
    send(20100, 30000);
    // A stop leaves what is not yet sent in the spool: wait for the status file to say that
    // nothing waits (it is rewritten every second).
    const auto sent = std::chrono::steady_clock::now();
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
    std::istringstream in(summary);
    std::uint64_t count = 0, maxSeq = 0, seqs = 0, lines = 0;
    in >> count >> maxSeq >> seqs >> lines;
    EXPECT_EQ(count, maxSeq);
    EXPECT_EQ(seqs, maxSeq);
    EXPECT_EQ(lines, maxSeq) << "every message once";
    std::set<std::string> stored;
    {
        std::istringstream file(ReadText(Store() / LogFileName(DayOfWeek(SystemClock().Now()))));
        for (std::string l; std::getline(file, l);)
            stored.insert(l.substr(l.starts_with("\xEF\xBB\xBF") ? 3 : 0,
                                   l.size() - (l.ends_with('\r') ? 1 : 0) -
                                       (l.starts_with("\xEF\xBB\xBF") ? 3 : 0)));
    }
    std::istringstream rows(FServer->Query("SELECT line FROM tessel_log FINAL"));
    std::uint64_t inStore = 0;
    for (std::string l; std::getline(rows, l);)
        inStore += stored.count(l);
    EXPECT_EQ(inStore, count);
    // What the kill took: only messages still in memory, a few milliseconds' worth.
    const std::uint64_t received = stored.size();
    EXPECT_GE(count + 2000, received) << count << " of " << received << " stored lines arrived";
    EXPECT_GT(count, 25000u);
    std::cout << count << " rows of " << received << " stored lines\n";
}

TEST_F(ForwardE2ETest, ThePasswordFileMustBeTheServicesAlone) {
    const std::filesystem::path password = FDir.Path() / "password";
    std::ofstream(password) << "pa55\n";
    const std::string config =
        "ForwardUrl = " + FServer->Url() +
        "\nForwardUser = writer\nForwardPasswordFile = " + password.string() +
        "\nCollector = secret\n";
    ::chmod(password.c_str(), 0640);
    Spawn(config);
    EXPECT_EQ(Exit(20s), 1);
    EXPECT_NE(ReadText(Err()).find("'ForwardPasswordFile': \"" + password.string() +
                                   "\" is open to other users (mode 0640): let only the "
                                   "service's user read it (chmod 0600), then start again"),
              std::string::npos)
        << ReadText(Err());
    EXPECT_EQ(ReadText(Err()).find("pa55"), std::string::npos) << "the password in an entry";

    ::chmod(password.c_str(), 0600);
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
    EXPECT_EQ(ReadText(Err()).find("pa55"), std::string::npos) << "the password in an entry";
}
