// Reception over TLS (RFC 5425): the TLS settings, the start that refuses what it cannot use,
// both framings through TLS byte for byte, refused protocol versions, mutual TLS, clients that
// do not speak TLS, the handshake timeout, the stop; openssl s_client and rsyslog's omfwd as
// real clients. The certificates are made by the openssl program into a temporary folder.
#include "CollectorFixture.h"
#include "ConsoleCollector.h"
#include "TcpListener.h"
#include "TcpSend.h"
#include "TlsSend.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <memory>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <vector>

extern char** environ;

namespace tessel::testing {
namespace {

std::string Octets(const std::string& Message) {
    return std::to_string(Message.size()) + " " + Message;
}

bool HaveProgram(const std::string& Command) {
    return std::system((Command + " >/dev/null 2>&1").c_str()) == 0;
}

// Runs Command through sh in the background, pumping the test thread's events (the
// collector's listeners) until it ends; its exit code, or -1 after 60 s (then it is killed).
int RunPumping(const std::string& Command) {
    const char* argv[] = {"sh", "-c", Command.c_str(), nullptr};
    pid_t pid;
    if (posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ) != 0)
        return -1;
    int status = 0;
    const bool ended = PumpMessagesUntil([&] { return ::waitpid(pid, &status, WNOHANG) == pid; },
                                         std::chrono::seconds(60));
    if (!ended) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The certificates of every test, made once: a server certificate (self-signed, for
// "localhost" and 127.0.0.1), a CA with a client certificate, and another CA with another.
class TCertificates {
public:
    TCertificates() {
        const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
        const std::string steps[] = {
            "openssl req -x509" + ec +
                " -days 2 -subj /CN=localhost"
                " -addext subjectAltName=DNS:localhost,IP:127.0.0.1"
                " -keyout server.key -out server.pem",
            "openssl req -x509" + ec + " -days 2 -subj '/CN=Tessel test CA'" +
                " -keyout ca.key -out ca.pem",
            "openssl req" + ec + " -subj /CN=client -keyout client.key -out client.csr",
            "openssl x509 -req -in client.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2"
            " -out client.pem",
            "openssl req -x509" + ec + " -days 2 -subj '/CN=Other CA'" +
                " -keyout other-ca.key -out other-ca.pem",
            "openssl req" + ec + " -subj /CN=stranger -keyout stranger.key -out stranger.csr",
            "openssl x509 -req -in stranger.csr -CA other-ca.pem -CAkey other-ca.key"
            " -CAcreateserial -days 2 -out stranger.pem",
            // The server's key under a passphrase, as a first try at a key often is.
            "openssl pkey -in server.key -aes256 -passout pass:secret -out encrypted.key",
            "chmod 600 *.key",
        };
        for (const std::string& step : steps)
            if (std::system(("cd '" + FDir.Path().string() + "' && " + step + " >/dev/null 2>&1")
                                .c_str()) != 0) {
                FError = "failed: " + step;
                return;
            }
    }
    const std::string& Error() const { return FError; }
    std::string operator()(const std::string& Name) const { return (FDir.Path() / Name).string(); }

private:
    TTempDir FDir{"tls-certs"};
    std::string FError;
};

class TlsTest : public CollectorTest {
protected:
    static void SetUpTestSuite() {
        if (HaveProgram("openssl version")) FCerts = std::make_unique<TCertificates>();
    }
    static void TearDownTestSuite() { FCerts.reset(); }

    void SetUp() override {
        if (!FCerts) GTEST_SKIP() << "the openssl program is missing: no test certificates";
        ASSERT_EQ(FCerts->Error(), "");
    }

    static std::string Cert(const std::string& Name) { return (*FCerts)(Name); }

    // TLS on a free port with the server's certificate; with ClientCA, mutual TLS.
    static TTlsConfig Config(std::optional<std::string> ClientCA = std::nullopt) {
        return {FreeTcpPort(), Cert("server.pem"), Cert("server.key"), std::move(ClientCA)};
    }

    static std::string FreeTcpPort() {
        TTcpListener probe;
        probe.Listen("0.0.0.0", "0", {}, nullptr);
        return std::to_string(probe.BoundPort());
    }

    // Starts a run with Tls and FLimits; true once TLS is received.
    bool StartTls(const TTlsConfig& Tls) {
        FOnServiceThread = [this, Tls] {
            FSvc->Tls = Tls;
            FSvc->TcpLimits() = FLimits;
        };
        Start();
        PumpMessagesUntil([&] { return FDone.load() || FSvc->TlsListener().Listening(); }, 20s);
        return FSvc->TlsListener().Listening();
    }

    int TlsPort() { return FSvc->TlsListener().BoundPort(); }
    TTcpLosses Losses() { return FSvc->TlsListener().Losses(); }

    // Pumps until every text is a line of Monday's file.
    void WaitForLines(const std::vector<std::string>& Wanted) {
        EXPECT_TRUE(PumpMessagesUntil(
            [&] {
                const std::vector<std::string> lines = Lines();
                return std::all_of(Wanted.begin(), Wanted.end(), [&](const std::string& W) {
                    return std::find(lines.begin(), lines.end(), W) != lines.end();
                });
            },
            20s))
            << File(1);
    }

    // The lines of Monday's file, without the byte-order mark.
    std::vector<std::string> Lines() { return StoredLines(File(1)); }

    std::string FailureEntry(std::uint64_t Count, int Port, const std::string& Reason) {
        return "E " + std::to_string(Count) +
               " TLS connections were closed for a failed handshake or a TLS error since the "
               "last report; the last: 127.0.0.1 port " +
               std::to_string(Port) + ": " + Reason;
    }

    TTcpLimits FLimits;
    static inline std::unique_ptr<TCertificates> FCerts;
};

// What the collector cannot use stops the start, with one entry naming it.
TEST_F(TlsTest, ASettingThatCannotBeUsedStopsTheStart) {
    const std::string plain = (FDir.Path() / "plain.txt").string();
    std::ofstream(plain) << "no certificate here\n";
    const std::string openKey = (FDir.Path() / "open.key").string();
    std::filesystem::copy_file(Cert("server.key"), openKey);
    ::chmod(openKey.c_str(), 0644);
    const std::string missing = (FDir.Path() / "missing.pem").string();
    const std::string port = FreeTcpPort();
    const struct {
        TTlsConfig Tls;
        std::string Entry; // the whole entry, or its start when it ends with OpenSSL's reason
    } cases[] = {
        {{"0", Cert("server.pem"), Cert("server.key"), {}},
         "E Invalid value \"0\" for 'TlsPort': not a port number 1..65535"},
        {{port, {}, Cert("server.key"), {}},
         "E 'TlsPort' is set but 'TlsCertificate' is not: TLS needs the server's certificate "
         "(TlsCertificate) and its private key (TlsKey)"},
        {{port, Cert("server.pem"), {}, {}},
         "E 'TlsPort' is set but 'TlsKey' is not: TLS needs the server's certificate "
         "(TlsCertificate) and its private key (TlsKey)"},
        {{port, missing, Cert("server.key"), {}},
         "E Cannot read the TLS certificate file \"" + missing + "\". No such file or directory"},
        {{port, Cert("server.pem"), openKey, {}},
         "E The TLS key file \"" + openKey +
             "\" is open to every user (mode 0644): allow its owner and group only (chmod "
             "o-rwx), then start again"},
        {{port, Cert("server.pem"), Cert("encrypted.key"), {}},
         "E Cannot use the TLS key file \"" + Cert("encrypted.key") +
             "\": the key is encrypted; give a key without a passphrase"},
        {{port, Cert("server.pem"), Cert("client.key"), {}},
         "E The TLS key file \"" + Cert("client.key") + "\" does not belong to the certificate \"" +
             Cert("server.pem") + "\": "},
        {{port, plain, Cert("server.key"), {}},
         "E Cannot use the TLS certificate file \"" + plain + "\": "},
        {{port, Cert("server.pem"), Cert("server.key"), plain},
         "E Cannot use the TLS client CA file \"" + plain + "\": "},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(StartTls(c.Tls)) << c.Entry;
        WaitStopped();
        const std::string last = EntryTexts().back();
        if (c.Entry.back() == ' ') {
            EXPECT_EQ(last.rfind(c.Entry, 0), 0u) << last;
            EXPECT_GT(last.size(), c.Entry.size()) << "no reason given: " << last;
        } else {
            EXPECT_EQ(last, c.Entry);
        }
        EXPECT_FALSE(FSvc->TesselServer().Listening());
    }
}

// The key modes the README gives (root:tessel 0640, tessel 0600) and their read-only forms are
// accepted: only a permission for others is refused.
TEST_F(TlsTest, AKeyItsOwnerAndGroupMayReadIsAccepted) {
    const std::string key = (FDir.Path() / "group.key").string();
    std::filesystem::copy_file(Cert("server.key"), key);
    for (const ::mode_t mode : {0640, 0600, 0440, 0400, 0660}) {
        SCOPED_TRACE(mode);
        ASSERT_EQ(::chmod(key.c_str(), mode), 0);
        ASSERT_TRUE(StartTls({FreeTcpPort(), Cert("server.pem"), key, {}})) << EntryTexts().back();
        Stop();
    }
}

// Both framings, a message split across records, escapes and UTF-8, through TLS 1.2 and 1.3.
TEST_F(TlsTest, BothFramingsReachTheFileByteForByte) {
    ASSERT_TRUE(StartTls(Config()));
    const std::string ofCounted = "<13>1 - host app - - - counted \xC3\xA9 \x1B[1m\r\nend";
    for (const auto& [version, name] :
         {std::pair{TLS1_2_VERSION, "TLSv1.2"}, std::pair{TLS1_3_VERSION, "TLSv1.3"}}) {
        TTlsClient client(TlsPort(), {version, version, {}, {}});
        ASSERT_EQ(client.Handshake(), "");
        EXPECT_EQ(client.Version(), name);
        const std::string tag = std::string(" ") + name;
        const std::string counted = Octets(ofCounted + tag);
        ASSERT_EQ(client.Send("<13>line one" + tag + "\n" + counted.substr(0, 7)), "");
        ASSERT_EQ(client.Send(counted.substr(7) + "<13>line two" + tag + "\r\n"), "");
        ASSERT_EQ(client.Send(Octets("<13>last" + tag)), "");
        WaitForLines({"<13>last" + tag});
    }
    EXPECT_EQ(Lines(), (std::vector<std::string>{
                           "<13>line one TLSv1.2",
                           "<13>1 - host app - - - counted \xC3\xA9 #033[1m#015#012end TLSv1.2",
                           "<13>line two TLSv1.2",
                           "<13>last TLSv1.2",
                           "<13>line one TLSv1.3",
                           "<13>1 - host app - - - counted \xC3\xA9 #033[1m#015#012end TLSv1.3",
                           "<13>line two TLSv1.3",
                           "<13>last TLSv1.3",
                       }));
    EXPECT_EQ(Losses().TlsFailed, 0u);
}

// A stream of many records, read many records at a time and records split between reads:
// every message in order, the long ones cut and counted.
TEST_F(TlsTest, ALongStreamArrivesWholeAndInOrder) {
    ASSERT_TRUE(StartTls(Config()));
    TTlsClient client(TlsPort());
    std::string stream;
    std::vector<std::string> expected;
    std::uint64_t cut = 0;
    for (int i = 0; i < 3000; ++i) {
        std::string m = "<13>" + std::to_string(i) + " ";
        m.append(static_cast<std::size_t>(i * 7 % 4000), static_cast<char>('a' + i % 26));
        stream += i % 3 == 0 ? m + "\n" : Octets(m);
        expected.push_back(m.substr(0, 3001));
        cut += m.size() > 3001;
    }
    std::uintmax_t bytes = 3; // the byte-order mark
    for (const std::string& e : expected)
        bytes += e.size() + 2;
    ASSERT_EQ(client.Send(stream), "");
    std::error_code ec;
    EXPECT_TRUE(PumpMessagesUntil(
        [&] { return std::filesystem::file_size(FilePath(1), ec) >= bytes && !ec; }, 60s));
    EXPECT_EQ(Lines(), expected);
    EXPECT_EQ(Losses().Cut, cut);
    EXPECT_EQ(Losses().TlsFailed, 0u);
}

// TLS 1.0 and 1.1 are refused; each refusal is counted and reported, at most once per
// interval, and the listener goes on serving.
TEST_F(TlsTest, OldProtocolVersionsAreRefusedCountedAndReported) {
    ASSERT_TRUE(StartTls(Config()));
    int lastPort = 0;
    std::uint64_t refused = 0;
    for (const int version : {TLS1_VERSION, TLS1_1_VERSION}) {
        TTlsClient old(TlsPort(), {version, version, {}, {}});
        EXPECT_NE(old.Handshake(), "") << version;
        lastPort = old.LocalPort();
        ++refused;
        EXPECT_TRUE(PumpMessagesUntil([&] { return Losses().TlsFailed == refused; }, 20s));
        FSvc->Housekeeping();
    }
    const std::vector<std::string> entries = EntryTexts();
    EXPECT_EQ(
        std::count_if(entries.begin(), entries.end(),
                      [](const std::string& E) { return E.find(" TLS connections") != E.npos; }),
        1);
    FClock.Advance(TTesselServerSvc::ReportInterval);
    FSvc->Housekeeping();
    EXPECT_EQ(EntryTexts().back(), FailureEntry(1, lastPort, "unsupported protocol"));
    TTlsClient good(TlsPort());
    ASSERT_EQ(good.Send("<13>still served\n"), "");
    WaitForLines({"<13>still served"});
}

// Mutual TLS: a client certificate from the CA is taken; none, or one from another CA, is
// refused, and what that client sent is not stored.
TEST_F(TlsTest, MutualTlsTakesOnlyClientsOfTheCA) {
    ASSERT_TRUE(StartTls(Config(Cert("ca.pem"))));
    const struct {
        const char* Name;
        std::string Certificate, Key;
        const char* Refusal; // nullptr: accepted
    } cases[] = {
        {"none", "", "", "peer did not return a certificate"},
        {"from the CA", Cert("client.pem"), Cert("client.key"), nullptr},
        {"from another CA", Cert("stranger.pem"), Cert("stranger.key"),
         "certificate verify failed (unable to get local issuer certificate)"},
    };
    std::uint64_t refused = 0;
    for (const auto& [version, name] :
         {std::pair{TLS1_2_VERSION, "TLSv1.2"}, std::pair{TLS1_3_VERSION, "TLSv1.3"}})
        for (const auto& c : cases) {
            TTlsClient client(TlsPort(), {version, version, c.Certificate, c.Key});
            const std::string message =
                "<13>client certificate " + std::string(c.Name) + " " + name;
            // Under TLS 1.3 the client's handshake ends before the server has checked the
            // certificate: the refusal comes after.
            client.Send(message + "\n");
            if (c.Refusal) {
                EXPECT_TRUE(client.Closed()) << message;
                ++refused;
                EXPECT_TRUE(PumpMessagesUntil([&] { return Losses().TlsFailed == refused; }, 20s))
                    << message;
                EXPECT_EQ(Losses().LastTlsFailure, "127.0.0.1 port " +
                                                       std::to_string(client.LocalPort()) + ": " +
                                                       c.Refusal);
            } else {
                WaitForLines({message});
            }
        }
    EXPECT_EQ(Lines(), (std::vector<std::string>{"<13>client certificate from the CA TLSv1.2",
                                                 "<13>client certificate from the CA TLSv1.3"}));
}

// A client that does not speak TLS is counted and closed; one that stops in the middle of
// its handshake holds up nobody, and is closed when the handshake time is up.
TEST_F(TlsTest, PlainTextAndAStalledHandshakeHoldUpNobody) {
    FLimits.HandshakeTimeout = 2s;
    ASSERT_TRUE(StartTls(Config()));
    TTcpClient stalled(TlsPort());
    stalled.Send(std::string("\x16\x03\x01\x00", 4)); // a record header, then nothing
    TTcpClient plain(TlsPort());
    plain.Send("<13>plain text on the TLS port\n");
    EXPECT_TRUE(PumpMessagesUntil([&] { return plain.PeerHasClosed(); }, 20s));
    EXPECT_EQ(Losses().TlsFailed, 1u);
    EXPECT_EQ(Losses().LastTlsFailure,
              "127.0.0.1 port " + std::to_string(plain.LocalPort()) + ": wrong version number");
    TTlsClient good(TlsPort());
    ASSERT_EQ(good.Send("<13>served beside them\n"), "");
    WaitForLines({"<13>served beside them"});
    EXPECT_FALSE(stalled.PeerHasClosed());
    EXPECT_TRUE(PumpMessagesUntil([&] { return stalled.PeerHasClosed(); }, 20s));
    EXPECT_EQ(Losses().LastTlsFailure, "127.0.0.1 port " + std::to_string(stalled.LocalPort()) +
                                           ": no handshake within 2 s");
    EXPECT_EQ(Losses().TlsFailed, 2u);
    EXPECT_EQ(Lines(), (std::vector<std::string>{"<13>served beside them"}));
    EXPECT_EQ(FSvc->TlsListener().Connections(), 1u);
}

// 1,000 connections from one address that never begin their handshake: the cap per address
// keeps room for a good client from another, and the handshake time closes those held.
TEST_F(TlsTest, AThousandSilentConnectionsHoldUpNobody) {
    FLimits.HandshakeTimeout = 3s;
    ASSERT_TRUE(StartTls(Config()));
    std::vector<std::unique_ptr<TTcpClient>> silent;
    for (int i = 0; i < 1000; ++i)
        silent.push_back(std::make_unique<TTcpClient>(TlsPort(), TLoopback::IPv4, "127.0.0.2"));
    EXPECT_TRUE(PumpMessagesUntil([&] { return Losses().Refused == 900; }, 20s));
    TTlsClient good(TlsPort());
    ASSERT_EQ(good.Send("<13>served beside them\n"), "");
    WaitForLines({"<13>served beside them"});
    EXPECT_EQ(FSvc->TlsListener().Connections(), 101u);
    EXPECT_TRUE(PumpMessagesUntil([&] { return Losses().TlsFailed == 100; }, 20s));
    EXPECT_EQ(FSvc->TlsListener().Connections(), 1u);
    FSvc->Housekeeping();
    const std::vector<std::string> entries = EntryTexts();
    EXPECT_NE(std::find(entries.begin(), entries.end(),
                        "E 900 TLS connections were closed at once since the last report: at "
                        "most 1000 connections, 100 from one address; the most were from "
                        "127.0.0.2 (100)"),
              entries.end());
}

// With no file descriptor left, a waiting connection is closed at once and counted, instead of
// the listening socket staying ready (and the loop spinning) until a descriptor is free.
TEST_F(TlsTest, WithoutDescriptorsAConnectionIsClosedAtOnceAndReported) {
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizers' runtime needs descriptors of its own while it checks calls (a pipe to
    // test whether memory can be read): with none left it reports calls that are sound.
    GTEST_SKIP() << "no file descriptor to spare under the sanitizers";
#endif
    ASSERT_TRUE(StartTls(Config()));
    TTcpClient client(TlsPort()); // waits to be accepted: this thread runs the listener
    // From here no descriptor can be made: the lowest free number becomes the limit.
    const int lowest = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(lowest, 0);
    ::close(lowest);
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit low = saved;
    low.rlim_cur = static_cast<rlim_t>(lowest);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    const bool closed = PumpMessagesUntil([&] { return client.PeerHasClosed(); }, 20s);
    ::setrlimit(RLIMIT_NOFILE, &saved);
    EXPECT_TRUE(closed);
    EXPECT_EQ(Losses().NoDescriptor, 1u);
    FSvc->Housekeeping();
    EXPECT_EQ(EntryTexts().back(),
              "E 1 TLS connections were closed at once since the last report: the collector had "
              "no file descriptor left (its limit of open files)");
    TTlsClient good(TlsPort());
    ASSERT_EQ(good.Send("<13>served again\n"), "");
    WaitForLines({"<13>served again"});
}

// The stop decrypts what has arrived and not yet been read: every whole message is written; a
// message without its end is counted and reported.
TEST_F(TlsTest, AStopWritesEveryWholeMessageFirst) {
    ASSERT_TRUE(StartTls(Config()));
    TTlsClient client(TlsPort());
    ASSERT_EQ(client.Handshake(), "");
    EXPECT_TRUE(PumpMessagesUntil([&] { return FSvc->TlsListener().Connections() == 1; }, 20s));
    // No pumping from here: the service thread's stop reads the connection itself.
    ASSERT_EQ(client.Send("<13>one\n" + Octets("<13>two") + "<13>unfinished"), "");
    FSvc->Controller(TServiceControl::scStop);
    for (int i = 0; i < 2000 && !FDone; ++i)
        std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(FDone.load());
    FThread.join();
    EXPECT_EQ(Lines(), (std::vector<std::string>{"<13>one", "<13>two"}));
    const std::vector<std::string> entries = EntryTexts();
    EXPECT_NE(std::find(entries.begin(), entries.end(),
                        "E 1 TLS messages were lost unfinished when their connection closed "
                        "since the last report"),
              entries.end());
}

// openssl s_client: TLS 1.2 and 1.3 reach the file, TLS 1.1 is refused and counted.
TEST_F(TlsTest, OpenSslClientByVersion) {
    if (!HaveProgram("openssl version")) GTEST_SKIP() << "no openssl program";
    ASSERT_TRUE(StartTls(Config()));
    const struct {
        const char* Options;
        bool Taken;
    } cases[] = {
        {"-tls1_2", true},
        {"-tls1_3", true},
        {"-tls1_1 -cipher DEFAULT@SECLEVEL=0", false},
    };
    std::uint64_t refused = 0;
    for (const auto& c : cases) {
        const std::string message = std::string("<13>1 - - s_client - - - over ") + c.Options;
        const std::string input = (FDir.Path() / "input.txt").string();
        std::ofstream(input, std::ios::binary) << message << "\n";
        const int code =
            RunPumping("openssl s_client -connect 127.0.0.1:" + std::to_string(TlsPort()) +
                       " -quiet -no_ign_eof " + c.Options + " <'" + input + "' >/dev/null 2>&1");
        if (c.Taken) {
            EXPECT_EQ(code, 0) << c.Options;
            WaitForLines({message});
        } else {
            EXPECT_NE(code, 0) << c.Options;
            EXPECT_TRUE(PumpMessagesUntil([&] { return Losses().TlsFailed == refused + 1; }, 20s));
            ++refused;
            const std::string last = Losses().LastTlsFailure;
            EXPECT_EQ(last.substr(last.find(": ")), ": unsupported protocol");
        }
    }
    EXPECT_EQ(Lines().size(), 2u);
}

// rsyslog forwards over TLS (omfwd with the ossl or gtls driver, checking the collector's
// certificate and name): a separate unprivileged instance with its own configuration, pid file
// and work folder, fed datagrams on another loopback port; both framings, byte for byte.
TEST_F(TlsTest, RsyslogForwardsOverTls) {
    if (!HaveProgram("command -v rsyslogd")) GTEST_SKIP() << "no rsyslogd (Debian: rsyslog)";
    ASSERT_TRUE(StartTls(Config()));
    bool ranOne = false;
    for (const std::string driver : {"ossl", "gtls"}) {
        const std::string module = "/usr/lib/x86_64-linux-gnu/rsyslog/lmnsd_" + driver + ".so";
        if (!std::filesystem::exists(module)) {
            std::cerr << "rsyslog's " << driver << " driver is missing (Debian: rsyslog-"
                      << (driver == "ossl" ? "openssl" : "gnutls") << "); not run\n";
            continue;
        }
        ranOne = true;
        const std::filesystem::path dir = FDir.Path() / ("rsyslog-" + driver);
        std::filesystem::create_directories(dir / "work");
        const std::string inPort = FreePort();
        const std::string forward =
            "action(type=\"omfwd\" target=\"127.0.0.1\" port=\"" + std::to_string(TlsPort()) +
            "\" protocol=\"tcp\" template=\"raw\" StreamDriver=\"" + driver +
            "\" StreamDriverMode=\"1\" StreamDriverAuthMode=\"x509/name\""
            " StreamDriverPermittedPeers=\"localhost\"";
        std::ofstream(dir / "rsyslog.conf")
            << "global(workDirectory=\"" << (dir / "work").string()
            << "\" defaultNetstreamDriverCAFile=\"" << Cert("server.pem") << "\")\n"
            << "module(load=\"imudp\")\n"
            << "input(type=\"imudp\" address=\"127.0.0.1\" port=\"" << inPort << "\")\n"
            << "template(name=\"raw\" type=\"string\" string=\"%rawmsg%\")\n"
            << "if $rawmsg contains \"counted\" then {\n"
            << forward << " TCP_Framing=\"octet-counted\")\n} else {\n"
            << forward << ")\n}\n";
        const std::string pidFile = (dir / "rsyslogd.pid").string();
        const char* argv[] = {"rsyslogd", "-n", "-f", nullptr, "-i", nullptr, nullptr};
        const std::string conf = (dir / "rsyslog.conf").string();
        argv[3] = conf.c_str();
        argv[5] = pidFile.c_str();
        // Its own messages go to a file of its folder, shown when something fails.
        const std::string output = (dir / "rsyslogd.out").string();
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        pid_t pid;
        const int spawned =
            posix_spawnp(&pid, "rsyslogd", &actions, nullptr, const_cast<char**>(argv), environ);
        posix_spawn_file_actions_destroy(&actions);
        ASSERT_EQ(spawned, 0);
        struct TStopper {
            pid_t Pid;
            ~TStopper() {
                ::kill(Pid, SIGTERM);
                ::waitpid(Pid, nullptr, 0);
            }
        } stopper{pid};

        // Datagrams until one has come through: then rsyslog listens and has connected.
        TUdpSender udp;
        const std::string ready = "<13>1 - - rsyslog - - - " + driver + " ready";
        EXPECT_TRUE(PumpMessagesUntil(
            [&] {
                udp.Send(std::stoi(inPort), ready);
                PumpMessages(200ms);
                const std::vector<std::string> lines = Lines();
                return std::find(lines.begin(), lines.end(), ready) != lines.end();
            },
            30s))
            << driver << ": nothing arrived";
        const std::vector<std::string> messages = {
            "<13>1 2026-12-14T10:00:00Z host app - - - line framed over " + driver,
            "<13>1 2026-12-14T10:00:01Z host app - - - counted over " + driver +
                " \xC3\xA9t\xC3\xA9",
            "<165>Dec 14 10:00:02 host app[7]: traditional layout over " + driver,
        };
        for (const std::string& m : messages)
            udp.Send(std::stoi(inPort), m);
        WaitForLines(messages);
        // Each framing has its own connection: the order holds within one only.
        std::vector<std::string> got, wanted = messages;
        for (const std::string& l : Lines())
            if (l.find(" over " + driver) != std::string::npos) got.push_back(l);
        std::sort(got.begin(), got.end());
        std::sort(wanted.begin(), wanted.end());
        EXPECT_EQ(got, wanted) << ReadBytes(output);
    }
    if (!ranOne) GTEST_SKIP() << "rsyslog has no TLS driver here (rsyslog-openssl, rsyslog-gnutls)";
    EXPECT_EQ(Losses().TlsFailed, 0u) << Losses().LastTlsFailure;
}

// The collector program as systemd runs it, its TLS settings in its configuration file: a TLS
// client reaches the file; a key open to every user fails the start, saying so.
class TlsProgramTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (HaveProgram("openssl version")) FCerts = std::make_unique<TCertificates>();
    }
    static void TearDownTestSuite() { FCerts.reset(); }
    void SetUp() override {
        if (!FCerts) GTEST_SKIP() << "the openssl program is missing: no test certificates";
        ASSERT_EQ(FCerts->Error(), "");
    }
    ~TlsProgramTest() override {
        if (FPid > 0) {
            ::kill(FPid, SIGKILL);
            ::waitpid(FPid, nullptr, 0);
        }
    }

    // Runs the program with Config as its configuration file; its stderr goes to Err().
    void Spawn(const std::string& Config) {
        FPid = SpawnConsoleCollector(FDir.Path(), Config, Err(), TErrFile::efTruncate);
    }

    // The exit code, or -1 while it runs on after Timeout.
    int WaitExit(std::chrono::milliseconds Timeout) {
        int status = 0;
        if (!PumpMessagesUntil([&] { return ::waitpid(FPid, &status, WNOHANG) == FPid; }, Timeout))
            return -1;
        FPid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    std::string Err() const { return (FDir.Path() / "err").string(); }
    std::filesystem::path Today() const {
        return FDir.Path() / "Corvane" / "Tessel" / LogFileName(DayOfWeek(SystemClock().Now()));
    }
    static std::string FreePorts(std::string& Tls) {
        TTesselServer udp;
        udp.SetPort("0");
        udp.Listen();
        TTcpListener tcp;
        tcp.Listen("0.0.0.0", "0", {}, nullptr);
        Tls = std::to_string(tcp.BoundPort());
        return std::to_string(udp.BoundPort());
    }

    TTempDir FDir{"tls-program"};
    pid_t FPid = -1;
    static inline std::unique_ptr<TCertificates> FCerts;
};

TEST_F(TlsProgramTest, TakesTlsFromItsConfigurationFile) {
    std::string tls;
    const std::string udp = FreePorts(tls);
    Spawn("Port = " + udp + "\nTlsPort = " + tls + "\nTlsCertificate = " + (*FCerts)("server.pem") +
          "\nTlsKey = " + (*FCerts)("server.key") + "\n");
    // Connects once the program listens.
    std::unique_ptr<TTlsClient> client;
    ASSERT_TRUE(PumpMessagesUntil(
        [&] {
            try {
                client = std::make_unique<TTlsClient>(std::stoi(tls));
                return true;
            } catch (const std::exception&) {
                return false;
            }
        },
        20s))
        << ReadBytes(Err());
    ASSERT_EQ(client->Send("<13>1 - - program - - - over TLS from its file\n"), "");
    EXPECT_TRUE(PumpMessagesUntil(
        [&] {
            return ReadBytes(Today()).find("<13>1 - - program - - - over TLS from its file\r\n") !=
                   std::string::npos;
        },
        20s))
        << ReadBytes(Err());
    ASSERT_EQ(::kill(FPid, SIGTERM), 0);
    EXPECT_EQ(WaitExit(20s), 0) << ReadBytes(Err());
}

TEST_F(TlsProgramTest, AKeyOpenToEveryUserFailsTheStart) {
    const std::string key = (FDir.Path() / "open.key").string();
    std::filesystem::copy_file((*FCerts)("server.key"), key);
    ::chmod(key.c_str(), 0604);
    std::string tls;
    const std::string udp = FreePorts(tls);
    Spawn("Port = " + udp + "\nTlsPort = " + tls + "\nTlsCertificate = " + (*FCerts)("server.pem") +
          "\nTlsKey = " + key + "\n");
    EXPECT_NE(WaitExit(20s), 0);
    EXPECT_NE(
        ReadBytes(Err()).find("The TLS key file \"" + key + "\" is open to every user (mode 0604)"),
        std::string::npos)
        << ReadBytes(Err());
}

// The TLS lines of the configuration file.
class TlsConfigTest : public ::testing::Test {
protected:
    void SetUp() override { ::setenv("TESSEL_CONFIG", File().c_str(), 1); }
    void TearDown() override { ::unsetenv("TESSEL_CONFIG"); }
    std::string File() const { return (FDir.Path() / "TesselServer.conf").string(); }
    void Write(const std::string& Text) { std::ofstream(File(), std::ios::binary) << Text; }
    TTempDir FDir{"config"};
};

TEST_F(TlsConfigTest, ReadsTheTlsLines) {
    Write("Port = 1514\nTcpPort = 1601\nTlsPort = 6514\n"
          "TlsCertificate = /etc/Corvane/tls/server.pem\n"
          " TlsKey\t=\t/etc/Corvane/tls/server key.pem \r\n"
          "TlsClientCA=/etc/Corvane/tls/ca.pem\n");
    const TTlsConfig tls = ReadTlsSettings();
    EXPECT_EQ(tls.Port, "6514");
    EXPECT_EQ(tls.Certificate, "/etc/Corvane/tls/server.pem");
    EXPECT_EQ(tls.Key, "/etc/Corvane/tls/server key.pem");
    EXPECT_EQ(tls.ClientCA, "/etc/Corvane/tls/ca.pem");
    EXPECT_EQ(ReadTcpPortSetting(), "1601");
    Write("Port = 1514\n");
    const TTlsConfig none = ReadTlsSettings();
    EXPECT_FALSE(none.Port || none.Certificate || none.Key || none.ClientCA);
}

TEST_F(TlsConfigTest, AnUnusableTlsLineIsAnError) {
    const struct {
        std::string Text, Error;
    } cases[] = {
        {"TlsPort=0\n", "line 1: \"0\" is not a port number 1..65535"},
        {"TlsPort=6514\nTlsCertificate=server.pem\n",
         "line 2: \"server.pem\" is not an absolute file name"},
        {"TlsKey=\n", "line 1: \"\" is not an absolute file name"},
        {"TlsCert=/etc/server.pem\n", "line 1: unknown key \"TlsCert\""},
    };
    for (const auto& c : cases) {
        Write(c.Text);
        for (auto* read : {+[] { ReadTlsSettings(); }, +[] { ReadPortSetting(); }}) {
            try {
                read();
                ADD_FAILURE() << "no error for " << c.Text;
            } catch (const EConfigError& e) {
                EXPECT_EQ(e.what(), "Configuration file \"" + File() + "\", " + c.Error) << c.Text;
            }
        }
    }
}

} // namespace
} // namespace tessel::testing
