// TTimelineView: the strip above the message list that shows how many messages each span of
// time holds, stacked by severity, errors and worse at the bottom in red (and marked in a
// strip below the bars, so a single error shows beside thousands of other messages).
// Clicking a bar, or Enter on the bar cursor (Left/Right/Home/End move it), chooses it.
// Colours come from the widget's palette, so light and dark themes both read.
#pragma once

#include "Timeline.h"

#include <QString>
#include <QWidget>

#include <cstdint>

namespace tessel::qt {

class TTimelineView : public QWidget {
    Q_OBJECT
public:
    explicit TTimelineView(QWidget* Parent = nullptr);

    // The counts to draw over [From, To) (From == To: the busiest day, see LayOutTimeline).
    // The bar cursor stays on the same time while there is a bar for it.
    void SetTimeline(TTimeline Timeline, std::int64_t From = 0, std::int64_t To = 0);
    const TTimeline& Timeline() const noexcept { return FTimeline; }
    const TTimelineLayout& Layout() const noexcept { return FLayout; }
    // The bar under the cursor, or -1.
    int CursorBar() const noexcept;
    // Where bar Bar is drawn (the whole column of the bar, empty or not), in widget pixels.
    QRect BarRect(int Bar) const;
    // "08:05-08:10: 1,234 messages, 5 errors, 12 warnings" for bar Bar.
    QString BarText(int Bar) const;

    // Colours of the severities (0..7) on Palette: errors a strong red that reads on light
    // and dark bases alike, warnings amber, the rest from the palette.
    static QColor SeverityColor(int Severity, const QPalette& Palette);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

signals:
    // A bar was chosen: its span [From, To).
    void BarChosen(qint64 From, qint64 To);

protected:
    void paintEvent(QPaintEvent* Event) override;
    void mousePressEvent(QMouseEvent* Event) override;
    void keyPressEvent(QKeyEvent* Event) override;
    void resizeEvent(QResizeEvent* Event) override;
    bool event(QEvent* Event) override;

private:
    // The area the bars are drawn in.
    QRect PlotRect() const;
    void LayOut();
    void MoveCursor(int Bar);
    void Choose(int Bar);

    TTimeline FTimeline;
    std::int64_t FFrom = 0, FTo = 0;
    TTimelineLayout FLayout;
    std::int64_t FCursorTime = INT64_MIN; // start of the cursor's bar; none yet
};

} // namespace tessel::qt
