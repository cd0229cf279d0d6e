// Unit Main: TMainForm, the viewer's main window for Linux. It draws what the viewer core
// holds and forwards its events to the core; the core does the reading, filtering, sorting,
// exporting and deleting.
#pragma once

#include "CentralSettings.h"
#include "ForwardStatus.h"
#include "SecretStore.h"
#include "ViewerCore.h"

#include <QMainWindow>
#include <QString>

#include <memory>

class QAction;
class QCheckBox;
class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QMenu;
class QPushButton;
class QSettings;
class QSystemTrayIcon;
class QTableView;
class QTimer;

namespace tessel::qt {

class TCentralBar;
class TDetailsForm;
class TDialogs;
class TRowsModel;
class TTimelineView;

struct TMainFormOptions {
    TViewerCoreOptions Core;     // store folder, clock and service query of the core
    TDialogs* Dialogs = nullptr; // nullptr: the standard dialogs
    // Where column widths and order and the window's place are remembered (an INI file);
    // empty: the user's settings of the program.
    QString SettingsFile;
    // Where the central store's password is kept; nullptr: the desktop's secret service.
    ISecretStore* Secrets = nullptr;
};

class TMainForm : public QMainWindow, private IViewerUi {
    Q_OBJECT
public:
    explicit TMainForm(TMainFormOptions Options = {}, QWidget* Parent = nullptr);
    ~TMainForm() override;

    // The tick interval of tmrFetchLog.
    static constexpr int FetchInterval = 250;

    TViewerCore& Core() noexcept { return *FCore; }
    QTableView* List() const noexcept { return lvTessel; }
    QComboBox* MinLevelBox() const noexcept { return cmbMinLevel; }
    QComboBox* MaxLevelBox() const noexcept { return cmbMaxLevel; }
    QPushButton* ApplyButton() const noexcept { return btnApply; }
    QLabel* StatusPanel() const noexcept { return FStatusPanel; }
    QLabel* ForwardPanel() const noexcept { return FForwardPanel; }
    QLabel* CountsPanel() const noexcept { return FCountsPanel; }
    QLineEdit* SearchBox() const noexcept { return edtSearch; }
    QComboBox* DayBox() const noexcept { return cmbDay; }
    // The central store's time range and live switch (shown with the central store only),
    // and its status panel (asking, the row limit reached, errors).
    TCentralBar* CentralBar() const noexcept { return FCentralBar; }
    QLabel* CentralPanel() const noexcept { return FCentralPanel; }
    QCheckBox* HighlightBox() const noexcept { return chkHighlight; }
    TTimelineView* Timeline() const noexcept { return FTimeline; }
    // The quick filter waits this long after the last key before it runs.
    static constexpr int SearchPause = 150;
    // The timeline follows changed rows after this pause (ms), once however many changes.
    static constexpr int TimelineInterval = 100;
    QLabel* NewRowsPanel() const noexcept { return FNewRowsPanel; }
    QLabel* SkippedPanel() const noexcept { return FSkippedPanel; }
    TDetailsForm* DetailsView() const noexcept { return FDetails; }
    QSystemTrayIcon* Tray() const noexcept { return TrayIcon; }
    bool TimerActive() const;
    // The header's context menu: a checkable item per column, made afresh when asked.
    QMenu* ColumnsMenu();

public slots:
    // Restores the window from the tray or from a minimised state and brings it to the
    // front (tray menu "Open" and the restore request).
    void RestoreMainWindow();
    // The menu commands.
    void mnExitClick();
    void mnExportLogClick();
    void mnDeleteLogsClick();
    void mnAboutClick();
    // The central store's settings dialog; true when OK took new settings.
    bool mnCentralSettingsClick();
    // Opens the details view of a shown row; copies the selected rows to the clipboard.
    void ShowDetails(int Row);
    void CopySelectedRows();
    // Fills the day selector from the files there are now.
    void FillDayBox();
    // F3 / Shift+F3, F8 / Shift+F8, Ctrl+G.
    void FindNextMatch(bool Backward);
    void FindNextError(bool Backward);
    void GoToTime();

signals:
    void Closed();

protected:
    void changeEvent(QEvent* Event) override;
    bool eventFilter(QObject* Watched, QEvent* Event) override;
    void closeEvent(QCloseEvent* Event) override;

private:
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
    // The user scrolled the list: the core learns whether it now shows its end.
    void UserScrolled();

    void CreateMenus();
    void CreateTray();
    void tmrFetchLogTimer();
    void lvTesselColumnClick(int Column);
    void edtSearchChange(const QString& Text);
    // Runs the quick filter now if a pause in typing is still awaited.
    void FlushSearch();
    void UpdateCounts();
    // The forwarder's line beside the state (read at most once a second).
    void UpdateForwarding();
    void UpdateSortIndicator();
    void cmbDayChange(int Index);
    // Gives the core the central store's settings as kept; with the password from the secret
    // store when asked for (a store that cannot be read is said in the central panel).
    void UseCentralSettings(bool WithPassword);
    void UpdateCentral();
    std::unique_ptr<QSettings> OpenSettings() const;
    void RestoreLayout();
    void SaveLayout();
    void ApplicationEventsMinimize();
    void TrayIconDblClick();
    bool BringWindowToFront();
    // The default error report for errors that escape a handler.
    void ReportError(const char* What);
    template <class F> void Guarded(F&& Handler);

    TDialogs* FDialogs;
    std::unique_ptr<ISecretStore> FOwnSecrets;
    ISecretStore* FSecrets;
    std::unique_ptr<TViewerCore> FCore;
    TRowsModel* FModel = nullptr;
    QTableView* lvTessel = nullptr;
    TTimelineView* FTimeline = nullptr; // above the list
    QTimer* tmrTimeline = nullptr;      // the timeline's next drawing, when rows changed
    QGroupBox* grpFilter = nullptr;
    QComboBox* cmbMinLevel = nullptr;
    QComboBox* cmbMaxLevel = nullptr;
    QPushButton* btnApply = nullptr;
    QLabel* FStatusPanel = nullptr;
    QLabel* FForwardPanel = nullptr; // beside the state: the forwarder's line, when it runs
    std::unique_ptr<TForwardStatus> FForward;
    QLabel* FCountsPanel = nullptr;
    QLineEdit* edtSearch = nullptr;
    QComboBox* cmbDay = nullptr;
    QCheckBox* chkHighlight = nullptr;
    QMenu* FColumnsMenu = nullptr;
    QTimer* tmrSearch = nullptr;
    // Shortcuts of the window's commands: the search box lets them through.
    QList<QKeySequence> FCommandKeys;
    QLabel* FNewRowsPanel = nullptr;
    QLabel* FSkippedPanel = nullptr;
    QLabel* FCentralPanel = nullptr;
    TCentralBar* FCentralBar = nullptr;
    std::string FCentralNote;      // why no password could be had, else ""
    bool FCentralPassword = false; // the core has the password kept (or there is none)
    TDetailsForm* FDetails = nullptr;
    int FDetailsRow = -1; // the row the details view shows
    QString FSettingsFile;
    bool FScrollPending = false; // ScrollToEnd came while the list was not drawn
    QTimer* tmrFetchLog = nullptr;
    QSystemTrayIcon* TrayIcon = nullptr;
    QMenu* TrayPopUpMenu = nullptr;
    int FUpdateDepth = 0;
    bool FRowsDirty = false;
    bool FRowsReplaced = false; // the shown rows were chosen anew, not appended or sorted
    int FBusyDepth = 0;
};

} // namespace tessel::qt
