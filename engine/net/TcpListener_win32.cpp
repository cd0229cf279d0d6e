/*
 * Accepts syslog TCP connections on Windows through WSAAsyncSelect: socket events arrive as
 * WM_TCP_NOTIFY messages at a message-only window of the constructing thread, whose procedure
 * finds TImpl through the window's user data and calls Notify, while a one-second WM_TIMER calls
 * Tick. Notify either accepts on a listening socket or reads a connection, whose bytes go through
 * its own TTcpFramer and Deliverer to OnMessage. Connections are keyed by their SOCKET handle. A
 * recursive mutex serialises notifications with Listen, Close and the query methods.
 */
#ifndef _WIN32
#error "TcpListener_win32.cpp is for Windows; other systems build TcpListener_posix.cpp"
#endif
#include <winsock2.h>
#include <ws2tcpip.h>

#include "ListenSockets_win32.h"
#include "TcpFraming.h"
#include "TcpListener.h"
#include "WinText.h"

#include <windows.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

namespace tessel {

using detail::RaiseSocketError;
using detail::StartWinsock;
using detail::TSocketGuard;

namespace {

// A private message number: WParam carries the socket, and LParam the event, which
// WSAGETSELECTEVENT extracts.
constexpr UINT WM_TCP_NOTIFY = WM_USER + 1;
constexpr UINT_PTR kIdleTimer = 1;
// The idle check, on the window's own timer (set once, on the creating thread).
constexpr UINT kIdleCheckMs = 1000;
constexpr wchar_t kWindowClass[] = L"TesselTcpListenerWindow";
constexpr std::size_t kReadSize = 64 * 1024;
// With 64 KiB reads, one notification takes at most 256 KiB from a connection. Winsock posts
// FD_READ again after a recv while data remains, so the rest is read on a later turn.
constexpr int kReadsPerEvent = 4;
// At close, a connection yields at most 256 × 64 KiB = 16 MiB before it is closed.
constexpr int kReadsAtClose = 256;
constexpr int kIPv4 = 0;
constexpr int kIPv6 = 1;

LRESULT CALLBACK ListenerWindowProc(HWND Wnd, UINT Msg, WPARAM WParam, LPARAM LParam);

void RegisterWindowClass() {
    // The function-local static runs the registration once per process. A failed registration is
    // not retried, so CreateWindowExW fails and Listen reports it.
    static const bool registered = [] {
        WNDCLASSW wc{};
        wc.lpfnWndProc = ListenerWindowProc;
        wc.hInstance = GetModuleHandleW(nullptr);
        wc.lpszClassName = kWindowClass;
        return RegisterClassW(&wc) != 0;
    }();
    (void)registered;
}

SOCKET OpenListening(const sockaddr* Local, int Len) {
    TSocketGuard guard;
    guard.Reset(socket(Local->sa_family, SOCK_STREAM, IPPROTO_TCP));
    if (guard.Socket == INVALID_SOCKET) RaiseSocketError("socket", WSAGetLastError());
    // No other program may bind the port while the collector has it.
    const BOOL exclusive = TRUE;
    setsockopt(guard.Socket, SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
               reinterpret_cast<const char*>(&exclusive), sizeof exclusive);
    // IPv6-only, so that an IPv4 socket can bind the same port alongside it.
    if (Local->sa_family == AF_INET6) {
        const DWORD only = 1;
        if (setsockopt(guard.Socket, IPPROTO_IPV6, IPV6_V6ONLY,
                       reinterpret_cast<const char*>(&only), sizeof only) == SOCKET_ERROR)
            RaiseSocketError("setsockopt", WSAGetLastError());
    }
    if (bind(guard.Socket, Local, Len) == SOCKET_ERROR) RaiseSocketError("bind", WSAGetLastError());
    if (listen(guard.Socket, SOMAXCONN) == SOCKET_ERROR)
        RaiseSocketError("listen", WSAGetLastError());
    return guard.Release();
}

union TPeerAddress {
    sockaddr_in V4;
    sockaddr_in6 V6;
};

TPeer PeerOf(const TPeerAddress& A) noexcept {
    // The family field lies at the same offset in both structs, so reading it through V4 also
    // works for an IPv6 address. Ports become host order; the IPv4 address stays in network order.
    if (A.V4.sin_family != AF_INET6) return {A.V4.sin_addr.s_addr, ntohs(A.V4.sin_port)};
    TPeer from{0, ntohs(A.V6.sin6_port), TAddressFamily::afIPv6};
    std::memcpy(from.Addr6.data(), &A.V6.sin6_addr, 16);
    return from;
}

// Holds no handle: the socket is the map key in TImpl::Connections.
struct TConnection {
    TPeer Peer;
    TTcpFramer Framer;
    std::chrono::steady_clock::time_point LastData;
};

} // namespace

struct TTcpListener::TImpl {
    HWND Window = nullptr;
    mutable std::recursive_mutex Mutex; // held while a notification runs, and by Close
    SOCKET Listeners[2] = {INVALID_SOCKET, INVALID_SOCKET};
    int Port = 0;
    TTcpLimits Limits;
    TOnMessage OnMessage;
    // A notification still queued for a socket closed in the meantime finds nothing, or a
    // new connection that got the same handle: then its read finds nothing to read.
    std::map<SOCKET, std::unique_ptr<TConnection>> Connections;
    TTcpLosses Losses;
    // Shared by every read, which the mutex serialises.
    std::vector<char> Buffer = std::vector<char>(kReadSize);

    bool Open() const noexcept {
        return Listeners[kIPv4] != INVALID_SOCKET || Listeners[kIPv6] != INVALID_SOCKET;
    }

    void Drop(std::map<SOCKET, std::unique_ptr<TConnection>>::iterator It) noexcept {
        closesocket(It->first); // also cancels its notifications
        Connections.erase(It);
    }

    auto Deliverer(const TPeer& Peer) {
        return [this, Peer](std::string_view Message, std::size_t Length) {
            if (Length > Message.size()) {
                ++Losses.Cut;
                Losses.LargestCut = std::max<std::uint64_t>(Losses.LargestCut, Length);
            }
            OnMessage(Message, Length, Peer);
        };
    }

    // On a rejected frame, counts it and records "<address> port <n>: <reason>"; the caller then
    // drops the connection.
    bool Take(TConnection& C, std::string_view Bytes) {
        if (C.Framer.Feed(Bytes, Deliverer(C.Peer))) return true;
        ++Losses.BadFrames;
        Losses.LastBadFrame = SenderAddressText(C.Peer) + " port " + std::to_string(C.Peer.Port) +
                              ": " + C.Framer.Error();
        return false;
    }

    enum class TRead { rMore, rWaiting, rClosed };

    // Returns rMore after framing some bytes, and rWaiting when nothing is waiting. Any other
    // result, whether an orderly end (n == 0) or an error, goes through Framer.Finish and closes
    // the connection. Finish decides whether a last unterminated line is still delivered.
    TRead ReadOnce(SOCKET S) {
        auto it = Connections.find(S);
        if (it == Connections.end()) return TRead::rClosed;
        TConnection& c = *it->second;
        const int n = recv(S, Buffer.data(), static_cast<int>(Buffer.size()), 0);
        // WSAAsyncSelect makes the socket non-blocking, so an empty receive buffer shows up as
        // WSAEWOULDBLOCK rather than a wait.
        if (n == SOCKET_ERROR && WSAGetLastError() == WSAEWOULDBLOCK) return TRead::rWaiting;
        if (n > 0) {
            c.LastData = std::chrono::steady_clock::now();
            if (Take(c, std::string_view(Buffer.data(), static_cast<std::size_t>(n))))
                return TRead::rMore;
        } else if (!c.Framer.Finish(Deliverer(c.Peer))) {
            ++Losses.Incomplete; // the end of the stream, or a reset, inside a frame
        }
        Drop(Connections.find(S));
        return TRead::rClosed;
    }

    // Takes up to 64 waiting connections per FD_ACCEPT; INVALID_SOCKET, meaning nothing is waiting
    // or an error occurred, ends the loop. With MaxConnections 1000 and 1000 open, the 1001st is
    // accepted, closed at once and counted in Refused.
    void Accept(SOCKET Listener) {
        for (int i = 0; i < 64; ++i) {
            TPeerAddress peer{};
            int len = sizeof peer;
            const SOCKET s = accept(Listener, reinterpret_cast<sockaddr*>(&peer), &len);
            if (s == INVALID_SOCKET) return;
            if (Connections.size() >= Limits.MaxConnections) {
                closesocket(s);
                ++Losses.Refused;
                continue;
            }
            // An accepted socket would take the listener's events; it gets its own.
            if (WSAAsyncSelect(s, Window, WM_TCP_NOTIFY, FD_READ | FD_CLOSE) == SOCKET_ERROR) {
                closesocket(s);
                continue;
            }
            // Entered only after WSAAsyncSelect succeeded, so every connection in the map receives
            // notifications. The accept time starts its idle clock.
            Connections[s] = std::make_unique<TConnection>(
                TConnection{PeerOf(peer), TTcpFramer(Limits.MaxMessage, Limits.MaxOctetCount),
                            std::chrono::steady_clock::now()});
        }
    }

    // Closes connections whose last bytes, or accept, are at least IdleTimeout old. With the
    // default 5 minutes and the 1 s timer, a silent connection closes 300 to 301 s after its last
    // data. The next iterator is taken before Drop, because erasing invalidates the current one.
    void CloseIdle() {
        const auto now = std::chrono::steady_clock::now();
        for (auto it = Connections.begin(); it != Connections.end();) {
            auto next = std::next(it);
            if (now - it->second->LastData >= Limits.IdleTimeout) {
                if (it->second->Framer.InFrame()) ++Losses.Incomplete;
                ++Losses.IdleClosed;
                Drop(it);
            }
            it = next;
        }
    }

    void Notify(SOCKET S, int Event) {
        std::lock_guard lock(Mutex);
        // Open() is false once Close has run, so messages still queued by then are ignored.
        if (!Open() || S == INVALID_SOCKET) return;
        try {
            if (Event == FD_ACCEPT) {
                // An FD_ACCEPT for a handle that is no longer a listening socket is ignored.
                if (S == Listeners[kIPv4] || S == Listeners[kIPv6]) Accept(S);
            } else {
                // FD_CLOSE too: what came before the end is read first.
                for (int i = 0; i < kReadsPerEvent; ++i)
                    if (ReadOnce(S) != TRead::rMore) break;
            }
        } catch (...) {
            CloseNow(); // an escaping handler error stops the listener
        }
    }

    // Runs on the window's WM_TIMER; while closed, it does nothing.
    void Tick() {
        std::lock_guard lock(Mutex);
        if (Open()) CloseIdle();
    }

    // Losses is left as it stands, so counts stay readable until the next Listen clears them.
    void CloseNow() noexcept {
        while (!Connections.empty()) {
            if (Connections.begin()->second->Framer.InFrame()) ++Losses.Incomplete;
            Drop(Connections.begin());
        }
        for (SOCKET& s : Listeners) {
            if (s == INVALID_SOCKET) continue;
            closesocket(s);
            s = INVALID_SOCKET;
        }
        Port = 0;
    }

    // Takes what has arrived on every connection, then closes everything.
    void CloseLocked() noexcept {
        // The handles are copied first, because ReadOnce may erase entries from the map.
        std::lock_guard lock(Mutex);
        try {
            std::vector<SOCKET> sockets;
            for (const auto& [s, c] : Connections)
                sockets.push_back(s);
            for (SOCKET s : sockets)
                for (int i = 0; i < kReadsAtClose; ++i)
                    if (ReadOnce(s) != TRead::rMore) break;
        } catch (...) {
            // The handler failed: what is left is closed unread.
        }
        CloseNow();
    }
};

namespace {

LRESULT CALLBACK ListenerWindowProc(HWND Wnd, UINT Msg, WPARAM WParam, LPARAM LParam) {
    // GWLP_USERDATA is zero before the constructor sets it and after the destructor clears it;
    // messages handled then are answered without touching TImpl.
    auto* impl = reinterpret_cast<TTcpListener::TImpl*>(GetWindowLongPtrW(Wnd, GWLP_USERDATA));
    if (Msg == WM_TCP_NOTIFY) {
        if (impl) impl->Notify(static_cast<SOCKET>(WParam), WSAGETSELECTEVENT(LParam));
        return 0;
    }
    if (Msg == WM_TIMER && WParam == kIdleTimer) {
        if (impl) impl->Tick();
        return 0;
    }
    return DefWindowProcW(Wnd, Msg, WParam, LParam);
}

} // namespace

// Winsock is started before any socket call. A failed window creation does not raise here; Listen
// reports it.
TTcpListener::TTcpListener() : FImpl(std::make_unique<TImpl>()) {
    StartWinsock();
    RegisterWindowClass();
    // A message-only window of the creating thread receives the notifications.
    FImpl->Window = CreateWindowExW(0, kWindowClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                    GetModuleHandleW(nullptr), nullptr);
    if (FImpl->Window) {
        SetWindowLongPtrW(FImpl->Window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(FImpl.get()));
        SetTimer(FImpl->Window, kIdleTimer, kIdleCheckMs, nullptr);
    }
}

// Pending data is taken while the window still routes messages. Then the timer stops, and the
// cleared user data makes any message still queued find no TImpl before the window is destroyed.
TTcpListener::~TTcpListener() {
    FImpl->CloseLocked();
    if (FImpl->Window) {
        KillTimer(FImpl->Window, kIdleTimer);
        SetWindowLongPtrW(FImpl->Window, GWLP_USERDATA, 0);
        DestroyWindow(FImpl->Window);
    }
}

void TTcpListener::Listen(const std::string& Addr, const std::string& Port,
                          const TTcpLimits& Limits, TOnMessage OnMessage, const TTlsSettings& Tls) {
    std::lock_guard lock(FImpl->Mutex);
    FImpl->CloseLocked();
    if (Tls.Enabled()) TlsTransports(Tls); // raises: no TLS in this build yet
    // Reached after CloseLocked, so a failure here still leaves the previous listener closed.
    if (!FImpl->Window) RaiseSocketError("CreateWindowExW", static_cast<int>(GetLastError()));

    TSocketGuard sockets[2];
    const int boundPort = detail::OpenListenSockets(Addr, Port, OpenListening, sockets, nullptr);

    // A registration failure raises while the guards still own the sockets, so both sockets are
    // closed.
    for (int i : {kIPv4, kIPv6}) {
        if (sockets[i].Socket == INVALID_SOCKET) continue;
        if (WSAAsyncSelect(sockets[i].Socket, FImpl->Window, WM_TCP_NOTIFY, FD_ACCEPT) ==
            SOCKET_ERROR)
            RaiseSocketError("WSAAsyncSelect", WSAGetLastError());
    }
    // State is replaced only after every step that can raise.
    FImpl->Limits = Limits;
    FImpl->OnMessage = std::move(OnMessage);
    FImpl->Losses = {};
    FImpl->Port = boundPort;
    for (int i : {kIPv4, kIPv6})
        FImpl->Listeners[i] = sockets[i].Release();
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
    return FImpl->Listeners[kIPv6] != INVALID_SOCKET;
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
