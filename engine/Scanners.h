// The scanning functions shared by both parsers and the format decision.
// Positions are 1-based, as everywhere in the parsers: Pos designates byte Pos of Raw,
// and a position is in range when 1 <= Pos <= Raw.size().
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tessel {

constexpr bool IsDigit(char C) noexcept {
    return C >= '0' && C <= '9';
}

// True when Pos is in range and the byte there is C.
inline bool ByteAt(std::string_view Raw, int Pos, char C) noexcept {
    return Pos >= 1 && static_cast<std::size_t>(Pos) <= Raw.size() &&
           Raw[static_cast<std::size_t>(Pos - 1)] == C;
}

inline bool InRange(std::string_view Raw, int Pos) noexcept {
    return Pos >= 1 && static_cast<std::size_t>(Pos) <= Raw.size();
}

constexpr bool IsTokenByte(char C) noexcept {
    return (C >= 'A' && C <= 'Z') || (C >= 'a' && C <= 'z') || IsDigit(C) || C == '.' || C == '-' ||
           C == '_' || C == '/';
}

inline void SkipSpaces(std::string_view Raw, int& Pos) noexcept {
    while (ByteAt(Raw, Pos, ' '))
        ++Pos;
}

// The results are views into Raw; the position rests on the first byte not taken.
inline std::string_view ScanDigits(std::string_view Raw, int& Pos) noexcept {
    const int start = Pos;
    while (InRange(Raw, Pos) && IsDigit(Raw[static_cast<std::size_t>(Pos - 1)]))
        ++Pos;
    return Pos > start ? Raw.substr(static_cast<std::size_t>(start - 1),
                                    static_cast<std::size_t>(Pos - start))
                       : std::string_view{};
}

inline std::string_view ScanToken(std::string_view Raw, int& Pos) noexcept {
    const int start = Pos;
    while (InRange(Raw, Pos) && IsTokenByte(Raw[static_cast<std::size_t>(Pos - 1)]))
        ++Pos;
    return Pos > start ? Raw.substr(static_cast<std::size_t>(start - 1),
                                    static_cast<std::size_t>(Pos - start))
                       : std::string_view{};
}
inline constexpr std::string_view InvalidStructuredDataText =
    "Tessel message has invalid structured data";

// Structured data from Pos on; false on unbalanced brackets (Pos then rests at the end).
bool TryScanStructuredData(std::string_view Raw, int& Pos, std::string_view& Data) noexcept;
// The same, raising InvalidStructuredDataText on unbalanced brackets.
std::string_view ScanStructuredData(std::string_view Raw, int& Pos);

// "<FixedText> (\"<Raw as text>\")", appended to Out or returned.
void AppendParseErrorMessage(std::string& Out, std::string_view FixedText, std::string_view Raw);
std::string ParseErrorMessage(std::string_view FixedText, std::string_view Raw);
[[noreturn]] void RaiseParseError(std::string_view FixedText, std::string_view Raw);

// A run of ASCII digits as a signed 32-bit number; false when empty or too large.
inline bool DigitsToInt32(std::string_view Digits, std::int32_t& Value) noexcept {
    if (Digits.empty()) return false;
    std::int64_t v = 0;
    for (const char c : Digits) {
        if (!IsDigit(c)) return false;
        v = v * 10 + (c - '0');
        if (v > INT32_MAX) return false;
    }
    Value = static_cast<std::int32_t>(v);
    return true;
}

} // namespace tessel
