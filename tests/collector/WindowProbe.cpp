// tessel-window-probe: finds TesselServer's desktop window, prints its client size and the
// text of its panel, then closes it (as a user would).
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
    if (HWND panel = FindWindowExW(form, nullptr, L"STATIC", nullptr))
        GetWindowTextW(panel, text, 512);
    const LONG style = GetWindowLongW(form, GWL_STYLE);
    std::printf("client %ldx%ld\nminimize box %s, maximize box %s\ntext %s\n",
                client.right - client.left, client.bottom - client.top,
                (style & WS_MINIMIZEBOX) ? "yes" : "no", (style & WS_MAXIMIZEBOX) ? "yes" : "no",
                ToUtf8(text).c_str());
    std::fflush(stdout);
    PostMessageW(form, WM_CLOSE, 0, 0);
    return 0;
}
