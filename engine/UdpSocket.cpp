// The parts of the socket layer that do not depend on the platform.
#include "UdpSocket.h"

#include <algorithm>

namespace tessel {

// Pumps in slices of at most 50 ms, so Done is checked at least that often; a Timeout of 120 ms
// gives slices of 50, 50, then about 20.
bool PumpMessagesUntil(const std::function<bool()>& Done, std::chrono::milliseconds Timeout) {
    const auto until = std::chrono::steady_clock::now() + Timeout;
    while (!Done()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        // When time is up, Done is asked once more, so a condition met by the last pump still
        // counts.
        if (left.count() <= 0) return Done();
        PumpMessages(std::min(left, std::chrono::milliseconds(50)));
    }
    return true;
}

std::string IPv4ToText(std::uint32_t Addr) {
    // Reads the bytes in memory order; since Addr is in network byte order, b[0] is the first
    // octet on any host.
    const auto* b = reinterpret_cast<const unsigned char*>(&Addr);
    return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." +
           std::to_string(b[3]);
}

} // namespace tessel
