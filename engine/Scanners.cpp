#include "Scanners.h"

#include "Exceptions.h"
#include "Utf8.h"

namespace tessel {

namespace {

constexpr bool IsTokenByte(char C) noexcept {
    return (C >= 'A' && C <= 'Z') || (C >= 'a' && C <= 'z') || IsDigit(C) || C == '.' || C == '-' ||
           C == '_' || C == '/';
}

inline std::string_view Span(std::string_view Raw, int From, int To) noexcept {
    return Raw.substr(static_cast<std::size_t>(From - 1), static_cast<std::size_t>(To - From));
}

} // namespace

void SkipSpaces(std::string_view Raw, int& Pos) noexcept {
    while (ByteAt(Raw, Pos, ' '))
        ++Pos;
}

std::string_view ScanDigits(std::string_view Raw, int& Pos) noexcept {
    const int start = Pos;
    while (InRange(Raw, Pos) && IsDigit(Raw[static_cast<std::size_t>(Pos - 1)]))
        ++Pos;
    return Pos > start ? Span(Raw, start, Pos) : std::string_view{};
}

std::string_view ScanToken(std::string_view Raw, int& Pos) noexcept {
    const int start = Pos;
    while (InRange(Raw, Pos) && IsTokenByte(Raw[static_cast<std::size_t>(Pos - 1)]))
        ++Pos;
    return Pos > start ? Span(Raw, start, Pos) : std::string_view{};
}

std::string_view ScanStructuredData(std::string_view Raw, int& Pos) {
    int depth = 0;
    const int start = Pos;
    while (InRange(Raw, Pos)) {
        const char c = Raw[static_cast<std::size_t>(Pos - 1)];
        if (c == '[') {
            ++depth;
            ++Pos;
        } else if (c == ']') {
            --depth;
            ++Pos;
            if (!ByteAt(Raw, Pos, '[')) break;
        } else if (c == '\\') {
            const bool escapes = ByteAt(Raw, Pos + 1, '"') || ByteAt(Raw, Pos + 1, '\\') ||
                                 ByteAt(Raw, Pos + 1, ']');
            Pos += escapes ? 2 : 1;
        } else {
            ++Pos;
        }
    }
    if (depth != 0) RaiseParseError("Tessel message has invalid structured data", Raw);
    return Pos > start ? Span(Raw, start, Pos) : std::string_view{};
}

std::string ParseErrorMessage(std::string_view FixedText, std::string_view Raw) {
    std::string msg;
    msg.reserve(FixedText.size() + Raw.size() + 5);
    msg.append(FixedText).append(" (\"");
    AppendSanitizedUtf8(msg, Raw);
    msg.append("\")");
    return msg;
}

void RaiseParseError(std::string_view FixedText, std::string_view Raw) {
    throw ETesselParseException(ParseErrorMessage(FixedText, Raw));
}

bool DigitsToInt32(std::string_view Digits, std::int32_t& Value) noexcept {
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
