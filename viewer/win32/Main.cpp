#include "Main.h"

#include "About.h"
#include "CentralDialog.h"
#include "DateFormat.h"
#include "Details.h"
#include "GoToTime.h"
#include "QuickFilter.h"
#include "Resource.h"
#include "TesselData.h"
#include "WinServices.h"
#include "WinUtils.h"

#include <commctrl.h>
#include <commdlg.h>
#include <shellapi.h>
#include <shlobj.h>
#include <uxtheme.h>
#include <windowsx.h>

#include <algorithm>
#include <cwchar>
#include <exception>
#include <optional>
#include <vector>

namespace tessel::win32 {

namespace {

constexpr UINT_PTR tmrFetchLog = 1;
constexpr UINT FetchLogInterval = 250; // ms
// The quick filter runs this long after the last key typed into the search box: a word typed
// at speed costs one pass over the rows, not one per letter.
constexpr UINT_PTR tmrSearch = 2;
constexpr UINT SearchDelay = 250; // ms
// The timeline follows changed rows after this pause, once however many changes came.
constexpr UINT_PTR tmrTimeline = 3;
constexpr UINT TimelineInterval = 100; // ms
constexpr UINT_PTR SearchSubclassId = 1;
constexpr UINT_PTR DaySubclassId = 2;
constexpr UINT_PTR ListSubclassId = 3;

// The closed day box ignores the wheel and the keys that would choose another item in it:
// a day changes only in the open list. Alt+Down and F4 still open it.
LRESULT CALLBACK DayBoxProc(HWND Window, UINT Msg, WPARAM WParam, LPARAM LParam, UINT_PTR,
                            DWORD_PTR) {
    const bool closed = !SendMessageW(Window, CB_GETDROPPEDSTATE, 0, 0);
    switch (Msg) {
    case WM_MOUSEWHEEL:
        if (closed) return 0;
        break;
    case WM_KEYDOWN:
        switch (WParam) {
        case VK_UP:
        case VK_DOWN:
        case VK_LEFT:
        case VK_RIGHT:
        case VK_HOME:
        case VK_END:
        case VK_PRIOR:
        case VK_NEXT:
            if (closed) return 0;
            break;
        default:
            break;
        }
        break;
    case WM_CHAR: // the first letter of an item chooses it
        if (closed) return 0;
        break;
    case WM_NCDESTROY:
        RemoveWindowSubclass(Window, DayBoxProc, DaySubclassId);
        break;
    default:
        break;
    }
    return DefSubclassProc(Window, Msg, WParam, LParam);
}
constexpr UINT WM_TRAYICON = WM_APP + 1;
constexpr UINT TrayIconId = 1;

constexpr int ClientWidth = 800, ClientHeight = 480; // at 96 dpi
constexpr int MinWidth = 640, MinHeight = 480;       // whole window, at 96 dpi
constexpr int FilterHeight = 53;
constexpr int DayWidth = 190; // the day selector
// Message gives up its width first when the window narrows, down to this.
constexpr int MessageMinWidth = 120;
// Room a list cell takes beside its text (the first column's is wider), and a header's
// room for its sort arrow beside the caption.
constexpr int CellMargins = 16, FirstCellMargins = 20, ArrowRoom = 28;

// Menu commands.
enum : int {
    cmdExit = 2001,
    cmdExportLog = 2002,
    cmdDeleteLogs = 2003,
    cmdAbout = 2004,
    cmdOpen = 2005,
    cmdTrayExit = 2006,
    cmdFind = 2007,
    cmdFindNext = 2008,
    cmdFindPrevious = 2009,
    cmdNextError = 2010,
    cmdPreviousError = 2011,
    cmdGoToTime = 2012,
    cmdCentralSettings = 2013,
    cmdColumnFirst = 2100, // the header menu's columns, cmdColumnFirst + column
};

// Shortcuts of the window, also while the search box has the focus.
constexpr ACCEL Shortcuts[] = {
    {FVIRTKEY | FCONTROL, 'Q', cmdExit},
    {FVIRTKEY | FCONTROL, 'E', cmdExportLog},
    {FVIRTKEY | FCONTROL | FSHIFT, VK_DELETE, cmdDeleteLogs},
    {FVIRTKEY, VK_F1, cmdAbout},
    {FVIRTKEY | FCONTROL, 'F', cmdFind},
    {FVIRTKEY, VK_F3, cmdFindNext},
    {FVIRTKEY | FSHIFT, VK_F3, cmdFindPrevious},
    {FVIRTKEY, VK_F8, cmdNextError},
    {FVIRTKEY | FSHIFT, VK_F8, cmdPreviousError},
    {FVIRTKEY | FCONTROL, 'G', cmdGoToTime},
};

// Shading of every second row of the list, and the severity tints (and of every second
// row), on a light list. On a dark one they are mixed from the list's own colours.
constexpr COLORREF AlternateRowColor = RGB(241, 245, 250);
constexpr COLORREF RowRed = RGB(255, 222, 222);
constexpr COLORREF RowRedAlternate = RGB(250, 212, 214);
constexpr COLORREF RowAmber = RGB(255, 239, 204);
constexpr COLORREF RowAmberAlternate = RGB(250, 232, 196);
// Debug rows' text: this far from the text colour towards the background (on white, 110 grey).
constexpr int GreyTextPercent = 43;
// Under the words of the search box found in a Message cell.
constexpr COLORREF HighlightColor = RGB(255, 226, 92);

constexpr wchar_t FilterPanelClass[] = L"TFilterPanel";

LRESULT CALLBACK FilterPanelProc(HWND Window, UINT Msg, WPARAM WParam, LPARAM LParam) {
    if (Msg == WM_COMMAND || Msg == WM_NOTIFY)
        return SendMessageW(GetParent(Window), Msg, WParam, LParam);
    return DefWindowProcW(Window, Msg, WParam, LParam);
}

TMainForm* FormOf(HWND Window) {
    return reinterpret_cast<TMainForm*>(GetWindowLongPtrW(Window, GWLP_USERDATA));
}

int TaskDialogResult(TMsgDlgButtons Buttons, int Pressed) {
    switch (Pressed) {
    case IDOK:
        return static_cast<int>(TModalResult::mrOk);
    case IDYES:
        return static_cast<int>(TModalResult::mrYes);
    case IDNO:
        return static_cast<int>(TModalResult::mrNo);
    default:
        return static_cast<int>(Buttons == TMsgDlgButtons::mbYesNo ? TModalResult::mrNo
                                                                   : TModalResult::mrCancel);
    }
}

} // namespace

TMainForm::TMainForm() = default;

TMainForm::~TMainForm() {
    SetTrayIconVisible(false);
    if (FAccelerators) DestroyAcceleratorTable(FAccelerators);
    if (FHandle) DestroyWindow(FHandle);
    if (TrayPopUpMenu) DestroyMenu(TrayPopUpMenu);
    for (HBITMAP& b : FMenuBitmaps)
        if (b) DeleteObject(b);
    for (HICON& i : FMenuIcons)
        if (i) DestroyIcon(i);
    if (FFont) DeleteObject(FFont);
    if (FIconLarge) DestroyIcon(FIconLarge);
    if (FIconSmall) DestroyIcon(FIconSmall);
}

bool TMainForm::Create(HINSTANCE Instance, int CmdShow) {
    FInstance = Instance;
    FIconLarge =
        static_cast<HICON>(LoadImageW(Instance, MAKEINTRESOURCEW(IDI_TESSEL), IMAGE_ICON,
                                      GetSystemMetrics(SM_CXICON), GetSystemMetrics(SM_CYICON), 0));
    FIconSmall = static_cast<HICON>(LoadImageW(Instance, MAKEINTRESOURCEW(IDI_TESSEL), IMAGE_ICON,
                                               GetSystemMetrics(SM_CXSMICON),
                                               GetSystemMetrics(SM_CYSMICON), 0));
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof(wc);
    wc.lpfnWndProc = WndProc;
    wc.hInstance = Instance;
    wc.hIcon = FIconLarge;
    wc.hIconSm = FIconSmall;
    wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
    wc.lpszClassName = MainWindowClass;
    if (!RegisterClassExW(&wc) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) return false;

    WNDCLASSEXW panel{};
    panel.cbSize = sizeof(panel);
    panel.lpfnWndProc = FilterPanelProc;
    panel.hInstance = Instance;
    panel.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    panel.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
    panel.lpszClassName = FilterPanelClass;
    if (!RegisterClassExW(&panel) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) return false;
    if (!TTimelineControl::Register(Instance)) return false;

    FTaskbarCreated = RegisterWindowMessageW(L"TaskbarCreated");
    if (!CreateWindowExW(WS_EX_CONTROLPARENT, MainWindowClass, ApplicationTitle,
                         WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN, CW_USEDEFAULT, CW_USEDEFAULT,
                         CW_USEDEFAULT, CW_USEDEFAULT, nullptr, nullptr, Instance, this))
        return false;

    const WINDOWPLACEMENT& saved = FSettings.Placement;
    if (FSettings.HasPlacement &&
        MonitorFromRect(&saved.rcNormalPosition, MONITOR_DEFAULTTONULL) != nullptr) {
        // where the user left it, as long as that is on a monitor now
        WINDOWPLACEMENT wp = saved;
        wp.flags = 0;
        wp.showCmd = SW_HIDE;
        SetWindowPlacement(FHandle, &wp);
        if (saved.showCmd == SW_SHOWMAXIMIZED &&
            (CmdShow == SW_SHOWNORMAL || CmdShow == SW_SHOWDEFAULT))
            CmdShow = SW_SHOWMAXIMIZED;
    } else {
        // Wide enough for every column beside a vertical scroll bar (at least 800), as far
        // as the work area of the window's monitor allows, 480 high, centred on it.
        MONITORINFO mi{};
        mi.cbSize = sizeof(mi);
        GetMonitorInfoW(MonitorFromWindow(FHandle, MONITOR_DEFAULTTOPRIMARY), &mi);
        const RECT& work = mi.rcWork;
        const int columns =
            ColumnsWidth() + GetSystemMetrics(SM_CXVSCROLL) + 4 * GetSystemMetrics(SM_CXEDGE);
        RECT r{0, 0, std::max(Scale(ClientWidth, FDpi), columns), Scale(ClientHeight, FDpi)};
        AdjustWindowRectEx(&r, WS_OVERLAPPEDWINDOW, TRUE, WS_EX_CONTROLPARENT);
        const int w = std::min<int>(r.right - r.left, work.right - work.left);
        const int h = std::min<int>(r.bottom - r.top, work.bottom - work.top);
        SetWindowPos(FHandle, nullptr, work.left + std::max(0L, (work.right - work.left - w) / 2),
                     work.top + std::max(0L, (work.bottom - work.top - h) / 2), w, h,
                     SWP_NOZORDER | SWP_NOACTIVATE);
        // a menu bar that wraps takes client height: give it back
        RECT client;
        GetClientRect(FHandle, &client);
        const int missing = Scale(ClientHeight, FDpi) - (client.bottom - client.top);
        if (missing > 0 && h + missing <= work.bottom - work.top)
            SetWindowPos(FHandle, nullptr, 0, 0, w, h + missing,
                         SWP_NOZORDER | SWP_NOACTIVATE | SWP_NOMOVE);
    }

    ShowWindow(FHandle, CmdShow);
    UpdateWindow(FHandle);
    return true;
}

LRESULT CALLBACK TMainForm::WndProc(HWND Window, UINT Msg, WPARAM WParam, LPARAM LParam) {
    TMainForm* form = FormOf(Window);
    if (Msg == WM_NCCREATE) {
        form = static_cast<TMainForm*>(reinterpret_cast<CREATESTRUCTW*>(LParam)->lpCreateParams);
        form->FHandle = Window;
        SetWindowLongPtrW(Window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(form));
    }
    if (!form) return DefWindowProcW(Window, Msg, WParam, LParam);
    // No exception may leave a window procedure: report it here.
    try {
        return form->HandleMessage(Msg, WParam, LParam);
    } catch (const std::exception& e) {
        form->ShowError(e.what());
    } catch (...) {
        form->ShowError("Unexpected error");
    }
    return 0;
}

LRESULT TMainForm::HandleMessage(UINT Msg, WPARAM WParam, LPARAM LParam) {
    switch (Msg) {
    case WM_CREATE:
        FormCreate();
        return 0;
    case WM_TIMER:
        if (WParam == tmrFetchLog) tmrFetchLogTimer();
        if (WParam == tmrSearch) ApplySearch();
        if (WParam == tmrTimeline) {
            KillTimer(FHandle, tmrTimeline);
            FTimelinePending = false;
            FTimeline.SetTimeline(FCore->Timeline());
        }
        return 0;
    case WM_TESSEL_RESTORE:
        RestoreMainWindow();
        return 0;
    case WM_TESSEL_CENTRAL:
        // unless a tick is under way (a dialog of it open): the timer's next one takes it
        if (FTimerEnabled) tmrFetchLogTimer();
        return 0;
    case WM_TRAYICON:
        switch (LOWORD(LParam)) {
        case WM_LBUTTONUP:
        case WM_LBUTTONDBLCLK:
            TrayIconDblClick();
            break;
        case WM_RBUTTONUP:
        case WM_CONTEXTMENU:
            ShowTrayMenu();
            break;
        default:
            break;
        }
        return 0;
    case WM_SIZE:
        if (WParam == SIZE_MINIMIZED) {
            if (!FRestoring) ApplicationEventsMinimize();
        } else {
            LayoutControls();
            // a resize is no scroll of the user's: a list following its end stays there
            if (FCore && FCore->Following()) ScrollToEnd();
        }
        return 0;
    case WM_GETMINMAXINFO: {
        // at a large scale on a small screen, no larger than the work area
        auto* mmi = reinterpret_cast<MINMAXINFO*>(LParam);
        MONITORINFO mi{};
        mi.cbSize = sizeof(mi);
        GetMonitorInfoW(MonitorFromWindow(FHandle, MONITOR_DEFAULTTONEAREST), &mi);
        mmi->ptMinTrackSize.x =
            std::min<LONG>(Scale(MinWidth, FDpi), mi.rcWork.right - mi.rcWork.left);
        mmi->ptMinTrackSize.y =
            std::min<LONG>(Scale(MinHeight, FDpi), mi.rcWork.bottom - mi.rcWork.top);
        return 0;
    }
    case WM_DPICHANGED: {
        ApplyDpi(HIWORD(WParam));
        const auto* r = reinterpret_cast<const RECT*>(LParam);
        SetWindowPos(FHandle, nullptr, r->left, r->top, r->right - r->left, r->bottom - r->top,
                     SWP_NOZORDER | SWP_NOACTIVATE);
        return 0;
    }
    case WM_SETTINGCHANGE:
        // The regional formats changed: rows read from now on take the new date format, and
        // the columns widen to hold it.
        if (LParam && lstrcmpiW(reinterpret_cast<const wchar_t*>(LParam), L"intl") == 0) {
            NoteLocaleFormatsChanged();
            FitColumns();
            FillMessageColumn();
        }
        // the system's fonts changed: the window's font and the widths follow
        if (WParam == SPI_SETNONCLIENTMETRICS) ApplyDpi(FDpi);
        break;
    case WM_FONTCHANGE:
        ApplyDpi(FDpi);
        break;
    case WM_ENDSESSION:
        if (WParam) SaveSettings(); // the window may not be destroyed before the end
        return 0;
    case WM_SETCURSOR:
        if (FBusy > 0) {
            SetCursor(LoadCursorW(nullptr, IDC_WAIT));
            return TRUE;
        }
        break;
    case WM_MEASUREITEM: {
        auto* item = reinterpret_cast<MEASUREITEMSTRUCT*>(LParam);
        if (item->CtlType == ODT_MENU) {
            item->itemWidth = static_cast<UINT>(FMenuIconSize);
            item->itemHeight = static_cast<UINT>(FMenuIconSize);
            return TRUE;
        }
        break;
    }
    case WM_DRAWITEM: {
        const auto* item = reinterpret_cast<const DRAWITEMSTRUCT*>(LParam);
        if (item->CtlType == ODT_MENU) {
            DrawMenuGlyph(*item);
            return TRUE;
        }
        if (item->CtlID == idStatusBar && item->itemID == 0) {
            scStatusBarDrawPanel(*item);
            return TRUE;
        }
        break;
    }
    case WM_COMMAND:
        switch (LOWORD(WParam)) {
        case cmdExit:
        case cmdTrayExit:
            mnExitClick();
            return 0;
        case cmdExportLog:
            mnExportLogClick();
            return 0;
        case cmdDeleteLogs:
            mnDeleteLogsClick();
            return 0;
        case cmdAbout:
            mnAboutClick();
            return 0;
        case cmdOpen:
            pmOpenClick();
            return 0;
        case cmdFindNext:
        case cmdFindPrevious:
            if (FSearchPending) ApplySearch();
            FCore->FindNextMatch(LOWORD(WParam) == cmdFindPrevious);
            return 0;
        case cmdNextError:
        case cmdPreviousError:
            FCore->FindNextError(LOWORD(WParam) == cmdPreviousError);
            return 0;
        case cmdGoToTime:
            mnGoToTimeClick();
            return 0;
        case cmdCentralSettings:
            mnCentralSettingsClick();
            return 0;
        case idTimeline:
            if (HIWORD(WParam) == TLN_CHOSEN) {
                if (FSearchPending) ApplySearch();
                const auto [from, to] = FTimeline.Chosen();
                FCore->ShowTimeSpan(from, to);
            }
            return 0;
        case idHighlightOnly:
            if (HIWORD(WParam) == BN_CLICKED) {
                if (FSearchPending) ApplySearch();
                FCore->HighlightOnlyChange(SendMessageW(chkHighlight, BM_GETCHECK, 0, 0) ==
                                           BST_CHECKED);
                InvalidateRect(lvTessel, nullptr, FALSE);
            }
            return 0;
        case cmdFind:
            SetFocus(edtSearch);
            SendMessageW(edtSearch, EM_SETSEL, 0, -1);
            return 0;
        case idApply:
            if (HIWORD(WParam) == BN_CLICKED) btnApplyClick();
            return 0;
        case idMinLevel:
            if (HIWORD(WParam) == CBN_SELCHANGE) cmbMinLevelChange();
            return 0;
        case idMaxLevel:
            if (HIWORD(WParam) == CBN_SELCHANGE) cmbMaxLevelChange();
            return 0;
        case idSearch:
            if (HIWORD(WParam) == EN_CHANGE) edtSearchChange();
            return 0;
        case idCentralRange:
            if (HIWORD(WParam) == CBN_SELCHANGE) CentralRangeChange();
            return 0;
        case idCentralLive:
            if (HIWORD(WParam) == BN_CLICKED)
                FCore->SetCentralLive(SendMessageW(chkLive, BM_GETCHECK, 0, 0) == BST_CHECKED);
            return 0;
        case idDaySelector:
            // A day is chosen in the open list (a click or Enter), never by the closed box
            // alone; the probe of another program may choose one with CBN_SELCHANGE.
            switch (HIWORD(WParam)) {
            case CBN_DROPDOWN:
                cmbDayFill();
                break;
            case CBN_SELCHANGE:
                if (!SendMessageW(cmbDay, CB_GETDROPPEDSTATE, 0, 0)) cmbDayChange();
                break;
            case CBN_SELENDOK:
                cmbDayChange();
                break;
            case CBN_SELENDCANCEL:
                cmbDayFill(); // the shown day again
                break;
            default:
                break;
            }
            return 0;
        default:
            if (LOWORD(WParam) >= cmdColumnFirst && LOWORD(WParam) < cmdColumnFirst + ColumnCount) {
                const int column = LOWORD(WParam) - cmdColumnFirst;
                SetColumnHidden(column, !FHidden[static_cast<std::size_t>(column)]);
                return 0;
            }
            break;
        }
        break;
    case WM_CONTEXTMENU:
        // the header's menu: the columns to show (the list passes the header's click on as
        // its own, or as the header's)
        if (lvTessel) {
            HWND header = ListView_GetHeader(lvTessel);
            const POINT at{GET_X_LPARAM(LParam), GET_Y_LPARAM(LParam)};
            RECT r;
            GetWindowRect(header, &r);
            const auto from = reinterpret_cast<HWND>(WParam);
            if (from == header || (from == lvTessel && PtInRect(&r, at))) {
                ShowColumnMenu(at);
                return 0;
            }
        }
        break;
    case WM_NOTIFY: {
        auto* hdr = reinterpret_cast<NMHDR*>(LParam);
        if (hdr->hwndFrom == lvTessel) {
            switch (hdr->code) {
            case LVN_GETDISPINFOW:
                return lvTesselGetDispInfo(*reinterpret_cast<NMLVDISPINFOW*>(LParam));
            case NM_CUSTOMDRAW:
                return lvTesselCustomDraw(*reinterpret_cast<NMLVCUSTOMDRAW*>(LParam));
            case LVN_COLUMNCLICK:
                lvTesselColumnClick(reinterpret_cast<NMLISTVIEW*>(LParam)->iSubItem);
                return 0;
            case LVN_ITEMACTIVATE: // double click, or Enter
                lvTesselItemActivate(reinterpret_cast<NMITEMACTIVATE*>(LParam)->iItem);
                return 0;
            default:
                break;
            }
        } else if (lvTessel && hdr->hwndFrom == ListView_GetHeader(lvTessel)) {
            const int item = reinterpret_cast<NMHEADERW*>(LParam)->iItem;
            const bool hidden =
                item >= 0 && item < ColumnCount && FHidden[static_cast<std::size_t>(item)];
            switch (hdr->code) {
            case HDN_BEGINTRACKW:
            case HDN_BEGINTRACKA:
                // a hidden column stays hidden: no dragging it open
                return hidden ? TRUE : FALSE;
            case HDN_ITEMCHANGEDW:
            case HDN_ITEMCHANGEDA:
                // the user sized another column: Message gives or takes the difference
                if (!FSizingColumns && item != colMessage) FillMessageColumn();
                break;
            default:
                break;
            }
        } else if (hdr->hwndFrom == scStatusBar && hdr->code == NM_CLICK) {
            // a click on the new rows: back to the end, following it; on the central store's
            // text when the row limit cut the answer: the next rows
            if (reinterpret_cast<NMMOUSE*>(LParam)->dwItemSpec == panelNewRows) {
                if (FCore->CentralShown() && FCore->CentralCut())
                    FCore->CentralMore();
                else if (FCore->NewRowCount() != 0)
                    FCore->FollowEnd();
            }
            return FALSE;
        } else if ((hdr->hwndFrom == dtpFrom || hdr->hwndFrom == dtpTo) &&
                   hdr->code == DTN_DATETIMECHANGE) {
            CentralRangeChange();
            return 0;
        }
        break;
    }
    case WM_CLOSE:
        mnExitClick();
        return 0;
    case WM_DESTROY:
        SaveSettings();
        KillTimer(FHandle, tmrFetchLog);
        FTimerEnabled = false;
        SetTrayIconVisible(false);
        PostQuitMessage(0);
        return 0;
    case WM_NCDESTROY:
        SetWindowLongPtrW(FHandle, GWLP_USERDATA, 0);
        FHandle = nullptr;
        break;
    default:
        if (Msg == FTaskbarCreated && FTaskbarCreated != 0 && FTrayIconVisible) {
            // the shell restarted: put the icon back
            FTrayIconVisible = false;
            SetTrayIconVisible(true);
            return 0;
        }
        break;
    }
    return DefWindowProcW(FHandle, Msg, WParam, LParam);
}

void TMainForm::FormCreate() {
    FDpi = WindowDpi(FHandle);
    // The restore message is answered from whatever process posts it, also when this window
    // runs elevated and the sender does not (Windows filters messages upwards otherwise).
    using TChangeWindowMessageFilterEx = BOOL(WINAPI*)(HWND, UINT, DWORD, void*);
    if (const auto allow = reinterpret_cast<TChangeWindowMessageFilterEx>(reinterpret_cast<void*>(
            GetProcAddress(GetModuleHandleW(L"user32.dll"), "ChangeWindowMessageFilterEx"))))
        allow(FHandle, WM_TESSEL_RESTORE, 1 /* MSGFLT_ALLOW */, nullptr);
    // The central store answers on a thread of its own: it posts, and the tick takes it.
    FCore = std::make_unique<TViewerCore>(static_cast<IViewerUi&>(*this));
    FCore->SetCentralWake([Window = FHandle] { PostMessageW(Window, WM_TESSEL_CENTRAL, 0, 0); });
    // The URL is enough for the day selector's entry; the password is read when it is chosen.
    UseCentralSettings(false);
    FSettings = LoadViewerSettings(MinWidth, MinHeight);
    CreateMenus();
    CreateControls();
    ApplyDpi(FDpi);
    StatusChanged();
    UpdateCounts();
    cmbDayFill();
    // the first tick comes 250 ms from now; until then the status reads "Initializing"
    SetTimer(FHandle, tmrFetchLog, FetchLogInterval, nullptr);
    FTimerEnabled = true;
}

void TMainForm::CreateMenus() {
    mnMain = CreateMenu();
    HMENU file = CreatePopupMenu();
    HMENU action = CreatePopupMenu();
    HMENU search = CreatePopupMenu();
    HMENU help = CreatePopupMenu();
    // Alt and the underlined letter open a menu and choose in it; the shortcuts beside the
    // items (Shortcuts above) work without the menu.
    AppendMenuW(file, MF_STRING, cmdCentralSettings, L"&Central store settings...");
    AppendMenuW(file, MF_SEPARATOR, 0, nullptr);
    AppendMenuW(file, MF_STRING, cmdExit, L"E&xit\tCtrl+Q");
    AppendMenuW(action, MF_STRING, cmdExportLog, L"&Export...\tCtrl+E");
    AppendMenuW(action, MF_STRING, cmdDeleteLogs, L"&Delete older logs...\tCtrl+Shift+Del");
    AppendMenuW(help, MF_STRING, cmdAbout, L"&About...\tF1");
    AppendMenuW(mnMain, MF_POPUP, reinterpret_cast<UINT_PTR>(file), L"&File");
    AppendMenuW(mnMain, MF_POPUP, reinterpret_cast<UINT_PTR>(action), L"&Action");
    AppendMenuW(search, MF_STRING, cmdFindNext, L"Find &next\tF3");
    AppendMenuW(search, MF_STRING, cmdFindPrevious, L"Find &previous\tShift+F3");
    AppendMenuW(search, MF_STRING, cmdNextError, L"Next &error\tF8");
    AppendMenuW(search, MF_STRING, cmdPreviousError, L"Pre&vious error\tShift+F8");
    AppendMenuW(search, MF_SEPARATOR, 0, nullptr);
    AppendMenuW(search, MF_STRING, cmdGoToTime, L"&Go to time...\tCtrl+G");
    AppendMenuW(mnMain, MF_POPUP, reinterpret_cast<UINT_PTR>(search), L"&Search");
    AppendMenuW(mnMain, MF_POPUP, reinterpret_cast<UINT_PTR>(help), L"&Help");
    SetMenu(FHandle, mnMain);
    FAccelerators = CreateAcceleratorTableW(const_cast<ACCEL*>(Shortcuts),
                                            static_cast<int>(std::size(Shortcuts)));

    TrayPopUpMenu = CreatePopupMenu();
    AppendMenuW(TrayPopUpMenu, MF_STRING, cmdOpen, L"&Open");
    AppendMenuW(TrayPopUpMenu, MF_SEPARATOR, 0, nullptr);
    AppendMenuW(TrayPopUpMenu, MF_STRING, cmdTrayExit, L"E&xit");
    SetMenuDefaultItem(TrayPopUpMenu, cmdOpen, FALSE);
}

void TMainForm::CreateControls() {
    const DWORD child = WS_CHILD | WS_VISIBLE | WS_CLIPSIBLINGS;
    auto make = [&](DWORD ExStyle, const wchar_t* Class, const wchar_t* Text, DWORD Style, int Id) {
        return CreateWindowExW(ExStyle, Class, Text, child | Style, 0, 0, 10, 10, FHandle,
                               reinterpret_cast<HMENU>(static_cast<INT_PTR>(Id)), FInstance,
                               nullptr);
    };

    lvTessel = make(WS_EX_CLIENTEDGE, WC_LISTVIEWW, L"",
                    WS_TABSTOP | LVS_REPORT | LVS_OWNERDATA | LVS_SHOWSELALWAYS, idListView);
    SetWindowTheme(lvTessel, L"Explorer", nullptr);
    SetWindowSubclass(lvTessel, ListViewProc, ListSubclassId, reinterpret_cast<DWORD_PTR>(this));
    edtSearch = make(WS_EX_CLIENTEDGE, L"EDIT", L"", WS_TABSTOP | ES_AUTOHSCROLL, idSearch);
    SetWindowSubclass(edtSearch, SearchEditProc, SearchSubclassId,
                      reinterpret_cast<DWORD_PTR>(this));
    SendMessageW(edtSearch, EM_SETCUEBANNER, TRUE,
                 reinterpret_cast<LPARAM>(
                     L"Search (Ctrl+F): words; -word excludes; host: app: facility: msgid:"));
    // highlight, don't filter: every row stays shown and F3 goes from match to match
    chkHighlight =
        make(0, L"BUTTON", L"Hi&ghlight only", WS_TABSTOP | BS_AUTOCHECKBOX, idHighlightOnly);
    cmbDay = make(0, L"COMBOBOX", L"", WS_TABSTOP | WS_VSCROLL | CBS_DROPDOWNLIST, idDaySelector);
    SetWindowSubclass(cmbDay, DayBoxProc, DaySubclassId, 0);
    // the central store's range and live switch, shown with it only
    cmbRange =
        make(0, L"COMBOBOX", L"", WS_TABSTOP | WS_VSCROLL | CBS_DROPDOWNLIST, idCentralRange);
    for (std::string_view item : CentralRangeItems)
        SendMessageW(cmbRange, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(Utf8ToWide(item).c_str()));
    SendMessageW(cmbRange, CB_SETCURSEL, static_cast<WPARAM>(TCentralSpan::csLastHour), 0);
    dtpFrom = make(0, DATETIMEPICK_CLASSW, L"", WS_TABSTOP, idCentralFrom);
    dtpTo = make(0, DATETIMEPICK_CLASSW, L"", WS_TABSTOP, idCentralTo);
    {
        // from-to starts as the last hour, to the minute
        SYSTEMTIME now{};
        GetLocalTime(&now);
        now.wSecond = 0;
        now.wMilliseconds = 0;
        FILETIME at{};
        SystemTimeToFileTime(&now, &at);
        ULARGE_INTEGER t{};
        t.LowPart = at.dwLowDateTime;
        t.HighPart = at.dwHighDateTime;
        const ULONGLONG minute = 60ULL * 10000000ULL;
        for (HWND picker : {dtpFrom, dtpTo}) {
            SendMessageW(picker, DTM_SETFORMATW, 0,
                         reinterpret_cast<LPARAM>(L"yyyy'-'MM'-'dd HH':'mm"));
            ULARGE_INTEGER v = t;
            v.QuadPart = picker == dtpFrom ? v.QuadPart - 60 * minute : v.QuadPart + minute;
            at.dwLowDateTime = v.LowPart;
            at.dwHighDateTime = v.HighPart;
            SYSTEMTIME shown{};
            FileTimeToSystemTime(&at, &shown);
            SendMessageW(picker, DTM_SETSYSTEMTIME, GDT_VALID, reinterpret_cast<LPARAM>(&shown));
        }
    }
    chkLive = make(0, L"BUTTON", Utf8ToWide(CentralLiveCaption).c_str(),
                   WS_TABSTOP | BS_AUTOCHECKBOX, idCentralLive);
    for (HWND c : {cmbRange, dtpFrom, dtpTo, chkLive})
        ShowWindow(c, SW_HIDE);
    // The search box and the day selector come before the list in the tab order.
    SetWindowPos(edtSearch, HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
    SetWindowPos(cmbDay, edtSearch, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
    // The timeline: after them in the tab order, before the list.
    FTimeline.Create(FHandle, idTimeline, FInstance);
    SetWindowPos(FTimeline.Handle(), cmbDay, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
    ListView_SetExtendedListViewStyle(lvTessel, LVS_EX_FULLROWSELECT | LVS_EX_DOUBLEBUFFER |
                                                    LVS_EX_LABELTIP | LVS_EX_HEADERDRAGDROP);
    if (FSettings.HasHidden) FHidden = FSettings.Hidden;
    for (int i = 0; i < ColumnCount; ++i) {
        const auto c = static_cast<std::size_t>(i);
        const std::wstring caption = Utf8ToWide(Columns[c].Caption);
        // Message fills the room the others leave; its own width counts for nothing here
        const int width =
            FSettings.HasWidths && i != colMessage ? FSettings.Widths[c] : Columns[c].Width;
        FShownWidths[c] = Scale(width, FDpi);
        LVCOLUMNW col{};
        col.mask = LVCF_TEXT | LVCF_WIDTH | LVCF_SUBITEM | LVCF_FMT;
        col.fmt = LVCFMT_LEFT;
        col.pszText = const_cast<wchar_t*>(caption.c_str());
        col.cx = FHidden[c] ? 0 : FShownWidths[c];
        col.iSubItem = i;
        ListView_InsertColumn(lvTessel, i, &col);
    }
    if (FSettings.HasOrder)
        ListView_SetColumnOrderArray(lvTessel, ColumnCount, FSettings.Order.data());

    // The filter box is a panel holding the group box frame and its controls, like a
    // container control: the frame is drawn behind the controls on the panel's background,
    // and the panel passes their notifications on to the window.
    grpFilter = make(WS_EX_CONTROLPARENT, FilterPanelClass, L"", 0, idFilterGroup);
    auto inBox = [&](const wchar_t* Class, const wchar_t* Text, DWORD Style, int Id) {
        return CreateWindowExW(0, Class, Text, child | Style, 0, 0, 10, 10, grpFilter,
                               reinterpret_cast<HMENU>(static_cast<INT_PTR>(Id)), FInstance,
                               nullptr);
    };
    FFilterFrame = inBox(L"BUTTON", L"Filter", BS_GROUPBOX, idFilterFrame);
    Label2 = inBox(L"STATIC", L"From severity", SS_LEFT | SS_CENTERIMAGE, idMinLevelLabel);
    cmbMinLevel = inBox(L"COMBOBOX", L"", WS_TABSTOP | WS_VSCROLL | CBS_DROPDOWNLIST, idMinLevel);
    Label3 = inBox(L"STATIC", L"To severity", SS_LEFT | SS_CENTERIMAGE, idMaxLevelLabel);
    cmbMaxLevel = inBox(L"COMBOBOX", L"", WS_TABSTOP | WS_VSCROLL | CBS_DROPDOWNLIST, idMaxLevel);
    btnApply = inBox(L"BUTTON", L"Apply", WS_TABSTOP | BS_PUSHBUTTON, idApply);
    SetWindowPos(FFilterFrame, HWND_BOTTOM, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
    for (std::string_view item : SeverityLevelItems) {
        const std::wstring text = Utf8ToWide(item);
        SendMessageW(cmbMinLevel, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(text.c_str()));
        SendMessageW(cmbMaxLevel, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(text.c_str()));
    }
    SendMessageW(cmbMinLevel, CB_SETCURSEL, static_cast<WPARAM>(FCore->MinLevel()), 0);
    SendMessageW(cmbMaxLevel, CB_SETCURSEL, static_cast<WPARAM>(FCore->MaxLevel()), 0);
    EnableWindow(btnApply, FCore->ApplyEnabled());

    scStatusBar = make(0, STATUSCLASSNAMEW, L"", SBARS_SIZEGRIP, idStatusBar);
}

void TMainForm::ApplyDpi(UINT Dpi) {
    const UINT old = FDpi;
    FDpi = Dpi;
    if (FFont) DeleteObject(FFont);
    FFont = CreateUiFont(-12, FDpi);
    for (HWND c : {lvTessel, edtSearch, chkHighlight, cmbDay, cmbRange, dtpFrom, dtpTo, chkLive,
                   FTimeline.Handle(), FFilterFrame, Label2, cmbMinLevel, Label3, cmbMaxLevel,
                   btnApply, scStatusBar})
        SendMessageW(c, WM_SETFONT, reinterpret_cast<WPARAM>(FFont), FALSE);
    {
        HDC dc = GetDC(FHandle);
        HGDIOBJ old = SelectObject(dc, FFont);
        SIZE size{};
        GetTextExtentPoint32W(dc, L"Highlight only", 14, &size);
        SelectObject(dc, old);
        ReleaseDC(FHandle, dc);
        FHighlightWidth = size.cx + GetSystemMetrics(SM_CXMENUCHECK);
    }
    if (old != FDpi) {
        FSizingColumns = true;
        for (int i = 0; i < ColumnCount; ++i)
            ListView_SetColumnWidth(lvTessel, i,
                                    MulDiv(ListView_GetColumnWidth(lvTessel, i),
                                           static_cast<int>(FDpi), static_cast<int>(old)));
        FSizingColumns = false;
        for (int& width : FShownWidths)
            width = MulDiv(width, static_cast<int>(FDpi), static_cast<int>(old));
    }
    FitColumns();

    // menu glyphs at the size of a small icon for this dpi
    const int size = Scale(16, FDpi);
    const int icons[5] = {IDI_MENU_EXIT, IDI_MENU_EXPORT, IDI_MENU_DELETE, IDI_MENU_ABOUT,
                          IDI_MENU_TESSEL};
    FMenuIconSize = size;
    for (int i = 0; i < 5; ++i) {
        if (FMenuBitmaps[i]) DeleteObject(FMenuBitmaps[i]);
        if (FMenuIcons[i]) DestroyIcon(FMenuIcons[i]);
        FMenuBitmaps[i] = CreateMenuBitmap(FInstance, icons[i], size);
        FMenuIcons[i] = static_cast<HICON>(
            LoadImageW(FInstance, MAKEINTRESOURCEW(icons[i]), IMAGE_ICON, size, size, 0));
    }
    // Windows draws 32-bit item bitmaps with their alpha channel and keeps its menu theme.
    // Wine copies them without alpha (and inverts them when highlighted), so there the
    // window draws the glyphs itself.
    static const bool menuDrawsAlpha =
        GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") == nullptr;
    auto glyph = [](HMENU Menu, int Command, HBITMAP Bitmap) {
        MENUITEMINFOW mii{};
        mii.cbSize = sizeof(mii);
        mii.fMask = MIIM_BITMAP;
        mii.hbmpItem = menuDrawsAlpha ? Bitmap : HBMMENU_CALLBACK;
        SetMenuItemInfoW(Menu, static_cast<UINT>(Command), FALSE, &mii);
    };
    glyph(mnMain, cmdExit, FMenuBitmaps[0]);
    glyph(mnMain, cmdExportLog, FMenuBitmaps[1]);
    glyph(mnMain, cmdDeleteLogs, FMenuBitmaps[2]);
    glyph(mnMain, cmdAbout, FMenuBitmaps[3]);
    glyph(TrayPopUpMenu, cmdOpen, FMenuBitmaps[4]);
    glyph(TrayPopUpMenu, cmdTrayExit, FMenuBitmaps[0]);

    FCountsWidth = 0;
    FitStatusParts();
    LayoutControls();
    InvalidateRect(FHandle, nullptr, TRUE);
}

void TMainForm::LayoutControls() {
    if (!lvTessel) return;
    RECT client;
    GetClientRect(FHandle, &client);
    const int w = client.right, h = client.bottom;
    auto s = [this](int v) { return Scale(v, FDpi); };

    SendMessageW(scStatusBar, WM_SIZE, 0, 0);
    RECT sb;
    GetWindowRect(scStatusBar, &sb);
    const int statusHeight = sb.bottom - sb.top;

    const int groupHeight = s(FilterHeight);
    const int groupTop = h - statusHeight - groupHeight;
    HDWP dwp = BeginDeferWindowPos(13);
    auto put = [&](HWND c, int x, int y, int cw, int ch) {
        dwp = DeferWindowPos(dwp, c, nullptr, x, y, std::max(0, cw), std::max(0, ch),
                             SWP_NOZORDER | SWP_NOACTIVATE);
    };
    RECT edit;
    GetWindowRect(cmbMinLevel, &edit); // the search box as high as a combo box
    const int searchHeight = edit.bottom - edit.top + s(2);
    const int dayWidth = s(DayWidth);
    const int highlightWidth = FHighlightWidth + s(24); // its box and a gap
    // the central store's controls, when shown, sit between the check box and the day
    const bool central = FCore && FCore->CentralShown();
    const bool between = central && SendMessageW(cmbRange, CB_GETCURSEL, 0, 0) ==
                                        static_cast<LRESULT>(TCentralSpan::csBetween);
    const int rangeWidth = s(130), pickerWidth = s(130), liveWidth = s(56);
    const int centralWidth =
        central ? rangeWidth + s(4) + (between ? 2 * (pickerWidth + s(4)) : 0) + liveWidth + s(4)
                : 0;
    const int right = w - s(2) - dayWidth - centralWidth; // the day selector's left edge
    put(edtSearch, s(2), s(2), right - s(6) - highlightWidth, searchHeight);
    put(chkHighlight, right - s(2) - highlightWidth + s(4), s(2), highlightWidth - s(4),
        searchHeight);
    put(cmbDay, right, s(2), dayWidth, s(300));
    if (central) {
        int x = right + dayWidth + s(4);
        put(cmbRange, x, s(2), rangeWidth, s(300));
        x += rangeWidth + s(4);
        if (between) {
            put(dtpFrom, x, s(2), pickerWidth, searchHeight);
            x += pickerWidth + s(4);
            put(dtpTo, x, s(2), pickerWidth, searchHeight);
            x += pickerWidth + s(4);
        }
        put(chkLive, x, s(2), liveWidth, searchHeight);
    }
    const int timelineTop = searchHeight + s(4);
    const int timelineHeight = FTimeline.PreferredHeight();
    put(FTimeline.Handle(), 0, timelineTop, w, timelineHeight);
    const int listTop = timelineTop + timelineHeight + s(2);
    put(lvTessel, 0, listTop, w, groupTop - s(2) - listTop);
    put(grpFilter, 0, groupTop, w, groupHeight);
    EndDeferWindowPos(dwp);

    // inside the panel: the frame, then label, list, label, list and button on one line
    // below the frame's caption
    HDC dc = GetDC(FHandle);
    HGDIOBJ old = SelectObject(dc, FFont);
    SIZE l2{}, l3{};
    GetTextExtentPoint32W(dc, L"From severity", 13, &l2);
    GetTextExtentPoint32W(dc, L"To severity", 11, &l3);
    SelectObject(dc, old);
    ReleaseDC(FHandle, dc);
    RECT combo;
    GetWindowRect(cmbMinLevel, &combo);
    const int comboHeight = combo.bottom - combo.top;
    const int frameTop = 0, frameHeight = groupHeight - s(2);
    const int lineTop = frameTop + s(16);
    const int lineHeight = frameHeight - s(16) - s(4);
    const int comboTop = lineTop + (lineHeight - comboHeight) / 2;
    const int buttonHeight = std::max(comboHeight + s(2), s(25));
    dwp = BeginDeferWindowPos(6);
    put(FFilterFrame, s(4), frameTop, w - s(8), frameHeight);
    int x = s(16);
    put(Label2, x, comboTop, l2.cx + s(2), comboHeight);
    x += l2.cx + s(8);
    put(cmbMinLevel, x, comboTop, s(130), s(200));
    x += s(130) + s(24);
    put(Label3, x, comboTop, l3.cx + s(2), comboHeight);
    x += l3.cx + s(8);
    put(cmbMaxLevel, x, comboTop, s(130), s(200));
    x += s(130) + s(16);
    put(btnApply, x, comboTop + (comboHeight - buttonHeight) / 2, s(88), buttonHeight);
    EndDeferWindowPos(dwp);
    FillMessageColumn();
}

void TMainForm::FitColumns() {
    if (!lvTessel || !FFont) return;
    HDC dc = GetDC(lvTessel);
    HGDIOBJ old = SelectObject(dc, FFont);
    auto widthOf = [dc](std::string_view Text) {
        const std::wstring text = Utf8ToWide(Text);
        SIZE size{};
        GetTextExtentPoint32W(dc, text.c_str(), static_cast<int>(text.size()), &size);
        return static_cast<int>(size.cx);
    };
    // The widest Time text of this locale: a two-digit day in every month (names differ in
    // length where the short date spells them), in the morning and the evening.
    int time = 0;
    std::string text;
    for (int month = 1; month <= 12; ++month) {
        for (int hour : {10, 22}) {
            text.clear();
            if (AppendDateTimeText(text, TLocalDateTime{2026, month, 28, hour, 44, 56, 0}))
                time = std::max(time, widthOf(text));
        }
    }
    int severity = 0, facility = 0;
    for (std::string_view name : SeverityNames)
        severity = std::max(severity, widthOf(name));
    for (std::string_view name : FacilityNames)
        facility = std::max(facility, widthOf(name));
    // room for the caption and its sort arrow too
    const int arrow = Scale(ArrowRoom, FDpi);
    auto caption = [&](int Column) {
        return widthOf(Columns[static_cast<std::size_t>(Column)].Caption) + arrow;
    };
    const int need[][2] = {
        {colTime, std::max(time + Scale(FirstCellMargins, FDpi), caption(colTime))},
        {colSeverity, std::max(severity + Scale(CellMargins, FDpi), caption(colSeverity))},
        {colFacility, std::max(facility + Scale(CellMargins, FDpi), caption(colFacility))},
        // short contents under longer captions: the caption whole
        {colMsgID, caption(colMsgID)},
        {colPID, caption(colPID)},
    };
    SelectObject(dc, old);
    ReleaseDC(lvTessel, dc);
    // only wider: a column the user made wider stays so; a hidden one when shown again
    FSizingColumns = true;
    for (const auto& [column, width] : need) {
        int& shown = FShownWidths[static_cast<std::size_t>(column)];
        shown = std::max(shown, width);
        if (!FHidden[static_cast<std::size_t>(column)] &&
            ListView_GetColumnWidth(lvTessel, column) < width)
            ListView_SetColumnWidth(lvTessel, column, width);
    }
    FSizingColumns = false;
}

void TMainForm::FillMessageColumn() {
    if (!lvTessel || FHidden[colMessage]) return;
    // The room the list shows; a vertical scroll bar still to come is counted as there, so
    // rows filling the page do not bring a horizontal one. Message takes what the other
    // columns leave, and is the first to give up width when the window narrows.
    RECT client;
    GetClientRect(lvTessel, &client);
    int room = client.right;
    if (!(GetWindowLongPtrW(lvTessel, GWL_STYLE) & WS_VSCROLL))
        room -= GetSystemMetrics(SM_CXVSCROLL);
    for (int i = 0; i < ColumnCount; ++i)
        if (i != colMessage) room -= ListView_GetColumnWidth(lvTessel, i);
    const int width = std::max(Scale(MessageMinWidth, FDpi), room);
    if (width == ListView_GetColumnWidth(lvTessel, colMessage)) return;
    FSizingColumns = true;
    ListView_SetColumnWidth(lvTessel, colMessage, width);
    FSizingColumns = false;
}

int TMainForm::ColumnsWidth() const {
    int width = 0;
    for (int i = 0; i < ColumnCount; ++i)
        if (!FHidden[static_cast<std::size_t>(i)])
            width += i == colMessage ? Scale(Columns[colMessage].Width, FDpi)
                                     : ListView_GetColumnWidth(lvTessel, i);
    return width;
}

void TMainForm::ShowColumnMenu(POINT At) {
    HMENU menu = CreatePopupMenu();
    int shown = 0;
    for (bool hidden : FHidden)
        shown += hidden ? 0 : 1;
    for (int i = 0; i < ColumnCount; ++i) {
        const bool hidden = FHidden[static_cast<std::size_t>(i)];
        UINT flags = MF_STRING | (hidden ? MF_UNCHECKED : MF_CHECKED);
        if (!hidden && shown == 1) flags |= MF_GRAYED; // one column stays
        AppendMenuW(menu, flags, static_cast<UINT_PTR>(cmdColumnFirst + i),
                    Utf8ToWide(Columns[static_cast<std::size_t>(i)].Caption).c_str());
    }
    TrackPopupMenu(menu, TPM_RIGHTBUTTON, At.x, At.y, 0, FHandle, nullptr);
    DestroyMenu(menu);
}

void TMainForm::SetColumnHidden(int Column, bool Hidden) {
    const auto c = static_cast<std::size_t>(Column);
    if (FHidden[c] == Hidden) return;
    if (Hidden && std::count(FHidden.begin(), FHidden.end(), false) == 1) return;
    FSizingColumns = true;
    if (Hidden) {
        FShownWidths[c] = ListView_GetColumnWidth(lvTessel, Column);
        ListView_SetColumnWidth(lvTessel, Column, 0);
    } else {
        ListView_SetColumnWidth(lvTessel, Column, std::max(FShownWidths[c], Scale(20, FDpi)));
    }
    FSizingColumns = false;
    FHidden[c] = Hidden;
    FillMessageColumn();
    InvalidateRect(lvTessel, nullptr, TRUE);
}

void TMainForm::FitStatusParts() {
    if (!scStatusBar || !FFont) return;
    // The collector's state, owner-drawn, 200 wide or its longest text; the row counts as
    // wide as their text; the new rows the rest. Measured in the window's font, so they fit
    // at any scale.
    HDC dc = GetDC(scStatusBar);
    HGDIOBJ old = SelectObject(dc, FFont);
    auto widthOf = [dc](const std::wstring& Text) {
        SIZE size{};
        GetTextExtentPoint32W(dc, Text.c_str(), static_cast<int>(Text.size()), &size);
        return static_cast<int>(size.cx);
    };
    int status = Scale(200, FDpi);
    for (std::string_view text : ServerStatusTexts)
        status = std::max(status, widthOf(Utf8ToWide(text)) + Scale(12, FDpi));
    // The forwarder's line follows the state in the same panel.
    if (!FForwardView.Text.empty())
        status += widthOf(Utf8ToWide(FForwardView.Text)) + Scale(12, FDpi);
    const int counts =
        widthOf(Utf8ToWide(FCore ? FCore->RowCountsText() : std::string())) + Scale(16, FDpi);
    SelectObject(dc, old);
    ReleaseDC(scStatusBar, dc);
    // the counts' panel grows with its text, and narrows only when it would shed a third
    if (counts > FCountsWidth || counts < FCountsWidth * 2 / 3) FCountsWidth = counts;
    int parts[3] = {status, status + FCountsWidth, -1};
    int now[3] = {};
    if (SendMessageW(scStatusBar, SB_GETPARTS, 3, reinterpret_cast<LPARAM>(now)) != 3 ||
        !std::equal(std::begin(parts), std::end(parts), std::begin(now)))
        SendMessageW(scStatusBar, SB_SETPARTS, 3, reinterpret_cast<LPARAM>(parts));
}

void TMainForm::UpdateSortArrow() {
    // the arrow on the column the rows are sorted by; none once Apply reads them in file order
    const int column = FCore->Rows().SortColumn();
    const int tag = column >= 0 ? FCore->Rows().Tag(column) : 0;
    if (column == FArrowColumn && tag == FArrowTag) return;
    FArrowColumn = column;
    FArrowTag = tag;
    HWND header = ListView_GetHeader(lvTessel);
    for (int i = 0; i < ColumnCount; ++i) {
        HDITEMW hd{};
        hd.mask = HDI_FORMAT;
        Header_GetItem(header, i, &hd);
        const int was = hd.fmt;
        hd.fmt &= ~(HDF_SORTUP | HDF_SORTDOWN);
        // +1 is the first click's order, descending
        if (i == column) hd.fmt |= tag > 0 ? HDF_SORTDOWN : HDF_SORTUP;
        if (hd.fmt != was) Header_SetItem(header, i, &hd);
    }
}

void TMainForm::SaveSettings() {
    if (!FHandle || !lvTessel) return;
    TViewerSettings settings;
    settings.HasWidths = true;
    for (int i = 0; i < ColumnCount; ++i) {
        const int width = FHidden[static_cast<std::size_t>(i)]
                              ? FShownWidths[static_cast<std::size_t>(i)]
                              : ListView_GetColumnWidth(lvTessel, i);
        settings.Widths[static_cast<std::size_t>(i)] =
            std::clamp(MulDiv(width, 96, static_cast<int>(FDpi)), 0, MaxColumnWidth);
    }
    settings.HasOrder =
        ListView_GetColumnOrderArray(lvTessel, ColumnCount, settings.Order.data()) != FALSE;
    settings.HasHidden = true;
    settings.Hidden = FHidden;
    settings.Placement.length = sizeof(settings.Placement);
    if (GetWindowPlacement(FHandle, &settings.Placement)) {
        // kept as shown normally or maximized; hidden in the tray counts as what it was
        WINDOWPLACEMENT& wp = settings.Placement;
        const bool maximized =
            wp.showCmd == SW_SHOWMAXIMIZED ||
            (wp.showCmd == SW_SHOWMINIMIZED && (wp.flags & WPF_RESTORETOMAXIMIZED));
        wp.showCmd = maximized ? SW_SHOWMAXIMIZED : SW_SHOWNORMAL;
        wp.flags = 0;
        settings.HasPlacement = true;
    }
    SaveViewerSettings(settings);
}

bool TMainForm::PreTranslateMessage(MSG& Msg) {
    // the window's shortcuts, wherever the focus is in it (the search box's own keys are
    // not among them)
    if (FAccelerators && FHandle && (Msg.hwnd == FHandle || IsChild(FHandle, Msg.hwnd)) &&
        TranslateAcceleratorW(FHandle, FAccelerators, &Msg))
        return true;
    if (Msg.message == WM_KEYDOWN && FHandle && edtSearch) {
        // Enter opens the details of the focused row (not every list says so itself)
        if (Msg.wParam == VK_RETURN && Msg.hwnd == lvTessel) {
            lvTesselItemActivate(-1);
            return true;
        }
        if (Msg.wParam == 'C' && Msg.hwnd == lvTessel && GetKeyState(VK_CONTROL) < 0) {
            CopySelectedRows();
            return true;
        }
        // End alone scrolls to the last row and follows it; the selection stays
        if (Msg.wParam == VK_END && Msg.hwnd == lvTessel && GetKeyState(VK_SHIFT) >= 0 &&
            GetKeyState(VK_CONTROL) >= 0) {
            FCore->FollowEnd();
            return true;
        }
    }
    if (Msg.message != WM_KEYDOWN || Msg.wParam != VK_TAB || !FHandle) return false;
    HWND focus = GetFocus();
    if (!focus || !IsChild(FHandle, focus)) return false;
    const bool back = GetKeyState(VK_SHIFT) < 0;
    if (HWND next = GetNextDlgTabItem(FHandle, focus, back ? TRUE : FALSE)) SetFocus(next);
    return true;
}

// --- the tick ---------------------------------------------------------------------------

void TMainForm::tmrFetchLogTimer() {
    // The timer stays off for the whole tick, also while a dialog raised in it is open, and
    // is switched on again on every way out.
    KillTimer(FHandle, tmrFetchLog);
    FTimerEnabled = false;
    struct TReArm {
        TMainForm& Form;
        ~TReArm() {
            if (Form.FHandle) {
                // A large file is read a slice a tick: the next slice comes at the shortest
                // interval, and timer messages wait behind input and painting anyway.
                const UINT interval =
                    Form.FCore && Form.FCore->MoreToRead() ? USER_TIMER_MINIMUM : FetchLogInterval;
                SetTimer(Form.FHandle, tmrFetchLog, interval, nullptr);
                Form.FTimerEnabled = true;
            }
        }
    } reArm{*this};
    try {
        FCore->Tick();
    } catch (const std::exception& e) {
        // reported before the timer runs again, so a lasting fault shows one box at a time
        ShowError(e.what());
    } catch (...) {
        ShowError("Unexpected error");
    }
}

void TMainForm::scStatusBarDrawPanel(const DRAWITEMSTRUCT& Item) {
    const TServerStatus status = FCore ? FCore->ServerStatus() : tssInit;
    const TStatusColor c = ServerStatusColors[status < ServerStatusColors.size() ? status : 0];
    const std::wstring text = Utf8ToWide(PaddedStatusText(status));
    HGDIOBJ old = SelectObject(Item.hDC, FFont);
    // Black is the bar's own text colour; red and green stay unless the bar's colour (a dark
    // or high-contrast theme) would hide them, and then lighten or darken until they read.
    const COLORREF face = GetSysColor(COLOR_BTNFACE);
    const COLORREF colour = status == tssInit ? GetSysColor(COLOR_BTNTEXT) : RGB(c.R, c.G, c.B);
    SetTextColor(Item.hDC, ReadableColor(colour, face));
    SetBkMode(Item.hDC, TRANSPARENT);
    TextOutW(Item.hDC, Item.rcItem.left + 2, Item.rcItem.top, text.c_str(),
             static_cast<int>(text.size()));
    if (!FForwardView.Text.empty()) {
        // After the longest state text; red while forwarding fails.
        int x = Scale(200, FDpi);
        for (std::string_view state : ServerStatusTexts) {
            const std::wstring wide = Utf8ToWide(state);
            SIZE size{};
            GetTextExtentPoint32W(Item.hDC, wide.c_str(), static_cast<int>(wide.size()), &size);
            x = std::max(x, static_cast<int>(size.cx) + Scale(12, FDpi));
        }
        const std::wstring forward = Utf8ToWide(FForwardView.Text);
        SetTextColor(Item.hDC,
                     ReadableColor(
                         FForwardView.Failing ? RGB(255, 0, 0) : GetSysColor(COLOR_BTNTEXT), face));
        TextOutW(Item.hDC, Item.rcItem.left + x, Item.rcItem.top, forward.c_str(),
                 static_cast<int>(forward.size()));
    }
    SelectObject(Item.hDC, old);
}

void TMainForm::DrawMenuGlyph(const DRAWITEMSTRUCT& Item) {
    int index = -1;
    switch (static_cast<int>(Item.itemID)) {
    case cmdExit:
    case cmdTrayExit:
        index = 0;
        break;
    case cmdExportLog:
        index = 1;
        break;
    case cmdDeleteLogs:
        index = 2;
        break;
    case cmdAbout:
        index = 3;
        break;
    case cmdOpen:
        index = 4;
        break;
    default:
        return;
    }
    const int top = Item.rcItem.top + (Item.rcItem.bottom - Item.rcItem.top - FMenuIconSize) / 2;
    DrawIconEx(Item.hDC, Item.rcItem.left, top, FMenuIcons[index], FMenuIconSize, FMenuIconSize, 0,
               nullptr, DI_NORMAL);
}

// --- commands ---------------------------------------------------------------------------

void TMainForm::mnExitClick() {
    if (FHandle) DestroyWindow(FHandle);
}

void TMainForm::mnExportLogClick() {
    // The file is comma-separated: offered as .csv, in the user's Documents folder (the
    // dialog itself offers the folder last used from then on).
    static constexpr wchar_t filter[] = L"CSV files (*.csv)\0*.csv\0All Files\0*.*\0";
    static constexpr wchar_t ext[] = L"csv";
    wchar_t documents[MAX_PATH] = {};
    if (FAILED(SHGetFolderPathW(nullptr, CSIDL_PERSONAL, nullptr, SHGFP_TYPE_CURRENT, documents)))
        documents[0] = L'\0';
    std::wstring file(32768, L'\0');

    OPENFILENAMEW ofn{};
    ofn.lStructSize = sizeof(ofn);
    ofn.hwndOwner = FHandle;
    ofn.lpstrFilter = filter;
    ofn.nFilterIndex = 1;
    ofn.lpstrFile = file.data();
    ofn.nMaxFile = static_cast<DWORD>(file.size());
    ofn.lpstrInitialDir = documents[0] ? documents : nullptr;
    ofn.lpstrDefExt = ext;
    ofn.Flags = OFN_EXPLORER | OFN_OVERWRITEPROMPT | OFN_HIDEREADONLY | OFN_ENABLESIZING |
                OFN_PATHMUSTEXIST | OFN_NOCHANGEDIR;
    if (!GetSaveFileNameW(&ofn)) return; // cancelled (or the dialog failed)
    file.resize(wcslen(file.c_str()));
    FCore->ExportRows(std::filesystem::path(file));
}

void TMainForm::mnDeleteLogsClick() {
    FCore->DeleteOlderLogs();
    cmbDayFill(); // the box shows the day the list holds, among the files left
}

void TMainForm::mnGoToTimeClick() {
    if (!TGoToTimeForm::ShowForm(FHandle, Utf8ToWide(GoToTimeCaption), Utf8ToWide(GoToTimePrompt),
                                 FGoToText))
        return;
    FCore->GoToTime(WideToUtf8(FGoToText));
}

void TMainForm::mnCentralSettingsClick() {
    if (!FSecrets) FSecrets = CreateCredentialStore();
    TCentralStoreSettings settings = LoadCentralSettings();
    if (!TCentralDialog::ShowForm(FHandle, settings, *FSecrets)) return;
    if (!SaveCentralSettings(settings))
        ShowMessage("The central store's settings could not be saved in the registry.",
                    TMsgDlgType::mtError, TMsgDlgButtons::mbOK);
    // the new store (and password) for the next asks; shown, it is asked again at once
    UseCentralSettings(true);
    if (FCore->CentralShown()) FCore->SetCentralRange(FCore->CentralRange());
    cmbDayFill();
    UpdateNewRows();
}

void TMainForm::mnAboutClick() {
    TAboutForm::ShowForm(FHandle);
}

void TMainForm::lvTesselColumnClick(int Column) {
    FCore->SortByColumn(Column);
    UpdateSortArrow();
    InvalidateRect(lvTessel, nullptr, FALSE);
}

std::wstring TMainForm::DetailsText(int Row) {
    std::wstring text;
    for (const TViewerCore::TDetailField& field : FCore->Details(static_cast<std::size_t>(Row))) {
        text += Utf8ToWide(field.Name);
        text += L": ";
        text += Utf8ToWide(field.Value);
        text += L"\r\n";
    }
    return text;
}

void TMainForm::DetailsChanged() {
    // the central store answered for the row the open details view shows: its text again
    if (FDetailsRow < 0 || static_cast<std::size_t>(FDetailsRow) >= FCore->Rows().Count()) return;
    HWND dialog = nullptr;
    EnumThreadWindows(
        GetCurrentThreadId(),
        [](HWND Window, LPARAM Found) -> BOOL {
            wchar_t title[64] = {};
            GetWindowTextW(Window, title, 64);
            if (std::wcscmp(title, DetailsTitle) != 0) return TRUE;
            *reinterpret_cast<HWND*>(Found) = Window;
            return FALSE;
        },
        reinterpret_cast<LPARAM>(&dialog));
    if (dialog) SetDlgItemTextW(dialog, idDetailsText, DetailsText(FDetailsRow).c_str());
}

void TMainForm::lvTesselItemActivate(int Row) {
    // Enter may name no row: the focused one, else the first selected
    if (Row < 0) Row = ListView_GetNextItem(lvTessel, -1, LVNI_FOCUSED);
    if (Row < 0) Row = SelectedIndex();
    if (Row < 0 || static_cast<std::size_t>(Row) >= FCore->Rows().Count()) return;
    FDetailsRow = Row;
    TDetailsForm::ShowForm(FHandle, DetailsText(Row));
    FDetailsRow = -1;
}

void TMainForm::CopySelectedRows() {
    std::vector<std::size_t> rows;
    for (int i = ListView_GetNextItem(lvTessel, -1, LVNI_SELECTED); i >= 0;
         i = ListView_GetNextItem(lvTessel, i, LVNI_SELECTED)) {
        if (static_cast<std::size_t>(i) >= FCore->Rows().Count()) break;
        rows.push_back(static_cast<std::size_t>(i));
    }
    if (rows.empty()) return;
    if (!SetClipboardText(FHandle, Utf8ToWide(FCore->CopyText(rows, "\r\n"))))
        ShowError("The rows could not be put on the clipboard");
}

void TMainForm::btnApplyClick() {
    FCore->ApplyRange();
}

// The user's own scrolling of the list (scroll bar, wheel, keys) tells the core whether the
// list follows its end; the window's scrolling (EnsureVisible) sends none of these.
LRESULT CALLBACK TMainForm::ListViewProc(HWND Window, UINT Msg, WPARAM WParam, LPARAM LParam,
                                         UINT_PTR, DWORD_PTR Data) {
    auto* form = reinterpret_cast<TMainForm*>(Data);
    switch (Msg) {
    case WM_VSCROLL:
    case WM_MOUSEWHEEL:
    case WM_KEYDOWN: {
        const int top = ListView_GetTopIndex(Window);
        const LRESULT result = DefSubclassProc(Window, Msg, WParam, LParam);
        if (form->FCore && (ListView_GetTopIndex(Window) != top || Msg == WM_VSCROLL))
            form->lvTesselScrolled();
        return result;
    }
    case WM_NCDESTROY:
        RemoveWindowSubclass(Window, ListViewProc, ListSubclassId);
        break;
    default:
        break;
    }
    return DefSubclassProc(Window, Msg, WParam, LParam);
}

LRESULT CALLBACK TMainForm::SearchEditProc(HWND Window, UINT Msg, WPARAM WParam, LPARAM LParam,
                                           UINT_PTR, DWORD_PTR Data) {
    auto* form = reinterpret_cast<TMainForm*>(Data);
    switch (Msg) {
    case WM_KEYDOWN:
        if (WParam == VK_RETURN || WParam == VK_ESCAPE) {
            try {
                form->edtSearchKeyDown(WParam);
            } catch (const std::exception& e) {
                form->ShowError(e.what());
            }
            return 0;
        }
        break;
    case WM_CHAR:
        if (WParam == L'\r' || WParam == 0x1B) return 0; // handled at the key: no beep
        break;
    case WM_NCDESTROY:
        RemoveWindowSubclass(Window, SearchEditProc, SearchSubclassId);
        break;
    default:
        break;
    }
    return DefSubclassProc(Window, Msg, WParam, LParam);
}

void TMainForm::edtSearchChange() {
    // typed: the filter runs when the typing pauses (Enter runs it at once)
    FSearchPending = true;
    SetTimer(FHandle, tmrSearch, SearchDelay, nullptr);
}

void TMainForm::edtSearchKeyDown(WPARAM Key) {
    if (Key == VK_ESCAPE) {
        SetWindowTextW(edtSearch, L""); // and the list widens at once
        ApplySearch();
    } else if (Key == VK_RETURN) {
        // a typed filter runs at once; else the next (Shift: previous) match
        if (FSearchPending)
            ApplySearch();
        else
            FCore->FindNextMatch(GetKeyState(VK_SHIFT) < 0);
    }
}

void TMainForm::ApplySearch() {
    KillTimer(FHandle, tmrSearch);
    FSearchPending = false;
    const int length = GetWindowTextLengthW(edtSearch);
    std::wstring text(static_cast<std::size_t>(length) + 1, L'\0');
    text.resize(static_cast<std::size_t>(GetWindowTextW(edtSearch, text.data(), length + 1)));
    // The selected row stays where it was on the screen (in view when it was not), so the
    // row found stays in sight among the rows around it when the filter is cleared.
    const int before = SelectedIndex();
    const int top = ListView_GetTopIndex(lvTessel);
    const int page = ListView_GetCountPerPage(lvTessel);
    FShowRowOffset = before >= top && before < top + page ? before - top : -1;
    const std::string words = WideToUtf8(text);
    FCore->QuickFilterChange(words); // ShowRow brings the row into view
    FShowRowOffset = -1;
    InvalidateRect(lvTessel, nullptr, FALSE);
}

void TMainForm::KeepInView(int Row, int Offset) {
    if (Row < 0) return;
    RECT r{};
    r.left = LVIR_BOUNDS;
    if (Offset >= 0 && SendMessageW(lvTessel, LVM_GETITEMRECT, 0, reinterpret_cast<LPARAM>(&r))) {
        const int wantedTop = std::max(0, Row - Offset);
        const int rowHeight = r.bottom - r.top;
        ListView_Scroll(lvTessel, 0, (wantedTop - ListView_GetTopIndex(lvTessel)) * rowHeight);
    }
    ListView_EnsureVisible(lvTessel, Row, FALSE);
}

void TMainForm::cmbDayFill() {
    // the files that exist now, each with its last write; the shown day stays chosen
    SendMessageW(cmbDay, CB_RESETCONTENT, 0, 0);
    const int shown = FCore->SelectedDay();
    int chosen = -1, widest = 0;
    HDC dc = GetDC(cmbDay);
    HGDIOBJ old = SelectObject(dc, FFont);
    for (const TViewerCore::TDayFile& day : FCore->DayFiles()) {
        const std::wstring label = Utf8ToWide(day.Label);
        const auto index = static_cast<int>(
            SendMessageW(cmbDay, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(label.c_str())));
        if (index < 0) continue;
        SendMessageW(cmbDay, CB_SETITEMDATA, static_cast<WPARAM>(index), day.Day);
        // the first item is today's file
        if (shown == 0 ? index == 0 : day.Day == shown) chosen = index;
        SIZE size{};
        GetTextExtentPoint32W(dc, label.c_str(), static_cast<int>(label.size()), &size);
        widest = std::max(widest, static_cast<int>(size.cx));
    }
    SelectObject(dc, old);
    ReleaseDC(cmbDay, dc);
    SendMessageW(cmbDay, CB_SETCURSEL, static_cast<WPARAM>(chosen), 0);
    // the drop-down list as wide as its longest label
    SendMessageW(cmbDay, CB_SETDROPPEDWIDTH,
                 static_cast<WPARAM>(widest + Scale(16, FDpi) + GetSystemMetrics(SM_CXVSCROLL)), 0);
}

void TMainForm::cmbDayChange() {
    const auto index = static_cast<int>(SendMessageW(cmbDay, CB_GETCURSEL, 0, 0));
    if (index < 0) return;
    const auto day =
        static_cast<int>(SendMessageW(cmbDay, CB_GETITEMDATA, static_cast<WPARAM>(index), 0));
    // Today is its weekday as well: the core goes back to following it
    const int chosen = index == 0 ? 0 : day;
    if (chosen == FCore->SelectedDay()) return; // shown already
    // a row of one file means nothing in another: no row stays selected
    ListView_SetItemState(lvTessel, -1, 0, LVIS_SELECTED | LVIS_FOCUSED);
    if (chosen == TViewerCore::CentralDay && !FCentralPassword) UseCentralSettings(true);
    FCore->SelectDay(chosen);
    ShowCentralControls();
}

void TMainForm::UseCentralSettings(bool WithPassword) {
    const TCentralStoreSettings kept = LoadCentralSettings();
    TCentralSettings central;
    central.Url = kept.Url;
    central.User = kept.User;
    central.RowLimit = kept.RowLimit;
    FCentralNote.clear();
    FCentralPassword = false;
    if (WithPassword && !kept.Url.empty()) {
        try {
            if (!FSecrets) FSecrets = CreateCredentialStore();
            if (std::optional<std::string> password = FSecrets->Read(CentralSecretName(kept.Url)))
                central.Password = std::move(*password);
            FCentralPassword = true;
        } catch (const std::exception& E) {
            FCentralNote = E.what();
        }
    }
    FCore->SetCentralSettings(central);
    WipeSecret(central.Password);
}

void TMainForm::ShowCentralControls() {
    const bool central = FCore->CentralShown();
    const bool between = central && SendMessageW(cmbRange, CB_GETCURSEL, 0, 0) ==
                                        static_cast<LRESULT>(TCentralSpan::csBetween);
    ShowWindow(cmbRange, central ? SW_SHOWNA : SW_HIDE);
    ShowWindow(dtpFrom, between ? SW_SHOWNA : SW_HIDE);
    ShowWindow(dtpTo, between ? SW_SHOWNA : SW_HIDE);
    ShowWindow(chkLive, central ? SW_SHOWNA : SW_HIDE);
    EnableWindow(chkLive, !between);
    LayoutControls();
    UpdateNewRows();
}

TCentralRange TMainForm::CentralRangeShown() const {
    TCentralRange range;
    const auto index = SendMessageW(cmbRange, CB_GETCURSEL, 0, 0);
    range.Span = index < 0 ? TCentralSpan::csLastHour : static_cast<TCentralSpan>(index);
    if (range.Span == TCentralSpan::csBetween) {
        // the pickers show local time; the range is in UTC seconds
        auto seconds = [](HWND Picker) -> std::int64_t {
            SYSTEMTIME local{}, utc{};
            SendMessageW(Picker, DTM_GETSYSTEMTIME, 0, reinterpret_cast<LPARAM>(&local));
            local.wSecond = 0;
            local.wMilliseconds = 0;
            FILETIME at{};
            if (!TzSpecificLocalTimeToSystemTime(nullptr, &local, &utc) ||
                !SystemTimeToFileTime(&utc, &at))
                return 0;
            ULARGE_INTEGER t{};
            t.LowPart = at.dwLowDateTime;
            t.HighPart = at.dwHighDateTime;
            return static_cast<std::int64_t>(t.QuadPart / 10000000ULL) - 11644473600LL;
        };
        range.From = seconds(dtpFrom);
        range.To = seconds(dtpTo);
    }
    return range;
}

void TMainForm::CentralRangeChange() {
    const TCentralRange range = CentralRangeShown();
    // rows of a closed span never grow: nothing to follow
    if (range.Span == TCentralSpan::csBetween &&
        SendMessageW(chkLive, BM_GETCHECK, 0, 0) == BST_CHECKED) {
        SendMessageW(chkLive, BM_SETCHECK, BST_UNCHECKED, 0);
        FCore->SetCentralLive(false);
    }
    ShowCentralControls();
    FCore->SetCentralRange(range);
}

void TMainForm::UpdateCounts() {
    const std::wstring text = Utf8ToWide(FCore->RowCountsText());
    FitStatusParts();
    SendMessageW(scStatusBar, SB_SETTEXTW, panelCounts, reinterpret_cast<LPARAM>(text.c_str()));
}

void TMainForm::UpdateNewRows() {
    // set only when it changes: the tick asks four times a second
    // the rows that came while scrolled up, and the lines an invalid range turned away
    std::wstring text = Utf8ToWide(FCore->NewRowsText());
    const std::wstring skipped = Utf8ToWide(FCore->SkippedLinesText());
    if (!skipped.empty()) text += (text.empty() ? L"" : L"    ") + skipped;
    if (FCore->CentralShown()) {
        const std::string status = FCore->CentralStatusText();
        std::wstring central = Utf8ToWide(status.empty() ? FCentralNote : status);
        if (FCore->CentralCut() && !FCore->CentralBusy()) central += L" (click for more)";
        if (!central.empty()) text += (text.empty() ? L"" : L"    ") + central;
    }
    if (text == FNewRows) return;
    FNewRows = std::move(text);
    SendMessageW(scStatusBar, SB_SETTEXTW, panelNewRows,
                 reinterpret_cast<LPARAM>(FNewRows.c_str()));
}

void TMainForm::cmbMinLevelChange() {
    const auto index = static_cast<int>(SendMessageW(cmbMinLevel, CB_GETCURSEL, 0, 0));
    EnableWindow(btnApply, FCore->SetMinLevel(index));
}

void TMainForm::cmbMaxLevelChange() {
    const auto index = static_cast<int>(SendMessageW(cmbMaxLevel, CB_GETCURSEL, 0, 0));
    EnableWindow(btnApply, FCore->SetMaxLevel(index));
}

// --- tray -------------------------------------------------------------------------------

void TMainForm::SetTrayIconVisible(bool Visible) {
    if (Visible == FTrayIconVisible || !FHandle) return;
    NOTIFYICONDATAW nid{};
    nid.cbSize = sizeof(nid);
    nid.hWnd = FHandle;
    nid.uID = TrayIconId;
    if (Visible) {
        nid.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
        nid.uCallbackMessage = WM_TRAYICON;
        nid.hIcon = FIconSmall;
        lstrcpynW(nid.szTip, ApplicationTitle, ARRAYSIZE(nid.szTip));
        FTrayIconVisible = Shell_NotifyIconW(NIM_ADD, &nid) != FALSE;
    } else {
        Shell_NotifyIconW(NIM_DELETE, &nid);
        FTrayIconVisible = false;
    }
}

void TMainForm::ApplicationEventsMinimize() {
    ShowWindow(FHandle, SW_HIDE);
    SetTrayIconVisible(true);
}

void TMainForm::TrayIconDblClick() {
    FRestoring = true;
    SetTrayIconVisible(false);
    ShowWindow(FHandle, SW_SHOW);
    ShowWindow(FHandle, SW_RESTORE);
    FRestoring = false;
    SetForegroundWindow(GetLastActivePopup(FHandle));
}

void TMainForm::RestoreMainWindow() {
    FRestoring = true;
    if (!IsWindowVisible(FHandle)) ShowWindow(FHandle, SW_SHOW);
    if (FTrayIconVisible) {
        SetTrayIconVisible(false);
        ShowWindow(FHandle, SW_SHOW);
        ShowWindow(FHandle, SW_RESTORE);
    }
    FRestoring = false;
    // the active form: a modal dialog over the window when one is open
    HWND active = GetLastActivePopup(FHandle);
    SetForegroundWindow(active);
    BringWindowToFront(active);
}

void TMainForm::ShowTrayMenu() {
    POINT pt;
    GetCursorPos(&pt);
    // the window must be foreground for the menu to close when the user clicks elsewhere
    SetForegroundWindow(FHandle);
    TrackPopupMenu(TrayPopUpMenu, TPM_RIGHTBUTTON | TPM_BOTTOMALIGN, pt.x, pt.y, 0, FHandle,
                   nullptr);
    PostMessageW(FHandle, WM_NULL, 0, 0);
}

// --- the list ---------------------------------------------------------------------------

LRESULT TMainForm::lvTesselGetDispInfo(NMLVDISPINFOW& Info) {
    LVITEMW& item = Info.item;
    if (!(item.mask & LVIF_TEXT) || !item.pszText || item.cchTextMax <= 0) return 0;
    const TMessageRows& rows = FCore->Rows();
    if (item.iItem < 0 || static_cast<std::size_t>(item.iItem) >= rows.Count() ||
        item.iSubItem < 0 || item.iSubItem >= ColumnCount) {
        item.pszText[0] = L'\0';
        return 0;
    }
    const std::string_view cell = rows.Cell(static_cast<std::size_t>(item.iItem), item.iSubItem);
    // convert into a reused buffer, then copy what fits
    const int size = static_cast<int>(cell.size());
    const int n = size ? MultiByteToWideChar(CP_UTF8, 0, cell.data(), size, nullptr, 0) : 0;
    FCell.resize(static_cast<std::size_t>(n));
    if (n) MultiByteToWideChar(CP_UTF8, 0, cell.data(), size, FCell.data(), n);
    const std::size_t copy = std::min<std::size_t>(FCell.size(), item.cchTextMax - 1);
    std::copy_n(FCell.data(), copy, item.pszText);
    item.pszText[copy] = L'\0';
    return 0;
}

LRESULT TMainForm::lvTesselCustomDraw(NMLVCUSTOMDRAW& Draw) {
    const auto row = static_cast<std::size_t>(Draw.nmcd.dwItemSpec);
    switch (Draw.nmcd.dwDrawStage) {
    case CDDS_PREPAINT:
        return CDRF_NOTIFYITEMDRAW;
    case CDDS_ITEMPREPAINT: {
        FRowTinted = false;
        FRowGrey = false;
        // Message cells are drawn here when they hold words of the search box
        const LRESULT more =
            FCore->Rows().Filter().Empty() ? CDRF_DODEFAULT : CDRF_NOTIFYSUBITEMDRAW;
        // A high-contrast theme draws with its own colours alone.
        if (HighContrastOn()) return more;
        // On a light list the tints are light colours under the list's text; on a dark one
        // they are mixed into the list's own background, so the text still reads.
        const COLORREF window = GetSysColor(COLOR_WINDOW);
        const COLORREF text = GetSysColor(COLOR_WINDOWTEXT);
        const bool light = IsLightColor(window);
        const bool second = row % 2 == 1;
        bool tinted = second;
        COLORREF back = light ? AlternateRowColor : BlendColor(window, text, 8);
        switch (FCore->Rows().Tint(row)) {
        case TRowTint::rtRed:
            tinted = true;
            back = light ? (second ? RowRedAlternate : RowRed)
                         : BlendColor(window, RGB(255, 0, 0), second ? 30 : 24);
            break;
        case TRowTint::rtAmber:
            tinted = true;
            back = light ? (second ? RowAmberAlternate : RowAmber)
                         : BlendColor(window, RGB(255, 170, 0), second ? 26 : 20);
            break;
        case TRowTint::rtGrey:
            FRowGrey = true;
            break;
        case TRowTint::rtNone:
            break;
        }
        if (!tinted) back = window;
        // the text colour set with the background, so the two always go together
        FRowTinted = tinted;
        FRowBack = back;
        FRowText = FRowGrey ? BlendColor(text, back, GreyTextPercent)
                   : tinted ? ReadableColor(text, back, 4.5)
                            : text;
        if (tinted) Draw.clrTextBk = back;
        if (tinted || FRowGrey) Draw.clrText = FRowText;
        return more;
    }
    case CDDS_ITEMPREPAINT | CDDS_SUBITEM:
        // each cell takes the row's colours again (a cell's colours would carry on to the next)
        if (FRowTinted) Draw.clrTextBk = FRowBack;
        if (FRowTinted || FRowGrey) Draw.clrText = FRowText;
        if (Draw.iSubItem == colMessage && DrawHighlightedCell(Draw)) return CDRF_SKIPDEFAULT;
        return CDRF_DODEFAULT;
    default:
        return CDRF_DODEFAULT;
    }
}

bool TMainForm::DrawHighlightedCell(const NMLVCUSTOMDRAW& Draw) {
    const auto row = static_cast<std::size_t>(Draw.nmcd.dwItemSpec);
    if (row >= FCore->Rows().Count()) return false;
    const std::string cell(FCore->Rows().Cell(row, colMessage));
    const auto ranges = FCore->HighlightRanges(row, colMessage);
    if (ranges.empty()) return false;
    RECT cellRect{};
    if (!ListView_GetSubItemRect(lvTessel, static_cast<int>(row), colMessage, LVIR_BOUNDS,
                                 &cellRect))
        return false;

    HDC dc = Draw.nmcd.hdc;
    const bool highContrast = HighContrastOn();
    const bool selected = (ListView_GetItemState(lvTessel, static_cast<int>(row), LVIS_SELECTED) &
                           LVIS_SELECTED) != 0;
    const bool focused = GetFocus() == lvTessel;
    COLORREF back = FRowTinted && !highContrast ? FRowBack : GetSysColor(COLOR_WINDOW);
    COLORREF text =
        (FRowTinted || FRowGrey) && !highContrast ? FRowText : GetSysColor(COLOR_WINDOWTEXT);
    if (selected) {
        back = GetSysColor(focused ? COLOR_HIGHLIGHT : COLOR_BTNFACE);
        text = GetSysColor(focused ? COLOR_HIGHLIGHTTEXT : COLOR_BTNTEXT);
    }
    // the words found: a marker colour under the text, readable on either theme
    COLORREF mark = IsLightColor(back) ? HighlightColor : BlendColor(back, HighlightColor, 55);
    COLORREF markText = ReadableColor(text, mark, 4.5);
    if (highContrast) { // the system's own pair for marked text
        mark = GetSysColor(selected ? COLOR_WINDOW : COLOR_HIGHLIGHT);
        markText = GetSysColor(selected ? COLOR_WINDOWTEXT : COLOR_HIGHLIGHTTEXT);
    }

    HBRUSH brush = CreateSolidBrush(back);
    FillRect(dc, &cellRect, brush);
    DeleteObject(brush);
    RECT clip = cellRect;
    clip.left += Scale(6, FDpi); // the list's own margin before a cell's text
    clip.right -= Scale(6, FDpi);
    if (clip.right <= clip.left) return true;
    HGDIOBJ oldFont =
        SelectObject(dc, reinterpret_cast<HFONT>(SendMessageW(lvTessel, WM_GETFONT, 0, 0)));
    TEXTMETRICW tm{};
    GetTextMetricsW(dc, &tm);
    const int y = cellRect.top + (cellRect.bottom - cellRect.top - tm.tmHeight) / 2;
    int x = clip.left;
    auto piece = [&](std::size_t From, std::size_t To, bool Marked) {
        if (From >= To || x >= clip.right) return;
        const std::wstring part = Utf8ToWide(std::string_view(cell).substr(From, To - From));
        SIZE size{};
        GetTextExtentPoint32W(dc, part.c_str(), static_cast<int>(part.size()), &size);
        RECT r{x, cellRect.top + 1, std::min<LONG>(x + size.cx, clip.right), cellRect.bottom - 1};
        SetTextColor(dc, Marked ? markText : text);
        SetBkColor(dc, Marked ? mark : back);
        ExtTextOutW(dc, x, y, ETO_CLIPPED | (Marked ? ETO_OPAQUE : 0), &r, part.c_str(),
                    static_cast<UINT>(part.size()), nullptr);
        x += size.cx;
    };
    std::size_t at = 0;
    for (const auto& [begin, end] : ranges) {
        piece(at, begin, false);
        piece(begin, end, true);
        at = end;
    }
    piece(at, cell.size(), false);
    SelectObject(dc, oldFont);
    return true;
}

// --- what the core asks of the window ---------------------------------------------------

TModalResult TMainForm::ShowMessage(std::string_view Text, TMsgDlgType Type,
                                    TMsgDlgButtons Buttons) {
    const std::wstring text = Utf8ToWide(Text);
    HWND owner = FHandle && IsWindowVisible(FHandle) ? GetLastActivePopup(FHandle) : nullptr;

    // The task dialog of comctl32 6 gives a dialog with only a Cancel button; where it is
    // missing, a message box with the nearest set of buttons serves.
    using TTaskDialogIndirect = HRESULT(WINAPI*)(const TASKDIALOGCONFIG*, int*, int*, BOOL*);
    static const auto taskDialogIndirect =
        reinterpret_cast<TTaskDialogIndirect>(reinterpret_cast<void*>(
            GetProcAddress(GetModuleHandleW(L"comctl32.dll"), "TaskDialogIndirect")));
    if (taskDialogIndirect) {
        TASKDIALOGCONFIG config{};
        config.cbSize = sizeof(config);
        config.hwndParent = owner;
        config.hInstance = FInstance;
        config.dwFlags = TDF_POSITION_RELATIVE_TO_WINDOW | TDF_SIZE_TO_CONTENT;
        config.pszWindowTitle = ApplicationTitle;
        config.pszContent = text.c_str();
        switch (Buttons) {
        case TMsgDlgButtons::mbOK:
            config.dwCommonButtons = TDCBF_OK_BUTTON;
            config.dwFlags |= TDF_ALLOW_DIALOG_CANCELLATION;
            break;
        case TMsgDlgButtons::mbCancel:
            config.dwCommonButtons = TDCBF_CANCEL_BUTTON;
            config.dwFlags |= TDF_ALLOW_DIALOG_CANCELLATION;
            break;
        case TMsgDlgButtons::mbYesNo:
            config.dwCommonButtons = TDCBF_YES_BUTTON | TDCBF_NO_BUTTON;
            config.nDefaultButton = IDNO;
            break;
        }
        switch (Type) {
        case TMsgDlgType::mtInformation:
            config.pszMainIcon = TD_INFORMATION_ICON;
            break;
        case TMsgDlgType::mtError:
            config.pszMainIcon = TD_ERROR_ICON;
            break;
        case TMsgDlgType::mtConfirmation:
            config.dwFlags |= TDF_USE_HICON_MAIN;
            config.hMainIcon = LoadIconW(nullptr, IDI_QUESTION);
            break;
        }
        int pressed = 0;
        if (SUCCEEDED(taskDialogIndirect(&config, &pressed, nullptr, nullptr)))
            return static_cast<TModalResult>(TaskDialogResult(Buttons, pressed));
    }

    UINT flags = MB_APPLMODAL;
    flags |= Type == TMsgDlgType::mtError         ? MB_ICONERROR
             : Type == TMsgDlgType::mtInformation ? MB_ICONINFORMATION
                                                  : MB_ICONQUESTION;
    flags |= Buttons == TMsgDlgButtons::mbYesNo ? MB_YESNO | MB_DEFBUTTON2 : MB_OK;
    const int pressed = MessageBoxW(owner, text.c_str(), ApplicationTitle, flags);
    if (Buttons == TMsgDlgButtons::mbCancel) return TModalResult::mrCancel;
    return static_cast<TModalResult>(TaskDialogResult(Buttons, pressed));
}

void TMainForm::ShowError(const char* What) {
    ShowMessage(What, TMsgDlgType::mtError, TMsgDlgButtons::mbOK);
}

void TMainForm::BeginBusy() {
    if (FBusy++ == 0) SetCursor(LoadCursorW(nullptr, IDC_WAIT));
}

void TMainForm::EndBusy() {
    if (FBusy > 0 && --FBusy == 0) {
        SetCursor(LoadCursorW(nullptr, IDC_ARROW));
    }
}

void TMainForm::BeginUpdate() {
    if (FUpdating++ == 0 && lvTessel) SendMessageW(lvTessel, WM_SETREDRAW, FALSE, 0);
}

void TMainForm::EndUpdate() {
    if (FUpdating > 0 && --FUpdating == 0 && lvTessel) {
        // While a large file comes in slices, the list is drawn four times a second rather
        // than after every slice: under Wine a drawing of the list costs as much as a slice.
        // It stays undrawn until then, and is drawn once the last slice is in.
        const DWORD now = GetTickCount();
        if (FCore && FCore->MoreToRead() && now - FLastListDraw < ListDrawInterval) return;
        FLastListDraw = now;
        SendMessageW(lvTessel, WM_SETREDRAW, TRUE, 0);
        if (FScrollToEnd) {
            FScrollToEnd = false;
            ScrollToEnd();
        }
        InvalidateRect(lvTessel, nullptr, FALSE);
    }
}

int TMainForm::SelectedIndex() {
    if (!lvTessel) return -1;
    // Looking for the first selected item can walk every row of an owner-data list (it
    // does under Wine: 26 ms at a million rows, twice a tick); the selected count and the
    // focused item answer at once, and the focused item is the selected one a click makes.
    if (ListView_GetSelectedCount(lvTessel) == 0) return -1;
    const int focused = ListView_GetNextItem(lvTessel, -1, LVNI_FOCUSED);
    if (focused >= 0 && (ListView_GetItemState(lvTessel, focused, LVIS_SELECTED) & LVIS_SELECTED))
        return focused;
    return static_cast<int>(ListView_GetNextItem(lvTessel, -1, LVNI_SELECTED));
}

void TMainForm::SetSelectedIndex(int Index) {
    if (!lvTessel) return;
    if (Index == SelectedIndex()) return;
    ListView_SetItemState(lvTessel, -1, 0, LVIS_SELECTED | LVIS_FOCUSED);
    if (Index >= 0 && static_cast<std::size_t>(Index) < FCore->Rows().Count())
        ListView_SetItemState(lvTessel, Index, LVIS_SELECTED | LVIS_FOCUSED,
                              LVIS_SELECTED | LVIS_FOCUSED);
}

void TMainForm::RowsChanged() {
    if (!lvTessel) return;
    UpdateCounts();
    // New rows come a slice a tick while a file loads: the bars are drawn anew at most every
    // TimelineInterval.
    if (!FTimelinePending) {
        FTimelinePending = true;
        SetTimer(FHandle, tmrTimeline, TimelineInterval, nullptr);
    }
    const auto count = static_cast<WPARAM>(FCore->Rows().Count());
    SendMessageW(lvTessel, LVM_SETITEMCOUNT, count, LVSICF_NOSCROLL);
    if (FUpdating == 0) InvalidateRect(lvTessel, nullptr, FALSE);
    UpdateNewRows();
    UpdateSortArrow();
}

void TMainForm::StatusChanged() {
    if (!scStatusBar) return;
    const TServerStatus status = FCore ? FCore->ServerStatus() : tssInit;
    // the panel's data is the status itself; other programs can read it with SB_GETTEXT
    SendMessageW(scStatusBar, SB_SETTEXTW, panelStatus | SBT_OWNERDRAW,
                 static_cast<LPARAM>(status));
    if (FCore) {
        if (!FForward) FForward = std::make_unique<TForwardStatus>(FCore->StoreFolder());
        if (FForward->Refresh(SystemClock().UnixSeconds())) {
            FForwardView = FForward->View();
            FitStatusParts();
        }
    }
    if (FCore) UpdateNewRows();
    InvalidateRect(scStatusBar, nullptr, FALSE);
    UpdateWindow(scStatusBar);
}

void TMainForm::ShowRow(int Index) {
    if (!lvTessel) return;
    KeepInView(Index, FShowRowOffset);
}

void TMainForm::DayChanged() {
    ShowCentralControls();
    // the core went back to today by itself (the day's file was deleted): the box says so
    ListView_SetItemState(lvTessel, -1, 0, LVIS_SELECTED | LVIS_FOCUSED);
    cmbDayFill();
}

void TMainForm::lvTesselScrolled() {
    FCore->ListScrolled(LastRowVisible());
    UpdateNewRows();
}

bool TMainForm::LastRowVisible() {
    if (!lvTessel) return true;
    // the list's own count: rows the core just added are not in it yet
    const int count = ListView_GetItemCount(lvTessel);
    return count == 0 ||
           ListView_GetTopIndex(lvTessel) + ListView_GetCountPerPage(lvTessel) >= count;
}

void TMainForm::ScrollToEnd() {
    if (!lvTessel) return;
    // A list that does not draw may not know its new range yet: scroll once it draws again.
    if (FUpdating > 0) {
        FScrollToEnd = true;
        return;
    }
    const int count = ListView_GetItemCount(lvTessel);
    if (count > 0) ListView_EnsureVisible(lvTessel, count - 1, FALSE);
}

} // namespace tessel::win32
