// Fuzz entry for the stored-line rule (AppendStoredLine), which every byte of every message
// passes through: the line must only be appended, hold no control byte but TAB, be valid UTF-8,
// and equal what a plain byte-by-byte model of the rule makes of the message. Anything else
// (a crash, a difference) is a finding.
#include "LogStore.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

void Check(bool Condition) {
    if (!Condition) std::abort();
}

// The rule, one byte at a time: one trailing NUL, then one trailing LF (with a CR before it)
// dropped; bytes below 0x20 but TAB as '#' and three octal digits; a well-formed UTF-8
// sequence copied; each maximal ill-formed subpart (the lead byte and the continuation bytes
// that could still have belonged to a sequence) as U+FFFD.
std::string Model(std::string_view Message) {
    if (!Message.empty() && Message.back() == '\0') Message.remove_suffix(1);
    if (!Message.empty() && Message.back() == '\n') {
        Message.remove_suffix(1);
        if (!Message.empty() && Message.back() == '\r') Message.remove_suffix(1);
    }
    std::string out;
    std::size_t i = 0;
    while (i < Message.size()) {
        const auto b = static_cast<unsigned char>(Message[i]);
        if (b < 0x80) {
            if (b < 0x20 && b != '\t') {
                out += '#';
                out += static_cast<char>('0' + (b >> 6));
                out += static_cast<char>('0' + ((b >> 3) & 7));
                out += static_cast<char>('0' + (b & 7));
            } else {
                out += static_cast<char>(b);
            }
            ++i;
            continue;
        }
        // Table 3-7 of the Unicode standard: the range of the second byte by lead byte.
        std::size_t trail = 0;
        unsigned char lo = 0x80, hi = 0xBF;
        if (b >= 0xC2 && b <= 0xDF)
            trail = 1;
        else if (b == 0xE0)
            trail = 2, lo = 0xA0;
        else if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF)
            trail = 2;
        else if (b == 0xED)
            trail = 2, hi = 0x9F;
        else if (b == 0xF0)
            trail = 3, lo = 0x90;
        else if (b >= 0xF1 && b <= 0xF3)
            trail = 3;
        else if (b == 0xF4)
            trail = 3, hi = 0x8F;
        std::size_t k = 1;
        while (trail != 0 && k <= trail && i + k < Message.size()) {
            const auto c = static_cast<unsigned char>(Message[i + k]);
            if (k == 1 ? (c < lo || c > hi) : (c < 0x80 || c > 0xBF)) break;
            ++k;
        }
        if (trail != 0 && k == trail + 1)
            out.append(Message.substr(i, k));
        else
            out += "\xEF\xBF\xBD";
        i += k;
    }
    return out;
}

// Well-formed UTF-8, checked on its own terms: every sequence complete, no overlong form, no
// surrogate, nothing above U+10FFFF.
bool IsWellFormed(std::string_view Text) {
    std::size_t i = 0;
    while (i < Text.size()) {
        const auto b = static_cast<unsigned char>(Text[i]);
        std::size_t len;
        std::uint32_t cp;
        if (b < 0x80)
            len = 1, cp = b;
        else if ((b & 0xE0) == 0xC0)
            len = 2, cp = b & 0x1F;
        else if ((b & 0xF0) == 0xE0)
            len = 3, cp = b & 0x0F;
        else if ((b & 0xF8) == 0xF0)
            len = 4, cp = b & 0x07;
        else
            return false;
        if (i + len > Text.size()) return false;
        for (std::size_t k = 1; k < len; ++k) {
            const auto c = static_cast<unsigned char>(Text[i + k]);
            if ((c & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (c & 0x3F);
        }
        const std::uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < least[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += len;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* Data, std::size_t Size) {
    const std::string_view message(reinterpret_cast<const char*>(Data), Size);
    // Whatever the buffer held before stays as it was.
    const std::string before = "earlier line\r\n\xC3";
    std::string out = before;
    tessel::AppendStoredLine(out, message);
    Check(out.compare(0, before.size(), before) == 0);
    const std::string_view line = std::string_view(out).substr(before.size());
    for (const char c : line)
        Check(static_cast<unsigned char>(c) >= 0x20 || c == '\t');
    Check(IsWellFormed(line));
    Check(line == Model(message));
    return 0;
}
