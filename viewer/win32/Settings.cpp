/*
 * Reads and writes the viewer's remembered values under a key in HKEY_CURRENT_USER. Column widths,
 * column order and hidden columns are stored as blank-separated decimal text, the window placement
 * as a raw binary WINDOWPLACEMENT, and the central store's URL, user and row limit as strings and
 * a DWORD. Each Parse function checks the whole text before it writes its output, so a value that
 * fails leaves its Has flag false and only that part falls back to the defaults.
 * SaveViewerSettings writes only the parts whose Has flag is set; SaveCentralSettings writes all
 * three values.
 */
#include "Settings.h"

#include "WinUtils.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace tessel::win32 {

namespace {

constexpr wchar_t WidthsValue[] = L"ColumnWidths";
constexpr wchar_t OrderValue[] = L"ColumnOrder";
constexpr wchar_t PlacementValue[] = L"WindowPlacement";
constexpr wchar_t HiddenValue[] = L"HiddenColumns";
constexpr wchar_t CentralUrlValue[] = L"CentralUrl";
constexpr wchar_t CentralUserValue[] = L"CentralUser";
constexpr wchar_t CentralRowLimitValue[] = L"CentralRowLimit";

// Nine decimal numbers 0..Max separated by single blanks, nothing else.
bool ParseValues(std::wstring_view Text, int Max, TColumnValues& Values) {
    TColumnValues read{};
    std::size_t at = 0;
    for (int i = 0; i < ColumnCount; ++i) {
        if (i > 0) {
            if (at >= Text.size() || Text[at] != L' ') return false;
            ++at;
        }
        const std::size_t start = at;
        long long value = 0;
        // Stops after six digits, so value stays below 1,000,000 and the cast to int cannot
        // overflow. A seventh digit is left unread and then fails the blank check or the end
        // check.
        while (at < Text.size() && Text[at] >= L'0' && Text[at] <= L'9' && at - start < 6)
            value = value * 10 + (Text[at++] - L'0');
        if (at == start || value > Max) return false;
        read[static_cast<std::size_t>(i)] = static_cast<int>(value);
    }
    // Any trailing text, such as a final blank or an extra value, rejects the whole string.
    if (at != Text.size()) return false;
    Values = read;
    return true;
}

// The first query only learns the type and byte size. Anything that is not REG_SZ, or is over 4096
// bytes (2048 UTF-16 units), is refused before a buffer is made.
bool ReadString(HKEY Key, const wchar_t* Name, std::wstring& Text) {
    DWORD type = 0, size = 0;
    if (RegQueryValueExW(Key, Name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS ||
        type != REG_SZ || size > 4096)
        return false;
    // The buffer holds one unit more than the stored data, so a terminator fits even when the
    // stored string has none.
    std::vector<wchar_t> buffer(size / sizeof(wchar_t) + 1, L'\0');
    if (RegQueryValueExW(Key, Name, nullptr, &type, reinterpret_cast<BYTE*>(buffer.data()),
                         &size) != ERROR_SUCCESS ||
        type != REG_SZ)
        return false;
    // A registry string need not end in a null, so one is written at the end of the data; the min
    // keeps that index inside the buffer. The assignment then stops at the first null.
    buffer[std::min<std::size_t>(size / sizeof(wchar_t), buffer.size() - 1)] = L'\0';
    Text = buffer.data();
    return true;
}

bool WriteString(HKEY Key, const wchar_t* Name, const std::wstring& Text) {
    // The byte count includes the terminating null that REG_SZ data carries.
    return RegSetValueExW(Key, Name, 0, REG_SZ, reinterpret_cast<const BYTE*>(Text.c_str()),
                          static_cast<DWORD>((Text.size() + 1) * sizeof(wchar_t))) == ERROR_SUCCESS;
}

} // namespace

// For example, {120, 80, 200, ...} becomes "120 80 200 ...", with no leading or trailing blank,
// which is the only form ParseValues accepts.
std::wstring ColumnValuesText(const TColumnValues& Values) {
    std::wstring text;
    for (int value : Values) {
        if (!text.empty()) text += L' ';
        text += std::to_wstring(value);
    }
    return text;
}

bool ParseColumnWidths(std::wstring_view Text, TColumnValues& Widths) {
    return ParseValues(Text, MaxColumnWidth, Widths);
}

bool ParseColumnOrder(std::wstring_view Text, TColumnValues& Order) {
    TColumnValues read{};
    // ParseValues already limits each value to 0..ColumnCount-1. Rejecting repeats then leaves a
    // permutation of the columns, so "0 1 1 ..." fails at its second 1.
    if (!ParseValues(Text, ColumnCount - 1, read)) return false;
    std::array<bool, ColumnCount> seen{};
    for (int column : read) {
        if (seen[static_cast<std::size_t>(column)]) return false;
        seen[static_cast<std::size_t>(column)] = true;
    }
    Order = read;
    return true;
}

std::wstring HiddenColumnsText(const std::array<bool, ColumnCount>& Hidden) {
    std::wstring text;
    // Writes the hidden indexes in ascending order; columns 2 and 5 hidden give "2 5", and none
    // hidden gives "".
    for (int i = 0; i < ColumnCount; ++i) {
        if (!Hidden[static_cast<std::size_t>(i)]) continue;
        if (!text.empty()) text += L' ';
        text += std::to_wstring(i);
    }
    return text;
}

bool ParseHiddenColumns(std::wstring_view Text, std::array<bool, ColumnCount>& Hidden) {
    std::array<bool, ColumnCount> read{};
    int count = 0;
    // single digits, each followed by one blank but the last
    for (std::size_t at = 0; at < Text.size(); at += 2) {
        const wchar_t c = Text[at];
        if (c < L'0' || c >= L'0' + ColumnCount) return false;
        // A blank that ends the text, as in "3 ", is rejected just like a non-blank after a digit.
        if (at + 1 < Text.size() && (Text[at + 1] != L' ' || at + 2 == Text.size())) return false;
        bool& hidden = read[static_cast<std::size_t>(c - L'0')];
        if (hidden) return false;
        hidden = true;
        ++count;
    }
    // A text that hides every column is refused, so at least one column stays shown.
    if (count == ColumnCount) return false;
    Hidden = read;
    return true;
}

bool ParsePlacement(const void* Data, std::size_t Size, int MinWidth, int MinHeight,
                    WINDOWPLACEMENT& Placement) {
    WINDOWPLACEMENT read{};
    // The size must match the struct exactly, and the struct's own length field must match too.
    if (!Data || Size != sizeof(read)) return false;
    std::memcpy(&read, Data, sizeof(read));
    const RECT& r = read.rcNormalPosition;
    // A normal rectangle below the minimum is refused; with MinWidth 400, a stored rectangle 100
    // pixels wide fails.
    if (read.length != sizeof(read) || r.right - r.left < MinWidth || r.bottom - r.top < MinHeight)
        return false;
    Placement = read;
    return true;
}

TViewerSettings LoadViewerSettings(int MinWidth, int MinHeight, const wchar_t* Key) {
    TViewerSettings settings;
    HKEY key = nullptr;
    // A missing key returns settings with every Has flag false.
    if (RegOpenKeyExW(HKEY_CURRENT_USER, Key, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS)
        return settings;
    std::wstring text;
    if (ReadString(key, WidthsValue, text))
        settings.HasWidths = ParseColumnWidths(text, settings.Widths);
    if (ReadString(key, OrderValue, text))
        settings.HasOrder = ParseColumnOrder(text, settings.Order);
    if (ReadString(key, HiddenValue, text))
        settings.HasHidden = ParseHiddenColumns(text, settings.Hidden);
    WINDOWPLACEMENT placement{};
    // The value is read straight into a struct-sized buffer. A larger stored value makes the query
    // fail and is skipped; a smaller one reports its own size, which ParsePlacement rejects.
    DWORD type = 0, size = sizeof(placement);
    if (RegQueryValueExW(key, PlacementValue, nullptr, &type, reinterpret_cast<BYTE*>(&placement),
                         &size) == ERROR_SUCCESS &&
        type == REG_BINARY)
        settings.HasPlacement =
            ParsePlacement(&placement, size, MinWidth, MinHeight, settings.Placement);
    RegCloseKey(key);
    return settings;
}

bool SaveViewerSettings(const TViewerSettings& Settings, const wchar_t* Key) {
    HKEY key = nullptr;
    // RegCreateKeyExW creates the key when it does not exist yet.
    if (RegCreateKeyExW(HKEY_CURRENT_USER, Key, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key,
                        nullptr) != ERROR_SUCCESS)
        return false;
    bool ok = true;
    // Each write uses &=, so one failed value does not stop the later ones from being written, but
    // the result is false.
    if (Settings.HasWidths) ok &= WriteString(key, WidthsValue, ColumnValuesText(Settings.Widths));
    if (Settings.HasOrder) ok &= WriteString(key, OrderValue, ColumnValuesText(Settings.Order));
    if (Settings.HasHidden) ok &= WriteString(key, HiddenValue, HiddenColumnsText(Settings.Hidden));
    if (Settings.HasPlacement)
        ok &= RegSetValueExW(key, PlacementValue, 0, REG_BINARY,
                             reinterpret_cast<const BYTE*>(&Settings.Placement),
                             sizeof(Settings.Placement)) == ERROR_SUCCESS;
    RegCloseKey(key);
    return ok;
}

TCentralStoreSettings LoadCentralSettings(const wchar_t* Key) {
    TCentralStoreSettings settings;
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, Key, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS)
        return settings;
    std::wstring text;
    if (ReadString(key, CentralUrlValue, text)) settings.Url = WideToUtf8(text);
    if (ReadString(key, CentralUserValue, text)) settings.User = WideToUtf8(text);
    DWORD type = 0, limit = 0, size = sizeof(limit);
    // RowLimit keeps the default from TCentralStoreSettings unless the stored value is a REG_DWORD
    // within MinCentralRowLimit..MaxCentralRowLimit.
    if (RegQueryValueExW(key, CentralRowLimitValue, nullptr, &type, reinterpret_cast<BYTE*>(&limit),
                         &size) == ERROR_SUCCESS &&
        type == REG_DWORD && limit >= MinCentralRowLimit && limit <= MaxCentralRowLimit)
        settings.RowLimit = limit;
    RegCloseKey(key);
    return settings;
}

bool SaveCentralSettings(const TCentralStoreSettings& Settings, const wchar_t* Key) {
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_CURRENT_USER, Key, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key,
                        nullptr) != ERROR_SUCCESS)
        return false;
    // Url and User are stored even when empty, converted from UTF-8 to UTF-16 for the registry.
    bool ok = WriteString(key, CentralUrlValue, Utf8ToWide(Settings.Url));
    ok &= WriteString(key, CentralUserValue, Utf8ToWide(Settings.User));
    const DWORD limit = static_cast<DWORD>(Settings.RowLimit);
    ok &= RegSetValueExW(key, CentralRowLimitValue, 0, REG_DWORD,
                         reinterpret_cast<const BYTE*>(&limit), sizeof(limit)) == ERROR_SUCCESS;
    RegCloseKey(key);
    return ok;
}

} // namespace tessel::win32
