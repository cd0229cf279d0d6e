// Unit About: the About dialog TAboutForm, and the two helpers it uses.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>

namespace tessel::win32 {

// A colour as the form designer stores it: an RGB value (0x00BBGGRR), or a system colour
// 0xFF0000nn that stands for GetSysColor(nn).
using TColor = std::uint32_t;

// The colour moved towards white by Percent (values above 100 count as 100); each channel x
// becomes x + (255 - x) * Percent / 100, halves rounded away from zero.
COLORREF LightenColor(TColor Color, std::uint8_t Percent) noexcept;

// The file version of the running program from its version resource. All four are 0 and the
// result false when the program carries none.
bool GetFileVersionNumbers(int& Major, int& Minor, int& Release, int& Build) noexcept;

// The first line of the dialog's information list (markup of the HTML list box kept as the
// line is defined) and its visible text, e.g. "Corvane Tessel Viewer V1.0.1.0".
std::wstring AboutTitleMarkup(const std::wstring& Title, int Major, int Minor, int Release,
                              int Build);
std::wstring AboutTitleText(const std::wstring& Title, int Major, int Minor, int Release,
                            int Build);

// Control identifiers of the dialog's parts (the title line can be read with WM_GETTEXT).
enum : int {
    idAboutTitle = 101,
    idAboutNotice = 102,
    idAboutLink = 103,
    idAboutRights = 104,
    idAboutImage = 105,
};

class TAboutForm {
public:
    // Shows the dialog modally over Owner (which it disables meanwhile) and frees it when it
    // closes. Returns the modal result, mrClose (8).
    static INT_PTR ShowForm(HWND Owner);

    static constexpr INT_PTR mrClose = 8;
};

} // namespace tessel::win32
