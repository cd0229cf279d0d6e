// Date-time texts in the user's locale, as the Time column shows them.
// Windows takes the user's locale settings; elsewhere the C library's locale, so the
// front end calls setlocale(LC_ALL, "") once at start.
//
// Text: UTF-8.
#pragma once

#include "Clock.h"

#include <cstdint>
#include <string>

namespace tessel {

// True when the fields name a real calendar date (years 1..9999) and a time of day with
// seconds 0..59.
bool IsValidDateTime(const TLocalDateTime& When) noexcept;

// Whether the platform formats the date-time (valid, and on Windows not before 1601).
bool CanFormatDateTime(const TLocalDateTime& When) noexcept;

// Seconds since 1970-01-01 of a valid date-time, milliseconds ignored.
std::int64_t DateTimeValue(const TLocalDateTime& When) noexcept;
// The date-time of such a value (milliseconds 0): DateTimeValue undone.
TLocalDateTime DateTimeOfValue(std::int64_t Value) noexcept;

// The locale's short date, a space and its long time; the date alone when the time is
// exactly midnight (milliseconds are not looked at). Appends to Out. False, with Out
// unchanged, when the platform cannot format the value.
bool AppendDateTimeText(std::string& Out, const TLocalDateTime& When);

// One file per platform: the locale's short date and long time of a valid date-time
// (Out replaced; false when the platform cannot format it), and whether the user's formats
// changed since the last call on this thread.
bool FormatShortDate(std::string& Out, const TLocalDateTime& When);
bool FormatLongTime(std::string& Out, const TLocalDateTime& When);
bool LocaleFormatsChanged();

// The user changed the regional formats (Windows: WM_SETTINGCHANGE for "intl"); the texts
// made from the old ones are not used again, on any thread. Elsewhere the formats are looked
// up on every call, and this does nothing.
void NoteLocaleFormatsChanged() noexcept;

} // namespace tessel
