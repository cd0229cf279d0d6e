/*
 * Implements the structured-data scanner and the parse-error text and exception that both parsers
 * share, on the 1-based positions of Scanners.h. ScanStructuredData is the raising form of
 * TryScanStructuredData. RaiseParseError builds its message through ParseErrorMessage and
 * AppendParseErrorMessage.
 */
#include "Scanners.h"

#include "Exceptions.h"
#include "Utf8.h"

namespace tessel {

namespace {

// Bytes From through To - 1 of Raw, both positions 1-based.
inline std::string_view Span(std::string_view Raw, int From, int To) noexcept {
    return Raw.substr(static_cast<std::size_t>(From - 1), static_cast<std::size_t>(To - From));
}

} // namespace

bool TryScanStructuredData(std::string_view Raw, int& Pos, std::string_view& Data) noexcept {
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
            // A closing bracket ends the data unless another element starts right after it:
            // "[x][y] m" scanned from 1 yields "[x][y]" and leaves Pos on the space.
            if (!ByteAt(Raw, Pos, '[')) break;
        } else if (c == '\\') {
            // An escaped quote, backslash or bracket is stepped over as a pair, so it never
            // changes the depth.
            const bool escapes = ByteAt(Raw, Pos + 1, '"') || ByteAt(Raw, Pos + 1, '\\') ||
                                 ByteAt(Raw, Pos + 1, ']');
            Pos += escapes ? 2 : 1;
        } else {
            ++Pos;
        }
    }
    // A stray ']' makes depth negative, and text ending inside brackets leaves it positive; both
    // fail without writing Data.
    if (depth != 0) return false;
    Data = Pos > start ? Span(Raw, start, Pos) : std::string_view{};
    return true;
}

std::string_view ScanStructuredData(std::string_view Raw, int& Pos) {
    std::string_view data;
    if (!TryScanStructuredData(Raw, Pos, data)) RaiseParseError(InvalidStructuredDataText, Raw);
    return data;
}

void AppendParseErrorMessage(std::string& Out, std::string_view FixedText, std::string_view Raw) {
    // The 5 covers the three bytes written before Raw and the two after it.
    Out.reserve(Out.size() + FixedText.size() + Raw.size() + 5);
    Out.append(FixedText).append(" (\"");
    AppendSanitizedUtf8(Out, Raw);
    Out.append("\")");
}

std::string ParseErrorMessage(std::string_view FixedText, std::string_view Raw) {
    std::string msg;
    AppendParseErrorMessage(msg, FixedText, Raw);
    return msg;
}

void RaiseParseError(std::string_view FixedText, std::string_view Raw) {
    throw ETesselParseException(ParseErrorMessage(FixedText, Raw));
}

} // namespace tessel
