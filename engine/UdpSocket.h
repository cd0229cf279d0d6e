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

class TUdpSocket {
public:
    using TDataAvailable = std::function<void()>;

    // Binds the notifications to the calling thread.
    TUdpSocket();
    ~TUdpSocket();
    TUdpSocket(const TUdpSocket&) = delete;
    TUdpSocket& operator=(const TUdpSocket&) = delete;

    // Creates the datagram socket, asks for a large receive buffer, binds Addr:Port and
    // starts the notifications. Port is a decimal number 0..65535 (0: any free port).
    // Raises ESocketException. A socket that is open is closed first.
    void Listen(const std::string& Addr, const std::string& Port, TDataAvailable OnData);
    void Close() noexcept;
    bool Listening() const noexcept;

    // The local port bound by the last Listen, or 0 when closed.
    int BoundPort() const noexcept;

    // Reads the next waiting datagram into Buffer. Result: its length; 0 or less when nothing
    // could be read, the datagram was empty or longer than Size (then it is dropped whole).
    // Only to be called from inside the notification.
    int ReceiveFrom(char* Buffer, std::size_t Size, TUdpSender& From) noexcept;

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
