/*
 * Draws the program's pictures with QPainter onto transparent pixmaps. PaintMosaic lays a rounded
 * slate square with four coloured tiles and, from 20 pixels up, a light card with three text bars;
 * TesselPicture renders it at one size and TesselIcon collects eight sizes. CloseGlyph draws a
 * round-capped cross, and LightenColor blends each channel towards white.
 */
#include "TesselIcon.h"

#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <array>

namespace tessel::qt {

namespace {

// Four tiles in the colours of the severities, from calm to alarming, on a dark slate.
void PaintMosaic(QPainter& P, int Size) {
    const qreal s = Size;
    const qreal r = s * 0.16;
    P.setRenderHint(QPainter::Antialiasing);
    P.setPen(Qt::NoPen);
    P.setBrush(QColor(38, 50, 64));
    P.drawRoundedRect(QRectF(0, 0, s, s), r, r);

    const std::array<QColor, 4> tiles = {QColor(46, 160, 90), QColor(60, 130, 210),
                                         QColor(235, 170, 40), QColor(215, 60, 55)};
    const qreal gap = std::max<qreal>(1.0, s * 0.06);
    // Three gaps (left, middle, right) and two tiles fill the side: at Size 32 the gap is 1.92 and
    // a tile is (32 - 5.76) / 2 = 13.12.
    const qreal tile = (s - 3 * gap) / 2;
    for (int i = 0; i < 4; ++i) {
        const qreal x = gap + (i % 2) * (tile + gap);
        const qreal y = gap + (i / 2) * (tile + gap);
        P.setBrush(tiles[static_cast<std::size_t>(i)]);
        P.drawRoundedRect(QRectF(x, y, tile, tile), tile * 0.18, tile * 0.18);
    }

    // Three text lines on a light card across the middle: the log being read.
    if (Size >= 20) {
        const QRectF card(s * 0.14, s * 0.30, s * 0.72, s * 0.40);
        P.setBrush(QColor(250, 250, 246));
        P.drawRoundedRect(card, s * 0.05, s * 0.05);
        P.setBrush(QColor(38, 50, 64));
        // The card's height is cut into seven slices; the lines sit in slices 1, 3 and 5, leaving
        // gaps between them and at both edges.
        const qreal h = card.height() / 7;
        const std::array<qreal, 3> lengths = {0.80, 0.55, 0.68};
        for (int i = 0; i < 3; ++i) {
            P.drawRoundedRect(QRectF(card.left() + card.width() * 0.10,
                                     card.top() + h * (1 + 2 * i),
                                     card.width() * lengths[static_cast<std::size_t>(i)], h),
                              h / 2, h / 2);
        }
    }
}

int Lighten(int X, int Percent) {
    // X + (255 - X) * P / 100, halves rounded away from zero (all terms are non-negative).
    const int num = (255 - X) * Percent;
    // Adding 100 before dividing by 200 rounds the exact quotient half up: X = 100 with Percent =
    // 50 gives num 7750, then (15500 + 100) / 200 = 78, so 178 for an exact 177.5.
    return X + (num * 2 + 100) / 200;
}

} // namespace

QPixmap TesselPicture(int Size) {
    QPixmap pm(Size, Size);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    PaintMosaic(p, Size);
    return pm;
}

QIcon TesselIcon() {
    QIcon icon;
    for (int size : {16, 22, 24, 32, 48, 64, 128, 256})
        icon.addPixmap(TesselPicture(size));
    return icon;
}

QPixmap CloseGlyph(int Size, const QColor& Color) {
    QPixmap pm(Size, Size);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    // The stroke width grows with the size but never drops below 2 pixels, so small glyphs stay
    // visible.
    QPen pen(Color, std::max(2.0, Size / 7.0), Qt::SolidLine, Qt::RoundCap);
    p.setPen(pen);
    const qreal m = Size * 0.22;
    p.drawLine(QPointF(m, m), QPointF(Size - m, Size - m));
    p.drawLine(QPointF(Size - m, m), QPointF(m, Size - m));
    return pm;
}

QColor LightenColor(const QColor& Color, int Percent) {
    // Clamping to 0..100 keeps each channel Lighten returns within 0..255.
    const int p = std::clamp(Percent, 0, 100);
    return QColor(Lighten(Color.red(), p), Lighten(Color.green(), p), Lighten(Color.blue(), p));
}

} // namespace tessel::qt
