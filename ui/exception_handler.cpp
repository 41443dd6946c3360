#include "ui/exception_handler.h"

#include "base/box_text.h"
#include "base/failure.h"
#include "ui/abort.h"
#include "ui/message_view.h"

#include <QClipboard>
#include <QFontDatabase>
#include <QFontInfo>
#include <QFontMetrics>
#include <QGridLayout>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QKeySequence>
#include <QLabel>
#include <QAbstractButton>
#include <QMessageBox>
#include <QPointer>
#include <QScreen>
#include <QResizeEvent>
#include <QShowEvent>
#include <QScopeGuard>
#include <QSpacerItem>
#include <QString>
#include <QTime>
#include <QWindow>

#include <algorithm>
#include <utility>
#include <vector>

namespace brevano {

namespace {

void execBox(QMessageBox& box) { box.exec(); }

MessageBoxPresenter& presenter()
{
    static MessageBoxPresenter current = execBox;
    return current;
}

// Anything thrown that is not a std::exception carries no text of its own.
constexpr char UnknownFailure[] = "Unknown failure";

// Title bars draw their text up to about 17 pixels high (IceWM's 12 points at
// 100 dpi, GNOME's bold 11 points), beside an icon and up to four buttons of
// some 24 pixels each: the box is made wide enough for all of that.
constexpr int TitlePixels = 17;
constexpr int TitleBarButtons = 5 * 24;

// A title bar's height where the window manager tells none, and how far a
// further box stands beyond the title of the one under it.
constexpr int UsualTitle = 24;
constexpr int CascadeGap = 8;

// A message longer than this goes into the scrolling part without measuring:
// measuring it would cost what showing it in a label costs.
constexpr qsizetype LabelCharacters = 2000;

// What is kept of the last folded failure's message: the line stays a few
// screen lines high, whatever the message.
constexpr qsizetype FoldedExcerpt = 200;

constexpr char FoldLineName[] = "brevanoFoldedFailures";
// The fold line as it reads, without the breaks put in for display.
constexpr char FoldTextProperty[] = "brevanoFoldedText";

// A run of this many characters without a blank is given a place to break,
// so that no word widens a box beyond its scrolling part.
constexpr qsizetype UnbrokenRun = 32;

// Failures counted in an open box instead of opening a further one.
struct OpenBox {
    QPointer<QMessageBox> box;
    QPointer<QLabel> foldLine;
    int folded = 0;
    QTime first;
};

QPointer<QWidget>& mainWindow()
{
    static QPointer<QWidget> window;
    return window;
}

void cascade(QWidget& top);

// The error box: Ctrl+C copies its whole text, as the classic box did,
// unless a selection in it has taken the keys. A further box is placed over
// the one below it once it knows its own size, and again when it grows.
class ErrorBox : public QMessageBox {
public:
    using QMessageBox::QMessageBox;

    void placeOverBox() { m_further = true; }

protected:
    void keyPressEvent(QKeyEvent* event) override
    {
        if (event != QKeySequence::Copy) {
            QMessageBox::keyPressEvent(event);
            return;
        }
        QString whole = text();
        const QString folded = foldedFailures(*this);
        if (!folded.isEmpty())
            whole += u'\n' + folded;
        QGuiApplication::clipboard()->setText(whole);
        event->accept();
    }

    // The box takes its size here, before it is on the screen.
    void showEvent(QShowEvent* event) override
    {
        QMessageBox::showEvent(event);
        if (m_further)
            cascade(*this);
        if (QWindow* window = windowHandle(); window && !m_followsState) {
            m_followsState = true;
            connect(window, &QWindow::windowStateChanged, this, &ErrorBox::followState);
        }
    }

    // A maximised box is laid out in the size it was given.
    bool event(QEvent* event) override
    {
        if (event->type() == QEvent::LayoutRequest && isGivenItsSize())
            return QDialog::event(event);
        return QMessageBox::event(event);
    }

    // The line that counts further failures makes the box taller.
    void resizeEvent(QResizeEvent* event) override
    {
        QMessageBox::resizeEvent(event);
        if (m_further && isVisible())
            cascade(*this);
    }

private:
    bool isGivenItsSize() const
    {
        return windowHandle()
            && windowHandle()->windowStates() & (Qt::WindowMaximized | Qt::WindowFullScreen);
    }

    // Qt's own title bar on Wayland offers maximise whatever the box's flags
    // say, and a compositor that grants it ends a client that then draws
    // another size than the one it gave. Told at the click, before the
    // compositor answers, the box's window lets go of its size limits; they
    // come back with the next fitting of the message in the normal state
    // (its widget keeps them all along). Not at once on leaving the state: a
    // configure older than the click may still be on its way.
    void followState()
    {
        if (!isGivenItsSize())
            return;
        windowHandle()->setMinimumSize(QSize(0, 0));
        windowHandle()->setMaximumSize(QSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX));
    }

    bool m_further = false;
    bool m_followsState = false;
};

std::vector<OpenBox>& openBoxes()
{
    static std::vector<OpenBox> boxes;
    return boxes;
}

QRect availableArea(const QWidget& box)
{
    if (const QScreen* screen = box.screen())
        return screen->availableGeometry();
    if (const QScreen* screen = QGuiApplication::primaryScreen())
        return screen->availableGeometry();
    return QRect(0, 0, 640, 480);
}

int captionRoom(const QString& caption)
{
    QFont font = QFontDatabase::systemFont(QFontDatabase::TitleFont);
    font.setBold(true);
    if (QFontInfo(font).pixelSize() < TitlePixels)
        font.setPixelSize(TitlePixels);
    return QFontMetrics(font).horizontalAdvance(caption) + TitleBarButtons;
}

// Whether the message box's own label shows `text` within the screen: wrapped
// at the width the box wraps at, no taller than half the screen.
bool fitsLabel(const QString& text, const QFont& font, const QRect& area)
{
    if (text.size() > LabelCharacters)
        return false;
    const int width = std::min(area.width() / 2, 500);
    const QRect needed = QFontMetrics(font).boundingRect(QRect(0, 0, width, 100000),
                                                         Qt::TextWordWrap, text);
    return needed.width() <= width && needed.height() <= area.height() / 2;
}

// How wide the scrolling part of a box may be; no line of a box is wider. On
// a small screen, two thirds of it leave the box, with its icon and margins,
// room for a step right by each box that may open over it.
int textWidthLimit(const QRect& area) { return std::min(520, area.width() * 2 / 3); }

// Display text with a zero-width break in every long run without a blank.
QString breakable(const QString& text)
{
    QString display;
    display.reserve(text.size() + text.size() / UnbrokenRun);
    qsizetype run = 0;
    for (const QChar c : text) {
        run = c.isSpace() ? 0 : run + 1;
        if (run > UnbrokenRun && !c.isLowSurrogate()) {
            display += QChar(0x200b);
            run = 1;
        }
        display += c;
    }
    return display;
}

// How far a further box stands right of and below the one under it: a
// little more than that one's title bar, and never less than a usual one.
int cascadeStep(const QWidget& below)
{
    const int title = below.geometry().top() - below.frameGeometry().top();
    return std::max(UsualTitle, title) + CascadeGap;
}

// The topmost box goes right of and below the one under it, so that every
// open box shows its title, and is kept on the screen with its own size, its
// frame taken to be as thick as the one below's. Where that leaves too
// little room, the boxes under it move up and left.
void cascade(QWidget& top)
{
    const std::vector<OpenBox>& boxes = openBoxes();
    auto at = std::find_if(boxes.begin(), boxes.end(),
                           [&top](const OpenBox& open) { return open.box == &top; });
    if (at == boxes.begin() || at == boxes.end() || !(at - 1)->box)
        return;
    const QWidget& below = *(at - 1)->box;
    const QRect under = below.frameGeometry();
    const QRect inside = below.geometry();
    const QMargins frame(inside.left() - under.left(), inside.top() - under.top(),
                         under.right() - inside.right(), under.bottom() - inside.bottom());
    const QSize outer = top.size().grownBy(frame);
    const QRect area = availableArea(below);
    const int step = cascadeStep(below);
    const QPoint cascaded = under.topLeft() + QPoint(step, step);
    QPoint place = cascaded;
    place.setX(std::max(area.left(), std::min(place.x(), area.right() + 1 - outer.width())));
    place.setY(std::max(area.top(), std::min(place.y(), area.bottom() + 1 - outer.height())));
    // Asked for as the client's place, through the frame of the box below:
    // a box just shown may not know its own frame yet, and a place given
    // with the frame would then put its client where its frame should be.
    top.setGeometry(QRect(place + QPoint(frame.left(), frame.top()), top.size()));
    // Frames are known late and not always alike: the boxes under it stay
    // where they are unless the screen left this one no room.
    if (place == cascaded)
        return;

    QPoint over = place;
    while (at != boxes.begin()) {
        --at;
        QWidget* box = at->box.data();
        if (!box)
            return;
        const QPoint now = box->frameGeometry().topLeft();
        const int gap = cascadeStep(*box);
        const QPoint wanted(std::max(area.left(), std::min(now.x(), over.x() - gap)),
                            std::max(area.top(), std::min(now.y(), over.y() - gap)));
        if (wanted != now)
            box->move(wanted);
        over = wanted;
    }
}

// Widens the box for its caption, moves a long message into a part that
// scrolls, and adds the (hidden) line for folded failures. Done once the box
// has its icon, text and buttons: setting those again would rebuild its grid.
QLabel* shapeBox(QMessageBox& box, const QString& text)
{
    auto* grid = qobject_cast<QGridLayout*>(box.layout());
    if (!grid)
        return nullptr;
    const QRect area = availableArea(box);
    const int textColumn = grid->columnCount() - 1;
    const int buttonRow = grid->rowCount() - 1;

    const QMargins margins = grid->contentsMargins();
    const int room = std::min(captionRoom(box.windowTitle()), area.width()) - margins.left()
        - margins.right();
    grid->addItem(new QSpacerItem(std::max(0, room), 0, QSizePolicy::Fixed, QSizePolicy::Fixed),
                  buttonRow, 0, 1, grid->columnCount());

    auto* label = box.findChild<QLabel*>(QStringLiteral("qt_msgbox_label"));
    if (label && !fitsLabel(text, label->font(), area)) {
        label->hide();
        auto* view = new MessageView(text, &box);
        // Half the screen at most, less the steps of the boxes that may open
        // over it, so that on a short screen all of them still fit.
        view->setFixedSize(textWidthLimit(area),
                           std::min(300, area.height() / 2
                                             - (MaxOpenBoxes - 1) * (UsualTitle + CascadeGap)));
        grid->addWidget(view, 0, textColumn);
        // A screen reader reads a box's labels as it opens, but not a view
        // that scrolls: the message goes with the box instead. A message in
        // the label is not repeated there, or it would be heard twice.
        box.setAccessibleDescription(text);
    }

    // Row 1 is where the box would put an informative text; it has none.
    auto* foldLine = new QLabel(&box);
    foldLine->setObjectName(QLatin1String(FoldLineName));
    foldLine->setTextFormat(Qt::PlainText);
    foldLine->setWordWrap(true);
    foldLine->setMaximumWidth(textWidthLimit(area));
    foldLine->setTextInteractionFlags(Qt::TextSelectableByMouse);
    foldLine->hide();
    grid->addWidget(foldLine, 1, textColumn);
    return foldLine;
}

QString excerpt(const QString& text)
{
    QString cut = text.left(FoldedExcerpt);
    if (cut.size() < text.size())
        cut += QStringLiteral("...");
    for (QChar& c : cut)
        if (c == u'\n' || c == u'\r')
            c = u' ';
    return cut;
}

void fold(OpenBox& box, const QString& text)
{
    const QTime now = QTime::currentTime();
    if (box.folded++ == 0)
        box.first = now;
    if (!box.foldLine)
        return;
    const QString clock = QStringLiteral("HH:mm:ss");
    const QString line = box.folded == 1
        ? QStringLiteral("and 1 more failure at %1: %2")
              .arg(now.toString(clock), excerpt(text))
        : QStringLiteral("and %1 more failures since %2, the last at %3: %4")
              .arg(QString::number(box.folded), box.first.toString(clock), now.toString(clock),
                   excerpt(text));
    box.foldLine->setProperty(FoldTextProperty, line);
    box.foldLine->setText(breakable(line));
    box.foldLine->show();
}

} // namespace

std::string exceptionBoxText(std::string_view message) { return boxText(message); }

void handleException(std::exception_ptr failure)
{
    if (!failure)
        return;
    std::string message;
    try {
        std::rethrow_exception(failure);
    } catch (const EAbort&) {
        return;
    } catch (const Failure& e) {
        message = e.text();
    } catch (const std::exception& e) {
        message = e.what();
    } catch (...) {
        message = UnknownFailure;
    }

    const std::string bytes = exceptionBoxText(message);
    const QString text = QString::fromLocal8Bit(bytes.data(), static_cast<qsizetype>(bytes.size()));
    // Every open box runs an event loop on the stack, and ticks go on in the
    // topmost: beyond a few boxes, further failures are counted in it.
    if (openBoxes().size() >= static_cast<std::size_t>(MaxOpenBoxes)) {
        fold(openBoxes().back(), text);
        return;
    }

    // Each box belongs to the one below it, the first to the main window:
    // transient for it (no taskbar button of its own) and placed over it.
    QWidget* below = openBoxes().empty() ? mainWindow().data() : openBoxes().back().box.data();
    // On the heap: it goes with its owner, should that go while it is open.
    auto* errorBox = new ErrorBox(below);
    QPointer<QMessageBox> box = errorBox;
    auto destroy = qScopeGuard([&box] { delete box.data(); });
    box->setWindowTitle(QString::fromLatin1(ApplicationTitle));
    box->setIcon(QMessageBox::Critical);
    box->setTextFormat(Qt::PlainText);
    box->setText(text);
    box->setTextInteractionFlags(Qt::TextSelectableByMouse);
    box->setStandardButtons(QMessageBox::Ok);
    box->setDefaultButton(QMessageBox::Ok);
    box->setWindowModality(Qt::ApplicationModal);
    if (!openBoxes().empty())
        errorBox->placeOverBox();
    openBoxes().push_back({box, shapeBox(*box, text), 0, {}});
    // OK takes the keys at once.
    if (QAbstractButton* ok = box->button(QMessageBox::Ok))
        ok->setFocus();
    auto closed = qScopeGuard([] { openBoxes().pop_back(); });
    // Copied, so that a presenter that replaces itself while its box is open
    // stays alive until it returns.
    MessageBoxPresenter show = presenter();
    show(*box);
}

void setMainWindow(QWidget* window) { mainWindow() = window; }

void dispatch(const std::function<void()>& handler)
{
    try {
        handler();
    } catch (...) {
        handleException(std::current_exception());
    }
}

QString foldedFailures(const QMessageBox& box)
{
    const auto* line = box.findChild<QLabel*>(QLatin1String(FoldLineName));
    return line ? line->property(FoldTextProperty).toString() : QString();
}

MessageBoxPresenter setMessageBoxPresenter(MessageBoxPresenter next)
{
    if (!next)
        next = execBox;
    return std::exchange(presenter(), std::move(next));
}

} // namespace brevano
