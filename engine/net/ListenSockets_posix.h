// What the UDP receiver and the TCP listener share when they open their sockets: the socket
// error, a descriptor guard, and the pair of sockets for an address (IPv4, and IPv6 beside
// "0.0.0.0").
#pragma once
#ifdef _WIN32
#error "ListenSockets_posix.h is for POSIX systems; Windows uses ListenSockets_win32.h"
#endif

#include "UdpSocket.h"

#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>

namespace tessel::detail {

// ESocketException "Error <code> in function <Function>: <system text>".
[[noreturn]] void RaiseSocketError(const char* Function, int Code);

// Closes the descriptor it holds unless it is released.
struct TFdGuard {
    int Fd = -1;
    TFdGuard() = default;
    TFdGuard(const TFdGuard&) = delete;
    TFdGuard& operator=(const TFdGuard&) = delete;
    ~TFdGuard() { Reset(-1); }
    void Reset(int Value) noexcept {
        if (Fd >= 0) ::close(Fd);
        Fd = Value;
    }
    int Release() noexcept { return std::exchange(Fd, -1); }
};

// ESocketException for a failed bind of Local: names Protocol ("UDP", "TCP", "TLS"), the
// address and port, and says what the error means where the system's text does not.
[[noreturn]] void RaiseBindError(const char* Protocol, const sockaddr* Local, int Code);

// Makes one socket of Local's family, bound to Local (an IPv6 one IPv6 only), for Protocol
// (for its bind error); raises ESocketException.
using TOpenSocket = int (*)(const sockaddr* Local, socklen_t Len, const char* Protocol);

// Opens Sockets[0] for Protocol on Addr (IPv4 text) and Port (decimal 0..65535; 0: the system
// picks) and, when Addr is "0.0.0.0", Sockets[1] on "::" with the same port. A host without IPv6 is
// served on IPv4 alone and IPv6Unavailable (when given) says why; any other failure raises
// ESocketException. Returns the bound port.
int OpenListenSockets(const std::string& Addr, const std::string& Port, const char* Protocol,
                      TOpenSocket Open, TFdGuard (&Sockets)[2], std::string* IPv6Unavailable);

} // namespace tessel::detail
