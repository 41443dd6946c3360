#pragma once
// Fits the design, drawn for one face and one window frame, to the desktop it
// runs on: a stand-in for the design's font, and an outer size kept for the
// frame this window manager draws.

#include <QFont>
#include <QSize>

class QWidget;

namespace brevano {

// "MS Sans Serif" at `pixels`, or where the system lacks it the nearest face,
// narrowed to the design's caption widths.
QFont designFont(int pixels);

// Once the window manager has told the frame's size, which it does only after
// `window` is shown, sizes the window to `outerSize` where the frame leaves
// `clientSize` inside, else to `clientSize` inside the frame, so that no
// scroll bar shows at start. Fits once; then the size is the user's.
void keepOuterSize(QWidget* window, QSize outerSize, QSize clientSize);

} // namespace brevano
