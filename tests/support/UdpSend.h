// Sends datagrams to 127.0.0.1, or to ::1, from the test (plain blocking socket, both
// platforms).
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <stdexcept>
#include <string>
#include <string_view>

namespace tessel::testing {

enum class TLoopback { IPv4, IPv6 };

class TUdpSender {
public:
    explicit TUdpSender(TLoopback To = TLoopback::IPv4) : FTo(To) {
#ifdef _WIN32
        WSADATA data;
        WSAStartup(MAKEWORD(2, 2), &data);
#endif
        FSocket = ::socket(To == TLoopback::IPv6 ? AF_INET6 : AF_INET, SOCK_DGRAM, 0);
        if (FSocket == kInvalid) throw std::runtime_error("socket");
    }
    ~TUdpSender() {
#ifdef _WIN32
        closesocket(FSocket);
#else
        ::close(FSocket);
#endif
    }
    TUdpSender(const TUdpSender&) = delete;
    TUdpSender& operator=(const TUdpSender&) = delete;

    void Send(int Port, std::string_view Bytes) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<unsigned short>(Port));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sockaddr_in6 to6{};
        to6.sin6_family = AF_INET6;
        to6.sin6_port = htons(static_cast<unsigned short>(Port));
        to6.sin6_addr = in6addr_loopback;
        const bool v6 = FTo == TLoopback::IPv6;
        if (::sendto(FSocket, Bytes.data(), static_cast<int>(Bytes.size()), 0,
                     v6 ? reinterpret_cast<const sockaddr*>(&to6)
                        : reinterpret_cast<const sockaddr*>(&to),
                     v6 ? sizeof to6 : sizeof to) < 0)
            throw std::runtime_error("sendto");
    }
    // Binds the socket to Port on every interface of its family (IPv6 only for an IPv6 one),
    // so no one else can; false when that fails.
    bool Occupy(int Port) {
        sockaddr_in any{};
        any.sin_family = AF_INET;
        any.sin_port = htons(static_cast<unsigned short>(Port));
        sockaddr_in6 any6{};
        any6.sin6_family = AF_INET6;
        any6.sin6_port = htons(static_cast<unsigned short>(Port));
        if (FTo == TLoopback::IPv4)
            return ::bind(FSocket, reinterpret_cast<const sockaddr*>(&any), sizeof any) == 0;
#ifdef _WIN32
        const DWORD only = 1;
#else
        const int only = 1;
#endif
        ::setsockopt(FSocket, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&only),
                     sizeof only);
        return ::bind(FSocket, reinterpret_cast<const sockaddr*>(&any6), sizeof any6) == 0;
    }
    // The local port the datagrams come from.
    int LocalPort() const {
        sockaddr_in6 local{}; // an IPv4 socket fills the sockaddr_in at the start
#ifdef _WIN32
        int len = sizeof local;
#else
        socklen_t len = sizeof local;
#endif
        ::getsockname(FSocket, reinterpret_cast<sockaddr*>(&local), &len);
        return ntohs(local.sin6_port); // at the same place as sin_port
    }

private:
#ifdef _WIN32
    using TSocket = SOCKET;
    static constexpr TSocket kInvalid = INVALID_SOCKET;
#else
    using TSocket = int;
    static constexpr TSocket kInvalid = -1;
#endif
    TLoopback FTo;
    TSocket FSocket;
};

// Whether this machine has IPv6 on loopback: a socket can be bound to ::1.
inline bool LoopbackIPv6Available() {
#ifdef _WIN32
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
    using TSocket = SOCKET;
    const TSocket invalid = INVALID_SOCKET;
#else
    using TSocket = int;
    const TSocket invalid = -1;
#endif
    const TSocket s = ::socket(AF_INET6, SOCK_DGRAM, 0);
    if (s == invalid) return false;
    sockaddr_in6 local{};
    local.sin6_family = AF_INET6;
    local.sin6_addr = in6addr_loopback;
    const bool bound = ::bind(s, reinterpret_cast<const sockaddr*>(&local), sizeof local) == 0;
#ifdef _WIN32
    closesocket(s);
#else
    ::close(s);
#endif
    return bound;
}

} // namespace tessel::testing
