// A TCP client on 127.0.0.1 or ::1 for the tests (plain blocking socket, both platforms).
#pragma once

#include "UdpSend.h" // TLoopback

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tessel::testing {

class TTcpClient {
public:
    // Connects to 127.0.0.1:Port, or to [::1]:Port, from the loopback address From when given
    // (an IPv4 one such as "127.0.0.2", so tests can be several senders); every Send goes out
    // at once (no Nagle delay).
    explicit TTcpClient(int Port, TLoopback To = TLoopback::IPv4, const char* From = nullptr) {
#ifdef _WIN32
        WSADATA data;
        WSAStartup(MAKEWORD(2, 2), &data);
#endif
        const bool v6 = To == TLoopback::IPv6;
        FSocket = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
        if (FSocket == kInvalid) throw std::runtime_error("socket");
        const int on = 1;
        ::setsockopt(FSocket, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on),
                     sizeof on);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<unsigned short>(Port));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sockaddr_in6 to6{};
        to6.sin6_family = AF_INET6;
        to6.sin6_port = htons(static_cast<unsigned short>(Port));
        to6.sin6_addr = in6addr_loopback;
        if (From && !v6) {
            sockaddr_in local{};
            local.sin_family = AF_INET;
            ::inet_pton(AF_INET, From, &local.sin_addr);
            if (::bind(FSocket, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
                CloseSocket();
                throw std::runtime_error("bind");
            }
        }
        if (::connect(FSocket,
                      v6 ? reinterpret_cast<const sockaddr*>(&to6)
                         : reinterpret_cast<const sockaddr*>(&to),
                      v6 ? sizeof to6 : sizeof to) != 0) {
            CloseSocket();
            throw std::runtime_error("connect");
        }
    }
    ~TTcpClient() {
        CloseSocket();
    }
    TTcpClient(const TTcpClient&) = delete;
    TTcpClient& operator=(const TTcpClient&) = delete;

    void Send(std::string_view Bytes) {
        while (!Bytes.empty()) {
            const auto n = ::send(FSocket, Bytes.data(), static_cast<int>(Bytes.size()), 0);
            if (n <= 0) throw std::runtime_error("send");
            Bytes.remove_prefix(static_cast<std::size_t>(n));
        }
    }

    // Whether the collector has closed the connection: a read sees its end (or a reset).
    // Never blocks (the test thread pumps the collector's events); the collector sends
    // nothing else.
    bool PeerHasClosed() {
#ifdef _WIN32
        u_long on = 1;
        ioctlsocket(FSocket, FIONBIO, &on);
        char byte;
        const int n = ::recv(FSocket, &byte, 1, 0);
        return n == 0 || (n < 0 && WSAGetLastError() != WSAEWOULDBLOCK);
#else
        char byte;
        const auto n = ::recv(FSocket, &byte, 1, MSG_DONTWAIT);
        return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
#endif
    }

    // The local port of the connection.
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
    void CloseSocket() noexcept {
        closesocket(FSocket);
    }
#else
    using TSocket = int;
    static constexpr TSocket kInvalid = -1;
    void CloseSocket() noexcept {
        ::close(FSocket);
    }
#endif
    TSocket FSocket;
};

} // namespace tessel::testing
