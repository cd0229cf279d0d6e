/*
 * Helpers shared by both platforms' configuration readers. They cover a strict text-to-integer
 * parser, blank trimming, escaping of text for error messages, and gathering every setting into
 * one TCollectorConfig.
 */
#include "Config.h"

#include "Utf8.h"

#include <cstdint>

namespace tessel {

int StrToIntDef(const std::string& Text, int Default) noexcept {
    std::size_t i = 0;
    while (i < Text.size() && Text[i] == ' ')
        ++i;
    bool negative = false;
    if (i < Text.size() && (Text[i] == '+' || Text[i] == '-')) negative = Text[i++] == '-';
    unsigned base = 10;
    if (i < Text.size() && (Text[i] == '$' || Text[i] == 'x' || Text[i] == 'X')) {
        base = 16;
        ++i;
    } else if (i + 1 < Text.size() && Text[i] == '0' &&
               (Text[i + 1] == 'x' || Text[i + 1] == 'X')) {
        base = 16;
        i += 2;
    }
    // Nothing after the blanks, sign or prefix ("", "-", "0x") gives Default. Trailing blanks also
    // give Default, since they fail the digit test below.
    if (i >= Text.size()) return Default;
    std::uint64_t value = 0;
    for (; i < Text.size(); ++i) {
        const char c = Text[i];
        unsigned digit;
        if (c >= '0' && c <= '9')
            digit = static_cast<unsigned>(c - '0');
        else if (base == 16 && c >= 'a' && c <= 'f')
            digit = static_cast<unsigned>(c - 'a' + 10);
        else if (base == 16 && c >= 'A' && c <= 'F')
            digit = static_cast<unsigned>(c - 'A' + 10);
        else
            return Default;
        value = value * base + digit;
        // Caps the magnitude at 2^31 after every digit. The 64-bit value therefore never
        // overflows, and only a negative number may keep 2^31.
        if (value > 0x80000000ULL) return Default;
    }
    if (!negative && value > 0x7FFFFFFFULL) return Default;
    // Negating in 64 bits turns "-2147483648" (value 0x80000000) into INT_MIN without signed
    // overflow. Its positive twin "2147483648" was already refused above.
    return negative ? static_cast<int>(-static_cast<std::int64_t>(value)) : static_cast<int>(value);
}

TCollectorConfig ReadCollectorConfig() {
    TCollectorConfig c;
    // The readings run in this order, and the first one that raises ends the whole call before
    // later settings are read.
    c.Port = ReadPortSetting();
    c.TcpPort = ReadTcpPortSetting();
    c.TcpMaxConnections = ReadConnectionCapSetting("TcpMaxConnections");
    c.TcpMaxConnectionsPerHost = ReadConnectionCapSetting("TcpMaxConnectionsPerHost");
    c.Tls = ReadTlsSettings();
    c.Forward = ReadForwardSettings();
    return c;
}

std::string TrimBlanks(const std::string& Text) {
    const std::size_t first = Text.find_first_not_of(" \t");
    if (first == std::string::npos) return {};
    return Text.substr(first, Text.find_last_not_of(" \t") - first + 1);
}

std::string EscapeControlBytes(std::string_view Text) {
    std::string shown;
    shown.reserve(Text.size());
    for (const char c : Text) {
        const auto b = static_cast<unsigned char>(c);
        // Bytes from 0x80 up pass unchanged, so multi-byte UTF-8 sequences reach AssignUtf8Text
        // intact.
        if (b >= 0x20 && b != 0x7F) {
            shown += c;
            continue;
        }
        const char hex[] = "0123456789ABCDEF";
        shown += {'\\', 'x', hex[b >> 4], hex[b & 15]};
    }
    std::string text;
    AssignUtf8Text(text, shown);
    return text;
}

} // namespace tessel
