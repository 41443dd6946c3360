#pragma once
// Text colours that stay readable on whatever face the desktop's palette
// gives the window: a design colour keeps its hue and becomes lighter on a
// dark face or darker on a light one until it stands out enough.

#include <QColor>

namespace brevano {

// The least contrast for readable small text (WCAG 2, level AA).
inline constexpr double ReadableContrast = 4.5;

// The contrast of two colours, from 1 (alike) to 21 (black on white), from
// their relative luminance in sRGB (WCAG 2).
double contrastRatio(const QColor& a, const QColor& b);

// `colour` itself where it reaches ReadableContrast on `background`; else the
// first shade of its hue and saturation, lighter or darker, whichever way the
// background leaves more room, that reaches it.
QColor readableOn(const QColor& colour, const QColor& background);

} // namespace brevano
