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
    FUdpSocket->Listen(FAddr, FPort, [this] { HandleDatagram(); });
}

void TTesselServer::Close() noexcept {
    FUdpSocket->Close();
}

bool TTesselServer::Listening() const noexcept {
    return FUdpSocket->Listening();
}

int TTesselServer::BoundPort() const noexcept {
    return FUdpSocket->BoundPort();
}

void TTesselServer::HandleDatagram() {
    char buffer[ReceiveBufferSize]; // not cleared: only the bytes read are used
    TUdpSender from;
    const int len = FUdpSocket->ReceiveFrom(buffer, sizeof buffer, from);
    if (len <= 0) return; // empty, failed, or longer than the buffer: dropped
    const std::string srcIP = IPv4ToText(from.Addr);
    const std::string srcPort = std::to_string(from.Port);
    if (!FOnDataAvailable) return;
    const void* nul = std::memchr(buffer, 0, static_cast<std::size_t>(len));
    const std::size_t size = nul ? static_cast<std::size_t>(static_cast<const char*>(nul) - buffer)
                                 : static_cast<std::size_t>(len);
    FOnDataAvailable(*this, srcIP, srcPort, std::string_view(buffer, size));
}

} // namespace tessel
