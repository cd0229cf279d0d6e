#include "DateFormat.h"

namespace tessel {

namespace {

bool IsLeapYear(int Year) noexcept {
    return (Year % 4 == 0 && Year % 100 != 0) || Year % 400 == 0;
}

} // namespace

bool IsValidDateTime(const TLocalDateTime& When) noexcept {
    static constexpr int kDaysInMonth[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (When.Year < 1 || When.Year > 9999 || When.Month < 1 || When.Month > 12) return false;
    const int days = kDaysInMonth[When.Month - 1] + (When.Month == 2 && IsLeapYear(When.Year));
    return When.Day >= 1 && When.Day <= days && When.Hour >= 0 && When.Hour < 24 &&
           When.Minute >= 0 && When.Minute < 60 && When.Second >= 0 && When.Second < 60;
}

std::int64_t DateTimeValue(const TLocalDateTime& When) noexcept {
    return DaysFromCivil(When.Year, When.Month, When.Day) * 86400 + When.Hour * 3600 +
           When.Minute * 60 + When.Second;
}

} // namespace tessel
