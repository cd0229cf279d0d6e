#ifndef _WIN32
#error "DateFormat_win32.cpp is for Windows; other systems build DateFormat_posix.cpp"
#endif
#include "DateFormat.h"

#include <windows.h>

namespace tessel {

namespace {

struct TFormatCache {
    int Year = -1, Month = -1, Day = -1;
    std::string DateText;
    int Hour = -1, Minute = -1, Second = -1;
    std::string TimeText;
};

bool ToUtf8(std::string& Out, const wchar_t* Text, int Length) {
    const int n = WideCharToMultiByte(CP_UTF8, 0, Text, Length, nullptr, 0, nullptr, nullptr);
    if (n <= 0) return false;
    Out.resize(static_cast<std::size_t>(n));
    WideCharToMultiByte(CP_UTF8, 0, Text, Length, Out.data(), n, nullptr, nullptr);
    return true;
}

} // namespace

bool AppendDateTimeText(std::string& Out, const TLocalDateTime& When) {
    if (!IsValidDateTime(When)) return false;
    thread_local TFormatCache cache;
    SYSTEMTIME st{};
    st.wYear = static_cast<WORD>(When.Year);
    st.wMonth = static_cast<WORD>(When.Month);
    st.wDay = static_cast<WORD>(When.Day);
    st.wDayOfWeek = static_cast<WORD>(IsoDayOfWeek(When.Year, When.Month, When.Day) % 7);
    st.wHour = static_cast<WORD>(When.Hour);
    st.wMinute = static_cast<WORD>(When.Minute);
    st.wSecond = static_cast<WORD>(When.Second);
    wchar_t buffer[128];

    if (When.Year != cache.Year || When.Month != cache.Month || When.Day != cache.Day) {
        // The user's short date format (years before 1601 are refused by the system).
        const int n = GetDateFormatEx(LOCALE_NAME_USER_DEFAULT, DATE_SHORTDATE, &st, nullptr,
                                      buffer, 128, nullptr);
        if (n <= 0 || !ToUtf8(cache.DateText, buffer, n - 1)) {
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
        // The user's long time format.
        const int n = GetTimeFormatEx(LOCALE_NAME_USER_DEFAULT, 0, &st, nullptr, buffer, 128);
        if (n <= 0 || !ToUtf8(cache.TimeText, buffer, n - 1)) {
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
