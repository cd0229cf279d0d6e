/*
 * Builds and runs the modal About dialog from an empty in-memory template, with helpers for colour
 * lightening, the program's file version and the title line. ShowForm puts a TAboutState on its
 * stack and passes it through DialogBoxIndirectParamW to AboutProc, which keeps it in DWLP_USER.
 * On WM_INITDIALOG, FormCreate loads the picture, creates the child controls at a dummy size and
 * calls ApplyDpi, which makes the fonts and close glyphs and places every control in pixels;
 * WM_DPICHANGED runs ApplyDpi again. Paint draws the bottom band and the scaled picture. GDI
 * objects in the state are freed by ApplyDpi on each rebuild and by ShowForm after the dialog
 * returns.
 */
#include "About.h"

#include "Resource.h"
#include "WinUtils.h"

#include <commctrl.h>
#include <shellapi.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

namespace tessel::win32 {

COLORREF LightenColor(TColor Color, std::uint8_t Percent) noexcept {
    // A value with all top eight bits set is a system colour index in its low byte, resolved first
    // so the arithmetic works on real RGB.
    if ((Color & 0xFF000000u) == 0xFF000000u) Color = GetSysColor(static_cast<int>(Color & 0xFF));
    const int p = std::min<int>(Percent, 100);
    // MulDiv rounds, e.g. x = 100 at 30 percent gives 100 + round(155 * 30 / 100) = 100 + 47 =
    // 147; x = 255 stays 255.
    auto channel = [p](int x) { return static_cast<BYTE>(x + MulDiv(255 - x, p, 100)); };
    return RGB(channel(GetRValue(Color)), channel(GetGValue(Color)), channel(GetBValue(Color)));
}

bool GetFileVersionNumbers(int& Major, int& Minor, int& Release, int& Build) noexcept {
    Major = Minor = Release = Build = 0;
    wchar_t path[MAX_PATH];
    const DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
    // A result of MAX_PATH means the path was cut short, so it is treated like a failure rather
    // than used truncated.
    if (n == 0 || n >= MAX_PATH) return false;
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeW(path, &ignored);
    if (size == 0) return false;
    // The vector may throw bad_alloc; the catch keeps the noexcept promise by turning that into
    // false.
    try {
        std::vector<BYTE> buffer(size);
        if (!GetFileVersionInfoW(path, 0, size, buffer.data())) return false;
        VS_FIXEDFILEINFO* info = nullptr;
        UINT length = 0;
        // The root block "\\" yields the VS_FIXEDFILEINFO; the length check guards against a short
        // block before any field is read.
        if (!VerQueryValueW(buffer.data(), L"\\", reinterpret_cast<void**>(&info), &length) ||
            !info || length < sizeof(VS_FIXEDFILEINFO))
            return false;
        // Each DWORD packs two 16-bit parts, e.g. dwFileVersionMS 0x00010002 gives Major 1 and
        // Minor 2.
        Major = HIWORD(info->dwFileVersionMS);
        Minor = LOWORD(info->dwFileVersionMS);
        Release = HIWORD(info->dwFileVersionLS);
        Build = LOWORD(info->dwFileVersionLS);
        return true;
    } catch (...) {
        return false;
    }
}

std::wstring AboutTitleText(const std::wstring& Title, int Major, int Minor, int Release,
                            int Build) {
    wchar_t version[64];
    // Even four ten-digit negative numbers take 2 + 4 * 11 + 3 = 49 characters, so the 64-wide
    // buffer cannot overflow.
    std::swprintf(version, 64, L" V%d.%d.%d.%d", Major, Minor, Release, Build);
    return Title + version;
}

std::wstring AboutTitleMarkup(const std::wstring& Title, int Major, int Minor, int Release,
                              int Build) {
    return L"<br><b><font size=\"+1\">" + AboutTitleText(Title, Major, Minor, Release, Build) +
           L"</font></b><br><br>";
}

namespace {

constexpr wchar_t ApplicationTitle[] = L"Corvane Tessel Viewer";
constexpr wchar_t MakerSite[] = L"https://www.corvane.example/tessel";
constexpr COLORREF GlyphGreen = RGB(0, 128, 0);

// Client area and parts at 96 dpi.
constexpr int FormWidth = 624, FormHeight = 212;
// Height of the shaded band holding the Close button, shared by ApplyDpi and Paint so the button
// stays centred in the band.
constexpr int BottomHeight = 60;
constexpr RECT ImageRect{6, 6, 6 + 225, 6 + 143};
constexpr int InfoLeft = 244;

// Shared by the dialog procedure and its helpers; lives on ShowForm's stack for the whole modal
// loop. Font, TitleFont and Glyphs are rebuilt per DPI, Picture once per showing.
struct TAboutState {
    HWND Owner = nullptr;
    UINT Dpi = 96;
    HFONT Font = nullptr;
    HFONT TitleFont = nullptr;
    HBITMAP Picture = nullptr;
    HIMAGELIST Glyphs = nullptr;
};

// Converts a 96-dpi layout value to the dialog's current DPI through Scale, so every constant
// above is written at 96 dpi.
int S(const TAboutState& State, int Value) {
    return Scale(Value, State.Dpi);
}

// The close glyph: an anti-aliased cross in the given colour, as a premultiplied 32-bit
// bitmap of Size x Size pixels.
HBITMAP CreateCloseGlyph(int Size, COLORREF Color) {
    BITMAPINFO bi{};
    bi.bmiHeader.biSize = sizeof(bi.bmiHeader);
    bi.bmiHeader.biWidth = Size;
    // A negative height makes the bitmap top-down, so row y of px is the y-th row from the top.
    bi.bmiHeader.biHeight = -Size;
    bi.bmiHeader.biPlanes = 1;
    bi.bmiHeader.biBitCount = 32;
    bi.bmiHeader.biCompression = BI_RGB;
    void* bits = nullptr;
    HBITMAP bitmap = CreateDIBSection(nullptr, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
    if (!bitmap) return nullptr;
    auto* px = static_cast<std::uint32_t*>(bits);
    // The strokes run from lo to hi on both axes with half-width half; for Size 16 that is 3.2 to
    // 12.8 with half-width 1.44.
    const double lo = Size * 0.2, hi = Size * 0.8, half = Size * 0.09;
    for (int y = 0; y < Size; ++y) {
        for (int x = 0; x < Size; ++x) {
            const double cx = x + 0.5, cy = y + 0.5;
            // distance to the two diagonals, limited to the stroke's length
            const double t1 = std::clamp(((cx - lo) + (cy - lo)) / 2.0, 0.0, hi - lo);
            const double d1 = std::hypot(cx - (lo + t1), cy - (lo + t1));
            const double t2 = std::clamp(((cx - lo) + (hi - cy)) / 2.0, 0.0, hi - lo);
            const double d2 = std::hypot(cx - (lo + t2), cy - (hi - t2));
            // Coverage ramps over about one pixel: at distance 0 with Size 16, 1.44 + 0.5 gives
            // 1.94, clamped to fully opaque; at 1.94 or more it is 0.
            const double a = std::clamp(half + 0.5 - std::min(d1, d2), 0.0, 1.0);
            const auto alpha = static_cast<std::uint32_t>(std::lround(a * 255));
            // The colour channels are multiplied by alpha so the image list can blend the bitmap
            // as premultiplied ARGB.
            const auto r = static_cast<std::uint32_t>(GetRValue(Color) * alpha / 255);
            const auto g = static_cast<std::uint32_t>(GetGValue(Color) * alpha / 255);
            const auto b = static_cast<std::uint32_t>(GetBValue(Color) * alpha / 255);
            px[y * Size + x] = (alpha << 24) | (r << 16) | (g << 8) | b;
        }
    }
    return bitmap;
}

// One glyph per button state, in the order the button looks them up: normal, hot, pressed,
// disabled, defaulted, stylus-hot.
HIMAGELIST CreateCloseGlyphs(int Size) {
    const COLORREF normal = GlyphGreen;
    // The focused (defaulted) state shares the normal colour; only hover and press lighten it.
    const COLORREF focused = GlyphGreen;
    const COLORREF hot = LightenColor(GlyphGreen, 30);
    const COLORREF pressed = hot;
    const COLORREF disabled = GetSysColor(COLOR_GRAYTEXT);
    HIMAGELIST list = ImageList_Create(Size, Size, ILC_COLOR32, 6, 0);
    // The order must match the button's state lookup listed above; ImageList_Add copies the
    // bitmap, so each glyph can be deleted at once.
    for (COLORREF color : {normal, hot, pressed, disabled, focused, hot}) {
        HBITMAP glyph = CreateCloseGlyph(Size, color);
        ImageList_Add(list, glyph, nullptr);
        DeleteObject(glyph);
    }
    return list;
}

// The picture is drawn on RGB 240,240,240, the usual button face; where the system's face
// colour differs, its background pixels take that colour so the picture has no visible box.
void MatchPictureBackground(HBITMAP Picture) {
    DIBSECTION dib{};
    // Only 24-bit DIB sections are touched: GetObjectW fills a full DIBSECTION only for those, and
    // bmBits is needed to write pixels.
    if (!Picture || GetObjectW(Picture, sizeof(dib), &dib) != sizeof(dib) ||
        dib.dsBm.bmBitsPixel != 24 || !dib.dsBm.bmBits)
        return;
    const COLORREF face = GetSysColor(COLOR_BTNFACE);
    // Nothing to do when the face already equals the colour the picture was drawn on.
    if (face == RGB(240, 240, 240)) return;
    auto* bits = static_cast<BYTE*>(dib.dsBm.bmBits);
    for (int y = 0; y < dib.dsBm.bmHeight; ++y) {
        // Rows are padded to bmWidthBytes, so each row starts at that stride rather than at width
        // times three.
        BYTE* p =
            bits + static_cast<std::size_t>(y) * static_cast<std::size_t>(dib.dsBm.bmWidthBytes);
        for (int x = 0; x < dib.dsBm.bmWidth; ++x, p += 3) {
            // Only exact 240,240,240 pixels change; anti-aliased edges near that colour are left
            // as they are.
            if (p[0] == 240 && p[1] == 240 && p[2] == 240) { // stored blue, green, red
                p[0] = GetBValue(face);
                p[1] = GetGValue(face);
                p[2] = GetRValue(face);
            }
        }
    }
}

// Handles are nulled after freeing so ApplyDpi and ShowForm can both call this without deleting
// twice; Picture is left for ShowForm since it does not depend on DPI.
void FreeResources(TAboutState& State) {
    if (State.Font) DeleteObject(State.Font);
    if (State.TitleFont) DeleteObject(State.TitleFont);
    if (State.Glyphs) ImageList_Destroy(State.Glyphs);
    State.Font = State.TitleFont = nullptr;
    State.Glyphs = nullptr;
}

void ApplyDpi(HWND Dialog, TAboutState& State) {
    FreeResources(State);
    State.Font = CreateUiFont(-12, State.Dpi);
    State.TitleFont = CreateUiFont(-15, State.Dpi, true);
    State.Glyphs = CreateCloseGlyphs(S(State, 16));

    // Every child gets the normal font first; the title's font is set afterwards, otherwise this
    // loop would overwrite it.
    for (HWND child = GetWindow(Dialog, GW_CHILD); child; child = GetWindow(child, GW_HWNDNEXT))
        SendMessageW(child, WM_SETFONT, reinterpret_cast<WPARAM>(State.Font), FALSE);
    SendDlgItemMessageW(Dialog, idAboutTitle, WM_SETFONT, reinterpret_cast<WPARAM>(State.TitleFont),
                        FALSE);

    // The information lines, placed as the list box lays out its items: a blank line before
    // the title, one after it, and a line break closing the notice and the link lines.
    const int infoWidth = S(State, FormWidth - InfoLeft - 8);
    auto place = [&](int Id, int Top, int Height) {
        SetWindowPos(GetDlgItem(Dialog, Id), nullptr, S(State, InfoLeft), S(State, Top), infoWidth,
                     S(State, Height), SWP_NOZORDER | SWP_NOACTIVATE);
    };
    place(idAboutTitle, 20, 22);
    place(idAboutNotice, 58, 18);
    place(idAboutLink, 90, 18);
    place(idAboutRights, 122, 18);

    // The Close button carries the IDCANCEL id so clicks and Esc reach the same branch in
    // AboutProc.
    HWND close = GetDlgItem(Dialog, IDCANCEL);
    BUTTON_IMAGELIST bil{};
    bil.himl = State.Glyphs;
    bil.margin = RECT{S(State, 6), 0, 0, 0};
    bil.uAlign = BUTTON_IMAGELIST_ALIGN_LEFT;
    // The button draws from State.Glyphs, so the list must stay alive until ShowForm frees it.
    SendMessageW(close, BCM_SETIMAGELIST, 0, reinterpret_cast<LPARAM>(&bil));
    const int bw = S(State, 100), bh = S(State, 32);
    const int bottom = S(State, BottomHeight);
    const int ch = S(State, FormHeight), cw = S(State, FormWidth);
    // At 96 dpi the button sits at x = 624 - 100 - 12 = 512 and y = 212 - 60 + (60 - 32) / 2 =
    // 166, centred in the bottom band.
    SetWindowPos(close, nullptr, cw - bw - S(State, 12), ch - bottom + (bottom - bh) / 2, bw, bh,
                 SWP_NOZORDER | SWP_NOACTIVATE);
    // The fonts were set without redrawing, so one full repaint here covers them and the new
    // positions.
    InvalidateRect(Dialog, nullptr, TRUE);
}

void FormCreate(HWND Dialog, TAboutState& State) {
    // Read before anything is made, since every size below goes through S.
    State.Dpi = WindowDpi(Dialog);
    HINSTANCE instance = GetModuleHandleW(nullptr);
    // LR_CREATEDIBSECTION keeps the pixels reachable through bmBits, which MatchPictureBackground
    // needs; a missing resource leaves Picture null and Paint skips it.
    State.Picture = static_cast<HBITMAP>(
        LoadImageW(instance, MAKEINTRESOURCEW(IDB_ABOUT), IMAGE_BITMAP, 0, 0, LR_CREATEDIBSECTION));
    MatchPictureBackground(State.Picture);

    int major = 0, minor = 0, release = 0, build = 0;
    // The result is ignored: without a version resource the title simply shows V0.0.0.0.
    GetFileVersionNumbers(major, minor, release, build);

    SYSTEMTIME now{};
    GetLocalTime(&now);
    wchar_t notice[128];
    std::swprintf(notice, 128, L"Copyright \u00A9 2020-%u Corvane", now.wYear);
    const std::wstring link =
        std::wstring(L"<a href=\"") + MakerSite + L"\">www.corvane.example</a>";

    const DWORD text = WS_CHILD | WS_VISIBLE | SS_LEFT | SS_NOPREFIX;
    // Controls are created at 0,0 and 10 by 10; ApplyDpi gives them their real places.
    auto make = [&](const wchar_t* Class, const std::wstring& Text, DWORD Style, int Id) {
        CreateWindowExW(0, Class, Text.c_str(), Style, 0, 0, 10, 10, Dialog,
                        reinterpret_cast<HMENU>(static_cast<INT_PTR>(Id)), instance, nullptr);
    };
    make(L"STATIC", AboutTitleText(ApplicationTitle, major, minor, release, build), text,
         idAboutTitle);
    make(L"STATIC", notice, text, idAboutNotice);
    make(WC_LINK, link, WS_CHILD | WS_VISIBLE, idAboutLink);
    make(L"STATIC", L"All rights reserved.", text, idAboutRights);
    make(L"BUTTON", L"Close", WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_DEFPUSHBUTTON, IDCANCEL);

    ApplyDpi(Dialog, State);
    // Sized with the client area in pixels, scaled to the current DPI.
    CentreOverOwner(Dialog, State.Owner, S(State, FormWidth), S(State, FormHeight));
    SetFocus(GetDlgItem(Dialog, IDCANCEL));
}

void Paint(HWND Dialog, const TAboutState& State) {
    PAINTSTRUCT ps;
    HDC dc = BeginPaint(Dialog, &ps);
    RECT client;
    GetClientRect(Dialog, &client);

    // the bottom panel: a slightly darker band with a separating line
    RECT bottom = client;
    // The band's top is measured from the client bottom, matching the button placement in
    // ApplyDpi.
    bottom.top = client.bottom - S(State, BottomHeight);
    HBRUSH band = CreateSolidBrush(RGB(230, 230, 230));
    FillRect(dc, &bottom, band);
    DeleteObject(band);
    RECT line = bottom;
    line.bottom = line.top + 1;
    FillRect(dc, &line, GetSysColorBrush(COLOR_3DSHADOW));

    if (State.Picture) {
        BITMAP bm{};
        GetObjectW(State.Picture, sizeof(bm), &bm);
        // centred in the image rectangle, scaled proportionally
        const int rw = S(State, ImageRect.right - ImageRect.left);
        const int rh = S(State, ImageRect.bottom - ImageRect.top);
        // Fits the width first and switches to fitting the height if that is too tall: a 450 x 300
        // bitmap at 96 dpi gives h = 150 > 143, so h = 143 and w = MulDiv(450, 143, 300) = 215,
        // drawn at x = 6 + (225 - 215) / 2 = 11.
        int w = rw, h = MulDiv(bm.bmHeight, rw, bm.bmWidth);
        if (h > rh) {
            h = rh;
            w = MulDiv(bm.bmWidth, rh, bm.bmHeight);
        }
        const int x = S(State, ImageRect.left) + (rw - w) / 2;
        const int y = S(State, ImageRect.top) + (rh - h) / 2;
        HDC mem = CreateCompatibleDC(dc);
        HGDIOBJ old = SelectObject(mem, State.Picture);
        // HALFTONE stretching needs the brush origin reset afterwards to align its dither pattern.
        SetStretchBltMode(dc, HALFTONE);
        SetBrushOrgEx(dc, 0, 0, nullptr);
        StretchBlt(dc, x, y, w, h, mem, 0, 0, bm.bmWidth, bm.bmHeight, SRCCOPY);
        SelectObject(mem, old);
        DeleteDC(mem);
    }
    EndPaint(Dialog, &ps);
}

INT_PTR CALLBACK AboutProc(HWND Dialog, UINT Msg, WPARAM WParam, LPARAM LParam) {
    // Null for messages that arrive before WM_INITDIALOG stores the pointer, hence the checks in
    // the later cases.
    auto* state = reinterpret_cast<TAboutState*>(GetWindowLongPtrW(Dialog, DWLP_USER));
    switch (Msg) {
    case WM_INITDIALOG:
        state = reinterpret_cast<TAboutState*>(LParam);
        SetWindowLongPtrW(Dialog, DWLP_USER, LParam);
        SetWindowTextW(Dialog, L"About");
        FormCreate(Dialog, *state);
        // Returning FALSE keeps the dialog manager from moving the focus FormCreate put on Close.
        return FALSE; // focus set on Close
    case WM_COMMAND:
        // Enter arrives as IDOK or as the default button, Esc as IDCANCEL: both close
        if (LOWORD(WParam) == IDOK || LOWORD(WParam) == IDCANCEL) {
            EndDialog(Dialog, TAboutForm::mrClose);
            return TRUE;
        }
        break;
    case WM_PAINT:
        if (state) {
            Paint(Dialog, *state);
            return TRUE;
        }
        break;
    case WM_NOTIFY: {
        const auto* hdr = reinterpret_cast<const NMHDR*>(LParam);
        // NM_CLICK covers the mouse and NM_RETURN the keyboard; szUrl is the href of the clicked
        // link.
        if (hdr->idFrom == idAboutLink && (hdr->code == NM_CLICK || hdr->code == NM_RETURN)) {
            const auto* link = reinterpret_cast<const NMLINK*>(LParam);
            ShellExecuteW(Dialog, L"open", link->item.szUrl, nullptr, nullptr, SW_SHOWNORMAL);
            return TRUE;
        }
        break;
    }
    case WM_DPICHANGED:
        if (state) {
            // The high word carries the new DPI; the window is moved to the suggested rectangle
            // before its contents are laid out again at that DPI.
            state->Dpi = HIWORD(WParam);
            const auto* r = reinterpret_cast<const RECT*>(LParam);
            SetWindowPos(Dialog, nullptr, r->left, r->top, r->right - r->left, r->bottom - r->top,
                         SWP_NOZORDER | SWP_NOACTIVATE);
            ApplyDpi(Dialog, *state);
            return TRUE;
        }
        break;
    default:
        break;
    }
    // FALSE hands every unhandled message to the dialog manager's default processing.
    return FALSE;
}

} // namespace

INT_PTR TAboutForm::ShowForm(HWND Owner) {
    // An empty dialog template: the parts are created in pixels by FormCreate, so the layout
    // does not depend on dialog units of a font that may be missing.
    struct alignas(DWORD) {
        // A dialog template must be DWORD-aligned; the three zero WORDs after the header mean no
        // menu, the default dialog class and an empty title.
        DLGTEMPLATE Header;
        WORD Menu, Class, Title;
    } tmpl{};
    tmpl.Header.style = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME;
    tmpl.Header.dwExtendedStyle = WS_EX_DLGMODALFRAME;
    // The size in dialog units is only a placeholder; FormCreate sets the real size in pixels.
    tmpl.Header.cx = 100;
    tmpl.Header.cy = 50;

    TAboutState state;
    state.Owner = Owner;
    // Blocks until EndDialog, so the stack state stays valid for every message the dialog gets.
    const INT_PTR result = DialogBoxIndirectParamW(GetModuleHandleW(nullptr), &tmpl.Header, Owner,
                                                   AboutProc, reinterpret_cast<LPARAM>(&state));
    // Everything in the state is freed once the dialog has closed, including the picture that
    // FreeResources leaves.
    FreeResources(state);
    if (state.Picture) DeleteObject(state.Picture);
    return result;
}

} // namespace tessel::win32
