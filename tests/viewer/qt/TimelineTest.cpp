// The timeline above the list: the bars of a day drawn from its rows, a bar clicked or
// chosen with the keyboard scrolling the list to the first message of its minute, new rows
// followed, and its colours on light and dark palettes.
#include "DateFormat.h"
#include "QtTesting.h"
#include "TimelineView.h"

#include <QApplication>
#include <QComboBox>
#include <QImage>
#include <QLineEdit>
#include <QScrollBar>

#include <map>

using namespace tessel;
using namespace tessel::qt;
using namespace tessel::qt::testing;

namespace {

constexpr std::int64_t kDay = 19'788 * DaySeconds; // 2024-03-06

// Two hours of a day from 08:00: 2..8 messages a minute, mostly informational, a warning
// every fifth message, errors (one critical) in 08:30..08:34 and nothing in 08:50..08:54.
std::string FixtureDay(int& Lines) {
    std::string text;
    Lines = 0;
    for (int minute = 0; minute < 120; ++minute) {
        if (minute >= 50 && minute < 55) continue;
        const int count = 2 + minute % 7;
        for (int n = 0; n < count; ++n) {
            int severity = (Lines % 5 == 4) ? 4 : 6;
            if (minute >= 30 && minute < 35 && n % 2 == 0) severity = n == 0 ? 2 : 3;
            const int second = n * 59 / count;
            char line[160];
            std::snprintf(line, sizeof line,
                          "<%d>1 2024-03-06T%02d:%02d:%02dZ host-%d app - - - message %d\r\n",
                          8 + severity, 8 + minute / 60, minute % 60, second, n % 3, Lines);
            text += line;
            ++Lines;
        }
    }
    return text;
}

using TCounts = std::array<std::uint32_t, SeverityCount>;

// The shown rows counted per minute, one by one.
std::map<std::int64_t, TCounts> RowCounts(const TMessageRows& Rows) {
    std::map<std::int64_t, TCounts> counts;
    for (std::size_t row = 0; row < Rows.Count(); ++row)
        if (Rows.TimeValue(row) != NoTimeValue && Rows.Severity(row) >= 0)
            ++counts[FloorTo(Rows.TimeValue(row), MinuteSeconds)][Rows.Severity(row)];
    return counts;
}

// The first shown row at or after Time by reading the cells' time values.
int FirstRowAtOrAfter(const TMessageRows& Rows, std::int64_t Time) {
    int best = -1;
    for (std::size_t row = 0; row < Rows.Count(); ++row) {
        const std::int64_t time = Rows.TimeValue(row);
        if (time == NoTimeValue || time < Time) continue;
        if (best < 0 || time < Rows.TimeValue(static_cast<std::size_t>(best)))
            best = static_cast<int>(row);
    }
    return best;
}

std::uint64_t BarsTotal(const TTimelineView& Timeline) {
    std::uint64_t total = 0;
    for (const TTimelineBin& bar : Timeline.Layout().Bars)
        total += bar.Total();
    return total;
}

bool RowInView(const TMainForm& Form, int Row) {
    const QRect at = Form.List()->visualRect(Form.List()->model()->index(Row, 0));
    return at.isValid() && Form.List()->viewport()->rect().intersects(at);
}

bool IsErrorRed(const QColor& C) {
    return C.red() > 180 && C.green() < 100 && C.blue() < 100;
}

double Luminance(const QColor& C) {
    auto channel = [](int V) {
        const double c = V / 255.0;
        return c <= 0.03928 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel(C.red()) + 0.7152 * channel(C.green()) + 0.0722 * channel(C.blue());
}

double Contrast(const QColor& A, const QColor& B) {
    const double a = Luminance(A), b = Luminance(B);
    return (std::max(a, b) + 0.05) / (std::min(a, b) + 0.05);
}

} // namespace

class TTimelineTest : public QObject, private TFormFixture {
    Q_OBJECT

private:
    int FLines = 0;

    // The window over the fixture day, all rows read.
    TMainForm& Form() {
        FStore->Append(FixtureDay(FLines));
        ShowForm(1100, 700);
        [&] {
            QTRY_COMPARE_WITH_TIMEOUT(RowCount(*FForm), FLines, WaitMs);
            QTRY_COMPARE_WITH_TIMEOUT(BarsTotal(*FForm->Timeline()),
                                      static_cast<std::uint64_t>(FLines), WaitMs);
        }();
        return *FForm;
    }

private slots:
    void init() { Begin(); }
    void cleanup() { End(); }

    void barsAreDrawnForTheDayAndFollowNewRows() {
        TMainForm& form = Form();
        TTimelineView* timeline = form.Timeline();
        QVERIFY(timeline);
        QVERIFY(timeline->isVisible());
        // Above the list.
        QVERIFY(timeline->mapTo(&form, QPoint(0, timeline->height())).y() <=
                form.List()->mapTo(&form, QPoint(0, 0)).y());

        // Minute bars over the two hours, each holding the rows of its minute.
        const TTimelineLayout& layout = timeline->Layout();
        QCOMPARE(layout.BarSeconds, MinuteSeconds);
        QCOMPARE(layout.From, kDay + 8 * HourSeconds);
        QCOMPARE(layout.To, kDay + 10 * HourSeconds);
        const auto expected = RowCounts(form.Core().Rows());
        for (const TTimelineBin& bar : layout.Bars) {
            const auto at = expected.find(bar.Start);
            QCOMPARE(bar.Counts, at == expected.end() ? TCounts{} : at->second);
        }

        // Drawn: an error minute shows red at the foot of its bar and in the strip below, a
        // quiet minute nothing, a busy one a bar taller than a quieter one.
        const QImage image = timeline->grab().toImage();
        auto barHeight = [&](int Bar) {
            const QRect at = timeline->BarRect(Bar);
            const QColor base = timeline->palette().color(QPalette::Base);
            int height = 0;
            for (int y = at.top(); y <= at.bottom(); ++y)
                height += image.pixelColor(at.left() + at.width() / 2, y) != base;
            return height;
        };
        const QRect errorBar = timeline->BarRect(32);
        QVERIFY(IsErrorRed(image.pixelColor(errorBar.center().x(), errorBar.bottom())));
        QVERIFY(IsErrorRed(image.pixelColor(errorBar.center().x(), errorBar.bottom() + 3)));
        QVERIFY(!IsErrorRed(image.pixelColor(timeline->BarRect(40).center().x(),
                                             timeline->BarRect(40).bottom() + 3)));
        QCOMPARE(barHeight(52), 0);
        QVERIFY(barHeight(6) > barHeight(7)); // 8 messages against 2
        QVERIFY(barHeight(7) > 0);

        // New rows of today's file: a later minute gets its bar at once.
        FStore->Append("<11>1 2024-03-06T10:30:00Z host-9 app - - - later error\r\n");
        QTRY_COMPARE_WITH_TIMEOUT(RowCount(form), FLines + 1, WaitMs);
        QTRY_COMPARE_WITH_TIMEOUT(timeline->Layout().To,
                                  kDay + 10 * HourSeconds + 31 * MinuteSeconds, WaitMs);
        const int late = timeline->Layout().BarOf(kDay + 10 * HourSeconds + 30 * MinuteSeconds);
        QVERIFY(late >= 0);
        QCOMPARE(timeline->Layout().Bars[static_cast<std::size_t>(late)].Errors(), 1u);

        // The quick filter narrows the bars to the rows shown.
        form.SearchBox()->setText(QStringLiteral("host-1"));
        QTRY_VERIFY_WITH_TIMEOUT(RowCount(form) < FLines, WaitMs);
        QTRY_COMPARE_WITH_TIMEOUT(BarsTotal(*timeline), static_cast<std::uint64_t>(RowCount(form)),
                                  WaitMs);
        QVERIFY(FDialogs->Messages.empty());
    }

    void clickAndKeysScrollTheListToTheFirstRowOfTheMinute() {
        TMainForm& form = Form();
        TTimelineView* timeline = form.Timeline();
        const TMessageRows& rows = form.Core().Rows();
        form.List()->scrollToBottom();

        struct TClick {
            int Minute; // after 08:00
            int Bar;    // the bar clicked
        };
        // A busy minute, an error minute, and a quiet one (the next row after it).
        for (const TClick click : {TClick{3, 3}, TClick{31, 31}, TClick{52, 52}, TClick{0, 0}}) {
            const std::int64_t from = kDay + 8 * HourSeconds + click.Minute * MinuteSeconds;
            const int expected = FirstRowAtOrAfter(rows, from);
            QVERIFY(expected >= 0);
            QTest::mouseClick(timeline, Qt::LeftButton, {}, timeline->BarRect(click.Bar).center());
            QCOMPARE(timeline->CursorBar(), click.Bar);
            QCOMPARE(form.List()->selectionModel()->selectedRows().size(), 1);
            QCOMPARE(form.List()->selectionModel()->selectedRows().front().row(), expected);
            QVERIFY2(RowInView(form, expected), qPrintable(QString::number(click.Minute)));
            if (click.Minute == 52)
                QCOMPARE(rows.TimeValue(static_cast<std::size_t>(expected)), from + 3 * 60);
        }

        // Keyboard: Tab from the day selector reaches the timeline; Right moves the cursor a
        // bar; Enter jumps there.
        form.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&form));
        form.DayBox()->setFocus();
        QTest::keyClick(form.DayBox(), Qt::Key_Tab);
        QCOMPARE(QApplication::focusWidget(), timeline);
        struct TKeys {
            QList<Qt::Key> Keys;
            int Bar; // where the cursor ends
        };
        const TKeys steps[] = {
            {{Qt::Key_Right, Qt::Key_Right, Qt::Key_Right}, 3},
            {{Qt::Key_Left}, 2},
            {{Qt::Key_End}, static_cast<int>(timeline->Layout().Bars.size()) - 1},
            {{Qt::Key_Home, Qt::Key_Right, Qt::Key_Right}, 2},
            {{Qt::Key_Left, Qt::Key_Left, Qt::Key_Left}, 0}, // stops at the first
        };
        for (const TKeys& step : steps) {
            for (Qt::Key key : step.Keys)
                QTest::keyClick(timeline, key);
            QCOMPARE(timeline->CursorBar(), step.Bar);
        }
        QTest::keyClick(timeline, Qt::Key_End);
        for (int n = 0; n < 80; ++n)
            QTest::keyClick(timeline, Qt::Key_Left); // to 08:39
        QCOMPARE(timeline->CursorBar(), 39);
        form.List()->scrollToTop();
        QTest::keyClick(timeline, Qt::Key_Return);
        const int expected = FirstRowAtOrAfter(rows, kDay + 8 * HourSeconds + 39 * MinuteSeconds);
        QCOMPARE(form.List()->selectionModel()->selectedRows().front().row(), expected);
        QVERIFY(RowInView(form, expected));
        QCOMPARE(QApplication::focusWidget(), timeline);
        QVERIFY(timeline->accessibleDescription().startsWith(QStringLiteral("08:39-08:40: ")));
        QVERIFY(FDialogs->Messages.empty());
    }

    void coloursReadOnLightAndDarkPalettes() {
        struct {
            const char* Name;
            QColor Base, Text, Highlight;
        } const palettes[] = {
            {"light", QColor(255, 255, 255), QColor(0, 0, 0), QColor(48, 140, 198)},
            {"dark", QColor(30, 30, 30), QColor(230, 230, 230), QColor(42, 130, 218)},
            {"black", QColor(0, 0, 0), QColor(255, 255, 255), QColor(0, 90, 160)},
        };
        for (const auto& p : palettes) {
            QPalette palette;
            palette.setColor(QPalette::Base, p.Base);
            palette.setColor(QPalette::Text, p.Text);
            palette.setColor(QPalette::Highlight, p.Highlight);
            const QColor error = TTimelineView::SeverityColor(3, palette);
            const QString name = QLatin1String(p.Name);
            QVERIFY2(IsErrorRed(error), qPrintable(name));
            for (int severity = 0; severity < 8; ++severity) {
                const QColor color = TTimelineView::SeverityColor(severity, palette);
                // Every band stands apart from the base it is drawn on, errors most.
                QVERIFY2(Contrast(color, p.Base) >= (severity <= 3 ? 3.0 : 1.5),
                         qPrintable(name + QString::number(severity)));
                if (severity <= 3)
                    QCOMPARE(color, error);
                else
                    QVERIFY2(!IsErrorRed(color), qPrintable(name + QString::number(severity)));
            }
            QVERIFY(TTimelineView::SeverityColor(4, palette) !=
                    TTimelineView::SeverityColor(6, palette));
            QVERIFY(TTimelineView::SeverityColor(6, palette) !=
                    TTimelineView::SeverityColor(7, palette));
        }
    }
};

QTEST_MAIN(TTimelineTest)
#include "TimelineTest.moc"
