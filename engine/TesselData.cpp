#include "TesselData.h"

#include <cstdio>

namespace tessel {

int LookupMonth(std::string_view Token) noexcept {
    if (Token.size() != 3) return 0;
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
    char buf[64];
    const int n = std::snprintf(buf, sizeof buf, "%s %2d %02d:%02d:%02d",
                                MonthNames[static_cast<std::size_t>(Month - 1)].data(), Day, Hour,
                                Minute, Second);
    Out.assign(buf, static_cast<std::size_t>(n));
}

} // namespace tessel
