// tessel-udp-load: sends Count distinct datagrams of Size bytes to 127.0.0.1:Port, in
// sendmmsg batches, flat out or paced to Rate datagrams per second.
//
//   tessel-udp-load PORT COUNT [RATE [SIZE]]      RATE 0 = flat out
//   tessel-udp-load --wait FILE SIZE TIMEOUT [PID]
//                                                 waits until FILE holds SIZE bytes; prints
//                                                 the seconds taken, fails on time-out or
//                                                 when FILE stops growing for 3 s short of
//                                                 SIZE. With PID: sends it SIGCONT as the
//                                                 clock starts (a drain timed from resume)
//   tessel-udp-load --write-floor FILE COUNT SIZE  COUNT pwrite calls of SIZE bytes each:
//                                                 what one write per line costs here alone
//
// Each datagram is "<13>load <sequence number, 9 digits> " padded with letters to Size bytes,
// so every line in a collector's file can be told apart and counted.
#include "FileWait.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

// The datagrams were queued by a stopped collector: it is resumed when the clock starts.
int WaitForSize(const char* File, long long Size, double Timeout, pid_t Resume) {
    const auto start = std::chrono::steady_clock::now();
    if (Resume > 0 && ::kill(Resume, SIGCONT) != 0) {
        std::perror("kill");
        return 1;
    }
    return WaitForFileSize(File, Size, start, Timeout);
}

int WriteFloor(const char* File, long Count, std::size_t Size) {
    const int fd = ::open(File, O_RDWR | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) {
        std::perror(File);
        return 1;
    }
    std::vector<char> line(Size, 'a');
    const auto start = std::chrono::steady_clock::now();
    off_t pos = 0;
    for (long i = 0; i < Count; ++i) {
        if (::pwrite(fd, line.data(), Size, pos) != static_cast<ssize_t>(Size)) {
            std::perror("pwrite");
            return 1;
        }
        pos += static_cast<off_t>(Size);
    }
    const double secs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ::close(fd);
    ::unlink(File);
    std::printf("%.0f\n", static_cast<double>(Count) / secs);
    return 0;
}

int main(int argc, char** argv) {
    if (argc == 5 && std::strcmp(argv[1], "--write-floor") == 0)
        return WriteFloor(argv[2], std::atol(argv[3]),
                          static_cast<std::size_t>(std::atoi(argv[4])));
    if ((argc == 5 || argc == 6) && std::strcmp(argv[1], "--wait") == 0)
        return WaitForSize(argv[2], std::atoll(argv[3]), std::atof(argv[4]),
                           argc == 6 ? static_cast<pid_t>(std::atol(argv[5])) : 0);
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s PORT COUNT [RATE [SIZE]]\n", argv[0]);
        return 2;
    }
    const int port = std::atoi(argv[1]);
    const long count = std::atol(argv[2]);
    const double rate = argc > 3 ? std::atof(argv[3]) : 0;
    const std::size_t size = argc > 4 ? static_cast<std::size_t>(std::atoi(argv[4])) : 200;
    constexpr int kBatch = 64;

    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    int sndbuf = 4 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        std::perror("connect");
        return 1;
    }

    std::vector<char> buffers(kBatch * size);
    mmsghdr headers[kBatch]{};
    iovec vectors[kBatch]{};
    const auto start = std::chrono::steady_clock::now();
    long sent = 0;
    while (sent < count) {
        const int n = static_cast<int>(std::min<long>(kBatch, count - sent));
        for (int i = 0; i < n; ++i) {
            char* b = buffers.data() + i * size;
            std::memset(b, 'a' + static_cast<int>((sent + i) % 26), size);
            char head[32];
            const int len = std::snprintf(head, sizeof head, "<13>load %09ld ", sent + i);
            std::memcpy(b, head, std::min<std::size_t>(static_cast<std::size_t>(len), size));
            vectors[i] = {b, size};
            headers[i] = {};
            headers[i].msg_hdr.msg_iov = &vectors[i];
            headers[i].msg_hdr.msg_iovlen = 1;
        }
        int done = 0;
        while (done < n) {
            const int r = ::sendmmsg(fd, headers + done, static_cast<unsigned>(n - done), 0);
            if (r < 0) {
                if (errno == ENOBUFS || errno == EAGAIN || errno == EINTR) continue;
                std::perror("sendmmsg");
                return 1;
            }
            done += r;
        }
        sent += n;
        if (rate > 0) {
            const auto due =
                start + std::chrono::duration<double>(static_cast<double>(sent) / rate);
            std::this_thread::sleep_until(due);
        }
    }
    const double secs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::fprintf(stderr, "sent %ld datagrams of %zu bytes in %.3f s (%.0f/s)\n", sent, size, secs,
                 static_cast<double>(sent) / secs);
    ::close(fd);
    return 0;
}
