// tessel-forward-load: sends Count distinct datagrams of Size bytes to a collector on
// 127.0.0.1:Port (flat out, or paced to Rate a second) and, on a second thread, asks ClickHouse
// every 50 ms how many rows its table holds, until every message sent is counted there. The
// collector forwards them; what this tool measures is the way from its send to the table.
//
//   tessel-forward-load PORT URL TABLE COUNT RATE SIZE TIMEOUT [TIMELINE]
//
// RATE 0 = flat out. TIMEOUT: seconds after the last send before giving up. TIMELINE: a file
// that gets one line per poll ("seconds sent counted", counted -1 when the server did not
// answer), for a look at an outage by eye.
//
// Prints key=value lines:
//   sent, send_s            datagrams sent and the seconds it took
//   counted, counted_s      rows counted, seconds from the first send to the last counted
//   e2e_rate                counted / counted_s
//   lat_p50_s, lat_p99_s, lat_max_s, within_3s
//                           per message: the first poll that counts it minus its send time
//                           (50 ms polls; rows come in the order sent)
//   outage_s, backlog, retry_pause_s, catchup_s, catchup_insert_rate, backlog_drain_rate
//                           only when polls failed in the middle (the server was stopped):
//                           the backlog when it answered again, the pause until rows came in
//                           again, the time until the table was within 2 s of the sender, the
//                           rows inserted a second meanwhile, and the backlog over that time
//
// Each datagram is "<13>load <sequence number, 9 digits> " padded with letters to Size bytes.
// Exits 1 when not every message was counted in time.
#include "HttpPost.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using TClock = std::chrono::steady_clock;

double Since(TClock::time_point Start) {
    return std::chrono::duration<double>(TClock::now() - Start).count();
}

struct TMark {
    double T;
    long long N; // sent (or counted) by then
};

class TCounter {
public:
    TCounter(const std::string& Url, const std::string& Table)
        : FHttp(tessel::CreateHttpPost(
              {Url, {}, {}, std::chrono::milliseconds(300), std::chrono::milliseconds(5000)})),
          FSql("SELECT count() FROM " + Table) {}
    // -1 when the server did not answer.
    long long Count() {
        try {
            const tessel::THttpReply r = FHttp->Post({}, FSql);
            if (r.Status != 200) return -1;
            return std::atoll(r.Body.c_str());
        } catch (const tessel::EHttpError&) {
            return -1;
        }
    }

private:
    std::unique_ptr<tessel::THttpPost> FHttp;
    std::string FSql;
};

} // namespace

int main(int argc, char** argv) {
    if (argc != 8 && argc != 9) {
        std::fprintf(stderr, "usage: %s PORT URL TABLE COUNT RATE SIZE TIMEOUT [TIMELINE]\n",
                     argv[0]);
        return 2;
    }
    const int port = std::atoi(argv[1]);
    const std::string url = argv[2], table = argv[3];
    const long long count = std::atoll(argv[4]);
    const double rate = std::atof(argv[5]);
    const std::size_t size = static_cast<std::size_t>(std::atoi(argv[6]));
    const double timeout = std::atof(argv[7]);
    const char* timelineFile = argc == 9 ? argv[8] : nullptr;

    TCounter counter(url, table);
    const long long base = counter.Count();
    if (base < 0) {
        std::fprintf(stderr, "no answer from %s\n", url.c_str());
        return 1;
    }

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

    std::mutex mutex;
    std::vector<TMark> sends;  // after each batch
    std::vector<TMark> counts; // each poll
    std::atomic<bool> sending{true};
    const auto start = TClock::now();

    std::thread sender([&] {
        constexpr int kBatch = 64;
        std::vector<char> buffers(kBatch * size);
        mmsghdr headers[kBatch]{};
        iovec vectors[kBatch]{};
        long long sent = 0;
        while (sent < count) {
            const int n = static_cast<int>(std::min<long long>(kBatch, count - sent));
            for (int i = 0; i < n; ++i) {
                char* b = buffers.data() + i * size;
                std::memset(b, 'a' + static_cast<int>((sent + i) % 26), size);
                char head[32];
                const int len = std::snprintf(head, sizeof head, "<13>load %09lld ", sent + i);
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
                    std::exit(1);
                }
                done += r;
            }
            sent += n;
            {
                std::lock_guard lock(mutex);
                sends.push_back({Since(start), sent});
            }
            if (rate > 0)
                std::this_thread::sleep_until(
                    start + std::chrono::duration<double>(static_cast<double>(sent) / rate));
        }
        sending = false;
    });

    // Polls until every message is counted, or Timeout after the last send, or the count has
    // not moved for Timeout.
    double lastSend = 0, lastMove = 0;
    long long last = 0;
    for (;;) {
        const long long n = counter.Count();
        const double t = Since(start);
        const long long got = n < 0 ? -1 : n - base;
        {
            std::lock_guard lock(mutex);
            counts.push_back({t, got});
        }
        if (got > last) {
            last = got;
            lastMove = t;
        }
        if (sending) lastSend = t;
        if (!sending && got >= count) break;
        if (!sending && t - lastSend > timeout && t - lastMove > timeout) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    sender.join();
    ::close(fd);

    const double sendSecs = sends.empty() ? 0 : sends.back().T;
    std::printf("sent=%lld\nsend_s=%.3f\nsend_rate=%.0f\n", count, sendSecs,
                static_cast<double>(count) / sendSecs);
    // The first poll that saw the last row.
    double countedAt = 0;
    for (const TMark& c : counts)
        if (c.N >= last) {
            countedAt = c.T;
            break;
        }
    std::printf("counted=%lld\ncounted_s=%.3f\ne2e_rate=%.0f\n", last, countedAt,
                static_cast<double>(last) / countedAt);

    // Latency: message i was sent by the first batch mark with N > i, and counted by the first
    // poll with N > i; take each batch's last message (the latest sent of the batch).
    std::vector<double> latency;
    latency.reserve(sends.size());
    std::size_t p = 0;
    for (const TMark& s : sends) {
        while (p < counts.size() && counts[p].N < s.N)
            ++p;
        if (p == counts.size()) break;
        latency.push_back(counts[p].T - s.T);
    }
    if (!latency.empty()) {
        std::vector<double> sorted = latency;
        std::sort(sorted.begin(), sorted.end());
        const auto at = [&](double Q) {
            return sorted[std::min(sorted.size() - 1, static_cast<std::size_t>(
                                                          Q * static_cast<double>(sorted.size())))];
        };
        const double within =
            static_cast<double>(
                std::count_if(sorted.begin(), sorted.end(), [](double L) { return L <= 3.0; })) /
            static_cast<double>(sends.size());
        std::printf("lat_p50_s=%.3f\nlat_p99_s=%.3f\nlat_max_s=%.3f\nwithin_3s=%.4f\n", at(0.5),
                    at(0.99), sorted.back(), within);
    }

    // An outage: polls that failed between ones that answered.
    std::size_t down = counts.size(), up = counts.size();
    for (std::size_t i = 1; i < counts.size(); ++i) {
        if (counts[i].N < 0 && down == counts.size()) down = i;
        if (counts[i].N >= 0 && down != counts.size() && counts[i - 1].N < 0) up = i;
    }
    if (up < counts.size()) {
        const auto sentBy = [&](double T) {
            long long n = 0;
            for (const TMark& s : sends)
                if (s.T <= T) n = s.N;
            return n;
        };
        const TMark atUp = counts[up];
        const long long backlog = sentBy(atUp.T) - atUp.N;
        std::size_t grow = up;
        while (grow + 1 < counts.size() && counts[grow].N <= atUp.N)
            ++grow;
        // Caught up: the table within 2 s of the sender (1 s of batching plus a poll or two).
        const double slack = rate > 0 ? 2 * rate : 0;
        std::size_t caught = grow;
        while (caught + 1 < counts.size() &&
               static_cast<double>(counts[caught].N) <
                   static_cast<double>(sentBy(counts[caught].T)) - slack)
            ++caught;
        const double catchup = counts[caught].T - counts[grow - 1].T;
        std::printf("outage_s=%.3f\nbacklog=%lld\nretry_pause_s=%.3f\ncatchup_s=%.3f\n",
                    atUp.T - counts[down].T, backlog, counts[grow - 1].T - atUp.T, catchup);
        std::printf("catchup_insert_rate=%.0f\nbacklog_drain_rate=%.0f\n",
                    static_cast<double>(counts[caught].N - counts[grow - 1].N) / catchup,
                    static_cast<double>(backlog) / catchup);
    }

    if (timelineFile) {
        std::ofstream out(timelineFile);
        std::size_t s = 0;
        for (const TMark& c : counts) {
            while (s + 1 < sends.size() && sends[s + 1].T <= c.T)
                ++s;
            out << c.T << ' ' << (sends.empty() || sends[0].T > c.T ? 0 : sends[s].N) << ' ' << c.N
                << '\n';
        }
    }
    return last >= count ? 0 : 1;
}
