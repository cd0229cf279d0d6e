/*
 * Draws a histogram of message counts over time and lets the user pick a bar with the mouse or the
 * keyboard. SetTimeline stores the counts and range, and LayOut fits them into bars across the
 * plot width through LayOutTimeline. paintEvent stacks each bar's severity bands, marks bars with
 * errors in a strip below and writes time labels under that strip. The chosen bar is held as a
 * start time in FCursorTime, so it carries over to a new layout; choosing a bar emits BarChosen
 * with its time span.
 */
#include "TimelineView.h"

#include <QHelpEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QToolTip>

#include <algorithm>

namespace tessel::qt {

namespace {

// kMargin is the blank border; PlotRect adds one more pixel on each side for the frame line.
constexpr int kMargin = 2;
constexpr int kStripHeight = 3; // the errors' marks under the bars
constexpr int kStripGap = 2;

QColor Mix(const QColor& A, const QColor& B, double Share) {
    // Share 0 gives A and 1 gives B; 0.75 lands three quarters of the way to B, with each channel
    // rounded to the nearest integer.
    auto mix = [Share](int X, int Y) { return static_cast<int>(X + (Y - X) * Share + 0.5); };
    return QColor(mix(A.red(), B.red()), mix(A.green(), B.green()), mix(A.blue(), B.blue()));
}

TRgb RgbOf(const QColor& C) {
    return {C.red(), C.green(), C.blue()};
}

} // namespace

TTimelineView::TTimelineView(QWidget* Parent) : QWidget(Parent) {
    setFocusPolicy(Qt::StrongFocus);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setAccessibleName(QStringLiteral("Timeline"));
    setToolTip(QString()); // answered per bar in event()
    // paintEvent fills the whole rect first, so Qt need not clear the background.
    setAttribute(Qt::WA_OpaquePaintEvent);
}

QColor TTimelineView::SeverityColor(int Severity, const QPalette& Palette) {
    const TRgb c = TimelineColor(Severity, RgbOf(Palette.color(QPalette::Base)),
                                 RgbOf(Palette.color(QPalette::Text)),
                                 RgbOf(Palette.color(QPalette::Highlight)));
    return QColor(c.R, c.G, c.B);
}

QSize TTimelineView::sizeHint() const {
    const int line = fontMetrics().height();
    // Four text lines of plot height, plus the error strip, the margins and one label line with 2
    // pixels of spacing.
    return {400, 4 * line + kStripGap + kStripHeight + 2 * kMargin + line + 2};
}

QSize TTimelineView::minimumSizeHint() const {
    return {100, sizeHint().height()};
}

QRect TTimelineView::PlotRect() const {
    const int labels = fontMetrics().height() + 2;
    // The extra pixel leaves room for the frame around the plot; the bottom also keeps the strip
    // and the label line.
    return rect().adjusted(kMargin + 1, kMargin + 1, -kMargin - 1,
                           -(kMargin + labels + kStripGap + kStripHeight));
}

void TTimelineView::SetTimeline(TTimeline Timeline, std::int64_t From, std::int64_t To) {
    FTimeline = std::move(Timeline);
    FFrom = From;
    FTo = To;
    LayOut();
    update();
}

void TTimelineView::LayOut() {
    // At least one pixel wide, so a widget that is not yet sized still gets bars.
    FLayout = LayOutTimeline(FTimeline, std::max(1, PlotRect().width()), FFrom, FTo);
    const int bar = CursorBar();
    setAccessibleDescription(bar >= 0 ? BarText(bar) : QString());
}

int TTimelineView::CursorBar() const noexcept {
    // INT64_MIN means no cursor yet; otherwise the cursor is a time, and BarOf maps it to a bar of
    // the current layout.
    if (FCursorTime == INT64_MIN) return -1;
    return FLayout.BarOf(FCursorTime);
}

QRect TTimelineView::BarRect(int Bar) const {
    if (Bar < 0 || static_cast<std::size_t>(Bar) >= FLayout.Bars.size()) return {};
    const QRect plot = PlotRect();
    const int left = plot.left() + FLayout.BarLeft(static_cast<std::size_t>(Bar), plot.width());
    const int right =
        plot.left() + FLayout.BarLeft(static_cast<std::size_t>(Bar) + 1, plot.width());
    // The right edge is the next bar's left edge, so bars touch without overlapping, and each bar
    // is at least one pixel wide.
    return QRect(left, plot.top(), std::max(1, right - left), plot.height());
}

QString TTimelineView::BarText(int Bar) const {
    return QString::fromStdString(TimelineBarText(FLayout, Bar));
}

void TTimelineView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    const QPalette& pal = palette();
    const QColor base = pal.color(QPalette::Base);
    const QColor text = pal.color(QPalette::Text);
    painter.fillRect(rect(), pal.color(QPalette::Window));
    const QRect plot = PlotRect();
    // The frame reaches below the plot so that it also encloses the error strip.
    const QRect frame = plot.adjusted(-1, -1, 0, kStripGap + kStripHeight);
    painter.fillRect(frame, base);
    painter.setPen(hasFocus() ? pal.color(QPalette::Highlight) : Mix(text, base, 0.75));
    painter.drawRect(frame);

    // With no bars or no counts there is nothing to scale against, so a note is shown instead.
    if (FLayout.Bars.empty() || FLayout.Peak == 0) {
        painter.setPen(Mix(text, base, 0.4));
        painter.drawText(plot, Qt::AlignCenter, QStringLiteral("No messages with a time"));
        return;
    }

    const int cursor = CursorBar();
    if (cursor >= 0) {
        // The chosen bar: a tint behind it and a mark along the top.
        const QRect column = BarRect(cursor);
        QColor mark = pal.color(QPalette::Highlight);
        mark.setAlpha(hasFocus() ? 90 : 60);
        painter.fillRect(column, mark);
        painter.fillRect(QRect(column.left(), column.top(), column.width(), 2),
                         pal.color(QPalette::Highlight));
    }

    // Bottom to top: errors and worse, warnings, notice and informational, debug.
    struct TBand {
        int First, Last;
        QColor Color;
    };
    // Several severities share a band: 0 to 3 take the colour of 3, and 5 and 6 take that of 6.
    const TBand bands[] = {{0, 3, SeverityColor(3, pal)},
                           {4, 4, SeverityColor(4, pal)},
                           {5, 6, SeverityColor(6, pal)},
                           {7, 7, SeverityColor(7, pal)}};
    // Pixels per message, fitting the tallest bar to the plot: a plot height of 60 with Peak 30
    // gives 2.
    const double scale = static_cast<double>(plot.height()) / static_cast<double>(FLayout.Peak);
    const int bottom = plot.bottom() + 1;
    const QRect strip(plot.left(), plot.bottom() + 1 + kStripGap, plot.width(), kStripHeight);
    for (std::size_t i = 0; i < FLayout.Bars.size(); ++i) {
        const TTimelineBin& bar = FLayout.Bars[i];
        const std::uint64_t total = bar.Total();
        QRect column = BarRect(static_cast<int>(i));
        if (column.width() >= 4) column.setWidth(column.width() - 1); // a gap between bars
        if (bar.Errors() > 0)
            painter.fillRect(QRect(column.left(), strip.top(), column.width(), strip.height()),
                             bands[0].Color);
        if (total == 0) continue;
        std::uint64_t below = 0;
        int top = bottom;
        for (const TBand& band : bands) {
            std::uint64_t count = 0;
            for (int severity = band.First; severity <= band.Last; ++severity)
                count += bar.Counts[static_cast<std::size_t>(severity)];
            if (count == 0) continue;
            below += count;
            // Each band's top comes from the running total below it, not from its own count: with
            // scale 2, 5 errors reach 10 pixels up and 10 more informational messages reach 30.
            int y = bottom - static_cast<int>(static_cast<double>(below) * scale + 0.5);
            if (y >= top) y = top - 1; // every band with messages shows
            // Clamping to the plot top can leave a band no room once earlier bands already reach
            // the top; the y < top check then skips it.
            y = std::max(y, plot.top());
            if (y < top)
                painter.fillRect(QRect(column.left(), y, column.width(), top - y), band.Color);
            top = y;
        }
    }
    if (cursor >= 0 && hasFocus()) {
        painter.setPen(QPen(pal.color(QPalette::Highlight), 1));
        painter.drawRect(BarRect(cursor).adjusted(0, 0, -1, -1));
    }

    // Time labels under the strip, at whole steps.
    const QFontMetrics metrics = fontMetrics();
    // Ranges over two days are labelled by day, so the widest label is measured in that form; the
    // 16 pixels keep labels apart.
    const bool days = FLayout.To - FLayout.From > 2 * DaySeconds;
    const int labelWidth =
        metrics.horizontalAdvance(days ? QStringLiteral("00-00") : QStringLiteral("00:00")) + 16;
    const std::int64_t step = TimelineLabelStep(FLayout, plot.width(), labelWidth);
    // A step of zero means no label fits.
    if (step == 0) return;
    painter.setPen(pal.color(QPalette::WindowText));
    const int labelTop = strip.bottom() + 2;
    const double perSecond =
        static_cast<double>(plot.width()) / static_cast<double>(FLayout.To - FLayout.From);
    // Adding step - 1 before FloorTo starts at the first whole step not before From: From 1000
    // with step 600 starts at 1200.
    for (std::int64_t at = FloorTo(FLayout.From + step - 1, step); at < FLayout.To; at += step) {
        const int x =
            plot.left() + static_cast<int>(static_cast<double>(at - FLayout.From) * perSecond);
        const QString label = QString::fromStdString(TimelineLabel(FLayout, at, step));
        const int width = metrics.horizontalAdvance(label);
        // Later labels only lie further right, so the first label that would cross the edge ends
        // the loop.
        if (x + width > rect().right()) break;
        painter.drawLine(x, strip.bottom() + 1, x, strip.bottom() + 2);
        painter.drawText(QRect(x, labelTop, width + 2, metrics.height()),
                         Qt::AlignLeft | Qt::AlignTop, label);
    }
}

void TTimelineView::MoveCursor(int Bar) {
    if (FLayout.Bars.empty()) return;
    // The clamp keeps Left at the first bar and Right at the last bar in place, and turns End's
    // bars - 1 into the last bar.
    Bar = std::clamp(Bar, 0, static_cast<int>(FLayout.Bars.size()) - 1);
    FCursorTime = FLayout.Bars[static_cast<std::size_t>(Bar)].Start;
    setAccessibleDescription(BarText(Bar));
    update();
}

void TTimelineView::Choose(int Bar) {
    if (Bar < 0 || static_cast<std::size_t>(Bar) >= FLayout.Bars.size()) return;
    const std::int64_t from = FLayout.Bars[static_cast<std::size_t>(Bar)].Start;
    emit BarChosen(from, from + FLayout.BarSeconds);
}

void TTimelineView::mousePressEvent(QMouseEvent* Event) {
    if (Event->button() != Qt::LeftButton) {
        QWidget::mousePressEvent(Event);
        return;
    }
    const QRect plot = PlotRect();
    // BarAt takes the x offset inside the plot; a negative answer means the press fell outside the
    // bars.
    const int bar = FLayout.BarAt(Event->position().toPoint().x() - plot.left(), plot.width());
    if (bar < 0) return;
    MoveCursor(bar);
    Choose(bar);
}

void TTimelineView::keyPressEvent(QKeyEvent* Event) {
    const int bars = static_cast<int>(FLayout.Bars.size());
    int cursor = CursorBar();
    if (cursor < 0 && bars > 0) {
        // The cursor starts on the newest bar with messages.
        cursor = bars - 1;
        while (cursor > 0 && FLayout.Bars[static_cast<std::size_t>(cursor)].Total() == 0)
            --cursor;
        // The first arrow press only places the cursor, so the user sees it before it moves.
        if (Event->key() == Qt::Key_Left || Event->key() == Qt::Key_Right) {
            MoveCursor(cursor);
            return;
        }
    }
    switch (Event->key()) {
    case Qt::Key_Left:
        MoveCursor(cursor - 1);
        return;
    case Qt::Key_Right:
        MoveCursor(cursor + 1);
        return;
    case Qt::Key_Home:
        MoveCursor(0);
        return;
    case Qt::Key_End:
        // With no bars this passes -1, and MoveCursor returns on the empty layout.
        MoveCursor(bars - 1);
        return;
    case Qt::Key_Return:
    case Qt::Key_Enter:
    case Qt::Key_Space:
        if (cursor >= 0) {
            MoveCursor(cursor);
            Choose(cursor);
        }
        return;
    default:
        QWidget::keyPressEvent(Event);
    }
}

void TTimelineView::resizeEvent(QResizeEvent* Event) {
    QWidget::resizeEvent(Event);
    // Bar widths depend on the plot width, so the layout is redone on every resize.
    LayOut();
}

bool TTimelineView::event(QEvent* Event) {
    if (Event->type() == QEvent::ToolTip) {
        const auto* help = static_cast<QHelpEvent*>(Event);
        const QRect plot = PlotRect();
        const int bar = FLayout.BarAt(help->pos().x() - plot.left(), plot.width());
        if (bar >= 0)
            QToolTip::showText(help->globalPos(), BarText(bar), this);
        else
            QToolTip::hideText();
        // Handled here so that no widget-wide tip appears; outside the bars, any tip already shown
        // is hidden.
        return true;
    }
    if (Event->type() == QEvent::ShortcutOverride) {
        // The bar cursor's keys are the timeline's, whatever the window binds them to.
        switch (static_cast<QKeyEvent*>(Event)->key()) {
        case Qt::Key_Left:
        case Qt::Key_Right:
        case Qt::Key_Home:
        case Qt::Key_End:
        case Qt::Key_Return:
        case Qt::Key_Enter:
        case Qt::Key_Space:
            // Only the bare keys are claimed; with modifiers they still reach the window's
            // shortcuts.
            if (static_cast<QKeyEvent*>(Event)->modifiers() == Qt::NoModifier) {
                // Accepting the override sends the key to keyPressEvent instead of a matching
                // shortcut.
                Event->accept();
                return true;
            }
            break;
        default:
            break;
        }
    }
    // The frame colour, the cursor tint and the cursor outline all depend on focus, so a focus
    // change repaints.
    if (Event->type() == QEvent::FocusIn || Event->type() == QEvent::FocusOut) update();
    return QWidget::event(Event);
}

} // namespace tessel::qt
