#include "QuickFilter.h"

#include "TesselData.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <iterator>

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

// --- regular expressions ------------------------------------------------------------------
//
// A small subset, matched without backtracking: every position of the expression is one bit
// of a 64-bit word, and each byte of the text moves all positions at once (shift-and with
// loops and skips), so a text costs a few operations a byte whatever the expression.
// Supported: literal characters, '.', classes [abc] [a-z] [^...] (ASCII), the escapes \d \w
// \s \D \W \S \t and \ before any other character for itself, the quantifiers * + ? after a
// character, '.', a class or an escape, '^' at the start and '$' at the end of an
// alternative, and '|' between whole alternatives. Groups and counted repeats are not
// supported: such an expression is left out of the filter. Case is ignored as for words.

} // namespace

class TRegexMatcher {
public:
    // False when Pattern is outside the subset or too long (more than 60 positions).
    bool Compile(std::string_view Pattern);
    // Whether it matches somewhere in the folded text.
    bool Search(std::string_view Text) const noexcept;
    // The end of the longest match that starts at Start, or npos.
    std::size_t MatchAt(std::string_view Text, std::size_t Start) const noexcept;

private:
    using TMask = std::uint64_t;
    struct TUnit {
        std::array<bool, 256> Bytes{};
        char Quant = 0;
    };
    TMask Closure(TMask S) const noexcept {
        for (;;) {
            const TMask more = (S & FSkip) << 1;
            if ((more & ~S) == 0) return S;
            S |= more;
        }
    }
    TMask Step(TMask S, unsigned char C) const noexcept {
        const TMask moved = S & FAccept[C];
        return Closure((moved & FLoop) | (moved << 1));
    }
    bool AddAlternative(std::string_view Alt);

    std::array<TMask, 256> FAccept{};
    TMask FLoop = 0, FSkip = 0;
    TMask FStart = 0;               // start closure of the unanchored alternatives
    TMask FAnchoredStart = 0;       // of those that begin with '^'
    TMask FEnds = 0;                // accept bits
    TMask FEndsAtEnd = 0;           // accept bits that count only at the end of the text
    std::array<bool, 256> FFirst{}; // bytes that can move an unanchored start on
    bool FFirstAny = false;         // an unanchored alternative matches the empty text
    int FBits = 0;
};

namespace {

bool IsBlank(char C) noexcept {
    return C == ' ' || C == '\t' || C == '\n' || C == '\r' || C == '\f' || C == '\v';
}

void FoldSet(std::array<bool, 256>& Set) {
    for (int c = 'A'; c <= 'Z'; ++c)
        if (Set[c]) Set[c + 32] = true;
}

bool ParseClass(std::string_view P, std::size_t& At, std::array<bool, 256>& Set) {
    // At is after '['.
    bool negate = false;
    if (At < P.size() && P[At] == '^') {
        negate = true;
        ++At;
    }
    std::array<bool, 256> members{};
    bool first = true;
    while (At < P.size() && (P[At] != ']' || first)) {
        first = false;
        unsigned char lo = static_cast<unsigned char>(P[At++]);
        if (lo == '\\' && At < P.size()) {
            const char e = P[At++];
            std::array<bool, 256> named{};
            bool isNamed = true;
            for (int c = 0; c < 256; ++c) {
                const bool digit = c >= '0' && c <= '9';
                const bool word =
                    digit || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
                const bool space = c == ' ' || (c >= 9 && c <= 13);
                switch (e) {
                case 'd':
                    named[c] = digit;
                    break;
                case 'w':
                    named[c] = word;
                    break;
                case 's':
                    named[c] = space;
                    break;
                case 'D':
                    named[c] = !digit;
                    break;
                case 'W':
                    named[c] = !word;
                    break;
                case 'S':
                    named[c] = !space;
                    break;
                default:
                    isNamed = false;
                    break;
                }
            }
            if (isNamed) {
                for (int c = 0; c < 256; ++c)
                    members[c] = members[c] || named[c];
                continue;
            }
            lo = static_cast<unsigned char>(e == 't' ? '\t' : e);
        }
        unsigned char hi = lo;
        if (At + 1 < P.size() && P[At] == '-' && P[At + 1] != ']') {
            hi = static_cast<unsigned char>(P[At + 1]);
            At += 2;
            if (hi < lo) return false;
        }
        for (int c = lo; c <= hi; ++c)
            members[c] = true;
    }
    if (At >= P.size()) return false; // no closing ']'
    ++At;
    // The text is folded: a letter in either case is its small letter there.
    FoldSet(members);
    for (int c = 0; c < 256; ++c)
        Set[c] = negate != members[c];
    return true;
}

} // namespace

bool TRegexMatcher::AddAlternative(std::string_view P) {
    std::vector<TUnit> units;
    std::size_t at = 0;
    bool anchored = false, atEnd = false;
    if (at < P.size() && P[at] == '^') {
        anchored = true;
        ++at;
    }
    while (at < P.size()) {
        const char c = P[at];
        if (c == '$' && at + 1 == P.size()) {
            atEnd = true;
            ++at;
            continue;
        }
        if (c == '*' || c == '+' || c == '?') {
            // A quantifier applies to the unit before it, once.
            if (units.empty() || units.back().Quant != 0) return false;
            TUnit& last = units.back();
            if (last.Quant == 'c') return false;
            last.Quant = c;
            ++at;
            continue;
        }
        if (c == '(' || c == ')' || c == '{' || c == '}') return false;
        TUnit unit;
        if (c == '.') {
            // One character: any byte but a continuation byte, then its continuation bytes.
            for (int b = 0; b < 256; ++b)
                unit.Bytes[b] = (b & 0xC0) != 0x80;
            ++at;
            units.push_back(unit);
            TUnit tail;
            for (int b = 0x80; b < 0xC0; ++b)
                tail.Bytes[b] = true;
            tail.Quant = 'c'; // a dot's continuation: '*' that no quantifier may follow
            // A quantifier after '.' then applies to the whole character: any bytes at all.
            if (at < P.size() && (P[at] == '*' || P[at] == '+')) {
                for (int b = 0; b < 256; ++b)
                    units.back().Bytes[b] = true;
                units.back().Quant = P[at++];
                continue;
            }
            if (at < P.size() && P[at] == '?') {
                units.back().Quant = '?';
                ++at;
            }
            units.push_back(tail);
            continue;
        }
        if (c == '[') {
            ++at;
            if (!ParseClass(P, at, unit.Bytes)) return false;
            units.push_back(unit);
            continue;
        }
        if (c == '\\') {
            if (at + 1 >= P.size()) return false;
            if (std::string_view("dwsDWS").find(P[at + 1]) != std::string_view::npos) {
                // The named class as the only member of a bracket class: "\d" as "[\d]".
                const char bracket[] = {'\\', P[at + 1], ']'};
                std::size_t k = 0;
                if (!ParseClass(std::string_view(bracket, 3), k, unit.Bytes)) return false;
            } else {
                const char e = P[at + 1] == 't' ? '\t' : P[at + 1];
                const auto b = static_cast<unsigned char>(e);
                unit.Bytes[kLower[b]] = true;
            }
            at += 2;
            units.push_back(unit);
            continue;
        }
        // A literal character, folded as the text is; each of its bytes a unit.
        unsigned char folded[2];
        const auto* p = reinterpret_cast<const unsigned char*>(P.data()) + at;
        std::size_t n = FoldedAt(p, P.size() - at, folded);
        if (n == 1 && p[0] >= 0xC0) {
            // A character of three or four bytes: taken as it is.
            n = p[0] >= 0xF0 ? 4 : p[0] >= 0xE0 ? 3 : 1;
            n = std::min(n, P.size() - at);
            for (std::size_t k = 0; k < n; ++k) {
                TUnit byte;
                byte.Bytes[p[k]] = true;
                units.push_back(byte);
            }
            at += n;
            if (at < P.size() && (P[at] == '*' || P[at] == '+' || P[at] == '?')) return false;
            continue;
        }
        for (std::size_t k = 0; k < n; ++k) {
            TUnit byte;
            byte.Bytes[folded[k]] = true;
            units.push_back(byte);
        }
        at += n;
        if (n > 1 && at < P.size() && (P[at] == '*' || P[at] == '+' || P[at] == '?')) return false;
    }
    // The units, then one accept bit.
    if (FBits + static_cast<int>(units.size()) + 1 > 61) return false;
    const int first = FBits;
    for (const TUnit& unit : units) {
        const TMask bit = TMask{1} << FBits++;
        for (int b = 0; b < 256; ++b)
            if (unit.Bytes[b]) FAccept[b] |= bit;
        if (unit.Quant == '*' || unit.Quant == '+' || unit.Quant == 'c') FLoop |= bit;
        if (unit.Quant == '*' || unit.Quant == '?' || unit.Quant == 'c') FSkip |= bit;
    }
    const TMask end = TMask{1} << FBits++;
    FEnds |= end;
    if (atEnd) FEndsAtEnd |= end;
    const TMask start = Closure(TMask{1} << first);
    if (anchored) {
        FAnchoredStart |= start;
    } else {
        FStart |= start;
        for (int b = 0; b < 256; ++b)
            if (FAccept[b] & start) FFirst[b] = true;
        if (start & end) FFirstAny = true;
    }
    return true;
}

bool TRegexMatcher::Compile(std::string_view Pattern) {
    *this = TRegexMatcher();
    std::size_t from = 0;
    for (;;) {
        // '|' between alternatives; "\|" and "[|]" are the character itself.
        std::size_t at = from;
        bool inClass = false;
        while (at < Pattern.size()) {
            const char c = Pattern[at];
            if (c == '\\') {
                at += 2;
                continue;
            }
            if (c == '[')
                inClass = true;
            else if (c == ']')
                inClass = false;
            else if (c == '|' && !inClass)
                break;
            ++at;
        }
        const std::string_view alt = Pattern.substr(from, std::min(at, Pattern.size()) - from);
        if (alt.empty() || !AddAlternative(alt)) return false;
        if (at >= Pattern.size()) return true;
        from = at + 1;
    }
}

bool TRegexMatcher::Search(std::string_view Text) const noexcept {
    const auto* h = reinterpret_cast<const unsigned char*>(Text.data());
    const std::size_t size = Text.size();
    TMask s = FStart | FAnchoredStart;
    if (s & FEnds & ~FEndsAtEnd) return true;
    const TMask endsInside = FEnds & ~FEndsAtEnd;
    for (std::size_t i = 0; i < size;) {
        if (s == FStart) {
            // Nothing under way: on to the next byte that can begin a match (none left when
            // every alternative is anchored at the start).
            if (s == 0) return false;
            if (!FFirstAny)
                while (i < size && h[i] < 0x80 && !FFirst[kLower[h[i]]])
                    ++i;
            if (i >= size) break;
        }
        if (h[i] < 0x80) {
            s = Step(s, kLower[h[i]]) | FStart;
            ++i;
        } else {
            unsigned char folded[2];
            const std::size_t n = FoldedAt(h + i, size - i, folded);
            for (std::size_t k = 0; k < n; ++k)
                s = Step(s, folded[k]) | FStart;
            i += n;
        }
        if (s & endsInside) return true;
    }
    return (s & FEnds) != 0;
}

std::size_t TRegexMatcher::MatchAt(std::string_view Text, std::size_t Start) const noexcept {
    const auto* h = reinterpret_cast<const unsigned char*>(Text.data());
    const std::size_t size = Text.size();
    TMask s = FStart | (Start == 0 ? FAnchoredStart : 0);
    std::size_t best = std::string_view::npos;
    auto accept = [&](std::size_t At) {
        if (s & FEnds & (At == size ? ~TMask{0} : ~FEndsAtEnd)) best = At;
    };
    accept(Start);
    for (std::size_t i = Start; i < size && s != 0;) {
        unsigned char folded[2];
        const std::size_t n = FoldedAt(h + i, size - i, folded);
        for (std::size_t k = 0; k < n; ++k)
            s = Step(s, folded[k]);
        i += n;
        accept(i);
    }
    return best;
}

namespace {

struct TPrefix {
    std::string_view Name;
    int Column;
};
constexpr int kSeverityPrefix = -2;
constexpr TPrefix kPrefixes[] = {
    {"host:", colHostname}, {"app:", colProcess},           {"facility:", colFacility},
    {"msgid:", colMsgID},   {"severity:", kSeverityPrefix}, {"sev:", kSeverityPrefix},
};

constexpr std::array<int, 5> kSearched = {colMessage, colHostname, colProcess, colMsgID,
                                          colStructData};

struct TNamed {
    std::string_view Name;
    int Value;
};
constexpr TNamed kFacilityNames[] = {
    {"kern", 0},    {"kernel", 0},    {"user", 1},      {"mail", 2},      {"daemon", 3},
    {"auth", 4},    {"security", 4},  {"syslog", 5},    {"lpr", 6},       {"news", 7},
    {"uucp", 8},    {"cron", 9},      {"authpriv", 10}, {"ftp", 11},      {"ntp", 12},
    {"audit", 13},  {"logaudit", 13}, {"alert", 14},    {"logalert", 14}, {"clock", 15},
    {"local0", 16}, {"local1", 17},   {"local2", 18},   {"local3", 19},   {"local4", 20},
    {"local5", 21}, {"local6", 22},   {"local7", 23},
};
constexpr TNamed kSeverityNames[] = {
    {"emerg", 0},    {"emergency", 0}, {"panic", 0},         {"alert", 1}, {"crit", 2},
    {"critical", 2}, {"err", 3},       {"error", 3},         {"warn", 4},  {"warning", 4},
    {"notice", 5},   {"info", 6},      {"informational", 6}, {"debug", 7},
};

// A name of the table (folded text) or a decimal number up to Max; -1 when it is neither.
template <std::size_t N> int NamedValue(std::string_view Text, const TNamed (&Names)[N], int Max) {
    for (const TNamed& named : Names)
        if (named.Name == Text) return named.Value;
    if (Text.empty() || Text.size() > 2) return -1;
    int value = 0;
    for (char c : Text) {
        if (c < '0' || c > '9') return -1;
        value = value * 10 + (c - '0');
    }
    return value <= Max ? value : -1;
}

int SeverityOfCell(std::string_view Cell) noexcept {
    for (std::size_t i = 0; i < SeverityNames.size(); ++i)
        if (SeverityNames[i] == Cell) return static_cast<int>(i);
    return NoSeverity;
}

} // namespace

TQuickFilter::TQuickFilter() = default;
TQuickFilter::~TQuickFilter() = default;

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

std::size_t TQuickFilter::Find(std::string_view Haystack, std::string_view Needle,
                               std::size_t From) noexcept {
    if (Needle.empty()) return From <= Haystack.size() ? From : std::string_view::npos;
    if (Haystack.size() < Needle.size()) return std::string_view::npos;
    const auto* h = reinterpret_cast<const unsigned char*>(Haystack.data());
    const auto* n = reinterpret_cast<const unsigned char*>(Needle.data());
    const std::size_t hs = Haystack.size();
    const std::size_t ns = Needle.size();
    const unsigned char first = n[0];
    // Folding keeps lengths, so a match must start no later than hs - ns.
    for (std::size_t start = From; start + ns <= hs; ++start) {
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
        if (k == ns) return start;
    }
    return std::string_view::npos;
}

void TQuickFilter::SetText(std::string_view Text) {
    FText = std::string(Text);
    FClauses.clear();
    bool joinNext = false; // the last token was OR
    std::size_t i = 0;
    while (i < Text.size()) {
        while (i < Text.size() && IsBlank(Text[i]))
            ++i;
        if (i >= Text.size()) break;
        const std::size_t begin = i;
        // The token's end: a blank, outside a quoted phrase or an expression between slashes.
        TTerm term;
        std::size_t at = i;
        if (Text[at] == '-') {
            term.Exclude = true;
            ++at;
        }
        int prefixColumn = -1;
        for (const TPrefix& prefix : kPrefixes) {
            if (at + prefix.Name.size() <= Text.size() &&
                FoldCase(Text.substr(at, prefix.Name.size())) == prefix.Name) {
                prefixColumn = prefix.Column;
                at += prefix.Name.size();
                break;
            }
        }
        std::string value;
        bool phrase = false, regex = false;
        if (at < Text.size() && Text[at] == '"') {
            const std::size_t close = Text.find('"', at + 1);
            const std::size_t end = close == std::string_view::npos ? Text.size() : close;
            value = std::string(Text.substr(at + 1, end - at - 1));
            phrase = true;
            i = close == std::string_view::npos ? Text.size() : close + 1;
        } else if (at < Text.size() && Text[at] == '/') {
            // "/.../" up to a slash (not after a backslash) that ends the token.
            std::size_t k = at + 1;
            std::size_t close = std::string_view::npos;
            for (; k < Text.size(); ++k) {
                if (Text[k] == '\\') {
                    ++k;
                    continue;
                }
                if (Text[k] == '/' && (k + 1 == Text.size() || IsBlank(Text[k + 1]))) {
                    close = k;
                    break;
                }
            }
            if (close != std::string_view::npos && close > at + 1) {
                value = std::string(Text.substr(at + 1, close - at - 1));
                regex = true;
                i = close + 1;
            }
        }
        if (!phrase && !regex) {
            while (i < Text.size() && !IsBlank(Text[i]))
                ++i;
            value = std::string(Text.substr(at, i - at));
        }
        const std::string_view token = Text.substr(begin, i - begin);
        if (token == "OR") {
            joinNext = !FClauses.empty();
            continue;
        }
        // "-" or "host:" alone says nothing yet (the user is still typing): it is left out.
        if (value.empty()) continue;
        term.Folded = FoldCase(value);
        term.Column = prefixColumn;
        if (regex) {
            auto matcher = std::make_shared<TRegexMatcher>();
            if (!matcher->Compile(value)) continue; // outside the subset: left out
            term.Kind = TKind::tkRegex;
            term.Regex = std::move(matcher);
            term.Pattern = value;
            term.Folded.clear();
        } else if (prefixColumn == kSeverityPrefix) {
            std::string_view v = term.Folded;
            int low = 0, high = 7;
            std::string_view op;
            for (std::string_view candidate : {"<=", ">=", "!=", "<", ">", "="})
                if (v.substr(0, candidate.size()) == candidate) {
                    op = candidate;
                    v.remove_prefix(candidate.size());
                    break;
                }
            const int level = NamedValue(v, kSeverityNames, 7);
            if (level < 0) continue; // not a severity (yet): left out
            if (op.empty() || op == "=" || op == "!=")
                low = high = level;
            else if (op == "<")
                high = level - 1;
            else if (op == "<=")
                high = level;
            else if (op == ">")
                low = level + 1;
            else if (op == ">=")
                low = level;
            if (op == "!=") term.Exclude = !term.Exclude;
            term.Kind = TKind::tkSeverity;
            term.Low = low;
            term.High = high;
            term.Column = colSeverity;
        } else if (prefixColumn == colFacility && !phrase) {
            const int facility = NamedValue(term.Folded, kFacilityNames, 23);
            if (facility >= 0) {
                term.Kind = TKind::tkFacility;
                term.Low = facility;
            }
        }
        if (joinNext)
            FClauses.back().push_back(std::move(term));
        else
            FClauses.push_back({std::move(term)});
        joinNext = false;
    }
}

std::vector<std::vector<TQuickFilter::TTermView>> TQuickFilter::Clauses() const {
    std::vector<std::vector<TTermView>> clauses;
    for (const TClause& clause : FClauses) {
        std::vector<TTermView>& terms = clauses.emplace_back();
        for (const TTerm& term : clause)
            terms.push_back({term.Kind, term.Kind == TKind::tkRegex ? term.Pattern : term.Folded,
                             term.Column, term.Exclude, term.Low, term.High});
    }
    return clauses;
}

const std::array<int, 5>& TQuickFilter::SearchedColumns() noexcept {
    return kSearched;
}

bool TQuickFilter::TextHolds(const TTerm& Term, std::string_view Cell) noexcept {
    if (Term.Kind == TKind::tkRegex) return Term.Regex->Search(Cell);
    return Contains(Cell, Term.Folded);
}

bool TQuickFilter::Holds(const TTerm& Term,
                         const std::array<std::string_view, ColumnCount>& Cells) const noexcept {
    bool found = false;
    switch (Term.Kind) {
    case TKind::tkSeverity: {
        const int severity = SeverityOfCell(Cells[colSeverity]);
        found = severity != NoSeverity && severity >= Term.Low && severity <= Term.High;
        break;
    }
    case TKind::tkFacility:
        found = Cells[colFacility] == FacilityNames[static_cast<std::size_t>(Term.Low)];
        break;
    default:
        if (Term.Column >= 0) {
            found = TextHolds(Term, Cells[Term.Column]);
        } else {
            for (int column : kSearched) {
                if (TextHolds(Term, Cells[column])) {
                    found = true;
                    break;
                }
            }
        }
        break;
    }
    return found != Term.Exclude;
}

bool TQuickFilter::Reads(int Column) const noexcept {
    const bool searched =
        std::find(std::begin(kSearched), std::end(kSearched), Column) != std::end(kSearched);
    for (const TClause& clause : FClauses) {
        for (const TTerm& term : clause) {
            const int read = term.Kind == TKind::tkSeverity   ? colSeverity
                             : term.Kind == TKind::tkFacility ? colFacility
                                                              : term.Column;
            if (read == Column || (read < 0 && searched)) return true;
        }
    }
    return false;
}

bool TQuickFilter::Matches(const std::array<std::string_view, ColumnCount>& Cells) const noexcept {
    for (const TClause& clause : FClauses) {
        bool any = false;
        for (const TTerm& term : clause) {
            if (Holds(term, Cells)) {
                any = true;
                break;
            }
        }
        if (!any) return false;
    }
    return true;
}

std::vector<std::pair<std::size_t, std::size_t>> TQuickFilter::MatchRanges(std::string_view Cell,
                                                                           int Column) const {
    std::vector<std::pair<std::size_t, std::size_t>> ranges;
    for (const TClause& clause : FClauses) {
        for (const TTerm& term : clause) {
            if (term.Exclude || (term.Kind != TKind::tkText && term.Kind != TKind::tkRegex))
                continue;
            const bool searched = std::find(std::begin(kSearched), std::end(kSearched), Column) !=
                                  std::end(kSearched);
            if (term.Column >= 0 ? term.Column != Column : !searched) continue;
            for (std::size_t at = 0; at < Cell.size();) {
                std::size_t begin = std::string_view::npos, end = 0;
                if (term.Kind == TKind::tkRegex) {
                    for (std::size_t start = at; start < Cell.size(); ++start) {
                        const std::size_t stop = term.Regex->MatchAt(Cell, start);
                        if (stop != std::string_view::npos && stop > start) {
                            begin = start;
                            end = stop;
                            break;
                        }
                    }
                } else {
                    begin = Find(Cell, term.Folded, at);
                    end = begin + term.Folded.size();
                }
                if (begin == std::string_view::npos) break;
                ranges.emplace_back(begin, end);
                at = end;
            }
        }
    }
    // In order, overlapping ranges joined.
    std::sort(ranges.begin(), ranges.end());
    std::vector<std::pair<std::size_t, std::size_t>> joined;
    for (const auto& range : ranges) {
        if (!joined.empty() && range.first <= joined.back().second)
            joined.back().second = std::max(joined.back().second, range.second);
        else
            joined.push_back(range);
    }
    return joined;
}

} // namespace tessel
