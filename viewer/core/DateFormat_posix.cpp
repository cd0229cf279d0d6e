#ifdef _WIN32
#error "DateFormat_posix.cpp is for POSIX systems; Windows builds DateFormat_win32.cpp"
#endif
#include "DateFormat.h"

#include <cstring>
#include <ctime>
#include <langinfo.h>

namespace tessel {

namespace {

// The last date and time texts made, with the locale formats they were made under: the
// rows of one file share their date, and bursts share their second.
struct TFormatCache {
    std::string DateFormat, TimeFormat;
    int Year = -1, Month = -1, Day = -1;
    std::string DateText;
    int Hour = -1, Minute = -1, Second = -1;
    std::string TimeText;
};

bool Format(std::string& Out, const char* Pattern, const std::tm& Tm) {
    char buffer[256];
    const std::size_t n = std::strftime(buffer, sizeof buffer, Pattern, &Tm);
    if (n == 0 && *Pattern) return false;
    Out.assign(buffer, n);
    return true;
}

void Append2(std::string& Out, int Value, char Pad) {
    Out += Value >= 10 ? static_cast<char>('0' + Value / 10 % 10) : Pad;
    Out += static_cast<char>('0' + Value % 10);
}

// The pattern written directly when it holds only %d %e %m %y %Y %H %M %S %% and plain
// characters, as most locales' date and time forms do: the same text strftime gives, without
// its cost per row. False for anything else (strftime then does it).
bool FormatSimple(std::string& Out, const std::string& Pattern, const TLocalDateTime& When) {
    Out.clear();
    for (std::size_t i = 0; i < Pattern.size(); ++i) {
        if (Pattern[i] != '%') {
            Out += Pattern[i];
            continue;
        }
        if (++i == Pattern.size()) return false;
        switch (Pattern[i]) {
        case 'd':
            Append2(Out, When.Day, '0');
            break;
        case 'e':
            Append2(Out, When.Day, ' ');
            break;
        case 'm':
            Append2(Out, When.Month, '0');
            break;
        case 'y':
            Append2(Out, When.Year % 100, '0');
            break;
        case 'Y':
            Out += std::to_string(When.Year);
            break;
        case 'H':
            Append2(Out, When.Hour, '0');
            break;
        case 'M':
            Append2(Out, When.Minute, '0');
            break;
        case 'S':
            Append2(Out, When.Second, '0');
            break;
        case '%':
            Out += '%';
            break;
        default:
            return false;
        }
    }
    return true;
}

} // namespace

bool AppendDateTimeText(std::string& Out, const TLocalDateTime& When) {
    if (!IsValidDateTime(When)) return false;
    thread_local TFormatCache cache;
    const char* dateFormat = nl_langinfo(D_FMT);
    const char* timeFormat = nl_langinfo(T_FMT);
    if (cache.DateFormat != dateFormat || cache.TimeFormat != timeFormat) {
        cache = TFormatCache{};
        cache.DateFormat = dateFormat;
        cache.TimeFormat = timeFormat;
    }

    // For the patterns FormatSimple leaves to strftime.
    const auto brokenDown = [&When] {
        std::tm tm{};
        tm.tm_year = When.Year - 1900;
        tm.tm_mon = When.Month - 1;
        tm.tm_mday = When.Day;
        tm.tm_hour = When.Hour;
        tm.tm_min = When.Minute;
        tm.tm_sec = When.Second;
        tm.tm_wday = IsoDayOfWeek(When.Year, When.Month, When.Day) % 7;
        tm.tm_yday = static_cast<int>(DaysFromCivil(When.Year, When.Month, When.Day) -
                                      DaysFromCivil(When.Year, 1, 1));
        tm.tm_isdst = -1;
        return tm;
    };

    if (When.Year != cache.Year || When.Month != cache.Month || When.Day != cache.Day) {
        if (!FormatSimple(cache.DateText, cache.DateFormat, When) &&
            !Format(cache.DateText, cache.DateFormat.c_str(), brokenDown())) {
            cache.Year = -1;
            return false;
        }
        cache.Year = When.Year;
        cache.Month = When.Month;
        cache.Day = When.Day;
    }
    const bool midnight = When.Hour == 0 && When.Minute == 0 && When.Second == 0;
    if (!midnight &&
        (When.Hour != cache.Hour || When.Minute != cache.Minute || When.Second != cache.Second)) {
        if (!FormatSimple(cache.TimeText, cache.TimeFormat, When) &&
            !Format(cache.TimeText, cache.TimeFormat.c_str(), brokenDown())) {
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
