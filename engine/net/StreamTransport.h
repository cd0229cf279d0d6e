// What a stream listener's connection speaks on its socket: plain bytes, or TLS. A transport
// works on buffers only and never touches a socket: the listener reads the socket and hands
// the bytes to Receive, which passes the sender's plaintext on to the framer; what the
// transport has to send back (handshake messages, alerts, the close notice) waits in Outgoing
// until the listener has sent it. So a handshake advances as its bytes arrive, inside the
// listener's loop, and never waits.
//
// One implementation per kind: plain (StreamTransport.cpp), TLS through OpenSSL
// (TlsTransport_posix.cpp) and through Schannel (TlsTransport_win32.cpp). A transport is used
// by one thread at a time.
//
// Text: the stream is bytes; Error() texts are UTF-8.
#pragma once

#include "Exceptions.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace tessel {

// TLS on every connection of a listener. CertificateFile: the server's certificate (POSIX: a
// PEM file of its chain, its own certificate first; Windows: the thumbprint of a certificate
// in LocalMachine\My or the absolute path of a PFX file, with its key); KeyFile: its private
// key (POSIX: a PEM file that must give others no permission; Windows: not used).
// ClientCAFile, when not empty: the CAs that client certificates must verify against, and a
// client without one is refused (mutual TLS; POSIX only). Names are UTF-8.
struct TTlsSettings {
    std::string CertificateFile;
    std::string KeyFile;
    std::string ClientCAFile;
    bool Enabled() const noexcept { return !CertificateFile.empty(); }
};

// TLS cannot be set up as asked: a file or certificate that cannot be read or used, a key that
// does not belong to the certificate, a key open to every user, or no TLS in this build.
class ETlsError : public Exception {
public:
    using Exception::Exception;
};

enum class TTransportResult : std::uint8_t {
    trOk,      // every byte taken; the plaintext they completed went to the handler
    trEnd,     // the peer ended the session in order (TLS close_notify); nothing more comes
    trFailed,  // a protocol error, Error() says which; Outgoing() may hold an alert to send
    trStopped, // the plaintext handler returned false
};

class TStreamTransport {
public:
    // Receives the sender's bytes in order; false stops Receive (they broke the framing).
    using TPlaintext = std::function<bool(std::string_view Bytes)>;

    // Working space that Receive may use for the call only (shared by the connections of a
    // listener): at least this many bytes.
    static constexpr std::size_t ScratchSize = 64 * 1024;

    virtual ~TStreamTransport() = default;

    // Takes Bytes as received from the socket (the transport may overwrite them, for example
    // to decrypt in place) and hands every plaintext byte they complete, in order, to
    // Plaintext. After trEnd, trFailed or trStopped the connection is done: no further call
    // but Outgoing, Sent and Error.
    virtual TTransportResult Receive(std::span<char> Bytes, std::span<char> Scratch,
                                     const TPlaintext& Plaintext) = 0;

    // Bytes for the peer, in order; the owner sends what the socket takes and says how many
    // with Sent. Empty for a plain transport.
    virtual std::string_view Outgoing() const noexcept = 0;
    virtual void Sent(std::size_t Count) noexcept = 0;

    // False until the handshake has finished; a plain transport is established at once.
    virtual bool Established() const noexcept = 0;

    // Ends the session in order: the close notice (TLS close_notify) goes to Outgoing.
    virtual void Shutdown() noexcept = 0;

    // Why the last Receive failed.
    virtual const std::string& Error() const noexcept = 0;
};

// Makes the transports of one listener's connections; a TLS one holds the server's credentials,
// loaded once and shared by its connections.
class TTransportFactory {
public:
    virtual ~TTransportFactory() = default;
    // A transport for a new connection; raises ETlsError when one cannot be made.
    virtual std::unique_ptr<TStreamTransport> Open() = 0;
};

std::unique_ptr<TTransportFactory> PlainTransports();

// The server side of TLS (1.2 minimum, no renegotiation), by the platform's library. Loads and
// checks the credentials; raises ETlsError naming the file or certificate and the reason.
std::unique_ptr<TTransportFactory> TlsTransports(const TTlsSettings& Settings);

} // namespace tessel
