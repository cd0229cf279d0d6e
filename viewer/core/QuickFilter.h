// TQuickFilter: the search box's text, taken apart once into terms, and the test of one row's
// cells against them. Terms are separated by blanks and all must hold (AND); "a OR b" holds
// when either does. A word matches when it occurs in a cell, ignoring case (ASCII, Latin-1,
// Latin Extended-A, Greek and Cyrillic letters); "a quoted phrase" is one word, blanks and
// all; "-term" must not hold. "host:", "app:" (Process), "facility:" and "msgid:" (any case)
// restrict a word to that column; any other word is looked for in Message, Hostname,
// Process, Msg ID and Struct Data. Error rows hold their text in Message, so plain words find
// them.
//
// "facility:" also takes the usual names (kern, user, mail, daemon, auth, syslog, lpr, news,
// uucp, cron, authpriv, ftp, ntp, audit, alert, clock, local0..local7) and the numbers 0..23,
// which match the row's facility exactly; any other text is looked for in Facility.
// "severity:" / "sev:" takes a name (emerg, alert, crit, err, warning, notice, info, debug,
// or the list's names) or a number 0..7, after an optional comparison of the numbers
// (=, !=, <, <=, >, >=; lower is more severe, so "sev:<=warning" is Warning or worse); error
// rows have no severity and never match it.
//
// Text: UTF-8 throughout. Matches() allocates nothing.
#pragma once

#include "MessageRows.h"

#include <array>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessel {

class TRegexMatcher;

class TQuickFilter {
public:
    TQuickFilter();
    ~TQuickFilter();

    // Takes the filter text apart; an empty text (or only blanks) lets every row through.
    void SetText(std::string_view Text);
    const std::string& Text() const noexcept { return FText; }
    bool Empty() const noexcept { return FClauses.empty(); }

    bool Matches(const std::array<std::string_view, ColumnCount>& Cells) const noexcept;
    // Whether Matches looks at Column's cell at all: a cell no word reads need not be made.
    bool Reads(int Column) const noexcept;

    // Where the terms that look for text (words, phrases, expressions; not the excluded
    // ones) match in Cell of Column: [begin, end) byte ranges, in order, not overlapping.
    std::vector<std::pair<std::size_t, std::size_t>> MatchRanges(std::string_view Cell,
                                                                 int Column) const;

    // Whether Needle (already folded by FoldCase) occurs in Haystack, ignoring case.
    static bool Contains(std::string_view Haystack, std::string_view Needle) noexcept {
        return Find(Haystack, Needle, 0) != std::string_view::npos;
    }
    // Where it occurs first at or after From, or npos.
    static std::size_t Find(std::string_view Haystack, std::string_view Needle,
                            std::size_t From) noexcept;
    // Text with every letter that has a lower-case form replaced by it (same UTF-8 length).
    static std::string FoldCase(std::string_view Text);

    // The filter taken apart, for a source that filters elsewhere (the central store, in
    // SQL): every clause must hold, and a clause holds when one of its terms does.
    enum class TKind { tkText, tkFacility, tkSeverity, tkRegex };
    struct TTermView {
        TKind Kind;
        std::string_view Text; // tkText: the folded word or phrase; tkRegex: the expression
        int Column;            // -1: the searched columns (SearchedColumns)
        bool Exclude;          // the term must not hold
        int Low, High;         // tkFacility: the number (Low); tkSeverity: the range
    };
    std::vector<std::vector<TTermView>> Clauses() const;
    // The columns a word without a prefix is looked for in.
    static const std::array<int, 5>& SearchedColumns() noexcept;

private:
    struct TTerm {
        TKind Kind = TKind::tkText;
        std::string Folded;
        std::string Pattern; // tkRegex: the expression as written
        int Column = -1;     // -1: the searched columns
        bool Exclude = false;
        int Low = 0, High = 0; // facility number; severity range
        std::shared_ptr<const TRegexMatcher> Regex;
    };
    // Terms joined by OR.
    using TClause = std::vector<TTerm>;
    bool Holds(const TTerm& Term,
               const std::array<std::string_view, ColumnCount>& Cells) const noexcept;
    static bool TextHolds(const TTerm& Term, std::string_view Cell) noexcept;

    std::string FText;
    std::vector<TClause> FClauses;
};

} // namespace tessel
