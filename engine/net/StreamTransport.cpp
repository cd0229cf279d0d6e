// The plain transport: the socket's bytes are the sender's bytes.
#include "StreamTransport.h"

namespace tessel {

namespace {

// Passes the socket's bytes straight through. It has no handshake, so it is established at once,
// and its Outgoing is always empty, so there is nothing to send.
class TPlainTransport final : public TStreamTransport {
public:
    TTransportResult Receive(std::span<char> Bytes, std::span<char>,
                             const TPlaintext& Plaintext) override {
        // The whole buffer is plaintext, so Receive returns only trOk or trStopped, never trEnd or
        // trFailed. Scratch is not used.
        return Plaintext(std::string_view(Bytes.data(), Bytes.size()))
                   ? TTransportResult::trOk
                   : TTransportResult::trStopped;
    }
    std::string_view Outgoing() const noexcept override { return {}; }
    void Sent(std::size_t) noexcept override {}
    bool Established() const noexcept override { return true; }
    void Shutdown() noexcept override {}
    const std::string& Error() const noexcept override { return FError; }

private:
    // Error() returns a reference, so the empty text must live in the object.
    std::string FError; // always empty
};

class TPlainTransports final : public TTransportFactory {
public:
    std::unique_ptr<TStreamTransport> Open() override {
        return std::make_unique<TPlainTransport>();
    }
};

} // namespace

std::unique_ptr<TTransportFactory> PlainTransports() {
    return std::make_unique<TPlainTransports>();
}

} // namespace tessel
