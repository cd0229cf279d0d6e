// The decoded form of one log message and the code tables shared by the engine and the viewer.
//
// Text: raw messages and `Text` are byte strings (std::string holding the datagram's bytes).
// The other text fields are UTF-8 std::string; the token fields are ASCII only, and the
// viewer passes every line as UTF-8, so no conversion is needed until the GUI edge.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace tessel {

enum TTesselFacility : std::uint8_t {
    TESSEL_FACILITY_KERNEL,
    TESSEL_FACILITY_USER,
    TESSEL_FACILITY_MAIL,
    TESSEL_FACILITY_SYS_DAEMON,
    TESSEL_FACILITY_SECURITY1,
    TESSEL_FACILITY_INTERNAL,
    TESSEL_FACILITY_LPR,
    TESSEL_FACILITY_NNTP,
    TESSEL_FACILITY_UUCP,
    TESSEL_FACILITY_CLOCK1,
    TESSEL_FACILITY_SECURITY2,
    TESSEL_FACILITY_FTP,
    TESSEL_FACILITY_NTP,
    TESSEL_FACILITY_AUDIT,
    TESSEL_FACILITY_ALERT,
    TESSEL_FACILITY_CLOCK2,
    TESSEL_FACILITY_LOCAL0,
    TESSEL_FACILITY_LOCAL1,
    TESSEL_FACILITY_LOCAL2,
    TESSEL_FACILITY_LOCAL3,
    TESSEL_FACILITY_LOCAL4,
    TESSEL_FACILITY_LOCAL5,
    TESSEL_FACILITY_LOCAL6,
    TESSEL_FACILITY_LOCAL7,
};

// Lower values are more severe; the viewer's range filter relies on this order.
enum TTesselSeverity : std::uint8_t {
    TESSEL_SEVERITY_EMERGENCY,
    TESSEL_SEVERITY_ALERT,
    TESSEL_SEVERITY_CRITICAL,
    TESSEL_SEVERITY_ERROR,
    TESSEL_SEVERITY_WARNING,
    TESSEL_SEVERITY_NOTICE,
    TESSEL_SEVERITY_INFORMATIONAL,
    TESSEL_SEVERITY_DEBUG,
};

inline constexpr std::array<std::string_view, 24> FacilityNames = {
    "KERNEL", "USER",   "MAIL",      "SYS_DAEMON", "SECURITY1", "INTERNAL", "LPR",    "NNTP",
    "UUCP",   "CLOCK1", "SECURITY2", "FTP",        "NTP",       "AUDIT",    "ALERT",  "CLOCK2",
    "LOCAL0", "LOCAL1", "LOCAL2",    "LOCAL3",     "LOCAL4",    "LOCAL5",   "LOCAL6", "LOCAL7"};

inline constexpr std::array<std::string_view, 8> SeverityNames = {
    "EMERGENCY", "ALERT", "CRITICAL", "ERROR", "WARNING", "NOTICE", "INFORMATIONAL", "DEBUG"};

inline constexpr std::array<std::string_view, 12> MonthNames = {
    "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Month number 1..12 of a month abbreviation, letters a-z compared without case;
// 0 when the token is not a month name.
int LookupMonth(std::string_view Token) noexcept;

// A plain value record; the caller owns it and may reuse it for one parse after another.
struct TTesselData {
    std::int32_t PID = 0;
    std::int32_t PRI = 0;
    TTesselFacility Facility = TESSEL_FACILITY_KERNEL;
    TTesselSeverity Severity = TESSEL_SEVERITY_EMERGENCY;
    std::string Text; // raw bytes, never converted
    std::string Process;
    std::string HostName;
    std::uint16_t Year = 0;
    std::uint16_t Month = 0;
    std::uint16_t Day = 0;
    std::uint16_t Hour = 0;
    std::uint16_t Minute = 0;
    std::uint16_t Second = 0;
    std::uint16_t MilliSec = 0;
    std::string TimeString;
    bool RFC5424 = false;
    std::int32_t MsgVer = 0;
    std::string MsgID;
    std::string StructData;
    double TZBias = 0.0; // days; +1/24 for "+01:00"
};

// Empties the six text fields; every parse starts with this.
void ClearTextFields(TTesselData& Data) noexcept;

// Writes "%s %2d %02.2d:%02.2d:%02.2d" (month abbreviation, day, hour, minute, second)
// into Out, reusing its storage.
void FormatTimeString(std::string& Out, int Month, int Day, int Hour, int Minute, int Second);

} // namespace tessel
