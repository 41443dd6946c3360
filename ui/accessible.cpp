#include "ui/accessible.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QEvent>
#include <QLabel>
#include <QMetaObject>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextEdit>
#include <QWidget>

#include <algorithm>
#include <climits>

namespace brevano {

namespace {

constexpr char RoleProperty[] = "brevanoAccessibleRole";
constexpr char ReadingOrderProperty[] = "brevanoReadingOrder";
constexpr char CaptionProperty[] = "brevanoCaption"; // the caption's object name

constexpr char FrameRole[] = "frame";
constexpr char AreaRole[] = "reading order";
constexpr char LinkRole[] = "link";
constexpr char NotificationRole[] = "notification";

QString markOf(const QObject* object) { return object->property(RoleProperty).toString(); }

int readingOrder(const QWidget* widget)
{
    bool ok = false;
    const int order = widget->property(ReadingOrderProperty).toInt(&ok);
    return ok ? order : INT_MAX;
}

QList<QWidget*> inReadingOrder(const QWidget* area)
{
    QList<QWidget*> children;
    for (QObject* child : area->children())
        if (child->isWidgetType() && !static_cast<QWidget*>(child)->isWindow())
            children.append(static_cast<QWidget*>(child));
    std::stable_sort(children.begin(), children.end(), [](const QWidget* a, const QWidget* b) {
        return readingOrder(a) < readingOrder(b);
    });
    return children;
}

const QLabel* captionOf(const QLabel* value)
{
    const QString name = value->property(CaptionProperty).toString();
    if (name.isEmpty() || !value->parentWidget())
        return nullptr;
    return value->parentWidget()->findChild<QLabel*>(name, Qt::FindDirectChildrenOnly);
}

// The labels beside `caption`, in reading order.
QList<QLabel*> valuesOf(const QLabel* caption)
{
    QList<QLabel*> values;
    if (!caption->parentWidget())
        return values;
    for (QWidget* child : inReadingOrder(caption->parentWidget()))
        if (auto* label = qobject_cast<QLabel*>(child); label && captionOf(label) == caption)
            values.append(label);
    return values;
}

QAccessibleInterface* interfaceOf(const QObject* object)
{
    return QAccessible::queryAccessibleInterface(const_cast<QObject*>(object));
}

// The window's client area: its children in reading order. Painting keeps
// the creation order, where a later label covers an earlier one.
class ReadingOrderArea : public QAccessibleWidget {
public:
    explicit ReadingOrderArea(QWidget* area) : QAccessibleWidget(area, QAccessible::Client) {}

    int childCount() const override { return static_cast<int>(inReadingOrder(widget()).size()); }

    QAccessibleInterface* child(int index) const override
    {
        const QList<QWidget*> children = inReadingOrder(widget());
        return index >= 0 && index < children.size() ? interfaceOf(children[index]) : nullptr;
    }

    int indexOfChild(const QAccessibleInterface* child) const override
    {
        if (!child)
            return -1;
        return static_cast<int>(inReadingOrder(widget()).indexOf(child->object()));
    }
};

// A plain text label: a caption, or a value beside one. Each is named by its
// own text alone: a screen reader reads the caption and then the values
// beside it, so a value named with its caption would be heard twice. The
// relations still tie them for whoever asks which caption a value has.
class CaptionLabel : public QAccessibleWidget {
public:
    explicit CaptionLabel(QLabel* label) : QAccessibleWidget(label, QAccessible::StaticText) {}

    QString text(QAccessible::Text t) const override
    {
        if (t == QAccessible::Name)
            return label()->text();
        return QAccessibleWidget::text(t);
    }

    QList<QPair<QAccessibleInterface*, QAccessible::Relation>>
    relations(QAccessible::Relation match) const override
    {
        auto related = QAccessibleWidget::relations(match);
        if (match & QAccessible::Label)
            if (const QLabel* caption = captionOf(label()))
                related.append({interfaceOf(caption), QAccessible::Label});
        if (match & QAccessible::Labelled)
            for (const QLabel* value : valuesOf(label()))
                related.append({interfaceOf(value), QAccessible::Labelled});
        return related;
    }

private:
    const QLabel* label() const { return static_cast<const QLabel*>(widget()); }
};

// A label that stands for a link: named by its text, pressed as a click.
class LinkLabel : public QAccessibleWidget {
public:
    explicit LinkLabel(QLabel* label) : QAccessibleWidget(label, QAccessible::Link) {}

    QString text(QAccessible::Text t) const override
    {
        if (t == QAccessible::Name)
            return static_cast<const QLabel*>(widget())->text();
        return QAccessibleWidget::text(t);
    }

    QStringList actionNames() const override
    {
        return QStringList{pressAction()} + QAccessibleWidget::actionNames();
    }

    void doAction(const QString& action) override
    {
        if (action == pressAction())
            QMetaObject::invokeMethod(widget(), "clicked");
        else
            QAccessibleWidget::doAction(action);
    }
};

// The quote's box as text that a screen reader reads and reviews. Qt's own
// text interface for a QTextEdit takes the offset just past the last
// character, which readers ask for as the end of a range, one place too far
// and prints a warning for each such question; here every offset is held to
// the text.
class QuoteText : public QAccessibleWidget, public QAccessibleTextInterface {
public:
    explicit QuoteText(QTextEdit* edit) : QAccessibleWidget(edit, QAccessible::EditableText) {}

    void* interface_cast(QAccessible::InterfaceType t) override
    {
        if (t == QAccessible::TextInterface)
            return static_cast<QAccessibleTextInterface*>(this);
        return QAccessibleWidget::interface_cast(t);
    }

    QAccessible::State state() const override
    {
        QAccessible::State s = QAccessibleWidget::state();
        s.readOnly = edit()->isReadOnly();
        s.editable = !s.readOnly;
        s.selectableText = true;
        s.multiLine = true;
        return s;
    }

    QString text(QAccessible::Text t) const override
    {
        if (t == QAccessible::Value)
            return edit()->toPlainText();
        return QAccessibleWidget::text(t);
    }

    void selection(int selectionIndex, int* startOffset, int* endOffset) const override
    {
        const QTextCursor cursor = edit()->textCursor();
        const bool any = selectionIndex == 0 && cursor.hasSelection();
        *startOffset = any ? cursor.selectionStart() : 0;
        *endOffset = any ? cursor.selectionEnd() : 0;
    }

    int selectionCount() const override { return edit()->textCursor().hasSelection() ? 1 : 0; }

    void addSelection(int startOffset, int endOffset) override
    {
        setSelection(0, startOffset, endOffset);
    }

    void removeSelection(int selectionIndex) override
    {
        if (selectionIndex != 0)
            return;
        QTextCursor cursor = edit()->textCursor();
        cursor.clearSelection();
        edit()->setTextCursor(cursor);
    }

    void setSelection(int selectionIndex, int startOffset, int endOffset) override
    {
        if (selectionIndex != 0)
            return;
        QTextCursor cursor = edit()->textCursor();
        cursor.setPosition(bounded(startOffset));
        cursor.setPosition(bounded(endOffset), QTextCursor::KeepAnchor);
        edit()->setTextCursor(cursor);
    }

    int cursorPosition() const override { return edit()->textCursor().position(); }

    void setCursorPosition(int position) override
    {
        QTextCursor cursor = edit()->textCursor();
        cursor.setPosition(bounded(position));
        edit()->setTextCursor(cursor);
    }

    QString text(int startOffset, int endOffset) const override
    {
        const int from = bounded(startOffset);
        return edit()->toPlainText().mid(from, std::max(0, bounded(endOffset) - from));
    }

    int characterCount() const override { return edit()->document()->characterCount() - 1; }

    // The place of the character at `offset`, or of the end of the text,
    // on the screen.
    QRect characterRect(int offset) const override
    {
        if (offset < 0 || offset > characterCount())
            return {};
        QTextCursor cursor(edit()->document());
        cursor.setPosition(offset);
        QRect place = edit()->cursorRect(cursor);
        const QString character = text(offset, offset + 1);
        place.setWidth(character.isEmpty() ? 0
                                           : edit()->fontMetrics().horizontalAdvance(character));
        return QRect(edit()->viewport()->mapToGlobal(place.topLeft()), place.size());
    }

    int offsetAtPoint(const QPoint& point) const override
    {
        const QPoint inside = edit()->viewport()->mapFromGlobal(point);
        if (!edit()->viewport()->rect().contains(inside))
            return -1;
        return edit()->cursorForPosition(inside).position();
    }

    void scrollToSubstring(int startIndex, int endIndex) override
    {
        Q_UNUSED(endIndex);
        QTextCursor cursor(edit()->document());
        cursor.setPosition(bounded(startIndex));
        edit()->setTextCursor(cursor);
        edit()->ensureCursorVisible();
    }

    // Plain text: one run without attributes of its own.
    QString attributes(int offset, int* startOffset, int* endOffset) const override
    {
        Q_UNUSED(offset);
        *startOffset = 0;
        *endOffset = characterCount();
        return {};
    }

private:
    QTextEdit* edit() const { return static_cast<QTextEdit*>(widget()); }
    int bounded(int offset) const { return std::clamp(offset, 0, characterCount()); }
};

// "Last SMS at ..." is the only sign that a message went out, so a screen
// reader must hear each new caption as it is set. Qt from 6.8 sends the
// window's new name itself, and Orca speaks it. Before, Qt sends nothing, and
// a name change sent by hand carries the window where the name belongs, which
// Orca drops: there an empty notification, named by the caption, is shown in
// the window each time, and spoken as it appears, wherever the focus is.
constexpr bool QtSendsNewTitles = QT_VERSION >= QT_VERSION_CHECK(6, 8, 0);

class CaptionAnnouncer : public QObject {
public:
    explicit CaptionAnnouncer(QWidget* window) : QObject(window), m_note(new QWidget(window))
    {
        m_note->setProperty(RoleProperty, QLatin1String(NotificationRole));
        m_note->setFixedSize(0, 0);
        m_note->hide();
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        auto* window = static_cast<QWidget*>(parent());
        if (event->type() == QEvent::WindowTitleChange && watched == window
            && window->isVisible()) {
            m_note->setAccessibleName(window->windowTitle());
            m_note->hide();
            m_note->show();
        }
        return false;
    }

private:
    QWidget* m_note;
};

QAccessibleInterface* brevanoInterface(const QString& className, QObject* object)
{
    Q_UNUSED(className);
    if (!object || !object->isWidgetType())
        return nullptr;
    auto* widget = static_cast<QWidget*>(object);
    const QString mark = markOf(widget);
    if (mark == QLatin1String(FrameRole))
        return new QAccessibleWidget(widget, QAccessible::Window);
    if (mark == QLatin1String(AreaRole))
        return new ReadingOrderArea(widget);
    if (mark == QLatin1String(NotificationRole))
        return new QAccessibleWidget(widget, QAccessible::Notification);
    if (auto* edit = qobject_cast<QTextEdit*>(widget);
        edit && widget->property(ReadingOrderProperty).isValid())
        return new QuoteText(edit);
    if (auto* label = qobject_cast<QLabel*>(widget)) {
        if (mark == QLatin1String(LinkRole))
            return new LinkLabel(label);
        // Whether it is a caption or a value beside one is looked up each
        // time: the captions are made before their values.
        if (widget->property(ReadingOrderProperty).isValid())
            return new CaptionLabel(label);
    }
    return nullptr;
}

} // namespace

void installAccessibleInterfaces()
{
    static const bool installed = [] {
        QAccessible::installFactory(brevanoInterface);
        return true;
    }();
    Q_UNUSED(installed);
}

void markFrame(QWidget* window)
{
    window->setProperty(RoleProperty, QLatin1String(FrameRole));
    if constexpr (!QtSendsNewTitles)
        window->installEventFilter(new CaptionAnnouncer(window));
}

void markReadingOrderArea(QWidget* area) { area->setProperty(RoleProperty, QLatin1String(AreaRole)); }

void markReadingOrder(QWidget* control, int order)
{
    control->setProperty(ReadingOrderProperty, order);
}

void markCaptioned(QLabel* value, const char* caption)
{
    value->setProperty(CaptionProperty, QLatin1String(caption));
}

void nameChanged(QLabel* value)
{
    if (!QAccessible::isActive())
        return;
    QAccessibleEvent changed(value, QAccessible::NameChanged);
    QAccessible::updateAccessibility(&changed);
}

void markLink(QLabel* link) { link->setProperty(RoleProperty, QLatin1String(LinkRole)); }

} // namespace brevano
