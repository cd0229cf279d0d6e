// Small Win32 helpers of the viewer's windows: text conversion at the UTF-8/UTF-16 edge,
// DPI scaling, the UI font, menu glyphs and bringing a window to the front.
//
// Text: the core speaks UTF-8; every Win32 call here takes UTF-16.
#pragma once

#include "WinText.h"

#include <windows.h>

#include <string>
#include <string_view>

namespace tessel::win32 {

using tessel::Utf8ToWide;
using tessel::WideToUtf8;

// Dots per inch of the monitor the window is on (96 when the system cannot tell).
UINT WindowDpi(HWND Window);

// Value given at 96 dpi, scaled to Dpi.
inline int Scale(int Value, UINT Dpi) {
    return MulDiv(Value, static_cast<int>(Dpi), 96);
}

// Segoe UI of the given height (negative: character height) at 96 dpi, scaled to Dpi. Where
// Segoe UI is missing, the system's message font face at the same height takes its place.
HFONT CreateUiFont(int Height, UINT Dpi, bool Bold = false);

// A 32-bit premultiplied-alpha bitmap of the icon resource at Size pixels, for menu items.
HBITMAP CreateMenuBitmap(HINSTANCE Instance, int IconId, int Size);

// Replaces the clipboard's content with Text (CF_UNICODETEXT); false when the clipboard
// cannot be opened or the memory not had.
bool SetClipboardText(HWND Owner, const std::wstring& Text) noexcept;

// Gives the dialog a client area of ClientWidth x ClientHeight pixels and centres it over
// Owner (over the work area when Owner is hidden, minimised or none), kept on its monitor.
void CentreOverOwner(HWND Dialog, HWND Owner, int ClientWidth, int ClientHeight);

// Colours: From moved towards To by Percent (0..100) in each channel.
COLORREF BlendColor(COLORREF From, COLORREF To, int Percent) noexcept;
// The contrast ratio of two colours as the accessibility guidelines define it: 1 (equal
// luminance) to 21 (black and white).
double ContrastRatio(COLORREF A, COLORREF B) noexcept;
// Text unchanged when it stands out from Background by at least MinContrast, else moved
// towards white (on a dark background) or black (on a light one) until it does.
COLORREF ReadableColor(COLORREF Text, COLORREF Background, double MinContrast = 3.0) noexcept;
// Whether the background is closer to white than to black.
bool IsLightColor(COLORREF Color) noexcept;
// Whether the user chose a high-contrast theme (the window then draws with system colours only).
bool HighContrastOn() noexcept;

// Restores the window if it is minimised and makes it the foreground window; true when it
// is the foreground window afterwards.
bool BringWindowToFront(HWND Window) noexcept;

} // namespace tessel::win32
