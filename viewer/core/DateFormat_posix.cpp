#ifdef _WIN32
#error "DateFormat_posix.cpp is for POSIX systems; Windows builds DateFormat_win32.cpp"
#endif
#include "DateFormat.h"

#include <cstring>
#include <ctime>
#include <langinfo.h>

namespace tessel {

namespace {

// The C library's formats as last seen on this thread.
thread_local std::string gDateFormat, gTimeFormat;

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

bool FormatWith(std::string& Out, const std::string& Pattern, const TLocalDateTime& When) {
    return FormatSimple(Out, Pattern, When) || Format(Out, Pattern.c_str(), ToBrokenDownTime(When));
}

} // namespace

bool LocaleFormatsChanged() {
    const char* dateFormat = nl_langinfo(D_FMT);
    const char* timeFormat = nl_langinfo(T_FMT);
    if (gDateFormat == dateFormat && gTimeFormat == timeFormat) return false;
    gDateFormat = dateFormat;
    gTimeFormat = timeFormat;
    return true;
}

void NoteLocaleFormatsChanged() noexcept {}

bool CanFormatDateTime(const TLocalDateTime& When) noexcept {
    return IsValidDateTime(When);
}

bool FormatShortDate(std::string& Out, const TLocalDateTime& When) {
    return FormatWith(Out, gDateFormat, When);
}

bool FormatLongTime(std::string& Out, const TLocalDateTime& When) {
    return FormatWith(Out, gTimeFormat, When);
}

} // namespace tessel
