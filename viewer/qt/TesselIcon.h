// The viewer's own pictures, drawn in code: the program icon (a small mosaic of tiles with a
// log line across it) and the green close glyph of the About dialog.
#pragma once

#include <QColor>
#include <QIcon>
#include <QPixmap>

namespace tessel::qt {

// The program icon at every size a desktop asks for.
QIcon TesselIcon();

// The program picture at a given size (the About dialog shows a large one).
QPixmap TesselPicture(int Size);

// A cross in the given colour, for "Close".
QPixmap CloseGlyph(int Size, const QColor& Color);

// Colour moved towards white by Percent (0..255, above 100 taken as 100), each channel
// rounded half away from zero.
QColor LightenColor(const QColor& Color, int Percent);

} // namespace tessel::qt
