/*
 * Converts between calendar dates, day counts, weekdays and Unix seconds, and provides the
 * process-wide system clock. DaysFromCivil underlies IsoDayOfWeek and ToBrokenDownTime, whose
 * std::tm feeds mktime in LocalToUnixSeconds. The base TClock::UnixSeconds goes through that path
 * from Now, while the system clock overrides it with time(). The system clock's Now keeps each
 * thread's last broken-down local time and reuses it within the same second.
 */
#include "Clock.h"

#include <chrono>
#include <ctime>

namespace tessel {

std::int64_t DaysFromCivil(int Year, int Month, int Day) noexcept {
    // Howard Hinnant's days_from_civil.
    const std::int64_t y = static_cast<std::int64_t>(Year) - (Month <= 2 ? 1 : 0);
    // Floor division by 400 that also works for negative years, so each era begins at a year
    // divisible by 400.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const std::int64_t yoe = y - era * 400;
    // March becomes 0 and February 11, so the leap day ends the counted year; 1970-01-01 gives y
    // 1969, era 4, mp 10, doy 306 and doe 135080, and 4 * 146097 + 135080 - 719468 = 0.
    const std::int64_t mp = (Month + 9) % 12;
    const std::int64_t doy = (153 * mp + 2) / 5 + Day - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

int IsoDayOfWeek(int Year, int Month, int Day) noexcept {
    // 1970-01-01 was a Thursday (4).
    const std::int64_t d = DaysFromCivil(Year, Month, Day);
    // d % 7 is negative before 1970, so 7 is added, and +3 puts Monday at 0: d = 0 gives 3,
    // returned as 4 (Thursday); d = -1 gives 2, returned as 3.
    const std::int64_t w = ((d % 7) + 7 + 3) % 7; // 0 = Monday
    return static_cast<int>(w) + 1;
}

std::tm ToBrokenDownTime(const TLocalDateTime& When) noexcept {
    std::tm tm{};
    tm.tm_year = When.Year - 1900;
    tm.tm_mon = When.Month - 1;
    tm.tm_mday = When.Day;
    tm.tm_hour = When.Hour;
    tm.tm_min = When.Minute;
    tm.tm_sec = When.Second;
    // ISO 7 (Sunday) becomes 0, since tm_wday counts from Sunday.
    tm.tm_wday = IsoDayOfWeek(When.Year, When.Month, When.Day) % 7;
    tm.tm_yday = static_cast<int>(DaysFromCivil(When.Year, When.Month, When.Day) -
                                  DaysFromCivil(When.Year, 1, 1));
    // -1 lets mktime decide whether daylight saving time applies on that date.
    tm.tm_isdst = -1;
    return tm;
}

std::int64_t LocalToUnixSeconds(const TLocalDateTime& When) noexcept {
    std::tm tm = ToBrokenDownTime(When);
    // mktime normalises out-of-range fields and returns -1 when the time cannot be represented.
    return static_cast<std::int64_t>(std::mktime(&tm));
}

std::int64_t TClock::UnixSeconds() const {
    return LocalToUnixSeconds(Now());
}

namespace {

class TSystemClock final : public TClock {
public:
    // time() reads the kernel's coarse clock without a system call.
    std::int64_t UnixSeconds() const override {
        return static_cast<std::int64_t>(std::time(nullptr));
    }

    TLocalDateTime Now() const override {
        using namespace std::chrono;
        const auto now = system_clock::now();
        const std::time_t t = system_clock::to_time_t(now);
        // The calendar conversion is the expensive part; parsers ask for "now" once per
        // message, so each thread keeps the last second's result.
        thread_local std::time_t cachedSecond = -1;
        thread_local std::tm cached{};
        if (t != cachedSecond) {
#ifdef _WIN32
            localtime_s(&cached, &t);
#else
            localtime_r(&t, &cached);
#endif
            cachedSecond = t;
        }
        auto ms = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
        // Before the epoch the remainder is negative; adding 1000 brings it back into 0..999.
        if (ms < 0) ms += 1000;
        return {cached.tm_year + 1900, cached.tm_mon + 1, cached.tm_mday,      cached.tm_hour,
                cached.tm_min,         cached.tm_sec,     static_cast<int>(ms)};
    }
};

} // namespace

const TClock& SystemClock() noexcept {
    static const TSystemClock clock;
    return clock;
}

} // namespace tessel
