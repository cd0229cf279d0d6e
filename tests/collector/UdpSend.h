// Sends datagrams to 127.0.0.1 from the test (plain blocking socket, both platforms).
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

// TUdpSender owns one UDP socket from construction to destruction, and copying is deleted so that
// only one object ever closes it. The socket is never bound explicitly: the first sendto binds it
// to a local port, which LocalPort then reports.
class TUdpSender {
public:
    TUdpSender() {
#ifdef _WIN32
        WSADATA data;
        // Winsock has to be started on Windows before socket() can succeed; each sender asks for
        // version 2.2.
        WSAStartup(MAKEWORD(2, 2), &data);
#endif
        FSocket = ::socket(AF_INET, SOCK_DGRAM, 0);
        // kInvalid is the platform's failure value for socket(), so this one check serves both
        // builds.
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
        // The port is cast to 16 bits and put in network byte order; for example 514 (0x0202) goes
        // out as the bytes 0x02 0x02.
        to.sin_port = htons(static_cast<unsigned short>(Port));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::sendto(FSocket, Bytes.data(), static_cast<int>(Bytes.size()), 0,
                     reinterpret_cast<const sockaddr*>(&to), sizeof to) < 0)
            throw std::runtime_error("sendto");
    }
    // The local port the datagrams come from.
    int LocalPort() const {
        // Before the first Send the socket has no local address, so local stays zeroed and the
        // result is 0.
        sockaddr_in local{};
#ifdef _WIN32
        int len = sizeof local;
#else
        socklen_t len = sizeof local;
#endif
        ::getsockname(FSocket, reinterpret_cast<sockaddr*>(&local), &len);
        return ntohs(local.sin_port);
    }

private:
#ifdef _WIN32
    using TSocket = SOCKET;
    static constexpr TSocket kInvalid = INVALID_SOCKET;
#else
    using TSocket = int;
    static constexpr TSocket kInvalid = -1;
#endif
    TSocket FSocket;
};

} // namespace tessel::testing
