// The parts of the socket layer that do not depend on the platform.
#include "UdpSocket.h"

#include <algorithm>
#include <cstdio>

namespace tessel {

// Pumps in slices of at most 50 ms so Done is rechecked at least that often: with Timeout 120 ms
// and no message, the pumps last 50, 50, then about 20 ms.
bool PumpMessagesUntil(const std::function<bool()>& Done, std::chrono::milliseconds Timeout) {
    const auto until = std::chrono::steady_clock::now() + Timeout;
    while (!Done()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        // Done is checked once more at the deadline, so a condition met during the last pump still
        // counts.
        if (left.count() <= 0) return Done();
        PumpMessages(std::min(left, std::chrono::milliseconds(50)));
    }
    return true;
}

std::string IPv4ToText(std::uint32_t Addr) {
    // Takes the bytes in memory order, which for a network-order address is wire order.
    const auto* b = reinterpret_cast<const unsigned char*>(&Addr);
    return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." +
           std::to_string(b[3]);
}

std::string IPv6ToText(const std::array<std::uint8_t, 16>& Addr) {
    unsigned words[8];
    for (int i = 0; i < 8; ++i)
        words[i] = (unsigned{Addr[2 * i]} << 8) | Addr[2 * i + 1];
    // The first longest run of zero groups, if it has two or more.
    int bestBase = -1, bestLen = 0;
    for (int i = 0; i < 8;) {
        if (words[i] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && words[j] == 0)
            ++j;
        // Strictly greater, so among equal runs the first wins: for 1:0:0:2:0:0:3:4 the run at
        // index 1 becomes "::".
        if (j - i > bestLen) {
            bestBase = i;
            bestLen = j - i;
        }
        i = j;
    }
    if (bestLen < 2) bestBase = -1;

    std::string text;
    char group[8];
    for (int i = 0; i < 8; ++i) {
        if (bestBase >= 0 && i >= bestBase && i < bestBase + bestLen) {
            // Only the run's first index adds a colon; the next group's separator supplies the
            // second.
            if (i == bestBase) text += ':';
            continue;
        }
        if (i != 0) text += ':';
        // An IPv4-mapped or IPv4-compatible address ends in dotted decimal.
        if (i == 6 && bestBase == 0 && (bestLen == 6 || (bestLen == 5 && words[5] == 0xffff))) {
            std::uint32_t v4;
            std::copy(Addr.begin() + 12, Addr.end(), reinterpret_cast<std::uint8_t*>(&v4));
            text += IPv4ToText(v4);
            return text;
        }
        std::snprintf(group, sizeof group, "%x", words[i]);
        text += group;
    }
    // A run reaching the end needs a closing colon, giving "1::", or "::" for all zeros.
    if (bestBase >= 0 && bestBase + bestLen == 8) text += ':';
    return text;
}

std::string SenderAddressText(const TPeer& From) {
    return From.Family == TAddressFamily::afIPv6 ? IPv6ToText(From.Addr6) : IPv4ToText(From.Addr);
}

} // namespace tessel
