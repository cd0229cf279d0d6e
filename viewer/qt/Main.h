// Unit Main: TMainForm, the viewer's main window for Linux. It draws what the viewer core
// holds and forwards its events to the core; the core does the reading, filtering, sorting,
// exporting and deleting.
#pragma once

#include "ViewerCore.h"

#include <QMainWindow>
#include <QString>

#include <memory>

class QAction;
class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QMenu;
class QPushButton;
class QSystemTrayIcon;
class QTableView;
class QTimer;

namespace tessel::qt {

class TDialogs;
class TRowsModel;

struct TMainFormOptions {
    TViewerCoreOptions Core;     // store folder, clock and service query of the core
    TDialogs* Dialogs = nullptr; // nullptr: the standard dialogs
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
    QLabel* CountsPanel() const noexcept { return FCountsPanel; }
    QLineEdit* SearchBox() const noexcept { return edtSearch; }
    QSystemTrayIcon* Tray() const noexcept { return TrayIcon; }
    bool TimerActive() const;

public slots:
    // Restores the window from the tray or from a minimised state and brings it to the
    // front (tray menu "Open" and the restore request).
    void RestoreMainWindow();
    // The menu commands.
    void mnExitClick();
    void mnExportLogClick();
    void mnDeleteLogsClick();
    void mnAboutClick();

signals:
    void Closed();

protected:
    void changeEvent(QEvent* Event) override;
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

    void CreateMenus();
    void CreateTray();
    void tmrFetchLogTimer();
    void lvTesselColumnClick(int Column);
    void edtSearchChange(const QString& Text);
    void UpdateCounts();
    void ApplicationEventsMinimize();
    void TrayIconDblClick();
    bool BringWindowToFront();
    // The default error report for errors that escape a handler.
    void ReportError(const char* What);
    template <class F> void Guarded(F&& Handler);

    TDialogs* FDialogs;
    std::unique_ptr<TViewerCore> FCore;
    TRowsModel* FModel = nullptr;
    QTableView* lvTessel = nullptr;
    QGroupBox* grpFilter = nullptr;
    QComboBox* cmbMinLevel = nullptr;
    QComboBox* cmbMaxLevel = nullptr;
    QPushButton* btnApply = nullptr;
    QLabel* FStatusPanel = nullptr;
    QLabel* FCountsPanel = nullptr;
    QLineEdit* edtSearch = nullptr;
    QTimer* tmrFetchLog = nullptr;
    QSystemTrayIcon* TrayIcon = nullptr;
    QMenu* TrayPopUpMenu = nullptr;
    int FUpdateDepth = 0;
    bool FRowsDirty = false;
    bool FRowsReplaced = false; // the shown rows were chosen anew, not appended or sorted
    int FBusyDepth = 0;
};

} // namespace tessel::qt
