// How the TCP listener (TcpListener_posix.cpp) reads a connection: straight from the socket,
// or through TLS (OpenSSL 3) on it. Neither ever waits: the socket is non-blocking, a read
// takes what the system has, and the TLS side works on memory buffers (the bytes read are fed
// to OpenSSL, what OpenSSL has to send is sent without waiting, the rest kept until the socket
// is writable). So a handshake advances as its bytes arrive, in the listener's loop.
//
// Text: bytes; error texts are UTF-8 (OpenSSL's reasons are ASCII).
#pragma once

#ifdef _WIN32
#error "TlsTransport_posix.h is for POSIX systems"
#endif

#include "TcpListener.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

struct ssl_ctx_st;

namespace tessel::detail {

enum class TTransportRead {
    trMore,    // read something; there may be more
    trWaiting, // nothing to read now
    trEnd,     // the sender has finished (or reset the connection)
    trFailed,  // a TLS error: Error() says which
    trStopped, // Take returned false
};

class TTransport {
public:
    // Receives a connection's bytes; false stops the read (the bytes broke the framing).
    using TTake = std::function<bool(std::string_view Bytes)>;

    virtual ~TTransport() = default;
    // One read of the socket into Buffer (also used for the plaintext); every byte for the
    // owner goes to Take.
    virtual TTransportRead Read(char* Buffer, std::size_t Size, const TTake& Take) = 0;
    // TLS: whether bytes wait to be sent (then the owner watches for the socket being
    // writable and calls Flush).
    virtual bool WantsWrite() const noexcept { return false; }
    virtual void Flush() noexcept {}
    // TLS: false until the handshake has finished.
    virtual bool Established() const noexcept { return true; }
    // Why the last read failed.
    virtual std::string Error() const { return {}; }
};

// Plain TCP on socket Fd (not owned).
std::unique_ptr<TTransport> PlainTransport(int Fd);

// The server's TLS context, loaded once per Listen and shared by its connections.
class TTlsServer {
public:
    // Loads and checks the files; raises ETlsError naming the file and the reason.
    explicit TTlsServer(const TTlsSettings& Settings);
    ~TTlsServer();
    TTlsServer(const TTlsServer&) = delete;
    TTlsServer& operator=(const TTlsServer&) = delete;

    // The server side of a TLS connection on socket Fd (not owned); raises ETlsError.
    std::unique_ptr<TTransport> Transport(int Fd);

private:
    ssl_ctx_st* FContext = nullptr;
};

} // namespace tessel::detail
