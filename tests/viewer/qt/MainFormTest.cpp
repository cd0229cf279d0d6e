// The Linux viewer window over a real log store: ticks, rows, filter, sort, export, delete
// and the status panel. Dialogs are answered through the window's dialog seam.

#include "Details.h"
#include "QtTesting.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalSpy>
#include <QSystemTrayIcon>
#include <QTimer>

#include <cmath>
#include <fstream>
#include <iterator>

using namespace tessel;
using namespace tessel::qt;
using namespace tessel::qt::testing;

namespace {

const std::string kAlpha = "<34>1 2024-03-05T07:08:09.500Z alpha app 1234 ID47 - hello five\r\n";
const std::string kBeta = "<13>Mar  5 07:08:10 Beta proc[99]: classic\r\n";
const std::string kBroken = "<999>broken\r\n";
const QString kBrokenText = QStringLiteral("Tessel message too short (\"<999>broken\")");

// One line of each severity (facility user), sent a second apart.
std::string EverySeverity() {
    std::string lines;
    for (int sev = 0; sev < 8; ++sev)
        lines += "<" + std::to_string(8 + sev) + ">1 2024-03-05T07:00:0" + std::to_string(sev) +
                 "Z host" + std::to_string(sev) + " app - - - severity " + std::to_string(sev) +
                 "\r\n";
    return lines;
}

QAction* MenuAction(TMainForm& Form, const QString& Text) {
    for (QAction* menu : Form.menuBar()->actions())
        for (QAction* item : menu->menu()->actions())
            if (item->text() == Text) return item;
    return nullptr;
}

void ClickHeader(TMainForm& Form, int Column) {
    QHeaderView* header = Form.List()->horizontalHeader();
    const QPoint at(header->sectionViewportPosition(Column) + 10, header->height() / 2);
    QTest::mouseClick(header->viewport(), Qt::LeftButton, {}, at);
}

QString Padded(const char* Text) {
    return QString::fromLatin1(Text).leftJustified(50, u' ');
}

// WCAG contrast ratio of two opaque colours.
double Contrast(const QColor& A, const QColor& B) {
    auto luminance = [](const QColor& C) {
        auto channel = [](double V) {
            return V <= 0.03928 ? V / 12.92 : std::pow((V + 0.055) / 1.055, 2.4);
        };
        return 0.2126 * channel(C.redF()) + 0.7152 * channel(C.greenF()) +
               0.0722 * channel(C.blueF());
    };
    const double a = luminance(A) + 0.05;
    const double b = luminance(B) + 0.05;
    return a > b ? a / b : b / a;
}

// Over paints Under with its own alpha.
QColor Blend(const QColor& Over, const QColor& Under) {
    const float a = Over.alphaF();
    return QColor::fromRgbF(Over.redF() * a + Under.redF() * (1 - a),
                            Over.greenF() * a + Under.greenF() * (1 - a),
                            Over.blueF() * a + Under.blueF() * (1 - a));
}

std::string ReadFile(const std::filesystem::path& Path) {
    std::ifstream in(Path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

} // namespace

class TMainFormTest : public QObject, private TFormFixture {
    Q_OBJECT

private:
    TMainForm& Form() { return ShowForm(); }

private slots:
    void init() { Begin(); }
    void cleanup() { End(); }

    void statusPanelFollowsTheService() {
        FService->Found = true;
        FService->Running = true;
        TMainForm& form = Form();
        QLabel* panel = form.StatusPanel();
        if (FService->Queries == 0) { // before the first tick
            QCOMPARE(panel->text(), Padded("Initializing"));
            QCOMPARE(panel->palette().color(QPalette::WindowText), QColor(0, 0, 0));
        }
        struct {
            bool Found, Running;
            const char* Text;
            QColor Color;
        } const cases[] = {
            {true, true, "Tessel Server running", QColor(0, 128, 0)},
            {true, false, "Tessel Server not running", QColor(255, 0, 0)},
            {false, false, "Tessel Server not installed", QColor(255, 0, 0)},
            {true, true, "Tessel Server running", QColor(0, 128, 0)},
        };
        for (const auto& c : cases) {
            FService->Found = c.Found;
            FService->Running = c.Running;
            QTRY_COMPARE_WITH_TIMEOUT(panel->text(), Padded(c.Text), WaitMs);
            QCOMPARE(panel->palette().color(QPalette::WindowText), c.Color);
        }
        QVERIFY(FDialogs->Messages.empty());
    }

    void forwardingIsShownBesideTheStateWhileTheCollectorSaysSo() {
        TMainForm& form = Form();
        QLabel* panel = form.ForwardPanel();
        QTRY_VERIFY_WITH_TIMEOUT(FService->Queries > 1, WaitMs);
        QVERIFY(!panel->isVisible()); // no status file: forwarding is off
        const auto file = LogStoreFolder() / "Forward" / "status.txt";
        std::filesystem::create_directories(file.parent_path());
        const auto write = [&](const std::string& Status, const char* State) {
            std::ofstream(file, std::ios::binary | std::ios::trunc)
                << "time=" << SystemClock().UnixSeconds() << "\nstatus=" << Status
                << "\nstate=" << State << "\n";
        };
        write("forwarding: no answer from http://writer:pa55@ch.example:8123/ for 5 min, 1.2M "
              "waiting",
              "failing");
        QTRY_COMPARE_WITH_TIMEOUT(
            panel->text(),
            QStringLiteral("forwarding: no answer from http://ch.example:8123/ for 5 min, 1.2M "
                           "waiting"),
            WaitMs);
        QVERIFY(panel->isVisible());
        QCOMPARE(panel->palette().color(QPalette::WindowText), QColor(255, 0, 0));
        write("forwarding: lag 2 s", "ok");
        QTRY_COMPARE_WITH_TIMEOUT(panel->text(), QStringLiteral("forwarding: lag 2 s"), WaitMs);
        QCOMPARE(panel->palette().color(QPalette::WindowText),
                 panel->palette().color(QPalette::Text));
        std::filesystem::remove(file);
        QTRY_VERIFY_WITH_TIMEOUT(!panel->isVisible(), WaitMs);
    }

    void failingTickIsReportedAndTheTimerGoesOn() {
        FService->Throw = true;
        TMainForm& form = Form();
        QTRY_VERIFY_WITH_TIMEOUT(!FDialogs->Messages.empty(), WaitMs);
        QCOMPARE(FDialogs->Messages.front().Text, QStringLiteral("service manager gone"));
        QCOMPARE(FDialogs->Messages.front().Type, TMsgDlgType::mtError);
        QVERIFY(form.TimerActive());
        // The next ticks run: once the fault is gone the file is read as usual.
        FService->Throw = false;
        FStore->Append(kAlpha);
        QTRY_COMPARE_WITH_TIMEOUT(RowCount(form), 1, WaitMs);
    }

    void rowsAppearWithinATickAndFollowTheFile() {
        FStore->Append(kAlpha + kBeta + kBroken);
        TMainForm& form = Form();
        QTRY_COMPARE_WITH_TIMEOUT(RowCount(form), 3, WaitMs);

        const QStringList captions = {"Time",   "Hostname",    "Message", "Severity", "Facility",
                                      "Msg ID", "Struct Data", "PID",     "Process"};
        for (int c = 0; c < captions.size(); ++c)
            QCOMPARE(form.List()->model()->headerData(c, Qt::Horizontal).toString(), captions[c]);

        QVERIFY(!CellText(form, 0, colTime).isEmpty());
        const QStringList alpha = {"alpha", "hello five", "CRITICAL", "SECURITY1",
                                   "ID47",  "",           "1234",     "app"};
        for (int c = 1; c < ColumnCount; ++c)
            QCOMPARE(CellText(form, 0, c), alpha[c - 1]);
        QCOMPARE(CellText(form, 1, colHostname), QStringLiteral("Beta"));
        QCOMPARE(CellText(form, 1, colPID), QStringLiteral("99"));
        // The undecodable line: its error text, every other cell empty.
        QCOMPARE(CellText(form, 2, colMessage), kBrokenText);
        for (int c = 0; c < ColumnCount; ++c)
            if (c != colMessage) QCOMPARE(CellText(form, 2, c), QString());

        // Lines appended later arrive at the end; the selection stays where it was.
        form.List()->selectRow(1);
        FStore->Append("<14>1 2024-03-05T07:09:00Z delta app - - - later\r\n"
                       "\r\n"
                       "<14>1 2024-03-05T07:09:01Z epsilon app - - - latest\r\n");
        QTRY_COMPARE_WITH_TIMEOUT(RowCount(form), 5, WaitMs);
        QCOMPARE(CellText(form, 3, colHostname), QStringLiteral("delta"));
        QCOMPARE(CellText(form, 4, colHostname), QStringLiteral("epsilon"));
        QCOMPARE(form.List()->selectionModel()->selectedRows().size(), 1);
        QCOMPARE(form.List()->selectionModel()->selectedRows().front().row(), 1);
        QVERIFY(form.TimerActive());
        QVERIFY(FDialogs->Messages.empty());
    }

    void filterAndApply() {
        FStore->Append(EverySeverity() + kBroken);
        TMainForm& form = Form();
        QTRY_COMPARE_WITH_TIMEOUT(RowCount(form), 9, WaitMs);

        struct {
            int Min, Max;
            QStringList Severities; // of the decoded rows, in file order
        } const cases[] = {
            {0, 3, {"EMERGENCY", "ALERT", "CRITICAL", "ERROR"}},
            {3, 3, {"ERROR"}},
            {6, 7, {"INFORMATIONAL", "DEBUG"}},
            {0,
             7,
             {"EMERGENCY", "ALERT", "CRITICAL", "ERROR", "WARNING", "NOTICE", "INFORMATIONAL",
              "DEBUG"}},
        };
        for (const auto& c : cases) {
            // Widen first so that no step of the way is an invalid range.
            form.MinLevelBox()->setCurrentIndex(0);
            form.MaxLevelBox()->setCurrentIndex(c.Max);
            form.MinLevelBox()->setCurrentIndex(c.Min);
            QVERIFY(form.ApplyButton()->isEnabled());
            QTest::mouseClick(form.ApplyButton(), Qt::LeftButton);
            // The error row comes back whatever the range.
            QTRY_COMPARE_WITH_TIMEOUT(RowCount(form), c.Severities.size() + 1, WaitMs);
            QStringList severities = ColumnTexts(form, colSeverity);
            QCOMPARE(severities.takeLast(), QString());
            QCOMPARE(severities, c.Severities);
            QCOMPARE(CellText(form, RowCount(form) - 1, colMessage), kBrokenText);
        }
        QVERIFY(FDialogs->Messages.empty());
    }

    void quickFilterNarrowsAsYouType() {
        FStore->Append(EverySeverity() + kBroken);
        TMainForm& form = Form();
        QTRY_COMPARE_WITH_TIMEOUT(RowCount(form), 9, WaitMs);
        QCOMPARE(form.CountsPanel()->text(), QStringLiteral("9 / 9, errors: 4"));

        // Ctrl+F reaches the search box from the list.
        form.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&form));
        form.List()->setFocus();
        QTest::keyClick(&form, Qt::Key_F, Qt::ControlModifier);
        QTRY_VERIFY_WITH_TIMEOUT(form.SearchBox()->hasFocus(), WaitMs);

        // The list narrows (or widens) after a short pause in typing, not at every key, and
        // without a tick: the file is not read again (that would empty the list first).
        QStringList decoded;
        for (int sev = 0; sev < 8; ++sev)
            decoded << QStringLiteral("severity %1").arg(sev);
        struct {
            QString Keys;
            QStringList Messages;
            QString Counts;
        } const steps[] = {
            {"host", decoded, "8 / 9, errors: 4"},
            {"5", {"severity 5"}, "1 / 9, errors: 0"},
            {" -app", {}, "0 / 9, errors: 0"},
        };
        int before = RowCount(form);
        for (const auto& step : steps) {
            QTest::keyClicks(form.SearchBox(), step.Keys);
            QCOMPARE(RowCount(form), before); // still typing
            QTRY_COMPARE_WITH_TIMEOUT(ColumnTexts(form, colMessage), step.Messages, WaitMs);
            QCOMPARE(form.CountsPanel()->text(), step.Counts);
            QCOMPARE(form.Core().RowCountsText(), step.Counts.toStdString());
            before = RowCount(form);
        }

        // Esc empties the box and every row is back at once; rows read meanwhile obey the
        // filter.
        QTest::keyClick(form.SearchBox(), Qt::Key_Escape);
        QCOMPARE(form.SearchBox()->text(), QString());
        QCOMPARE(RowCount(form), 9);
        QCOMPARE(form.CountsPanel()->text(), QStringLiteral("9 / 9, errors: 4"));
        QTest::keyClicks(form.SearchBox(), "too short");
        QTRY_COMPARE_WITH_TIMEOUT(ColumnTexts(form, colMessage), QStringList{kBrokenText}, WaitMs);
        FStore->Append(kAlpha + kBroken);
        QTRY_COMPARE_WITH_TIMEOUT(form.CountsPanel()->text(), QStringLiteral("2 / 11, errors: 0"),
                                  WaitMs);
        QCOMPARE(ColumnTexts(form, colMessage), (QStringList{kBrokenText, kBrokenText}));
        QVERIFY(FDialogs->Messages.empty());
    }

    void rowsAreTintedReadablyOnLightAndDarkPalettes() {
        FStore->Append(EverySeverity());
        TMainForm& form = Form();
        QTRY_COMPARE_WITH_TIMEOUT(RowCount(form), 8, WaitMs);
        const QAbstractItemModel* model = form.List()->model();
        const QPalette original = QGuiApplication::palette();
        struct {
            const char* Name;
            QColor Base, Text;
        } const palettes[] = {
            {"light", QColor(255, 255, 255), QColor(0, 0, 0)},
            {"dark", QColor(30, 30, 30), QColor(230, 230, 230)},
        };
        for (const auto& p : palettes) {
            QPalette palette = original;
            palette.setColor(QPalette::Base, p.Base);
            palette.setColor(QPalette::AlternateBase, p.Base);
            palette.setColor(QPalette::Text, p.Text);
            QGuiApplication::setPalette(palette);
            for (int severity = 0; severity < 8; ++severity) {
                const QModelIndex index = model->index(severity, colMessage);
                const QVariant back = index.data(Qt::BackgroundRole);
                const QVariant fore = index.data(Qt::ForegroundRole);
                // Red for Emergency..Error, amber for Warning, grey text for Debug.
                QCOMPARE(back.isValid(), severity <= 4);
                QCOMPARE(fore.isValid(), severity == 7);
                const QColor background =
                    back.isValid() ? Blend(back.value<QColor>(), p.Base) : p.Base;
                const QColor text = fore.isValid() ? fore.value<QColor>() : p.Text;
                if (severity <= 3) QVERIFY(background.red() > background.green() + 20);
                if (severity == 4) QVERIFY(background.red() > background.blue() + 20);
                if (severity == 4) QVERIFY(background.green() > background.blue() + 20);
                if (severity == 7) QVERIFY(Contrast(text, p.Base) < Contrast(p.Text, p.Base));
                QVERIFY2(Contrast(text, background) >= 4.5,
                         qPrintable(QStringLiteral("%1 palette, severity %2")
                                        .arg(QLatin1String(p.Name))
                                        .arg(severity)));
            }
        }
        QGuiApplication::setPalette(original);
    }

    void invalidRangesShowTheirMessages() {
        TMainForm& form = Form();
        form.MaxLevelBox()->setCurrentIndex(5); // Notice
        QVERIFY(form.ApplyButton()->isEnabled());
        QVERIFY(FDialogs->Messages.empty());

        form.MinLevelBox()->setCurrentIndex(7); // Debug above Notice
        QCOMPARE(FDialogs->Messages.size(), 1u);
        QCOMPARE(FDialogs->Messages[0].Text,
                 QStringLiteral(
                     "Minimum severity level cannot be greater than the maximum severity level!"));
        QCOMPARE(FDialogs->Messages[0].Type, TMsgDlgType::mtError);
        QCOMPARE(FDialogs->Messages[0].Buttons, TMsgDlgButtons::mbOK);
        QVERIFY(!form.ApplyButton()->isEnabled());
        QCOMPARE(form.MinLevelBox()->currentText(), QStringLiteral("Debug")); // nothing reverts

        form.MaxLevelBox()->setCurrentIndex(7); // Debug..Debug is valid
        QVERIFY(form.ApplyButton()->isEnabled());
        QCOMPARE(FDialogs->Messages.size(), 1u);

        form.MaxLevelBox()->setCurrentIndex(1); // Alert below Debug
        QCOMPARE(FDialogs->Messages.size(), 2u);
        QCOMPARE(FDialogs->Messages[1].Text,
                 QStringLiteral(
                     "Maximum severity level cannot be less than the minimum severity level!"));
        QCOMPARE(FDialogs->Messages[1].Type, TMsgDlgType::mtError);
        QCOMPARE(FDialogs->Messages[1].Buttons, TMsgDlgButtons::mbOK);
        QVERIFY(!form.ApplyButton()->isEnabled());
        QCOMPARE(form.MaxLevelBox()->currentText(), QStringLiteral("Alert"));
    }

    void headerClicksSort() {
        FStore->Append("<14>1 2024-03-05T07:00:02Z alpha app - - - second\r\n" + kBroken +
                       "<14>1 2024-03-05T07:00:03Z Beta app - - - third\r\n"
                       "<14>1 2024-03-05T07:00:01Z gamma app - - - first\r\n");
        TMainForm& form = Form();
        QTRY_COMPARE_WITH_TIMEOUT(RowCount(form), 4, WaitMs);
        QHeaderView* header = form.List()->horizontalHeader();

        // Text columns by character codes: the first click descending, then ascending.
        ClickHeader(form, colHostname);
        QCOMPARE(ColumnTexts(form, colHostname), (QStringList{"gamma", "alpha", "Beta", ""}));
        QCOMPARE(header->sortIndicatorSection(), int(colHostname));
        QCOMPARE(header->sortIndicatorOrder(), Qt::DescendingOrder);
        ClickHeader(form, colHostname);
        QCOMPARE(ColumnTexts(form, colHostname), (QStringList{"", "Beta", "alpha", "gamma"}));
        QCOMPARE(header->sortIndicatorOrder(), Qt::AscendingOrder);

        // Time: newest first and the error row last; then oldest first, error row first.
        ClickHeader(form, colTime);
        QCOMPARE(ColumnTexts(form, colMessage),
                 (QStringList{"third", "second", "first", kBrokenText}));
        QCOMPARE(header->sortIndicatorSection(), int(colTime));
        QCOMPARE(header->sortIndicatorOrder(), Qt::DescendingOrder);
        ClickHeader(form, colMessage); // each column keeps its own direction
        ClickHeader(form, colTime);
        QCOMPARE(ColumnTexts(form, colMessage),
                 (QStringList{kBrokenText, "first", "second", "third"}));

        // Rows read after a sort go to the end, out of order.
        FStore->Append("<14>1 2024-03-05T06:00:00Z zeta app - - - earliest\r\n");
        QTRY_COMPARE_WITH_TIMEOUT(RowCount(form), 5, WaitMs);
        QCOMPARE(CellText(form, 4, colMessage), QStringLiteral("earliest"));
    }

    void headerClickKeepsTheSelectedMessage() {
        FStore->Append("<14>1 2024-03-05T07:00:02Z alpha app - - - second\r\n" + kBroken +
                       "<14>1 2024-03-05T07:00:03Z Beta app - - - third\r\n"
                       "<14>1 2024-03-05T07:00:01Z gamma app - - - first\r\n");
        TMainForm& form = Form();
        QTRY_COMPARE_WITH_TIMEOUT(RowCount(form), 4, WaitMs);
        struct {
            int Column;
            QString Selected;
        } const cases[] = {
            {colTime, "first"},     {colHostname, "first"}, {colHostname, "third"},
            {colTime, kBrokenText}, {colMessage, "second"}, {colTime, "second"},
        };
        QItemSelectionModel* selection = form.List()->selectionModel();
        for (const auto& c : cases) {
            form.List()->selectRow(int(ColumnTexts(form, colMessage).indexOf(c.Selected)));
            ClickHeader(form, c.Column);
            const QModelIndexList rows = selection->selectedRows();
            QCOMPARE(rows.size(), 1);
            QCOMPARE(CellText(form, rows.front().row(), colMessage), c.Selected);
        }
    }

    void newRowsFollowOrAreCountedWhileScrolledUp() {
        std::string lines;
        for (int n = 0; n < 300; ++n)
            lines += "<14>1 2024-03-05T07:00:00Z host app - - - row " + std::to_string(n) + "\r\n";
        FStore->Append(lines);
        TMainForm& form = Form();
        QTRY_COMPARE_WITH_TIMEOUT(RowCount(form), 300, WaitMs);
        QScrollBar* bar = form.List()->verticalScrollBar();
        QTRY_VERIFY(bar->maximum() > 0 && bar->value() == bar->maximum()); // the newest in view

        // Scrolled up: the view stays, the count shows in panel 2.
        form.List()->selectRow(5);
        bar->setValue(0);
        FStore->Append("<14>1 2024-03-05T07:00:01Z host app - - - new one\r\n"
                       "<14>1 2024-03-05T07:00:02Z host app - - - new two\r\n");
        QTRY_COMPARE_WITH_TIMEOUT(RowCount(form), 302, WaitMs);
        QTRY_VERIFY(form.NewRowsPanel()->text().contains(QStringLiteral("2 new rows (End)")));
        QCOMPARE(bar->value(), 0);
        QCOMPARE(form.List()->selectionModel()->selectedRows().front().row(), 5);

        // End goes to the last row and follows again.
        form.List()->setFocus();
        QTest::keyClick(form.List(), Qt::Key_End);
        QTRY_VERIFY(form.NewRowsPanel()->text().isEmpty());
        FStore->Append("<14>1 2024-03-05T07:00:03Z host app - - - new three\r\n");
        QTRY_COMPARE_WITH_TIMEOUT(RowCount(form), 303, WaitMs);
        QTRY_VERIFY(bar->value() == bar->maximum());
        QVERIFY(form.NewRowsPanel()->text().isEmpty());
    }

    void daySelectorShowsAnotherDayOnce() {
        FStore->Append(kAlpha);
        const auto monday = LogStoreFolder() / "Tessel.1.log";
        {
            std::ofstream out(monday, std::ios::binary);
            out << kBeta << "<14>1 2024-03-04T08:00:00Z mon app - - - monday";
        }
        SetFileModTime(monday, LocalToFileTime({2024, 3, 4, 18, 0, 0, 0}));
        TMainForm& form = Form();
        QTRY_COMPARE_WITH_TIMEOUT(RowCount(form), 1, WaitMs);
        QComboBox* days = form.DayBox();
        QCOMPARE(days->count(), 2);
        QCOMPARE(days->itemText(0), QStringLiteral("Today"));
        QVERIFY2(days->itemText(1).startsWith(QStringLiteral("Monday ")),
                 qPrintable(days->itemText(1)));
        QCOMPARE(days->currentIndex(), 0);

        ClickHeader(form, colHostname);
        days->setCurrentIndex(1);
        emit days->activated(1);
        QCOMPARE(ColumnTexts(form, colHostname), (QStringList{"mon", "Beta"})); // sorted
        QVERIFY(form.List()->horizontalHeader()->isSortIndicatorShown());
        FStore->Append(kAlpha); // today's file grows: not shown while Monday is
        QTest::qWait(3 * TMainForm::FetchInterval);
        QCOMPARE(RowCount(form), 2);

        // Apply reads Monday again in file order: the arrow goes.
        QTest::mouseClick(form.ApplyButton(), Qt::LeftButton);
        QCOMPARE(ColumnTexts(form, colHostname), (QStringList{"Beta", "mon"}));
        QVERIFY(!form.List()->horizontalHeader()->isSortIndicatorShown());

        days->setCurrentIndex(0);
        emit days->activated(0);
        QTRY_COMPARE_WITH_TIMEOUT(ColumnTexts(form, colHostname), (QStringList{"alpha", "alpha"}),
                                  WaitMs);
        QVERIFY(FDialogs->Messages.empty());
    }

    void detailsAndCopyShowTheMessageWhole() {
        FStore->Append(kAlpha + kBeta);
        TMainForm& form = Form();
        QTRY_COMPARE_WITH_TIMEOUT(RowCount(form), 2, WaitMs);
        form.List()->setFocus();
        form.List()->setCurrentIndex(form.List()->model()->index(1, 0));
        form.List()->selectRow(1);
        QTest::keyClick(form.List(), Qt::Key_Return);
        QTRY_VERIFY(form.DetailsView() && form.DetailsView()->isVisible());
        const QString text = form.DetailsView()->Text()->toPlainText();
        QVERIFY2(text.contains(QStringLiteral("Hostname: Beta\n")), qPrintable(text));
        QVERIFY2(text.endsWith(QStringLiteral("Stored line: ") +
                               QString::fromStdString(kBeta.substr(0, kBeta.size() - 2))),
                 qPrintable(text));

        // Ctrl+C: the selected rows, tab-separated, in list order.
        form.List()->activateWindow();
        form.List()->setFocus();
        form.List()->selectAll();
        QTest::keyClick(form.List(), Qt::Key_C, Qt::ControlModifier);
        const QString copied = QGuiApplication::clipboard()->text();
        const QStringList lines = copied.split(u'\n', Qt::SkipEmptyParts);
        QCOMPARE(lines.size(), 2);
        QCOMPARE(lines[1].split(u'\t'), (QStringList{CellText(form, 1, colTime), "Beta", "classic",
                                                     "NOTICE", "USER", "", "", "99", "proc"}));
    }

    void columnsFitAndAreRemembered() {
        FStore->Append(kAlpha);
        {
            TMainForm& form = Form();
            QTRY_COMPARE_WITH_TIMEOUT(RowCount(form), 1, WaitMs);
            QHeaderView* header = form.List()->horizontalHeader();
            const QFontMetrics metrics = form.List()->fontMetrics();
            QVERIFY(header->sectionSize(colTime) >
                    metrics.horizontalAdvance(CellText(form, 0, colTime)));
            QVERIFY(header->sectionSize(colSeverity) >
                    metrics.horizontalAdvance(QStringLiteral("INFORMATIONAL")));
            // The message takes the spare width.
            auto total = [&] {
                int width = 0;
                for (int c = 0; c < ColumnCount; ++c)
                    width += header->sectionSize(c);
                return width;
            };
            form.resize(1400, form.height());
            QTRY_COMPARE(total(), form.List()->viewport()->width());
            const int message = header->sectionSize(colMessage);
            form.resize(1500, form.height());
            QTRY_COMPARE(header->sectionSize(colMessage), message + 100);
            header->resizeSection(colHostname, 173);
            header->moveSection(header->visualIndex(colProcess), 1);
            FForm.reset(); // closed: the layout is saved
        }
        TMainForm& again = Form();
        QHeaderView* header = again.List()->horizontalHeader();
        QCOMPARE(header->sectionSize(colHostname), 173);
        QCOMPARE(header->visualIndex(colProcess), 1);
        QVERIFY(!header->isSortIndicatorShown());
    }

    void exportWritesTheFile() {
        FStore->Append(kAlpha + kBroken);
        TMainForm& form = Form();
        QTRY_COMPARE_WITH_TIMEOUT(RowCount(form), 2, WaitMs);
        QAction* exportAction = MenuAction(form, QStringLiteral("Export..."));
        QVERIFY(exportAction);

        // Cancelled: nothing written, nothing said.
        exportAction->trigger();
        QCOMPARE(FDialogs->ExportAsked, 1);
        QVERIFY(FDialogs->Messages.empty());

        const std::filesystem::path out = FStore->Dir() / "export.txt";
        FDialogs->ExportPath = QString::fromStdString(out.string());
        exportAction->trigger();
        QCOMPARE(FDialogs->Messages.size(), 1u);
        QCOMPARE(FDialogs->Messages[0].Text, QStringLiteral("Log has been exported"));
        QCOMPARE(FDialogs->Messages[0].Type, TMsgDlgType::mtInformation);
        QCOMPARE(FDialogs->Messages[0].Buttons, TMsgDlgButtons::mbOK);
        const std::string time = CellText(form, 0, colTime).toStdString();
        QCOMPARE(ReadFile(out),
                 "\xEF\xBB\xBF"
                 "Time,Hostname,Message,Severity,Facility,Msg ID,Struct Data,PID,Process\r\n" +
                     time + ",alpha,hello five,CRITICAL,SECURITY1,ID47,,1234,app\r\n" +
                     ",,\"Tessel message too short (\"\"<999>broken\"\")\",,,,,,\r\n");

        // A path that cannot be written: the error message, the list untouched.
        FDialogs->ExportPath = QString::fromStdString((FStore->Dir() / "no" / "x.txt").string());
        exportAction->trigger();
        QCOMPARE(FDialogs->Messages.size(), 2u);
        QVERIFY2(FDialogs->Messages[1].Text.startsWith(QStringLiteral("Error during export: ")),
                 qPrintable(FDialogs->Messages[1].Text));
        QCOMPARE(FDialogs->Messages[1].Type, TMsgDlgType::mtError);
        QCOMPARE(RowCount(form), 2);
    }

    void exitFromTheTrayMenuEndsAHiddenViewer() {
        TMainForm& form = Form();
        QSignalSpy closed(&form, &TMainForm::Closed);
        form.hide(); // as in the tray
        QAction* exit = nullptr;
        for (QAction* item : form.Tray()->contextMenu()->actions())
            if (item->text() == QStringLiteral("Exit")) exit = item;
        QVERIFY(exit);
        QCOMPARE(form.Tray()->contextMenu()->defaultAction()->text(), QStringLiteral("Open"));
        exit->trigger();
        QCOMPARE(closed.size(), 1);
    }

    void theStandardQuestionAnswersNoOnEnter() {
        // The real message box, answered by a key: the default button is No.
        const Qt::Key keys[] = {Qt::Key_Return, Qt::Key_Enter, Qt::Key_Escape};
        QWidget parent;
        for (const Qt::Key key : keys) {
            bool pressed = false;
            int ticks = 0;
            QTimer poll;
            poll.setInterval(10);
            connect(&poll, &QTimer::timeout, [&] {
                auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
                if (!box) return;
                if (!pressed) {
                    pressed = true;
                    QTest::keyClick(box, key);
                } else if (++ticks > 300) {
                    box->reject(); // the key did not close it: give up, not hang
                }
            });
            poll.start();
            const TModalResult answer = StandardDialogs().ShowMessage(
                &parent, QStringLiteral("Are you sure you want to delete previous Tessel files?"),
                TMsgDlgType::mtConfirmation, TMsgDlgButtons::mbYesNo);
            poll.stop();
            QVERIFY(pressed);
            QCOMPARE(answer, TModalResult::mrNo);
            QVERIFY(ticks <= 300);
        }
    }

    void deleteOlderLogsAsksFirst() {
        // The collector stopped (no one holds today's file), an administrator's own .log
        // beside the store's files.
        FStore->Append(kAlpha);
        const std::filesystem::path folder = FStore->TodayFile().parent_path();
        std::ofstream(folder / "Tessel.1.log") << "old\r\n";
        std::ofstream(folder / "notes-admin.log") << "keep\r\n";
        TMainForm& form = Form();
        QTRY_COMPARE_WITH_TIMEOUT(RowCount(form), 1, WaitMs);
        QAction* deleteAction = MenuAction(form, QStringLiteral("Delete older logs..."));
        QVERIFY(deleteAction);

        FDialogs->ConfirmAnswer = TModalResult::mrNo;
        deleteAction->trigger();
        QCOMPARE(FDialogs->Messages.size(), 1u);
        QCOMPARE(FDialogs->Messages[0].Text,
                 QStringLiteral("Are you sure you want to delete previous Tessel files?\n\n") +
                     QString::fromStdString((folder / "Tessel.1.log").string()));
        QCOMPARE(FDialogs->Messages[0].Type, TMsgDlgType::mtConfirmation);
        QCOMPARE(FDialogs->Messages[0].Buttons, TMsgDlgButtons::mbYesNo);
        QVERIFY(std::filesystem::exists(folder / "Tessel.1.log"));

        FDialogs->ConfirmAnswer = TModalResult::mrYes;
        deleteAction->trigger();
        QCOMPARE(FDialogs->Messages.size(), 3u);
        QCOMPARE(FDialogs->Messages[2].Text, QStringLiteral("Logs have been deleted!"));
        QCOMPARE(FDialogs->Messages[2].Type, TMsgDlgType::mtInformation);
        QCOMPARE(FDialogs->Messages[2].Buttons, TMsgDlgButtons::mbOK);
        QVERIFY(!std::filesystem::exists(folder / "Tessel.1.log"));
        QVERIFY(std::filesystem::exists(FStore->TodayFile()));
        QVERIFY(std::filesystem::exists(folder / "notes-admin.log"));
        QCOMPARE(RowCount(form), 1); // the rows stay
    }
};

QTEST_MAIN(TMainFormTest)
#include "MainFormTest.moc"
