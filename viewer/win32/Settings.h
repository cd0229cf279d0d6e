// Unit Settings: what the viewer's window remembers per user, under
// HKCU\Software\Corvane\Tessel Viewer: the column widths, the column order, the hidden
// columns and the window's placement, and the central store's URL, user and row limit (its
// password is kept by the Credential Manager only). A value that is missing or does not read as
// expected is left out, so the window takes its defaults for that part alone.
//
// Text: UTF-16 (registry strings).
#pragma once

#include "CentralSettings.h"
#include "MessageRows.h"

#include <windows.h>

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace tessel::win32 {

inline constexpr wchar_t SettingsKey[] = L"Software\\Corvane\\Tessel Viewer";

// Widths are kept at 96 dpi; wider than this is no width a window shows.
inline constexpr int MaxColumnWidth = 10000;

using TColumnValues = std::array<int, ColumnCount>;

struct TViewerSettings {
    bool HasWidths = false;
    TColumnValues Widths{}; // at 96 dpi, in column (not display) order
    bool HasOrder = false;
    TColumnValues Order{}; // display position -> column, as ListView_SetColumnOrderArray
    bool HasHidden = false;
    std::array<bool, ColumnCount> Hidden{}; // by column
    bool HasPlacement = false;
    WINDOWPLACEMENT Placement{};
};

// "120 80 200 ...": the values separated by single blanks.
std::wstring ColumnValuesText(const TColumnValues& Values);
// Nine widths 0..MaxColumnWidth as ColumnValuesText writes them; false, with Widths unchanged,
// for anything else.
bool ParseColumnWidths(std::wstring_view Text, TColumnValues& Widths);
// Nine column indexes, each of 0..8 once; false, with Order unchanged, for anything else.
bool ParseColumnOrder(std::wstring_view Text, TColumnValues& Order);
// The hidden columns' indexes separated by single blanks ("" for none), each at most once
// and one column at least left shown.
std::wstring HiddenColumnsText(const std::array<bool, ColumnCount>& Hidden);
// As HiddenColumnsText writes it; false, with Hidden unchanged, for anything else.
bool ParseHiddenColumns(std::wstring_view Text, std::array<bool, ColumnCount>& Hidden);
// A stored WINDOWPLACEMENT: its own size, and a normal rectangle of at least MinWidth x
// MinHeight; false, with Placement unchanged, for anything else.
bool ParsePlacement(const void* Data, std::size_t Size, int MinWidth, int MinHeight,
                    WINDOWPLACEMENT& Placement);

// Reads and writes the values under HKEY_CURRENT_USER\Key (SettingsKey but in tests).
TViewerSettings LoadViewerSettings(int MinWidth, int MinHeight, const wchar_t* Key = SettingsKey);
bool SaveViewerSettings(const TViewerSettings& Settings, const wchar_t* Key = SettingsKey);
// The central store's values (CentralUrl, CentralUser, CentralRowLimit); a row limit that is
// missing or out of range reads as the default.
TCentralStoreSettings LoadCentralSettings(const wchar_t* Key = SettingsKey);
bool SaveCentralSettings(const TCentralStoreSettings& Settings, const wchar_t* Key = SettingsKey);

} // namespace tessel::win32
