// UTF-8 checks on byte strings. Invalid input is replaced the way Windows and the
// Unicode standard recommend: each maximal ill-formed subpart becomes one U+FFFD.
#pragma once

#include <string>
#include <string_view>

namespace tessel {

// Length of the valid UTF-8 sequence at the start of Bytes, or 0 when none starts there.
std::size_t ValidUtf8SequenceLength(std::string_view Bytes) noexcept;

bool IsValidUtf8(std::string_view Bytes) noexcept;

// Appends Bytes to Out with every ill-formed subpart replaced by U+FFFD (EF BF BD).
void AppendSanitizedUtf8(std::string& Out, std::string_view Bytes);

// Out := Bytes decoded as UTF-8 text (valid input is copied unchanged, reusing Out's storage).
void AssignUtf8Text(std::string& Out, std::string_view Bytes);

} // namespace tessel
