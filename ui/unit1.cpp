#include "ui/unit1.h"

#include "ui/accessible.h"
#include "ui/design_fit.h"
#include "ui/exception_handler.h"
#include "ui/readable.h"

#include "relay/quote_cycle.h"
#include "net/http/page_client.h"
#include "net/smtp/mail_message.h"
#include "net/smtp/smtp_client.h"

#include <QApplication>
#include <QCheckBox>
#include <QDesktopServices>
#include <QFont>
#include <QIcon>
#include <QImage>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPalette>
#include <QPushButton>
#include <QResource>
#include <QScrollArea>
#include <QStyle>
#include <QStyleOptionFocusRect>
#include <QTextEdit>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

#include <cstring>
#include <map>
#include <utility>
#include <stdexcept>
#include <type_traits>
#include <variant>

namespace brevano {

TForm1* Form1 = nullptr;

namespace {

MailSettings Mail;

// Where a label or the rich edit box keeps the bytes it was given: the text on
// screen is their 8-bit decoding, which does not always encode back to them.
constexpr char BytesProperty[] = "brevanoBytes";


QString local8Bit(const std::string& bytes)
{
    return QString::fromLocal8Bit(bytes.data(), static_cast<qsizetype>(bytes.size()));
}

std::string storedBytes(const QObject* widget)
{
    const QByteArray bytes = widget->property(BytesProperty).toByteArray();
    return std::string(bytes.constData(), static_cast<std::size_t>(bytes.size()));
}

void setTextColour(QWidget* widget, const QColor& colour)
{
    QPalette palette = widget->palette();
    palette.setColor(QPalette::WindowText, colour);
    widget->setPalette(palette);
}

bool isEnter(const QKeyEvent* key)
{
    return key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter;
}

// Enter and keypad Enter press a focused button as Space does, as they did
// on the system the design comes from; Qt leaves them to a dialog's default
// button, which this window has none of.
class EnterPresses : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        auto* button = qobject_cast<QAbstractButton*>(watched);
        if (!button || event->type() != QEvent::KeyPress)
            return false;
        const auto* key = static_cast<QKeyEvent*>(event);
        if (!isEnter(key) || key->modifiers() & ~Qt::KeypadModifier)
            return false;
        if (!key->isAutoRepeat())
            button->click();
        return true;
    }
};

// Gives the window the desktop's palette again whenever that changes.
class PaletteFollower : public QObject {
public:
    explicit PaletteFollower(TForm1* form) : QObject(form), m_form(form) {}

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (watched != m_form || m_following)
            return false;
        if (event->type() == QEvent::ApplicationPaletteChange
            || event->type() == QEvent::PaletteChange) {
            // Following sets the window's palette, which comes back here.
            m_following = true;
            m_form->followPalette();
            m_following = false;
        }
        return false;
    }

private:
    TForm1* m_form;
    bool m_following = false;
};

} // namespace

void TForm1::followPalette()
{
    // The face is the desktop's button face, as the classic window's was.
    // Only the face is set, so that every other role still follows the desktop.
    const QColor face = QApplication::palette(this).color(QPalette::Button);
    QPalette palette;
    palette.setColor(QPalette::Window, face);
    setPalette(palette);
    for (const design::Control& row : design::controls())
        if (row.colour)
            if (auto* control = m_client->findChild<QWidget*>(QLatin1String(row.name)))
                setTextColour(control, readableOn(QColor::fromRgb(*row.colour), face));
}

const MailSettings& unitMailSettings() { return Mail; }

QIcon applicationIcon()
{
    // The icon's pixels raw: reading any image file, even one named as PNG,
    // first has Qt look through every image format plugin installed.
    constexpr int Side = 48;
    const QByteArray pixels = QResource(QStringLiteral(":/brevano/brevano-48.rgba")).uncompressedData();
    if (pixels.size() != Side * Side * 4)
        return {};
    QImage image(Side, Side, QImage::Format_RGBA8888);
    for (int y = 0; y < Side; ++y)
        std::memcpy(image.scanLine(y), pixels.constData() + y * Side * 4, Side * 4);
    return QIcon(QPixmap::fromImage(std::move(image)));
}

void ClickLabel::mousePressEvent(QMouseEvent* event)
{
    m_pressed = event->button() == Qt::LeftButton;
    QLabel::mousePressEvent(event);
    // Taken, so that the release comes back here and not to the parent.
    if (m_pressed)
        event->accept();
}

void ClickLabel::mouseReleaseEvent(QMouseEvent* event)
{
    const bool click = m_pressed && event->button() == Qt::LeftButton
        && rect().contains(event->position().toPoint());
    m_pressed = false;
    QLabel::mouseReleaseEvent(event);
    if (click)
        emit clicked();
}

void ClickLabel::keyPressEvent(QKeyEvent* event)
{
    if ((isEnter(event) || event->key() == Qt::Key_Space)
        && !(event->modifiers() & ~Qt::KeypadModifier)) {
        if (!event->isAutoRepeat())
            emit clicked();
        event->accept();
        return;
    }
    QLabel::keyPressEvent(event);
}

void ClickLabel::focusInEvent(QFocusEvent* event)
{
    QLabel::focusInEvent(event);
    update();
}

void ClickLabel::focusOutEvent(QFocusEvent* event)
{
    QLabel::focusOutEvent(event);
    update();
}

// The focus shows as the style's focus frame around the text; without the
// focus the label is drawn as it always was.
void ClickLabel::paintEvent(QPaintEvent* event)
{
    QLabel::paintEvent(event);
    if (!hasFocus())
        return;
    QPainter painter(this);
    QStyleOptionFocusRect option;
    option.initFrom(this);
    option.backgroundColor = palette().color(backgroundRole());
    style()->drawPrimitive(QStyle::PE_FrameFocusRect, &option, &painter, this);
}

TForm1::TForm1(QWidget* parent) : QWidget(parent)
{
    Form1 = this;
    setMainWindow(this);
    buildDesign();
    dispatch([this] { FormCreate(); });
}

TForm1::~TForm1()
{
    if (Form1 == this)
        Form1 = nullptr;
}

void TForm1::buildDesign()
{
    installAccessibleInterfaces();
    setUpWindow();
    buildClientArea();
    createControls();
    followPalette();
    installEventFilter(new PaletteFollower(this));
    createRepaintHold();
    createComponents();
}

void TForm1::setUpWindow()
{
    setObjectName(QLatin1String(design::Form.name));
    markFrame(this);
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint
                   | Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint
                   | Qt::WindowCloseButtonHint);
    setWindowTitle(QString::fromLatin1(design::Form.caption));
    // The application's icon, where one is set, is every window's already.
    if (QApplication::windowIcon().isNull())
        setWindowIcon(applicationIcon());
    setFont(designFont(design::Form.fontPixels));
    setAutoFillBackground(true);
    move(design::Form.place);
    resize(design::Form.outerSize);
    keepOuterSize(this, design::Form.outerSize, design::Form.clientSize);
}

// Controls sit at fixed places on a client area that scrolls when the frame
// gets smaller than they need; nothing moves or resizes with it.
void TForm1::buildClientArea()
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    m_scroll = new QScrollArea(this);
    m_scroll->setFrameShape(QFrame::NoFrame);
    m_scroll->setFocusPolicy(Qt::NoFocus);
    m_scroll->setWidgetResizable(false);
    m_scroll->setBackgroundRole(QPalette::Window);
    m_scroll->viewport()->setAutoFillBackground(true);
    layout->addWidget(m_scroll);
    m_client = new QWidget;
    markReadingOrderArea(m_client);
    // Given to the scroll area first, so that the labels size themselves in
    // the window's font.
    m_scroll->setWidget(m_client);
}

void TForm1::createControls()
{
    std::map<int, QWidget*> tabOrder;
    for (const design::Control& row : design::controls()) {
        QWidget* control = createControl(row);
        control->setObjectName(QLatin1String(row.name));
        if (row.fontPixels != design::Form.fontPixels)
            control->setFont(designFont(row.fontPixels));
        if (row.tabOrder >= 0)
            tabOrder[row.tabOrder] = control;
        std::visit(
            [this, control, &row](auto member) {
                using Type = std::remove_pointer_t<std::remove_reference_t<decltype(this->*member)>>;
                this->*member = qobject_cast<Type*>(control);
                if (!(this->*member))
                    throw std::logic_error(std::string("the design's ") + row.name
                                           + " is not of its member's type");
            },
            row.member);
    }
    QWidget* previous = nullptr;
    for (const auto& [order, control] : tabOrder) {
        Q_UNUSED(order);
        if (previous)
            setTabOrder(previous, control);
        previous = control;
    }
    // The window opens with the focus on the first of them, as the design's
    // did, not on whichever control Qt finds first in its chain.
    if (!tabOrder.empty())
        tabOrder.begin()->second->setFocus();
    // The click's own repaints wait with the run's (holdRepaints).
    Button1->installEventFilter(this);
    fitScrollRange();
}

// Held repaints wait for the end of the run at most one frame: a slow server
// must not keep the window's changes back where the eye can tell.
void TForm1::createRepaintHold()
{
    m_repaintsHeld = new QTimer(this);
    m_repaintsHeld->setObjectName(QStringLiteral("repaintsHeld"));
    m_repaintsHeld->setSingleShot(true);
    m_repaintsHeld->setTimerType(Qt::PreciseTimer);
    m_repaintsHeld->setInterval(16);
    connect(m_repaintsHeld, &QTimer::timeout, this, [this] { releaseRepaints(false); });
}

void TForm1::createComponents()
{
    // Non-visual components follow the controls. The timer counts from here.
    NMHTTP1 = std::make_unique<net::PageClient>();
    Timer1 = new QTimer(this);
    Timer1->setObjectName(QStringLiteral("Timer1"));
    // A coarse timer may drift by 5 % of ten minutes; the schedule is minutes.
    Timer1->setTimerType(Qt::PreciseTimer);
    Timer1->setInterval(DesignInterval);
    // Queued, so that the run starts outside the timer's own delivery: Qt does
    // not deliver a timer again while its last tick is still on the stack,
    // and an error box opened by a run must not hold back the next ticks.
    connect(Timer1, &QTimer::timeout, this, &TForm1::Timer1Timer, Qt::QueuedConnection);
    Timer1->start();
    IdSMTP1 = std::make_unique<net::SmtpClient>();
    IdMessage1 = std::make_unique<net::MailMessage>();

    // A run's failure is shown once the run has ended, from the event loop,
    // as if it had left the handler: the box's own loop then starts fresh
    // runs on the next ticks instead of holding them back behind this one.
    auto reportLater = [this](std::exception_ptr failure) {
        QMetaObject::invokeMethod(
            this, [failure] { handleException(failure); }, Qt::QueuedConnection);
    };
    m_cycle = std::make_unique<QuoteCycle>(*this, Mail, *NMHTTP1, *IdSMTP1, *IdMessage1,
                                           reportLater);
    m_cycle->onRunEnded = [this] { releaseRepaints(false); };
    m_startCycle = [this] { m_cycle->start(); };
}

QWidget* TForm1::createControl(const design::Control& row)
{
    const QRect geometry(row.place, row.size);
    switch (row.kind) {
    case design::Kind::Label:
    case design::Kind::LinkLabel: {
        QLabel* label = nullptr;
        if (row.kind == design::Kind::LinkLabel) {
            auto* link = new ClickLabel(m_client);
            QFont linkFont = link->font();
            linkFont.setUnderline(true);
            link->setFont(linkFont);
            link->setCursor(Qt::PointingHandCursor);
            // Tab only: a click leaves it looking as it always did.
            link->setFocusPolicy(Qt::TabFocus);
            markLink(link);
            connect(link, &ClickLabel::clicked, this, &TForm1::Label9Click);
            label = link;
        } else {
            label = new QLabel(m_client);
        }
        markReadingOrder(label, row.readingOrder);
        if (const design::Control* caption = design::captionOf(row))
            markCaptioned(label, caption->name);
        label->setTextFormat(Qt::PlainText);
        // Opaque, so that a label covers those created before it where a long
        // value runs into them.
        label->setAutoFillBackground(true);
        label->move(row.place);
        setLabelBytes(label, row.caption);
        return label;
    }
    case design::Kind::PushButton: {
        auto* button = new QPushButton(QString::fromLatin1(row.caption), m_client);
        markReadingOrder(button, row.readingOrder);
        button->setGeometry(geometry);
        button->setAutoDefault(false);
        button->installEventFilter(new EnterPresses(button));
        connect(button, &QPushButton::clicked, this, &TForm1::Timer1Timer);
        return button;
    }
    case design::Kind::RichEdit: {
        auto* edit = new QTextEdit(m_client);
        markReadingOrder(edit, row.readingOrder);
        edit->setGeometry(geometry);
        edit->setReadOnly(true);
        edit->setAcceptRichText(false);
        edit->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
        edit->setFocusPolicy(Qt::StrongFocus);
        edit->setTabChangesFocus(true);
        edit->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        edit->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        edit->setProperty(BytesProperty, QByteArray(row.caption));
        edit->setPlainText(QString::fromLatin1(row.caption));
        edit->setAccessibleName(QStringLiteral("Last quote"));
        return edit;
    }
    case design::Kind::CheckBox: {
        auto* box = new QCheckBox(QString::fromLatin1(row.caption), m_client);
        markReadingOrder(box, row.readingOrder);
        // The design's width was measured in a narrower font than the nearest
        // one here; widen rather than cut the caption off.
        box->setGeometry(QRect(row.place, row.size.expandedTo(QSize(box->sizeHint().width(), 0))));
        box->setChecked(true);
        box->installEventFilter(new EnterPresses(box));
        return box;
    }
    }
    throw std::invalid_argument("no such kind of control");
}

QLabel* TForm1::valueLabel(ValueLabel label) const
{
    switch (label) {
    case ValueLabel::Label6: return Label6;
    case ValueLabel::Label4: return Label4;
    case ValueLabel::Label5: return Label5;
    case ValueLabel::Label3: return Label3;
    case ValueLabel::Label14: return Label14;
    case ValueLabel::Label10: return Label10;
    case ValueLabel::Label11: return Label11;
    }
    throw std::invalid_argument("no such value label");
}

void TForm1::setLabelBytes(QLabel* label, const std::string& caption)
{
    label->setProperty(BytesProperty,
                       QByteArray(caption.data(), static_cast<qsizetype>(caption.size())));
    label->setText(local8Bit(caption));
    label->adjustSize();
    fitScrollRange();
    nameChanged(label);
}

void TForm1::fitScrollRange()
{
    if (!m_client)
        return;
    QRect area;
    for (QWidget* child : m_client->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
        area |= child->geometry();
    m_client->setFixedSize(area.right() + 1, area.bottom() + 1);
}

std::string TForm1::labelCaption(ValueLabel label) const
{
    return storedBytes(valueLabel(label));
}

void TForm1::setLabelCaption(ValueLabel label, const std::string& caption)
{
    setLabelBytes(valueLabel(label), caption);
}

std::int32_t TForm1::timer1Interval() const { return Timer1->interval(); }

void TForm1::setTimer1Interval(std::int32_t ms)
{
    // The same period leaves the running count alone.
    if (ms == Timer1->interval())
        return;
    Timer1->start(ms);
    if (!Timer1->isActive())
        throw std::runtime_error("Not enough timers available");
}

bool TForm1::checkBox1Checked() const { return CheckBox1->isChecked(); }

std::string TForm1::richEdit1Text() const { return storedBytes(RichEdit1); }

void TForm1::setRichEdit1Text(const std::string& text)
{
    holdRepaints();
    RichEdit1->setProperty(BytesProperty,
                           QByteArray(text.data(), static_cast<qsizetype>(text.size())));
    // Laid out when drawn: a run empties the box and then shows the quote, and
    // each layout of its own held the request or the mail back by 0.2 ms.
    m_textHeld = true;
}

void TForm1::setCaption(const std::string& caption)
{
    // The quote is drawn before the caption that reports its sending.
    releaseRepaints(true);
    setWindowTitle(local8Bit(caption));
    // The title bar Qt draws itself (Wayland) shows a new title only once
    // the window is drawn again.
    m_client->update();
}

void TForm1::setCycleStarter(std::function<void()> start) { m_startCycle = std::move(start); }

bool TForm1::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == Button1) {
        switch (event->type()) {
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonDblClick: // a quick second press
        case QEvent::MouseButtonRelease:
        case QEvent::KeyPress:
        case QEvent::KeyRelease:
            holdRepaints();
            break;
        default:
            break;
        }
    }
    return QWidget::eventFilter(watched, event);
}

// The button redraws itself at once on press and on release, and a run
// empties RichEdit1 and then shows the quote. Drawn one by one, each waits for
// the X server to have taken the one before (a round trip) while the page or
// a mail reply is already waiting to be read. Held, they are drawn in one pass
// when the run ends, or one frame after the first of them: nothing shows in
// another order, and nothing shows later than the eye can tell.
void TForm1::holdRepaints()
{
    if (m_held)
        return; // the first held change sets when they are drawn
    m_held = true;
    Button1->setUpdatesEnabled(false);
    RichEdit1->setUpdatesEnabled(false);
    m_repaintsHeld->start();
}

void TForm1::releaseRepaints(bool now)
{
    if (!m_held)
        return;
    m_held = false;
    m_repaintsHeld->stop();
    if (std::exchange(m_textHeld, false))
        RichEdit1->setPlainText(local8Bit(richEdit1Text()));
    Button1->setUpdatesEnabled(true);
    RichEdit1->setUpdatesEnabled(true);
    if (now) // one pass, one flush
        m_client->repaint(QRegion(Button1->geometry()) + RichEdit1->geometry());
}

void TForm1::Timer1Timer()
{
    holdRepaints();
    dispatch([this] {
        try {
            if (m_startCycle)
                m_startCycle();
        } catch (...) {
            releaseRepaints(false); // the box stands over what the run changed
            throw;
        }
    });
}

void TForm1::FormCreate() { LoadSettings(*this, Mail); }

void TForm1::Label9Click()
{
    // Whether anything could open it is the desktop's business.
    QDesktopServices::openUrl(QUrl(QString::fromLocal8Bit(HomePage)));
}

} // namespace brevano
