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
#include <QPalette>
#include <QScrollArea>
#include <QTextEdit>
#include <QTimer>
#include <QUrl>

#include <stdexcept>

namespace brevano {

TForm1* Form1 = nullptr;

namespace {

MailSettings Mail;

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
    createComponents();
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
    RichEdit1->setProperty(BytesProperty,
                           QByteArray(text.data(), static_cast<qsizetype>(text.size())));
    RichEdit1->setPlainText(local8Bit(text));
}

void TForm1::setCaption(const std::string& caption)
{
    setWindowTitle(local8Bit(caption));
    // The title bar Qt draws itself (Wayland) shows a new title only once
    // the window is drawn again.
    m_client->update();
}

void TForm1::setCycleStarter(std::function<void()> start) { m_startCycle = std::move(start); }

void TForm1::Timer1Timer()
{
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
