/*
 * Paints list cells. When the core reports no matches for a cell, the stock painting is used.
 * Otherwise the style draws the cell's background, selection and focus with the text removed, and
 * the text is then laid out with QTextLayout, each match getting a background from MatchColor. The
 * core gives match ranges as byte offsets into the cell's UTF-8 text; they are turned into UTF-16
 * positions before use.
 */
#include "HighlightDelegate.h"

#include "ViewerCore.h"

#include <QApplication>
#include <QPainter>
#include <QTextLayout>

namespace tessel::qt {

THighlightDelegate::THighlightDelegate(const TViewerCore& Core, QObject* Parent)
    : QStyledItemDelegate(Parent), FCore(Core) {}

// A base lightness below 128 (of 0 to 255) counts as a dark palette.
QColor THighlightDelegate::MatchColor(const QPalette& Palette) {
    // Amber on a light base, a dark amber on a dark one: the text keeps its own colour.
    return Palette.color(QPalette::Base).lightness() < 128 ? QColor(150, 105, 0)
                                                           : QColor(255, 214, 90);
}

void THighlightDelegate::paint(QPainter* Painter, const QStyleOptionViewItem& Option,
                               const QModelIndex& Index) const {
    const auto row = static_cast<std::size_t>(Index.row());
    // Each range is a [begin, end) pair of byte offsets into the cell's UTF-8 text.
    const auto ranges = FCore.HighlightRanges(row, Index.column());
    if (ranges.empty()) {
        QStyledItemDelegate::paint(Painter, Option, Index);
        return;
    }
    QStyleOptionViewItem option(Option);
    initStyleOption(&option, Index);
    const QString text = option.text;
    // With the text cleared, the style draws the cell's frame but no text; the text is drawn below
    // with its highlights.
    option.text.clear();
    const QWidget* widget = option.widget;
    QStyle* style = widget ? widget->style() : QApplication::style();
    style->drawControl(QStyle::CE_ItemViewItem, &option, Painter, widget);

    // The byte ranges of the UTF-8 cell as positions in the UTF-16 text.
    const std::string_view cell = FCore.Rows().Cell(row, Index.column());
    QList<QTextLayout::FormatRange> formats;
    for (const auto& [begin, end] : ranges) {
        // A range reaching past the cell's bytes ends the loop; that range and every one after it
        // are left unmarked.
        if (end > cell.size()) break;
        QTextLayout::FormatRange format;
        // Worked example: in the cell "café bar", é takes two bytes, so "bar" is bytes 6 to 9. The
        // first 6 bytes decode to 5 UTF-16 units ("café "), giving start 5 and length 3.
        format.start =
            static_cast<int>(QString::fromUtf8(cell.data(), static_cast<qsizetype>(begin)).size());
        format.length = static_cast<int>(
            QString::fromUtf8(cell.data() + begin, static_cast<qsizetype>(end - begin)).size());
        format.format.setBackground(MatchColor(option.palette));
        formats.push_back(format);
    }
    const QRect area = style->subElementRect(QStyle::SE_ItemViewItemText, &option, widget)
                           .adjusted(3, 0, -3, 0); // the view's text margin
    QTextLayout layout(text, option.font);
    layout.setFormats(formats);
    layout.beginLayout();
    QTextLine line = layout.createLine();
    line.setLineWidth(1e6); // one line; what does not fit is cut off by the cell
    layout.endLayout();
    // Saving and restoring the painter keeps this clip and pen from reaching the next cell painted
    // with it.
    Painter->save();
    Painter->setClipRect(area);
    const bool selected = option.state & QStyle::State_Selected;
    // The pen matches the view: the highlighted text colour on a selected row.
    Painter->setPen(option.palette.color(selected ? QPalette::HighlightedText : QPalette::Text));
    // The one line is centred vertically in the text area.
    const qreal y = area.top() + (area.height() - line.height()) / 2;
    layout.draw(Painter, QPointF(area.left(), y));
    Painter->restore();
}

} // namespace tessel::qt
