#pragma once
// Text colours that stay readable on whatever face the desktop's palette
// gives the window: a design colour keeps its hue and becomes lighter on a
// dark face or darker on a light one until it stands out enough.

#include <QColor>

namespace brevano {

// The least contrast for readable small text (WCAG 2, level AA).
inline constexpr double ReadableContrast = 4.5;

// What a shade is chosen for: smoothed glyph edges never reach the full
// colour, and small text on the screen measures up to a tenth below its
// colour's contrast, so a shade gets that much room above the least.
inline constexpr double ShadeContrast = ReadableContrast * 1.15;

// The contrast of two colours, from 1 (alike) to 21 (black on white), from
// their relative luminance in sRGB (WCAG 2).
double contrastRatio(const QColor& a, const QColor& b);

// `colour` itself where it reaches ReadableContrast on `background`; else the
// first shade of its hue and saturation, lighter or darker, whichever way the
// background leaves more room, that reaches ShadeContrast (or the last one
// there is, black or white, where none does).
QColor readableOn(const QColor& colour, const QColor& background);

} // namespace brevano
