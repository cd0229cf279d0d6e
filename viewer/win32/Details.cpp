/*
 * Shows a resizable modal dialog with a read-only multi-line text box and a Close button, built
 * from an empty in-memory template. ShowForm fills a TDetailsState on its own stack and passes its
 * address as the init parameter. DetailsProc stores that address in DWLP_USER at WM_INITDIALOG and
 * reads it back for every later message. FormCreate makes the controls, ApplyDpi sets the font and
 * calls Layout, and size and DPI changes run Layout or ApplyDpi again. ShowForm deletes the last
 * font after the dialog ends.
 */
#include "Details.h"

#include "WinUtils.h"

#include <algorithm>

namespace tessel::win32 {

namespace {

// Client area, least size and bottom band at 96 dpi.
constexpr int FormWidth = 640, FormHeight = 360;
constexpr int MinWidth = 320, MinHeight = 200;
constexpr int BottomHeight = 48;

// Lives on ShowForm's stack for the whole modal loop; Text points at the caller's string, which
// must outlive the call.
struct TDetailsState {
    HWND Owner = nullptr;
    const std::wstring* Text = nullptr;
    UINT Dpi = 96;
    HFONT Font = nullptr;
};

int S(const TDetailsState& State, int Value) {
    return Scale(Value, State.Dpi);
}

// The box fills the client area above the bottom band, with a margin on the left, top and right;
// Close sits at the band's right, centred in it. If the scaled band is 48, the margin 8 and the
// button 88 by 28, a 640 by 360 client gives a 624 by 304 box at (8, 8) and Close at (540, 322);
// std::max stops a tiny window giving negative sizes.
void Layout(HWND Dialog, const TDetailsState& State) {
    RECT client;
    GetClientRect(Dialog, &client);
    const int bottom = S(State, BottomHeight);
    const int margin = S(State, 8);
    SetWindowPos(GetDlgItem(Dialog, idDetailsText), nullptr, margin, margin,
                 std::max(0, static_cast<int>(client.right) - 2 * margin),
                 std::max(0, static_cast<int>(client.bottom) - bottom - margin), SWP_NOZORDER);
    const int bw = S(State, 88), bh = S(State, 28);
    SetWindowPos(GetDlgItem(Dialog, IDCANCEL), nullptr, client.right - bw - S(State, 12),
                 client.bottom - bottom + (bottom - bh) / 2, bw, bh, SWP_NOZORDER);
    InvalidateRect(Dialog, nullptr, TRUE);
}

// Replaces the font with one made at State.Dpi, hands it to every child and lays out again; runs
// at creation and on each DPI change.
void ApplyDpi(HWND Dialog, TDetailsState& State) {
    if (State.Font) DeleteObject(State.Font);
    State.Font = CreateUiFont(-12, State.Dpi);
    for (HWND child = GetWindow(Dialog, GW_CHILD); child; child = GetWindow(child, GW_HWNDNEXT))
        SendMessageW(child, WM_SETFONT, reinterpret_cast<WPARAM>(State.Font), TRUE);
    Layout(Dialog, State);
}

void FormCreate(HWND Dialog, TDetailsState& State) {
    // The DPI is read before anything is scaled, so the first font and layout match the monitor.
    State.Dpi = WindowDpi(Dialog);
    SetWindowTextW(Dialog, DetailsTitle);
    HINSTANCE instance = GetModuleHandleW(nullptr);
    // Read-only but selectable; long values wrap, the box scrolls down.
    HWND text = CreateWindowExW(WS_EX_CLIENTEDGE, L"EDIT", State.Text->c_str(),
                                WS_CHILD | WS_VISIBLE | WS_TABSTOP | WS_VSCROLL | ES_MULTILINE |
                                    ES_READONLY | ES_AUTOVSCROLL | ES_NOHIDESEL,
                                0, 0, 10, 10, Dialog,
                                reinterpret_cast<HMENU>(static_cast<INT_PTR>(idDetailsText)),
                                instance, nullptr);
    CreateWindowExW(0, L"BUTTON", L"Close", WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_DEFPUSHBUTTON,
                    0, 0, 10, 10, Dialog, reinterpret_cast<HMENU>(static_cast<INT_PTR>(IDCANCEL)),
                    instance, nullptr);
    ApplyDpi(Dialog, State);
    CentreOverOwner(Dialog, State.Owner, S(State, FormWidth), S(State, FormHeight));
    SetFocus(text);
    // Leaves the caret at the start with nothing selected, so the whole text is not shown
    // highlighted.
    SendMessageW(text, EM_SETSEL, 0, 0);
}

INT_PTR CALLBACK DetailsProc(HWND Dialog, UINT Msg, WPARAM WParam, LPARAM LParam) {
    // Null for messages that arrive before WM_INITDIALOG, such as WM_GETMINMAXINFO during
    // creation; hence the checks on state below.
    auto* state = reinterpret_cast<TDetailsState*>(GetWindowLongPtrW(Dialog, DWLP_USER));
    switch (Msg) {
    case WM_INITDIALOG:
        state = reinterpret_cast<TDetailsState*>(LParam);
        SetWindowLongPtrW(Dialog, DWLP_USER, LParam);
        FormCreate(Dialog, *state);
        return FALSE; // focus set on the text
    case WM_COMMAND:
        // Enter arrives as IDOK (the text box passes it on), Esc and Close as IDCANCEL
        if (LOWORD(WParam) == IDOK || LOWORD(WParam) == IDCANCEL) {
            EndDialog(Dialog, IDCANCEL);
            return TRUE;
        }
        break;
    case WM_CLOSE: // Esc in a multi-line text box closes its dialog this way
        EndDialog(Dialog, IDCANCEL);
        return TRUE;
    case WM_CTLCOLORSTATIC:
        // the read-only text on the window colour, as text to read rather than a disabled box
        if (reinterpret_cast<HWND>(LParam) == GetDlgItem(Dialog, idDetailsText)) {
            const auto dc = reinterpret_cast<HDC>(WParam);
            SetTextColor(dc, GetSysColor(COLOR_WINDOWTEXT));
            SetBkColor(dc, GetSysColor(COLOR_WINDOW));
            // A system colour brush, which the dialog returns without owning or deleting it.
            return reinterpret_cast<INT_PTR>(GetSysColorBrush(COLOR_WINDOW));
        }
        break;
    case WM_SIZE:
        if (state) Layout(Dialog, *state);
        return TRUE;
    case WM_GETMINMAXINFO:
        if (state) {
            auto* mmi = reinterpret_cast<MINMAXINFO*>(LParam);
            mmi->ptMinTrackSize.x = S(*state, MinWidth);
            mmi->ptMinTrackSize.y = S(*state, MinHeight);
            return TRUE;
        }
        break;
    case WM_DPICHANGED:
        if (state) {
            // The new DPI is stored first, so the WM_SIZE caused by the move lays out at the new
            // scale; ApplyDpi then makes the matching font.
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
    return FALSE;
}

} // namespace

void TDetailsForm::ShowForm(HWND Owner, const std::wstring& Text) {
    // An empty template, as the About dialog: the parts are made in pixels by FormCreate.
    struct alignas(DWORD) {
        DLGTEMPLATE Header;
        WORD Menu, Class, Title;
    } tmpl{};
    tmpl.Header.style = WS_POPUP | WS_CAPTION | WS_SYSMENU | WS_THICKFRAME | DS_MODALFRAME;
    tmpl.Header.dwExtendedStyle = WS_EX_DLGMODALFRAME;
    tmpl.Header.cx = 100;
    tmpl.Header.cy = 50;

    TDetailsState state;
    state.Owner = Owner;
    state.Text = &Text;
    DialogBoxIndirectParamW(GetModuleHandleW(nullptr), &tmpl.Header, Owner, DetailsProc,
                            reinterpret_cast<LPARAM>(&state));
    // Deleted only after the dialog and its controls are gone; each ApplyDpi already deleted the
    // font before it, so only the last one is left here.
    if (state.Font) DeleteObject(state.Font);
}

} // namespace tessel::win32
