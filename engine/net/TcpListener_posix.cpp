#ifdef _WIN32
#error "TcpListener_posix.cpp is for POSIX systems; Windows builds TcpListener_win32.cpp"
#endif
#include "TcpListener.h"

#include "EventLoop_posix.h"
#include "ListenSockets_posix.h"
#include "StreamTransport.h"
#include "SystemError.h"
#include "TcpFraming.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace tessel {

using detail::RaiseSocketError;
using detail::TEventLoop;
using detail::TFdGuard;

namespace {

// The numbers of the descriptors in the loop: the two listening sockets, the idle timer, then
// one per connection.
constexpr std::uint32_t kIPv4 = 0;
constexpr std::uint32_t kIPv6 = 1;
constexpr std::uint32_t kTimer = 2;
constexpr std::uint32_t kFirstConnection = 3;

constexpr std::size_t kReadSize = 64 * 1024;
// Reads per notification, so a busy sender leaves the thread to the others in between; the
// level-triggered readiness brings it back.
constexpr int kReadsPerEvent = 4;
// Reads per connection when Close takes what has arrived: the sender may still be sending.
constexpr int kReadsAtClose = 256;

int OpenListening(const sockaddr* Local, socklen_t Len) {
    const int fd = ::socket(Local->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) RaiseSocketError("socket", errno);
    TFdGuard guard;
    guard.Reset(fd);
    // A restart binds again while connections of the last run wait out TIME_WAIT.
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (Local->sa_family == AF_INET6 &&
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) != 0)
        RaiseSocketError("setsockopt", errno);
    if (::bind(fd, Local, Len) != 0) RaiseSocketError("bind", errno);
    if (::listen(fd, SOMAXCONN) != 0) RaiseSocketError("listen", errno);
    return guard.Release();
}

std::string Seconds(std::chrono::milliseconds Time) {
    const auto ms = Time.count();
    return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

union TPeerAddress {
    sockaddr_in V4;
    sockaddr_in6 V6;
};

TPeer PeerOf(const TPeerAddress& A) noexcept {
    if (A.V4.sin_family != AF_INET6) return {A.V4.sin_addr.s_addr, ntohs(A.V4.sin_port)};
    TPeer from{0, ntohs(A.V6.sin6_port), TAddressFamily::afIPv6};
    std::memcpy(from.Addr6.data(), &A.V6.sin6_addr, 16);
    return from;
}

struct TConnection {
    int Fd;
    TPeer Peer;
    TTcpFramer Framer;
    // The last bytes for the framer; before a TLS handshake has finished, the accept.
    std::chrono::steady_clock::time_point LastData;
    std::unique_ptr<TStreamTransport> Transport;
    bool WatchingWrites = false;
};

constexpr std::uint32_t kReadEvents = EPOLLIN | EPOLLRDHUP;

} // namespace

struct TTcpListener::TImpl final : detail::TEventTarget {
    std::shared_ptr<TEventLoop> Loop;
    std::uint64_t Id;
    mutable std::recursive_mutex Mutex; // held while a notification runs, and by Close

    int Listeners[2] = {-1, -1};
    int Timer = -1;
    int Spare = -1; // a descriptor kept for RefuseWithSpare
    int Port = 0;
    TTcpLimits Limits;
    TOnMessage OnMessage;
    std::map<std::uint32_t, std::unique_ptr<TConnection>> Connections;
    std::uint32_t NextNumber = kFirstConnection;
    TTcpLosses Losses;
    std::vector<char> Buffer;
    std::vector<char> Scratch;
    std::unique_ptr<TTransportFactory> Transports;
    bool Tls = false;

    explicit TImpl(std::shared_ptr<TEventLoop> L) : Loop(std::move(L)), Id(Loop->Add(this)) {}
    ~TImpl() {
        CloseLocked();
        Loop->Remove(Id);
    }

    bool Open() const noexcept { return Listeners[kIPv4] >= 0 || Listeners[kIPv6] >= 0; }

    void Watch(int Fd, std::uint32_t Number, std::uint32_t Events, int Op = EPOLL_CTL_ADD) {
        epoll_event ev{};
        ev.events = Events;
        ev.data.u64 = TEventLoop::Key(Id, Number);
        if (::epoll_ctl(Loop->Fd(), Op, Fd, &ev) != 0) RaiseSocketError("epoll_ctl", errno);
    }

    // Writability is watched only while the TLS layer has bytes to send.
    void WatchWrites(std::uint32_t Number, TConnection& C) {
        const bool wanted = !C.Transport->Outgoing().empty();
        if (wanted == C.WatchingWrites) return;
        Watch(C.Fd, Number, wanted ? kReadEvents | EPOLLOUT : kReadEvents, EPOLL_CTL_MOD);
        C.WatchingWrites = wanted;
    }

    void CountTlsFailure(const TConnection& C, const std::string& Reason) {
        ++Losses.TlsFailed;
        Losses.LastTlsFailure =
            SenderAddressText(C.Peer) + " port " + std::to_string(C.Peer.Port) + ": " + Reason;
    }

    void Drop(std::map<std::uint32_t, std::unique_ptr<TConnection>>::iterator It) noexcept {
        ::epoll_ctl(Loop->Fd(), EPOLL_CTL_DEL, It->second->Fd, nullptr);
        ::close(It->second->Fd);
        Connections.erase(It);
    }

    // The framer's messages go to the owner; cut ones are counted.
    auto Deliverer(const TPeer& Peer) {
        return [this, Peer](std::string_view Message, std::size_t Length) {
            if (Length > Message.size()) {
                ++Losses.Cut;
                Losses.LargestCut = std::max<std::uint64_t>(Losses.LargestCut, Length);
            }
            OnMessage(Message, Length, Peer);
        };
    }

    // Hands out the messages of Bytes; false when the frame broke (counted).
    bool Take(TConnection& C, std::string_view Bytes) {
        if (C.Framer.Feed(Bytes, Deliverer(C.Peer))) return true;
        ++Losses.BadFrames;
        Losses.LastBadFrame = SenderAddressText(C.Peer) + " port " + std::to_string(C.Peer.Port) +
                              ": " + C.Framer.Error();
        return false;
    }

    // The sender has finished: the last line, if it lacks only its trailer, is a message.
    void Finish(TConnection& C) {
        if (!C.Framer.Finish(Deliverer(C.Peer))) ++Losses.Incomplete;
    }

    enum class TRead { rMore, rWaiting, rClosed };

    // One read of connection C: rClosed when it has been closed (end, error or bad frame).
    TRead ReadOnce(std::uint32_t Number) {
        auto it = Connections.find(Number);
        if (it == Connections.end()) return TRead::rClosed;
        TConnection& c = *it->second;
        const bool established = c.Transport->Established();
        ssize_t n;
        do {
            n = ::recv(c.Fd, Buffer.data(), Buffer.size(), MSG_DONTWAIT);
        } while (n < 0 && errno == EINTR);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return TRead::rWaiting;
        TTransportResult state = TTransportResult::trEnd; // the end of the stream, or a reset
        if (n > 0)
            state =
                c.Transport->Receive(std::span<char>(Buffer.data(), static_cast<std::size_t>(n)),
                                     Scratch, [&](std::string_view Bytes) {
                                         c.LastData = std::chrono::steady_clock::now();
                                         return Take(c, Bytes);
                                     });
        if (!established && c.Transport->Established())
            c.LastData = std::chrono::steady_clock::now();
        SendOutgoing(c);
        switch (state) {
        case TTransportResult::trOk:
            WatchWrites(Number, c);
            return TRead::rMore;
        case TTransportResult::trEnd:
            // The end of the stream, or a reset: what came whole is kept.
            if (c.Transport->Established())
                Finish(c);
            else
                CountTlsFailure(c, "the connection ended during the handshake");
            break;
        case TTransportResult::trFailed:
            if (c.Framer.InFrame()) ++Losses.Incomplete;
            CountTlsFailure(c, c.Transport->Error());
            break;
        case TTransportResult::trStopped: // a bad frame, counted
            break;
        }
        Drop(Connections.find(Number));
        return TRead::rClosed;
    }

    // Sends what the transport has for the peer, without waiting.
    void SendOutgoing(TConnection& C) noexcept {
        for (std::string_view out = C.Transport->Outgoing(); !out.empty();
             out = C.Transport->Outgoing()) {
            const ssize_t n = ::send(C.Fd, out.data(), out.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
            // The peer is gone: its end of stream or reset shows in the next read.
            C.Transport->Sent(n > 0 ? static_cast<std::size_t>(n) : out.size());
        }
    }

    // Out of descriptors: the one kept in reserve takes the waiting connection, which is closed
    // at once and counted. Otherwise the listening socket would stay ready, and the loop spin,
    // until some descriptor is closed.
    bool RefuseWithSpare(std::uint32_t Index) {
        if (Spare < 0) return false;
        ::close(Spare);
        const int fd = ::accept4(Listeners[Index], nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
            ::close(fd);
            ++Losses.NoDescriptor;
        }
        Spare = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        return fd >= 0;
    }

    void Accept(std::uint32_t Index) {
        for (int i = 0; i < 64; ++i) {
            TPeerAddress peer{};
            socklen_t len = sizeof peer;
            const int fd = ::accept4(Listeners[Index], reinterpret_cast<sockaddr*>(&peer), &len,
                                     SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) {
                if (errno == EINTR || errno == ECONNABORTED) continue;
                if ((errno == EMFILE || errno == ENFILE) && RefuseWithSpare(Index)) continue;
                return; // nothing more waiting
            }
            if (Connections.size() >= Limits.MaxConnections) {
                ::close(fd);
                ++Losses.Refused;
                continue;
            }
            while (NextNumber < kFirstConnection || Connections.count(NextNumber) != 0)
                ++NextNumber;
            const std::uint32_t number = NextNumber++;
            std::unique_ptr<TConnection> c;
            try {
                c = std::make_unique<TConnection>(TConnection{
                    fd, PeerOf(peer), TTcpFramer(Limits.MaxMessage, Limits.MaxOctetCount),
                    std::chrono::steady_clock::now(), Transports->Open()});
                Watch(fd, number, kReadEvents);
            } catch (const Exception&) {
                ::close(fd);
                continue;
            }
            Connections.emplace(number, std::move(c));
        }
    }

    void CloseIdle() {
        std::uint64_t expirations;
        while (::read(Timer, &expirations, sizeof expirations) > 0) {
        }
        const auto now = std::chrono::steady_clock::now();
        for (auto it = Connections.begin(); it != Connections.end();) {
            auto next = std::next(it);
            const TConnection& c = *it->second;
            if (!c.Transport->Established()) {
                if (now - c.LastData >= Limits.HandshakeTimeout) {
                    CountTlsFailure(c, "no handshake within " + Seconds(Limits.HandshakeTimeout));
                    Drop(it);
                }
            } else if (now - c.LastData >= Limits.IdleTimeout) {
                if (c.Framer.InFrame()) ++Losses.Incomplete;
                ++Losses.IdleClosed;
                Drop(it);
            }
            it = next;
        }
    }

    void OnEvents(std::uint32_t Number, std::uint32_t Events) override {
        std::lock_guard lock(Mutex);
        if (!Open()) return;
        try {
            if (Number == kIPv4 || Number == kIPv6) {
                Accept(Number);
            } else if (Number == kTimer) {
                CloseIdle();
            } else {
                if (Events & EPOLLOUT) {
                    const auto it = Connections.find(Number);
                    if (it != Connections.end()) {
                        SendOutgoing(*it->second);
                        WatchWrites(Number, *it->second);
                    }
                }
                if (Events & ~std::uint32_t{EPOLLOUT})
                    for (int i = 0; i < kReadsPerEvent; ++i)
                        if (ReadOnce(Number) != TRead::rMore) break;
            }
        } catch (...) {
            // An escaping handler error stops the listener, as it stops a UDP socket.
            CloseNow();
        }
    }

    // Closes everything without reading further.
    void CloseNow() noexcept {
        while (!Connections.empty()) {
            if (Connections.begin()->second->Framer.InFrame()) ++Losses.Incomplete;
            Drop(Connections.begin());
        }
        for (int* fd : {&Listeners[kIPv4], &Listeners[kIPv6], &Timer}) {
            if (*fd < 0) continue;
            ::epoll_ctl(Loop->Fd(), EPOLL_CTL_DEL, *fd, nullptr);
            ::close(*fd);
            *fd = -1;
        }
        if (Spare >= 0) ::close(Spare);
        Spare = -1;
        Transports.reset();
        Tls = false;
        Port = 0;
    }

    // Takes what has arrived on every connection, then closes everything.
    void CloseLocked() noexcept {
        std::lock_guard lock(Mutex);
        try {
            std::vector<std::uint32_t> numbers;
            for (const auto& [number, c] : Connections)
                numbers.push_back(number);
            for (std::uint32_t number : numbers)
                for (int i = 0; i < kReadsAtClose; ++i)
                    if (ReadOnce(number) != TRead::rMore) break;
        } catch (...) {
            // The handler failed: what is left is closed unread.
        }
        CloseNow();
    }
};

TTcpListener::TTcpListener() : FImpl(std::make_unique<TImpl>(detail::ThreadLoop())) {}

TTcpListener::~TTcpListener() = default;

void TTcpListener::Listen(const std::string& Addr, const std::string& Port,
                          const TTcpLimits& Limits, TOnMessage OnMessage, const TTlsSettings& Tls) {
    std::lock_guard lock(FImpl->Mutex);
    FImpl->CloseLocked();

    // The certificate and key are loaded before anything listens.
    std::unique_ptr<TTransportFactory> transports =
        Tls.Enabled() ? TlsTransports(Tls) : PlainTransports();

    TFdGuard sockets[2];
    const int boundPort = detail::OpenListenSockets(Addr, Port, OpenListening, sockets, nullptr);

    // The idle (and handshake) check runs a few times per timeout, at most once a second.
    TFdGuard timer;
    timer.Reset(::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC));
    if (timer.Fd < 0) RaiseSocketError("timerfd_create", errno);
    const auto shortest =
        Tls.Enabled() ? std::min(Limits.IdleTimeout, Limits.HandshakeTimeout) : Limits.IdleTimeout;
    const auto period = std::clamp<std::chrono::milliseconds>(
        shortest / 4, std::chrono::milliseconds(10), std::chrono::seconds(1));
    itimerspec spec{};
    spec.it_interval.tv_sec = static_cast<time_t>(period.count() / 1000);
    spec.it_interval.tv_nsec = static_cast<long>(period.count() % 1000 * 1'000'000);
    spec.it_value = spec.it_interval;
    if (::timerfd_settime(timer.Fd, 0, &spec, nullptr) != 0)
        RaiseSocketError("timerfd_settime", errno);

    for (std::uint32_t i : {kIPv4, kIPv6})
        if (sockets[i].Fd >= 0) FImpl->Watch(sockets[i].Fd, i, EPOLLIN);
    FImpl->Watch(timer.Fd, kTimer, EPOLLIN);

    FImpl->Buffer.resize(kReadSize);
    FImpl->Scratch.resize(TStreamTransport::ScratchSize);
    FImpl->Limits = Limits;
    FImpl->OnMessage = std::move(OnMessage);
    FImpl->Losses = {};
    FImpl->Transports = std::move(transports);
    FImpl->Tls = Tls.Enabled();
    FImpl->Port = boundPort;
    for (std::uint32_t i : {kIPv4, kIPv6})
        FImpl->Listeners[i] = sockets[i].Release();
    FImpl->Timer = timer.Release();
    FImpl->Spare = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

void TTcpListener::Close() noexcept {
    FImpl->CloseLocked();
}

bool TTcpListener::Listening() const noexcept {
    std::lock_guard lock(FImpl->Mutex);
    return FImpl->Open();
}

bool TTcpListener::ListeningIPv6() const noexcept {
    std::lock_guard lock(FImpl->Mutex);
    return FImpl->Listeners[kIPv6] >= 0;
}

int TTcpListener::BoundPort() const noexcept {
    std::lock_guard lock(FImpl->Mutex);
    return FImpl->Port;
}

std::size_t TTcpListener::Connections() const noexcept {
    std::lock_guard lock(FImpl->Mutex);
    return FImpl->Connections.size();
}

TTcpLosses TTcpListener::Losses() const {
    std::lock_guard lock(FImpl->Mutex);
    return FImpl->Losses;
}

} // namespace tessel
