#include "RowsModel.h"

#include <QColor>
#include <QGuiApplication>
#include <QPalette>

#include <limits>

namespace tessel::qt {

namespace {

QString FromUtf8(std::string_view Text) {
    return QString::fromUtf8(Text.data(), static_cast<qsizetype>(Text.size()));
}

// Translucent tints over the palette's own base: the text keeps the palette's colour, so
// rows stay readable on light and dark palettes alike.
QVariant TintBrush(TRowTint Tint) {
    switch (Tint) {
    case TRowTint::rtRed:
        return QColor(230, 40, 40, 64);
    case TRowTint::rtAmber:
        return QColor(240, 170, 0, 64);
    default:
        return {};
    }
}

// Debug rows step back: the palette's text moved 40% of the way towards its base, which
// keeps it readable on a light palette and on a dark one.
QColor DimmedText() {
    const QPalette palette = QGuiApplication::palette();
    const QColor text = palette.color(QPalette::Text);
    const QColor base = palette.color(QPalette::Base);
    auto mix = [](int T, int B) { return (T * 6 + B * 4) / 10; };
    return QColor(mix(text.red(), base.red()), mix(text.green(), base.green()),
                  mix(text.blue(), base.blue()));
}

int ClampedCount(std::size_t Count) {
    // A view addresses rows with int; beyond that the list simply ends.
    return static_cast<int>(std::min<std::size_t>(Count, std::numeric_limits<int>::max()));
}

} // namespace

TRowsModel::TRowsModel(const TMessageRows& Rows, QObject* Parent)
    : QAbstractTableModel(Parent), FRows(Rows), FCount(ClampedCount(Rows.Count())) {}

int TRowsModel::rowCount(const QModelIndex& Parent) const {
    return Parent.isValid() ? 0 : FCount;
}

int TRowsModel::columnCount(const QModelIndex& Parent) const {
    return Parent.isValid() ? 0 : ColumnCount;
}

QVariant TRowsModel::data(const QModelIndex& Index, int Role) const {
    if (!Index.isValid() || Index.row() >= FCount) return {};
    const auto row = static_cast<std::size_t>(Index.row());
    switch (Role) {
    case Qt::DisplayRole:
        return FromUtf8(FRows.Cell(row, Index.column()));
    case Qt::ToolTipRole:
        // Long texts are cut by the column; the tip shows them whole.
        if (Index.column() == colMessage || Index.column() == colStructData) {
            const std::string_view text = FRows.Cell(row, Index.column());
            if (!text.empty()) return FromUtf8(text);
        }
        return {};
    case Qt::BackgroundRole:
        return TintBrush(FRows.Tint(row));
    case Qt::ForegroundRole:
        if (FRows.Tint(row) == TRowTint::rtGrey) return DimmedText();
        return {};
    default:
        return {};
    }
}

QVariant TRowsModel::headerData(int Section, Qt::Orientation Orientation, int Role) const {
    if (Orientation == Qt::Horizontal && Role == Qt::DisplayRole && Section >= 0 &&
        Section < ColumnCount)
        return FromUtf8(Columns[static_cast<std::size_t>(Section)].Caption);
    return QAbstractTableModel::headerData(Section, Orientation, Role);
}

void TRowsModel::Reset() {
    beginResetModel();
    FCount = ClampedCount(FRows.Count());
    endResetModel();
}

void TRowsModel::Sync() {
    const int count = ClampedCount(FRows.Count());
    if (count > FCount) {
        beginInsertRows({}, FCount, count - 1);
        FCount = count;
        endInsertRows();
    } else if (count == FCount) {
        if (count > 0) {
            emit layoutAboutToBeChanged({}, QAbstractItemModel::VerticalSortHint);
            emit layoutChanged({}, QAbstractItemModel::VerticalSortHint);
        }
    } else {
        beginResetModel();
        FCount = count;
        endResetModel();
    }
}

} // namespace tessel::qt
