/*
 * Implements TStreamSockets on Windows through a message-only window owned by the creating thread.
 * WSAAsyncSelect posts WM_STREAM_NOTIFY with the socket in WParam and the event in LParam, and
 * SetTimer posts WM_TIMER for the ticks. SocketsWindowProc finds the TImpl stored in the window's
 * user data and forwards to TStreamSocketEvents, so notifications run only while that thread pumps
 * its messages.
 */
#ifndef _WIN32
#error "StreamSockets_win32.cpp is for Windows; other systems build StreamSockets_posix.cpp"
#endif
// The stream listener's sockets on Windows: WSAAsyncSelect notifications and a timer on a
// message-only window of the creating thread, dispatched while that thread pumps its
// messages.
#include <winsock2.h>
#include <ws2tcpip.h>

#include "ListenSockets_win32.h"
#include "StreamSockets.h"

#include <windows.h>

#include <cstring>

namespace tessel::detail {

namespace {

constexpr UINT WM_STREAM_NOTIFY = WM_USER + 1;
// Sets the tick timer to WParam ms: a window's timer is set on the window's own thread.
constexpr UINT WM_SET_TICK = WM_USER + 2;
// Every SetTimer call uses this one id, so a later period replaces the running timer instead of
// adding a second one.
constexpr UINT_PTR kTickTimer = 1;
constexpr wchar_t kWindowClass[] = L"TesselStreamSocketsWindow";
constexpr int kIPv4 = 0;
constexpr int kIPv6 = 1;

LRESULT CALLBACK SocketsWindowProc(HWND Wnd, UINT Msg, WPARAM WParam, LPARAM LParam);

// Registered once per process, on the first construction, through a once-only static.
void RegisterWindowClass() {
    static const bool registered = [] {
        WNDCLASSW wc{};
        wc.lpfnWndProc = SocketsWindowProc;
        wc.hInstance = GetModuleHandleW(nullptr);
        wc.lpszClassName = kWindowClass;
        return RegisterClassW(&wc) != 0;
    }();
    (void)registered;
}

SOCKET OpenListening(const sockaddr* Local, int Len, const char* Protocol) {
    TSocketGuard guard;
    // WSAAsyncSelect in Listen makes the listening socket non-blocking, and sockets accepted from
    // it are non-blocking as well.
    guard.Reset(socket(Local->sa_family, SOCK_STREAM, IPPROTO_TCP));
    if (guard.Socket == INVALID_SOCKET) RaiseSocketError("socket", WSAGetLastError());
    // No other program may bind the port while the collector has it.
    const BOOL exclusive = TRUE;
    setsockopt(guard.Socket, SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
               reinterpret_cast<const char*>(&exclusive), sizeof exclusive);
    if (Local->sa_family == AF_INET6) {
        const DWORD only = 1;
        // IPV6_V6ONLY keeps the IPv6 socket off IPv4 traffic, so it can take the same port beside
        // the IPv4 socket on 0.0.0.0.
        if (setsockopt(guard.Socket, IPPROTO_IPV6, IPV6_V6ONLY,
                       reinterpret_cast<const char*>(&only), sizeof only) == SOCKET_ERROR)
            RaiseSocketError("setsockopt", WSAGetLastError());
    }
    if (bind(guard.Socket, Local, Len) == SOCKET_ERROR)
        RaiseBindError(Protocol, Local, WSAGetLastError());
    if (listen(guard.Socket, SOMAXCONN) == SOCKET_ERROR)
        RaiseSocketError("listen", WSAGetLastError());
    return guard.Release();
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

} // namespace

struct TStreamSockets::TImpl {
    TStreamSocketEvents& Events;
    HWND Window = nullptr;
    SOCKET Listeners[2] = {INVALID_SOCKET, INVALID_SOCKET};

    explicit TImpl(TStreamSocketEvents& E) : Events(E) {}

    void Notify(SOCKET S, int Event) {
        if (S == INVALID_SOCKET) return;
        switch (Event) {
        case FD_ACCEPT:
            // The message names the socket, not the family, so both listeners are compared. A
            // listener closed after the message was posted matches neither, and the message is
            // dropped.
            if (S == Listeners[kIPv4]) Events.OnAcceptable(kIPv4);
            if (S == Listeners[kIPv6]) Events.OnAcceptable(kIPv6);
            break;
        case FD_WRITE:
            Events.OnWritable(static_cast<TSocketHandle>(S));
            break;
        default: // FD_READ, and FD_CLOSE: what came before the end is read first
            Events.OnReadable(static_cast<TSocketHandle>(S));
            break;
        }
    }

    // The ticks go on after a Close (the window's thread alone may stop them) and find
    // nothing to do.
    void CloseAll() noexcept {
        for (SOCKET& s : Listeners) {
            if (s == INVALID_SOCKET) continue;
            closesocket(s);
            s = INVALID_SOCKET;
        }
    }
};

namespace {

LRESULT CALLBACK SocketsWindowProc(HWND Wnd, UINT Msg, WPARAM WParam, LPARAM LParam) {
    // The user data is null before the constructor stores the object and after the destructor
    // clears it. Messages arriving then only reach DefWindowProcW or do nothing.
    auto* impl = reinterpret_cast<TStreamSockets::TImpl*>(GetWindowLongPtrW(Wnd, GWLP_USERDATA));
    if (Msg == WM_STREAM_NOTIFY) {
        if (impl) impl->Notify(static_cast<SOCKET>(WParam), WSAGETSELECTEVENT(LParam));
        return 0;
    }
    if (Msg == WM_SET_TICK) {
        SetTimer(Wnd, kTickTimer, static_cast<UINT>(WParam), nullptr);
        return 0;
    }
    if (Msg == WM_TIMER && WParam == kTickTimer) {
        if (impl) impl->Events.OnTick();
        return 0;
    }
    return DefWindowProcW(Wnd, Msg, WParam, LParam);
}

} // namespace

TStreamSockets::TStreamSockets(TStreamSocketEvents& Events)
    : FImpl(std::make_unique<TImpl>(Events)) {
    StartWinsock();
    RegisterWindowClass();
    // HWND_MESSAGE makes a message-only window: it is never shown and receives only what is posted
    // or sent to it.
    FImpl->Window = CreateWindowExW(0, kWindowClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                    GetModuleHandleW(nullptr), nullptr);
    // If the window cannot be created, the object still exists, and Listen raises instead.
    if (FImpl->Window)
        SetWindowLongPtrW(FImpl->Window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(FImpl.get()));
}

TStreamSockets::~TStreamSockets() {
    // closesocket also cancels the listeners' WSAAsyncSelect notifications.
    FImpl->CloseAll();
    if (FImpl->Window) {
        // The user data is cleared first, so any message dispatched during or after DestroyWindow
        // finds no object.
        SetWindowLongPtrW(FImpl->Window, GWLP_USERDATA, 0);
        DestroyWindow(FImpl->Window);
    }
}

int TStreamSockets::Listen(const std::string& Addr, const std::string& Port, const char* Protocol,
                           std::chrono::milliseconds TickPeriod) {
    Close();
    if (!FImpl->Window) RaiseSocketError("CreateWindowExW", static_cast<int>(GetLastError()));
    TSocketGuard sockets[2];
    const int boundPort = OpenListenSockets(Addr, Port, Protocol, OpenListening, sockets, nullptr);
    for (int i : {kIPv4, kIPv6}) {
        if (sockets[i].Socket == INVALID_SOCKET) continue;
        // Listeners ask for FD_ACCEPT alone. A failure raises while the guards still own both
        // sockets, so both get closed.
        if (WSAAsyncSelect(sockets[i].Socket, FImpl->Window, WM_STREAM_NOTIFY, FD_ACCEPT) ==
            SOCKET_ERROR)
            RaiseSocketError("WSAAsyncSelect", WSAGetLastError());
    }
    // The period reaches SetTimer only when the thread next pumps its messages. A failed post
    // raises before the sockets leave their guards.
    if (!PostMessageW(FImpl->Window, WM_SET_TICK, static_cast<WPARAM>(TickPeriod.count()), 0))
        RaiseSocketError("PostMessageW", static_cast<int>(GetLastError()));
    for (int i : {kIPv4, kIPv6})
        FImpl->Listeners[i] = sockets[i].Release();
    return boundPort;
}

void TStreamSockets::Close() noexcept {
    FImpl->CloseAll();
}

bool TStreamSockets::Listening() const noexcept {
    return FImpl->Listeners[kIPv4] != INVALID_SOCKET || FImpl->Listeners[kIPv6] != INVALID_SOCKET;
}

bool TStreamSockets::ListeningIPv6() const noexcept {
    return FImpl->Listeners[kIPv6] != INVALID_SOCKET;
}

TAcceptResult TStreamSockets::Accept(int Which, TSocketHandle& S, TPeer& Peer) noexcept {
    const SOCKET listener = FImpl->Listeners[Which];
    if (listener == INVALID_SOCKET) return TAcceptResult::arNone;
    TPeerAddress peer{};
    int len = sizeof peer;
    const SOCKET s = accept(listener, reinterpret_cast<sockaddr*>(&peer), &len);
    // Each call makes a single accept. Any failure, including WSAEWOULDBLOCK when nothing waits,
    // reports arNone.
    if (s == INVALID_SOCKET) return TAcceptResult::arNone;
    S = static_cast<TSocketHandle>(s);
    Peer = PeerOf(peer);
    return TAcceptResult::arAccepted;
}

void TStreamSockets::Watch(TSocketHandle S, bool Writes) {
    // An accepted socket would take the listener's events until it gets its own.
    const long events = FD_READ | FD_CLOSE | (Writes ? FD_WRITE : 0);
    // This replaces the whole event set, so with Writes false, FD_WRITE is no longer reported.
    if (WSAAsyncSelect(static_cast<SOCKET>(S), FImpl->Window, WM_STREAM_NOTIFY, events) ==
        SOCKET_ERROR)
        RaiseSocketError("WSAAsyncSelect", WSAGetLastError());
}

long TStreamSockets::Receive(TSocketHandle S, char* Buffer, std::size_t Size) noexcept {
    const int n = recv(static_cast<SOCKET>(S), Buffer, static_cast<int>(Size), 0);
    // Any error other than WSAEWOULDBLOCK returns 0, which reads like the end of the stream.
    if (n == SOCKET_ERROR) return WSAGetLastError() == WSAEWOULDBLOCK ? WouldBlock : 0;
    return n;
}

long TStreamSockets::Send(TSocketHandle S, const char* Data, std::size_t Size) noexcept {
    const int n = send(static_cast<SOCKET>(S), Data, static_cast<int>(Size), 0);
    // Any error other than WSAEWOULDBLOCK returns 0, which is taken to mean the peer is gone.
    if (n == SOCKET_ERROR) return WSAGetLastError() == WSAEWOULDBLOCK ? WouldBlock : 0;
    return n;
}

void TStreamSockets::CloseSocket(TSocketHandle S) noexcept {
    closesocket(static_cast<SOCKET>(S)); // also cancels its notifications
}

} // namespace tessel::detail
