// tessel-udp-floor: the least a one-line-per-datagram collector can do on this machine, to
// measure the collector against. It receives on 127.0.0.1:Port with recvmmsg in batches of 64
// and appends every datagram plus CR LF to File with one pwrite each, nothing else: no
// decoding, no day-of-week check, no locks. A new (empty) file starts with the UTF-8 byte
// order mark, as the collector's does, so both files grow by the same bytes for ASCII
// datagrams. SIGTERM or SIGINT stops it.
//
//   tessel-udp-floor PORT FILE [RCVBUF]      RCVBUF: receive buffer to ask for, in bytes
//                                            (default 8 MiB, as the collector)
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kBatch = 64;
constexpr std::size_t kMaxDatagram = 65507;         // the largest UDP payload over IPv4
constexpr std::size_t kSlotSize = kMaxDatagram + 2; // room for the CR LF after it
constexpr int kDefaultReceiveBuffer = 8 << 20;
constexpr char kByteOrderMark[] = "\xEF\xBB\xBF";

volatile std::sig_atomic_t GStop = 0;

void OnStopSignal(int) {
    GStop = 1;
}

// Writes all of Size bytes at Pos; false on a failure (reported).
bool WriteAt(int Fd, const char* Data, std::size_t Size, off_t Pos) {
    while (Size > 0) {
        const ssize_t n = ::pwrite(Fd, Data, Size, Pos);
        if (n < 0) {
            if (errno == EINTR) continue;
            std::perror("pwrite");
            return false;
        }
        Data += n;
        Size -= static_cast<std::size_t>(n);
        Pos += n;
    }
    return true;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3 || argc > 4) {
        std::fprintf(stderr, "usage: %s PORT FILE [RCVBUF]\n", argv[0]);
        return 2;
    }
    const int port = std::atoi(argv[1]);
    const char* path = argv[2];
    const int wanted = argc > 3 ? std::atoi(argv[3]) : kDefaultReceiveBuffer;
    if (port <= 0 || port > 65535 || wanted <= 0) {
        std::fprintf(stderr, "%s: bad port or receive buffer size\n", argv[0]);
        return 2;
    }

    // The stop signals stay blocked except inside ppoll, so one that comes while a batch is
    // written ends the next wait at once instead of being missed just before it.
    sigset_t stops, waiting;
    sigemptyset(&stops);
    sigaddset(&stops, SIGTERM);
    sigaddset(&stops, SIGINT);
    sigprocmask(SIG_BLOCK, &stops, &waiting);
    sigdelset(&waiting, SIGTERM);
    sigdelset(&waiting, SIGINT);
    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);

    const int out = ::open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (out < 0) {
        std::perror(path);
        return 1;
    }
    off_t pos = ::lseek(out, 0, SEEK_END);
    if (pos < 0) {
        std::perror("lseek");
        return 1;
    }
    if (pos == 0) {
        if (!WriteAt(out, kByteOrderMark, sizeof kByteOrderMark - 1, 0)) return 1;
        pos = sizeof kByteOrderMark - 1;
    }

    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        std::perror("socket");
        return 1;
    }
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &wanted, sizeof wanted) != 0)
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &wanted, sizeof wanted);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(static_cast<uint16_t>(port));
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        std::perror("bind");
        return 1;
    }
    int granted = 0;
    socklen_t len = sizeof granted;
    ::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &granted, &len);
    std::fprintf(stderr, "listening on 127.0.0.1:%d, receive buffer %d bytes, writing %s\n", port,
                 granted, path);

    std::vector<char> slots(kBatch * kSlotSize);
    mmsghdr headers[kBatch]{};
    iovec vectors[kBatch]{};
    for (int i = 0; i < kBatch; ++i) {
        vectors[i] = {slots.data() + i * kSlotSize, kMaxDatagram};
        headers[i].msg_hdr.msg_iov = &vectors[i];
        headers[i].msg_hdr.msg_iovlen = 1;
    }

    long long lines = 0;
    long long batches = 0;
    int status = 0;
    while (!GStop) {
        // Under a flood the queue never runs dry and ppoll is never reached: look for a
        // waiting stop signal every so often.
        if (++batches % 256 == 0) {
            sigset_t pending;
            sigpending(&pending);
            if (sigismember(&pending, SIGTERM) || sigismember(&pending, SIGINT)) break;
        }
        const int n = ::recvmmsg(fd, headers, kBatch, MSG_DONTWAIT, nullptr);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                pollfd wait{fd, POLLIN, 0};
                ::ppoll(&wait, 1, nullptr, &waiting); // EINTR on a stop signal
                continue;
            }
            if (errno == EINTR) continue;
            std::perror("recvmmsg");
            status = 1;
            break;
        }
        for (int i = 0; i < n; ++i) {
            char* line = slots.data() + i * kSlotSize;
            const std::size_t size = headers[i].msg_len;
            line[size] = '\r';
            line[size + 1] = '\n';
            if (!WriteAt(out, line, size + 2, pos)) {
                status = 1;
                break;
            }
            pos += static_cast<off_t>(size + 2);
        }
        if (status != 0) break;
        lines += n;
    }
    ::close(fd);
    ::close(out);
    std::fprintf(stderr, "stopped after %lld lines\n", lines);
    return status;
}
