/*
 * Converts text between UTF-8 and UTF-16 for Windows calls, and turns a system error code into one
 * line of UTF-8 text. Each conversion first asks the system for the output length, then converts
 * into a string of exactly that size.
 */
#ifndef _WIN32
#error "WinText_win32.cpp is for Windows"
#endif
#include "WinText.h"

#include <windows.h>

#include <cstdio>

namespace tessel {

std::wstring Utf8ToWide(std::string_view Text) {
    // An empty input returns at once, because the system call rejects a zero length.
    if (Text.empty()) return {};
    const int n =
        MultiByteToWideChar(CP_UTF8, 0, Text.data(), static_cast<int>(Text.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, Text.data(), static_cast<int>(Text.size()), out.data(), n);
    return out;
}

std::string WideToUtf8(std::wstring_view Text) {
    if (Text.empty()) return {};
    const int n = WideCharToMultiByte(CP_UTF8, 0, Text.data(), static_cast<int>(Text.size()),
                                      nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, Text.data(), static_cast<int>(Text.size()), out.data(), n,
                        nullptr, nullptr);
    return out;
}

std::string SystemErrorText(unsigned long Code) {
    wchar_t* text = nullptr;
    const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                       FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, Code, 0, reinterpret_cast<LPWSTR>(&text), 0, nullptr);
    // With FORMAT_MESSAGE_ALLOCATE_BUFFER the system allocates the text, which must go back
    // through LocalFree. When there is no message, text stays null and n is zero, so w is empty.
    std::wstring w(text ? text : L"", n);
    if (text) LocalFree(text);
    // Trailing line breaks, spaces and periods are dropped and one period is put back, so "Access
    // is denied.\r\n" becomes "Access is denied.".
    while (!w.empty() &&
           (w.back() == L'\r' || w.back() == L'\n' || w.back() == L' ' || w.back() == L'.'))
        w.pop_back();
    if (w.empty()) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "System Error.  Code: %lu", Code);
        return buf;
    }
    return WideToUtf8(w) + ".";
}

} // namespace tessel
