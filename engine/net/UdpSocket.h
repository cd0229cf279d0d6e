// A UDP socket whose "data waiting" notifications run on the thread that created it, one at
// a time, while that thread pumps its messages (PumpMessages). Windows: WSAAsyncSelect on a
// hidden message window of the creating thread. Elsewhere: an epoll loop per thread.
//
// Listen and Close may be called from any thread; Close waits until a notification that is
// running has returned, so after Close no notification runs and none starts.
//
// Listening on "0.0.0.0" (every IPv4 interface) also listens on every IPv6 interface: a second
// socket bound to "::", IPv6 only, on the same port. Both feed the same handler on the same
// thread and count their losses together. A host without IPv6 is no error: the IPv4 socket
// listens alone and IPv6Unavailable() says why.
//
// Text: addresses and ports are ASCII; datagrams are bytes.
#pragma once

#include "Exceptions.h"

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace tessel {

// A failure of the socket layer; the message names the function and carries the OS text.
class ESocketException : public Exception {
public:
    ESocketException(const std::string& Message, int Code) : Exception(Message), FCode(Code) {}
    int Code() const noexcept { return FCode; }

private:
    int FCode;
};

enum class TAddressFamily : std::uint8_t { afIPv4, afIPv6 };

struct TPeer {
    std::uint32_t Addr = 0; // IPv4, network byte order
    std::uint16_t Port = 0; // host byte order
    TAddressFamily Family = TAddressFamily::afIPv4;
    std::array<std::uint8_t, 16> Addr6{}; // IPv6 (Family afIPv6), network byte order
};

// What never reached the owner, counted since Listen.
struct TUdpLosses {
    // Datagrams the system dropped because the receive queue was full (Linux: the socket's
    // drop counter, read when asked). Always 0 where the system does not say.
    std::uint64_t QueueDrops = 0;
    // Datagrams longer than the owner's limit, dropped whole, and the largest of them.
    std::uint64_t Oversize = 0;
    std::uint64_t LargestOversize = 0;
    // Datagrams still queued when DrainAndClose's time to hand them out ran out: read and
    // dropped at the close.
    std::uint64_t Unread = 0;
};

class TUdpSocket {
public:
    // One datagram, whole, and its sender. The view is valid for the duration of the call.
    using TDataAvailable = std::function<void(std::string_view Datagram, const TPeer& From)>;

    // Binds the notifications to the calling thread.
    TUdpSocket();
    ~TUdpSocket();
    TUdpSocket(const TUdpSocket&) = delete;
    TUdpSocket& operator=(const TUdpSocket&) = delete;

    // Creates the datagram socket, asks for a large receive buffer, binds Addr:Port and
    // starts the notifications: OnData gets every datagram of 1..MaxSize bytes; longer ones
    // are dropped whole and counted, empty ones are skipped. Port is a decimal number
    // 0..65535 (0: any free port). Addr "0.0.0.0" also binds "::" on the port the IPv4 socket
    // got; that port taken on IPv6 is a bind error like any other (with Port "0" another free
    // port is tried). Raises ESocketException and then leaves nothing open. A socket that is
    // open is closed first.
    void Listen(const std::string& Addr, const std::string& Port, std::size_t MaxSize,
                TDataAvailable OnData);
    // Closes both sockets.
    void Close() noexcept;
    // The last read before a stop, on the calling thread: the datagrams already queued are
    // handed out as the notifications would (one at a time, never beside one) until the queue
    // is empty or HandOutFor has passed; what is queued after that is read without being handed
    // out and counted in Unread, for at most CountFor. Then both sockets are closed, as Close.
    void DrainAndClose(std::chrono::milliseconds HandOutFor,
                       std::chrono::milliseconds CountFor = std::chrono::seconds(1)) noexcept;
    bool Listening() const noexcept;
    // Whether the last Listen also listens on IPv6.
    bool ListeningIPv6() const noexcept;
    // Why the last Listen on "0.0.0.0" listens on IPv4 only (the socket layer's message, the
    // host has no IPv6); empty when it listens on both, or was not asked to.
    std::string IPv6Unavailable() const;

    // The local port bound by the last Listen, or 0 when closed.
    int BoundPort() const noexcept;

    // Any thread. Both sockets together.
    TUdpLosses Losses() const noexcept;

    struct TImpl;

private:
    std::unique_ptr<TImpl> FImpl;
};

// Dispatches the calling thread's pending notifications, waiting for them up to Timeout.
void PumpMessages(std::chrono::milliseconds Timeout);

// Pumps until Done() is true or Timeout has passed; returns Done().
bool PumpMessagesUntil(const std::function<bool()>& Done, std::chrono::milliseconds Timeout);

// Dotted decimal form of an IPv4 address in network byte order, as inet_ntoa writes it.
std::string IPv4ToText(std::uint32_t Addr);

// Text form of an IPv6 address, as glibc's inet_ntop writes it (the same on every platform):
// lower-case hexadecimal groups without leading zeros, the first longest run of two or more
// zero groups as "::", and the last 32 bits in dotted decimal for "::ffff:a.b.c.d" and
// "::a.b.c.d".
std::string IPv6ToText(const std::array<std::uint8_t, 16>& Addr);

// The sender's address as text: IPv4ToText or IPv6ToText by its family.
std::string SenderAddressText(const TPeer& From);

} // namespace tessel
