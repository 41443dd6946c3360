#include "ui/design_fit.h"

#include "ui/design.h"

#include <QEvent>
#include <QFontMetrics>
#include <QTimer>
#include <QWidget>
#include <QWindow>

#include <chrono>

#include <algorithm>
#include <cstdlib>
#include <map>

namespace brevano {
namespace {

int captionWidth(const QFontMetrics& metrics, const char* text)
{
    // As a label measures itself.
    return metrics.boundingRect(QRect(0, 0, 2000, 2000), Qt::AlignLeft | Qt::AlignVCenter,
                                QString::fromLatin1(text))
        .width();
}

struct Fit {
    int error = 0;        // the largest difference from a design width
    bool tooWide = false; // some caption more than a pixel wider than the design's
    int narrowestRatio = 0; // the stretch at which the tightest caption would just fit, if widths scale with it
};

Fit fitAt(QFont font, int stretch)
{
    font.setStretch(stretch);
    const QFontMetrics metrics(font);
    Fit fit;
    fit.narrowestRatio = stretch;
    // The static captions, as the design lays them out: each ends a few
    // pixels before its value label.
    for (const design::Control& caption : design::controls()) {
        if (caption.kind != design::Kind::Label || caption.value)
            continue;
        const int designWidth = caption.size.width();
        const int width = captionWidth(metrics, caption.caption);
        const int difference = width - designWidth;
        fit.tooWide = fit.tooWide || difference > 1;
        fit.error = std::max(fit.error, std::abs(difference));
        if (width > 0)
            fit.narrowestRatio = std::min(fit.narrowestRatio, stretch * (designWidth + 1) / width);
    }
    return fit;
}

// The stand-in faces are wider than MS Sans Serif. Narrowed so that no static
// caption comes out more than a pixel wider than the design's (which keeps
// the gap before its value) and the worst one comes closest; 100 where the
// real face is there, the narrowest tried where nothing fits.
//
// Each stretch tried loads a font engine of its own, so
// the stretches too wide to fit are passed over: widths shrink with the
// stretch, so the widths at 100 tell about where the first fit lies, and a
// step or two either way finds it. From there on the search is the plain walk
// towards narrower faces, stopping once the fit gets worse.
int standInStretch(const QFont& font)
{
    constexpr int Narrowest = 60;
    // The walk below comes back to a stretch the first fit has measured.
    std::map<int, Fit> measured;
    auto measure = [&font, &measured](int stretch) {
        auto [at, fresh] = measured.try_emplace(stretch);
        if (fresh)
            at->second = fitAt(font, stretch);
        return at->second;
    };
    const Fit full = measure(100);
    int stretch = 100;
    Fit here = full;
    if (full.tooWide) {
        stretch = std::clamp(full.narrowestRatio, Narrowest, 99);
        here = measure(stretch);
        // The first fit: the widest stretch that fits, its neighbour above not.
        while (!here.tooWide && stretch < 99) {
            const Fit wider = measure(stretch + 1);
            if (wider.tooWide)
                break;
            ++stretch;
            here = wider;
        }
        while (here.tooWide && stretch > Narrowest)
            here = measure(--stretch);
    }
    int best = 100;
    int bestError = -1;
    for (;;) {
        if (!here.tooWide && (bestError < 0 || here.error < bestError)) {
            best = stretch;
            bestError = here.error;
        }
        // Narrower only moves further away once every caption fits.
        if (!here.tooWide && bestError >= 0 && here.error > bestError)
            break;
        if (stretch <= Narrowest)
            break;
        here = measure(--stretch);
    }
    return bestError < 0 ? Narrowest : best;
}

// Watches the window until its frame is known. Without a window manager
// there is no frame and the inner size is the outer one.
class OuterSizeKeeper : public QObject {
public:
    OuterSizeKeeper(QWidget* window, QSize outerSize, QSize clientSize)
        : QObject(window), m_window(window), m_outerSize(outerSize), m_clientSize(clientSize),
          m_asked(window->size())
    {
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (watched != m_window)
            return false;
        switch (event->type()) {
        case QEvent::Show:
        case QEvent::Move:
        case QEvent::Resize:
            fit();
            break;
        default:
            break;
        }
        return false;
    }

private:
    void fit()
    {
        const QSize frame = m_window->frameGeometry().size() - m_window->geometry().size();
        // Some frames have no side borders, so only no frame at all counts as
        // not yet known.
        if (frame.isNull())
            return;
        m_window->removeEventFilter(this);
        // A tiling manager gives the window its tile before the frame is
        // known: that size is the manager's, and stays.
        if (m_window->size() != m_asked)
            return;
        const QSize fitted = (m_outerSize - frame).expandedTo(m_clientSize);
        if (fitted == m_window->size())
            return;
        m_window->resize(fitted);
        // Qt takes the asked size as the window's at once. A manager that
        // refuses it answers with the size it keeps, which Qt records for the
        // native window but not for the widget: the widget would then paint
        // only the size it asked for and leave the rest unpainted. Looked at
        // once, when the manager has had time to answer.
        QTimer::singleShot(RefusalCheck, m_window, [window = m_window] {
            const QWindow* native = window->windowHandle();
            if (native && window->isVisible() && native->geometry().size() != window->size())
                window->resize(native->geometry().size());
        });
    }

    // Time for the window manager to answer a resize, which it does at once.
    static constexpr std::chrono::milliseconds RefusalCheck{500};

    QWidget* m_window;
    QSize m_outerSize;
    QSize m_clientSize;
    QSize m_asked; // the size the window was shown with, before any manager
};

} // namespace

// "MS Sans Serif" is asked for by name. Where the system lacks it, faces with
// Arial's widths come first, as they are closest to its widths; then any sans
// serif face, narrowed to the design's widths.
QFont designFont(int pixels)
{
    const QString family = QString::fromLatin1(design::Form.fontFamily);
    if (QFont::substitutes(family).isEmpty())
        QFont::insertSubstitutions(family, {QStringLiteral("Liberation Sans"),
                                            QStringLiteral("Arimo"), QStringLiteral("Arial"),
                                            QStringLiteral("Helvetica")});
    QFont font(family);
    font.setStyleHint(QFont::SansSerif);
    font.setPixelSize(design::Form.fontPixels);
    static const int stretch = standInStretch(font);
    font.setPixelSize(pixels);
    font.setStretch(stretch);
    return font;
}

void keepOuterSize(QWidget* window, QSize outerSize, QSize clientSize)
{
    window->installEventFilter(new OuterSizeKeeper(window, outerSize, clientSize));
}

} // namespace brevano
