// The table model over the core's message rows. It stores nothing per row: a cell's text is
// made from the row store's UTF-8 view when the view draws it, so a million rows cost the
// table no more than a screenful.
#pragma once

#include "MessageRows.h"

#include <QAbstractTableModel>

namespace tessel::qt {

class TRowsModel final : public QAbstractTableModel {
    Q_OBJECT
public:
    explicit TRowsModel(const TMessageRows& Rows, QObject* Parent = nullptr);

    int rowCount(const QModelIndex& Parent = {}) const override;
    int columnCount(const QModelIndex& Parent = {}) const override;
    QVariant data(const QModelIndex& Index, int Role = Qt::DisplayRole) const override;
    QVariant headerData(int Section, Qt::Orientation Orientation,
                        int Role = Qt::DisplayRole) const override;

    // Takes the row store's new state: rows appended at the end are announced as inserted,
    // an unchanged count as a new order, a smaller count as a new list.
    void Sync();
    // Takes the row store's rows as a new list (the quick filter chose them anew).
    void Reset();

private:
    const TMessageRows& FRows;
    int FCount = 0; // rows announced to the views
};

} // namespace tessel::qt
