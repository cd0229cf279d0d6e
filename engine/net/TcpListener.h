// Syslog over TCP (RFC 6587) and TLS (RFC 5425): a listening socket whose connections are
// read on the thread that created it, in the same notification loop as TUdpSocket
// (UdpSocket.h: PumpMessages). Every connection has its transport (StreamTransport.h: plain or
// TLS) and its own TTcpFramer (TcpFraming.h); each message it frames is handed to the owner
// with its sender. The connection handling is written once (TcpListener.cpp) over the
// platform's sockets (StreamSockets.h).
//
// Limits, so that one sender cannot hurt the rest:
//   - at most MaxConnections open connections, and at most MaxConnectionsPerHost from one
//     address; one more is accepted and closed at once, and counted with the address that
//     holds the most;
//   - a connection that sends nothing for IdleTimeout is closed;
//   - a message not complete within MessageTimeout of its first byte closes its connection,
//     and is counted: a sender that trickles bytes cannot hold a connection for ever;
//   - a connection keeps at most MaxMessage bytes of the message it is in (the framer's
//     limit); a longer message is handed out cut, and counted;
//   - a bad octet count closes that connection only, and is counted with its reason.
//
// With TLS (TTlsSettings given to Listen) every connection first completes a TLS handshake,
// then its decrypted bytes are framed as above. A handshake is read as its bytes arrive, never
// waited for: one slow or hostile client cannot hold up the others. A failed handshake, one
// not finished within HandshakeTimeout of the accept, and a TLS error later on close that
// connection only, and are counted with the reason.
//
// Listen and Close may be called from any thread; Close first hands out every message whose
// frame has been received whole (also what still waits in the system's buffers), then closes
// every connection and the listening sockets; afterwards no notification runs and none
// starts. Listening on "0.0.0.0" also listens on "::" (IPv6 only), as TUdpSocket does.
//
// Text: addresses and ports are ASCII; messages are bytes; texts are UTF-8.
#pragma once

#include "StreamTransport.h"
#include "UdpSocket.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace tessel {

struct TTcpLimits {
    std::size_t MaxMessage = 3001;
    std::size_t MaxOctetCount = 1 << 20;
    std::size_t MaxConnections = 1000;
    std::size_t MaxConnectionsPerHost = 100;
    std::chrono::milliseconds IdleTimeout = std::chrono::minutes(5);
    // From a message's first byte to its end.
    std::chrono::milliseconds MessageTimeout = std::chrono::seconds(60);
    // TLS only: from the connection's accept to its finished handshake.
    std::chrono::milliseconds HandshakeTimeout = std::chrono::seconds(60);
};

// Counted since Listen.
struct TTcpLosses {
    // Messages over MaxMessage, handed out cut, and the largest whole length among them.
    std::uint64_t Cut = 0;
    std::uint64_t LargestCut = 0;
    // Connections closed at once because MaxConnections were open, or MaxConnectionsPerHost
    // from their address; at the last of them, the address that held the most connections
    // and how many.
    std::uint64_t Refused = 0;
    std::string BusiestAddress;
    std::size_t BusiestCount = 0;
    // Connections closed at once because the process had no file descriptor left (POSIX).
    std::uint64_t NoDescriptor = 0;
    // Connections closed for a bad octet count, and the last of them: "<address> port <n>:
    // <the framer's reason>".
    std::uint64_t BadFrames = 0;
    std::string LastBadFrame;
    // Frames that had begun but not ended when their connection closed.
    std::uint64_t Incomplete = 0;
    // Connections closed for sending nothing for IdleTimeout.
    std::uint64_t IdleClosed = 0;
    // Connections closed because their message was not complete within MessageTimeout (the
    // message is lost), and the last of them: "<address> port <n>".
    std::uint64_t SlowMessages = 0;
    std::string LastSlowMessage;
    // TLS connections closed for a failed handshake (also one not finished in time, or a
    // connection that ended during it) or a later TLS error, and the last of them:
    // "<address> port <n>: <reason>".
    std::uint64_t TlsFailed = 0;
    std::string LastTlsFailure;
};

class TTcpListener {
public:
    // Message: its first MaxMessage bytes; Length: its whole length. Valid for the call only.
    using TOnMessage =
        std::function<void(std::string_view Message, std::size_t Length, const TPeer& From)>;

    // Binds the notifications to the calling thread.
    TTcpListener();
    ~TTcpListener();
    TTcpListener(const TTcpListener&) = delete;
    TTcpListener& operator=(const TTcpListener&) = delete;

    // Binds Addr:Port (Port decimal 0..65535, 0: any free port), listens and starts the
    // notifications; with Tls enabled every connection speaks TLS. Raises ESocketException
    // (or ETlsError for the TLS files) and then leaves nothing open. An open listener is
    // closed first.
    void Listen(const std::string& Addr, const std::string& Port, const TTcpLimits& Limits,
                TOnMessage OnMessage, const TTlsSettings& Tls = {});
    void Close() noexcept;
    bool Listening() const noexcept;
    bool ListeningIPv6() const noexcept;
    // The local port bound by the last Listen, or 0 when closed.
    int BoundPort() const noexcept;
    // Open connections; any thread.
    std::size_t Connections() const noexcept;
    // Any thread.
    TTcpLosses Losses() const;

    struct TImpl;

private:
    std::unique_ptr<TImpl> FImpl;
};

} // namespace tessel
