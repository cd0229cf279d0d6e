// The viewer's view of the collector service, as the status bar shows it.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace tessel {

enum TServerStatus : std::uint8_t {
    tssInit,
    tssNotInstalled,
    tssRunning,
    tssNotRunning,
};

inline constexpr std::array<std::string_view, 4> ServerStatusTexts = {
    "Initializing", "Tessel Server not installed", "Tessel Server running",
    "Tessel Server not running"};

struct TStatusColor {
    std::uint8_t R, G, B;
};

// Text colour of each status: black, red, green, red.
inline constexpr std::array<TStatusColor, 4> ServerStatusColors = {
    TStatusColor{0, 0, 0}, TStatusColor{255, 0, 0}, TStatusColor{0, 128, 0},
    TStatusColor{255, 0, 0}};

// The collector's service name, as the service manager knows it.
inline constexpr std::string_view TesselServiceName = "TesselServer";

// The status text padded with spaces to 50 characters, as the panel draws it.
std::string PaddedStatusText(TServerStatus Status);

// Status from the answer of QueryServiceRunning.
constexpr TServerStatus ServerStatusFromQuery(bool Found, bool Running) noexcept {
    return !Found ? tssNotInstalled : (Running ? tssRunning : tssNotRunning);
}

} // namespace tessel
