#include "TesselServer.h"

namespace tessel {

TTesselServer::TTesselServer(const TClock& Clock)
    : FClock(&Clock), FAddr("0.0.0.0"), FPort("514"), FRelaxedSyntax(true) {}

TTesselServer::~TTesselServer() = default;

} // namespace tessel
