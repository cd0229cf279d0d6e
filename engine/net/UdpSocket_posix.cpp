#ifdef _WIN32
#error "UdpSocket_posix.cpp is for POSIX systems; Windows builds UdpSocket_win32.cpp"
#endif
#include "UdpSocket.h"

#include "EventLoop_posix.h"
#include "ListenSockets_posix.h"
#include "SystemError.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <linux/sock_diag.h>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace tessel {

using detail::RaiseBindError;
using detail::RaiseSocketError;
using detail::TEventLoop;
using detail::TFdGuard;
using detail::ThreadLoop;

namespace {

// Several waiting datagrams are fetched with one recvmmsg; each is still handed out alone.
constexpr int kBatch = 64;
constexpr std::size_t kSlotSize = 4096; // more than any datagram the callers accept
constexpr int kDefaultReceiveBuffer = 8 << 20;

// A non-blocking datagram socket of Local's family, bound to Local; an IPv6 one takes IPv6
// only, so the IPv4 socket on the same port keeps the IPv4 datagrams.
int OpenBound(const sockaddr* Local, socklen_t Len, const char* Protocol) {
    const int fd = ::socket(Local->sa_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) RaiseSocketError("socket", errno);
    TFdGuard guard;
    guard.Reset(fd);
    // A large receive queue carries bursts over while a line is being written.
    int wanted = kDefaultReceiveBuffer;
    if (const char* over = std::getenv("TESSEL_UDP_RCVBUF"); over && *over)
        wanted = std::atoi(over);
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &wanted, sizeof wanted) != 0)
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &wanted, sizeof wanted);
    if (Local->sa_family == AF_INET6) {
        const int only = 1;
        if (::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only) != 0)
            RaiseSocketError("setsockopt", errno);
    }
    if (::bind(fd, Local, Len) != 0) RaiseBindError(Protocol, Local, errno);
    return guard.Release();
}

// An IPv4 sender fills the sockaddr_in at the start.
union TSenderAddress {
    sockaddr_in V4;
    sockaddr_in6 V6;
};

// Indexes of the two sockets; the epoll events carry them beside the socket's id.
constexpr int kIPv4 = 0;
constexpr int kIPv6 = 1;

} // namespace

struct TUdpSocket::TImpl final : detail::TEventTarget {
    std::shared_ptr<TEventLoop> Loop;
    std::uint64_t Id;
    mutable std::recursive_mutex Mutex; // held while a notification runs, and by Close

    struct TEndpoint {
        int Fd = -1;
        // The kernel's drop counter of the socket is 32 bits and wraps; the total is kept in
        // QueueDrops.
        std::uint32_t LastDropCounter = 0;
    };
    TEndpoint Endpoints[2]; // kIPv4, kIPv6 (the IPv6 one only with "0.0.0.0")
    int Port = 0;
    std::string IPv6Unavailable;
    std::size_t MaxSize = 0;
    TDataAvailable OnData;

    // One batch of datagrams, fetched with one recvmmsg and handed out one by one.
    std::vector<char> Slots;
    mmsghdr Headers[kBatch]{};
    iovec Vectors[kBatch]{};
    TSenderAddress Senders[kBatch]{};

    std::uint64_t QueueDrops = 0; // under Mutex
    std::uint64_t Unread = 0;     // under Mutex
    std::atomic<std::uint64_t> Oversize{0};
    std::atomic<std::uint64_t> LargestOversize{0};

    explicit TImpl(std::shared_ptr<TEventLoop> L) : Loop(std::move(L)), Id(Loop->Add(this)) {}
    ~TImpl() {
        CloseLocked();
        Loop->Remove(Id);
    }

    bool Open() const noexcept { return Endpoints[kIPv4].Fd >= 0 || Endpoints[kIPv6].Fd >= 0; }

    void CloseLocked() noexcept {
        std::lock_guard lock(Mutex);
        for (TEndpoint& e : Endpoints) {
            if (e.Fd < 0) continue;
            ReadDropCounter(e); // the count stays readable after the close
            ::epoll_ctl(Loop->Fd(), EPOLL_CTL_DEL, e.Fd, nullptr);
            ::close(e.Fd);
            e.Fd = -1;
        }
        Port = 0;
    }

    int Fetch(int Fd) noexcept {
        for (int i = 0; i < kBatch; ++i) {
            msghdr& m = Headers[i].msg_hdr;
            m.msg_name = &Senders[i];
            m.msg_namelen = sizeof(TSenderAddress);
            m.msg_iov = &Vectors[i];
            m.msg_iovlen = 1;
            m.msg_control = nullptr;
            m.msg_controllen = 0;
            m.msg_flags = 0;
        }
        int n;
        do {
            // MSG_TRUNC: the length reported is the datagram's own, even past the slot.
            n = ::recvmmsg(Fd, Headers, kBatch, MSG_DONTWAIT | MSG_TRUNC, nullptr);
        } while (n < 0 && errno == EINTR);
        return n > 0 ? n : 0;
    }

    // Reads the socket's drop counter (the datagrams a full receive queue turned away) with
    // SO_MEMINFO: asked now and then, it costs the receive path nothing.
    void ReadDropCounter(TEndpoint& E) noexcept {
        std::uint32_t info[SK_MEMINFO_VARS]{};
        socklen_t len = sizeof info;
        if (E.Fd < 0 || ::getsockopt(E.Fd, SOL_SOCKET, SO_MEMINFO, info, &len) != 0 ||
            len <= SK_MEMINFO_DROPS * sizeof(std::uint32_t))
            return;
        QueueDrops += info[SK_MEMINFO_DROPS] - E.LastDropCounter;
        E.LastDropCounter = info[SK_MEMINFO_DROPS];
    }

    static TPeer SenderOf(const TSenderAddress& A) noexcept {
        if (A.V4.sin_family != AF_INET6) return {A.V4.sin_addr.s_addr, ntohs(A.V4.sin_port)};
        TPeer from{0, ntohs(A.V6.sin6_port), TAddressFamily::afIPv6};
        std::memcpy(from.Addr6.data(), &A.V6.sin6_addr, 16);
        return from;
    }

    void OnEvents(std::uint32_t Sub, std::uint32_t) override { Dispatch(static_cast<int>(Sub)); }

    // Whether a datagram of Len bytes is too long to hand out; then it is counted.
    bool CountedOversize(std::size_t Len) noexcept {
        if (Len <= MaxSize && Len <= kSlotSize) return false;
        Oversize.fetch_add(1, std::memory_order_relaxed);
        if (Len > LargestOversize.load(std::memory_order_relaxed))
            LargestOversize.store(Len, std::memory_order_relaxed);
        return true;
    }

    // Reads one batch from socket Index and hands out each datagram; under Mutex. Returns
    // whether the queue may hold more (a full batch was read and the socket is still open).
    bool HandOutBatch(int Index) {
        const int fd = Endpoints[Index].Fd;
        if (fd < 0) return false;
        const int count = Fetch(fd);
        for (int i = 0; i < count; ++i) {
            const std::size_t len = Headers[i].msg_len;
            if (len == 0 || CountedOversize(len)) continue;
            try {
                OnData(std::string_view(Slots.data() + i * kSlotSize, len), SenderOf(Senders[i]));
            } catch (...) {
                // An escaping handler error aborts the socket, as the notification layer of
                // the platform does: nothing more is received until the next Listen.
                CloseLocked();
                return false;
            }
            if (Endpoints[Index].Fd != fd) return false; // the handler closed it
        }
        return count == kBatch;
    }

    // Runs on the loop's thread when socket Index is readable: one notification per datagram.
    void Dispatch(int Index) {
        // Bounded, so the loop's thread gets back to its other work under a flood; the
        // level-triggered readiness brings it back here at once.
        for (int round = 0; round < 16; ++round) {
            std::lock_guard lock(Mutex);
            if (!HandOutBatch(Index)) return;
        }
    }

    // Under Mutex: hands out what is queued until Until, then counts what is left until
    // CountUntil.
    void Drain(std::chrono::steady_clock::time_point Until,
               std::chrono::steady_clock::time_point CountUntil) {
        bool more[2] = {true, true};
        while ((more[kIPv4] || more[kIPv6]) && std::chrono::steady_clock::now() < Until)
            for (int i : {kIPv4, kIPv6})
                if (more[i]) more[i] = HandOutBatch(i);
        for (int i : {kIPv4, kIPv6}) {
            while (more[i] && Endpoints[i].Fd >= 0 &&
                   std::chrono::steady_clock::now() < CountUntil) {
                const int count = Fetch(Endpoints[i].Fd);
                for (int k = 0; k < count; ++k) {
                    const std::size_t len = Headers[k].msg_len;
                    if (len != 0 && !CountedOversize(len)) ++Unread;
                }
                more[i] = count == kBatch;
            }
        }
    }
};

TUdpSocket::TUdpSocket() : FImpl(std::make_unique<TImpl>(ThreadLoop())) {}

TUdpSocket::~TUdpSocket() = default;

void TUdpSocket::Listen(const std::string& Addr, const std::string& Port, std::size_t MaxSize,
                        TDataAvailable OnData) {
    std::lock_guard lock(FImpl->Mutex);
    FImpl->CloseLocked();
    FImpl->IPv6Unavailable.clear();

    TFdGuard sockets[2];
    const int boundPort =
        detail::OpenListenSockets(Addr, Port, "UDP", OpenBound, sockets, &FImpl->IPv6Unavailable);

    for (int i : {kIPv4, kIPv6}) {
        if (sockets[i].Fd < 0) continue;
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = TEventLoop::Key(FImpl->Id, static_cast<std::uint32_t>(i));
        if (::epoll_ctl(FImpl->Loop->Fd(), EPOLL_CTL_ADD, sockets[i].Fd, &ev) != 0)
            RaiseSocketError("epoll_ctl", errno); // closing a socket takes it out of the set
    }
    if (FImpl->Slots.empty()) {
        FImpl->Slots.resize(kBatch * kSlotSize);
        for (int i = 0; i < kBatch; ++i)
            FImpl->Vectors[i] = {FImpl->Slots.data() + i * kSlotSize, kSlotSize};
    }
    FImpl->MaxSize = MaxSize;
    FImpl->QueueDrops = 0;
    FImpl->Unread = 0;
    FImpl->Oversize = 0;
    FImpl->LargestOversize = 0;
    FImpl->OnData = std::move(OnData);
    FImpl->Port = boundPort;
    for (int i : {kIPv4, kIPv6})
        FImpl->Endpoints[i] = {sockets[i].Release(), 0};
}

void TUdpSocket::Close() noexcept {
    FImpl->CloseLocked();
}

void TUdpSocket::DrainAndClose(std::chrono::milliseconds HandOutFor,
                               std::chrono::milliseconds CountFor) noexcept {
    std::lock_guard lock(FImpl->Mutex);
    const auto until = std::chrono::steady_clock::now() + HandOutFor;
    FImpl->Drain(until, until + CountFor);
    FImpl->CloseLocked();
}

bool TUdpSocket::Listening() const noexcept {
    std::lock_guard lock(FImpl->Mutex);
    return FImpl->Open();
}

bool TUdpSocket::ListeningIPv6() const noexcept {
    std::lock_guard lock(FImpl->Mutex);
    return FImpl->Endpoints[kIPv6].Fd >= 0;
}

std::string TUdpSocket::IPv6Unavailable() const {
    std::lock_guard lock(FImpl->Mutex);
    return FImpl->IPv6Unavailable;
}

int TUdpSocket::BoundPort() const noexcept {
    std::lock_guard lock(FImpl->Mutex);
    return FImpl->Port;
}

TUdpLosses TUdpSocket::Losses() const noexcept {
    std::lock_guard lock(FImpl->Mutex);
    for (auto& e : FImpl->Endpoints)
        FImpl->ReadDropCounter(e);
    return {FImpl->QueueDrops, FImpl->Oversize.load(), FImpl->LargestOversize.load(),
            FImpl->Unread};
}

void PumpMessages(std::chrono::milliseconds Timeout) {
    ThreadLoop()->Pump(static_cast<int>(Timeout.count()));
}

} // namespace tessel
