// tessel-window-probe: finds TesselServer's desktop window, prints its client size, the text
// of its panel and whether all of it is shown, then closes it (as a user would).
//   tessel-window-probe      exit 0 when the window was found, 1 otherwise
#include <windows.h>

#include <cstdio>
#include <string>

namespace {

std::string ToUtf8(const wchar_t* Text) {
    const int n = WideCharToMultiByte(CP_UTF8, 0, Text, -1, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n > 0 ? n - 1 : 0), '\0');
    if (n > 1) WideCharToMultiByte(CP_UTF8, 0, Text, -1, out.data(), n, nullptr, nullptr);
    return out;
}

} // namespace

int wmain() {
    HWND form = FindWindowW(L"TfrmDesktopErr", L"Corvane Tessel Server");
    if (!form) return 1;
    RECT client{};
    GetClientRect(form, &client);
    wchar_t text[512] = {};
    // Whether the panel shows its whole text: inside the client area, and as tall as the
    // text wrapped to its width in its own font.
    bool fits = false;
    if (HWND panel = FindWindowExW(form, nullptr, L"STATIC", nullptr)) {
        GetWindowTextW(panel, text, 512);
        RECT box{};
        GetWindowRect(panel, &box);
        MapWindowPoints(nullptr, form, reinterpret_cast<POINT*>(&box), 2);
        RECT need{0, 0, box.right - box.left, 0};
        // The window's font handle belongs to its process: measure with the same font made
        // here (8 pt Tahoma, as the form asks for).
        HFONT font = CreateFontW(-11, 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, DEFAULT_CHARSET,
                                 OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY,
                                 DEFAULT_PITCH | FF_DONTCARE, L"Tahoma");
        HDC dc = GetDC(panel);
        HGDIOBJ old = SelectObject(dc, font);
        DrawTextW(dc, text, -1, &need, DT_CALCRECT | DT_WORDBREAK | DT_CENTER);
        SelectObject(dc, old);
        ReleaseDC(panel, dc);
        DeleteObject(font);
        fits = box.left >= 0 && box.top >= 0 && box.right <= client.right &&
               box.bottom <= client.bottom && need.right - need.left <= box.right - box.left &&
               need.bottom - need.top <= box.bottom - box.top;
    }
    const LONG style = GetWindowLongW(form, GWL_STYLE);
    std::printf("client %ldx%ld\nminimize box %s, maximize box %s\ntext %s\nwhole text shown %s\n",
                client.right - client.left, client.bottom - client.top,
                (style & WS_MINIMIZEBOX) ? "yes" : "no", (style & WS_MAXIMIZEBOX) ? "yes" : "no",
                ToUtf8(text).c_str(), fits ? "yes" : "no");
    std::fflush(stdout);
    PostMessageW(form, WM_CLOSE, 0, 0);
    return 0;
}
