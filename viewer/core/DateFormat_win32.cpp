#ifndef _WIN32
#error "DateFormat_win32.cpp is for Windows; other systems build DateFormat_posix.cpp"
#endif
#include "DateFormat.h"

#include <windows.h>

#include <atomic>

namespace tessel {

namespace {

bool ToUtf8(std::string& Out, const wchar_t* Text, int Length) {
    const int n = WideCharToMultiByte(CP_UTF8, 0, Text, Length, nullptr, 0, nullptr, nullptr);
    if (n <= 0) return false;
    Out.resize(static_cast<std::size_t>(n));
    WideCharToMultiByte(CP_UTF8, 0, Text, Length, Out.data(), n, nullptr, nullptr);
    return true;
}

SYSTEMTIME ToSystemTime(const TLocalDateTime& When) {
    SYSTEMTIME st{};
    st.wYear = static_cast<WORD>(When.Year);
    st.wMonth = static_cast<WORD>(When.Month);
    st.wDay = static_cast<WORD>(When.Day);
    st.wDayOfWeek = static_cast<WORD>(IsoDayOfWeek(When.Year, When.Month, When.Day) % 7);
    st.wHour = static_cast<WORD>(When.Hour);
    st.wMinute = static_cast<WORD>(When.Minute);
    st.wSecond = static_cast<WORD>(When.Second);
    return st;
}

} // namespace

// The system asks the user's settings itself on every call, but the texts made from them are
// kept: a change the window heard of moves this count on, and each thread compares it with
// the count it last saw.
std::atomic<unsigned> gFormatChanges{0};

bool LocaleFormatsChanged() {
    thread_local unsigned seen = 0;
    const unsigned now = gFormatChanges.load(std::memory_order_relaxed);
    if (now == seen) return false;
    seen = now;
    return true;
}

void NoteLocaleFormatsChanged() noexcept {
    gFormatChanges.fetch_add(1, std::memory_order_relaxed);
}

bool CanFormatDateTime(const TLocalDateTime& When) noexcept {
    return IsValidDateTime(When) && When.Year >= 1601;
}

bool FormatShortDate(std::string& Out, const TLocalDateTime& When) {
    // The user's short date format (years before 1601 are refused by the system).
    const SYSTEMTIME st = ToSystemTime(When);
    wchar_t buffer[128];
    const int n = GetDateFormatEx(LOCALE_NAME_USER_DEFAULT, DATE_SHORTDATE, &st, nullptr, buffer,
                                  128, nullptr);
    return n > 0 && ToUtf8(Out, buffer, n - 1);
}

bool FormatLongTime(std::string& Out, const TLocalDateTime& When) {
    // The user's long time format.
    const SYSTEMTIME st = ToSystemTime(When);
    wchar_t buffer[128];
    const int n = GetTimeFormatEx(LOCALE_NAME_USER_DEFAULT, 0, &st, nullptr, buffer, 128);
    return n > 0 && ToUtf8(Out, buffer, n - 1);
}

} // namespace tessel
