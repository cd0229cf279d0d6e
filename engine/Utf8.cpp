/*
 * Checks and repairs UTF-8 byte strings. ValidUtf8SequenceLength measures one well-formed sequence
 * at the front. IsValidUtf8 walks a string with it, skipping ASCII eight bytes at a time.
 * AppendSanitizedUtf8 copies runs of valid bytes and replaces each ill-formed subpart, as measured
 * by IllFormedLength, with U+FFFD. AssignUtf8Text copies valid text unchanged and sanitizes
 * anything else.
 */
#include "Utf8.h"

#include <cstdint>
#include <cstring>

namespace tessel {

namespace {

// A continuation byte has the bit pattern 10xxxxxx.
inline bool IsCont(unsigned char c) {
    return (c & 0xC0) == 0x80;
}

// Length of the ill-formed subpart at the start of Bytes (at least 1): the lead byte and
// the continuation bytes that could still have belonged to a valid sequence.
std::size_t IllFormedLength(std::string_view Bytes) noexcept {
    const auto* p = reinterpret_cast<const unsigned char*>(Bytes.data());
    const std::size_t n = Bytes.size();
    const unsigned char c = p[0];
    std::size_t need;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF)
        need = 1;
    else if (c >= 0xE0 && c <= 0xEF) {
        need = 2;
        // The narrowed second-byte ranges exclude overlong forms (E0, F0), surrogates (ED) and
        // code points above U+10FFFF (F4).
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        need = 3;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else
        return 1;
    std::size_t i = 1;
    // Example: E2 82 41 gives 2, because E2 82 is the subpart and 41 starts afresh; C0 or FF alone
    // give 1.
    if (i < n && p[i] >= lo && p[i] <= hi) {
        ++i;
        while (i <= need && i < n && IsCont(p[i]))
            ++i;
    }
    return i;
}

} // namespace

std::size_t ValidUtf8SequenceLength(std::string_view Bytes) noexcept {
    const auto* p = reinterpret_cast<const unsigned char*>(Bytes.data());
    const std::size_t n = Bytes.size();
    if (n == 0) return 0;
    const unsigned char c = p[0];
    if (c < 0x80) return 1;
    // C0 and C1 are left out because they could only encode ASCII in an overlong form.
    if (c >= 0xC2 && c <= 0xDF) return (n >= 2 && IsCont(p[1])) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
        // A sequence cut off by the end of Bytes returns 0, so it counts as invalid.
        if (n < 3 || !IsCont(p[2])) return 0;
        const unsigned char lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
        return (p[1] >= lo && p[1] <= hi) ? 3 : 0;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        if (n < 4 || !IsCont(p[2]) || !IsCont(p[3])) return 0;
        const unsigned char lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
        return (p[1] >= lo && p[1] <= hi) ? 4 : 0;
    }
    return 0;
}

bool IsValidUtf8(std::string_view Bytes) noexcept {
    std::size_t i = 0;
    while (i < Bytes.size()) {
        // ASCII runs are the common case: eight bytes at a time.
        if (Bytes.size() - i >= 8) {
            std::uint64_t word;
            std::memcpy(&word, Bytes.data() + i, 8);
            // A zero result means no byte has its top bit set, so all eight bytes are ASCII.
            if ((word & 0x8080808080808080u) == 0) {
                i += 8;
                continue;
            }
        }
        if (static_cast<unsigned char>(Bytes[i]) < 0x80) {
            ++i;
            continue;
        }
        const std::size_t len = ValidUtf8SequenceLength(Bytes.substr(i));
        if (len == 0) return false;
        i += len;
    }
    return true;
}

void AppendSanitizedUtf8(std::string& Out, std::string_view Bytes) {
    std::size_t i = 0, runStart = 0;
    while (i < Bytes.size()) {
        if (static_cast<unsigned char>(Bytes[i]) < 0x80) {
            ++i;
            continue;
        }
        const std::size_t len = ValidUtf8SequenceLength(Bytes.substr(i));
        if (len != 0) {
            i += len;
            continue;
        }
        // Flushes the valid run before the bad bytes: "a\xFFb" becomes "a", then U+FFFD, then "b"
        // from the final append.
        Out.append(Bytes.substr(runStart, i - runStart));
        Out.append("\xEF\xBF\xBD");
        // IllFormedLength returns at least 1, so the loop always moves forward.
        i += IllFormedLength(Bytes.substr(i));
        runStart = i;
    }
    Out.append(Bytes.substr(runStart));
}

void AssignUtf8Text(std::string& Out, std::string_view Bytes) {
    // Valid text, the common case, is copied in one assign without building a replacement.
    if (IsValidUtf8(Bytes)) {
        Out.assign(Bytes);
        return;
    }
    Out.clear();
    AppendSanitizedUtf8(Out, Bytes);
}

} // namespace tessel
