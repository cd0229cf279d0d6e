/*
 * Builds the Windows socket layer. Each TUdpSocket owns a message-only window on its creating
 * thread, and WSAAsyncSelect posts read events to that window. The window procedure finds the
 * socket's TImpl through the window's user data and calls Notify, which reads one datagram under a
 * recursive mutex, counts and drops oversize ones and hands the rest to OnData. Listen and Close
 * take the same mutex, so closing waits for a running notification, and a notification queued for
 * a closed socket is recognised by its socket handle. PumpMessages drains the thread's queue so
 * that the notifications run.
 */
#ifndef _WIN32
#error "UdpSocket_win32.cpp is for Windows; other systems build UdpSocket_posix.cpp"
#endif
#include <winsock2.h>
#include <ws2tcpip.h>

#include "UdpSocket.h"
#include "WinText.h"

#include <windows.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <vector>

namespace tessel {

namespace {

constexpr UINT WM_SOCKET_NOTIFY = WM_USER + 1;
// 8 << 20 is 8 MiB, asked for as the receive buffer in Listen; Listen goes on with whatever size
// the system grants.
constexpr int kDefaultReceiveBuffer = 8 << 20;
constexpr wchar_t kWindowClass[] = L"TesselUdpSocketWindow";

// The message joins the function name, the numeric code and the system's text for that code, and
// the exception keeps the code.
[[noreturn]] void RaiseSocketError(const char* Function, int Code) {
    throw ESocketException("Error " + std::to_string(Code) + " in function " + Function + ": " +
                               SystemErrorText(static_cast<unsigned long>(Code)),
                           Code);
}

void StartWinsock() {
    // The function-local static makes WSAStartup run once per process, even when several sockets
    // are created on different threads.
    static const bool started = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    (void)started;
}

LRESULT CALLBACK SocketWindowProc(HWND Wnd, UINT Msg, WPARAM WParam, LPARAM LParam);

void RegisterWindowClass() {
    // Registered once per process; every socket's window uses this class and so this window
    // procedure.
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
    SOCKET Socket = INVALID_SOCKET;
    int Port = 0;
    std::size_t MaxSize = 0;
    TDataAvailable OnData;
    // Large enough for any UDP datagram, so an oversize one is counted with its length.
    std::vector<char> Buffer = std::vector<char>(65536);
    std::atomic<std::uint64_t> Oversize{0};
    std::atomic<std::uint64_t> LargestOversize{0};

    // Takes the mutex itself; the mutex is recursive, so Listen and Notify may call this while
    // already holding it.
    void CloseLocked() noexcept {
        std::lock_guard lock(Mutex);
        if (Socket == INVALID_SOCKET) return;
        closesocket(Socket); // also cancels the WSAAsyncSelect notifications
        Socket = INVALID_SOCKET;
        Port = 0;
    }

    void Notify(SOCKET From) {
        std::lock_guard lock(Mutex);
        // A notification still queued for a socket closed in the meantime is stale.
        if (Socket == INVALID_SOCKET || From != Socket) return;
        sockaddr_in from{};
        int fromLen = sizeof from;
        // Reads into the 64 KiB buffer rather than MaxSize bytes, so an oversize datagram is read
        // whole: with MaxSize 3001, a 4000-byte datagram counts one oversize of length 4000.
        const int n = recvfrom(Socket, Buffer.data(), static_cast<int>(Buffer.size()), 0,
                               reinterpret_cast<sockaddr*>(&from), &fromLen);
        if (n <= 0) return; // empty, or failed (a port-unreachable report, for one)
        const auto len = static_cast<std::size_t>(n);
        if (len > MaxSize) {
            Oversize.fetch_add(1, std::memory_order_relaxed);
            // Only Notify raises this value, and it does so under the mutex, so the separate load
            // and store do not race with each other.
            if (len > LargestOversize.load(std::memory_order_relaxed))
                LargestOversize.store(len, std::memory_order_relaxed);
            return;
        }
        // The handler runs with the mutex held, so a Close from another thread waits until it
        // returns.
        try {
            OnData(std::string_view(Buffer.data(), len),
                   TUdpSender{from.sin_addr.s_addr, ntohs(from.sin_port)});
        } catch (...) {
            CloseLocked(); // an escaping handler error aborts the socket
        }
    }
};

namespace {

LRESULT CALLBACK SocketWindowProc(HWND Wnd, UINT Msg, WPARAM WParam, LPARAM LParam) {
    if (Msg == WM_SOCKET_NOTIFY) {
        // The constructor sets the user data to the TImpl and the destructor clears it before
        // destroying the window, so a message arriving late finds null and is ignored.
        auto* impl = reinterpret_cast<TUdpSocket::TImpl*>(GetWindowLongPtrW(Wnd, GWLP_USERDATA));
        // WParam names the socket the event belongs to; Notify compares it with the current
        // socket.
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
    // The socket is closed before the user data is cleared and the window destroyed.
    FImpl->CloseLocked();
    if (FImpl->Window) {
        SetWindowLongPtrW(FImpl->Window, GWLP_USERDATA, 0);
        DestroyWindow(FImpl->Window);
    }
}

void TUdpSocket::Listen(const std::string& Addr, const std::string& Port, std::size_t MaxSize,
                        TDataAvailable OnData) {
    // The mutex is held for the whole setup, so no notification sees half-set fields.
    std::lock_guard lock(FImpl->Mutex);
    FImpl->CloseLocked();
    if (!FImpl->Window) RaiseSocketError("CreateWindowExW", static_cast<int>(GetLastError()));

    sockaddr_in local{};
    local.sin_family = AF_INET;
    if (inet_pton(AF_INET, Addr.c_str(), &local.sin_addr) != 1)
        throw ESocketException("Invalid address: '" + Addr + "'", WSAEINVAL);
    char* end = nullptr;
    errno = 0;
    // Together with the end and errno checks this rejects empty text, trailing characters and
    // overflow: "514" passes, while "514x" and "70000" raise.
    const long port = std::strtol(Port.c_str(), &end, 10);
    if (Port.empty() || *end != '\0' || errno != 0 || port < 0 || port > 65535)
        throw ESocketException("Invalid port: '" + Port + "'", WSAEINVAL);
    local.sin_port = htons(static_cast<u_short>(port));

    SOCKET s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (s == INVALID_SOCKET) RaiseSocketError("socket", WSAGetLastError());
    int wanted = kDefaultReceiveBuffer;
    setsockopt(s, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&wanted), sizeof wanted);
    if (bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local) == SOCKET_ERROR) {
        const int err = WSAGetLastError();
        closesocket(s);
        RaiseSocketError("bind", err);
    }
    sockaddr_in bound{};
    int len = sizeof bound;
    // getsockname yields the port actually chosen when Port is "0".
    getsockname(s, reinterpret_cast<sockaddr*>(&bound), &len);
    FImpl->MaxSize = MaxSize;
    // The counters restart at each Listen, so Losses counts from the last one.
    FImpl->Oversize = 0;
    FImpl->LargestOversize = 0;
    FImpl->OnData = std::move(OnData);
    FImpl->Socket = s;
    FImpl->Port = ntohs(bound.sin_port);
    // Notifications start only after every field is set.
    if (WSAAsyncSelect(s, FImpl->Window, WM_SOCKET_NOTIFY, FD_READ) == SOCKET_ERROR) {
        const int err = WSAGetLastError();
        // The bound socket is closed again and Port reset, so Listening reports false after this
        // raise.
        FImpl->CloseLocked();
        RaiseSocketError("WSAAsyncSelect", err);
    }
}

void TUdpSocket::Close() noexcept {
    FImpl->CloseLocked();
}

bool TUdpSocket::Listening() const noexcept {
    std::lock_guard lock(FImpl->Mutex);
    return FImpl->Socket != INVALID_SOCKET;
}

int TUdpSocket::BoundPort() const noexcept {
    std::lock_guard lock(FImpl->Mutex);
    return FImpl->Port;
}

TUdpLosses TUdpSocket::Losses() const noexcept {
    // Winsock does not say how many datagrams a full queue turned away.
    return {0, FImpl->Oversize.load(), FImpl->LargestOversize.load()};
}

void PumpMessages(std::chrono::milliseconds Timeout) {
    // Waits up to Timeout for input; MWMO_INPUTAVAILABLE also returns at once when messages are
    // already queued, and the loop below reads the queue either way.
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
