/*
 * Implements TStreamSockets on the calling thread's epoll loop. The object registers once with the
 * loop and tags each descriptor it adds with Key(Id, Number): 0 and 1 for the listening sockets, 2
 * for the tick timerfd, and an accepted socket's descriptor plus 3, so descriptor 7 is number 10.
 * OnEvents turns the number back into OnAcceptable, OnTick, OnWritable or OnReadable. An accepted
 * socket reports nothing until Watch adds it.
 */
#ifdef _WIN32
#error "StreamSockets_posix.cpp is for POSIX systems; Windows builds StreamSockets_win32.cpp"
#endif
// The stream listener's sockets on the thread's epoll loop; a timerfd gives the ticks.
#include "StreamSockets.h"

#include "EventLoop_posix.h"
#include "ListenSockets_posix.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

namespace tessel::detail {

namespace {

// The numbers of the loop's keys: the two listening sockets, the timer, then an accepted
// socket's descriptor plus kFirstSocket.
constexpr std::uint32_t kIPv4 = 0;
constexpr std::uint32_t kIPv6 = 1;
constexpr std::uint32_t kTimer = 2;
constexpr std::uint32_t kFirstSocket = 3;

// EPOLLRDHUP reports the peer's shutdown of its sending side as readable, so the end of the stream
// shows up through a read.
constexpr std::uint32_t kReadEvents = EPOLLIN | EPOLLRDHUP;

// The guard closes the descriptor if any step after socket() raises. Release hands it over only
// once it listens.
int OpenListening(const sockaddr* Local, socklen_t Len, const char* Protocol) {
    const int fd = ::socket(Local->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) RaiseSocketError("socket", errno);
    TFdGuard guard;
    guard.Reset(fd);
    // A restart binds again while connections of the last run wait out TIME_WAIT.
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // IPV6_V6ONLY keeps the IPv6 socket off IPv4 traffic, so it can bind the same port beside the
    // IPv4 socket on 0.0.0.0.
    if (Local->sa_family == AF_INET6 &&
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) != 0)
        RaiseSocketError("setsockopt", errno);
    if (::bind(fd, Local, Len) != 0) RaiseBindError(Protocol, Local, errno);
    if (::listen(fd, SOMAXCONN) != 0) RaiseSocketError("listen", errno);
    return guard.Release();
}

union TPeerAddress {
    sockaddr_in V4;
    sockaddr_in6 V6;
};

TPeer PeerOf(const TPeerAddress& A) noexcept {
    // Both members begin with the family field, so the family is read through V4. Anything other
    // than AF_INET6 is taken as IPv4.
    if (A.V4.sin_family != AF_INET6) return {A.V4.sin_addr.s_addr, ntohs(A.V4.sin_port)};
    TPeer from{0, ntohs(A.V6.sin6_port), TAddressFamily::afIPv6};
    std::memcpy(from.Addr6.data(), &A.V6.sin6_addr, 16);
    return from;
}

} // namespace

struct TStreamSockets::TImpl final : TEventTarget {
    TStreamSocketEvents& Events;
    std::shared_ptr<TEventLoop> Loop;
    std::uint64_t Id;
    int Listeners[2] = {-1, -1};
    int Timer = -1;
    int Spare = -1; // a descriptor kept for refusing a connection when none is left

    TImpl(TStreamSocketEvents& E, std::shared_ptr<TEventLoop> L)
        : Events(E), Loop(std::move(L)), Id(Loop->Add(this)) {}
    ~TImpl() {
        CloseAll();
        // After the removal, an event still queued for this object finds nothing in the loop's
        // table.
        Loop->Remove(Id);
    }

    void Add(int Fd, std::uint32_t Number, std::uint32_t Mask, int Op = EPOLL_CTL_ADD) {
        epoll_event ev{};
        ev.events = Mask;
        ev.data.u64 = TEventLoop::Key(Id, Number);
        if (::epoll_ctl(Loop->Fd(), Op, Fd, &ev) != 0) RaiseSocketError("epoll_ctl", errno);
    }

    void OnEvents(std::uint32_t Number, std::uint32_t Mask) override {
        if (Number == kIPv4 || Number == kIPv6) {
            Events.OnAcceptable(static_cast<int>(Number));
        } else if (Number == kTimer) {
            std::uint64_t expirations;
            // The timer is non-blocking, so the loop reads until the read fails. That clears the
            // expiration count, and level-triggered epoll stops reporting the timer. Several
            // missed periods still give a single OnTick.
            while (::read(Timer, &expirations, sizeof expirations) > 0) {
            }
            Events.OnTick();
        } else {
            const TSocketHandle socket = Number - kFirstSocket;
            if (Mask & EPOLLOUT) Events.OnWritable(socket);
            // Every bit other than EPOLLOUT counts as readable: input, peer shutdown, error and
            // hang-up. Errors therefore surface through a Receive.
            if (Mask & ~std::uint32_t{EPOLLOUT}) Events.OnReadable(socket);
        }
    }

    void CloseAll() noexcept {
        for (int* fd : {&Listeners[kIPv4], &Listeners[kIPv6], &Timer, &Spare}) {
            if (*fd < 0) continue;
            // The spare descriptor was never added to epoll. Accepted sockets are not touched
            // here.
            if (fd != &Spare) ::epoll_ctl(Loop->Fd(), EPOLL_CTL_DEL, *fd, nullptr);
            ::close(*fd);
            *fd = -1;
        }
    }
};

TStreamSockets::TStreamSockets(TStreamSocketEvents& Events)
    : FImpl(std::make_unique<TImpl>(Events, ThreadLoop())) {}

TStreamSockets::~TStreamSockets() = default;

int TStreamSockets::Listen(const std::string& Addr, const std::string& Port, const char* Protocol,
                           std::chrono::milliseconds TickPeriod) {
    Close();
    TFdGuard sockets[2];
    const int boundPort = OpenListenSockets(Addr, Port, Protocol, OpenListening, sockets, nullptr);

    TFdGuard timer;
    timer.Reset(::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC));
    if (timer.Fd < 0) RaiseSocketError("timerfd_create", errno);
    itimerspec spec{};
    // A TickPeriod of 1500 ms gives 1 s and 500,000,000 ns, and the first tick comes one period
    // after Listen. A period of 0 leaves it_value zero, which leaves the timer disarmed.
    spec.it_interval.tv_sec = static_cast<time_t>(TickPeriod.count() / 1000);
    spec.it_interval.tv_nsec = static_cast<long>(TickPeriod.count() % 1000 * 1'000'000);
    spec.it_value = spec.it_interval;
    if (::timerfd_settime(timer.Fd, 0, &spec, nullptr) != 0)
        RaiseSocketError("timerfd_settime", errno);

    // If a registration fails, the registrations already made are removed, and the guards close
    // all three descriptors as the exception leaves.
    try {
        for (std::uint32_t i : {kIPv4, kIPv6})
            if (sockets[i].Fd >= 0) FImpl->Add(sockets[i].Fd, i, EPOLLIN);
        FImpl->Add(timer.Fd, kTimer, EPOLLIN);
    } catch (...) {
        for (int fd : {sockets[0].Fd, sockets[1].Fd, timer.Fd})
            if (fd >= 0) ::epoll_ctl(FImpl->Loop->Fd(), EPOLL_CTL_DEL, fd, nullptr);
        throw;
    }
    for (std::uint32_t i : {kIPv4, kIPv6})
        FImpl->Listeners[i] = sockets[i].Release();
    FImpl->Timer = timer.Release();
    // If this open fails, Spare stays -1, and Accept can then no longer refuse a connection when
    // descriptors run out.
    FImpl->Spare = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    return boundPort;
}

void TStreamSockets::Close() noexcept {
    FImpl->CloseAll();
}

bool TStreamSockets::Listening() const noexcept {
    return FImpl->Listeners[kIPv4] >= 0 || FImpl->Listeners[kIPv6] >= 0;
}

bool TStreamSockets::ListeningIPv6() const noexcept {
    return FImpl->Listeners[kIPv6] >= 0;
}

TAcceptResult TStreamSockets::Accept(int Which, TSocketHandle& S, TPeer& Peer) noexcept {
    const int listener = FImpl->Listeners[Which];
    if (listener < 0) return TAcceptResult::arNone;
    for (;;) {
        TPeerAddress peer{};
        socklen_t len = sizeof peer;
        const int fd = ::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &len,
                                 SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd >= 0) {
            S = static_cast<TSocketHandle>(fd);
            Peer = PeerOf(peer);
            return TAcceptResult::arAccepted;
        }
        // EINTR and ECONNABORTED (a connection reset while it waited) leave the next waiting
        // connection to be taken.
        if (errno == EINTR || errno == ECONNABORTED) continue;
        // Any other error, or running out of descriptors with no spare, reports that nothing is
        // waiting.
        if ((errno != EMFILE && errno != ENFILE) || FImpl->Spare < 0) return TAcceptResult::arNone;
        // Out of descriptors: the one kept in reserve takes the waiting connection, which is
        // closed at once. Otherwise the listening socket would stay ready, and the loop spin,
        // until some descriptor is closed. The reserve is taken again for the next time.
        ::close(FImpl->Spare);
        const int refused = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (refused >= 0) ::close(refused);
        FImpl->Spare = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        return refused >= 0 ? TAcceptResult::arNoDescriptor : TAcceptResult::arNone;
    }
}

void TStreamSockets::Watch(TSocketHandle S, bool Writes) {
    const int fd = static_cast<int>(S);
    epoll_event ev{};
    ev.events = Writes ? kReadEvents | EPOLLOUT : kReadEvents;
    ev.data.u64 = TEventLoop::Key(FImpl->Id, static_cast<std::uint32_t>(fd) + kFirstSocket);
    // The first time a socket is watched, MOD fails with ENOENT and ADD registers it. Later calls
    // change the mask in place.
    if (::epoll_ctl(FImpl->Loop->Fd(), EPOLL_CTL_MOD, fd, &ev) == 0) return;
    if (errno != ENOENT || ::epoll_ctl(FImpl->Loop->Fd(), EPOLL_CTL_ADD, fd, &ev) != 0)
        RaiseSocketError("epoll_ctl", errno);
}

long TStreamSockets::Receive(TSocketHandle S, char* Buffer, std::size_t Size) noexcept {
    ssize_t n;
    do {
        n = ::recv(static_cast<int>(S), Buffer, Size, MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    // Any error other than would-block returns 0, the same as the end of the stream.
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? WouldBlock : 0;
    return static_cast<long>(n);
}

long TStreamSockets::Send(TSocketHandle S, const char* Data, std::size_t Size) noexcept {
    ssize_t n;
    do {
        // MSG_NOSIGNAL makes a send to a closed peer fail with EPIPE instead of raising SIGPIPE,
        // and the method then returns 0.
        n = ::send(static_cast<int>(S), Data, Size, MSG_DONTWAIT | MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? WouldBlock : 0;
    return static_cast<long>(n);
}

void TStreamSockets::CloseSocket(TSocketHandle S) noexcept {
    ::epoll_ctl(FImpl->Loop->Fd(), EPOLL_CTL_DEL, static_cast<int>(S), nullptr);
    ::close(static_cast<int>(S));
}

} // namespace tessel::detail
