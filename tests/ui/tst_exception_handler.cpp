// The standard exception handler: which failures make a box, and what the box
// says. Boxes are caught before they are shown, so nothing blocks.

#include "tests/ui/box_recorder.h"
#include "relay/settings.h"
#include "ui/abort.h"
#include "ui/exception_handler.h"

#include <QAbstractButton>
#include <QMessageBox>
#include <QtTest>

#include <stdexcept>

Q_DECLARE_METATYPE(std::exception_ptr)

using namespace brevano;

namespace {

using test::BoxRecorder;
using test::ShownBox;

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

QTEST_MAIN(TestExceptionHandler)
#include "tst_exception_handler.moc"
