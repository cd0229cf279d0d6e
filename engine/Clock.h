// The local clock, as an interface so tests can fix "now" and move the date.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>

namespace tessel {

// A local (wall-clock) date and time, broken down.
struct TLocalDateTime {
    int Year = 0;
    int Month = 0; // 1..12
    int Day = 0;   // 1..31
    int Hour = 0;
    int Minute = 0;
    int Second = 0;
    int MilliSec = 0;
};

// ISO 8601 weekday of a calendar date: 1 = Monday ... 7 = Sunday.
int IsoDayOfWeek(int Year, int Month, int Day) noexcept;

// Days since 1970-01-01 of a calendar date (proleptic Gregorian).
std::int64_t DaysFromCivil(int Year, int Month, int Day) noexcept;

// The C library's broken-down form of a local date-time (weekday and day of the year
// filled in, daylight saving time left for the library to decide).
std::tm ToBrokenDownTime(const TLocalDateTime& When) noexcept;

// Seconds since 1970-01-01 UTC of a local date-time under the current zone rules (the C
// library's mktime; a day past the month's end moves into the next month).
std::int64_t LocalToUnixSeconds(const TLocalDateTime& When) noexcept;

class TClock {
public:
    virtual ~TClock() = default;
    virtual TLocalDateTime Now() const = 0;
    // Seconds since 1970-01-01 UTC: a cheap reading for "is it still the same day?"; the
    // default derives it from Now.
    virtual std::int64_t UnixSeconds() const;
    // Monotonic time for intervals (report limits, periodic checks).
    virtual std::chrono::steady_clock::time_point Ticks() const {
        return std::chrono::steady_clock::now();
    }
};

// The machine's local clock.
const TClock& SystemClock() noexcept;

// A clock that says what it is told; for tests and tools.
class TFixedClock final : public TClock {
public:
    explicit TFixedClock(TLocalDateTime When) : FNow(When) {}
    TLocalDateTime Now() const override { return FNow; }
    void Set(TLocalDateTime When) { FNow = When; }
    // Its ticks stand still until moved on; the date stays as it is.
    std::chrono::steady_clock::time_point Ticks() const override { return FTicks; }
    void Advance(std::chrono::steady_clock::duration By) { FTicks += By; }

private:
    TLocalDateTime FNow;
    std::chrono::steady_clock::time_point FTicks{};
};

} // namespace tessel
