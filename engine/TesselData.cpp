/*
 * Implements the month-name lookup, the emptying of a record's text fields before each parse, and
 * the fixed-width RFC 3164 time text, all based on MonthNames.
 */
#include "TesselData.h"

namespace tessel {

int LookupMonth(std::string_view Token) noexcept {
    if (Token.size() != 3) return 0;
    // ASCII-only case folding; any other byte is compared unchanged.
    auto upper = [](char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; };
    for (int m = 0; m < 12; ++m) {
        const std::string_view name = MonthNames[static_cast<std::size_t>(m)];
        if (upper(Token[0]) == upper(name[0]) && upper(Token[1]) == upper(name[1]) &&
            upper(Token[2]) == upper(name[2]))
            return m + 1;
    }
    return 0;
}

void ClearTextFields(TTesselData& Data) noexcept {
    Data.Text.clear();
    Data.Process.clear();
    Data.HostName.clear();
    Data.TimeString.clear();
    Data.MsgID.clear();
    Data.StructData.clear();
}

void FormatTimeString(std::string& Out, int Month, int Day, int Hour, int Minute, int Second) {
    // Hand-made "%s %2d %02d:%02d:%02d": this runs for every RFC 3164 message.
    auto two = [](char* P, int V, char Pad) {
        // Writes two digits of V, with Pad in place of a leading zero below 10; V is expected to
        // be 0..99.
        P[0] = V >= 10 ? static_cast<char>('0' + V / 10 % 10) : Pad;
        P[1] = static_cast<char>('0' + V % 10);
    };
    // Month must be 1..12, since it indexes MonthNames directly.
    const std::string_view month = MonthNames[static_cast<std::size_t>(Month - 1)];
    char buf[15];
    buf[0] = month[0];
    buf[1] = month[1];
    buf[2] = month[2];
    buf[3] = ' ';
    two(buf + 4, Day, ' ');
    buf[6] = ' ';
    two(buf + 7, Hour, '0');
    buf[9] = ':';
    two(buf + 10, Minute, '0');
    buf[12] = ':';
    two(buf + 13, Second, '0');
    // Always 15 bytes: Month 3, Day 5 and 9:07:00 give "Mar  5 09:07:00".
    Out.assign(buf, sizeof buf);
}

} // namespace tessel
