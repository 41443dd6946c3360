// The standard exception handler: which failures make a box, and what the box
// says. Boxes are caught before they are shown, so nothing blocks.

#include "tests/ui/box_recorder.h"
#include "relay/settings.h"
#include "ui/abort.h"
#include "ui/exception_handler.h"

#include "ui/message_view.h"

#include <QAbstractButton>
#include <QAccessible>
#include <QClipboard>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QLabel>
#include <QMessageBox>
#include <QScreen>
#include <QScrollBar>
#include <QTextBlock>
#include <QApplication>
#include <QtTest>

#include <stdexcept>

Q_DECLARE_METATYPE(std::exception_ptr)

using namespace brevano;

namespace {

using test::BoxRecorder;
using test::ShownBox;

void fail(const QByteArray& message)
{
    handleException(std::make_exception_ptr(std::runtime_error(message.toStdString())));
}

// A server's refusal of many lines, CR LF between them as on the wire.
QByteArray refusalLines(int count)
{
    QByteArray text;
    for (int i = 0; i < count; ++i)
        text += "550-5.7.1 Line " + QByteArray::number(i) + " of the refusal\r\n";
    return text + "550 5.7.1 Refused";
}

} // namespace

class TestExceptionHandler : public QObject {
    Q_OBJECT
private slots:
    void boxText_data();
    void boxText();
    void silentAbortShowsNothing();
    void failureOfAnyTypeIsShown_data();
    void failureOfAnyTypeIsShown();
    void dispatchReportsAndReturns();
    void boxFitsCaptionAndScreen_data();
    void boxFitsCaptionAndScreen();
    void nestedFailuresFoldIntoTopmostBox();
    void boxesBelongToTheWindowAndAllShow();
    void widerBoxNearTheEdgeStaysOnTheScreen();
    void ctrlCCopiesTheWholeText_data();
    void ctrlCCopiesTheWholeText();
    void longLinesBreakAtBlanks_data();
    void longLinesBreakAtBlanks();
};

void TestExceptionHandler::boxText_data()
{
    QTest::addColumn<QByteArray>("message");
    QTest::addColumn<QByteArray>("shown");

    QTest::newRow("letter") << QByteArray("File not found") << QByteArray("File not found.");
    QTest::newRow("digit") << QByteArray("I/O error 5") << QByteArray("I/O error 5.");
    QTest::newRow("full stop") << QByteArray("Done.") << QByteArray("Done.");
    QTest::newRow("exclamation") << QByteArray("Stop!") << QByteArray("Stop!");
    QTest::newRow("parenthesis") << QByteArray("(busy)") << QByteArray("(busy)");
    QTest::newRow("empty") << QByteArray("") << QByteArray("");
    // '/' is 47, one above '.': the first byte that gets a full stop.
    QTest::newRow("slash, 47") << QByteArray("a/") << QByteArray("a/.");
    QTest::newRow("comma") << QByteArray("a,") << QByteArray("a,");
    QTest::newRow("blank") << QByteArray("a ") << QByteArray("a ");
    QTest::newRow("control byte") << QByteArray("a\x01") << QByteArray("a\x01");
    QTest::newRow("bad integer") << QByteArray("'1e6' is not a valid integer value")
                                 << QByteArray("'1e6' is not a valid integer value.");
    QTest::newRow("quote mark, 39") << QByteArray("'1e6'") << QByteArray("'1e6'");
    // Read unsigned: a high byte is far above 46, never negative.
    QTest::newRow("high byte") << QByteArray("caf\xe9") << QByteArray("caf\xe9.");
}

void TestExceptionHandler::boxText()
{
    QFETCH(QByteArray, message);
    QFETCH(QByteArray, shown);

    QCOMPARE(QByteArray::fromStdString(exceptionBoxText(message.toStdString())), shown);

    BoxRecorder recorder;
    handleException(std::make_exception_ptr(std::runtime_error(message.toStdString())));
    QCOMPARE(recorder.boxes.size(), std::size_t(1));
    const ShownBox& box = recorder.boxes.front();
    QCOMPARE(box.text, QString::fromLocal8Bit(shown));
    QCOMPARE(box.caption, QStringLiteral("Brevano by Orvik"));
    QCOMPARE(box.icon, QMessageBox::Critical);
    QCOMPARE(box.buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
    QCOMPARE(box.modality, Qt::ApplicationModal);
}

void TestExceptionHandler::silentAbortShowsNothing()
{
    BoxRecorder recorder;
    handleException(std::make_exception_ptr(EAbort()));
    handleException(nullptr);
    QVERIFY(recorder.boxes.empty());
}

void TestExceptionHandler::failureOfAnyTypeIsShown_data()
{
    QTest::addColumn<std::exception_ptr>("failure");
    QTest::addColumn<QString>("shown");

    QTest::newRow("settings") << std::make_exception_ptr(SettingsError("Too many open files"))
                              << QStringLiteral("Too many open files.");
    // what() would stop at the NUL; the box shows the whole text.
    const std::string withNul("'9\0 0' is not a valid integer value", 35);
    QTest::newRow("text past a NUL") << std::make_exception_ptr(SettingsError(withNul, SettingsFault::BadInterval))
                                     << QString::fromLocal8Bit(withNul.data(), qsizetype(withNul.size())) + '.';
    QTest::newRow("logic") << std::make_exception_ptr(std::out_of_range("index 3"))
                           << QStringLiteral("index 3.");
    QTest::newRow("not a std::exception") << std::make_exception_ptr(42)
                                          << QStringLiteral("Unknown failure.");
}

void TestExceptionHandler::failureOfAnyTypeIsShown()
{
    QFETCH(std::exception_ptr, failure);
    QFETCH(QString, shown);

    BoxRecorder recorder;
    handleException(failure);
    QCOMPARE(recorder.boxes.size(), std::size_t(1));
    QCOMPARE(recorder.boxes.front().text, shown);
}

void TestExceptionHandler::dispatchReportsAndReturns()
{
    BoxRecorder recorder;
    bool ranBeforeFailure = false;
    dispatch([&] {
        ranBeforeFailure = true;
        throw std::runtime_error("Connection refused");
    });
    dispatch([] { throw EAbort(); });
    dispatch([] {});

    QVERIFY(ranBeforeFailure);
    QCOMPARE(recorder.boxes.size(), std::size_t(1));
    QCOMPARE(recorder.boxes.front().text, QStringLiteral("Connection refused."));
}

void TestExceptionHandler::boxFitsCaptionAndScreen_data()
{
    QTest::addColumn<QByteArray>("message");
    QTest::addColumn<bool>("scrolls");

    QTest::newRow("short") << QByteArray("File not found") << false;
    QTest::newRow("empty") << QByteArray() << false;
    QTest::newRow("a few lines") << refusalLines(4) << false;
    QTest::newRow("3000 lines") << refusalLines(3000) << true;
    // A 1 MB line 7 of data.dat comes back in the load's message.
    QTest::newRow("1 MB line") << "'" + QByteArray(1 << 20, '7') + "' is not a valid integer value"
                               << true;
    // Characters outside the 16-bit range straddle where a long line is cut
    // for display; a lone CR stands inside a line.
    QTest::newRow("wide characters") << "'" + QByteArray(3000, 'x') + "\r" + QByteArray(2001, 'y')
            + QByteArray("\xf0\x9f\x98\x80").repeated(1500)
                                     << true;
}

void TestExceptionHandler::boxFitsCaptionAndScreen()
{
    QFETCH(QByteArray, message);
    QFETCH(bool, scrolls);
    const QString shown = QString::fromUtf8(QByteArray::fromStdString(
        exceptionBoxText(message.toStdString())));

    bool presented = false;
    MessageBoxPresenter previous = setMessageBoxPresenter([&](QMessageBox& box) {
        presented = true;
        box.show();
        QVERIFY(QTest::qWaitForWindowExposed(&box));
        QCOMPARE(box.text(), shown);
        QCOMPARE(box.windowTitle(), QStringLiteral("Brevano by Orvik"));

        // Wide enough for the caption in a large bold title-bar font, beside
        // a frame's icon and buttons.
        QFont title(QStringLiteral("DejaVu Sans"));
        title.setBold(true);
        title.setPixelSize(16);
        const int captionWidth = QFontMetrics(title).horizontalAdvance(box.windowTitle());
        QVERIFY2(box.width() >= captionWidth + 80, qPrintable(QString::number(box.width())));

        // Never larger than the screen, and OK inside it.
        const QRect area = box.screen()->availableGeometry();
        QVERIFY2(box.width() <= area.width() && box.height() <= area.height(),
                 qPrintable(QStringLiteral("%1 x %2").arg(box.width()).arg(box.height())));
        QAbstractButton* ok = box.button(QMessageBox::Ok);
        QVERIFY(ok && ok->isVisible());
        QVERIFY(box.rect().contains(QRect(ok->mapTo(&box, QPoint(0, 0)), ok->size())));

        // Looked up by its Qt base: findChild needs a class with Q_OBJECT.
        auto* view = box.findChild<QPlainTextEdit*>();
        QCOMPARE(view != nullptr && view->isVisible(), scrolls);
        // A screen reader reads a box's shown labels as it opens, and its
        // description: the message stands in one of them, never in both.
        auto* label = box.findChild<QLabel*>(QStringLiteral("qt_msgbox_label"));
        QVERIFY(label);
        QCOMPARE(label->isVisible(), !scrolls);
        QAccessibleInterface* heard = QAccessible::queryAccessibleInterface(&box);
        QVERIFY(heard);
        QCOMPARE(heard->text(QAccessible::Description), scrolls ? shown : QString());
        if (!view)
            return;
        QVERIFY(view->isReadOnly());
        QVERIFY(view->textInteractionFlags().testFlag(Qt::TextSelectableByMouse));
        QVERIFY(view->verticalScrollBar()->maximum() > 0);
        // Copied exactly as the message reads, line ends and all.
        view->selectAll();
        view->copy();
        QCOMPARE(QGuiApplication::clipboard()->text(), shown);
        box.close();
    });
    fail(message);
    setMessageBoxPresenter(previous);
    QVERIFY(presented);
}

void TestExceptionHandler::nestedFailuresFoldIntoTopmostBox()
{
    // Each box's presenter stands for its event loop: failures that come
    // while it is open are handled inside it, as ticks behind a real box are.
    const int failures = 1000;
    int next = 1;
    int depth = 0;
    std::vector<QString> shown;
    QString topmostFold;
    QStringList otherFolds;
    MessageBoxPresenter previous = setMessageBoxPresenter([&](QMessageBox& box) {
        ++depth;
        shown.push_back(box.text());
        QVERIFY(depth <= MaxOpenBoxes);
        while (next <= failures) {
            const int number = next++;
            fail("Failure " + QByteArray::number(number));
            if (number % 100 == 0)
                handleException(std::make_exception_ptr(EAbort())); // counted nowhere
        }
        (depth == MaxOpenBoxes ? topmostFold : otherFolds.emplace_back()) = foldedFailures(box);
        --depth;
    });
    fail("Failure 0");

    QCOMPARE(int(shown.size()), MaxOpenBoxes);
    for (int i = 0; i < MaxOpenBoxes; ++i)
        QCOMPARE(shown[std::size_t(i)], QStringLiteral("Failure %1.").arg(i));
    const int folded = failures + 1 - MaxOpenBoxes;
    QVERIFY2(topmostFold.startsWith(QStringLiteral("and %1 more failures since ").arg(folded)),
             qPrintable(topmostFold));
    QVERIFY2(topmostFold.endsWith(QStringLiteral(": Failure 1000.")), qPrintable(topmostFold));
    for (const QString& fold : otherFolds)
        QVERIFY(fold.isEmpty());

    // Once the boxes are closed, the next failure has a box of its own.
    QString freshFold = QStringLiteral("unset");
    setMessageBoxPresenter([&](QMessageBox& box) {
        shown.push_back(box.text());
        freshFold = foldedFailures(box);
    });
    fail("Failure after");
    setMessageBoxPresenter(previous);
    QCOMPARE(shown.back(), QStringLiteral("Failure after."));
    QVERIFY(freshFold.isEmpty());
}

void TestExceptionHandler::boxesBelongToTheWindowAndAllShow()
{
    QWidget window;
    window.setGeometry(192, 107, 380, 224);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    setMainWindow(&window);
    auto unset = qScopeGuard([] { setMainWindow(nullptr); });

    // A refusal holding one long word, as a server may send.
    const QByteArray longWord = "550 " + QByteArray(16000, 'x');
    std::vector<QMessageBox*> open;
    std::vector<QRect> places;
    QString copied;
    QString fold;
    QRect foldLine;
    int foldLimit = 0;
    bool foldWrapped = false;
    MessageBoxPresenter previous = setMessageBoxPresenter([&](QMessageBox& box) {
        box.show();
        QVERIFY(QTest::qWaitForWindowExposed(&box));
        open.push_back(&box);
        places.push_back(box.frameGeometry());
        if (open.size() < std::size_t(MaxOpenBoxes)) {
            fail("Connection refused");
            return;
        }
        fail(longWord);
        QApplication::processEvents();
        fold = foldedFailures(box);
        auto* line = box.findChild<QLabel*>(QStringLiteral("brevanoFoldedFailures"));
        QVERIFY(line && line->isVisible());
        foldLine = QRect(line->mapTo(&box, QPoint(0, 0)), line->size());
        foldLimit = std::min(520, box.screen()->availableGeometry().width() * 2 / 3);
        foldWrapped = line->height() > 3 * line->fontMetrics().height();
        places.back() = box.frameGeometry();
        QTest::keyClick(box.focusWidget() ? box.focusWidget() : &box, Qt::Key_C,
                        Qt::ControlModifier);
        copied = QGuiApplication::clipboard()->text();
    });
    fail("Connection refused");
    setMessageBoxPresenter(previous);

    QCOMPARE(int(open.size()), MaxOpenBoxes);
    const QRect screen = window.screen()->availableGeometry();
    for (std::size_t i = 0; i < places.size(); ++i) {
        const QString where = QStringLiteral("box %1 at %2,%3 %4x%5")
                                  .arg(i).arg(places[i].x()).arg(places[i].y())
                                  .arg(places[i].width()).arg(places[i].height());
        QVERIFY2(screen.contains(places[i]), qPrintable(where));
        if (i == 0) {
            // Over the window it belongs to.
            QVERIFY2(places[0].intersects(window.frameGeometry()), qPrintable(where));
            continue;
        }
        // Right of and below the box under it, so that each shows its title.
        QVERIFY2(places[i].left() >= places[i - 1].left() + 24, qPrintable(where));
        QVERIFY2(places[i].top() >= places[i - 1].top() + 24, qPrintable(where));
    }
    // The long word is folded in, wrapped within the scrolling part's width.
    QVERIFY2(fold.startsWith(QStringLiteral("and 1 more failure at ")), qPrintable(fold.left(80)));
    QVERIFY2(foldLine.width() <= foldLimit, qPrintable(QString::number(foldLine.width())));
    QVERIFY(foldWrapped);
    QVERIFY(places.back().width() <= foldLimit + 200);
    QCOMPARE(copied, QStringLiteral("Connection refused.\n") + fold);
}

void TestExceptionHandler::widerBoxNearTheEdgeStaysOnTheScreen()
{
    // A window in the screen's bottom-right corner, a short box over it, and
    // a wide one for a long message: the wide one stays on the screen, and
    // the short one moves up and left so that its title still shows.
    QWidget window;
    const QRect screen = window.screen()->availableGeometry();
    window.setGeometry(QRect(screen.bottomRight() - QPoint(380, 224), QSize(380, 224)));
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    setMainWindow(&window);
    auto unset = qScopeGuard([] { setMainWindow(nullptr); });

    std::vector<QRect> places;
    QRect firstAlone;
    MessageBoxPresenter previous = setMessageBoxPresenter([&](QMessageBox& box) {
        box.show();
        QVERIFY(QTest::qWaitForWindowExposed(&box));
        places.push_back(box.frameGeometry());
        if (places.size() == 1) {
            firstAlone = places[0];
            fail(refusalLines(400));
            return;
        }
        places[0] = qobject_cast<QWidget*>(box.parent())->frameGeometry();
    });
    fail("Connection refused");
    setMessageBoxPresenter(previous);

    QCOMPARE(int(places.size()), 2);
    const QString where = QStringLiteral("%1,%2 %3x%4 under %5,%6 %7x%8")
                              .arg(places[1].x()).arg(places[1].y()).arg(places[1].width())
                              .arg(places[1].height()).arg(places[0].x()).arg(places[0].y())
                              .arg(places[0].width()).arg(places[0].height());
    QVERIFY2(firstAlone.intersects(window.frameGeometry()), qPrintable(where));
    QVERIFY2(places[1].width() > firstAlone.width(), qPrintable(where));
    QVERIFY2(screen.contains(places[0]) && screen.contains(places[1]), qPrintable(where));
    QVERIFY2(places[1].left() >= places[0].left() + 24, qPrintable(where));
    QVERIFY2(places[1].top() >= places[0].top() + 24, qPrintable(where));
}

void TestExceptionHandler::ctrlCCopiesTheWholeText_data()
{
    QTest::addColumn<QByteArray>("message");
    QTest::addColumn<bool>("selectFirst"); // Ctrl+A before Ctrl+C

    QTest::newRow("short") << QByteArray("Connection refused") << false;
    QTest::newRow("short, all selected") << QByteArray("Connection refused") << true;
    QTest::newRow("a few lines") << refusalLines(4) << false;
    QTest::newRow("3000 lines") << refusalLines(3000) << false;
}

void TestExceptionHandler::ctrlCCopiesTheWholeText()
{
    QFETCH(QByteArray, message);
    QFETCH(bool, selectFirst);

    QGuiApplication::clipboard()->clear();
    QString shown;
    QString copied;
    bool selectable = false;
    MessageBoxPresenter previous = setMessageBoxPresenter([&](QMessageBox& box) {
        box.show();
        box.activateWindow();
        QVERIFY(QTest::qWaitForWindowExposed(&box));
        shown = box.text();
        selectable = box.textInteractionFlags().testFlag(Qt::TextSelectableByMouse);
        QWidget* focus = box.focusWidget() ? box.focusWidget() : &box;
        if (selectFirst)
            QTest::keyClick(focus, Qt::Key_A, Qt::ControlModifier);
        QTest::keyClick(focus, Qt::Key_C, Qt::ControlModifier);
        copied = QGuiApplication::clipboard()->text();
    });
    fail(message);
    setMessageBoxPresenter(previous);

    QVERIFY(selectable);
    // The message alone, without the caption, exactly as it reads.
    QCOMPARE(copied, QString::fromUtf8(QByteArray::fromStdString(
                         exceptionBoxText(message.toStdString()))));
    QCOMPARE(copied, shown);
}

void TestExceptionHandler::longLinesBreakAtBlanks_data()
{
    QTest::addColumn<QString>("line");
    QTest::addColumn<bool>("hasBlanks");
    QTest::newRow("words") << QStringLiteral("refused, ").repeated(900) << true;
    QTest::newRow("long words") << (QString(700, u'x') + u' ').repeated(4) << true;
    QTest::newRow("no blank") << QString(2500, u'x') << false;
}

void TestExceptionHandler::longLinesBreakAtBlanks()
{
    QFETCH(QString, line);
    QFETCH(bool, hasBlanks);

    MessageView view(line);
    QString joined;
    int cutInWord = 0;
    for (QTextBlock block = view.document()->begin(); block.isValid(); block = block.next()) {
        const QString piece = block.text();
        QVERIFY2(piece.size() <= 1000, qPrintable(QString::number(piece.size())));
        joined += piece;
        if (block.next().isValid() && !piece.endsWith(u' '))
            ++cutInWord;
    }
    QCOMPARE(joined, line);
    QVERIFY(view.document()->blockCount() > 1);
    // Where a line has blanks, it is never cut inside a word.
    if (hasBlanks)
        QCOMPARE(cutInWord, 0);
}

QTEST_MAIN(TestExceptionHandler)
#include "tst_exception_handler.moc"
