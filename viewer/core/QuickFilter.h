// TQuickFilter: the search box's text, taken apart once into words, and the test of one row's
// cells against them. Words are separated by blanks and all must hold (AND); a word matches
// when it occurs in a cell, ignoring case (ASCII, Latin-1, Latin Extended-A, Greek and
// Cyrillic letters). "-word" must not occur. "host:", "app:" (Process), "facility:" and
// "msgid:" (any case) restrict a word to that column; any other word is looked for in
// Message, Hostname, Process, Msg ID and Struct Data. Error rows hold their text in Message,
// so plain words find them.
//
// Text: UTF-8 throughout. Matches() allocates nothing.
#pragma once

#include "MessageRows.h"

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace tessel {

class TQuickFilter {
public:
    // Takes the filter text apart; an empty text (or only blanks) lets every row through.
    void SetText(std::string_view Text);
    const std::string& Text() const noexcept { return FText; }
    bool Empty() const noexcept { return FWords.empty(); }

    bool Matches(const std::array<std::string_view, ColumnCount>& Cells) const noexcept;

    // Whether Needle (already folded by FoldCase) occurs in Haystack, ignoring case.
    static bool Contains(std::string_view Haystack, std::string_view Needle) noexcept;
    // Text with every letter that has a lower-case form replaced by it (same UTF-8 length).
    static std::string FoldCase(std::string_view Text);

private:
    struct TWord {
        std::string Folded;
        int Column = -1; // -1: the searched columns
        bool Exclude = false;
    };
    std::string FText;
    std::vector<TWord> FWords;
};

} // namespace tessel
