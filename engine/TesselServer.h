// TTesselServer: the engine's component. Its parsing half turns a raw message into a
// TTesselData record by forwarding to its TTesselParser (TesselParser.h, which is all a
// program needs that only parses); its receiving half listens on a UDP port and hands every
// datagram, unparsed, to its owner.
//
// Text: Addr and Port are ASCII; raw messages are byte strings; record fields are UTF-8.
#pragma once

#include "Clock.h"
#include "TesselData.h"
#include "TesselParser.h"
#include "UdpSocket.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace tessel {

class TTesselServer;

// The data event: Sender is the component that received the datagram; SrcIP the sender's
// address, IPv4 in dotted decimal ("127.0.0.1"), IPv6 in its text form ("::1", see
// IPv6ToText); SrcPort its port in decimal; RawMessage the datagram's bytes up to the first
// NUL. The views are valid for the duration of the call only.
using TTesselServerDataAvailable =
    std::function<void(TTesselServer& Sender, std::string_view SrcIP, std::string_view SrcPort,
                       std::string_view RawMessage)>;

// The collector's event: every datagram whole (NUL bytes included) with its sender, without
// the text forms of the sender that the data event builds. Valid for the call only.
using TTesselServerDatagram = std::function<void(std::string_view Datagram, const TPeer& From)>;

class TTesselServer {
public:
    // Addr "0.0.0.0", Port "514", RelaxedSyntax true; nothing is opened. The data
    // notifications will run on the constructing thread (see UdpSocket.h). The clock is read
    // by the parsers (RFC 3164 year, fallback time stamp); it must outlive the component.
    explicit TTesselServer(const TClock& Clock = SystemClock());
    ~TTesselServer();
    TTesselServer(const TTesselServer&) = delete;
    TTesselServer& operator=(const TTesselServer&) = delete;

    const std::string& Addr() const noexcept { return FAddr; }
    void SetAddr(std::string Value) { FAddr = std::move(Value); }
    const std::string& Port() const noexcept { return FPort; }
    void SetPort(std::string Value) { FPort = std::move(Value); }
    bool RelaxedSyntax() const noexcept { return FParser.RelaxedSyntax(); }
    void SetRelaxedSyntax(bool Value) noexcept { FParser.SetRelaxedSyntax(Value); }
    const TTesselServerDataAvailable& OnDataAvailable() const noexcept { return FOnDataAvailable; }
    void SetOnDataAvailable(TTesselServerDataAvailable Handler) {
        FOnDataAvailable = std::move(Handler);
    }
    // When set, it gets the datagrams instead of the data event; set before Listen.
    void SetOnDatagram(TTesselServerDatagram Handler) { FOnDatagram = std::move(Handler); }

    // Binds UDP on Addr:Port and starts receiving; raises ESocketException (UdpSocket.h) with
    // the socket layer's message. Any thread; the events still run on the constructing thread.
    // Addr "0.0.0.0" also receives on every IPv6 interface, on the same port, where the host
    // has IPv6 (UdpSocket.h).
    void Listen();
    // Stops receiving on both; when it returns no event runs and none will until the next
    // Listen.
    void Close() noexcept;
    // Close after a last read on the calling thread: what is already queued goes to the events
    // for HandOutFor at most, and what is left then is counted in Losses().Unread
    // (TUdpSocket::DrainAndClose).
    void DrainAndClose(std::chrono::milliseconds HandOutFor) noexcept;
    bool Listening() const noexcept;
    // Whether the last Listen also receives on IPv6.
    bool ListeningIPv6() const noexcept;
    // Why the last Listen receives on IPv4 only although Addr asked for every interface (the
    // host has no IPv6); empty otherwise.
    std::string IPv6Unavailable() const;
    // The UDP port actually bound (useful with Port "0"), 0 when not listening.
    int BoundPort() const noexcept;

    // Datagrams longer than this are dropped whole (and counted in Losses).
    static constexpr std::size_t ReceiveBufferSize = 3001;
    // Datagrams that never reached an event since Listen, IPv4 and IPv6 together; any thread.
    TUdpLosses Losses() const noexcept;

    // The parse operations of TTesselParser, with this component's clock and RelaxedSyntax.
    const TTesselParser& Parser() const noexcept { return FParser; }
    void ParseRawMessage(std::string_view RawMessage, TTesselData& DecodedMessage) const {
        FParser.ParseRawMessage(RawMessage, DecodedMessage);
    }
    void ParseRawMessageRFC3164(std::string_view RawMessage, TTesselData& DecodedMessage) const {
        FParser.ParseRawMessageRFC3164(RawMessage, DecodedMessage);
    }
    void ParseRawMessageRFC5424(std::string_view RawMessage, TTesselData& DecodedMessage) const {
        FParser.ParseRawMessageRFC5424(RawMessage, DecodedMessage);
    }
    void HandleMalformedMessage(std::string_view RawMessage, TTesselData& DecodedMessage,
                                int Offset) const {
        FParser.HandleMalformedMessage(RawMessage, DecodedMessage, Offset);
    }

private:
    void HandleDatagram(std::string_view Datagram, const TPeer& From);

    std::unique_ptr<TUdpSocket> FUdpSocket;
    TTesselParser FParser;
    std::string FAddr;
    std::string FPort;
    TTesselServerDataAvailable FOnDataAvailable;
    TTesselServerDatagram FOnDatagram;
};

} // namespace tessel
