/*
 * Computes the contrast of two colours from their luminance and, where a text colour falls short,
 * steps its HSL lightness by one until the contrast suffices.
 */
#include "ui/readable.h"

#include <algorithm>
#include <cmath>

namespace brevano {
namespace {

double linear(double channel)
{
    return channel <= 0.04045 ? channel / 12.92 : std::pow((channel + 0.055) / 1.055, 2.4);
}

double luminance(const QColor& colour)
{
    const QColor rgb = colour.toRgb();
    return 0.2126 * linear(rgb.redF()) + 0.7152 * linear(rgb.greenF())
        + 0.0722 * linear(rgb.blueF());
}

} // namespace

double contrastRatio(const QColor& a, const QColor& b)
{
    const double la = luminance(a);
    const double lb = luminance(b);
    // The 0.05 keeps the divisor above zero: white on black gives 1.05 / 0.05 = 21.
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

QColor readableOn(const QColor& colour, const QColor& background)
{
    if (contrastRatio(colour, background) >= ReadableContrast)
        return colour;
    // One of black and white always reaches the least: the worst face, a grey
    // of luminance 0.18, still gives 4.58 against one of them.
    const bool lighter =
        contrastRatio(Qt::white, background) > contrastRatio(Qt::black, background);
    const QColor hsl = colour.toHsl();
    const int step = lighter ? 1 : -1;
    QColor shade = colour;
    // Stops at 0 or 255 at the latest. A colour already at that end, such as white when going
    // lighter, skips the loop and is returned unchanged.
    for (int lightness = hsl.lightness() + step; lightness >= 0 && lightness <= 255;
         lightness += step) {
        shade = QColor::fromHsl(hsl.hslHue(), hsl.hslSaturation(), lightness).toRgb();
        if (contrastRatio(shade, background) >= ShadeContrast)
            break;
    }
    return shade;
}

} // namespace brevano
