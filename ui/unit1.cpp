#include "ui/unit1.h"

#include "ui/design_fit.h"
#include "ui/exception_handler.h"

#include "net/http/page_client.h"
#include "relay/quote_cycle.h"
#include "net/smtp/mail_message.h"
#include "net/smtp/smtp_client.h"

#include <QCheckBox>
#include <QDesktopServices>
#include <QFont>
#include <QIcon>
#include <QMouseEvent>
#include <QPalette>
#include <QPushButton>
#include <QScrollArea>
#include <QTextEdit>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>
#include <stdexcept>

namespace brevano {

const char* const HomePage = BREVANO_HOME_PAGE;

TForm1* Form1 = nullptr;

namespace {

MailSettings Mail;

constexpr char Caption[] = "Brevano by Orvik";
constexpr QPoint DesignPlace(192, 107);
// The design's outer size, frame and title bar included, and the client area
// it leaves inside the frame it was drawn for (8 x 26 pixels of borders and
// title bar).
constexpr QSize DesignOuterSize(380, 224);
constexpr QSize DesignClientSize(372, 198);

// Where a label or the rich edit box keeps the bytes it was given: the text on
// screen is their 8-bit decoding, which does not always encode back to them.
constexpr char BytesProperty[] = "brevanoBytes";

const QColor Green(0, 128, 0);
const QColor Red(255, 0, 0);
const QColor Fuchsia(255, 0, 255);
const QColor Blue(0, 0, 255);
const QColor Purple(128, 0, 128);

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

} // namespace

const MailSettings& unitMailSettings() { return Mail; }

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

TForm1::TForm1(QWidget* parent) : QWidget(parent)
{
    Form1 = this;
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
    setObjectName(QStringLiteral("Form1"));
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint
                   | Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint
                   | Qt::WindowCloseButtonHint);
    setWindowTitle(QString::fromLatin1(Caption));
    setWindowIcon(QIcon(QStringLiteral(":/brevano/brevano.png")));
    setFont(designFont(11));
    QPalette palette = this->palette();
    palette.setColor(QPalette::Window, palette.color(QPalette::Button));
    setPalette(palette);
    setAutoFillBackground(true);
    move(DesignPlace);
    resize(DesignOuterSize);
    keepOuterSize(this, DesignOuterSize, DesignClientSize);

    // Controls sit at fixed places on a client area that scrolls when the
    // frame gets smaller than they need; nothing moves or resizes with it.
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
    // Given to the scroll area first, so that the labels size themselves in
    // the window's font.
    m_scroll->setWidget(m_client);

    auto label = [this](const char* name, int left, int top, const char* text,
                        const QColor* colour) {
        auto* created = new QLabel(m_client);
        created->setObjectName(QLatin1String(name));
        created->setTextFormat(Qt::PlainText);
        created->setFocusPolicy(Qt::NoFocus);
        // Opaque, so that a label covers those created before it where a long
        // value runs into them.
        created->setAutoFillBackground(true);
        created->move(left, top);
        if (colour)
            setTextColour(created, *colour);
        setLabelBytes(created, text);
        return created;
    };
    Label1 = label("Label1", 8, 136, "Interval:", nullptr);
    Label2 = label("Label2", 8, 120, "Numer telefonu:", nullptr);
    Label3 = label("Label3", 48, 136, designCaption(ValueLabel::Label3), &Green);
    Label4 = label("Label4", 112, 120, designCaption(ValueLabel::Label4), &Red);
    Label5 = label("Label5", 136, 120, designCaption(ValueLabel::Label5), &Fuchsia);
    Label6 = label("Label6", 88, 120, designCaption(ValueLabel::Label6), &Blue);
    Label7 = label("Label7", 8, 168, "Serwer:", nullptr);
    Label8 = label("Label8", 8, 184, "Username:", nullptr);
    Label10 = label("Label10", 48, 168, designCaption(ValueLabel::Label10), &Purple);
    Label11 = label("Label11", 64, 184, designCaption(ValueLabel::Label11), &Purple);
    Label13 = label("Label13", 8, 152, "Adres e-mail:", nullptr);
    Label14 = label("Label14", 72, 152, designCaption(ValueLabel::Label14), &Purple);

    Label9 = new ClickLabel(m_client);
    Label9->setObjectName(QStringLiteral("Label9"));
    Label9->setTextFormat(Qt::PlainText);
    Label9->setFocusPolicy(Qt::NoFocus);
    Label9->setAutoFillBackground(true);
    Label9->move(256, 176);
    setTextColour(Label9, Blue);
    QFont linkFont = Label9->font();
    linkFont.setUnderline(true);
    Label9->setFont(linkFont);
    Label9->setCursor(Qt::PointingHandCursor);
    setLabelBytes(Label9, HomePage);
    connect(Label9, &ClickLabel::clicked, this, &TForm1::Label9Click);

    Button1 = new QPushButton(QStringLiteral("Start"), m_client);
    Button1->setObjectName(QStringLiteral("Button1"));
    Button1->setGeometry(8, 8, 49, 25);
    Button1->setFont(designFont(13));
    Button1->setAutoDefault(false);
    connect(Button1, &QPushButton::clicked, this, &TForm1::Timer1Timer);
    Button1->installEventFilter(this);

    RichEdit1 = new QTextEdit(m_client);
    RichEdit1->setObjectName(QStringLiteral("RichEdit1"));
    RichEdit1->setGeometry(64, 8, 297, 89);
    RichEdit1->setReadOnly(true);
    RichEdit1->setAcceptRichText(false);
    RichEdit1->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    RichEdit1->setFocusPolicy(Qt::StrongFocus);
    RichEdit1->setTabChangesFocus(true);
    RichEdit1->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    RichEdit1->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    RichEdit1->setProperty(BytesProperty, QByteArray());

    CheckBox1 = new QCheckBox(QStringLiteral("Dane ze strony serwisu Rodan (WIG20 RT)"), m_client);
    CheckBox1->setObjectName(QStringLiteral("CheckBox1"));
    // The design's 225 pixels were measured in a narrower font than the nearest
    // one here; widen rather than cut the caption off.
    CheckBox1->setGeometry(8, 104, std::max(225, CheckBox1->sizeHint().width()), 17);
    CheckBox1->setChecked(true);

    setTabOrder(Button1, RichEdit1);
    setTabOrder(RichEdit1, CheckBox1);

    fitScrollRange();

    // Held repaints wait for the page request at most this long: a server
    // that is slow to answer the connect must not keep them back, and a
    // press without a click, or a run without a download, sends nothing.
    m_repaintsHeld = new QTimer(this);
    m_repaintsHeld->setSingleShot(true);
    m_repaintsHeld->setInterval(20);
    connect(m_repaintsHeld, &QTimer::timeout, this, &TForm1::releaseRepaints);

    // Non-visual components follow the controls. The timer counts from here.
    NMHTTP1 = std::make_unique<net::PageClient>();
    NMHTTP1->onRequestSent = [this] { releaseRepaints(); };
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
    m_startCycle = [this] { m_cycle->start(); };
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
    RichEdit1->setProperty(BytesProperty,
                           QByteArray(text.data(), static_cast<qsizetype>(text.size())));
    RichEdit1->setPlainText(local8Bit(text));
}

void TForm1::setCaption(const std::string& caption) { setWindowTitle(local8Bit(caption)); }

void TForm1::setCycleStarter(std::function<void()> start) { m_startCycle = std::move(start); }

bool TForm1::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == Button1) {
        switch (event->type()) {
        case QEvent::MouseButtonPress:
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

// The button redraws itself at once on press and on release, and the cycle
// empties RichEdit1 before it connects. Drawn one by one, each waits for the
// X server to have taken the one before (a round trip), ahead of the page
// request. Held, they are drawn in one pass once the request is out (or the
// hold's time is up). Nothing shows in another order.
void TForm1::holdRepaints()
{
    Button1->setUpdatesEnabled(false);
    RichEdit1->setUpdatesEnabled(false);
    m_repaintsHeld->start();
}

void TForm1::releaseRepaints()
{
    m_repaintsHeld->stop();
    Button1->setUpdatesEnabled(true);
    RichEdit1->setUpdatesEnabled(true);
}

void TForm1::Timer1Timer()
{
    holdRepaints();
    dispatch([this] {
        if (m_startCycle)
            m_startCycle();
    });
}

void TForm1::FormCreate() { LoadSettings(*this, Mail); }

void TForm1::Label9Click()
{
    // Whether anything could open it is the desktop's business.
    QDesktopServices::openUrl(QUrl(QString::fromLocal8Bit(HomePage)));
}

} // namespace brevano
