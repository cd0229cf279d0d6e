#ifdef _WIN32
#error "ListenSockets_posix.cpp is for POSIX systems; Windows builds ListenSockets_win32.cpp"
#endif
#include "ListenSockets_posix.h"

#include "SystemError.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <netinet/in.h>

namespace tessel::detail {

namespace {
// How often Port "0" picks again when the port it got is taken on IPv6.
constexpr int kPortAttempts = 16;
} // namespace

void RaiseSocketError(const char* Function, int Code) {
    throw ESocketException("Error " + std::to_string(Code) + " in function " + Function + ": " +
                               SystemErrorText(static_cast<unsigned long>(Code)),
                           Code);
}

int OpenListenSockets(const std::string& Addr, const std::string& Port, TOpenSocket Open,
                      TFdGuard (&Sockets)[2], std::string* IPv6Unavailable) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    if (::inet_pton(AF_INET, Addr.c_str(), &local.sin_addr) != 1)
        throw ESocketException("Invalid address: '" + Addr + "'", EINVAL);
    char* end = nullptr;
    errno = 0;
    const long port = std::strtol(Port.c_str(), &end, 10);
    // strtol must consume the whole string and stay within 0..65535. "8080x" stops at 'x' and
    // "70000" is out of range, so both are rejected.
    if (Port.empty() || *end != '\0' || errno != 0 || port < 0 || port > 65535)
        throw ESocketException("Invalid port: '" + Port + "'", EINVAL);
    local.sin_port = htons(static_cast<std::uint16_t>(port));
    const bool everyInterface = local.sin_addr.s_addr == htonl(INADDR_ANY);

    for (int attempt = 1;; ++attempt) {
        // Open runs before Reset closes the previous socket. On a retry the old IPv4 socket
        // therefore still holds its port, and the system picks a different one.
        Sockets[0].Reset(Open(reinterpret_cast<sockaddr*>(&local), sizeof local));
        sockaddr_in bound{};
        socklen_t len = sizeof bound;
        ::getsockname(Sockets[0].Fd, reinterpret_cast<sockaddr*>(&bound), &len);
        if (!everyInterface) return ntohs(bound.sin_port);

        sockaddr_in6 any6{};
        any6.sin6_family = AF_INET6;
        any6.sin6_addr = in6addr_any;
        any6.sin6_port = bound.sin_port;
        try {
            Sockets[1].Reset(Open(reinterpret_cast<sockaddr*>(&any6), sizeof any6));
            return ntohs(bound.sin_port);
        } catch (const ESocketException& e) {
            // The port the system picked for IPv4 may be taken on IPv6: pick again.
            if (e.Code() == EADDRINUSE && port == 0 && attempt < kPortAttempts) continue;
            // After the last attempt, or for any other code, the exception goes up. Only the two
            // codes meaning "no IPv6 here" leave the IPv4 socket serving alone.
            if (e.Code() != EAFNOSUPPORT && e.Code() != EADDRNOTAVAIL) throw;
            if (IPv6Unavailable) *IPv6Unavailable = e.what();
            return ntohs(bound.sin_port);
        }
    }
}

} // namespace tessel::detail
