// Draws a list cell with the quick filter's matches marked: the text as the view would draw
// it, with a highlight behind each match the core reports for the cell.
#pragma once

#include <QStyledItemDelegate>

namespace tessel {
class TViewerCore;
}

namespace tessel::qt {

class THighlightDelegate final : public QStyledItemDelegate {
    Q_OBJECT
public:
    THighlightDelegate(const TViewerCore& Core, QObject* Parent);
    void paint(QPainter* Painter, const QStyleOptionViewItem& Option,
               const QModelIndex& Index) const override;

    // The colour behind a match: readable under the palette's text, light or dark.
    static QColor MatchColor(const QPalette& Palette);

private:
    const TViewerCore& FCore;
};

} // namespace tessel::qt
