#include "QuickFilter.h"

#include <array>
#include <cstdint>

namespace tessel {

namespace {

// The lower-case form of a two-byte code point (U+0080..U+07FF); every form chosen here is
// itself two bytes long, so folding never moves a text's bytes.
std::uint32_t FoldTwoByte(std::uint32_t Cp) noexcept {
    if (Cp >= 0xC0 && Cp <= 0xDE && Cp != 0xD7) return Cp + 0x20;
    // Latin Extended-A pairs capital/small; U+0130 (dotted I) folds to one byte and stays.
    if (Cp >= 0x100 && Cp <= 0x137 && Cp != 0x130) return Cp | 1;
    if (Cp >= 0x139 && Cp <= 0x148) return (Cp & 1) ? Cp + 1 : Cp;
    if (Cp >= 0x14A && Cp <= 0x177) return Cp | 1;
    if (Cp == 0x178) return 0xFF;
    if (Cp >= 0x179 && Cp <= 0x17E) return (Cp & 1) ? Cp + 1 : Cp;
    if (Cp >= 0x391 && Cp <= 0x3A9 && Cp != 0x3A2) return Cp + 0x20;
    if (Cp >= 0x400 && Cp <= 0x40F) return Cp + 0x50;
    if (Cp >= 0x410 && Cp <= 0x42F) return Cp + 0x20;
    return Cp;
}

constexpr std::array<unsigned char, 256> MakeLowerTable() {
    std::array<unsigned char, 256> table{};
    for (int c = 0; c < 256; ++c)
        table[c] = static_cast<unsigned char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    return table;
}
constexpr std::array<unsigned char, 256> kLower = MakeLowerTable();

// The folded bytes of the character at P (Left bytes remain): one, or two for a two-byte
// sequence. Bytes that start no two-byte sequence pass as they are.
inline std::size_t FoldedAt(const unsigned char* P, std::size_t Left, unsigned char Out[2]) {
    const unsigned char c = P[0];
    if (c < 0x80 || (c & 0xE0) != 0xC0 || Left < 2 || (P[1] & 0xC0) != 0x80) {
        Out[0] = kLower[c];
        return 1;
    }
    const std::uint32_t cp = FoldTwoByte((c & 0x1Fu) << 6 | (P[1] & 0x3Fu));
    Out[0] = static_cast<unsigned char>(0xC0 | cp >> 6);
    Out[1] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
    return 2;
}

struct TPrefix {
    std::string_view Name;
    int Column;
};
constexpr TPrefix kPrefixes[] = {
    {"host:", colHostname},
    {"app:", colProcess},
    {"facility:", colFacility},
    {"msgid:", colMsgID},
};

constexpr int kSearched[] = {colMessage, colHostname, colProcess, colMsgID, colStructData};

bool IsBlank(char C) noexcept {
    return C == ' ' || C == '\t' || C == '\n' || C == '\r' || C == '\f' || C == '\v';
}

} // namespace

std::string TQuickFilter::FoldCase(std::string_view Text) {
    std::string out(Text);
    auto* p = reinterpret_cast<unsigned char*>(out.data());
    for (std::size_t i = 0; i < out.size();) {
        unsigned char folded[2];
        const std::size_t n = FoldedAt(p + i, out.size() - i, folded);
        for (std::size_t k = 0; k < n; ++k)
            p[i + k] = folded[k];
        i += n;
    }
    return out;
}

bool TQuickFilter::Contains(std::string_view Haystack, std::string_view Needle) noexcept {
    if (Needle.empty()) return true;
    if (Haystack.size() < Needle.size()) return false;
    const auto* h = reinterpret_cast<const unsigned char*>(Haystack.data());
    const auto* n = reinterpret_cast<const unsigned char*>(Needle.data());
    const std::size_t hs = Haystack.size();
    const std::size_t ns = Needle.size();
    const unsigned char first = n[0];
    // Folding keeps lengths, so a match must start no later than hs - ns.
    for (std::size_t start = 0; start + ns <= hs; ++start) {
        // Most starts fail on the first byte: an ASCII first byte is checked by table alone.
        if (first < 0x80 && kLower[h[start]] != first) continue;
        std::size_t i = start;
        std::size_t k = 0;
        while (k < ns && i < hs) {
            unsigned char folded[2];
            const std::size_t len = FoldedAt(h + i, hs - i, folded);
            if (k + len > ns || folded[0] != n[k] || (len == 2 && folded[1] != n[k + 1])) break;
            i += len;
            k += len;
        }
        if (k == ns) return true;
    }
    return false;
}

void TQuickFilter::SetText(std::string_view Text) {
    FText = std::string(Text);
    FWords.clear();
    std::size_t i = 0;
    while (i < Text.size()) {
        while (i < Text.size() && IsBlank(Text[i]))
            ++i;
        const std::size_t begin = i;
        while (i < Text.size() && !IsBlank(Text[i]))
            ++i;
        std::string_view token = Text.substr(begin, i - begin);
        if (token.empty()) continue;
        TWord word;
        if (token.front() == '-') {
            word.Exclude = true;
            token.remove_prefix(1);
        }
        const std::string folded = FoldCase(token);
        std::string_view rest = folded;
        for (const TPrefix& prefix : kPrefixes) {
            if (rest.substr(0, prefix.Name.size()) == prefix.Name) {
                word.Column = prefix.Column;
                rest.remove_prefix(prefix.Name.size());
                break;
            }
        }
        // "-" or "host:" alone says nothing yet (the user is still typing): it is left out.
        if (rest.empty()) continue;
        word.Folded = std::string(rest);
        FWords.push_back(std::move(word));
    }
}

bool TQuickFilter::Matches(const std::array<std::string_view, ColumnCount>& Cells) const noexcept {
    for (const TWord& word : FWords) {
        bool found = false;
        if (word.Column >= 0) {
            found = Contains(Cells[word.Column], word.Folded);
        } else {
            for (int column : kSearched) {
                if (Contains(Cells[column], word.Folded)) {
                    found = true;
                    break;
                }
            }
        }
        if (found == word.Exclude) return false;
    }
    return true;
}

} // namespace tessel
