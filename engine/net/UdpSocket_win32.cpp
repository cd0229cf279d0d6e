#ifndef _WIN32
#error "UdpSocket_win32.cpp is for Windows; other systems build UdpSocket_posix.cpp"
#endif
#include <winsock2.h>
#include <ws2tcpip.h>

#include "ListenSockets_win32.h"
#include "UdpSocket.h"
#include "WinText.h"

#include <windows.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

namespace tessel {

using detail::RaiseBindError;
using detail::RaiseSocketError;
using detail::StartWinsock;
using detail::TSocketGuard;

namespace {

constexpr UINT WM_SOCKET_NOTIFY = WM_USER + 1;
constexpr int kDefaultReceiveBuffer = 8 << 20;
constexpr wchar_t kWindowClass[] = L"TesselUdpSocketWindow";

LRESULT CALLBACK SocketWindowProc(HWND Wnd, UINT Msg, WPARAM WParam, LPARAM LParam);

// The two sockets of a TUdpSocket.
constexpr int kIPv4 = 0;
constexpr int kIPv6 = 1;

// An IPv4 sender fills the sockaddr_in at the start.
union TSenderAddress {
    sockaddr_in V4;
    sockaddr_in6 V6;
};

TPeer SenderOf(const TSenderAddress& A) noexcept {
    if (A.V4.sin_family != AF_INET6) return {A.V4.sin_addr.s_addr, ntohs(A.V4.sin_port)};
    TPeer from{0, ntohs(A.V6.sin6_port), TAddressFamily::afIPv6};
    std::memcpy(from.Addr6.data(), &A.V6.sin6_addr, 16);
    return from;
}

// A datagram socket of Local's family, bound to Local; an IPv6 one takes IPv6 only, so the
// IPv4 socket on the same port keeps the IPv4 datagrams.
SOCKET OpenBound(const sockaddr* Local, int Len, const char* Protocol) {
    TSocketGuard guard;
    guard.Reset(socket(Local->sa_family, SOCK_DGRAM, IPPROTO_UDP));
    if (guard.Socket == INVALID_SOCKET) RaiseSocketError("socket", WSAGetLastError());
    int wanted = kDefaultReceiveBuffer;
    setsockopt(guard.Socket, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&wanted),
               sizeof wanted);
    if (Local->sa_family == AF_INET6) {
        const DWORD only = 1;
        if (setsockopt(guard.Socket, IPPROTO_IPV6, IPV6_V6ONLY,
                       reinterpret_cast<const char*>(&only), sizeof only) == SOCKET_ERROR)
            RaiseSocketError("setsockopt", WSAGetLastError());
    }
    if (bind(guard.Socket, Local, Len) == SOCKET_ERROR)
        RaiseBindError(Protocol, Local, WSAGetLastError());
    return guard.Release();
}

void RegisterWindowClass() {
    static const bool registered = [] {
        WNDCLASSW wc{};
        wc.lpfnWndProc = SocketWindowProc;
        wc.hInstance = GetModuleHandleW(nullptr);
        wc.lpszClassName = kWindowClass;
        return RegisterClassW(&wc) != 0;
    }();
    (void)registered;
}

} // namespace

struct TUdpSocket::TImpl {
    HWND Window = nullptr;
    mutable std::recursive_mutex Mutex; // held while a notification runs, and by Close
    SOCKET Sockets[2] = {INVALID_SOCKET, INVALID_SOCKET}; // kIPv4, kIPv6 (only with "0.0.0.0")
    int Port = 0;
    std::string IPv6Unavailable;
    std::size_t MaxSize = 0;
    TDataAvailable OnData;
    // Large enough for any UDP datagram, so an oversize one is counted with its length.
    std::vector<char> Buffer = std::vector<char>(65536);
    std::atomic<std::uint64_t> Oversize{0};
    std::atomic<std::uint64_t> LargestOversize{0};
    std::atomic<std::uint64_t> Unread{0};

    bool Open() const noexcept {
        return Sockets[kIPv4] != INVALID_SOCKET || Sockets[kIPv6] != INVALID_SOCKET;
    }

    void CloseLocked() noexcept {
        std::lock_guard lock(Mutex);
        for (SOCKET& s : Sockets) {
            if (s == INVALID_SOCKET) continue;
            closesocket(s); // also cancels the WSAAsyncSelect notifications
            s = INVALID_SOCKET;
        }
        Port = 0;
    }

    // Reads one datagram from From and, with HandOut, hands it to the owner; under Mutex.
    // False when nothing was waiting (or the socket failed).
    bool ReadOne(SOCKET From, bool HandOut) {
        TSenderAddress from{};
        int fromLen = sizeof from;
        const int n = recvfrom(From, Buffer.data(), static_cast<int>(Buffer.size()), 0,
                               reinterpret_cast<sockaddr*>(&from), &fromLen);
        if (n < 0) return WSAGetLastError() == WSAECONNRESET; // a port-unreachable report
        if (n == 0) return true;                              // an empty datagram
        const auto len = static_cast<std::size_t>(n);
        if (len > MaxSize) {
            Oversize.fetch_add(1, std::memory_order_relaxed);
            if (len > LargestOversize.load(std::memory_order_relaxed))
                LargestOversize.store(len, std::memory_order_relaxed);
            return true;
        }
        if (!HandOut) {
            ++Unread;
            return true;
        }
        try {
            OnData(std::string_view(Buffer.data(), len), SenderOf(from));
        } catch (...) {
            CloseLocked(); // an escaping handler error aborts the socket
            return false;
        }
        return true;
    }

    void Notify(SOCKET From) {
        std::lock_guard lock(Mutex);
        // A notification still queued for a socket closed in the meantime is stale.
        if (From == INVALID_SOCKET || (From != Sockets[kIPv4] && From != Sockets[kIPv6])) return;
        ReadOne(From, true);
    }

    // Under Mutex: hands out what is queued until Until, then counts what is left until
    // CountUntil. The sockets are non-blocking (WSAAsyncSelect makes them so).
    void Drain(std::chrono::steady_clock::time_point Until,
               std::chrono::steady_clock::time_point CountUntil) {
        bool more[2] = {true, true};
        for (const bool handOut : {true, false}) {
            const auto end = handOut ? Until : CountUntil;
            while ((more[kIPv4] || more[kIPv6]) && std::chrono::steady_clock::now() < end)
                for (int i : {kIPv4, kIPv6})
                    if (more[i])
                        more[i] = Sockets[i] != INVALID_SOCKET && ReadOne(Sockets[i], handOut) &&
                                  Sockets[i] != INVALID_SOCKET;
        }
    }
};

namespace {

LRESULT CALLBACK SocketWindowProc(HWND Wnd, UINT Msg, WPARAM WParam, LPARAM LParam) {
    if (Msg == WM_SOCKET_NOTIFY) {
        auto* impl = reinterpret_cast<TUdpSocket::TImpl*>(GetWindowLongPtrW(Wnd, GWLP_USERDATA));
        if (impl && WSAGETSELECTEVENT(LParam) == FD_READ) impl->Notify(static_cast<SOCKET>(WParam));
        return 0;
    }
    return DefWindowProcW(Wnd, Msg, WParam, LParam);
}

} // namespace

TUdpSocket::TUdpSocket() : FImpl(std::make_unique<TImpl>()) {
    StartWinsock();
    RegisterWindowClass();
    // A message-only window of the creating thread receives the notifications.
    FImpl->Window = CreateWindowExW(0, kWindowClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                    GetModuleHandleW(nullptr), nullptr);
    if (FImpl->Window)
        SetWindowLongPtrW(FImpl->Window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(FImpl.get()));
}

TUdpSocket::~TUdpSocket() {
    FImpl->CloseLocked();
    if (FImpl->Window) {
        SetWindowLongPtrW(FImpl->Window, GWLP_USERDATA, 0);
        DestroyWindow(FImpl->Window);
    }
}

void TUdpSocket::Listen(const std::string& Addr, const std::string& Port, std::size_t MaxSize,
                        TDataAvailable OnData) {
    std::lock_guard lock(FImpl->Mutex);
    FImpl->CloseLocked();
    FImpl->IPv6Unavailable.clear();
    if (!FImpl->Window) RaiseSocketError("CreateWindowExW", static_cast<int>(GetLastError()));

    TSocketGuard sockets[2];
    const int boundPort =
        detail::OpenListenSockets(Addr, Port, "UDP", OpenBound, sockets, &FImpl->IPv6Unavailable);

    for (int i : {kIPv4, kIPv6}) {
        if (sockets[i].Socket == INVALID_SOCKET) continue;
        if (WSAAsyncSelect(sockets[i].Socket, FImpl->Window, WM_SOCKET_NOTIFY, FD_READ) ==
            SOCKET_ERROR)
            RaiseSocketError("WSAAsyncSelect", WSAGetLastError());
    }
    FImpl->MaxSize = MaxSize;
    FImpl->Oversize = 0;
    FImpl->LargestOversize = 0;
    FImpl->Unread = 0;
    FImpl->OnData = std::move(OnData);
    FImpl->Port = boundPort;
    for (int i : {kIPv4, kIPv6})
        FImpl->Sockets[i] = sockets[i].Release();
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
    return FImpl->Sockets[kIPv6] != INVALID_SOCKET;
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
    // Winsock does not say how many datagrams a full queue turned away.
    return {0, FImpl->Oversize.load(), FImpl->LargestOversize.load(), FImpl->Unread.load()};
}

void PumpMessages(std::chrono::milliseconds Timeout) {
    MsgWaitForMultipleObjectsEx(0, nullptr, static_cast<DWORD>(Timeout.count()), QS_ALLINPUT,
                                MWMO_INPUTAVAILABLE);
    MSG msg;
    // Bounded, so a flood of notifications still lets the caller look at its condition.
    for (int n = 0; n < 4096 && PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE); ++n) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
}

} // namespace tessel
