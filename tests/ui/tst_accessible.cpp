// What assistive technology is told about a small window marked as the main
// window is: values named once, the quote's box answering within its text,
// and a new caption announced. What Orca makes of it is ui.orca's business.

#include "ui/accessible.h"

#include <QAccessible>
#include <QLabel>
#include <QTextEdit>
#include <QVBoxLayout>
#include <QtTest>

using namespace brevano;

namespace {

constexpr char Quote[] = "_2_345,67_pkt._(+0,42%)";

// A frame with a caption, two values beside it and a text box, marked as
// soon as they are made, as the main window marks its controls.
struct Window {
    QWidget frame;
    QWidget* area = new QWidget(&frame);
    QLabel* caption = new QLabel(area);
    QLabel* first = new QLabel(area);
    QLabel* second = new QLabel(area);
    QTextEdit* box = new QTextEdit(area);

    Window()
    {
        markFrame(&frame);
        markReadingOrderArea(area);
        caption->setObjectName(QStringLiteral("caption"));
        markReadingOrder(box, 0);
        markReadingOrder(caption, 1);
        for (QLabel* value : {first, second}) {
            markReadingOrder(value, value == first ? 2 : 3);
            markCaptioned(value, "caption");
        }
        caption->setText(QStringLiteral("Numer telefonu:"));
        first->setText(QStringLiteral("600"));
        second->setText(QStringLiteral("123"));
        (new QVBoxLayout(&frame))->addWidget(area);
        box->move(0, 40);
        box->setReadOnly(true);
        box->setPlainText(QString::fromLatin1(Quote));
    }
};

QAccessibleInterface* interfaceOf(QObject* object)
{
    return QAccessible::queryAccessibleInterface(object);
}

QList<QObject*> related(QObject* object, QAccessible::Relation relation)
{
    QList<QObject*> objects;
    for (const auto& [other, kind] : interfaceOf(object)->relations(relation))
        objects.append(other->object());
    return objects;
}

} // namespace

class TestAccessible : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { installAccessibleInterfaces(); }
    void valuesAreNamedOnceAndTiedToTheirCaption();
    void quoteBoxAnswersWithinItsText_data();
    void quoteBoxAnswersWithinItsText();
    void quoteBoxPlacesTheEndOfItsText();
    void newCaptionIsAnnounced();
};

void TestAccessible::valuesAreNamedOnceAndTiedToTheirCaption()
{
    Window window;
    QCOMPARE(interfaceOf(window.caption)->text(QAccessible::Name), QStringLiteral("Numer telefonu:"));
    QCOMPARE(interfaceOf(window.first)->text(QAccessible::Name), QStringLiteral("600"));
    QCOMPARE(interfaceOf(window.second)->text(QAccessible::Name), QStringLiteral("123"));
    QCOMPARE(related(window.first, QAccessible::Label), QList<QObject*>{window.caption});
    QCOMPARE(related(window.caption, QAccessible::Labelled),
             (QList<QObject*>{window.first, window.second}));
    QVERIFY(related(window.caption, QAccessible::Label).isEmpty());
}

void TestAccessible::quoteBoxAnswersWithinItsText_data()
{
    QTest::addColumn<int>("start");
    QTest::addColumn<int>("end");
    QTest::addColumn<QString>("text");

    const int count = int(qstrlen(Quote));
    QTest::newRow("whole") << 0 << count << QString::fromLatin1(Quote);
    QTest::newRow("last character") << count - 1 << count << QStringLiteral(")");
    QTest::newRow("just past the end") << count << count + 1 << QString();
    QTest::newRow("end beyond") << count - 3 << count + 50 << QStringLiteral("2%)");
    QTest::newRow("start before") << -1 << 2 << QStringLiteral("_2");
    QTest::newRow("reversed") << 5 << 2 << QString();
}

void TestAccessible::quoteBoxAnswersWithinItsText()
{
    QFETCH(int, start);
    QFETCH(int, end);
    QFETCH(QString, text);
    Window window;
    window.frame.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window.frame));
    QTest::failOnWarning(QRegularExpression(QStringLiteral(".")));

    QAccessibleTextInterface* box = interfaceOf(window.box)->textInterface();
    QVERIFY(box);
    QCOMPARE(box->characterCount(), int(qstrlen(Quote)));
    QCOMPARE(box->text(start, end), text);
    // Readers ask for the place of each character of a range, its end too.
    for (int offset : {start, end})
        box->characterRect(offset);
    int from = -1;
    int to = -1;
    box->textAtOffset(end, QAccessible::CharBoundary, &from, &to);
    box->textAtOffset(start, QAccessible::LineBoundary, &from, &to);
}

void TestAccessible::quoteBoxPlacesTheEndOfItsText()
{
    Window window;
    window.frame.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window.frame));
    QAccessibleTextInterface* box = interfaceOf(window.box)->textInterface();
    const int count = box->characterCount();

    const QRect last = box->characterRect(count - 1);
    const QRect end = box->characterRect(count);
    QVERIFY2(last.width() > 0 && last.height() > 0, qPrintable(QDebug::toString(last)));
    // The end has no width, on the line of the last character, behind it.
    QCOMPARE(end.width(), 0);
    QCOMPARE(end.top(), last.top());
    QVERIFY(end.left() >= last.right());
    QVERIFY(box->characterRect(count + 1).isNull());
    QVERIFY(box->characterRect(-1).isNull());
    // And it is on the box on the screen.
    const QRect onScreen(window.box->mapToGlobal(QPoint(0, 0)), window.box->size());
    QVERIFY(onScreen.contains(last));
    QCOMPARE(box->offsetAtPoint(last.center()), count - 1);
}

void TestAccessible::newCaptionIsAnnounced()
{
    Window window;
    auto notes = [&window] {
        QList<QWidget*> found;
        for (QWidget* child : window.frame.findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
            if (interfaceOf(child)->role() == QAccessible::Notification)
                found.append(child);
        return found;
    };
    if (notes().isEmpty())
        QSKIP("This Qt sends a window's new title to a screen reader itself (ui.orca hears it)");
    QCOMPARE(notes().size(), 1);
    QWidget* note = notes().front();

    // Not shown yet: the caption of the design is no news.
    window.frame.setWindowTitle(QStringLiteral("Brevano by Orvik"));
    QVERIFY(!note->isVisible());

    window.frame.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window.frame));
    for (const QString& caption : {QStringLiteral("Last SMS at 10:20:00"),
                                  QStringLiteral("Last SMS at 10:30:00")}) {
        window.frame.setWindowTitle(caption);
        QVERIFY(note->isVisible());
        QCOMPARE(interfaceOf(note)->text(QAccessible::Name), caption);
    }
    // Shown, it takes neither room nor the focus.
    QCOMPARE(note->size(), QSize(0, 0));
    QCOMPARE(note->focusPolicy(), Qt::NoFocus);
}

QTEST_MAIN(TestAccessible)
#include "tst_accessible.moc"
