/*
 * Asks for one line of text in a fixed-size modal dialog built from an empty in-memory template.
 * ShowForm points a TGoToTimeState on its stack at the caller's caption, prompt and text, and
 * GoToTimeProc keeps its address in DWLP_USER from WM_INITDIALOG on. FormCreate builds the prompt,
 * the edit box and OK and Cancel in pixels at the window's DPI, all with one font. The caller's
 * text is written only on the OK path.
 */
#include "GoToTime.h"

#include "WinUtils.h"

#include <algorithm>
#include <vector>

namespace tessel::win32 {

namespace {

// Client area at 96 dpi.
constexpr int FormWidth = 440, FormHeight = 124;

// Text is both the box's starting text and, after OK, the result.
struct TGoToTimeState {
    HWND Owner = nullptr;
    const std::wstring* Caption = nullptr;
    const std::wstring* Prompt = nullptr;
    std::wstring* Text = nullptr;
    UINT Dpi = 96;
    HFONT Font = nullptr;
};

void FormCreate(HWND Dialog, TGoToTimeState& State) {
    State.Dpi = WindowDpi(Dialog);
    auto s = [&](int Value) { return Scale(Value, State.Dpi); };
    SetWindowTextW(Dialog, State.Caption->c_str());
    HINSTANCE instance = GetModuleHandleW(nullptr);
    // Every part is a visible child whose Id is its control identifier, so GetDlgItem finds the
    // edit box by idGoToTimeText.
    auto make = [&](DWORD ExStyle, const wchar_t* Class, const wchar_t* Text, DWORD Style, int Id,
                    int X, int Y, int W, int H) {
        return CreateWindowExW(ExStyle, Class, Text, WS_CHILD | WS_VISIBLE | Style, X, Y, W, H,
                               Dialog, reinterpret_cast<HMENU>(static_cast<INT_PTR>(Id)), instance,
                               nullptr);
    };
    const int w = s(FormWidth), margin = s(12);
    make(0, L"STATIC", State.Prompt->c_str(), SS_LEFT | SS_NOPREFIX, idGoToTimePrompt, margin,
         s(12), w - 2 * margin, s(20));
    HWND edit = make(WS_EX_CLIENTEDGE, L"EDIT", State.Text->c_str(), WS_TABSTOP | ES_AUTOHSCROLL,
                     idGoToTimeText, margin, s(38), w - 2 * margin, s(24));
    // Both buttons sit 12 scaled units above the bottom, with OK left of Cancel and 8 between
    // them. If the scaled values equal the 96 dpi ones, w is 440: Cancel is at x 340, OK at 244,
    // both at y 84.
    const int bw = s(88), bh = s(28), by = s(FormHeight) - bh - s(12);
    make(0, L"BUTTON", L"OK", WS_TABSTOP | BS_DEFPUSHBUTTON, IDOK, w - 2 * bw - margin - s(8), by,
         bw, bh);
    make(0, L"BUTTON", L"Cancel", WS_TABSTOP | BS_PUSHBUTTON, IDCANCEL, w - bw - margin, by, bw,
         bh);
    State.Font = CreateUiFont(-12, State.Dpi);
    for (HWND child = GetWindow(Dialog, GW_CHILD); child; child = GetWindow(child, GW_HWNDNEXT))
        SendMessageW(child, WM_SETFONT, reinterpret_cast<WPARAM>(State.Font), TRUE);
    CentreOverOwner(Dialog, State.Owner, w, s(FormHeight));
    SetFocus(edit);
    // Everything is selected, so typing replaces the previous time at once.
    SendMessageW(edit, EM_SETSEL, 0, -1);
}

INT_PTR CALLBACK GoToTimeProc(HWND Dialog, UINT Msg, WPARAM WParam, LPARAM LParam) {
    // Null until WM_INITDIALOG has stored it, hence the check on the OK path.
    auto* state = reinterpret_cast<TGoToTimeState*>(GetWindowLongPtrW(Dialog, DWLP_USER));
    switch (Msg) {
    case WM_INITDIALOG:
        state = reinterpret_cast<TGoToTimeState*>(LParam);
        SetWindowLongPtrW(Dialog, DWLP_USER, LParam);
        FormCreate(Dialog, *state);
        return FALSE; // the focus is on the box
    case WM_COMMAND:
        if (LOWORD(WParam) == IDOK && state) {
            HWND edit = GetDlgItem(Dialog, idGoToTimeText);
            // One element more than the length for the terminator; the vector starts zeroed, so
            // data() ends in a NUL however much GetWindowTextW writes.
            std::vector<wchar_t> text(static_cast<std::size_t>(GetWindowTextLengthW(edit)) + 1,
                                      L'\0');
            GetWindowTextW(edit, text.data(), static_cast<int>(text.size()));
            *state->Text = text.data();
            EndDialog(Dialog, IDOK);
            return TRUE;
        }
        if (LOWORD(WParam) == IDCANCEL) {
            EndDialog(Dialog, IDCANCEL);
            return TRUE;
        }
        break;
    // The caption's close button ends like Cancel and leaves Text as it was.
    case WM_CLOSE:
        EndDialog(Dialog, IDCANCEL);
        return TRUE;
    default:
        break;
    }
    return FALSE;
}

} // namespace

bool TGoToTimeForm::ShowForm(HWND Owner, const std::wstring& Caption, const std::wstring& Prompt,
                             std::wstring& Text) {
    // An empty template, as the other dialogs: the parts are made in pixels by FormCreate.
    struct alignas(DWORD) {
        DLGTEMPLATE Header;
        WORD Menu, Class, Title;
    } tmpl{};
    // Without WS_THICKFRAME the dialog cannot be resized, so the proc handles no WM_SIZE.
    tmpl.Header.style = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME;
    tmpl.Header.dwExtendedStyle = WS_EX_DLGMODALFRAME;
    tmpl.Header.cx = 100;
    tmpl.Header.cy = 50;

    TGoToTimeState state;
    state.Owner = Owner;
    state.Caption = &Caption;
    state.Prompt = &Prompt;
    state.Text = &Text;
    const INT_PTR result = DialogBoxIndirectParamW(GetModuleHandleW(nullptr), &tmpl.Header, Owner,
                                                   GoToTimeProc, reinterpret_cast<LPARAM>(&state));
    if (state.Font) DeleteObject(state.Font);
    // Only IDOK gives true; Cancel, Esc, close, or a failed DialogBoxIndirectParamW give false
    // with Text unchanged.
    return result == IDOK;
}

} // namespace tessel::win32
