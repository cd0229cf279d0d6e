// The controls beside the day selector while the central store is shown: the time range
// (the last 15 minutes, hour, day, 7 days, or from-to) and "Live". The window shows the bar
// only for the central store and hands Range() and Live() to the core when they change.
#pragma once

#include "CentralSettings.h"
#include "CentralSource.h"

#include <QWidget>

class QCheckBox;
class QComboBox;
class QDateTimeEdit;

namespace tessel::qt {

class TCentralBar final : public QWidget {
    Q_OBJECT
public:
    explicit TCentralBar(QWidget* Parent);

    // The range as shown; From and To in UTC seconds (the boxes show local time).
    TCentralRange Range() const;
    bool Live() const;
    // Shows a range the core chose (a timeline bar clicked); no signal.
    void ShowRange(const TCentralRange& Range);

    QComboBox* RangeBox() const noexcept { return cmbRange; }
    QDateTimeEdit* FromBox() const noexcept { return edtFrom; }
    QDateTimeEdit* ToBox() const noexcept { return edtTo; }
    QCheckBox* LiveBox() const noexcept { return chkLive; }

signals:
    // The user chose another range or moved from-to; switched live.
    void RangeChanged();
    void LiveChanged(bool On);

private:
    void RangeChange();

    QComboBox* cmbRange = nullptr;
    QDateTimeEdit* edtFrom = nullptr;
    QDateTimeEdit* edtTo = nullptr;
    QCheckBox* chkLive = nullptr;
};

} // namespace tessel::qt
