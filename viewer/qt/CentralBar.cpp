/*
 * Builds the central store's range bar: a combo of spans, two date-time boxes shown only for the
 * from-to span, and a "Live" check box. User edits reach the window as RangeChanged or
 * LiveChanged, and the window then reads Range() and Live(). ShowRange works the other way: it
 * shows a range the core set, with signals blocked so nothing echoes back. The combo's index is
 * cast to and from TCentralSpan, so CentralRangeItems must list the spans in the enum's order.
 */
#include "CentralBar.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDateTime>
#include <QDateTimeEdit>
#include <QHBoxLayout>

namespace tessel::qt {

namespace {

QString FromUtf8(std::string_view Text) {
    return QString::fromUtf8(Text.data(), static_cast<qsizetype>(Text.size()));
}

} // namespace

TCentralBar::TCentralBar(QWidget* Parent) : QWidget(Parent) {
    cmbRange = new QComboBox(this);
    for (std::string_view item : CentralRangeItems)
        cmbRange->addItem(FromUtf8(item));
    // The combo index is the enum's value, so this starts the bar on the last hour.
    cmbRange->setCurrentIndex(static_cast<int>(TCentralSpan::csLastHour));
    cmbRange->setToolTip(QStringLiteral("The receive times of the rows asked for"));
    // From-to starts as the last hour, to the minute.
    const QDateTime now = QDateTime::currentDateTime();
    // Seconds and milliseconds are dropped. At 14:37:52 the minute is 14:37, so From is 13:37 and
    // To is 14:38, which means the excluded end still covers the current minute.
    const QDateTime minute(now.date(), QTime(now.time().hour(), now.time().minute()));
    edtFrom = new QDateTimeEdit(minute.addSecs(-3600), this);
    edtTo = new QDateTimeEdit(minute.addSecs(60), this);
    for (QDateTimeEdit* edit : {edtFrom, edtTo}) {
        edit->setDisplayFormat(QStringLiteral("yyyy-MM-dd HH:mm"));
        edit->setCalendarPopup(true);
        // The boxes stay hidden until the from-to span is chosen; RangeChange and ShowRange toggle
        // them.
        edit->hide();
    }
    edtFrom->setToolTip(QStringLiteral("From (local time, included)"));
    edtTo->setToolTip(QStringLiteral("To (local time, not included)"));
    chkLive = new QCheckBox(FromUtf8(CentralLiveCaption), this);
    chkLive->setToolTip(QStringLiteral("Ask for new rows every 2 seconds and follow them"));

    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(cmbRange);
    layout->addWidget(edtFrom);
    layout->addWidget(edtTo);
    layout->addWidget(chkLive);

    // activated fires only on a user's choice, not on setCurrentIndex.
    connect(cmbRange, &QComboBox::activated, this, &TCentralBar::RangeChange);
    // editingFinished fires on Enter or on leaving the box, not at each keystroke, so the core is
    // not asked at every digit typed.
    connect(edtFrom, &QDateTimeEdit::editingFinished, this, &TCentralBar::RangeChanged);
    connect(edtTo, &QDateTimeEdit::editingFinished, this, &TCentralBar::RangeChanged);
    connect(chkLive, &QCheckBox::toggled, this, &TCentralBar::LiveChanged);
}

void TCentralBar::RangeChange() {
    // The from-to boxes and live are tied to one span only.
    const bool between = cmbRange->currentIndex() == static_cast<int>(TCentralSpan::csBetween);
    edtFrom->setVisible(between);
    edtTo->setVisible(between);
    // Rows of a closed span never grow: nothing to follow.
    if (between && chkLive->isChecked()) {
        // Unchecking goes through the toggled connection, so LiveChanged(false) is emitted before
        // RangeChanged below.
        chkLive->setChecked(false);
    }
    chkLive->setEnabled(!between);
    emit RangeChanged();
}

TCentralRange TCentralBar::Range() const {
    TCentralRange range;
    // This relies on the combo's items being in TCentralSpan order.
    range.Span = static_cast<TCentralSpan>(cmbRange->currentIndex());
    if (range.Span == TCentralSpan::csBetween) {
        // QDateTimeEdit holds local time; toSecsSinceEpoch gives UTC seconds. For the other spans
        // From and To keep their values as constructed.
        range.From = edtFrom->dateTime().toSecsSinceEpoch();
        range.To = edtTo->dateTime().toSecsSinceEpoch();
    }
    return range;
}

bool TCentralBar::Live() const {
    return chkLive->isChecked();
}

void TCentralBar::ShowRange(const TCentralRange& Range) {
    // Without the blockers the date-time boxes could emit their signals, and the change would be
    // sent back to the core it came from. Each blocker lifts when it goes out of scope.
    const QSignalBlocker quietRange(cmbRange);
    const QSignalBlocker quietFrom(edtFrom);
    const QSignalBlocker quietTo(edtTo);
    cmbRange->setCurrentIndex(static_cast<int>(Range.Span));
    const bool between = Range.Span == TCentralSpan::csBetween;
    if (between) {
        edtFrom->setDateTime(QDateTime::fromSecsSinceEpoch(Range.From));
        edtTo->setDateTime(QDateTime::fromSecsSinceEpoch(Range.To));
    }
    edtFrom->setVisible(between);
    edtTo->setVisible(between);
    // Only the enabled state follows the span here; the check state is left as it is, and no
    // LiveChanged is sent.
    chkLive->setEnabled(!between);
}

} // namespace tessel::qt
