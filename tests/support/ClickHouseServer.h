// A private ClickHouse server for one test: Debian's clickhouse-server with its own folder and
// free ports on 127.0.0.1 / ::1, started and stopped by its process id. It dies with the test
// process, so a test that is killed leaves no server behind.
//
// Needs root (the server's own start-up checks) and /usr/sbin/clickhouse-server: tests call
// TESSEL_SKIP_WITHOUT_CLICKHOUSE() first. POSIX only.
#pragma once

#include "HttpPost.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tessel::testing {

inline constexpr char kClickHouseProgram[] = "/usr/sbin/clickhouse-server";

// A TCP port that was free a moment ago on 127.0.0.1.
inline int FreeTcpPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        throw std::runtime_error("no free TCP port");
    ::close(fd);
    return ntohs(a.sin_port);
}

class TClickHouseServer {
public:
    // Why no server can run here; empty when one can.
    static std::string Unavailable() {
        if (::geteuid() != 0)
            return "the ClickHouse tests start clickhouse-server, which needs root";
        if (::access(kClickHouseProgram, X_OK) != 0)
            return std::string(kClickHouseProgram) +
                   " is missing (scripts/install-deps.sh --tests installs it)";
        return {};
    }

    // Folder: the server's own (data, logs, configuration). ConfigXml and UsersXml: elements
    // merged into the server's configuration and users (inside <yandex>), e.g. a cluster or a
    // user with a password.
    explicit TClickHouseServer(std::filesystem::path Folder, const std::string& ConfigXml = {},
                               const std::string& UsersXml = {})
        : FFolder(std::move(Folder)), FHttpPort(FreeTcpPort()), FTcpPort(FreeTcpPort()),
          FInterPort(FreeTcpPort()) {
        namespace fs = std::filesystem;
        fs::create_directories(FFolder / "config.d");
        fs::create_directories(FFolder / "users.d");
        fs::copy_file("/etc/clickhouse-server/config.xml", FFolder / "config.xml",
                      fs::copy_options::overwrite_existing);
        fs::copy_file("/etc/clickhouse-server/users.xml", FFolder / "users.xml",
                      fs::copy_options::overwrite_existing);
        if (!ConfigXml.empty())
            std::ofstream(FFolder / "config.d" / "test.xml")
                << "<?xml version=\"1.0\"?>\n<yandex>" << ConfigXml << "</yandex>\n";
        if (!UsersXml.empty())
            std::ofstream(FFolder / "users.d" / "test.xml")
                << "<?xml version=\"1.0\"?>\n<yandex>" << UsersXml << "</yandex>\n";
    }
    ~TClickHouseServer() { Stop(); }
    TClickHouseServer(const TClickHouseServer&) = delete;
    TClickHouseServer& operator=(const TClickHouseServer&) = delete;

    int HttpPort() const noexcept { return FHttpPort; }
    int TcpPort() const noexcept { return FTcpPort; }
    std::string Url() const { return "http://127.0.0.1:" + std::to_string(FHttpPort) + "/"; }
    pid_t Pid() const noexcept { return FPid; }

    // Starts the server and waits until it answers a query; raises after 20 s or when it ends.
    void Start() {
        const std::string d = FFolder.string() + "/";
        const std::string args[] = {kClickHouseProgram,
                                    "--config-file=" + d + "config.xml",
                                    "--",
                                    "--path=" + d,
                                    "--tmp_path=" + d + "tmp/",
                                    "--user_files_path=" + d + "user_files/",
                                    "--format_schema_path=" + d + "format_schemas/",
                                    "--http_port=" + std::to_string(FHttpPort),
                                    "--tcp_port=" + std::to_string(FTcpPort),
                                    "--interserver_http_port=" + std::to_string(FInterPort),
                                    "--logger.log=" + d + "server.log",
                                    "--logger.errorlog=" + d + "server.err.log"};
        const pid_t parent = ::getpid();
        FPid = ::fork();
        if (FPid < 0) throw std::runtime_error("fork failed");
        if (FPid == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::getppid() != parent) ::_exit(127);
            const int out = ::open((d + "stdout.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
            ::dup2(out, 1);
            ::dup2(out, 2);
            const int in = ::open("/dev/null", O_RDONLY);
            ::dup2(in, 0);
            ::chdir(d.c_str());
            char* argv[std::size(args) + 1];
            for (std::size_t i = 0; i < std::size(args); ++i)
                argv[i] = const_cast<char*>(args[i].c_str());
            argv[std::size(args)] = nullptr;
            ::execv(kClickHouseProgram, argv);
            ::_exit(127);
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        for (;;) {
            int status = 0;
            if (::waitpid(FPid, &status, WNOHANG) == FPid) {
                FPid = -1;
                throw std::runtime_error("clickhouse-server ended at its start: " + ErrorLog());
            }
            try {
                // GET /ping answers sooner, but the interface only posts; a query is as good.
                THttpTarget t{
                    Url(), {}, {}, std::chrono::milliseconds(500), std::chrono::milliseconds(2000)};
                if (CreateHttpPost(t)->Post({}, "SELECT 1").Status == 200) return;
            } catch (const EHttpError&) {
            }
            if (std::chrono::steady_clock::now() > deadline) {
                Stop();
                throw std::runtime_error("clickhouse-server did not answer within 20 s: " +
                                         ErrorLog());
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }

    // SIGTERM, then SIGKILL after 10 s; nothing when not running.
    void Stop() noexcept {
        if (FPid <= 0) return;
        ::kill(FPid, SIGTERM);
        int status = 0;
        for (int i = 0; i < 200; ++i) {
            if (::waitpid(FPid, &status, WNOHANG) == FPid) {
                FPid = -1;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ::kill(FPid, SIGKILL);
        ::waitpid(FPid, &status, 0);
        FPid = -1;
    }

    // Runs one statement; raises with the server's text unless it answers 200.
    std::string Query(const std::string& Sql) const {
        auto http = CreateHttpPost({Url(), {}, {}});
        const THttpReply reply = http->Post({}, Sql);
        if (reply.Status != 200)
            throw std::runtime_error("ClickHouse answered " + std::to_string(reply.Status) +
                                     " to " + Sql + ": " + reply.Body);
        return reply.Body;
    }
    // The first value of a one-value answer as a number.
    std::uint64_t Number(const std::string& Sql) const { return std::stoull(Query(Sql)); }

    std::string ErrorLog() const {
        std::ifstream in(FFolder / "server.err.log");
        std::stringstream s;
        s << in.rdbuf();
        std::string text = s.str();
        return text.size() > 2000 ? text.substr(text.size() - 2000) : text;
    }

private:
    std::filesystem::path FFolder;
    int FHttpPort, FTcpPort, FInterPort;
    pid_t FPid = -1;
};

} // namespace tessel::testing

#define TESSEL_SKIP_WITHOUT_CLICKHOUSE()                                                           \
    do {                                                                                           \
        if (const std::string why = ::tessel::testing::TClickHouseServer::Unavailable();           \
            !why.empty())                                                                          \
            GTEST_SKIP() << why;                                                                   \
    } while (false)
