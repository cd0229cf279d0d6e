// tessel-tcp-load: syslog over TCP to 127.0.0.1:Port, for tcp-bench.sh.
//
//   tessel-tcp-load stream PORT COUNT SIZE FILE BYTES TIMEOUT
//       one connection, COUNT octet-counted messages of SIZE bytes, sent as fast as the
//       connection takes them; times from the first byte sent until FILE holds BYTES bytes and
//       prints the seconds (fails on time-out, or when FILE stops growing for 3 s short of it)
//   tessel-tcp-load many PORT CONNS COUNT SIZE
//       CONNS connections, all open before the first byte; then every connection sends its
//       COUNT messages of SIZE bytes at the same time, in writes of random length (frames
//       split anywhere), even connections octet-counted, odd ones LF-framed. Each connection
//       ends with a shutdown and waits until the collector has acknowledged every byte; prints
//       the messages that were delivered so
//   tessel-tcp-load check FILE CONNS COUNT SIZE
//       every line of FILE must be one of the messages "many" sends, whole and byte for byte
//       (CR LF or LF ended, a leading byte-order mark skipped), and none twice; prints how many
//       were found and fails on a line that is none of them, a duplicate or one missing
//   tessel-tcp-load idle PORT CONNS [MESSAGE]
//       opens CONNS connections (with MESSAGE: sends it LF-framed on each), prints "open" and
//       holds them until standard input ends
//
// A message is "<13>tcp <connection, 4 digits> <sequence number, 9 digits> " padded with
// letters to SIZE bytes, so every line can be told apart.
#include "FileWait.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <random>
#include <string>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

std::string Message(long Conn, long Seq, std::size_t Size) {
    char head[48];
    const int len = std::snprintf(head, sizeof head, "<13>tcp %04ld %09ld ", Conn, Seq);
    std::string m(head, static_cast<std::size_t>(len));
    if (m.size() < Size) m.append(Size - m.size(), static_cast<char>('a' + (Conn + Seq) % 26));
    m.resize(Size);
    return m;
}

std::string Frame(const std::string& M, bool OctetCounted) {
    return OctetCounted ? std::to_string(M.size()) + " " + M : M + "\n";
}

// Room for one descriptor per connection.
void RaiseFileLimit(long Conns) {
    rlimit r{};
    ::getrlimit(RLIMIT_NOFILE, &r);
    const rlim_t want = static_cast<rlim_t>(Conns) + 64;
    if (r.rlim_cur >= want) return;
    r.rlim_cur = want;
    if (r.rlim_max < want) r.rlim_max = want; // root only
    if (::setrlimit(RLIMIT_NOFILE, &r) != 0) std::perror("setrlimit RLIMIT_NOFILE");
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

int Stream(int Port, long Count, std::size_t Size, const char* File, long long Bytes,
           double Timeout) {
    const int fd = Connect(Port);
    // The frames are made before the clock starts, and sent in large writes: the sender is
    // not what is measured.
    std::string all;
    all.reserve(static_cast<std::size_t>(Count) * (Size + 6));
    for (long i = 0; i < Count; ++i)
        all += Frame(Message(0, i, Size), true);
    const auto start = std::chrono::steady_clock::now();
    std::thread sender([&] {
        constexpr std::size_t kWrite = 256 * 1024;
        for (std::size_t at = 0; at < all.size();) {
            const ssize_t n = ::send(fd, all.data() + at, std::min(kWrite, all.size() - at), 0);
            if (n < 0) {
                if (errno == EINTR) continue;
                std::perror("send");
                return;
            }
            at += static_cast<std::size_t>(n);
        }
    });
    const int rc = WaitForFileSize(File, Bytes, start, Timeout);
    sender.join();
    ::close(fd);
    return rc;
}

int Many(int Port, long Conns, long Count, std::size_t Size) {
    RaiseFileLimit(Conns);
    struct TConn {
        int Fd;
        std::string Bytes;
        std::size_t At = 0;
        bool Shut = false;
    };
    std::vector<TConn> conns;
    for (long c = 0; c < Conns; ++c) {
        std::string bytes;
        for (long i = 0; i < Count; ++i)
            bytes += Frame(Message(c, i, Size), c % 2 == 0);
        conns.push_back({Connect(Port), std::move(bytes)});
        const int on = 1;
        ::setsockopt(conns.back().Fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        ::fcntl(conns.back().Fd, F_SETFL, O_NONBLOCK);
    }
    std::mt19937 random(7);
    std::uniform_int_distribution<std::size_t> length(1, 4096);
    const auto start = std::chrono::steady_clock::now();
    long open = Conns;
    std::vector<pollfd> polls;
    std::vector<std::size_t> which;
    while (open > 0) {
        polls.clear();
        which.clear();
        for (std::size_t i = 0; i < conns.size(); ++i)
            if (!conns[i].Shut) {
                polls.push_back({conns[i].Fd, POLLOUT, 0});
                which.push_back(i);
            }
        if (::poll(polls.data(), polls.size(), 10000) <= 0) {
            std::fprintf(stderr, "no connection could take more for 10 s\n");
            break;
        }
        for (std::size_t k = 0; k < polls.size(); ++k) {
            if (!(polls[k].revents & (POLLOUT | POLLERR | POLLHUP))) continue;
            TConn& c = conns[which[k]];
            const std::size_t n = std::min(length(random), c.Bytes.size() - c.At);
            const ssize_t sent = ::send(c.Fd, c.Bytes.data() + c.At, n, MSG_NOSIGNAL);
            if (sent < 0 && errno != EAGAIN && errno != EINTR) {
                std::fprintf(stderr, "connection %zu: send: %s\n", which[k], std::strerror(errno));
                c.Shut = true;
                --open;
                continue;
            }
            if (sent > 0) c.At += static_cast<std::size_t>(sent);
            if (c.At == c.Bytes.size()) {
                ::shutdown(c.Fd, SHUT_WR);
                c.Shut = true;
                --open;
            }
        }
    }
    const double sendSecs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Delivered: acknowledged by the collector's stack (nothing left in the send queue).
    long delivered = 0, short_ = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (TConn& c : conns) {
        int queued = 1;
        while (::ioctl(c.Fd, SIOCOUTQ, &queued) == 0 && queued > 0 &&
               std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (c.At == c.Bytes.size() && queued == 0)
            delivered += Count;
        else
            ++short_;
    }
    std::fprintf(stderr, "%ld connections sent %ld messages of %zu bytes in %.3f s\n", Conns,
                 Conns * Count, Size, sendSecs);
    if (short_ > 0) std::fprintf(stderr, "%ld connections did not deliver everything\n", short_);
    std::printf("%ld\n", delivered);
    for (TConn& c : conns)
        ::close(c.Fd);
    return 0;
}

int Check(const char* File, long Conns, long Count, std::size_t Size) {
    std::ifstream in(File, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::size_t at = text.rfind("\xEF\xBB\xBF", 0) == 0 ? 3 : 0;
    std::vector<unsigned char> seen(static_cast<std::size_t>(Conns * Count));
    long found = 0, bad = 0, twice = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(at, end - at);
        at = end + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        long conn = -1, seq = -1;
        if (std::sscanf(line.c_str(), "<13>tcp %ld %ld ", &conn, &seq) != 2 || conn < 0 ||
            conn >= Conns || seq < 0 || seq >= Count || line != Message(conn, seq, Size)) {
            if (++bad <= 5) std::fprintf(stderr, "not a message sent: \"%.80s\"\n", line.c_str());
            continue;
        }
        unsigned char& s = seen[static_cast<std::size_t>(conn * Count + seq)];
        if (s++ != 0) {
            if (++twice <= 5)
                std::fprintf(stderr, "twice: connection %ld message %ld\n", conn, seq);
            continue;
        }
        ++found;
    }
    std::printf("%ld\n", found);
    if (bad || twice)
        std::fprintf(stderr, "%ld lines that are no message sent, %ld messages twice\n", bad,
                     twice);
    if (found != Conns * Count)
        std::fprintf(stderr, "%ld of %ld messages missing\n", Conns * Count - found, Conns * Count);
    return bad == 0 && twice == 0 && found == Conns * Count ? 0 : 1;
}

int Idle(int Port, long Conns, const char* Text) {
    RaiseFileLimit(Conns);
    std::vector<int> fds;
    for (long c = 0; c < Conns; ++c) {
        fds.push_back(Connect(Port));
        if (Text) {
            const std::string line = std::string(Text) + "\n";
            if (::send(fds.back(), line.data(), line.size(), MSG_NOSIGNAL) !=
                static_cast<ssize_t>(line.size()))
                std::perror("send");
        }
    }
    std::printf("open\n");
    std::fflush(stdout);
    char buf[64];
    while (::read(0, buf, sizeof buf) > 0) {
    }
    for (int fd : fds)
        ::close(fd);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "stream" && argc == 8)
        return Stream(std::atoi(argv[2]), std::atol(argv[3]),
                      static_cast<std::size_t>(std::atol(argv[4])), argv[5], std::atoll(argv[6]),
                      std::atof(argv[7]));
    if (mode == "many" && argc == 6)
        return Many(std::atoi(argv[2]), std::atol(argv[3]), std::atol(argv[4]),
                    static_cast<std::size_t>(std::atol(argv[5])));
    if (mode == "check" && argc == 6)
        return Check(argv[2], std::atol(argv[3]), std::atol(argv[4]),
                     static_cast<std::size_t>(std::atol(argv[5])));
    if (mode == "idle" && (argc == 4 || argc == 5))
        return Idle(std::atoi(argv[2]), std::atol(argv[3]), argc == 5 ? argv[4] : nullptr);
    std::fprintf(stderr,
                 "usage: %s stream PORT COUNT SIZE FILE BYTES TIMEOUT\n"
                 "       %s many PORT CONNS COUNT SIZE\n"
                 "       %s check FILE CONNS COUNT SIZE\n"
                 "       %s idle PORT CONNS [MESSAGE]\n",
                 argv[0], argv[0], argv[0], argv[0]);
    return 2;
}
