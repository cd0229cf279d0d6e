// A UDP socket whose "data waiting" notifications run on the thread that created it, one at
// a time, while that thread pumps its messages (PumpMessages). Windows: WSAAsyncSelect on a
// hidden message window of the creating thread. Elsewhere: an epoll loop per thread.
//
// Listen and Close may be called from any thread; Close waits until a notification that is
// running has returned, so after Close no notification runs and none starts.
//
// Text: addresses and ports are ASCII; datagrams are bytes.
#pragma once

#include "Exceptions.h"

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

struct TUdpSender {
    std::uint32_t Addr = 0; // IPv4, network byte order
    std::uint16_t Port = 0; // host byte order
};

// What never reached the owner, counted since Listen.
struct TUdpLosses {
    // Datagrams the system dropped because the receive queue was full (Linux: the socket's
    // drop counter, read when asked). Always 0 where the system does not say.
    std::uint64_t QueueDrops = 0;
    // Datagrams longer than the owner's limit, dropped whole, and the largest of them.
    std::uint64_t Oversize = 0;
    std::uint64_t LargestOversize = 0;
};

class TUdpSocket {
public:
    // One datagram, whole, and its sender. The view is valid for the duration of the call.
    using TDataAvailable = std::function<void(std::string_view Datagram, const TUdpSender& From)>;

    // Binds the notifications to the calling thread.
    TUdpSocket();
    ~TUdpSocket();
    TUdpSocket(const TUdpSocket&) = delete;
    TUdpSocket& operator=(const TUdpSocket&) = delete;

    // Creates the datagram socket, asks for a large receive buffer, binds Addr:Port and
    // starts the notifications: OnData gets every datagram of 1..MaxSize bytes; longer ones
    // are dropped whole and counted, empty ones are skipped. Port is a decimal number
    // 0..65535 (0: any free port). Raises ESocketException. A socket that is open is closed
    // first.
    void Listen(const std::string& Addr, const std::string& Port, std::size_t MaxSize,
                TDataAvailable OnData);
    void Close() noexcept;
    bool Listening() const noexcept;

    // The local port bound by the last Listen, or 0 when closed.
    int BoundPort() const noexcept;

    // Any thread.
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

} // namespace tessel
