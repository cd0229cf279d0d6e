#ifndef _WIN32
#error "ListenSockets_win32.cpp is for Windows; other systems build ListenSockets_posix.cpp"
#endif
#include <winsock2.h>
#include <ws2tcpip.h>

#include "ListenSockets_win32.h"

#include "SystemError.h"

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace tessel::detail {

namespace {
// How often Port "0" picks again when the port it got is taken on IPv6.
constexpr int kPortAttempts = 16;
} // namespace

void StartWinsock() {
    // A function-local static's initializer runs once, even when several threads make the first
    // call at the same time. WSAStartup for version 2.2 therefore runs once per process.
    static const bool started = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    (void)started;
}

void RaiseSocketError(const char* Function, int Code) {
    throw ESocketException("Error " + std::to_string(Code) + " in function " + Function + ": " +
                               SystemErrorText(static_cast<unsigned long>(Code)),
                           Code);
}

void RaiseBindError(const char* Protocol, const sockaddr* Local, int Code) {
    const bool v6 = Local->sa_family == AF_INET6;
    std::array<std::uint8_t, 16> addr6{};
    std::uint32_t addr4 = 0;
    unsigned port = 0;
    if (v6) {
        const auto* a = reinterpret_cast<const sockaddr_in6*>(Local);
        std::memcpy(addr6.data(), &a->sin6_addr, 16);
        port = ntohs(a->sin6_port);
    } else {
        const auto* a = reinterpret_cast<const sockaddr_in*>(Local);
        addr4 = a->sin_addr.s_addr;
        port = ntohs(a->sin_port);
    }
    // A failed TCP bind of port 8080 on an IPv4 address reads "Cannot listen on TCP port 8080 of
    // <address> (IPv4): Error <code> in function bind: <system text>".
    std::string text = std::string("Cannot listen on ") + Protocol + " port " +
                       std::to_string(port) + " of " +
                       (v6 ? IPv6ToText(addr6) : IPv4ToText(addr4)) + (v6 ? " (IPv6)" : " (IPv4)") +
                       ": Error " + std::to_string(Code) +
                       " in function bind: " + SystemErrorText(static_cast<unsigned long>(Code));
    if (Code == WSAEACCES)
        text += "; the port is reserved by the system or held by another program for its use "
                "alone";
    throw ESocketException(text, Code);
}

int OpenListenSockets(const std::string& Addr, const std::string& Port, const char* Protocol,
                      TOpenSocket Open, TSocketGuard (&Sockets)[2], std::string* IPv6Unavailable) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    if (inet_pton(AF_INET, Addr.c_str(), &local.sin_addr) != 1)
        throw ESocketException("Invalid address: '" + Addr + "'", WSAEINVAL);
    char* end = nullptr;
    errno = 0;
    const long port = std::strtol(Port.c_str(), &end, 10);
    // "-1" and "8080 " are rejected. errno catches values too large for long.
    if (Port.empty() || *end != '\0' || errno != 0 || port < 0 || port > 65535)
        throw ESocketException("Invalid port: '" + Port + "'", WSAEINVAL);
    local.sin_port = htons(static_cast<u_short>(port));
    const bool everyInterface = local.sin_addr.s_addr == htonl(INADDR_ANY);

    for (int attempt = 1;; ++attempt) {
        // Open runs before Reset closes the previous IPv4 socket. On a retry, the port just given
        // up is still held, and the system picks another one.
        Sockets[0].Reset(Open(reinterpret_cast<sockaddr*>(&local), sizeof local, Protocol));
        sockaddr_in bound{};
        int len = sizeof bound;
        // For Port "0" this reads back the port the system chose, which the IPv6 socket then asks
        // for.
        getsockname(Sockets[0].Socket, reinterpret_cast<sockaddr*>(&bound), &len);
        if (!everyInterface) return ntohs(bound.sin_port);

        sockaddr_in6 any6{};
        any6.sin6_family = AF_INET6;
        any6.sin6_addr = in6addr_any;
        any6.sin6_port = bound.sin_port;
        try {
            Sockets[1].Reset(Open(reinterpret_cast<sockaddr*>(&any6), sizeof any6, Protocol));
            return ntohs(bound.sin_port);
        } catch (const ESocketException& e) {
            // The port the system picked for IPv4 may be taken on IPv6: pick again.
            if (e.Code() == WSAEADDRINUSE && port == 0 && attempt < kPortAttempts) continue;
            // On the sixteenth attempt WSAEADDRINUSE reaches this line and is raised, like any
            // code other than the two that mean this host has no IPv6.
            if (e.Code() != WSAEAFNOSUPPORT && e.Code() != WSAEADDRNOTAVAIL) throw;
            // Sockets[1] stays empty, and the caller serves IPv4 alone.
            if (IPv6Unavailable) *IPv6Unavailable = e.what();
            return ntohs(bound.sin_port);
        }
    }
}

} // namespace tessel::detail
