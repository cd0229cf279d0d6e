/*
 * Builds the log store's folder and file names, and converts between 100 ns ticks since 1601 and
 * local broken-down time through the C library's zone rules.
 */
#include "Common.h"

#include <cstdio>
#include <ctime>

namespace tessel {

namespace {

constexpr std::int64_t kTicksPerSecond = 10'000'000;
constexpr std::int64_t kUnixEpochTicks = 116'444'736'000'000'000; // 1970-01-01 as FILETIME

} // namespace

std::filesystem::path LogStoreFolder() {
    std::filesystem::path base = GetSpecialFolderPath(CSIDL_COMMON_APPDATA_FOLDER);
    // An unresolved base becomes the root, so the store still gets a path; on Windows "/" turns
    // into "\", the current drive's root.
    if (base.empty()) base = std::filesystem::path("/").make_preferred();
    return base / "Corvane" / "Tessel" / "";
}

std::string LogFileName(int DayOfWeek) {
    char name[32];
    // Days 1..7 give names like Tessel.3.log, and 32 bytes hold any int.
    std::snprintf(name, sizeof name, "Tessel.%d.log", DayOfWeek);
    return name;
}

std::filesystem::path LogFilePath(int DayOfWeek) {
    return LogStoreFolder() / LogFileName(DayOfWeek);
}

int DayOfWeek(const TLocalDateTime& When) noexcept {
    return IsoDayOfWeek(When.Year, When.Month, When.Day);
}

TLocalDateTime FileTimeToLocal(TFileTime Time) {
    std::int64_t ticks = Time - kUnixEpochTicks;
    std::int64_t secs = ticks / kTicksPerSecond;
    std::int64_t rem = ticks % kTicksPerSecond;
    // Division truncates toward zero. For -1.5 s (-15,000,000 ticks) this gives secs -1 and rem
    // -5,000,000, adjusted here to secs -2 and rem 5,000,000, so the milliseconds come out as 500.
    if (rem < 0) {
        rem += kTicksPerSecond;
        --secs;
    }
    const std::time_t t = static_cast<std::time_t>(secs);
    std::tm tm{};
#ifdef _WIN32
    localtime_s(&tm, &t);
#else
    localtime_r(&t, &tm);
#endif
    // tm counts years from 1900 and months from 0. Milliseconds come from the leftover ticks, at
    // 10,000 per ms.
    return {tm.tm_year + 1900,
            tm.tm_mon + 1,
            tm.tm_mday,
            tm.tm_hour,
            tm.tm_min,
            tm.tm_sec,
            static_cast<int>(rem / 10'000)};
}

TFileTime LocalToFileTime(const TLocalDateTime& When) {
    std::tm tm = ToBrokenDownTime(When);
    // mktime reads the fields as local time. The result is shifted to the 1601 epoch and the
    // milliseconds are added as ticks.
    const std::time_t t = std::mktime(&tm);
    return static_cast<TFileTime>(t) * kTicksPerSecond + kUnixEpochTicks +
           static_cast<TFileTime>(When.MilliSec) * 10'000;
}

} // namespace tessel
