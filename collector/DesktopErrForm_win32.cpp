#ifndef _WIN32
#error "DesktopErrForm_win32.cpp is for Windows"
#endif
// TfrmDesktopErr: the window shown when the program is started outside the service manager.
#include "Installer.h"
#include "WinText.h"

#include <windows.h>

#include <algorithm>
#include <string>

namespace tessel {

namespace {

constexpr wchar_t kFormClass[] = L"TfrmDesktopErr";
constexpr int kClientWidth = 505;
constexpr int kClientHeight = 149;
HFONT gFont = nullptr;

LRESULT CALLBACK FormProc(HWND Wnd, UINT Msg, WPARAM WParam, LPARAM LParam) {
    switch (Msg) {
    case WM_CREATE: {
        // pMain: the caption centred in the client area. The text is longer than one line
        // in some fonts: it wraps between margins and the block is centred as a whole.
        constexpr int kMargin = 12;
        const std::wstring text = Utf8ToWide(kDesktopErrorText);
        RECT box{0, 0, kClientWidth - 2 * kMargin, 0};
        if (HDC dc = GetDC(Wnd)) {
            HGDIOBJ old = gFont ? SelectObject(dc, gFont) : nullptr;
            DrawTextW(dc, text.c_str(), -1, &box, DT_CALCRECT | DT_WORDBREAK | DT_CENTER);
            if (old) SelectObject(dc, old);
            ReleaseDC(Wnd, dc);
        }
        const int height = std::min<int>(box.bottom - box.top, kClientHeight - 2 * kMargin);
        HWND panel =
            CreateWindowExW(0, L"STATIC", text.c_str(), WS_CHILD | WS_VISIBLE | SS_CENTER, kMargin,
                            (kClientHeight - height) / 2, kClientWidth - 2 * kMargin, height, Wnd,
                            nullptr, GetModuleHandleW(nullptr), nullptr);
        if (gFont) SendMessageW(panel, WM_SETFONT, reinterpret_cast<WPARAM>(gFont), TRUE);
        return 0;
    }
    case WM_DESTROY:
        PostQuitMessage(0);
        return 0;
    default:
        return DefWindowProcW(Wnd, Msg, WParam, LParam);
    }
}

} // namespace

int ShowDesktopError() {
    gFont = CreateFontW(-11, 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, DEFAULT_CHARSET,
                        OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY,
                        DEFAULT_PITCH | FF_DONTCARE, L"Tahoma");
    WNDCLASSW wc{};
    wc.lpfnWndProc = FormProc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
    wc.lpszClassName = kFormClass;
    RegisterClassW(&wc);

    // Dialog border: fixed size, no minimise or maximise box; its own task-bar button.
    const DWORD style = WS_CAPTION | WS_SYSMENU | WS_POPUP | DS_MODALFRAME;
    const DWORD exStyle = WS_EX_DLGMODALFRAME | WS_EX_APPWINDOW;
    RECT r{0, 0, kClientWidth, kClientHeight};
    AdjustWindowRectEx(&r, style, FALSE, exStyle);
    const int w = r.right - r.left, h = r.bottom - r.top;
    const int x = (GetSystemMetrics(SM_CXSCREEN) - w) / 2;
    const int y = (GetSystemMetrics(SM_CYSCREEN) - h) / 2;
    HWND form = CreateWindowExW(exStyle, kFormClass, L"Corvane Tessel Server", style, x, y, w, h,
                                nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
    if (!form) return 1;
    ShowWindow(form, SW_SHOW);
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    if (gFont) DeleteObject(gFont);
    return 0;
}

} // namespace tessel
