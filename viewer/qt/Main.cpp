#include "Main.h"

#include "About.h"
#include "CentralBar.h"
#include "CentralDialog.h"
#include "DateFormat.h"
#include "Details.h"
#include "Dialogs.h"
#include "HighlightDelegate.h"
#include "KeychainStore.h"
#include "RowsModel.h"
#include "TesselData.h"
#include "TesselIcon.h"
#include "TimelineView.h"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QCloseEvent>
#include <QComboBox>
#include <QFile>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QSettings>
#include <QShortcut>
#include <QStatusBar>
#include <QStyle>
#include <QSystemTrayIcon>
#include <QTableView>
#include <QTimer>
#include <QVBoxLayout>
#include <QWheelEvent>

#include <algorithm>
#include <array>
#include <exception>
#include <functional>

namespace tessel::qt {

namespace {

QString FromUtf8(std::string_view Text) {
    return QString::fromUtf8(Text.data(), static_cast<qsizetype>(Text.size()));
}

QIcon ThemedIcon(const char* Name, QStyle::StandardPixmap Fallback, const QStyle* Style) {
    return QIcon::fromTheme(QLatin1String(Name), Style->standardIcon(Fallback));
}

// A combo box that asks for its items each time its list opens. A day is chosen in the open
// list only: the wheel passing over the box, or Up, Down, Home, End and letters while it has
// the focus, would switch the whole list to another day by accident.
class TDayBox final : public QComboBox {
public:
    TDayBox(QWidget* Parent, std::function<void()> OnOpen)
        : QComboBox(Parent), FOnOpen(std::move(OnOpen)) {}
    void showPopup() override {
        FOnOpen();
        QComboBox::showPopup();
    }

protected:
    void wheelEvent(QWheelEvent* Event) override { Event->ignore(); }
    void keyPressEvent(QKeyEvent* Event) override {
        const int key = Event->key();
        const bool alt = Event->modifiers() & Qt::AltModifier;
        if (key == Qt::Key_F4 || key == Qt::Key_Space || key == Qt::Key_Return ||
            key == Qt::Key_Enter || (alt && (key == Qt::Key_Down || key == Qt::Key_Up))) {
            showPopup();
            return;
        }
        Event->ignore();
    }

private:
    std::function<void()> FOnOpen;
};

} // namespace

TMainForm::TMainForm(TMainFormOptions Options, QWidget* Parent)
    : QMainWindow(Parent), FDialogs(Options.Dialogs ? Options.Dialogs : &StandardDialogs()),
      FOwnSecrets(Options.Secrets ? nullptr : std::make_unique<TKeychainStore>()),
      FSecrets(Options.Secrets ? Options.Secrets : FOwnSecrets.get()),
      FSettingsFile(Options.SettingsFile) {
    setWindowTitle(QStringLiteral("Corvane Tessel Viewer"));
    setWindowIcon(TesselIcon());
    FCore = std::make_unique<TViewerCore>(static_cast<IViewerUi&>(*this), std::move(Options.Core));
    // The central store answers on a thread of its own: the window's thread takes the answer
    // at a tick made at once.
    FCore->SetCentralWake([this] {
        QMetaObject::invokeMethod(
            this,
            [this] {
                if (tmrFetchLog) tmrFetchLogTimer();
            },
            Qt::QueuedConnection);
    });
    // The URL is enough for the day selector's entry; the password is read when it is chosen.
    UseCentralSettings(false);

    // The list: a virtual table over the core's rows.
    FModel = new TRowsModel(FCore->Rows(), this);
    lvTessel = new QTableView(this);
    lvTessel->setModel(FModel);
    lvTessel->setItemDelegate(new THighlightDelegate(*FCore, lvTessel));
    lvTessel->setSelectionBehavior(QAbstractItemView::SelectRows);
    lvTessel->setSelectionMode(QAbstractItemView::ExtendedSelection);
    lvTessel->setEditTriggers(QAbstractItemView::NoEditTriggers);
    lvTessel->setAlternatingRowColors(true);
    lvTessel->setShowGrid(false);
    lvTessel->setWordWrap(false);
    lvTessel->setTextElideMode(Qt::ElideRight);
    lvTessel->setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
    QHeaderView* rowsHeader = lvTessel->verticalHeader();
    rowsHeader->hide();
    rowsHeader->setSectionResizeMode(QHeaderView::Fixed);
    rowsHeader->setDefaultSectionSize(fontMetrics().height() + 6);
    QHeaderView* header = lvTessel->horizontalHeader();
    header->setSectionsClickable(true);
    header->setHighlightSections(false);
    header->setStretchLastSection(false);
    header->setSectionsMovable(true);
    header->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    for (int c = 0; c < ColumnCount; ++c)
        lvTessel->setColumnWidth(c, Columns[static_cast<std::size_t>(c)].Width);
    // The locale's date and time, and the longest severity and facility names, can be wider
    // than the columns' starting widths in the desktop's font; a cut-off time or severity
    // helps nobody, so those columns grow to fit.
    const QFontMetrics metrics = lvTessel->fontMetrics();
    auto fit = [&](int Column, const auto& Texts) {
        int width = Columns[static_cast<std::size_t>(Column)].Width;
        for (std::string_view text : Texts)
            width = std::max(width, metrics.horizontalAdvance(FromUtf8(text)) + 16);
        lvTessel->setColumnWidth(Column, width);
    };
    std::string sample;
    if (AppendDateTimeText(sample, TLocalDateTime{2024, 12, 28, 23, 58, 58, 0}))
        fit(colTime, std::array<std::string_view, 1>{sample});
    fit(colSeverity, SeverityNames);
    fit(colFacility, FacilityNames);
    // The message takes whatever width the window has to spare.
    header->setSectionResizeMode(colMessage, QHeaderView::Stretch);
    connect(header, &QHeaderView::sectionClicked, this,
            [this](int Column) { lvTesselColumnClick(Column); });
    // The header's context menu hides and shows columns (kept with the column widths).
    header->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(header, &QWidget::customContextMenuRequested, this, [this](const QPoint& At) {
        ColumnsMenu()->popup(lvTessel->horizontalHeader()->mapToGlobal(At));
    });
    // Following stops and starts again only by the user's scrolling: the scroll bar, the
    // wheel, the keys that move through the list. A resize or a click on a row is none.
    QScrollBar* rowsBar = lvTessel->verticalScrollBar();
    connect(rowsBar, &QAbstractSlider::actionTriggered, this, [this] { UserScrolled(); });
    connect(rowsBar, &QAbstractSlider::sliderReleased, this, [this] { UserScrolled(); });
    lvTessel->viewport()->installEventFilter(this);
    lvTessel->installEventFilter(this);
    // A resize (or rows coming) moves the end out of view: a following list keeps it shown.
    connect(rowsBar, &QAbstractSlider::rangeChanged, this, [this] {
        if (FCore->Following() && FUpdateDepth == 0 && !LastRowVisible())
            lvTessel->scrollToBottom();
    });
    // A message whole: double-click or Enter; Ctrl+C copies the selected rows.
    connect(lvTessel, &QAbstractItemView::activated, this,
            [this](const QModelIndex& Index) { ShowDetails(Index.row()); });
    // End in a table moves along the row; here it goes to the newest rows and follows them.
    auto* end = new QShortcut(QKeySequence(Qt::Key_End), lvTessel);
    end->setContext(Qt::WidgetShortcut);
    connect(end, &QShortcut::activated, this, [this] { Guarded([&] { FCore->FollowEnd(); }); });
    auto* copy = new QShortcut(QKeySequence::Copy, lvTessel);
    copy->setContext(Qt::WidgetShortcut);
    connect(copy, &QShortcut::activated, this, &TMainForm::CopySelectedRows);

    // The severity filter.
    grpFilter = new QGroupBox(QStringLiteral("Filter"), this);
    cmbMinLevel = new QComboBox(grpFilter);
    cmbMaxLevel = new QComboBox(grpFilter);
    for (std::string_view item : SeverityLevelItems) {
        cmbMinLevel->addItem(FromUtf8(item));
        cmbMaxLevel->addItem(FromUtf8(item));
    }
    cmbMinLevel->setCurrentIndex(FCore->MinLevel());
    cmbMaxLevel->setCurrentIndex(FCore->MaxLevel());
    auto* label2 = new QLabel(QStringLiteral("From severity"), grpFilter);
    label2->setBuddy(cmbMinLevel);
    auto* label3 = new QLabel(QStringLiteral("To severity"), grpFilter);
    label3->setBuddy(cmbMaxLevel);
    btnApply = new QPushButton(QStringLiteral("Apply"), grpFilter);
    btnApply->setEnabled(FCore->ApplyEnabled());
    auto* filterLayout = new QHBoxLayout(grpFilter);
    filterLayout->addWidget(label2);
    filterLayout->addWidget(cmbMinLevel);
    filterLayout->addSpacing(16);
    filterLayout->addWidget(label3);
    filterLayout->addWidget(cmbMaxLevel);
    filterLayout->addSpacing(16);
    filterLayout->addWidget(btnApply);
    filterLayout->addStretch(1);
    connect(cmbMinLevel, &QComboBox::currentIndexChanged, this, [this](int Index) {
        Guarded([&] { btnApply->setEnabled(FCore->SetMinLevel(Index)); });
    });
    connect(cmbMaxLevel, &QComboBox::currentIndexChanged, this, [this](int Index) {
        Guarded([&] { btnApply->setEnabled(FCore->SetMaxLevel(Index)); });
    });
    connect(btnApply, &QPushButton::clicked, this,
            [this] { Guarded([&] { FCore->ApplyRange(); }); });

    // The quick filter: narrows the rows held as the user types (Ctrl+F to reach it, Esc
    // to empty it).
    edtSearch = new QLineEdit(this);
    edtSearch->setPlaceholderText(
        QStringLiteral("Search (Ctrl+F): words; -word excludes; host: app: facility: msgid:"));
    edtSearch->setClearButtonEnabled(true);
    // The filter runs after a short pause in typing, not at every key of a long word.
    tmrSearch = new QTimer(this);
    tmrSearch->setSingleShot(true);
    tmrSearch->setInterval(SearchPause);
    connect(tmrSearch, &QTimer::timeout, this, [this] { edtSearchChange(edtSearch->text()); });
    connect(edtSearch, &QLineEdit::textChanged, this, [this] { tmrSearch->start(); });
    // Enter: the next row that matches (the list stays as it is).
    connect(edtSearch, &QLineEdit::returnPressed, this, [this] { FindNextMatch(false); });
    edtSearch->installEventFilter(this);
    chkHighlight = new QCheckBox(QStringLiteral("Hi&ghlight only"), this);
    chkHighlight->setToolTip(QStringLiteral(
        "Keep every row shown and highlight the matches; F3 and Shift+F3 go to the next and "
        "previous one"));
    connect(chkHighlight, &QCheckBox::toggled, this, [this](bool On) {
        FlushSearch();
        FRowsReplaced = true;
        Guarded([&] { FCore->HighlightOnlyChange(On); });
        if (FRowsReplaced) RowsChanged();
    });
    auto* find = new QShortcut(QKeySequence::Find, this);
    connect(find, &QShortcut::activated, this, [this] {
        edtSearch->setFocus(Qt::ShortcutFocusReason);
        edtSearch->selectAll();
    });
    auto* clear = new QShortcut(QKeySequence(Qt::Key_Escape), edtSearch);
    clear->setContext(Qt::WidgetShortcut);
    connect(clear, &QShortcut::activated, this, [this] {
        edtSearch->clear();
        FlushSearch();
    });

    // The day selector: today's file, followed, or another day of the week, read once.
    cmbDay = new TDayBox(this, [this] { FillDayBox(); });
    cmbDay->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    cmbDay->setToolTip(QStringLiteral("The day whose messages are shown"));
    connect(cmbDay, &QComboBox::activated, this, &TMainForm::cmbDayChange);
    FillDayBox();
    // Beside it, the central store's range and live switch, while it is shown.
    FCentralBar = new TCentralBar(this);
    FCentralBar->hide();
    connect(FCentralBar, &TCentralBar::RangeChanged, this,
            [this] { Guarded([&] { FCore->SetCentralRange(FCentralBar->Range()); }); });
    connect(FCentralBar, &TCentralBar::LiveChanged, this,
            [this](bool On) { Guarded([&] { FCore->SetCentralLive(On); }); });
    auto* searchRow = new QHBoxLayout;
    searchRow->addWidget(edtSearch, 1);
    searchRow->addWidget(chkHighlight);
    searchRow->addWidget(cmbDay);
    searchRow->addWidget(FCentralBar);

    // The timeline: a bar chosen selects the first message of its span.
    FTimeline = new TTimelineView(this);
    FTimeline->setToolTip(QString());
    connect(FTimeline, &TTimelineView::BarChosen, this, [this](qint64 From, qint64 To) {
        Guarded([&] { FCore->ShowTimeSpan(From, To); });
        // The central store shows the bar's span as its range.
        if (FCore->CentralShown()) FCentralBar->ShowRange(FCore->CentralRange());
    });
    tmrTimeline = new QTimer(this);
    tmrTimeline->setSingleShot(true);
    tmrTimeline->setInterval(TimelineInterval);
    connect(tmrTimeline, &QTimer::timeout, this,
            [this] { Guarded([&] { FTimeline->SetTimeline(FCore->Timeline()); }); });

    auto* central = new QWidget(this);
    auto* layout = new QVBoxLayout(central);
    layout->setContentsMargins(4, 4, 4, 0);
    layout->addLayout(searchRow);
    layout->addWidget(FTimeline);
    layout->addWidget(lvTessel, 1);
    setTabOrder(cmbDay, FTimeline);
    setTabOrder(FTimeline, lvTessel);
    layout->addWidget(grpFilter);
    setCentralWidget(central);

    // Status bar: the collector's state in panel 0, the shown and total rows and the errors
    // among the shown in panel 1.
    FStatusPanel = new QLabel(this);
    FStatusPanel->setMinimumWidth(200);
    FStatusPanel->setContentsMargins(2, 0, 0, 0);
    statusBar()->addWidget(FStatusPanel);
    // Beside it, what the collector's forwarder says; hidden while it says nothing.
    FForwardPanel = new QLabel(this);
    FForwardPanel->setContentsMargins(2, 0, 6, 0);
    FForwardPanel->hide();
    statusBar()->addWidget(FForwardPanel);
    FCountsPanel = new QLabel(this);
    FCountsPanel->setMinimumWidth(160);
    statusBar()->addWidget(FCountsPanel);
    // Panel 2: the rows that came while the list was scrolled up; a click follows again.
    FNewRowsPanel = new QLabel(this);
    FNewRowsPanel->setTextFormat(Qt::RichText);
    FNewRowsPanel->setToolTip(QStringLiteral("Go to the newest rows and follow them"));
    connect(FNewRowsPanel, &QLabel::linkActivated, this,
            [this] { Guarded([&] { FCore->FollowEnd(); }); });
    statusBar()->addWidget(FNewRowsPanel);
    // Panel 3: lines an invalid severity range turned away, until Apply.
    FSkippedPanel = new QLabel(this);
    FSkippedPanel->setToolTip(
        QStringLiteral("Lines read while the severity range was invalid: Apply shows them"));
    statusBar()->addWidget(FSkippedPanel);
    // Panel 4: the central store's state: asking, the row limit reached ("more" asks for the
    // next rows), or what went wrong.
    FCentralPanel = new QLabel(this);
    FCentralPanel->setTextFormat(Qt::RichText);
    connect(FCentralPanel, &QLabel::linkActivated, this,
            [this] { Guarded([&] { FCore->CentralMore(); }); });
    statusBar()->addWidget(FCentralPanel, 1);
    StatusChanged();
    UpdateCounts();

    CreateMenus();
    CreateTray();

    // Wide enough for every column at its starting width (1280 x 800 shows them all), never
    // larger than the screen; the minimum size too fits a small or scaled screen.
    int width = 2 * lvTessel->frameWidth() + lvTessel->verticalScrollBar()->sizeHint().width() +
                layout->contentsMargins().left() + layout->contentsMargins().right() + 4;
    for (int c = 0; c < ColumnCount; ++c)
        width += lvTessel->columnWidth(c);
    QSize wanted(std::max(800, width), 600);
    QSize least(640, 480);
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        const QSize room = screen->availableGeometry().size() - QSize(16, 48); // the frame
        wanted = wanted.boundedTo(room);
        least = least.boundedTo(room);
    }
    resize(wanted);
    setMinimumSize(least);
    if (const QScreen* screen = QGuiApplication::primaryScreen())
        setGeometry(QStyle::alignedRect(Qt::LeftToRight, Qt::AlignCenter, size(),
                                        screen->availableGeometry()));
    RestoreLayout();

    // FormCreate: the first tick comes one interval after the window is made.
    tmrFetchLog = new QTimer(this);
    tmrFetchLog->setInterval(FetchInterval);
    connect(tmrFetchLog, &QTimer::timeout, this, &TMainForm::tmrFetchLogTimer);
    tmrFetchLog->start();
}

TMainForm::~TMainForm() {
    tmrFetchLog->stop();
    SaveLayout();
    TrayIcon->hide();
    // The model reads the core's rows: let it go before the core does.
    lvTessel->setModel(nullptr);
    delete FModel;
}

bool TMainForm::TimerActive() const {
    return tmrFetchLog->isActive();
}

void TMainForm::CreateMenus() {
    const QStyle* s = style();
    // Alt and the underlined letter open a menu, also from the search box.
    QMenu* file = menuBar()->addMenu(QStringLiteral("&File"));
    file->addAction(ThemedIcon("network-server", QStyle::SP_DriveNetIcon, s),
                    QStringLiteral("Central store settings..."), this,
                    [this] { mnCentralSettingsClick(); });
    file->addSeparator();
    QAction* mnExit =
        file->addAction(ThemedIcon("application-exit", QStyle::SP_DialogCloseButton, s),
                        QStringLiteral("Exit"), this, &TMainForm::mnExitClick);
    mnExit->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));

    QMenu* action = menuBar()->addMenu(QStringLiteral("&Action"));
    QAction* mnExportLog =
        action->addAction(ThemedIcon("document-save-as", QStyle::SP_DialogSaveButton, s),
                          QStringLiteral("Export..."), this, &TMainForm::mnExportLogClick);
    mnExportLog->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_E));
    QAction* mnDeleteLogs = action->addAction(ThemedIcon("edit-delete", QStyle::SP_TrashIcon, s),
                                              QStringLiteral("Delete older logs..."), this,
                                              &TMainForm::mnDeleteLogsClick);
    mnDeleteLogs->setShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Delete));

    QMenu* search = menuBar()->addMenu(QStringLiteral("&Search"));
    auto command = [&](QMenu* Menu, const QString& Text, QKeySequence Keys, auto Slot) {
        QAction* item = Menu->addAction(Text, this, Slot);
        item->setShortcut(Keys);
        return item;
    };
    command(search, QStringLiteral("Find next"), QKeySequence(Qt::Key_F3),
            [this] { FindNextMatch(false); });
    command(search, QStringLiteral("Find previous"), QKeySequence(Qt::SHIFT | Qt::Key_F3),
            [this] { FindNextMatch(true); });
    command(search, QStringLiteral("Next error"), QKeySequence(Qt::Key_F8),
            [this] { FindNextError(false); });
    command(search, QStringLiteral("Previous error"), QKeySequence(Qt::SHIFT | Qt::Key_F8),
            [this] { FindNextError(true); });
    command(search, QStringLiteral("Go to time..."), QKeySequence(Qt::CTRL | Qt::Key_G),
            [this] { GoToTime(); });

    QMenu* help = menuBar()->addMenu(QStringLiteral("&Help"));
    QAction* mnAbout =
        help->addAction(ThemedIcon("help-about", QStyle::SP_MessageBoxInformation, s),
                        QStringLiteral("&About..."), this, &TMainForm::mnAboutClick);
    mnAbout->setShortcut(QKeySequence(Qt::Key_F1));

    for (QAction* menu : menuBar()->actions())
        for (QAction* item : menu->menu()->actions())
            if (!item->shortcut().isEmpty()) FCommandKeys.push_back(item->shortcut());
}

void TMainForm::CreateTray() {
    TrayPopUpMenu = new QMenu(this);
    QAction* pmOpen = TrayPopUpMenu->addAction(TesselIcon(), QStringLiteral("Open"), this,
                                               &TMainForm::RestoreMainWindow);
    TrayPopUpMenu->setDefaultAction(pmOpen);
    TrayPopUpMenu->addSeparator();
    TrayPopUpMenu->addAction(ThemedIcon("application-exit", QStyle::SP_DialogCloseButton, style()),
                             QStringLiteral("Exit"), this, &TMainForm::mnExitClick);
    TrayIcon = new QSystemTrayIcon(TesselIcon(), this);
    TrayIcon->setToolTip(windowTitle());
    TrayIcon->setContextMenu(TrayPopUpMenu);
    connect(TrayIcon, &QSystemTrayIcon::activated, this,
            [this](QSystemTrayIcon::ActivationReason Reason) {
                if (Reason == QSystemTrayIcon::Trigger || Reason == QSystemTrayIcon::DoubleClick)
                    TrayIconDblClick();
            });
}

template <class F> void TMainForm::Guarded(F&& Handler) {
    try {
        Handler();
    } catch (const std::exception& E) {
        ReportError(E.what());
    } catch (...) {
        ReportError("Unknown error");
    }
}

void TMainForm::ReportError(const char* What) {
    try {
        FDialogs->ShowMessage(this, QString::fromUtf8(What), TMsgDlgType::mtError,
                              TMsgDlgButtons::mbOK);
    } catch (...) {
        // Nothing left to report with.
    }
}

void TMainForm::tmrFetchLogTimer() {
    // The timer is off for the whole tick, so ticks never overlap, and it is re-armed on
    // every way out: the next tick comes one interval after this one ends (at once while a
    // file is read in slices).
    tmrFetchLog->stop();
    struct TRearm {
        QTimer* Timer;
        const TViewerCore& Core;
        // A large file is read a slice a tick: the next slice comes as soon as the events
        // that waited have been handled.
        ~TRearm() { Timer->start(Core.MoreToRead() ? 0 : FetchInterval); }
    } rearm{tmrFetchLog, *FCore};
    Guarded([&] { FCore->Tick(); });
    UpdateCentral();
}

void TMainForm::lvTesselColumnClick(int Column) {
    Guarded([&] { FCore->SortByColumn(Column); });
    UpdateSortIndicator();
}

void TMainForm::UpdateSortIndicator() {
    // The header shows the direction the rows now have (the first click gives descending),
    // and no arrow when they are in file order.
    QHeaderView* header = lvTessel->horizontalHeader();
    const int column = FCore->Rows().SortColumn();
    header->setSortIndicatorShown(column >= 0);
    if (column >= 0)
        header->setSortIndicator(column, FCore->Rows().Tag(column) > 0 ? Qt::DescendingOrder
                                                                       : Qt::AscendingOrder);
}

void TMainForm::cmbDayChange(int Index) {
    const int day = cmbDay->itemData(Index).toInt();
    if (day == TViewerCore::CentralDay && !FCentralPassword) UseCentralSettings(true);
    FRowsReplaced = true;
    Guarded([&] { FCore->SelectDay(day); });
    if (FRowsReplaced) RowsChanged();
    FillDayBox();
    UpdateCentral();
}

void TMainForm::UseCentralSettings(bool WithPassword) {
    const std::unique_ptr<QSettings> settings = OpenSettings();
    const TCentralStoreSettings kept = LoadCentralSettings(*settings);
    TCentralSettings central;
    central.Url = kept.Url;
    central.User = kept.User;
    central.RowLimit = kept.RowLimit;
    FCentralNote.clear();
    FCentralPassword = false;
    if (WithPassword && !kept.Url.empty()) {
        try {
            if (std::optional<std::string> password = FSecrets->Read(CentralSecretName(kept.Url)))
                central.Password = std::move(*password);
            FCentralPassword = true;
        } catch (const std::exception& E) {
            FCentralNote = E.what();
        }
    }
    Guarded([&] { FCore->SetCentralSettings(central); });
    WipeSecret(central.Password);
}

void TMainForm::UpdateCentral() {
    if (!FCentralPanel || !FCentralBar) return;
    const bool shown = FCore->CentralShown();
    FCentralBar->setVisible(shown);
    QString text;
    if (shown) {
        const std::string status = FCore->CentralStatusText();
        text = QString::fromStdString(status.empty() ? FCentralNote : status).toHtmlEscaped();
        if (FCore->CentralCut() && !FCore->CentralBusy())
            text += QStringLiteral(" <a href=\"more\">more</a>");
    }
    if (FCentralPanel->text() != text) FCentralPanel->setText(text);
}

void TMainForm::FillDayBox() {
    const int shown = FCore->SelectedDay();
    std::vector<TViewerCore::TDayFile> days;
    Guarded([&] { days = FCore->DayFiles(); });
    const QSignalBlocker quiet(cmbDay);
    cmbDay->clear();
    for (const auto& day : days) {
        // Today's entry is 0: it stays today's file across midnight.
        cmbDay->addItem(QString::fromStdString(day.Label), day.Label == TodayText ? 0 : day.Day);
        if ((shown == 0 && day.Label == TodayText) || (shown != 0 && day.Day == shown))
            cmbDay->setCurrentIndex(cmbDay->count() - 1);
    }
}

void TMainForm::ShowDetails(int Row) {
    if (Row < 0) return;
    if (!FDetails) FDetails = new TDetailsForm(this);
    FDetailsRow = Row;
    Guarded([&] { FDetails->ShowFields(FCore->Details(static_cast<std::size_t>(Row))); });
}

void TMainForm::CopySelectedRows() {
    std::vector<std::size_t> rows;
    for (const QModelIndex& index : lvTessel->selectionModel()->selectedRows())
        rows.push_back(static_cast<std::size_t>(index.row()));
    std::sort(rows.begin(), rows.end());
    if (rows.empty()) return;
    QGuiApplication::clipboard()->setText(QString::fromStdString(FCore->CopyText(rows)));
}

std::unique_ptr<QSettings> TMainForm::OpenSettings() const {
    return FSettingsFile.isEmpty()
               ? std::make_unique<QSettings>()
               : std::make_unique<QSettings>(FSettingsFile, QSettings::IniFormat);
}

bool TMainForm::mnCentralSettingsClick() {
    const std::unique_ptr<QSettings> settings = OpenSettings();
    TCentralDialog dialog(LoadCentralSettings(*settings), *FSecrets, this);
    if (dialog.exec() != QDialog::Accepted) return false;
    SaveCentralSettings(*settings, dialog.Settings());
    // The new store (and password) for the next asks; shown, it is asked again at once.
    UseCentralSettings(true);
    if (FCore->CentralShown()) Guarded([&] { FCore->SetCentralRange(FCore->CentralRange()); });
    FillDayBox();
    UpdateCentral();
    return true;
}

// Column widths and order and the window's place, per user.
void TMainForm::RestoreLayout() {
    const std::unique_ptr<QSettings> settings = OpenSettings();
    QHeaderView* header = lvTessel->horizontalHeader();
    const QByteArray columns = settings->value(QStringLiteral("List/Columns")).toByteArray();
    if (!columns.isEmpty() && header->restoreState(columns)) {
        // The rows start in file order; the message keeps taking the spare width.
        header->setSortIndicatorShown(false);
        header->setSectionResizeMode(colMessage, QHeaderView::Stretch);
    }
    const QByteArray place = settings->value(QStringLiteral("Window/Geometry")).toByteArray();
    if (!place.isEmpty()) restoreGeometry(place);
}

void TMainForm::SaveLayout() {
    const std::unique_ptr<QSettings> settings = OpenSettings();
    settings->setValue(QStringLiteral("List/Columns"), lvTessel->horizontalHeader()->saveState());
    settings->setValue(QStringLiteral("Window/Geometry"), saveGeometry());
}

void TMainForm::FlushSearch() {
    if (!tmrSearch->isActive()) return;
    tmrSearch->stop();
    edtSearchChange(edtSearch->text());
}

void TMainForm::FindNextMatch(bool Backward) {
    FlushSearch();
    Guarded([&] { FCore->FindNextMatch(Backward); });
}

void TMainForm::FindNextError(bool Backward) {
    Guarded([&] { FCore->FindNextError(Backward); });
}

void TMainForm::GoToTime() {
    const QString text = FDialogs->GoToTimeText(this);
    if (text.isEmpty()) return;
    Guarded([&] { FCore->GoToTime(text.toUtf8().toStdString()); });
}

void TMainForm::edtSearchChange(const QString& Text) {
    FRowsReplaced = true;
    Guarded([&] { FCore->QuickFilterChange(Text.toUtf8().toStdString()); });
    // Nothing may have changed (a handler failed): the model is told once either way.
    if (FRowsReplaced) RowsChanged();
}

QMenu* TMainForm::ColumnsMenu() {
    QHeaderView* header = lvTessel->horizontalHeader();
    if (!FColumnsMenu) FColumnsMenu = new QMenu(this);
    FColumnsMenu->clear();
    int shown = 0;
    for (int c = 0; c < ColumnCount; ++c)
        shown += header->isSectionHidden(c) ? 0 : 1;
    for (int c = 0; c < ColumnCount; ++c) {
        QAction* item =
            FColumnsMenu->addAction(FromUtf8(Columns[static_cast<std::size_t>(c)].Caption));
        item->setCheckable(true);
        item->setChecked(!header->isSectionHidden(c));
        item->setEnabled(header->isSectionHidden(c) || shown > 1); // one column stays
        connect(item, &QAction::toggled, this, [header, c](bool On) {
            header->setSectionHidden(c, !On);
            if (On && header->sectionSize(c) < 20)
                header->resizeSection(c, Columns[static_cast<std::size_t>(c)].Width);
        });
    }
    return FColumnsMenu;
}

void TMainForm::UserScrolled() {
    // After the scroll has happened: the view's position then is what the user chose.
    QTimer::singleShot(0, this,
                       [this] { Guarded([&] { FCore->ListScrolled(LastRowVisible()); }); });
}

bool TMainForm::eventFilter(QObject* Watched, QEvent* Event) {
    if (Watched == edtSearch && Event->type() == QEvent::ShortcutOverride) {
        // The line edit claims keys such as Ctrl+E for itself: the window's commands win.
        const auto* key = static_cast<QKeyEvent*>(Event);
        const QKeySequence pressed(key->keyCombination());
        if (FCommandKeys.contains(pressed)) {
            Event->ignore();
            return true;
        }
    }
    if (Watched == lvTessel->viewport() && Event->type() == QEvent::Wheel) {
        UserScrolled();
    } else if (Watched == lvTessel && Event->type() == QEvent::KeyPress) {
        switch (static_cast<QKeyEvent*>(Event)->key()) {
        case Qt::Key_Up:
        case Qt::Key_Down:
        case Qt::Key_PageUp:
        case Qt::Key_PageDown:
        case Qt::Key_Home:
            UserScrolled();
            break;
        default:
            break;
        }
    }
    return QMainWindow::eventFilter(Watched, Event);
}

void TMainForm::UpdateCounts() {
    UpdateCentral();
    FCountsPanel->setText(QString::fromStdString(FCore->RowCountsText()));
    FSkippedPanel->setText(QString::fromStdString(FCore->SkippedLinesText()));
    const std::string fresh = FCore->NewRowsText();
    FNewRowsPanel->setText(fresh.empty() ? QString()
                                         : QStringLiteral("<a href=\"follow\">%1</a>")
                                               .arg(QString::fromStdString(fresh).toHtmlEscaped()));
}

void TMainForm::mnExitClick() {
    close();
}

void TMainForm::mnExportLogClick() {
    const QString path = FDialogs->ExportFileName(this);
    if (path.isEmpty()) return;
    Guarded(
        [&] { FCore->ExportRows(std::filesystem::path(QFile::encodeName(path).toStdString())); });
}

void TMainForm::mnDeleteLogsClick() {
    Guarded([&] { FCore->DeleteOlderLogs(); });
}

void TMainForm::mnAboutClick() {
    TAboutForm::ShowForm(this);
}

// --- tray -------------------------------------------------------------------------------

void TMainForm::changeEvent(QEvent* Event) {
    QMainWindow::changeEvent(Event);
    if (Event->type() == QEvent::WindowStateChange && isMinimized()) {
        // Hiding inside the state change confuses some window managers: do it right after.
        QTimer::singleShot(0, this, &TMainForm::ApplicationEventsMinimize);
    }
}

void TMainForm::ApplicationEventsMinimize() {
    // Without a tray, minimising simply minimises: a hidden window could not be found again.
    if (!isMinimized() || !isVisible() || !QSystemTrayIcon::isSystemTrayAvailable()) return;
    hide();
    TrayIcon->show();
}

void TMainForm::TrayIconDblClick() {
    TrayIcon->hide();
    showNormal();
    raise();
    activateWindow();
}

void TMainForm::RestoreMainWindow() {
    if (!isVisible()) show();
    if (TrayIcon->isVisible()) {
        TrayIcon->hide();
        showNormal();
    }
    BringWindowToFront();
}

bool TMainForm::BringWindowToFront() {
    if (isMinimized()) showNormal();
    raise();
    activateWindow();
    return isActiveWindow();
}

void TMainForm::closeEvent(QCloseEvent* Event) {
    TrayIcon->hide();
    Event->accept();
    emit Closed();
}

// --- IViewerUi --------------------------------------------------------------------------

TModalResult TMainForm::ShowMessage(std::string_view Text, TMsgDlgType Type,
                                    TMsgDlgButtons Buttons) {
    return FDialogs->ShowMessage(this, FromUtf8(Text), Type, Buttons);
}

void TMainForm::BeginBusy() {
    ++FBusyDepth;
    QApplication::setOverrideCursor(Qt::WaitCursor);
}

void TMainForm::EndBusy() {
    if (FBusyDepth == 0) return;
    --FBusyDepth;
    QApplication::restoreOverrideCursor();
}

void TMainForm::BeginUpdate() {
    if (FUpdateDepth++ == 0) lvTessel->setUpdatesEnabled(false);
}

void TMainForm::EndUpdate() {
    if (FUpdateDepth == 0) return;
    if (--FUpdateDepth == 0) {
        if (FRowsDirty) {
            FRowsDirty = false;
            FModel->Sync();
        }
        lvTessel->setUpdatesEnabled(true);
        if (FScrollPending) {
            FScrollPending = false;
            lvTessel->scrollToBottom();
        }
    }
}

int TMainForm::SelectedIndex() {
    const QModelIndexList rows = lvTessel->selectionModel()->selectedRows();
    return rows.isEmpty() ? -1 : rows.front().row();
}

void TMainForm::SetSelectedIndex(int Index) {
    if (Index == SelectedIndex()) return;
    QItemSelectionModel* selection = lvTessel->selectionModel();
    if (Index < 0 || Index >= FModel->rowCount()) {
        selection->clearSelection();
        return;
    }
    // Selected and current, so that the keys act on it; without moving the view: the user
    // may be reading elsewhere in the list (the core asks ShowRow when the row must be seen).
    const bool autoScroll = lvTessel->hasAutoScroll();
    lvTessel->setAutoScroll(false);
    selection->setCurrentIndex(FModel->index(Index, 0),
                               QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    lvTessel->setAutoScroll(autoScroll);
}

void TMainForm::ShowRow(int Index) {
    if (Index < 0 || Index >= FModel->rowCount()) return;
    lvTessel->scrollTo(FModel->index(Index, 0), QAbstractItemView::PositionAtCenter);
}

void TMainForm::DayChanged() {
    FillDayBox();
    UpdateCentral();
}

void TMainForm::DetailsChanged() {
    if (FDetails && FDetails->isVisible() && FDetailsRow >= 0 && FDetailsRow < FModel->rowCount())
        ShowDetails(FDetailsRow);
}

bool TMainForm::LastRowVisible() {
    const QScrollBar* bar = lvTessel->verticalScrollBar();
    return bar->value() >= bar->maximum();
}

void TMainForm::ScrollToEnd() {
    // Rows announced only when drawing resumes: scroll once they are.
    if (FUpdateDepth > 0) {
        FScrollPending = true;
        return;
    }
    lvTessel->scrollToBottom();
}

void TMainForm::RowsChanged() {
    UpdateCounts();
    UpdateSortIndicator();
    // New rows come a slice a tick while a file loads: the bars are drawn anew at most every
    // TimelineInterval.
    if (!tmrTimeline->isActive()) tmrTimeline->start();
    if (FRowsReplaced) {
        // Widening the filter puts rows between the ones shown: the view takes a new list.
        FRowsReplaced = false;
        FModel->Reset();
    } else if (FUpdateDepth > 0) {
        FRowsDirty = true;
    } else {
        FModel->Sync();
    }
}

void TMainForm::StatusChanged() {
    const TServerStatus status = FCore->ServerStatus();
    const TStatusColor c = ServerStatusColors[status];
    QPalette palette = FStatusPanel->palette();
    QColor color(c.R, c.G, c.B);
    if (palette.color(QPalette::Window).lightness() < 128) {
        // A dark theme: the same hues, light enough to read (black becomes the theme's text).
        if (status == tssInit)
            color = palette.color(QPalette::Text);
        else
            color = c.G > c.R ? QColor(110, 220, 110) : QColor(255, 120, 120);
    }
    palette.setColor(QPalette::WindowText, color);
    FStatusPanel->setPalette(palette);
    FStatusPanel->setText(QString::fromStdString(PaddedStatusText(status)));
    FStatusPanel->repaint();
    UpdateForwarding();
    UpdateCounts();
}

void TMainForm::UpdateForwarding() {
    if (!FForward) FForward = std::make_unique<TForwardStatus>(FCore->StoreFolder());
    if (!FForward->Refresh(SystemClock().UnixSeconds())) return;
    const TForwardView& view = FForward->View();
    QPalette palette = FForwardPanel->palette();
    const bool dark = palette.color(QPalette::Window).lightness() < 128;
    palette.setColor(QPalette::WindowText, !view.Failing ? palette.color(QPalette::Text)
                                           : dark        ? QColor(255, 120, 120)
                                                         : QColor(255, 0, 0));
    FForwardPanel->setPalette(palette);
    FForwardPanel->setText(QString::fromStdString(view.Text));
    FForwardPanel->setVisible(!view.Text.empty());
}

} // namespace tessel::qt
