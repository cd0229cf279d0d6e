// tessel-tls-load: syslog over TCP or TLS to 127.0.0.1:Port, for tls-bench.sh.
//
//   tessel-tls-load MODE PORT COUNT SIZE FILE BYTES TIMEOUT
//       one connection, COUNT octet-counted messages of SIZE bytes, sent as fast as the
//       connection takes them; times from the first message byte sent until FILE holds BYTES
//       bytes and prints the seconds (fails on time-out, or when FILE stops growing for 3 s
//       short of it). MODE:
//         tcp       plain TCP
//         tls       TLS, the frames in full records of 16 KiB
//         tls-each  TLS, one record per message, as a sender that writes each message on its
//                   own does
//       The handshake and the encryption of every record are done before the clock starts,
//       and the bytes leave in writes of 256 KiB in every mode: on a machine of few cores the
//       sender's own work would otherwise take CPU time from the collector, and it is the
//       collector that is measured.
//   tessel-tls-load idle MODE PORT CONNS
//       opens CONNS connections (MODE tcp or tls; tls: each with its handshake done), sends
//       one LF-framed message on each, prints "open" and holds them until standard input ends
//
// A message is "<13>tls <sequence number, 9 digits> " padded with letters to SIZE bytes.
#include "FileWait.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

std::string Message(long Seq, std::size_t Size) {
    char head[32];
    const int len = std::snprintf(head, sizeof head, "<13>tls %09ld ", Seq);
    std::string m(head, static_cast<std::size_t>(len));
    if (m.size() < Size) m.append(Size - m.size(), static_cast<char>('a' + Seq % 26));
    m.resize(Size);
    return std::to_string(m.size()) + " " + m;
}

int Connect(int Port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        std::perror("socket");
        std::exit(1);
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(Port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        std::perror("connect");
        std::exit(1);
    }
    return fd;
}

[[noreturn]] void TlsFailed(const char* What) {
    std::fprintf(stderr, "%s failed\n", What);
    ERR_print_errors_fp(stderr);
    std::exit(1);
}

int Idle(const std::string& Mode, int Port, long Conns) {
    rlimit r{};
    ::getrlimit(RLIMIT_NOFILE, &r);
    if (r.rlim_cur < static_cast<rlim_t>(Conns) + 64) {
        r.rlim_cur = std::max<rlim_t>(r.rlim_max, static_cast<rlim_t>(Conns) + 64);
        r.rlim_max = r.rlim_cur;
        if (::setrlimit(RLIMIT_NOFILE, &r) != 0) std::perror("setrlimit RLIMIT_NOFILE");
    }
    SSL_CTX* ctx = Mode == "tls" ? SSL_CTX_new(TLS_client_method()) : nullptr;
    std::vector<int> fds;
    std::vector<SSL*> ssls;
    const std::string line = "<13>tls idle connection\n";
    for (long i = 0; i < Conns; ++i) {
        const int fd = Connect(Port);
        fds.push_back(fd);
        if (!ctx) {
            if (::send(fd, line.data(), line.size(), 0) != static_cast<ssize_t>(line.size()))
                std::perror("send");
            continue;
        }
        SSL* ssl = SSL_new(ctx);
        SSL_set_fd(ssl, fd);
        if (SSL_connect(ssl) != 1) TlsFailed("the handshake");
        if (SSL_write(ssl, line.data(), static_cast<int>(line.size())) !=
            static_cast<int>(line.size()))
            TlsFailed("SSL_write");
        ssls.push_back(ssl);
    }
    std::printf("open\n");
    std::fflush(stdout);
    char buf[64];
    while (::read(0, buf, sizeof buf) > 0) {
    }
    for (SSL* ssl : ssls)
        SSL_free(ssl);
    SSL_CTX_free(ctx);
    for (const int fd : fds)
        ::close(fd);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 5 && std::string(argv[1]) == "idle")
        return Idle(argv[2], std::atoi(argv[3]), std::atol(argv[4]));
    const std::string mode = argc == 8 ? argv[1] : "";
    if (mode != "tcp" && mode != "tls" && mode != "tls-each") {
        std::fprintf(stderr,
                     "usage: %s tcp|tls|tls-each PORT COUNT SIZE FILE BYTES TIMEOUT\n"
                     "       %s idle tcp|tls PORT CONNS\n",
                     argv[0], argv[0]);
        return 2;
    }
    const int port = std::atoi(argv[2]);
    const long count = std::atol(argv[3]);
    const auto size = static_cast<std::size_t>(std::atol(argv[4]));
    const char* file = argv[5];
    const long long bytes = std::atoll(argv[6]);
    const double timeout = std::atof(argv[7]);

    // The frames are made before the clock starts: the sender is not what is measured.
    std::vector<std::string> frames;
    frames.reserve(static_cast<std::size_t>(count));
    std::string all;
    for (long i = 0; i < count; ++i) {
        frames.push_back(Message(i, size));
        if (mode != "tls-each") all += frames.back();
    }

    const int fd = Connect(port);
    SSL_CTX* ctx = nullptr;
    SSL* ssl = nullptr;
    std::string wire; // the bytes to send
    if (mode == "tcp") {
        wire = std::move(all);
    } else {
        ctx = SSL_CTX_new(TLS_client_method());
        if (!ctx) TlsFailed("SSL_CTX_new");
        ssl = SSL_new(ctx);
        SSL_set_fd(ssl, fd);
        if (SSL_connect(ssl) != 1) TlsFailed("the handshake");
        // From here the records go into memory; one SSL_write is one record.
        BIO* records = BIO_new(BIO_s_mem());
        SSL_set0_wbio(ssl, records);
        const auto take = [&] {
            char* data = nullptr;
            const long n = BIO_get_mem_data(records, &data);
            if (n > 0) wire.append(data, static_cast<std::size_t>(n));
            (void)BIO_reset(records);
        };
        const auto write = [&](const char* Data, std::size_t Size) {
            if (SSL_write(ssl, Data, static_cast<int>(Size)) != static_cast<int>(Size))
                TlsFailed("SSL_write");
            if (BIO_ctrl_pending(records) >= (1u << 20)) take();
        };
        if (mode == "tls") {
            constexpr std::size_t kRecord = 16 * 1024;
            for (std::size_t at = 0; at < all.size(); at += kRecord)
                write(all.data() + at, std::min(kRecord, all.size() - at));
        } else {
            for (const std::string& f : frames)
                write(f.data(), f.size());
        }
        take();
    }

    const auto start = std::chrono::steady_clock::now();
    std::thread sender([&] {
        constexpr std::size_t kWrite = 256 * 1024;
        for (std::size_t at = 0; at < wire.size();) {
            const ssize_t n = ::send(fd, wire.data() + at, std::min(kWrite, wire.size() - at), 0);
            if (n < 0) {
                if (errno == EINTR) continue;
                std::perror("send");
                return;
            }
            at += static_cast<std::size_t>(n);
        }
    });
    const int rc = WaitForFileSize(file, bytes, start, timeout);
    sender.join();
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    ::close(fd);
    return rc;
}
