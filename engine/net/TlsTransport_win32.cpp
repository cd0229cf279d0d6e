#ifndef _WIN32
#error "TlsTransport_win32.cpp is for Windows; other systems build TlsTransport_posix.cpp"
#endif
// The server side of TLS on Windows: not built yet, so a TLS port cannot be opened.
#include "StreamTransport.h"

namespace tessel {

std::unique_ptr<TTransportFactory> TlsTransports(const TTlsSettings&) {
    throw ETlsError("TLS is not available in the Windows build yet");
}

} // namespace tessel
