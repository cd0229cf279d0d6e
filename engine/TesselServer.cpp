/*
 * Carries out the component's receiving half. The constructor builds the socket, and the parser
 * with the given clock, and sets the default address and port. The socket queries are passed
 * straight to the socket. Listen gives the socket either the collector's handler itself or a
 * lambda that calls HandleDatagram. HandleDatagram builds the sender's text forms and hands the
 * datagram, cut at its first NUL, to the data event.
 */
#include "TesselServer.h"

#include "UdpSocket.h"

#include <cstring>

namespace tessel {

TTesselServer::TTesselServer(const TClock& Clock)
    : FUdpSocket(std::make_unique<TUdpSocket>()), FParser(Clock), FAddr("0.0.0.0"), FPort("514") {}

TTesselServer::~TTesselServer() {
    // The field is emptied before the socket goes.
    std::unique_ptr<TUdpSocket> socket = std::move(FUdpSocket);
    socket.reset();
}

void TTesselServer::Listen() {
    // The datagram event goes to the socket itself: one call less for every datagram.
    if (FOnDatagram) {
        FUdpSocket->Listen(FAddr, FPort, ReceiveBufferSize, FOnDatagram);
        return;
    }
    // The lambda captures this, so the component has to outlive the socket's listening.
    FUdpSocket->Listen(
        FAddr, FPort, ReceiveBufferSize,
        [this](std::string_view Datagram, const TPeer& From) { HandleDatagram(Datagram, From); });
}

void TTesselServer::Close() noexcept {
    FUdpSocket->Close();
}

void TTesselServer::DrainAndClose(std::chrono::milliseconds HandOutFor) noexcept {
    FUdpSocket->DrainAndClose(HandOutFor);
}

bool TTesselServer::Listening() const noexcept {
    return FUdpSocket->Listening();
}

bool TTesselServer::ListeningIPv6() const noexcept {
    return FUdpSocket->ListeningIPv6();
}

std::string TTesselServer::IPv6Unavailable() const {
    return FUdpSocket->IPv6Unavailable();
}

int TTesselServer::BoundPort() const noexcept {
    return FUdpSocket->BoundPort();
}

TUdpLosses TTesselServer::Losses() const noexcept {
    return FUdpSocket->Losses();
}

void TTesselServer::HandleDatagram(std::string_view Datagram, const TPeer& From) {
    // With no data event set, the datagram is dropped here and goes nowhere else.
    if (!FOnDataAvailable) return;
    const std::string srcIP = SenderAddressText(From);
    const std::string srcPort = std::to_string(From.Port);
    // find returns npos when there is no NUL, and substr(0, npos) keeps the whole datagram;
    // "ab\0cd" is handed on as "ab".
    FOnDataAvailable(*this, srcIP, srcPort, Datagram.substr(0, Datagram.find('\0')));
}

} // namespace tessel
