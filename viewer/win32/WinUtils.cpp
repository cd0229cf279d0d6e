/*
 * Helpers shared by the viewer's windows, each standing alone with no state kept between calls
 * except the cached DPI function pointer. They find a window's DPI and build a DPI-scaled UI font,
 * falling back to the system's message face. They also turn an icon resource into a premultiplied
 * 32-bit bitmap for menus, put text on the clipboard, and bring or centre windows. The colour
 * functions at the end build on sRGB luminance: BlendColor and ContrastRatio feed ReadableColor,
 * which steps text towards black or white until it meets a contrast ratio.
 */
#include "WinUtils.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

namespace tessel::win32 {

// The function is looked up once per process (static); if it is absent, or returns 0 for the
// window, the screen's LOGPIXELSY is used, and 96 when even that is unavailable or not positive.
UINT WindowDpi(HWND Window) {
    // GetDpiForWindow exists from Windows 10 1607 on; older systems have one DPI for all.
    using TGetDpiForWindow = UINT(WINAPI*)(HWND);
    static const auto getDpiForWindow = reinterpret_cast<TGetDpiForWindow>(reinterpret_cast<void*>(
        GetProcAddress(GetModuleHandleW(L"user32.dll"), "GetDpiForWindow")));
    if (getDpiForWindow && Window) {
        const UINT dpi = getDpiForWindow(Window);
        if (dpi) return dpi;
    }
    HDC dc = GetDC(nullptr);
    const int dpi = dc ? GetDeviceCaps(dc, LOGPIXELSY) : 96;
    if (dc) ReleaseDC(nullptr, dc);
    return dpi > 0 ? static_cast<UINT>(dpi) : 96;
}

HFONT CreateUiFont(int Height, UINT Dpi, bool Bold) {
    LOGFONTW lf{};
    // Only the magnitude is scaled, then the caller's sign is put back: Height -12 at 120 dpi
    // gives lfHeight -15, and Height 12 gives 15.
    lf.lfHeight = -Scale(Height < 0 ? -Height : Height, Dpi);
    if (Height > 0) lf.lfHeight = -lf.lfHeight;
    lf.lfWeight = Bold ? FW_BOLD : FW_NORMAL;
    lf.lfCharSet = DEFAULT_CHARSET;
    lf.lfQuality = CLEARTYPE_QUALITY;
    lstrcpynW(lf.lfFaceName, L"Segoe UI", LF_FACESIZE);
    HFONT font = CreateFontIndirectW(&lf);

    // The font mapper hands out some other face when Segoe UI is not installed; the
    // system's message font then looks more at home than a random substitute.
    wchar_t face[LF_FACESIZE] = {};
    // Select the font into a screen DC to learn which face the mapper actually chose.
    HDC dc = GetDC(nullptr);
    HGDIOBJ old = SelectObject(dc, font);
    GetTextFaceW(dc, LF_FACESIZE, face);
    SelectObject(dc, old);
    ReleaseDC(nullptr, dc);
    if (lstrcmpiW(face, L"Segoe UI") == 0) return font;

    NONCLIENTMETRICSW ncm{};
    ncm.cbSize = sizeof(ncm);
    // If the system metrics cannot be read, the substitute font is returned rather than nothing.
    if (!SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, sizeof(ncm), &ncm, 0)) return font;
    // The first font is freed before its replacement is made, so exactly one font reaches the
    // caller, who owns it.
    DeleteObject(font);
    lstrcpynW(lf.lfFaceName, ncm.lfMessageFont.lfFaceName, LF_FACESIZE);
    return CreateFontIndirectW(&lf);
}

// Returns null when the icon cannot be loaded, its bitmaps cannot be had, or its colour bitmap
// cannot be read; the caller owns the returned bitmap.
HBITMAP CreateMenuBitmap(HINSTANCE Instance, int IconId, int Size) {
    HICON icon = static_cast<HICON>(
        LoadImageW(Instance, MAKEINTRESOURCEW(IconId), IMAGE_ICON, Size, Size, LR_DEFAULTCOLOR));
    if (!icon) return nullptr;
    ICONINFO info{};
    if (!GetIconInfo(icon, &info)) {
        DestroyIcon(icon);
        return nullptr;
    }

    BITMAPINFO bi{};
    bi.bmiHeader.biSize = sizeof(bi.bmiHeader);
    bi.bmiHeader.biWidth = Size;
    bi.bmiHeader.biHeight = -Size; // top-down
    bi.bmiHeader.biPlanes = 1;
    bi.bmiHeader.biBitCount = 32;
    bi.bmiHeader.biCompression = BI_RGB;
    const std::size_t count = static_cast<std::size_t>(Size) * static_cast<std::size_t>(Size);

    // The icon's own pixels and, for icons without an alpha channel, its mask. Read from the
    // icon's bitmaps rather than drawn, so nothing depends on how DrawIconEx treats alpha.
    std::vector<std::uint32_t> color(count, 0), mask(count, 0);
    HDC screen = GetDC(nullptr);
    const bool haveColor =
        info.hbmColor && GetDIBits(screen, info.hbmColor, 0, static_cast<UINT>(Size), color.data(),
                                   &bi, DIB_RGB_COLORS) != 0;
    const bool haveMask =
        info.hbmMask && GetDIBits(screen, info.hbmMask, 0, static_cast<UINT>(Size), mask.data(),
                                  &bi, DIB_RGB_COLORS) != 0;
    // The DIB section is made only when the colour pixels were read, so a missing colour bitmap
    // yields null.
    void* bits = nullptr;
    HBITMAP bitmap =
        haveColor ? CreateDIBSection(screen, &bi, DIB_RGB_COLORS, &bits, nullptr, 0) : nullptr;
    ReleaseDC(nullptr, screen);
    // GetIconInfo hands out copies of the icon's bitmaps, which must be deleted here along with
    // the icon.
    if (info.hbmColor) DeleteObject(info.hbmColor);
    if (info.hbmMask) DeleteObject(info.hbmMask);
    DestroyIcon(icon);
    if (!bitmap) return nullptr;

    // A single pixel with nonzero alpha means the icon carries its own alpha, and the mask is then
    // ignored.
    const bool hasAlpha =
        std::any_of(color.begin(), color.end(), [](std::uint32_t p) { return (p >> 24) != 0; });
    auto* px = static_cast<std::uint32_t*>(bits);
    for (std::size_t i = 0; i < count; ++i) {
        std::uint32_t alpha = color[i] >> 24;
        // Without alpha, a set mask pixel marks transparency: alpha 0 there, 255 elsewhere.
        if (!hasAlpha) alpha = haveMask && (mask[i] & 0x00FFFFFFu) ? 0 : 255;
        // premultiplied, as AlphaBlend and the menu expect
        const std::uint32_t r = ((color[i] >> 16) & 0xFF) * alpha / 255;
        const std::uint32_t g = ((color[i] >> 8) & 0xFF) * alpha / 255;
        const std::uint32_t b = (color[i] & 0xFF) * alpha / 255;
        px[i] = (alpha << 24) | (r << 16) | (g << 8) | b;
    }
    GdiFlush();
    return bitmap;
}

bool SetClipboardText(HWND Owner, const std::wstring& Text) noexcept {
    const std::size_t bytes = (Text.size() + 1) * sizeof(wchar_t);
    HGLOBAL memory = GlobalAlloc(GMEM_MOVEABLE, bytes);
    if (!memory) return false;
    if (void* p = GlobalLock(memory)) {
        std::memcpy(p, Text.c_str(), bytes);
        GlobalUnlock(memory);
    } else {
        GlobalFree(memory);
        return false;
    }
    // another program may hold the clipboard for a moment
    bool open = false;
    // Up to ten attempts 20 ms apart, about 200 ms in all, before giving up and freeing the
    // memory.
    for (int i = 0; i < 10 && !(open = OpenClipboard(Owner) != FALSE); ++i)
        Sleep(20);
    if (!open) {
        GlobalFree(memory);
        return false;
    }
    EmptyClipboard();
    const bool done = SetClipboardData(CF_UNICODETEXT, memory) != nullptr;
    CloseClipboard();
    if (!done) GlobalFree(memory); // the clipboard owns it only once it took it
    return done;
}

bool BringWindowToFront(HWND Window) noexcept {
    if (!Window || !IsWindow(Window)) return false;
    if (IsIconic(Window)) ShowWindow(Window, SW_RESTORE);
    if (GetForegroundWindow() == Window) return true;
    BringWindowToTop(Window);
    // SetForegroundWindow may be refused by the system, so the result is checked again rather than
    // trusted.
    SetForegroundWindow(Window);
    return GetForegroundWindow() == Window;
}

void CentreOverOwner(HWND Dialog, HWND Owner, int ClientWidth, int ClientHeight) {
    RECT r{0, 0, ClientWidth, ClientHeight};
    // Turns the wanted client size into a window size using Dialog's own styles, with no menu.
    AdjustWindowRectEx(&r, static_cast<DWORD>(GetWindowLongPtrW(Dialog, GWL_STYLE)), FALSE,
                       static_cast<DWORD>(GetWindowLongPtrW(Dialog, GWL_EXSTYLE)));
    const int w = r.right - r.left, h = r.bottom - r.top;
    RECT owner{};
    if (Owner && IsWindowVisible(Owner) && !IsIconic(Owner))
        GetWindowRect(Owner, &owner);
    else
        SystemParametersInfoW(SPI_GETWORKAREA, 0, &owner, 0);
    int x = owner.left + (owner.right - owner.left - w) / 2;
    int y = owner.top + (owner.bottom - owner.top - h) / 2;
    // stay on the monitor
    MONITORINFO mi{};
    mi.cbSize = sizeof(mi);
    if (GetMonitorInfoW(MonitorFromRect(&owner, MONITOR_DEFAULTTONEAREST), &mi)) {
        // The max keeps the range valid when the dialog is wider than the work area: work 0..1000
        // and w 1200 give max(0, -200) = 0, so the dialog is pinned at the left edge.
        x = std::clamp<int>(x, mi.rcWork.left, std::max(mi.rcWork.left, mi.rcWork.right - w));
        y = std::clamp<int>(y, mi.rcWork.top, std::max(mi.rcWork.top, mi.rcWork.bottom - h));
    }
    SetWindowPos(Dialog, nullptr, x, y, w, h, SWP_NOZORDER | SWP_NOACTIVATE);
}

namespace {

double Linear(int Channel) noexcept {
    const double c = Channel / 255.0;
    // Converts an sRGB channel to linear light, with a linear segment near black.
    return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
}

double Luminance(COLORREF Color) noexcept {
    // Relative luminance from linear channels, weighted towards green.
    return 0.2126 * Linear(GetRValue(Color)) + 0.7152 * Linear(GetGValue(Color)) +
           0.0722 * Linear(GetBValue(Color));
}

} // namespace

COLORREF BlendColor(COLORREF From, COLORREF To, int Percent) noexcept {
    const int p = std::clamp(Percent, 0, 100);
    // Example: From 0, To 255, Percent 50 gives 0 + MulDiv(255, 50, 100) = 128, since MulDiv
    // rounds.
    auto mix = [p](int A, int B) { return A + MulDiv(B - A, p, 100); };
    return RGB(mix(GetRValue(From), GetRValue(To)), mix(GetGValue(From), GetGValue(To)),
               mix(GetBValue(From), GetBValue(To)));
}

double ContrastRatio(COLORREF A, COLORREF B) noexcept {
    const double a = Luminance(A), b = Luminance(B);
    // The 0.05 offsets keep the ratio finite for black: black on white gives 1.05 / 0.05 = 21.
    return (std::max(a, b) + 0.05) / (std::min(a, b) + 0.05);
}

bool IsLightColor(COLORREF Color) noexcept {
    // the luminance where black and white stand out from it equally
    return Luminance(Color) > 0.179;
}

COLORREF ReadableColor(COLORREF Text, COLORREF Background, double MinContrast) noexcept {
    const COLORREF towards = IsLightColor(Background) ? RGB(0, 0, 0) : RGB(255, 255, 255);
    // Tries 0%, 5%, ... 100%; at 0% Text comes back unchanged if it already meets MinContrast, and
    // the first step that passes is returned.
    for (int p = 0; p <= 100; p += 5) {
        const COLORREF c = BlendColor(Text, towards, p);
        if (ContrastRatio(c, Background) >= MinContrast) return c;
    }
    // Reached only when even pure black or white falls short of MinContrast.
    return towards;
}

bool HighContrastOn() noexcept {
    HIGHCONTRASTW hc{};
    hc.cbSize = sizeof(hc);
    return SystemParametersInfoW(SPI_GETHIGHCONTRAST, sizeof(hc), &hc, 0) &&
           (hc.dwFlags & HCF_HIGHCONTRASTON);
}

} // namespace tessel::win32
