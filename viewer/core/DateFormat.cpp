/*
 * Checks date-times, converts them to and from seconds since 1970, and builds their locale texts,
 * keeping the last date and time text per thread so that rows sharing a day or a second reuse it.
 */
#include "DateFormat.h"

#include <string>

namespace tessel {

namespace {

// 2000 and 2024 are leap years; 1900 is not.
bool IsLeapYear(int Year) noexcept {
    return (Year % 4 == 0 && Year % 100 != 0) || Year % 400 == 0;
}

// The last date and time texts made: the rows of one file share their date, and bursts
// share their second.
struct TFormatCache {
    int Year = -1, Month = -1, Day = -1;
    std::string DateText;
    int Hour = -1, Minute = -1, Second = -1;
    std::string TimeText;
};

} // namespace

bool IsValidDateTime(const TLocalDateTime& When) noexcept {
    static constexpr int kDaysInMonth[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (When.Year < 1 || When.Year > 9999 || When.Month < 1 || When.Month > 12) return false;
    // February gains a day in leap years: 2024-02-29 passes, 2023-02-29 fails.
    const int days = kDaysInMonth[When.Month - 1] + (When.Month == 2 && IsLeapYear(When.Year));
    return When.Day >= 1 && When.Day <= days && When.Hour >= 0 && When.Hour < 24 &&
           When.Minute >= 0 && When.Minute < 60 && When.Second >= 0 && When.Second < 60;
}

// 1970-01-02 01:00:00 gives 1 * 86400 + 3600 = 90000.
std::int64_t DateTimeValue(const TLocalDateTime& When) noexcept {
    return DaysFromCivil(When.Year, When.Month, When.Day) * 86400 + When.Hour * 3600 +
           When.Minute * 60 + When.Second;
}

TLocalDateTime DateTimeOfValue(std::int64_t Value) noexcept {
    // Days and seconds of the day, rounded towards the past; then Howard Hinnant's
    // civil_from_days.
    std::int64_t days = Value / 86400;
    // Division truncates towards zero, so -1 first gives day 0 and second -1; the step below makes
    // it day -1, second 86399, that is 1969-12-31 23:59:59.
    std::int64_t seconds = Value % 86400;
    if (seconds < 0) {
        seconds += 86400;
        --days;
    }
    const std::int64_t z = days + 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const std::int64_t doe = z - era * 146097;
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
    const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
    const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
    return {static_cast<int>(year),
            static_cast<int>(month),
            static_cast<int>(day),
            static_cast<int>(seconds / 3600),
            static_cast<int>(seconds / 60 % 60),
            static_cast<int>(seconds % 60),
            0};
}

bool AppendDateTimeText(std::string& Out, const TLocalDateTime& When) {
    if (!IsValidDateTime(When)) return false;
    // thread_local keeps one cache per thread, so no lock is needed; a change of locale formats
    // empties it.
    thread_local TFormatCache cache;
    if (LocaleFormatsChanged()) cache = TFormatCache{};

    if (When.Year != cache.Year || When.Month != cache.Month || When.Day != cache.Day) {
        if (!FormatShortDate(cache.DateText, When)) {
            // Setting the year to -1 makes the next call remake the date rather than reuse a text
            // that failed; Out stays untouched.
            cache.Year = -1;
            return false;
        }
        cache.Year = When.Year;
        cache.Month = When.Month;
        cache.Day = When.Day;
    }
    // Midnight shows the date alone and leaves the cached time as it was.
    const bool midnight = When.Hour == 0 && When.Minute == 0 && When.Second == 0;
    if (!midnight &&
        (When.Hour != cache.Hour || When.Minute != cache.Minute || When.Second != cache.Second)) {
        if (!FormatLongTime(cache.TimeText, When)) {
            cache.Hour = -1;
            return false;
        }
        cache.Hour = When.Hour;
        cache.Minute = When.Minute;
        cache.Second = When.Second;
    }
    Out += cache.DateText;
    if (!midnight) {
        Out += ' ';
        Out += cache.TimeText;
    }
    return true;
}

} // namespace tessel
