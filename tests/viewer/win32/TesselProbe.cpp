// TesselProbe: drives and inspects a running TesselClient from another process, the way a
// user or another program would reach it: window messages, the list view's texts through a
// buffer in the viewer's own memory, dialogs by their controls, and the service manager.
// Prints its findings on stdout (UTF-8) and exits 0 when the command succeeded.
#include <windows.h>

#include <commctrl.h>
#include <commdlg.h>
#include <shlobj.h>
#include <wincred.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

namespace {

constexpr wchar_t MainWindowClass[] = L"TMainForm";
constexpr int idListView = 1001, idFilterGroup = 1002, idMinLevel = 1004, idMaxLevel = 1006,
              idApply = 1007, idStatusBar = 1008, idSearch = 1010, idDaySelector = 1011,
              idHighlightOnly = 1012, idTimeline = 1013;
// The timeline control's messages (see the viewer's TimelineControl.h).
constexpr UINT TLM_GETBARCOUNT = WM_USER + 200, TLM_GETBARSPAN = WM_USER + 201,
               TLM_GETBARSTART = WM_USER + 202, TLM_GETBARTOTAL = WM_USER + 203,
               TLM_GETBARERRORS = WM_USER + 204, TLM_GETCURSOR = WM_USER + 205;
constexpr int idAboutTitle = 101, idDetailsText = 201, idGoToTimeText = 302;
// The central store's settings dialog and the menu command that opens it.
constexpr int idCentralUrl = 401, idCentralUser = 402, idCentralPassword = 403,
              idCentralForget = 404, idCentralRowLimit = 405, idCentralError = 406,
              idCentralPasswordNote = 407, cmdCentralSettings = 2013;
// The main window's central store controls.
constexpr int idCentralRange = 1014, idCentralLive = 1017;

void Print(const std::wstring& Text) {
    const int n = WideCharToMultiByte(CP_UTF8, 0, Text.c_str(), static_cast<int>(Text.size()),
                                      nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, Text.c_str(), static_cast<int>(Text.size()), out.data(), n,
                        nullptr, nullptr);
    out += '\n';
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
}

HWND MainWindow() {
    HWND h = nullptr;
    for (int i = 0; i < 100 && !(h = FindWindowW(MainWindowClass, nullptr)); ++i)
        Sleep(100);
    return h;
}

std::wstring WindowText(HWND Window) {
    wchar_t buffer[1024] = {};
    DWORD_PTR ignored = 0;
    SendMessageTimeoutW(Window, WM_GETTEXT, 1024, reinterpret_cast<LPARAM>(buffer),
                        SMTO_ABORTIFHUNG, 5000, &ignored);
    return buffer;
}

std::wstring ClassOf(HWND Window) {
    wchar_t cls[256] = {};
    GetClassNameW(Window, cls, 256);
    return cls;
}

LRESULT Send(HWND Window, UINT Msg, WPARAM WParam, LPARAM LParam) {
    DWORD_PTR result = 0;
    if (!SendMessageTimeoutW(Window, Msg, WParam, LParam, SMTO_ABORTIFHUNG, 10000, &result))
        return -1;
    return static_cast<LRESULT>(result);
}

// A buffer inside the viewer's process, for messages whose argument is a pointer.
class TRemoteBuffer {
public:
    TRemoteBuffer(HWND Window, std::size_t Size) : FSize(Size) {
        DWORD pid = 0;
        GetWindowThreadProcessId(Window, &pid);
        FProcess = OpenProcess(PROCESS_VM_OPERATION | PROCESS_VM_READ | PROCESS_VM_WRITE |
                                   PROCESS_QUERY_INFORMATION,
                               FALSE, pid);
        if (FProcess)
            FAddress =
                VirtualAllocEx(FProcess, nullptr, Size, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
    }
    ~TRemoteBuffer() {
        if (FAddress) VirtualFreeEx(FProcess, FAddress, 0, MEM_RELEASE);
        if (FProcess) CloseHandle(FProcess);
    }
    bool Ok() const { return FAddress != nullptr; }
    char* At(std::size_t Offset) const { return static_cast<char*>(FAddress) + Offset; }
    bool Write(std::size_t Offset, const void* Data, std::size_t Size) const {
        return WriteProcessMemory(FProcess, At(Offset), Data, Size, nullptr) != FALSE;
    }
    bool Read(std::size_t Offset, void* Data, std::size_t Size) const {
        return ReadProcessMemory(FProcess, At(Offset), Data, Size, nullptr) != FALSE;
    }

private:
    HANDLE FProcess = nullptr;
    void* FAddress = nullptr;
    std::size_t FSize;
};

std::wstring CellText(HWND List, const TRemoteBuffer& Buffer, int Row, int Column) {
    constexpr std::size_t TextOffset = 512, TextChars = 4096;
    LVITEMW item{};
    item.iSubItem = Column;
    item.cchTextMax = TextChars;
    item.pszText = reinterpret_cast<wchar_t*>(Buffer.At(TextOffset));
    Buffer.Write(0, &item, sizeof(item));
    const LRESULT n = Send(List, LVM_GETITEMTEXTW, static_cast<WPARAM>(Row),
                           reinterpret_cast<LPARAM>(Buffer.At(0)));
    if (n <= 0) return {};
    std::vector<wchar_t> text(TextChars + 1, L'\0');
    Buffer.Read(TextOffset, text.data(), TextChars * sizeof(wchar_t));
    return text.data();
}

// The text of a status bar panel.
std::wstring PanelText(HWND Main, int Panel) {
    TRemoteBuffer buffer(Main, 1024);
    if (!buffer.Ok()) return {};
    std::vector<wchar_t> text(512, L'\0');
    buffer.Write(0, text.data(), text.size() * sizeof(wchar_t));
    Send(GetDlgItem(Main, idStatusBar), SB_GETTEXTW, static_cast<WPARAM>(Panel),
         reinterpret_cast<LPARAM>(buffer.At(0)));
    buffer.Read(0, text.data(), (text.size() - 1) * sizeof(wchar_t));
    return text.data();
}

// Screen rectangle of a header item, wherever the user dragged it.
RECT HeaderItemRect(HWND List, int Column) {
    RECT r{};
    HWND header = reinterpret_cast<HWND>(Send(List, LVM_GETHEADER, 0, 0));
    TRemoteBuffer buffer(header, 64);
    if (!buffer.Ok() || !Send(header, HDM_GETITEMRECT, static_cast<WPARAM>(Column),
                              reinterpret_cast<LPARAM>(buffer.At(0))))
        return r;
    buffer.Read(0, &r, sizeof(r));
    MapWindowPoints(header, nullptr, reinterpret_cast<POINT*>(&r), 2);
    return r;
}

// Visible dialogs (#32770) owned by the viewer's process.
std::vector<HWND> ViewerDialogs(HWND Main) {
    struct TFind {
        DWORD Pid;
        std::vector<HWND> Found;
    } find{};
    GetWindowThreadProcessId(Main, &find.Pid);
    EnumWindows(
        [](HWND h, LPARAM p) -> BOOL {
            auto* f = reinterpret_cast<TFind*>(p);
            DWORD pid = 0;
            GetWindowThreadProcessId(h, &pid);
            if (pid == f->Pid && IsWindowVisible(h) && ClassOf(h) == L"#32770")
                f->Found.push_back(h);
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&find));
    return find.Found;
}

HWND WaitDialog(HWND Main, const wchar_t* Title) {
    for (int i = 0; i < 200; ++i) {
        for (HWND d : ViewerDialogs(Main))
            if (!Title || WindowText(d) == Title) return d;
        Sleep(100);
    }
    return nullptr;
}

// True when a control of Dialog (or the dialog itself) shows a text containing Text.
bool DialogShows(HWND Dialog, const std::wstring& Text) {
    if (WindowText(Dialog).find(Text) != std::wstring::npos) return true;
    for (HWND c = GetWindow(Dialog, GW_CHILD); c; c = GetWindow(c, GW_HWNDNEXT))
        if (WindowText(c).find(Text) != std::wstring::npos || DialogShows(c, Text)) return true;
    return false;
}

void PrintChildren(HWND Parent, int Depth) {
    for (HWND c = GetWindow(Parent, GW_CHILD); c; c = GetWindow(c, GW_HWNDNEXT)) {
        RECT r;
        GetWindowRect(c, &r);
        wchar_t line[512];
        std::swprintf(line, 512, L"%*s%ls id=%d vis=%d rect=%ld,%ld,%ld,%ld '", Depth * 2, L"",
                      ClassOf(c).c_str(), GetDlgCtrlID(c), IsWindowVisible(c) ? 1 : 0, r.left,
                      r.top, r.right, r.bottom);
        Print(line + WindowText(c) + L"'");
        PrintChildren(c, Depth + 1);
    }
}

int ServiceCommand(int Argc, wchar_t** Argv) {
    if (Argc < 4) return 2;
    const std::wstring action = Argv[2];
    const wchar_t* name = Argv[3];
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (!manager) {
        Print(L"cannot open the service manager");
        return 1;
    }
    int rc = 1;
    if (action == L"install" && Argc >= 5) {
        SC_HANDLE s =
            CreateServiceW(manager, name, L"Corvane Tessel Server", SERVICE_ALL_ACCESS,
                           SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                           Argv[4], nullptr, nullptr, nullptr, nullptr, nullptr);
        if (s) {
            CloseServiceHandle(s);
            rc = 0;
        }
    } else if (SC_HANDLE s = OpenServiceW(manager, name, SERVICE_ALL_ACCESS)) {
        SERVICE_STATUS st{};
        auto waitFor = [&](DWORD State) {
            for (int i = 0; i < 300; ++i) {
                if (QueryServiceStatus(s, &st) && st.dwCurrentState == State) return true;
                Sleep(100);
            }
            return false;
        };
        if (action == L"start")
            rc = StartServiceW(s, 0, nullptr) && waitFor(SERVICE_RUNNING) ? 0 : 1;
        else if (action == L"stop")
            rc = ControlService(s, SERVICE_CONTROL_STOP, &st) && waitFor(SERVICE_STOPPED) ? 0 : 1;
        else if (action == L"delete")
            rc = DeleteService(s) ? 0 : 1;
        else if (action == L"query" && QueryServiceStatus(s, &st)) {
            Print(L"state=" + std::to_wstring(st.dwCurrentState));
            rc = 0;
        }
        CloseServiceHandle(s);
    } else {
        Print(L"no such service");
    }
    CloseServiceHandle(manager);
    return rc;
}

} // namespace

int wmain(int Argc, wchar_t** Argv) {
    if (Argc < 2) {
        Print(L"usage: TesselProbe COMMAND ...");
        return 2;
    }
    const std::wstring cmd = Argv[1];
    if (cmd == L"weekday") {
        SYSTEMTIME now;
        GetLocalTime(&now);
        Print(std::to_wstring(now.wDayOfWeek == 0 ? 7 : now.wDayOfWeek));
        return 0;
    }
    if (cmd == L"service") return ServiceCommand(Argc, Argv);
    if (cmd == L"credential") { // credential NAME: the password kept under NAME, or "(none)"
        PCREDENTIALW c = nullptr;
        if (Argc < 3 || !CredReadW(Argv[2], CRED_TYPE_GENERIC, 0, &c)) {
            Print(L"(none)");
            return 0;
        }
        Print(std::wstring(reinterpret_cast<const wchar_t*>(c->CredentialBlob),
                           c->CredentialBlobSize / sizeof(wchar_t)) +
              L" user=" + (c->UserName ? c->UserName : L""));
        CredFree(c);
        return 0;
    }
    if (cmd == L"instances") { // viewer windows of any process, hidden ones too
        int n = 0;
        EnumWindows(
            [](HWND h, LPARAM p) -> BOOL {
                if (ClassOf(h) == MainWindowClass) ++*reinterpret_cast<int*>(p);
                return TRUE;
            },
            reinterpret_cast<LPARAM>(&n));
        Print(std::to_wstring(n));
        return 0;
    }
    if (cmd == L"gone") { // waits until no viewer window is left
        for (int i = 0; i < 300; ++i) {
            if (!FindWindowW(MainWindowClass, nullptr)) return 0;
            Sleep(100);
        }
        return 1;
    }

    HWND main = MainWindow();
    if (!main) {
        Print(L"viewer window not found");
        return 1;
    }
    HWND list = GetDlgItem(main, idListView);
    HWND filter = GetDlgItem(main, idFilterGroup);
    auto arg = [&](int i) { return Argc > i ? _wtoi(Argv[i]) : 0; };

    if (cmd == L"title") {
        Print(WindowText(main));
    } else if (cmd == L"windows") {
        PrintChildren(GetDesktopWindow(), 0);
    } else if (cmd == L"state") {
        // visible iconic foreground
        HWND fg = GetForegroundWindow();
        Print(std::to_wstring(IsWindowVisible(main) ? 1 : 0) + L" " +
              std::to_wstring(IsIconic(main) ? 1 : 0) + L" " + std::to_wstring(fg == main ? 1 : 0));
    } else if (cmd == L"client") {
        RECT r;
        GetClientRect(main, &r);
        Print(std::to_wstring(r.right) + L"x" + std::to_wstring(r.bottom));
    } else if (cmd == L"rect") {
        RECT r;
        GetWindowRect(main, &r);
        Print(std::to_wstring(r.left) + L" " + std::to_wstring(r.top) + L" " +
              std::to_wstring(r.right - r.left) + L" " + std::to_wstring(r.bottom - r.top));
    } else if (cmd == L"count") {
        Print(std::to_wstring(Send(list, LVM_GETITEMCOUNT, 0, 0)));
    } else if (cmd == L"rows") { // every row, cells separated by " | "
        TRemoteBuffer buffer(main, 16384);
        if (!buffer.Ok()) return 1;
        const LRESULT n = Send(list, LVM_GETITEMCOUNT, 0, 0);
        for (int r = 0; r < n; ++r) {
            std::wstring line;
            for (int c = 0; c < 9; ++c)
                line += (c ? L" | " : L"") + CellText(list, buffer, r, c);
            Print(line);
        }
    } else if (cmd == L"select") { // select ROW: as a click on the row would, the others off
        TRemoteBuffer buffer(main, 256);
        if (!buffer.Ok()) return 1;
        LVITEMW item{};
        item.stateMask = LVIS_SELECTED | LVIS_FOCUSED;
        buffer.Write(0, &item, sizeof(item));
        Send(list, LVM_SETITEMSTATE, static_cast<WPARAM>(-1),
             reinterpret_cast<LPARAM>(buffer.At(0)));
        item.state = LVIS_SELECTED | LVIS_FOCUSED;
        buffer.Write(0, &item, sizeof(item));
        if (!Send(list, LVM_SETITEMSTATE, static_cast<WPARAM>(arg(2)),
                  reinterpret_cast<LPARAM>(buffer.At(0))))
            return 1;
    } else if (cmd == L"selection") { // every selected row
        std::wstring line;
        for (LRESULT i = Send(list, LVM_GETNEXTITEM, static_cast<WPARAM>(-1), LVNI_SELECTED);
             i >= 0; i = Send(list, LVM_GETNEXTITEM, static_cast<WPARAM>(i), LVNI_SELECTED))
            line += (line.empty() ? L"" : L" ") + std::to_wstring(i);
        Print(line);
    } else if (cmd == L"selected") {
        Print(std::to_wstring(Send(list, LVM_GETNEXTITEM, static_cast<WPARAM>(-1), LVNI_SELECTED)));
    } else if (cmd == L"trayicon") { // screen point of the first notification-area icon
        HWND tray = FindWindowW(L"Shell_TrayWnd", nullptr);
        if (!tray) return 1;
        RECT r;
        GetWindowRect(tray, &r);
        const int icon = GetSystemMetrics(SM_CXSMICON) + 4;
        Print(std::to_wstring(r.right - icon / 2) + L" " + std::to_wstring((r.top + r.bottom) / 2));
    } else if (cmd == L"popupmenu") { // screen rectangle of the open popup menu
        HWND menu = nullptr;
        for (int i = 0; i < 100 && !(menu = FindWindowW(L"#32768", nullptr)); ++i)
            Sleep(100);
        if (!menu || !IsWindowVisible(menu)) return 1;
        RECT r;
        GetWindowRect(menu, &r);
        Print(std::to_wstring(r.left) + L" " + std::to_wstring(r.top) + L" " +
              std::to_wstring(r.right) + L" " + std::to_wstring(r.bottom));
    } else if (cmd == L"search") { // search TEXT: the search box's text, as if typed
        const wchar_t* text = Argc > 2 ? Argv[2] : L"";
        if (!SendMessageW(GetDlgItem(main, idSearch), WM_SETTEXT, 0,
                          reinterpret_cast<LPARAM>(text)))
            return 1;
    } else if (cmd == L"highlightonly") { // highlightonly 0|1: the check box, as a click would
        HWND box = GetDlgItem(main, idHighlightOnly);
        Send(box, BM_SETCHECK, arg(2) ? BST_CHECKED : BST_UNCHECKED, 0);
        PostMessageW(main, WM_COMMAND, MAKEWPARAM(idHighlightOnly, BN_CLICKED),
                     reinterpret_cast<LPARAM>(box));
    } else if (cmd == L"gototime") { // gototime TEXT: the go-to-time dialog filled, OK pressed
        HWND d = WaitDialog(main, L"Go to time");
        if (!d || Argc < 3) return 1;
        Send(GetDlgItem(d, idGoToTimeText), WM_SETTEXT, 0, reinterpret_cast<LPARAM>(Argv[2]));
        PostMessageW(d, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED),
                     reinterpret_cast<LPARAM>(GetDlgItem(d, IDOK)));
    } else if (cmd == L"central") {
        // central URL USER PASSWORD LIMIT [forget]: the settings dialog opened from the menu,
        // its note on the kept password printed, filled, OK pressed; prints "closed", or the
        // dialog's error text when it stays open (and then cancels it)
        PostMessageW(main, WM_COMMAND, MAKEWPARAM(cmdCentralSettings, 0), 0);
        HWND d = WaitDialog(main, L"Central store settings");
        if (!d || Argc < 6) return 1;
        Print(WindowText(GetDlgItem(d, idCentralPasswordNote)));
        Send(GetDlgItem(d, idCentralUrl), WM_SETTEXT, 0, reinterpret_cast<LPARAM>(Argv[2]));
        Send(GetDlgItem(d, idCentralUser), WM_SETTEXT, 0, reinterpret_cast<LPARAM>(Argv[3]));
        Send(GetDlgItem(d, idCentralPassword), WM_SETTEXT, 0, reinterpret_cast<LPARAM>(Argv[4]));
        Send(GetDlgItem(d, idCentralRowLimit), WM_SETTEXT, 0, reinterpret_cast<LPARAM>(Argv[5]));
        if (Argc > 6 && std::wcscmp(Argv[6], L"forget") == 0) {
            HWND forget = GetDlgItem(d, idCentralForget);
            Send(forget, BM_SETCHECK, BST_CHECKED, 0);
            Send(d, WM_COMMAND, MAKEWPARAM(idCentralForget, BN_CLICKED),
                 reinterpret_cast<LPARAM>(forget));
        }
        Send(d, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED),
             reinterpret_cast<LPARAM>(GetDlgItem(d, IDOK)));
        for (int i = 0; i < 50 && IsWindow(d) && IsWindowVisible(d); ++i)
            Sleep(100);
        if (IsWindow(d) && IsWindowVisible(d)) {
            Print(WindowText(GetDlgItem(d, idCentralError)));
            Send(d, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
        } else {
            Print(L"closed");
        }
    } else if (cmd == L"visible") { // visible ID: 1 when the main window's control ID is shown
        Print(IsWindowVisible(GetDlgItem(main, arg(2))) ? L"1" : L"0");
    } else if (cmd == L"centralrange") { // centralrange INDEX: choose a range as a user would
        HWND combo = GetDlgItem(main, idCentralRange);
        Send(combo, CB_SETCURSEL, static_cast<WPARAM>(arg(2)), 0);
        PostMessageW(main, WM_COMMAND, MAKEWPARAM(idCentralRange, CBN_SELCHANGE),
                     reinterpret_cast<LPARAM>(combo));
    } else if (cmd == L"live") { // live 0|1: the live switch, as a click would
        HWND box = GetDlgItem(main, idCentralLive);
        Send(box, BM_SETCHECK, arg(2) ? BST_CHECKED : BST_UNCHECKED, 0);
        PostMessageW(main, WM_COMMAND, MAKEWPARAM(idCentralLive, BN_CLICKED),
                     reinterpret_cast<LPARAM>(box));
    } else if (cmd == L"searchtext") {
        Print(WindowText(GetDlgItem(main, idSearch)));
    } else if (cmd == L"searchnow") {
        // searchnow TEXT: the text as if typed, the row count at once, then Enter in the box
        // and the row count after it
        HWND edit = GetDlgItem(main, idSearch);
        const wchar_t* text = Argc > 2 ? Argv[2] : L"";
        if (!Send(edit, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text))) return 1;
        const LRESULT typed = Send(list, LVM_GETITEMCOUNT, 0, 0);
        Send(edit, WM_KEYDOWN, VK_RETURN, 1);
        Print(std::to_wstring(typed) + L" " + std::to_wstring(Send(list, LVM_GETITEMCOUNT, 0, 0)));
    } else if (cmd == L"focus") { // the control id of the viewer's focused window
        GUITHREADINFO info{};
        info.cbSize = sizeof(info);
        if (!GetGUIThreadInfo(GetWindowThreadProcessId(main, nullptr), &info)) return 1;
        Print(std::to_wstring(info.hwndFocus ? GetDlgCtrlID(info.hwndFocus) : 0));
    } else if (cmd == L"timeline") { // class, visible, bars, cursor, above the list (1/0)
        HWND timeline = GetDlgItem(main, idTimeline);
        if (!timeline) return 1;
        RECT t{}, l{};
        GetWindowRect(timeline, &t);
        GetWindowRect(list, &l);
        Print(ClassOf(timeline) + L" " + (IsWindowVisible(timeline) ? L"1 " : L"0 ") +
              std::to_wstring(Send(timeline, TLM_GETBARCOUNT, 0, 0)) + L" " +
              std::to_wstring(Send(timeline, TLM_GETCURSOR, 0, 0)) + L" " +
              (t.bottom <= l.top && t.right > t.left ? L"1" : L"0"));
    } else if (cmd == L"timelinebars") { // a line per bar: index, start, messages, errors
        HWND timeline = GetDlgItem(main, idTimeline);
        const LRESULT n = Send(timeline, TLM_GETBARCOUNT, 0, 0);
        for (LRESULT i = 0; i < n; ++i) {
            const auto bar = static_cast<WPARAM>(i);
            Print(std::to_wstring(i) + L" " +
                  std::to_wstring(Send(timeline, TLM_GETBARSTART, bar, 0)) + L" " +
                  std::to_wstring(Send(timeline, TLM_GETBARTOTAL, bar, 0)) + L" " +
                  std::to_wstring(Send(timeline, TLM_GETBARERRORS, bar, 0)));
        }
    } else if (cmd == L"timelinepoint") { // timelinepoint BAR: screen point in its middle
        HWND timeline = GetDlgItem(main, idTimeline);
        const LRESULT span = Send(timeline, TLM_GETBARSPAN, static_cast<WPARAM>(arg(2)), 0);
        RECT r{};
        GetClientRect(timeline, &r);
        POINT p{(static_cast<short>(LOWORD(span)) + static_cast<short>(HIWORD(span))) / 2,
                r.bottom / 3};
        MapWindowPoints(timeline, nullptr, &p, 1);
        Print(std::to_wstring(p.x) + L" " + std::to_wstring(p.y));
    } else if (cmd == L"timelinetext") {
        Print(WindowText(GetDlgItem(main, idTimeline)));
    } else if (cmd == L"hscroll") { // 1 when the list has a horizontal scroll bar
        Print((GetWindowLongPtrW(list, GWL_STYLE) & WS_HSCROLL) ? L"1" : L"0");
    } else if (cmd == L"savefolder") {
        // the open save dialog's folder, then the user's Documents folder
        HWND d = WaitDialog(main, nullptr);
        TRemoteBuffer buffer(main, 2 * MAX_PATH * sizeof(wchar_t));
        if (!d || !buffer.Ok()) return 1;
        std::vector<wchar_t> folder(2 * MAX_PATH, L'\0');
        buffer.Write(0, folder.data(), folder.size() * sizeof(wchar_t));
        Send(d, CDM_GETFOLDERPATH, 2 * MAX_PATH, reinterpret_cast<LPARAM>(buffer.At(0)));
        buffer.Read(0, folder.data(), (folder.size() - 1) * sizeof(wchar_t));
        Print(folder.data());
        wchar_t documents[MAX_PATH] = {};
        SHGetFolderPathW(nullptr, CSIDL_PERSONAL, nullptr, SHGFP_TYPE_CURRENT, documents);
        Print(documents);
    } else if (cmd == L"panelfit") {
        // panelfit PANEL TEXT: the width of TEXT in the list's font (the window's), and the
        // panel's width
        TRemoteBuffer buffer(main, 4096);
        RECT r{};
        HWND bar = GetDlgItem(main, idStatusBar);
        if (!buffer.Ok() || Argc < 4 ||
            !Send(bar, SB_GETRECT, static_cast<WPARAM>(arg(2)),
                  reinterpret_cast<LPARAM>(buffer.At(0))))
            return 1;
        buffer.Read(0, &r, sizeof(r));
        const std::wstring text = Argv[3];
        buffer.Write(64, text.c_str(), (text.size() + 1) * sizeof(wchar_t));
        const LRESULT width =
            Send(list, LVM_GETSTRINGWIDTHW, 0, reinterpret_cast<LPARAM>(buffer.At(64)));
        Print(std::to_wstring(width) + L" " + std::to_wstring(r.right - r.left));
    } else if (cmd == L"textwidth") { // textwidth TEXT: its width in the list's font
        TRemoteBuffer buffer(main, 4096);
        if (!buffer.Ok() || Argc < 3) return 1;
        const std::wstring text = Argv[2];
        buffer.Write(0, text.c_str(), (text.size() + 1) * sizeof(wchar_t));
        Print(std::to_wstring(
            Send(list, LVM_GETSTRINGWIDTHW, 0, reinterpret_cast<LPARAM>(buffer.At(0)))));
    } else if (cmd == L"cellrect") { // cellrect ROW COLUMN: screen rectangle, X Y W H
        TRemoteBuffer buffer(main, 64);
        RECT r{};
        r.top = arg(3);
        r.left = LVIR_BOUNDS;
        if (!buffer.Ok() || !buffer.Write(0, &r, sizeof(r)) ||
            !Send(list, LVM_GETSUBITEMRECT, static_cast<WPARAM>(arg(2)),
                  reinterpret_cast<LPARAM>(buffer.At(0))))
            return 1;
        buffer.Read(0, &r, sizeof(r));
        MapWindowPoints(list, nullptr, reinterpret_cast<POINT*>(&r), 2);
        Print(std::to_wstring(r.left) + L" " + std::to_wstring(r.top) + L" " +
              std::to_wstring(r.right - r.left) + L" " + std::to_wstring(r.bottom - r.top));
    } else if (cmd == L"rowrect") { // rowrect ROW: screen rectangle of the whole row, X Y W H
        TRemoteBuffer buffer(main, 64);
        RECT r{};
        r.left = LVIR_BOUNDS;
        if (!buffer.Ok() || !buffer.Write(0, &r, sizeof(r)) ||
            !Send(list, LVM_GETITEMRECT, static_cast<WPARAM>(arg(2)),
                  reinterpret_cast<LPARAM>(buffer.At(0))))
            return 1;
        buffer.Read(0, &r, sizeof(r));
        RECT client;
        GetClientRect(list, &client);
        r.right = std::min(r.right, client.right);
        MapWindowPoints(list, nullptr, reinterpret_cast<POINT*>(&r), 2);
        Print(std::to_wstring(r.left) + L" " + std::to_wstring(r.top) + L" " +
              std::to_wstring(r.right - r.left) + L" " + std::to_wstring(r.bottom - r.top));
    } else if (cmd == L"counts") { // the text of status panel 1
        Print(PanelText(main, 1));
    } else if (cmd == L"newrows") { // the text of status panel 2
        Print(PanelText(main, 2));
    } else if (cmd == L"lastvisible") { // 1 when the list shows its last row
        const LRESULT top = Send(list, LVM_GETTOPINDEX, 0, 0);
        const LRESULT page = Send(list, LVM_GETCOUNTPERPAGE, 0, 0);
        const LRESULT count = Send(list, LVM_GETITEMCOUNT, 0, 0);
        Print(count == 0 || top + page >= count ? L"1" : L"0");
    } else if (cmd == L"inview") { // 1 when the (first) selected row is in view
        const LRESULT top = Send(list, LVM_GETTOPINDEX, 0, 0);
        const LRESULT page = Send(list, LVM_GETCOUNTPERPAGE, 0, 0);
        const LRESULT row = Send(list, LVM_GETNEXTITEM, static_cast<WPARAM>(-1), LVNI_SELECTED);
        Print(row >= top && row < top + page ? L"1" : L"0");
    } else if (cmd == L"topindex") {
        Print(std::to_wstring(Send(list, LVM_GETTOPINDEX, 0, 0)));
    } else if (cmd == L"scrolltop") { // scrolls the list to its first row, as the user would
        Send(list, LVM_ENSUREVISIBLE, 0, FALSE);
        Send(list, WM_VSCROLL, SB_ENDSCROLL, 0); // the end of a scroll bar's drag
    } else if (cmd == L"rowpoint") { // rowpoint ROW: screen point inside the row's Time cell
        TRemoteBuffer buffer(main, 64);
        RECT r{};
        r.left = LVIR_LABEL;
        if (!buffer.Ok() || !buffer.Write(0, &r, sizeof(r)) ||
            !Send(list, LVM_GETITEMRECT, static_cast<WPARAM>(arg(2)),
                  reinterpret_cast<LPARAM>(buffer.At(0))))
            return 1;
        buffer.Read(0, &r, sizeof(r));
        MapWindowPoints(list, nullptr, reinterpret_cast<POINT*>(&r), 2);
        Print(std::to_wstring(r.left + 12) + L" " + std::to_wstring((r.top + r.bottom) / 2));
    } else if (cmd == L"clipboard") { // the clipboard's text; "clipboard crlf": its CR LF count
        std::wstring text;
        for (int i = 0; i < 50 && !OpenClipboard(nullptr); ++i)
            Sleep(100);
        if (HANDLE data = GetClipboardData(CF_UNICODETEXT)) {
            if (const auto* p = static_cast<const wchar_t*>(GlobalLock(data))) {
                text = p;
                GlobalUnlock(data);
            }
        }
        CloseClipboard();
        if (Argc > 2 && std::wcscmp(Argv[2], L"crlf") == 0) {
            std::size_t n = 0;
            for (std::size_t at = text.find(L"\r\n"); at != std::wstring::npos;
                 at = text.find(L"\r\n", at + 2))
                ++n;
            Print(std::to_wstring(n));
        } else {
            Print(text);
        }
    } else if (cmd == L"details") { // the text of the open details dialog
        HWND d = WaitDialog(main, L"Message details");
        if (!d) return 1;
        HWND text = GetDlgItem(d, idDetailsText);
        const LRESULT n = Send(text, WM_GETTEXTLENGTH, 0, 0);
        std::vector<wchar_t> buffer(static_cast<std::size_t>(n > 0 ? n : 0) + 1, L'\0');
        DWORD_PTR ignored = 0;
        SendMessageTimeoutW(text, WM_GETTEXT, buffer.size(),
                            reinterpret_cast<LPARAM>(buffer.data()), SMTO_ABORTIFHUNG, 5000,
                            &ignored);
        Print(buffer.data());
    } else if (cmd == L"days") { // drops the day selector down (it fills itself), lists it
        HWND combo = GetDlgItem(main, idDaySelector);
        Send(combo, CB_SHOWDROPDOWN, TRUE, 0);
        Send(combo, CB_SHOWDROPDOWN, FALSE, 0);
        const LRESULT n = Send(combo, CB_GETCOUNT, 0, 0);
        const LRESULT chosen = Send(combo, CB_GETCURSEL, 0, 0);
        for (int i = 0; i < n; ++i) {
            // the system carries a combo box's texts across processes itself
            std::vector<wchar_t> text(512, L'\0');
            if (Send(combo, CB_GETLBTEXTLEN, static_cast<WPARAM>(i), 0) < 511)
                Send(combo, CB_GETLBTEXT, static_cast<WPARAM>(i),
                     reinterpret_cast<LPARAM>(text.data()));
            Print((i == chosen ? L"* " : L"  ") + std::wstring(text.data()));
        }
    } else if (cmd == L"daypoint") { // screen point in the middle of the day selector
        RECT r;
        GetWindowRect(GetDlgItem(main, idDaySelector), &r);
        Print(std::to_wstring((r.left + r.right) / 2) + L" " +
              std::to_wstring((r.top + r.bottom) / 2));
    } else if (cmd == L"dropdays") { // dropdays 1|0: the day selector's list open or shut
        Send(GetDlgItem(main, idDaySelector), CB_SHOWDROPDOWN, arg(2) ? TRUE : FALSE, 0);
    } else if (cmd == L"day") { // day INDEX: choose an item of the day selector as a user would
        HWND combo = GetDlgItem(main, idDaySelector);
        Send(combo, CB_SETCURSEL, static_cast<WPARAM>(arg(2)), 0);
        PostMessageW(main, WM_COMMAND, MAKEWPARAM(idDaySelector, CBN_SELCHANGE),
                     reinterpret_cast<LPARAM>(combo));
    } else if (cmd == L"fit") { // fit COLUMN: the widest text of its cells, and its width
        TRemoteBuffer buffer(main, 16384);
        if (!buffer.Ok()) return 1;
        const LRESULT n = Send(list, LVM_GETITEMCOUNT, 0, 0);
        LRESULT widest = 0;
        for (int r = 0; r < n; ++r) {
            const std::wstring cell = CellText(list, buffer, r, arg(2));
            buffer.Write(8192, cell.c_str(), (cell.size() + 1) * sizeof(wchar_t));
            widest = std::max(widest, Send(list, LVM_GETSTRINGWIDTHW, 0,
                                           reinterpret_cast<LPARAM>(buffer.At(8192))));
        }
        Print(std::to_wstring(widest) + L" " +
              std::to_wstring(Send(list, LVM_GETCOLUMNWIDTH, static_cast<WPARAM>(arg(2)), 0)));
    } else if (cmd == L"columns") { // the nine widths, then the room the list shows
        std::wstring line;
        for (int c = 0; c < 9; ++c)
            line +=
                std::to_wstring(Send(list, LVM_GETCOLUMNWIDTH, static_cast<WPARAM>(c), 0)) + L" ";
        RECT r;
        GetClientRect(list, &r);
        Print(line + L"| " + std::to_wstring(r.right));
    } else if (cmd == L"colwidth") { // colwidth COLUMN [WIDTH]
        if (Argc > 3)
            Send(list, LVM_SETCOLUMNWIDTH, static_cast<WPARAM>(arg(2)), MAKELPARAM(arg(3), 0));
        Print(std::to_wstring(Send(list, LVM_GETCOLUMNWIDTH, static_cast<WPARAM>(arg(2)), 0)));
    } else if (cmd == L"colorder") { // colorder [C0 .. C8]: the display order, set or read
        TRemoteBuffer buffer(main, 64);
        if (!buffer.Ok()) return 1;
        int order[9];
        if (Argc >= 11) {
            for (int i = 0; i < 9; ++i)
                order[i] = arg(2 + i);
            buffer.Write(0, order, sizeof(order));
            Send(list, LVM_SETCOLUMNORDERARRAY, 9, reinterpret_cast<LPARAM>(buffer.At(0)));
            InvalidateRect(list, nullptr, TRUE);
        }
        if (!Send(list, LVM_GETCOLUMNORDERARRAY, 9, reinterpret_cast<LPARAM>(buffer.At(0))))
            return 1;
        buffer.Read(0, order, sizeof(order));
        std::wstring line;
        for (int i = 0; i < 9; ++i)
            line += (i ? L" " : L"") + std::to_wstring(order[i]);
        Print(line);
    } else if (cmd == L"arrow") { // the column showing a sort arrow and its direction, or -1
        HWND header = reinterpret_cast<HWND>(Send(list, LVM_GETHEADER, 0, 0));
        TRemoteBuffer buffer(header, 256);
        if (!buffer.Ok()) return 1;
        std::wstring found = L"-1";
        for (int c = 0; c < 9; ++c) {
            HDITEMW item{};
            item.mask = HDI_FORMAT;
            buffer.Write(0, &item, sizeof(item));
            Send(header, HDM_GETITEMW, static_cast<WPARAM>(c),
                 reinterpret_cast<LPARAM>(buffer.At(0)));
            buffer.Read(0, &item, sizeof(item));
            if (item.fmt & HDF_SORTUP) found = std::to_wstring(c) + L" up";
            if (item.fmt & HDF_SORTDOWN) found = std::to_wstring(c) + L" down";
        }
        Print(found);
    } else if (cmd == L"move") { // move X Y W H: the main window's place and size
        SetWindowPos(main, nullptr, arg(2), arg(3), arg(4), arg(5), SWP_NOZORDER | SWP_NOACTIVATE);
    } else if (cmd == L"status") {
        // panel 0 is owner-drawn: its data is the status (0 init, 1 not installed,
        // 2 running, 3 not running)
        Print(std::to_wstring(Send(GetDlgItem(main, idStatusBar), SB_GETTEXTW, 0, 0) & 0xFFFF));
    } else if (cmd == L"statusrect") { // statusrect [PANEL]: screen rectangle of a panel (0)
        TRemoteBuffer buffer(main, 64);
        RECT r{};
        HWND bar = GetDlgItem(main, idStatusBar);
        if (!buffer.Ok() || !Send(bar, SB_GETRECT, static_cast<WPARAM>(arg(2)),
                                  reinterpret_cast<LPARAM>(buffer.At(0))))
            return 1;
        buffer.Read(0, &r, sizeof(r));
        MapWindowPoints(bar, nullptr, reinterpret_cast<POINT*>(&r), 2);
        Print(std::to_wstring(r.left) + L" " + std::to_wstring(r.top) + L" " +
              std::to_wstring(r.right - r.left) + L" " + std::to_wstring(r.bottom - r.top));
    } else if (cmd == L"level") { // level min|max INDEX: choose an item as a user would
        const bool isMin = Argc > 2 && std::wcscmp(Argv[2], L"min") == 0;
        const int id = isMin ? idMinLevel : idMaxLevel;
        HWND combo = GetDlgItem(filter, id);
        Send(combo, CB_SETCURSEL, static_cast<WPARAM>(arg(3)), 0);
        PostMessageW(main, WM_COMMAND, MAKEWPARAM(id, CBN_SELCHANGE),
                     reinterpret_cast<LPARAM>(combo));
    } else if (cmd == L"applyenabled") {
        Print(IsWindowEnabled(GetDlgItem(filter, idApply)) ? L"1" : L"0");
    } else if (cmd == L"apply") {
        PostMessageW(main, WM_COMMAND, MAKEWPARAM(idApply, BN_CLICKED),
                     reinterpret_cast<LPARAM>(GetDlgItem(filter, idApply)));
    } else if (cmd == L"header") { // header COLUMN: screen point in the middle of its caption
        const RECT r = HeaderItemRect(list, arg(2));
        if (r.right <= r.left) return 1;
        Print(std::to_wstring((r.left + r.right) / 2) + L" " +
              std::to_wstring((r.top + r.bottom) / 2));
    } else if (cmd == L"command") { // command ID: a menu command
        PostMessageW(main, WM_COMMAND, MAKEWPARAM(arg(2), 0), 0);
    } else if (cmd == L"minimize") {
        PostMessageW(main, WM_SYSCOMMAND, SC_MINIMIZE, 0);
    } else if (cmd == L"restore") { // the restore message any program may post
        AllowSetForegroundWindow(ASFW_ANY);
        PostMessageW(main, WM_USER + 1, 0, 0);
    } else if (cmd == L"close") {
        PostMessageW(main, WM_CLOSE, 0, 0);
    } else if (cmd == L"dialog") { // dialog [TITLE]: wait for one, print the texts of all
        HWND d = WaitDialog(main, Argc > 2 ? Argv[2] : nullptr);
        if (!d) {
            Print(L"no dialog");
            return 1;
        }
        for (HWND each : ViewerDialogs(main)) {
            if (Argc > 2 && WindowText(each) != Argv[2]) continue;
            Print(L"dialog '" + WindowText(each) + L"'");
            PrintChildren(each, 1);
        }
    } else if (cmd == L"pressin") { // pressin TEXT ID: a button of the dialog showing TEXT
        if (Argc < 4) return 2;
        for (int i = 0; i < 200; ++i) {
            for (HWND d : ViewerDialogs(main)) {
                if (!DialogShows(d, Argv[2])) continue;
                PostMessageW(d, WM_COMMAND, MAKEWPARAM(arg(3), BN_CLICKED),
                             reinterpret_cast<LPARAM>(GetDlgItem(d, arg(3))));
                return 0;
            }
            Sleep(100);
        }
        return 1;
    } else if (cmd == L"nodialog") { // waits until the viewer shows no dialog
        for (int i = 0; i < 200; ++i) {
            if (ViewerDialogs(main).empty()) return 0;
            Sleep(100);
        }
        return 1;
    } else if (cmd == L"press") { // press ID: a button of the open dialog
        HWND d = WaitDialog(main, nullptr);
        if (!d) return 1;
        PostMessageW(d, WM_COMMAND, MAKEWPARAM(arg(2), BN_CLICKED),
                     reinterpret_cast<LPARAM>(GetDlgItem(d, arg(2))));
    } else if (cmd == L"saveas") { // saveas PATH: fill the save dialog and press Save
        HWND d = WaitDialog(main, nullptr);
        if (!d || Argc < 3) return 1;
        // the file name box: an edit (edt1) or a combo box (cmb13) holding one
        HWND name = GetDlgItem(d, 0x480);
        if (!name) name = GetDlgItem(d, 0x47c);
        if (!name) return 1;
        Send(name, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(Argv[2]));
        PostMessageW(d, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED),
                     reinterpret_cast<LPARAM>(GetDlgItem(d, IDOK)));
    } else if (cmd == L"abouttitle") {
        HWND d = WaitDialog(main, L"About");
        if (!d) return 1;
        Print(WindowText(GetDlgItem(d, idAboutTitle)));
        RECT r;
        GetClientRect(d, &r);
        Print(std::to_wstring(r.right) + L"x" + std::to_wstring(r.bottom));
    } else {
        Print(L"unknown command");
        return 2;
    }
    return 0;
}
