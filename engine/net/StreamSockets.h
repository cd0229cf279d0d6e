// The platform's part of the stream listener (TcpListener.h): its listening sockets, the
// accepted sockets' reads and writes, and their notifications on the thread that created the
// object, in the same loop as the UDP socket's (PumpMessages). POSIX: the thread's epoll loop
// (StreamSockets_posix.cpp); Windows: WSAAsyncSelect and a timer on a hidden message window of
// that thread (StreamSockets_win32.cpp). Everything about connections (framing, limits, time
// limits, counts) is the listener's, written once.
//
// Text: addresses and ports are ASCII.
#pragma once

#include "UdpSocket.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace tessel::detail {

// A socket: a descriptor (POSIX) or a SOCKET (Windows).
using TSocketHandle = std::uintptr_t;

// What the sockets tell their owner, on the creating thread.
class TStreamSocketEvents {
public:
    // Listening socket Which (0: IPv4, 1: IPv6) has connections waiting.
    virtual void OnAcceptable(int Which) = 0;
    // Socket S has bytes, its end of stream or an error to read; or can take bytes again
    // (only while watched for writes). Either may come for a socket that has been closed and
    // whose handle was given again since: a read or send then finds nothing to do.
    virtual void OnReadable(TSocketHandle S) = 0;
    virtual void OnWritable(TSocketHandle S) = 0;
    // Every TickPeriod of Listen.
    virtual void OnTick() = 0;

protected:
    ~TStreamSocketEvents() = default;
};

enum class TAcceptResult : std::uint8_t {
    arAccepted,     // S and Peer are set; S is non-blocking and not yet watched
    arNone,         // nothing (more) waiting
    arNoDescriptor, // POSIX: none was left; the waiting connection was closed at once
};

class TStreamSockets {
public:
    // Receive and Send: nothing can be read or sent now.
    static constexpr long WouldBlock = -1;

    // Binds the notifications to the calling thread.
    explicit TStreamSockets(TStreamSocketEvents& Events);
    ~TStreamSockets();
    TStreamSockets(const TStreamSockets&) = delete;
    TStreamSockets& operator=(const TStreamSockets&) = delete;

    // Binds Addr:Port (and "::" beside "0.0.0.0", as TUdpSocket does), listens, and ticks every
    // TickPeriod. Protocol ("TCP", "TLS") names the port in a bind error. Raises
    // ESocketException and then leaves nothing open. Returns the bound port.
    int Listen(const std::string& Addr, const std::string& Port, const char* Protocol,
               std::chrono::milliseconds TickPeriod);
    // Closes the listening sockets and stops the ticks; accepted sockets are the owner's.
    void Close() noexcept;
    bool Listening() const noexcept;
    bool ListeningIPv6() const noexcept;

    TAcceptResult Accept(int Which, TSocketHandle& S, TPeer& Peer) noexcept;
    // Starts or changes the notifications of accepted socket S: reads always, writes when
    // Writes. Raises ESocketException.
    void Watch(TSocketHandle S, bool Writes);
    // Bytes read (> 0), 0 at the end of the stream or a reset, or WouldBlock.
    long Receive(TSocketHandle S, char* Buffer, std::size_t Size) noexcept;
    // Bytes sent (> 0), WouldBlock, or 0 when the peer is gone (its end shows in a read).
    long Send(TSocketHandle S, const char* Data, std::size_t Size) noexcept;
    // Closes S and ends its notifications.
    void CloseSocket(TSocketHandle S) noexcept;

    struct TImpl;

private:
    std::unique_ptr<TImpl> FImpl;
};

} // namespace tessel::detail
