// TForm1 built from the design: the window, its client area and each control
// with the behaviour the design gives it.

#include "ui/unit1.h"

#include "ui/accessible.h"
#include "ui/design_fit.h"

#include <QApplication>
#include <QCheckBox>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QStyle>
#include <QStyleOptionFocusRect>
#include <QTextEdit>
#include <QVBoxLayout>

#include <stdexcept>
#include <string>
#include <type_traits>
#include <variant>

namespace brevano {
namespace {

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

} // namespace

QIcon applicationIcon() { return QIcon(QStringLiteral(":/brevano/brevano.png")); }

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
    chainTabOrder(tabOrder);
    fitScrollRange();
}

void TForm1::chainTabOrder(const std::map<int, QWidget*>& order)
{
    QWidget* previous = nullptr;
    for (const auto& [position, control] : order) {
        Q_UNUSED(position);
        if (previous)
            setTabOrder(previous, control);
        previous = control;
    }
    // The window opens with the focus on the first of them, as the design's
    // did, not on whichever control Qt finds first in its chain.
    if (!order.empty())
        order.begin()->second->setFocus();
}

QWidget* TForm1::createControl(const design::Control& row)
{
    switch (row.kind) {
    case design::Kind::Label:
    case design::Kind::LinkLabel:
        return createLabel(row);
    case design::Kind::PushButton:
        return createButton(row);
    case design::Kind::RichEdit:
        return createRichEdit(row);
    case design::Kind::CheckBox:
        return createCheckBox(row);
    }
    throw std::invalid_argument("no such kind of control");
}

QLabel* TForm1::createLabel(const design::Control& row)
{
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

QPushButton* TForm1::createButton(const design::Control& row)
{
    auto* button = new QPushButton(QString::fromLatin1(row.caption), m_client);
    markReadingOrder(button, row.readingOrder);
    button->setGeometry(QRect(row.place, row.size));
    button->setAutoDefault(false);
    button->installEventFilter(new EnterPresses(button));
    connect(button, &QPushButton::clicked, this, &TForm1::Timer1Timer);
    return button;
}

QTextEdit* TForm1::createRichEdit(const design::Control& row)
{
    auto* edit = new QTextEdit(m_client);
    markReadingOrder(edit, row.readingOrder);
    edit->setGeometry(QRect(row.place, row.size));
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

QCheckBox* TForm1::createCheckBox(const design::Control& row)
{
    auto* box = new QCheckBox(QString::fromLatin1(row.caption), m_client);
    markReadingOrder(box, row.readingOrder);
    // The design's width was measured in a narrower font than the nearest
    // one here; widen rather than cut the caption off.
    box->setGeometry(QRect(row.place, row.size.expandedTo(QSize(box->sizeHint().width(), 0))));
    box->setChecked(true);
    box->installEventFilter(new EnterPresses(box));
    return box;
}

} // namespace brevano
