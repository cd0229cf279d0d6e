// The Linux viewer at a day's work: the count of lines an invalid range turned away, the
// place kept through a change of the filter, following through resizes and selections, the
// day selector that neither the wheel nor stray keys move.

#include "QtTesting.h"

#include "HighlightDelegate.h"

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QWheelEvent>

#include <cmath>
#include <fstream>

using namespace tessel;
using namespace tessel::qt;
using namespace tessel::qt::testing;

namespace {

// Builds CRLF-terminated BSD syslog lines numbered From to To - 1, with priority 8 + Severity.
// Every tenth number reads "disk n" and the rest "plain n", so Lines(10, 12, 3) gives "<11>...
// disk 10" and "<11>... plain 11".
std::string Lines(int From, int To, int Severity = 5) {
    std::string lines;
    for (int n = From; n < To; ++n)
        lines += "<" + std::to_string(8 + Severity) +
                 ">Mar  6 08:00:00 host app: " + (n % 10 == 0 ? "disk " : "plain ") +
                 std::to_string(n) + "\r\n";
    return lines;
}

// Looks through each menu bar entry's menu for an item whose text matches exactly, and returns
// nullptr when none does.
QAction* MenuAction(TMainForm& Form, const QString& Text) {
    for (QAction* menu : Form.menuBar()->actions())
        for (QAction* item : menu->menu()->actions())
            if (item->text() == Text) return item;
    return nullptr;
}

// True only when column 0 of Row lies wholly inside the viewport. An invalid rect, as for a row
// outside the model, gives false.
bool RowInView(const TMainForm& Form, int Row) {
    const QRect cell = Form.List()->visualRect(Form.List()->model()->index(Row, 0));
    return cell.isValid() && Form.List()->viewport()->rect().contains(cell);
}

// Also true when the list needs no scrolling, since both values are then 0.
bool AtEnd(const TMainForm& Form) {
    const QScrollBar* bar = Form.List()->verticalScrollBar();
    return bar->value() == bar->maximum();
}

// Sends a vertical wheel event to the widget's centre. A positive Delta scrolls up, and 120 is one
// notch, so 360 is three.
void Wheel(QWidget* Target, int Delta) {
    const QPoint at = Target->rect().center();
    QWheelEvent event(at, Target->mapToGlobal(at), QPoint(), QPoint(0, Delta), Qt::NoButton,
                      Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(Target, &event);
}

} // namespace

// Each slot starts with Begin and ends with End, so every test gets fresh FStore, FDialogs,
// FService and FForm.
class TDayWorkTest : public QObject, private TFormFixture {
    Q_OBJECT

private:
    // Every test here uses the form shown at 900 by 600.
    TMainForm& Form() { return ShowForm(900, 600); }

private slots:
    void init() { Begin(); }
    void cleanup() { End(); }

    void skippedLinesAreCountedUntilApply() {
        FStore->Append(Lines(0, 1));
        TMainForm& form = Form();
        QTRY_COMPARE_WITH_TIMEOUT(RowCount(form), 1, WaitMs);
        QCOMPARE(form.SkippedPanel()->text(), QString());
        // A Warning maximum with an Informational minimum leaves an empty range. Apply is then
        // disabled, and incoming lines are counted instead of listed.
        form.MaxLevelBox()->setCurrentIndex(4); // Warning
        form.MinLevelBox()->setCurrentIndex(6); // Informational: invalid
        QVERIFY(!form.ApplyButton()->isEnabled());
        // The 26 Error lines are all counted as skipped. After Apply with the lowest minimum they
        // are the 26 rows shown, while the first line, a Notice, stays out as less severe than the
        // Warning maximum.
        FStore->Append(Lines(1, 27, 3));
        QTRY_COMPARE_WITH_TIMEOUT(form.SkippedPanel()->text(),
                                  QStringLiteral("26 new lines not shown: press Apply"), WaitMs);
        form.MinLevelBox()->setCurrentIndex(0);
        QTest::mouseClick(form.ApplyButton(), Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(RowCount(form), 26, WaitMs);
        QCOMPARE(form.SkippedPanel()->text(), QString());
    }

    void clearingTheFilterKeepsTheSelectedRowInView() {
        FStore->Append(Lines(0, 400));
        TMainForm& form = Form();
        QTRY_COMPARE_WITH_TIMEOUT(RowCount(form), 400, WaitMs);
        QTRY_VERIFY_WITH_TIMEOUT(AtEnd(form), WaitMs);

        form.SearchBox()->setText(QStringLiteral("disk"));
        QTRY_COMPARE_WITH_TIMEOUT(RowCount(form), 40, WaitMs);
        form.List()->selectRow(12); // "disk 120"
        QCOMPARE(CellText(form, 12, colMessage), QStringLiteral("disk 120"));
        form.SearchBox()->clear();
        QTRY_COMPARE_WITH_TIMEOUT(RowCount(form), 400, WaitMs);
        const QModelIndexList selected = form.List()->selectionModel()->selectedRows();
        QCOMPARE(selected.size(), 1);
        // Clearing the filter maps the selection back to its row in the full list, 120, and keeps
        // it current and in view.
        QCOMPARE(selected.front().row(), 120);
        QVERIFY(RowInView(form, 120));
        QCOMPARE(form.List()->currentIndex().row(), 120);

        // The keys act on it, and new rows do not pull the view away from it.
        form.List()->setFocus();
        QTest::keyClick(form.List(), Qt::Key_Down);
        QCOMPARE(form.List()->currentIndex().row(), 121);
        // With the view no longer at the end, the 10 new rows are counted in the panel instead of
        // pulling the view away.
        FStore->Append(Lines(400, 410));
        QTRY_COMPARE_WITH_TIMEOUT(RowCount(form), 410, WaitMs);
        QVERIFY(RowInView(form, 121));
        QTRY_COMPARE_WITH_TIMEOUT(
            form.NewRowsPanel()->text().contains(QStringLiteral("10 new rows")), true, WaitMs);
    }

    void followingSurvivesResizesAndSelectionsButNotScrollingUp() {
        FStore->Append(Lines(0, 300));
        TMainForm& form = Form();
        QTRY_COMPARE_WITH_TIMEOUT(RowCount(form), 300, WaitMs);
        QTRY_VERIFY_WITH_TIMEOUT(AtEnd(form), WaitMs);

        // A click on a row, then a smaller window: still following.
        form.List()->selectRow(RowCount(form) - 3);
        // Shrinking the window by 150 px must not end following. The short wait lets the resize
        // settle before new lines arrive.
        form.resize(form.width(), form.height() - 150);
        QTest::qWait(50);
        FStore->Append(Lines(300, 305));
        QTRY_COMPARE_WITH_TIMEOUT(RowCount(form), 305, WaitMs);
        QTRY_VERIFY_WITH_TIMEOUT(AtEnd(form), WaitMs);
        QVERIFY(form.Core().Following());
        QCOMPARE(form.NewRowsPanel()->text(), QString());

        // The wheel up: the view stays, new rows are counted.
        Wheel(form.List()->viewport(), 360);
        QTRY_VERIFY_WITH_TIMEOUT(!form.Core().Following(), WaitMs);
        // The scroll value is kept to show that the 3 appended rows leave it unchanged.
        const int value = form.List()->verticalScrollBar()->value();
        FStore->Append(Lines(305, 308));
        QTRY_VERIFY_WITH_TIMEOUT(form.NewRowsPanel()->text().contains(QStringLiteral("3 new rows")),
                                 WaitMs);
        QCOMPARE(form.List()->verticalScrollBar()->value(), value);
        // End follows again.
        form.List()->setFocus();
        QTest::keyClick(form.List(), Qt::Key_End);
        QTRY_VERIFY_WITH_TIMEOUT(AtEnd(form), WaitMs);
        QVERIFY(form.Core().Following());
        QCOMPARE(form.NewRowsPanel()->text(), QString());
    }

    void dayBoxMovesOnlyByItsListAndLeavesADeletedDay() {
        FStore->Append(Lines(0, 3));
        const auto folder = FStore->TodayFile().parent_path();
        for (const char* name : {"Tessel.1.log", "Tessel.2.log"}) {
            std::ofstream(folder / name, std::ios::binary) << Lines(0, 5);
            // "Tessel." is seven characters, so name[7] is the file's digit. File 1 gets the
            // earlier modification time and file 2 the later.
            SetFileModTime(folder / name,
                           LocalToFileTime({2024, 3, name[7] == '1' ? 4 : 5, 9, 0, 0, 0}));
        }
        TMainForm& form = Form();
        QTRY_COMPARE_WITH_TIMEOUT(RowCount(form), 3, WaitMs);
        QComboBox* box = form.DayBox();
        // The box holds today's file plus the two older ones.
        QCOMPARE(box->count(), 3);
        QCOMPARE(box->currentIndex(), 0);

        // The wheel and the keys do not switch days.
        Wheel(box, -120);
        box->setFocus();
        for (Qt::Key key : {Qt::Key_End, Qt::Key_Down, Qt::Key_PageDown, Qt::Key_M})
            QTest::keyClick(box, key);
        // Neither the wheel nor End, Down, PageDown or a letter changed the day.
        QCOMPARE(box->currentIndex(), 0);
        QCOMPARE(form.Core().SelectedDay(), 0);

        // Chosen in its list: Tuesday; then deleted with the older logs: back to today.
        box->setCurrentIndex(1);
        emit box->activated(1);
        // The list's second entry maps to day 2 in the core, which holds 5 lines.
        QCOMPARE(form.Core().SelectedDay(), 2);
        QTRY_COMPARE_WITH_TIMEOUT(RowCount(form), 5, WaitMs);
        // The confirmation is answered Yes so the deletion runs. The older files go, only Today is
        // left, and the selection falls back to day 0.
        FDialogs->ConfirmAnswer = TModalResult::mrYes;
        MenuAction(form, QStringLiteral("Delete older logs..."))->trigger();
        QCOMPARE(form.Core().SelectedDay(), 0);
        QCOMPARE(box->currentText(), QStringLiteral("Today"));
        QCOMPARE(box->count(), 1);
        QTRY_COMPARE_WITH_TIMEOUT(RowCount(form), 3, WaitMs);
        // Apply after the deletion still lists today's 3 rows.
        QTest::mouseClick(form.ApplyButton(), Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(RowCount(form), 3, WaitMs);
        QCOMPARE(FDialogs->Messages.back().Text, QStringLiteral("Logs have been deleted!"));
    }

    void highlightF3F8AndGoToTime() {
        FStore->Append(Lines(0, 5, 6) + Lines(5, 6, 3) + Lines(6, 25, 6) + Lines(25, 26, 2) +
                       Lines(26, 40, 6));
        TMainForm& form = Form();
        QTRY_COMPARE_WITH_TIMEOUT(RowCount(form), 40, WaitMs);

        // Highlight only: every row stays, F3 / Shift+F3 and Enter step through the matches.
        form.HighlightBox()->setChecked(true);
        form.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&form));
        form.SearchBox()->setFocus();
        QTest::keyClicks(form.SearchBox(), QStringLiteral("disk"));
        QTest::keyClick(form.SearchBox(), Qt::Key_Return); // runs the filter without waiting
        QCOMPARE(RowCount(form), 40);
        auto current = [&] { return form.List()->currentIndex().row(); };
        QCOMPARE(current(), 0); // "disk 0"
        // With the matches found, Return moves to the next one, 0 then 10. F3 then goes to 20 and
        // Shift+F3 back to 10.
        QTest::keyClick(form.SearchBox(), Qt::Key_Return);
        QCOMPARE(current(), 10);
        QTest::keyClick(form.SearchBox(), Qt::Key_F3);
        QCOMPARE(current(), 20);
        QTest::keyClick(form.SearchBox(), Qt::Key_F3, Qt::ShiftModifier);
        QCOMPARE(current(), 10);
        QVERIFY(RowInView(form, 10));
        QCOMPARE(form.SearchBox()->text(), QStringLiteral("disk")); // no key went into it

        // The match is drawn highlighted in its Message cell, and only there.
        QTest::qWait(50);
        const QImage shot = form.List()->viewport()->grab().toImage();
        const QColor mark = THighlightDelegate::MatchColor(form.List()->palette());
        auto marked = [&](int Row, int Column) {
            const QRect cell = form.List()->visualRect(form.List()->model()->index(Row, Column));
            int count = 0;
            for (int y = cell.top(); y <= cell.bottom(); ++y)
                for (int x = cell.left(); x <= cell.right(); ++x)
                    count += QColor(shot.pixel(x, y)) == mark;
            return count;
        };
        QVERIFY(marked(20, colMessage) > 20);
        QCOMPARE(marked(21, colMessage), 0);
        QCOMPARE(marked(20, colHostname), 0);

        // F8 / Shift+F8: rows of Error or worse, from the selected one.
        form.List()->setFocus();
        // From row 10, F8 finds the next row of Error or worse, 25, and Shift+F8 from there finds
        // the previous one, 5.
        QTest::keyClick(form.List(), Qt::Key_F8);
        QCOMPARE(current(), 25);
        QTest::keyClick(form.List(), Qt::Key_F8, Qt::ShiftModifier);
        QCOMPARE(current(), 5);

        // Filtering again: the selected row stays selected.
        QTest::keyClick(form.List(), Qt::Key_F3);
        QCOMPARE(current(), 10);
        form.HighlightBox()->setChecked(false);
        QCOMPARE(RowCount(form), 4);
        QCOMPARE(CellText(form, current(), colMessage), QStringLiteral("disk 10"));
        form.HighlightBox()->setChecked(true);

        // Ctrl+G, from the search box too.
        std::string dated;
        // Three RFC 5424 lines at 07:30, 08:30 and 09:30 UTC, with messages "at 7" to "at 9".
        for (int n = 0; n < 3; ++n)
            dated += "<14>1 2024-03-06T0" + std::to_string(7 + n) + ":30:00Z host app - - - at " +
                     std::to_string(7 + n) + "\r\n";
        FStore->Append(dated);
        QTRY_COMPARE_WITH_TIMEOUT(RowCount(form), 43, WaitMs);
        form.SearchBox()->setFocus();
        // The Go To dialog's answer comes from FDialogs->GoToText. An answer that is not a time,
        // such as "soon", brings the format message instead of moving.
        FDialogs->GoToText = QStringLiteral("08:00:01");
        QTest::keyClick(form.SearchBox(), Qt::Key_G, Qt::ControlModifier);
        QCOMPARE(FDialogs->GoToAsked, 1);
        QCOMPARE(CellText(form, current(), colMessage), QStringLiteral("at 8"));
        FDialogs->GoToText = QStringLiteral("soon");
        QTest::keyClick(form.SearchBox(), Qt::Key_G, Qt::ControlModifier);
        QCOMPARE(FDialogs->Messages.back().Text,
                 QString::fromUtf8(GoToTimeFormatText.data(), GoToTimeFormatText.size()));
    }

    void menusOpenWithAltAndCommandsWorkFromTheSearchBox() {
        FStore->Append(Lines(0, 3));
        TMainForm& form = Form();
        QTRY_COMPARE_WITH_TIMEOUT(RowCount(form), 3, WaitMs);
        form.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&form));
        form.SearchBox()->setFocus();

        // Ctrl+E exports, though the line edit has a use of its own for it.
        FDialogs->ExportPath.clear(); // cancelled
        QTest::keyClick(form.SearchBox(), Qt::Key_E, Qt::ControlModifier);
        // An empty ExportPath answers the export dialog as cancelled. The count shows that Ctrl+E
        // reached the command rather than the line edit.
        QCOMPARE(FDialogs->ExportAsked, 1);

        // Ctrl+F comes back to the box; Esc empties it at once.
        form.List()->setFocus();
        QTest::keyClick(form.List(), Qt::Key_F, Qt::ControlModifier);
        QTRY_VERIFY_WITH_TIMEOUT(form.SearchBox()->hasFocus(), WaitMs);
        // Of "disk 0", "plain 1" and "plain 2", only one line contains "plain 1".
        QTest::keyClicks(form.SearchBox(), QStringLiteral("plain 1"));
        QTRY_COMPARE_WITH_TIMEOUT(RowCount(form), 1, WaitMs);
        // Esc clears the box and the filter at once, with no delay.
        QTest::keyClick(form.SearchBox(), Qt::Key_Escape);
        QCOMPARE(form.SearchBox()->text(), QString());
        QCOMPARE(RowCount(form), 3);
        // Alt+A opens "Action" and types nothing.
        QMenu* action = nullptr;
        for (QAction* menu : form.menuBar()->actions())
            if (menu->text() == QStringLiteral("&Action")) action = menu->menu();
        QVERIFY(action);
        // The menu's title carries &A, so Alt+A opens it, and the search box must not receive the
        // letter.
        QTest::keyClick(form.SearchBox(), Qt::Key_A, Qt::AltModifier);
        QTRY_VERIFY_WITH_TIMEOUT(action->isVisible(), WaitMs);
        QCOMPARE(form.SearchBox()->text(), QString());
        action->close();
    }

    // The status colours stay readable on a dark theme; every column shows at the size the
    // window opens with on a 1280 x 800 screen; the header's menu hides and shows columns.
    void statusColoursColumnsAndTheirMenu() {
        // The service is found but stopped, so the status first reads "not running".
        FService->Found = true;
        FService->Running = false;
        const QPalette original = QGuiApplication::palette();
        QPalette dark = original;
        dark.setColor(QPalette::Window, QColor(40, 40, 40));
        dark.setColor(QPalette::WindowText, QColor(220, 220, 220));
        dark.setColor(QPalette::Text, QColor(220, 220, 220));
        QGuiApplication::setPalette(dark);
        TMainForm& form = Form();
        // The contrast ratio is computed from relative luminance as in WCAG, and 4.5 is the ratio
        // that standard asks of normal text.
        auto contrast = [](const QColor& A, const QColor& B) {
            auto luminance = [](const QColor& C) {
                auto channel = [](double V) {
                    return V <= 0.03928 ? V / 12.92 : std::pow((V + 0.055) / 1.055, 2.4);
                };
                return 0.2126 * channel(C.redF()) + 0.7152 * channel(C.greenF()) +
                       0.0722 * channel(C.blueF());
            };
            // Adds 0.05 to each luminance and divides the larger by the smaller, so the ratio runs
            // from 1 to 21.
            const double a = luminance(A) + 0.05, b = luminance(B) + 0.05;
            return a > b ? a / b : b / a;
        };
        for (const bool running : {false, true}) {
            FService->Running = running;
            QTRY_VERIFY_WITH_TIMEOUT(
                form.StatusPanel()->text().contains(running ? QStringLiteral("Server running")
                                                            : QStringLiteral("not running")),
                WaitMs);
            const QColor text = form.StatusPanel()->palette().color(QPalette::WindowText);
            QVERIFY2(contrast(text, QColor(40, 40, 40)) >= 4.5, qPrintable(text.name()));
        }
        // The palette is put back so later slots draw with the original colours.
        QGuiApplication::setPalette(original);

        // A window made anew, as at start (the test's own size aside): all columns in view.
        FForm.reset();
        // The old window is destroyed first, and a new one is made with default options and shown
        // at the size it chooses.
        FForm = std::make_unique<TMainForm>(FStore->Options(*FDialogs, *FService));
        FForm->show();
        TMainForm& fresh = *FForm;
        const QRect screen = fresh.screen()->availableGeometry();
        // The column check runs only on screens of at least 1280 by 800.
        if (screen.width() >= 1280 && screen.height() >= 800) {
            QVERIFY(fresh.width() <= screen.width());
            QTest::qWait(50);
            QVERIFY(!fresh.List()->horizontalScrollBar()->isVisible());
        }

        // The header's menu: Struct Data hidden, kept for the next window; one column stays.
        QMenu* menu = fresh.ColumnsMenu();
        // The menu has one checkable action per column.
        QCOMPARE(menu->actions().size(), ColumnCount);
        menu->actions()[colStructData]->setChecked(false);
        QVERIFY(fresh.List()->horizontalHeader()->isSectionHidden(colStructData));
        // Destroying the form saves its layout, so the next form starts with the column hidden.
        FForm.reset(); // saves the layout
        FForm = std::make_unique<TMainForm>(FStore->Options(*FDialogs, *FService));
        QVERIFY(FForm->List()->horizontalHeader()->isSectionHidden(colStructData));
        menu = FForm->ColumnsMenu();
        QVERIFY(!menu->actions()[colStructData]->isChecked());
        menu->actions()[colStructData]->setChecked(true);
        QVERIFY(!FForm->List()->horizontalHeader()->isSectionHidden(colStructData));
        // The shown column gets back a usable width of at least 20 px.
        QVERIFY(FForm->List()->columnWidth(colStructData) >= 20);
    }
};

QTEST_MAIN(TDayWorkTest)
#include "DayWorkTest.moc"
