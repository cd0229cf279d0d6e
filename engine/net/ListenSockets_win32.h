// What the UDP receiver and the TCP listener share when they open their sockets: Winsock's
// start, the socket error, a socket guard, and the pair of sockets for an address (IPv4, and
// IPv6 beside "0.0.0.0").
#pragma once
#ifndef _WIN32
#error "ListenSockets_win32.h is for Windows; other systems use ListenSockets_posix.h"
#endif

#include <winsock2.h>

#include "UdpSocket.h"

#include <string>
#include <utility>

namespace tessel::detail {

// WSAStartup, once for the process.
void StartWinsock();

// ESocketException "Error <code> in function <Function>: <system text>".
[[noreturn]] void RaiseSocketError(const char* Function, int Code);

// Closes the socket it holds unless it is released.
struct TSocketGuard {
    SOCKET Socket = INVALID_SOCKET;
    TSocketGuard() = default;
    TSocketGuard(const TSocketGuard&) = delete;
    TSocketGuard& operator=(const TSocketGuard&) = delete;
    ~TSocketGuard() { Reset(INVALID_SOCKET); }
    void Reset(SOCKET Value) noexcept {
        if (Socket != INVALID_SOCKET) closesocket(Socket);
        Socket = Value;
    }
    SOCKET Release() noexcept { return std::exchange(Socket, INVALID_SOCKET); }
};

// ESocketException for a failed bind of Local: names Protocol ("UDP", "TCP", "TLS"), the
// address and port, and says what the error means where the system's text does not.
[[noreturn]] void RaiseBindError(const char* Protocol, const sockaddr* Local, int Code);

// Makes one socket of Local's family, bound to Local (an IPv6 one IPv6 only), for Protocol
// (for its bind error); raises ESocketException.
using TOpenSocket = SOCKET (*)(const sockaddr* Local, int Len, const char* Protocol);

// Opens Sockets[0] for Protocol on Addr (IPv4 text) and Port (decimal 0..65535; 0: the system
// picks) and, when Addr is "0.0.0.0", Sockets[1] on "::" with the same port. A host without IPv6 is
// served on IPv4 alone and IPv6Unavailable (when given) says why; any other failure raises
// ESocketException. Returns the bound port.
int OpenListenSockets(const std::string& Addr, const std::string& Port, const char* Protocol,
                      TOpenSocket Open, TSocketGuard (&Sockets)[2], std::string* IPv6Unavailable);

} // namespace tessel::detail
