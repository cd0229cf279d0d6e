// Unit Main: the viewer's main window TMainForm. It draws what the viewer core holds and
// forwards its events to the core; the core calls back through IViewerUi for dialogs, the
// busy cursor and list updates.
//
// Text: the core's texts are UTF-8; they become UTF-16 only where a Win32 call takes them.
#pragma once

#include "ForwardStatus.h"
#include "SecretStore.h"
#include "Settings.h"
#include "TimelineControl.h"
#include "ViewerCore.h"

#include <windows.h>

#include <commctrl.h>

#include <array>
#include <memory>
#include <string>

namespace tessel::win32 {

// Window message that restores the main window and brings it to the front, from any process.
inline constexpr UINT WM_TESSEL_RESTORE = WM_USER + 1;

inline constexpr wchar_t MainWindowClass[] = L"TMainForm";
inline constexpr wchar_t ApplicationTitle[] = L"Corvane Tessel Viewer";

// Child control identifiers (other programs find the parts of the window by them). The
// filter controls are children of the panel idFilterGroup.
enum : int {
    idListView = 1001,
    idFilterGroup = 1002,
    idMinLevelLabel = 1003,
    idMinLevel = 1004,
    idMaxLevelLabel = 1005,
    idMaxLevel = 1006,
    idApply = 1007,
    idStatusBar = 1008,
    idFilterFrame = 1009,   // the frame inside the filter panel idFilterGroup
    idSearch = 1010,        // the quick filter's edit box above the list
    idDaySelector = 1011,   // the day whose file is shown, beside the search box
    idHighlightOnly = 1012, // highlight, don't filter
    idTimeline = 1013,      // the timeline above the list (TimelineControl.h)
    // The central store's time range, its from-to (date and time pickers) and the live
    // switch, beside the day selector while the central store is shown.
    idCentralRange = 1014,
    idCentralFrom = 1015,
    idCentralTo = 1016,
    idCentralLive = 1017,
};

// Posted by the central store's thread when an answer waits: the window ticks at once.
inline constexpr UINT WM_TESSEL_CENTRAL = WM_APP + 2;

// Status bar panels: the collector's state (owner-drawn), the row counts, the rows that
// arrived while the list was scrolled up (a click on it follows the end again); while the
// central store is shown, the last panel says what it is doing instead (a click there asks for
// more rows when the row limit cut the answer).
enum : int { panelStatus = 0, panelCounts = 1, panelNewRows = 2 };

class TMainForm final : private IViewerUi {
public:
    TMainForm();
    ~TMainForm() override;
    TMainForm(const TMainForm&) = delete;
    TMainForm& operator=(const TMainForm&) = delete;

    // Creates and shows the window (FormCreate starts the timer). False when it fails.
    bool Create(HINSTANCE Instance, int CmdShow);
    HWND Handle() const noexcept { return FHandle; }

    // Keyboard handling of the message loop: the window's shortcuts (wherever the focus is
    // in it, the search box included), tab between the controls, End in the list to follow
    // its end.
    bool PreTranslateMessage(MSG& Msg);

private:
    static LRESULT CALLBACK WndProc(HWND Window, UINT Msg, WPARAM WParam, LPARAM LParam);
    static LRESULT CALLBACK ListViewProc(HWND Window, UINT Msg, WPARAM WParam, LPARAM LParam,
                                         UINT_PTR Id, DWORD_PTR Data);
    static LRESULT CALLBACK SearchEditProc(HWND Window, UINT Msg, WPARAM WParam, LPARAM LParam,
                                           UINT_PTR Id, DWORD_PTR Data);
    LRESULT HandleMessage(UINT Msg, WPARAM WParam, LPARAM LParam);

    void FormCreate();
    void CreateMenus();
    void CreateControls();
    void ApplyDpi(UINT Dpi);
    void LayoutControls();
    void FitColumns();
    void FillMessageColumn();
    int ColumnsWidth() const;
    void ShowColumnMenu(POINT At);
    void SetColumnHidden(int Column, bool Hidden);
    void FitStatusParts();
    void UpdateSortArrow();
    void SaveSettings();

    // events
    void tmrFetchLogTimer();
    void scStatusBarDrawPanel(const DRAWITEMSTRUCT& Item);
    void mnExitClick();
    void mnExportLogClick();
    void mnDeleteLogsClick();
    void mnAboutClick();
    void mnGoToTimeClick();
    void mnCentralSettingsClick();
    void pmOpenClick() { RestoreMainWindow(); }
    void TrayIconDblClick();
    void ApplicationEventsMinimize();
    void RestoreMainWindow();
    void lvTesselColumnClick(int Column);
    void lvTesselItemActivate(int Row);
    std::wstring DetailsText(int Row);
    void CopySelectedRows();
    void btnApplyClick();
    void cmbMinLevelChange();
    void cmbMaxLevelChange();
    void edtSearchChange();
    void edtSearchKeyDown(WPARAM Key);
    void ApplySearch();
    // Scrolls Row to Offset rows below the top of the list (-1: anywhere in view).
    void KeepInView(int Row, int Offset);
    void cmbDayFill();
    void cmbDayChange();
    // Gives the core the central store's settings as kept, with the password from the
    // Credential Manager when asked for.
    void UseCentralSettings(bool WithPassword);
    void ShowCentralControls();
    void CentralRangeChange();
    TCentralRange CentralRangeShown() const;
    void UpdateCounts();
    void UpdateNewRows();
    void lvTesselScrolled();
    LRESULT lvTesselGetDispInfo(NMLVDISPINFOW& Info);
    LRESULT lvTesselCustomDraw(NMLVCUSTOMDRAW& Draw);
    bool DrawHighlightedCell(const NMLVCUSTOMDRAW& Draw);
    void ShowTrayMenu();
    void DrawMenuGlyph(const DRAWITEMSTRUCT& Item);

    void SetTrayIconVisible(bool Visible);
    void ShowError(const char* What);

    // IViewerUi
    TModalResult ShowMessage(std::string_view Text, TMsgDlgType Type,
                             TMsgDlgButtons Buttons) override;
    void BeginBusy() override;
    void EndBusy() override;
    void BeginUpdate() override;
    void EndUpdate() override;
    int SelectedIndex() override;
    void SetSelectedIndex(int Index) override;
    void RowsChanged() override;
    void StatusChanged() override;
    bool LastRowVisible() override;
    void ScrollToEnd() override;
    void ShowRow(int Index) override;
    void DayChanged() override;
    void DetailsChanged() override;

    HINSTANCE FInstance = nullptr;
    HWND FHandle = nullptr;
    HWND lvTessel = nullptr;
    HWND edtSearch = nullptr;
    HWND chkHighlight = nullptr;
    HWND cmbDay = nullptr;
    TTimelineControl FTimeline;    // above the list
    bool FTimelinePending = false; // its timer runs: it is drawn anew when it fires
    HWND cmbRange = nullptr;
    HWND dtpFrom = nullptr;
    HWND dtpTo = nullptr;
    HWND chkLive = nullptr;
    std::string FCentralNote;      // why the password could not be had, else ""
    bool FCentralPassword = false; // the core has the password kept (or there is none)
    int FDetailsRow = -1;          // the row the details view shows
    HWND grpFilter = nullptr;      // panel holding the frame and the filter controls
    HWND FFilterFrame = nullptr;
    HWND Label2 = nullptr;
    HWND cmbMinLevel = nullptr;
    HWND Label3 = nullptr;
    HWND cmbMaxLevel = nullptr;
    HWND btnApply = nullptr;
    HWND scStatusBar = nullptr;
    HMENU mnMain = nullptr;
    HMENU TrayPopUpMenu = nullptr;
    HACCEL FAccelerators = nullptr;
    HICON FIconLarge = nullptr;
    HICON FIconSmall = nullptr;
    HFONT FFont = nullptr;
    HBITMAP FMenuBitmaps[5] = {};
    HICON FMenuIcons[5] = {};
    int FMenuIconSize = 16;
    UINT FDpi = 96;
    UINT FTaskbarCreated = 0;
    bool FTimerEnabled = false;
    bool FTrayIconVisible = false;
    bool FRestoring = false; // a restore in progress: its size changes are not a minimise
    int FBusy = 0;
    int FUpdating = 0;
    bool FScrollToEnd = false;                     // asked while the list did not draw
    static constexpr DWORD ListDrawInterval = 250; // ms, while a file is read in slices
    DWORD FLastListDraw = 0;
    std::wstring FCell;    // the text handed to the list view for one cell
    std::wstring FNewRows; // the text of panelNewRows
    // The forwarder's line, drawn in panelStatus after the state (read at most once a second).
    std::unique_ptr<TForwardStatus> FForward;
    TForwardView FForwardView;
    TViewerSettings FSettings;   // as read at start
    bool FSizingColumns = false; // the window sets widths: no header change is the user's
    std::array<bool, ColumnCount> FHidden{}; // columns hidden from the header's menu
    TColumnValues FShownWidths{};            // a hidden column's width when shown again
    int FCountsWidth = 0;                    // of the row counts' panel
    bool FSearchPending = false;             // typed, not yet applied
    std::wstring FGoToText;                  // the last time gone to
    int FHighlightWidth = 0;                 // of the check box's caption
    bool FRowTinted = false;                 // the colours of the row being drawn
    bool FRowGrey = false;
    COLORREF FRowBack = 0, FRowText = 0;
    int FShowRowOffset = -1; // where ShowRow puts a row below the top (-1: anywhere in view)
    int FArrowColumn = -1;   // the header's sort arrow as shown, and its direction
    int FArrowTag = 0;

    std::unique_ptr<ISecretStore> FSecrets; // the Credential Manager, made when first needed
    std::unique_ptr<TViewerCore> FCore;
};

} // namespace tessel::win32
