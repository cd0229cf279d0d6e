// Syslog over TCP (RFC 6587): a listening socket whose connections are read on the thread that
// created it, in the same notification loop as TUdpSocket (UdpSocket.h: PumpMessages). Every
// connection has its own TTcpFramer (TcpFraming.h); each message it frames is handed to the
// owner with its sender.
//
// Limits, so that one sender cannot hurt the rest:
//   - at most MaxConnections open connections; one more is accepted and closed at once, and
//     counted;
//   - a connection that sends nothing for IdleTimeout is closed;
//   - a connection keeps at most MaxMessage bytes of the message it is in (the framer's
//     limit); a longer message is handed out cut, and counted;
//   - a bad octet count closes that connection only, and is counted with its reason.
//
// With TLS (RFC 5425: TTlsSettings given to Listen) every connection first completes a TLS
// handshake (TLS 1.2 or 1.3), then its decrypted bytes are framed as above. A handshake is
// read as its bytes arrive, never waited for: one slow or hostile client cannot hold up the
// others. A failed handshake, one not finished within HandshakeTimeout, and a TLS error later
// on close that connection only, and are counted with the reason. Only the POSIX build has
// TLS (OpenSSL); the Windows listener raises ETlsError when asked for it.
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
    std::chrono::milliseconds IdleTimeout = std::chrono::minutes(5);
    // TLS only: from the connection's accept to its finished handshake.
    std::chrono::milliseconds HandshakeTimeout = std::chrono::seconds(60);
};

// Counted since Listen.
struct TTcpLosses {
    // Messages over MaxMessage, handed out cut, and the largest whole length among them.
    std::uint64_t Cut = 0;
    std::uint64_t LargestCut = 0;
    // Connections closed at once because MaxConnections were open.
    std::uint64_t Refused = 0;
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
