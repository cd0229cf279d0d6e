/*
 * Runs a modal dialog that edits the central store's URL, user and row limit, and keeps or erases
 * the password for that URL in an ISecretStore. ShowForm passes a TCentralState pointing at the
 * caller's settings and store to CentralProc, which builds the controls in FormCreate. ShowKept
 * shows whether a password is kept for the typed URL, at start and whenever the URL box loses
 * focus. OK runs FormAccept, which checks the values, updates the store and copies them into the
 * caller's settings only when everything succeeded; otherwise the dialog stays open with the fault
 * shown. Cancel and closing leave the settings untouched.
 */
#include "CentralDialog.h"

#include "WinUtils.h"

#include <exception>
#include <string>
#include <vector>

namespace tessel::win32 {

namespace {

// Client area at 96 dpi.
constexpr int FormWidth = 480, FormHeight = 252;

// Settings and Secrets point at the caller's objects for the length of the modal loop; Font is
// owned here and deleted by ShowForm.
struct TCentralState {
    HWND Owner = nullptr;
    TCentralStoreSettings* Settings = nullptr;
    ISecretStore* Secrets = nullptr;
    UINT Dpi = 96;
    HFONT Font = nullptr;
};

// Turns a UTF-8 label into a caption, e.g. "User" becomes "User:".
std::wstring Caption(std::string_view Text) {
    return Utf8ToWide(Text) + L":";
}

std::wstring ControlText(HWND Dialog, int Id) {
    HWND control = GetDlgItem(Dialog, Id);
    // One extra slot holds the terminator; building the result from data() stops at the first
    // null.
    std::vector<wchar_t> text(static_cast<std::size_t>(GetWindowTextLengthW(control)) + 1, L'\0');
    GetWindowTextW(control, text.data(), static_cast<int>(text.size()));
    return text.data();
}

std::wstring Trimmed(std::wstring Text) {
    // Only spaces and tabs are stripped: "  a b\t" gives "a b", and an all-blank text gives an
    // empty string.
    const auto first = Text.find_first_not_of(L" \t");
    if (first == std::wstring::npos) return {};
    const auto last = Text.find_last_not_of(L" \t");
    return Text.substr(first, last - first + 1);
}

// Says whether a password is kept for the URL now in the box.
void ShowKept(HWND Dialog, TCentralState& State) {
    bool kept = false;
    const std::string url = WideToUtf8(Trimmed(ControlText(Dialog, idCentralUrl)));
    // An empty URL counts as none kept without asking the store.
    if (!url.empty()) {
        try {
            // A store error counts as none kept; FormAccept reports the store's fault when OK
            // needs it.
            kept = State.Secrets->Read(CentralSecretName(url)).has_value();
        } catch (const std::exception&) {
            // Said when OK needs the store.
        }
    }
    SetDlgItemTextW(Dialog, idCentralPasswordNote,
                    Utf8ToWide(kept ? CentralPasswordKeptText : CentralPasswordNoneText).c_str());
    HWND forget = GetDlgItem(Dialog, idCentralForget);
    // Unchecking Forget when nothing is kept keeps a leftover tick from erasing under a newly
    // typed URL.
    if (!kept) SendMessageW(forget, BM_SETCHECK, BST_UNCHECKED, 0);
    EnableWindow(forget, kept);
    // Re-enabled here since the Forget click handler in CentralProc may have disabled it.
    EnableWindow(GetDlgItem(Dialog, idCentralPassword), TRUE);
}

void FormCreate(HWND Dialog, TCentralState& State) {
    State.Dpi = WindowDpi(Dialog);
    auto s = [&](int Value) { return Scale(Value, State.Dpi); };
    SetWindowTextW(Dialog, Utf8ToWide(CentralSettingsCaption).c_str());
    HINSTANCE instance = GetModuleHandleW(nullptr);
    auto make = [&](DWORD ExStyle, const wchar_t* Class, const std::wstring& Text, DWORD Style,
                    int Id, int X, int Y, int W, int H) {
        return CreateWindowExW(ExStyle, Class, Text.c_str(), WS_CHILD | WS_VISIBLE | Style, X, Y, W,
                               H, Dialog, reinterpret_cast<HMENU>(static_cast<INT_PTR>(Id)),
                               instance, nullptr);
    };
    // At 96 dpi the edit boxes start at 12 + 110 = 122 and are 480 - 122 - 12 = 346 wide; rows are
    // 24 high, 32 apart.
    const int w = s(FormWidth), margin = s(12), labelW = s(110), rowH = s(24), step = s(32);
    const int boxX = margin + labelW, boxW = w - boxX - margin;
    int y = s(12);
    auto row = [&](std::string_view Label, int Id, const std::wstring& Text, DWORD Style) {
        // Labels get id -1, since nothing reads them back.
        make(0, L"STATIC", Caption(Label), SS_LEFT | SS_CENTERIMAGE, -1, margin, y, labelW, rowH);
        HWND box = make(WS_EX_CLIENTEDGE, L"EDIT", Text, WS_TABSTOP | ES_AUTOHSCROLL | Style, Id,
                        boxX, y, boxW, rowH);
        y += step;
        return box;
    };
    const TCentralStoreSettings& settings = *State.Settings;
    HWND url = row(CentralUrlCaption, idCentralUrl, Utf8ToWide(settings.Url), 0);
    row(CentralUserCaption, idCentralUser, Utf8ToWide(settings.User), 0);
    row(CentralPasswordCaption, idCentralPassword, L"", ES_PASSWORD);
    // Pulls the note and the Forget box up under the password row; at 96 dpi they sit at 102, and
    // the row limit row follows at 128.
    y -= s(6);
    make(0, L"STATIC", L"", SS_LEFT | SS_NOPREFIX, idCentralPasswordNote, boxX, y, boxW / 2 - s(4),
         s(20));
    make(0, L"BUTTON", Utf8ToWide(CentralForgetPasswordCaption), WS_TABSTOP | BS_AUTOCHECKBOX,
         idCentralForget, boxX + boxW / 2, y, boxW / 2, s(20));
    y += s(26);
    // ES_NUMBER limits typing to digits.
    row(CentralRowLimitCaption, idCentralRowLimit, std::to_wstring(settings.RowLimit), ES_NUMBER);
    // The fault line spans the form below the row limit, at 156 at 96 dpi, and stays empty until
    // FormAccept fills it.
    make(0, L"STATIC", L"", SS_LEFT | SS_NOPREFIX, idCentralError, margin, y - s(4), w - 2 * margin,
         s(34));
    // At 96 dpi the buttons sit at y = 252 - 28 - 12 = 212, OK at x = 284 and Cancel at x = 380, 8
    // pixels apart.
    const int bw = s(88), bh = s(28), by = s(FormHeight) - bh - s(12);
    make(0, L"BUTTON", L"OK", WS_TABSTOP | BS_DEFPUSHBUTTON, IDOK, w - 2 * bw - margin - s(8), by,
         bw, bh);
    make(0, L"BUTTON", L"Cancel", WS_TABSTOP | BS_PUSHBUTTON, IDCANCEL, w - bw - margin, by, bw,
         bh);
    State.Font = CreateUiFont(-12, State.Dpi);
    for (HWND child = GetWindow(Dialog, GW_CHILD); child; child = GetWindow(child, GW_HWNDNEXT))
        SendMessageW(child, WM_SETFONT, reinterpret_cast<WPARAM>(State.Font), TRUE);
    CentreOverOwner(Dialog, State.Owner, w, s(FormHeight));
    // Runs after all the controls exist, since it reads the URL box and sets the note and Forget
    // box.
    ShowKept(Dialog, State);
    SetFocus(url);
    SendMessageW(url, EM_SETSEL, 0, -1);
}

// OK: checks, keeps the password, and says what went wrong instead of closing.
bool FormAccept(HWND Dialog, TCentralState& State) {
    TCentralStoreSettings wanted;
    wanted.Url = WideToUtf8(Trimmed(ControlText(Dialog, idCentralUrl)));
    wanted.User = WideToUtf8(Trimmed(ControlText(Dialog, idCentralUser)));
    const std::wstring limit = Trimmed(ControlText(Dialog, idCentralRowLimit));
    wanted.RowLimit = 0;
    // Up to nine digits stay below 1,000,000,000, so stoul cannot overflow; an empty or longer
    // text goes to CheckCentralSettings as 0.
    if (!limit.empty() && limit.size() <= 9) wanted.RowLimit = std::stoul(limit);
    std::string fault = CheckCentralSettings(wanted);
    // The password store is only touched once the settings pass the check.
    if (fault.empty()) {
        std::wstring typed = ControlText(Dialog, idCentralPassword);
        std::string password = WideToUtf8(typed);
        // The wide copy is wiped once converted; the UTF-8 copy is wiped by WipeSecret below, on
        // both success and failure.
        SecureZeroMemory(typed.data(), typed.size() * sizeof(wchar_t));
        try {
            const std::string name = CentralSecretName(wanted.Url);
            // A ticked Forget erases the secret; otherwise a non-empty password replaces it, and
            // an empty one leaves any kept password as it is.
            if (SendDlgItemMessageW(Dialog, idCentralForget, BM_GETCHECK, 0, 0) == BST_CHECKED)
                State.Secrets->Erase(name);
            else if (!password.empty())
                State.Secrets->Write(name, wanted.User, password);
        } catch (const std::exception& E) {
            // A store failure becomes the shown fault, so the dialog stays open and the settings
            // are left unchanged.
            fault = E.what();
        }
        WipeSecret(password);
    }
    if (!fault.empty()) {
        SetDlgItemTextW(Dialog, idCentralError, Utf8ToWide(fault).c_str());
        return false;
    }
    SetDlgItemTextW(Dialog, idCentralPassword, L"");
    *State.Settings = std::move(wanted);
    return true;
}

INT_PTR CALLBACK CentralProc(HWND Dialog, UINT Msg, WPARAM WParam, LPARAM LParam) {
    // Null before WM_INITDIALOG, so WM_COMMAND ignores commands until the state is stored.
    auto* state = reinterpret_cast<TCentralState*>(GetWindowLongPtrW(Dialog, DWLP_USER));
    switch (Msg) {
    case WM_INITDIALOG:
        state = reinterpret_cast<TCentralState*>(LParam);
        SetWindowLongPtrW(Dialog, DWLP_USER, LParam);
        FormCreate(Dialog, *state);
        return FALSE; // the focus is on the URL
    case WM_COMMAND:
        if (!state) break;
        if (LOWORD(WParam) == IDOK) {
            if (FormAccept(Dialog, *state)) EndDialog(Dialog, IDOK);
            return TRUE;
        }
        if (LOWORD(WParam) == IDCANCEL) {
            EndDialog(Dialog, IDCANCEL);
            return TRUE;
        }
        // Leaving the URL box refreshes the note, since the kept password depends on the URL.
        if (LOWORD(WParam) == idCentralUrl && HIWORD(WParam) == EN_KILLFOCUS) {
            ShowKept(Dialog, *state);
            return TRUE;
        }
        if (LOWORD(WParam) == idCentralForget && HIWORD(WParam) == BN_CLICKED) {
            const bool forget =
                SendDlgItemMessageW(Dialog, idCentralForget, BM_GETCHECK, 0, 0) == BST_CHECKED;
            // A typed password would be ignored while Forget is ticked, as FormAccept erases
            // instead, so the box is disabled.
            EnableWindow(GetDlgItem(Dialog, idCentralPassword), !forget);
            return TRUE;
        }
        break;
    case WM_CLOSE:
        EndDialog(Dialog, IDCANCEL);
        return TRUE;
    default:
        break;
    }
    return FALSE;
}

} // namespace

// Returns true only when OK was accepted; Settings is written only in that case. The template is
// empty, with placeholder dialog-unit sizes, as in the About dialog.
bool TCentralDialog::ShowForm(HWND Owner, TCentralStoreSettings& Settings, ISecretStore& Secrets) {
    // An empty template, as the other dialogs: the parts are made in pixels by FormCreate.
    struct alignas(DWORD) {
        DLGTEMPLATE Header;
        WORD Menu, Class, Title;
    } tmpl{};
    tmpl.Header.style = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME;
    tmpl.Header.dwExtendedStyle = WS_EX_DLGMODALFRAME;
    tmpl.Header.cx = 100;
    tmpl.Header.cy = 50;

    TCentralState state;
    state.Owner = Owner;
    state.Settings = &Settings;
    state.Secrets = &Secrets;
    const INT_PTR result = DialogBoxIndirectParamW(GetModuleHandleW(nullptr), &tmpl.Header, Owner,
                                                   CentralProc, reinterpret_cast<LPARAM>(&state));
    // The font is freed after the modal loop has ended and no control uses it any more.
    if (state.Font) DeleteObject(state.Font);
    return result == IDOK;
}

} // namespace tessel::win32
