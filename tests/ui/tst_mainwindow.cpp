// The main window on the offscreen platform: its design, the settings load at
// creation, the bindings of Timer1 and Button1, the link label. Every test
// runs in a fresh directory of its own, where the window looks for data.dat.

#include "tests/ui/box_recorder.h"
#include "ui/abort.h"
#include "ui/design.h"
#include "ui/exception_handler.h"
#include "ui/readable.h"
#include "ui/unit1.h"

#include <QCheckBox>
#include <QDesktopServices>
#include <QDir>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTextEdit>
#include <QTimer>
#include <QtTest>

#include <functional>
#include <memory>
#include <stdexcept>

#ifdef __GLIBC__
#include <malloc.h>
#endif

using namespace brevano;

namespace {

using test::BoxRecorder;
using test::ShownBox;

// Stands in for the desktop's browser launcher.
class UrlCatcher : public QObject {
    Q_OBJECT
public:
    QList<QUrl> opened;
public slots:
    void open(const QUrl& url) { opened.append(url); }
};

// A settings file in the test's directory, lines ended by CR LF.
void writeSettings(const QByteArrayList& lines)
{
    QFile file(QStringLiteral("data.dat"));
    QVERIFY(file.open(QIODevice::WriteOnly));
    for (const QByteArray& line : lines)
        file.write(line + "\r\n");
}

const QByteArrayList FullSettings = {
    "Brevano settings",
    "",
    "Phone number (12 characters):",
    // A byte that is not UTF-8 must come back from the label as it went in.
    "60\xe9" "123456789",
    "",
    "Interval in ms:",
    "900000",
    "",
    "Sender:",
    "quotes@example.org",
    "",
    "SMTP server:",
    "mail.example.org",
    "",
    "User name:",
    "relay",
    "",
    "Password:",
    "hunter2",
};

QColor textColour(const QWidget* widget) { return widget->palette().color(QPalette::WindowText); }

// Purple text, smoothed against the grey face: red and blue well above green.
// The link's blue and the grey have red and green alike.
bool isPurplish(QColor c) { return c.red() > c.green() + 40 && c.blue() > c.green() + 40; }

int countPixels(const QImage& image, const QRect& area, bool (*test)(QColor))
{
    int count = 0;
    const QRect inside = area & image.rect();
    for (int y = inside.top(); y <= inside.bottom(); ++y)
        for (int x = inside.left(); x <= inside.right(); ++x)
            count += test(image.pixelColor(x, y)) ? 1 : 0;
    return count;
}

QList<QMessageBox*> visibleBoxes()
{
    QList<QMessageBox*> open;
    for (QWidget* top : QApplication::topLevelWidgets())
        if (auto* box = qobject_cast<QMessageBox*>(top); box && box->isVisible())
            open.append(box);
    return open;
}

// A run that always fails, as against a mail server that refuses every time.
std::function<void()> failingCycle(int& failures)
{
    return [&failures] {
        ++failures;
        throw std::runtime_error("Connection refused");
    };
}

} // namespace

class TestMainWindow : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void windowDesign();
    void controlDesign_data();
    void controlDesign();
    void readableOnAnyFace_data();
    void readableOnAnyFace();
    void tabOrderAndFocus();
    void keysPressTheFocusedControl_data();
    void keysPressTheFocusedControl();
    void scrollsInsteadOfMoving();
    void staticLabelsKeepTheirGaps_data();
    void staticLabelsKeepTheirGaps();
    void laterLabelsCoverEarlierOnes_data();
    void laterLabelsCoverEarlierOnes();

    void noSettingsFile();
    void fullSettings();

    void intervalReArmsOnlyWhenChanged_data();
    void intervalReArmsOnlyWhenChanged();
    void startRunsOneCycleAndKeepsSchedule();
    void doubleClickRunsTwice();
    void tickRunsTheSameCycle();
    void failedRunIsReportedAndProgramGoesOn();
    void ticksGoOnBehindAnOpenBox();
    void endlessFailuresStayBounded();

    void linkOpensHomePage();

private:
    std::unique_ptr<TForm1> createWindow();

    std::unique_ptr<QTemporaryDir> m_dir;
    QString m_previousDir;
};

void TestMainWindow::init()
{
    m_previousDir = QDir::currentPath();
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    QVERIFY(QDir::setCurrent(m_dir->path()));
}

void TestMainWindow::cleanup()
{
    QDir::setCurrent(m_previousDir);
    m_dir.reset();
}

std::unique_ptr<TForm1> TestMainWindow::createWindow()
{
    auto form = std::make_unique<TForm1>();
    return form;
}

void TestMainWindow::windowDesign()
{
    writeSettings(FullSettings);
    BoxRecorder boxes;
    auto form = createWindow();
    QCOMPARE(Form1, form.get());
    QCOMPARE(form->windowTitle(), QStringLiteral("Brevano by Orvik"));
    QCOMPARE(form->pos(), QPoint(192, 107));
    // No frame on this platform: the outer size is the inner one.
    QCOMPARE(form->size(), QSize(380, 224));

    const Qt::WindowFlags flags = form->windowFlags();
    QVERIFY(flags.testFlag(Qt::WindowMinimizeButtonHint));
    QVERIFY(flags.testFlag(Qt::WindowCloseButtonHint));
    QVERIFY(flags.testFlag(Qt::WindowSystemMenuHint));
    QVERIFY(flags.testFlag(Qt::WindowTitleHint));
    QVERIFY(!flags.testFlag(Qt::WindowMaximizeButtonHint));
    QVERIFY(!flags.testFlag(Qt::WindowContextHelpButtonHint));
    QVERIFY(!flags.testFlag(Qt::MSWindowsFixedSizeDialogHint));

    const QPalette palette = form->palette();
    QCOMPARE(palette.color(QPalette::Window), palette.color(QPalette::Button));
    QCOMPARE(form->font().family(), QStringLiteral("MS Sans Serif"));
    QCOMPARE(form->font().pixelSize(), 11);
    QVERIFY(!form->windowIcon().isNull());
    QCOMPARE(form->windowIcon().availableSizes().value(0), QSize(48, 48));

    // Shown only when the event loop starts; nothing has run the cycle yet.
    QVERIFY(!form->isVisible());
    QVERIFY(boxes.boxes.empty());
    QVERIFY(form->Timer1->isActive());
    QCOMPARE(form->Timer1->interval(), 900000);
}

void TestMainWindow::controlDesign_data()
{
    // Every control as the design table has it; the table's numbers are
    // checked on the screen by the X window test.
    QTest::addColumn<QString>("name");
    for (const design::Control& row : design::controls())
        QTest::newRow(row.name) << QString::fromLatin1(row.name);
}

void TestMainWindow::controlDesign()
{
    QFETCH(QString, name);
    const design::Control* row = design::control(name.toStdString());
    QVERIFY(row);
    const QRect geometry(row->place, row->size);
    const QString text = QString::fromLatin1(row->caption);

    BoxRecorder boxes; // no data.dat: every control keeps its design text
    auto form = createWindow();
    auto* control = form->findChild<QWidget*>(name);
    QVERIFY(control);
    QCOMPARE(control->pos(), geometry.topLeft());

    if (auto* label = qobject_cast<QLabel*>(control)) {
        QCOMPARE(label->text(), text);
        QCOMPARE(label->textFormat(), Qt::PlainText);
        QCOMPARE(row->kind == design::Kind::LinkLabel, label == form->Label9);
        // Only the link takes the focus, and only from Tab: a click leaves
        // it looking as it did.
        QCOMPARE(label->focusPolicy(), label == form->Label9 ? Qt::TabFocus : Qt::NoFocus);
        // Sized to its text, in the window's font.
        QCOMPARE(label->size(), label->sizeHint());
        QVERIFY(label->height() >= 11);
        // A value label is the one the settings load fills.
        if (row->value)
            QCOMPARE(form->labelCaption(*row->value), std::string(row->caption));
    } else if (name == QLatin1String("CheckBox1")) {
        // At least the design's width, and never narrower than its caption.
        QCOMPARE(control->height(), geometry.height());
        QVERIFY(control->width() >= std::max(geometry.width(), control->sizeHint().width()));
    } else {
        QCOMPARE(control->size(), geometry.size());
    }
    if (auto* button = qobject_cast<QAbstractButton*>(control))
        QCOMPARE(button->text(), text);
    if (auto* edit = qobject_cast<QTextEdit*>(control))
        QCOMPARE(edit->toPlainText(), text);

    // The design colour, or a readable shade of it on this face.
    const QColor face = form->palette().color(QPalette::Window);
    if (row->colour)
        QCOMPARE(textColour(control), readableOn(QColor::fromRgb(*row->colour), face));
    else
        QCOMPARE(textColour(control), form->palette().color(QPalette::WindowText));
    QCOMPARE(control->font().pixelSize(), row->fontPixels);
}

void TestMainWindow::readableOnAnyFace_data()
{
    QTest::addColumn<QColor>("face");
    QTest::addColumn<QColor>("text");
    QTest::addColumn<bool>("dark");
    QTest::newRow("classic grey") << QColor(0xd4d0c8) << QColor(Qt::black) << false;
    QTest::newRow("Fusion light") << QColor(0xefefef) << QColor(Qt::black) << false;
    QTest::newRow("white") << QColor(Qt::white) << QColor(Qt::black) << false;
    // Half way: only darker shades can reach the contrast here.
    QTest::newRow("middle grey") << QColor(0x808080) << QColor(Qt::black) << false;
    QTest::newRow("qt6ct darker") << QColor(0x424245) << QColor(Qt::white) << true;
    QTest::newRow("Fusion dark") << QColor(0x353535) << QColor(Qt::white) << true;
    QTest::newRow("black") << QColor(Qt::black) << QColor(Qt::white) << true;
    QTest::newRow("dark blue") << QColor(0x10104a) << QColor(Qt::white) << true;
}

void TestMainWindow::readableOnAnyFace()
{
    QFETCH(QColor, face);
    QFETCH(QColor, text);
    QFETCH(bool, dark);

    BoxRecorder boxes;
    auto form = createWindow();
    const QPalette before = QApplication::palette();
    auto restore = qScopeGuard([&] { QApplication::setPalette(before); });
    // Changed while the window is open, as a desktop's theme switch does.
    QPalette desktop(text, face);
    desktop.setColor(QPalette::Button, face);
    QApplication::setPalette(desktop);
    // Qt tells the widgets only once its event loop runs, which QtTest's does
    // not: told here as Qt would.
    for (QWidget* widget : QApplication::allWidgets()) {
        QEvent changed(QEvent::ApplicationPaletteChange);
        QCoreApplication::sendEvent(widget, &changed);
    }

    QCOMPARE(form->palette().color(QPalette::Window), face);
    for (const design::Control& row : design::controls()) {
        if (!row.colour)
            continue;
        auto* label = form->findChild<QLabel*>(QLatin1String(row.name));
        QVERIFY(label);
        const QColor design = QColor::fromRgb(*row.colour);
        const QColor shown = textColour(label);
        const QColor drawnOn = label->palette().color(label->backgroundRole());
        QCOMPARE(drawnOn, face);
        const QString where = QStringLiteral("%1: %2 on %3").arg(QLatin1String(row.name),
                                                                  shown.name(), face.name());
        QVERIFY2(contrastRatio(shown, drawnOn) >= ReadableContrast, qPrintable(where));
        // The design's own colour wherever it is readable already.
        if (contrastRatio(design, face) >= ReadableContrast) {
            QCOMPARE(shown, design);
            continue;
        }
        QVERIFY2(std::abs(shown.hslHue() - design.hslHue()) <= 2, qPrintable(where));
        if (dark)
            QVERIFY2(shown.lightness() > design.lightness(), qPrintable(where));
        else
            QVERIFY2(shown.lightness() < design.lightness(), qPrintable(where));
    }
}

void TestMainWindow::tabOrderAndFocus()
{
    BoxRecorder boxes;
    auto form = createWindow();

    // The focus chain also holds the scroll area and the edit box's viewport,
    // which take no focus.
    auto nextFocusable = [](QWidget* from) {
        QWidget* next = from->nextInFocusChain();
        while (next != from && next->focusPolicy() == Qt::NoFocus)
            next = next->nextInFocusChain();
        return next;
    };
    QCOMPARE(nextFocusable(form->Button1), form->RichEdit1);
    QCOMPARE(nextFocusable(form->RichEdit1), form->CheckBox1);
    QCOMPARE(nextFocusable(form->CheckBox1), form->Label9);
    QCOMPARE(nextFocusable(form->Label9), form->Button1);

    QVERIFY(form->RichEdit1->isReadOnly());
    QVERIFY(form->RichEdit1->focusPolicy() & Qt::TabFocus);
    QVERIFY(form->RichEdit1->textInteractionFlags().testFlag(Qt::TextSelectableByMouse));
    QVERIFY(form->RichEdit1->textInteractionFlags().testFlag(Qt::TextSelectableByKeyboard));
    QVERIFY(!form->RichEdit1->textInteractionFlags().testFlag(Qt::TextEditable));
    QVERIFY(form->CheckBox1->isChecked());
    QVERIFY(!form->CheckBox1->isTristate());

    // Tab walks Button1, RichEdit1, CheckBox1, the link and round again; Tab
    // inside the read-only box moves on instead of typing.
    form->show();
    QVERIFY(QTest::qWaitForWindowExposed(form.get()));
    form->activateWindow();
    form->Button1->setFocus();
    QTRY_COMPARE(QApplication::focusWidget(), form->Button1);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    QCOMPARE(QApplication::focusWidget(), form->RichEdit1);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    QCOMPARE(QApplication::focusWidget(), form->CheckBox1);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    QCOMPARE(QApplication::focusWidget(), form->Label9);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    QCOMPARE(QApplication::focusWidget(), form->Button1);
}

void TestMainWindow::keysPressTheFocusedControl_data()
{
    QTest::addColumn<QString>("control");
    QTest::addColumn<int>("key");
    QTest::addColumn<int>("modifiers");
    QTest::addColumn<int>("presses");
    const int none = Qt::NoModifier;
    const int keypad = Qt::KeypadModifier;
    for (const char* control : {"Button1", "CheckBox1", "Label9"}) {
        const QByteArray row(control);
        const QString name = QString::fromLatin1(control);
        QTest::newRow(row + " Return") << name << int(Qt::Key_Return) << none << 1;
        QTest::newRow(row + " keypad Enter") << name << int(Qt::Key_Enter) << keypad << 1;
        QTest::newRow(row + " Space") << name << int(Qt::Key_Space) << none << 1;
        // Held with a modifier, Enter is some other command's.
        QTest::newRow(row + " Ctrl+Return") << name << int(Qt::Key_Return) << int(Qt::ControlModifier) << 0;
        QTest::newRow(row + " A") << name << int(Qt::Key_A) << none << 0;
    }
}

void TestMainWindow::keysPressTheFocusedControl()
{
    QFETCH(QString, control);
    QFETCH(int, key);
    QFETCH(int, modifiers);
    QFETCH(int, presses);

    BoxRecorder boxes;
    auto form = createWindow();
    int runs = 0;
    form->setCycleStarter([&] { ++runs; });
    const QUrl home(QStringLiteral(BREVANO_HOME_PAGE));
    UrlCatcher catcher;
    QDesktopServices::setUrlHandler(home.scheme(), &catcher, "open");
    auto unset = qScopeGuard([&] { QDesktopServices::unsetUrlHandler(home.scheme()); });
    form->show();
    QVERIFY(QTest::qWaitForWindowExposed(form.get()));
    form->activateWindow();
    auto* focused = form->findChild<QWidget*>(control);
    QVERIFY(focused);
    focused->setFocus(Qt::TabFocusReason);
    QTRY_COMPARE(QApplication::focusWidget(), focused);

    QTest::keyClick(focused, Qt::Key(key), Qt::KeyboardModifiers(modifiers));
    QCOMPARE(runs, focused == form->Button1 ? presses : 0);
    QCOMPARE(form->CheckBox1->isChecked(), !(focused == form->CheckBox1 && presses));
    QCOMPARE(catcher.opened.size(), focused == form->Label9 ? presses : 0);
    QCOMPARE(QApplication::focusWidget(), focused);
}

void TestMainWindow::scrollsInsteadOfMoving()
{
    BoxRecorder boxes;
    auto form = createWindow();
    form->show();
    QVERIFY(QTest::qWaitForWindowExposed(form.get()));
    const QRect editBefore = form->RichEdit1->geometry();
    const QPoint labelBefore = form->Label8->pos();
    auto* scroll = form->findChild<QScrollArea*>();
    QVERIFY(scroll);

    form->resize(200, 100);
    QTRY_VERIFY(scroll->verticalScrollBar()->isVisible());
    QVERIFY(scroll->horizontalScrollBar()->isVisible());
    QCOMPARE(form->RichEdit1->geometry(), editBefore);
    QCOMPARE(form->Label8->pos(), labelBefore);

    // Scrolled to the end, the last control's bottom edge comes into view.
    scroll->verticalScrollBar()->setValue(scroll->verticalScrollBar()->maximum());
    const QPoint bottom = form->Label8->mapTo(scroll->viewport(),
                                              QPoint(0, form->Label8->height() - 1));
    QVERIFY(bottom.y() < scroll->viewport()->height());
}

void TestMainWindow::staticLabelsKeepTheirGaps_data()
{
    QTest::addColumn<QString>("staticLabel");
    QTest::addColumn<QString>("valueLabel");
    QTest::addColumn<int>("designWidth");
    QTest::addColumn<int>("designGap");
    QTest::newRow("Interval") << "Label1" << "Label3" << 38 << 2;
    QTest::newRow("Numer telefonu") << "Label2" << "Label6" << 75 << 5;
    QTest::newRow("Serwer") << "Label7" << "Label10" << 36 << 4;
    QTest::newRow("Username") << "Label8" << "Label11" << 51 << 5;
    QTest::newRow("Adres e-mail") << "Label13" << "Label14" << 60 << 4;
}

void TestMainWindow::staticLabelsKeepTheirGaps()
{
    QFETCH(QString, staticLabel);
    QFETCH(QString, valueLabel);
    QFETCH(int, designWidth);
    QFETCH(int, designGap);

    BoxRecorder boxes;
    auto form = createWindow();
    auto* caption = form->findChild<QLabel*>(staticLabel);
    auto* value = form->findChild<QLabel*>(valueLabel);
    QVERIFY(caption && value);
    // Whatever face stands in for the design's, the caption keeps about the
    // design's width and ends before its value as the design has it.
    QVERIFY2(caption->width() <= designWidth + 1 && caption->width() >= designWidth - 3,
             qPrintable(QString::number(caption->width())));
    const int gap = value->x() - (caption->x() + caption->width());
    QVERIFY2(gap >= designGap - 1, qPrintable(QString::number(gap)));
}

void TestMainWindow::laterLabelsCoverEarlierOnes_data()
{
    QTest::addColumn<int>("line"); // of data.dat, from 0
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<QString>("under");
    // An e-mail address as the login, the usual case, and a long host name:
    // both run into the link below and right of them.
    QTest::newRow("user name") << 15 << QByteArray("quotes.relay.account@provider.example.com")
                               << "Label11";
    QTest::newRow("server") << 12 << QByteArray("smtp.outgoing.relay.quotes.provider.example.com")
                            << "Label10";
}

void TestMainWindow::laterLabelsCoverEarlierOnes()
{
    QFETCH(int, line);
    QFETCH(QByteArray, value);
    QFETCH(QString, under);

    QByteArrayList lines = FullSettings;
    lines[line] = value;
    writeSettings(lines);
    BoxRecorder boxes;
    auto form = createWindow();
    QVERIFY(boxes.boxes.empty());
    form->show();
    QVERIFY(QTest::qWaitForWindowExposed(form.get()));
    auto* earlier = form->findChild<QLabel*>(under);
    QVERIFY(earlier);
    const QRect link = form->Label9->geometry();
    QVERIFY2(earlier->geometry().intersects(link), "the value does not reach the link");

    const QImage shot = form->Label9->parentWidget()->grab().toImage();
    // The purple value is on screen, but none of it shows through the link.
    QVERIFY(countPixels(shot, earlier->geometry(), isPurplish) > 20);
    QCOMPARE(countPixels(shot, link, isPurplish), 0);
}

void TestMainWindow::noSettingsFile()
{
    BoxRecorder boxes;
    auto form = createWindow();

    QCOMPARE(boxes.boxes.size(), std::size_t(1));
    const ShownBox& box = boxes.boxes.front();
    QCOMPARE(box.text, QStringLiteral("File not found."));
    QCOMPARE(box.caption, QStringLiteral("Brevano by Orvik"));
    QCOMPARE(box.icon, QMessageBox::Critical);
    QVERIFY(!box.windowVisible);

    form->show();
    QVERIFY(QTest::qWaitForWindowExposed(form.get()));
    const std::pair<ValueLabel, const char*> placeholders[] = {
        {ValueLabel::Label6, "aaa"},     {ValueLabel::Label4, "xxx"},
        {ValueLabel::Label5, "yyyyyy"},  {ValueLabel::Label3, "Label3"},
        {ValueLabel::Label14, "Label14"}, {ValueLabel::Label10, "Label10"},
        {ValueLabel::Label11, "Label11"},
    };
    for (const auto& [label, text] : placeholders)
        QCOMPARE(form->labelCaption(label), std::string(text));
    QCOMPARE(form->Label6->text(), QStringLiteral("aaa"));
    QCOMPARE(form->Label11->text(), QStringLiteral("Label11"));
    QVERIFY(form->CheckBox1->isChecked());
    QCOMPARE(form->richEdit1Text(), std::string());
    QVERIFY(form->RichEdit1->toPlainText().isEmpty());
    QCOMPARE(form->windowTitle(), QStringLiteral("Brevano by Orvik"));
    QCOMPARE(form->Timer1->interval(), 600000);
    QVERIFY(form->Timer1->isActive());
    QCOMPARE(boxes.boxes.size(), std::size_t(1));
}

void TestMainWindow::fullSettings()
{
    writeSettings(FullSettings);
    BoxRecorder boxes;
    auto form = createWindow();
    QVERIFY(boxes.boxes.empty());

    QCOMPARE(form->labelCaption(ValueLabel::Label6), std::string("60\xe9"));
    QCOMPARE(form->labelCaption(ValueLabel::Label4), std::string("123"));
    QCOMPARE(form->labelCaption(ValueLabel::Label5), std::string("456789"));
    QCOMPARE(form->labelCaption(ValueLabel::Label3), std::string("900000 ms (15 min)"));
    QCOMPARE(form->labelCaption(ValueLabel::Label14), std::string("quotes@example.org"));
    QCOMPARE(form->labelCaption(ValueLabel::Label10), std::string("mail.example.org"));
    QCOMPARE(form->labelCaption(ValueLabel::Label11), std::string("relay"));
    QCOMPARE(form->Label3->text(), QStringLiteral("900000 ms (15 min)"));
    QCOMPARE(form->Label6->text(), QString::fromLocal8Bit("60\xe9"));
    QCOMPARE(form->Label3->size(), form->Label3->sizeHint());
    QCOMPARE(form->Timer1->interval(), 900000);

    QCOMPARE(unitMailSettings().SenderAddress, std::string("quotes@example.org"));
    QCOMPARE(unitMailSettings().SmtpPassword, std::string("hunter2"));
    // The password is on no control.
    for (const QLabel* label : form->findChildren<QLabel*>())
        QVERIFY2(!label->text().contains(QStringLiteral("hunter2")), qPrintable(label->objectName()));
    QVERIFY(!form->RichEdit1->toPlainText().contains(QStringLiteral("hunter2")));
}

void TestMainWindow::intervalReArmsOnlyWhenChanged_data()
{
    QTest::addColumn<int>("newInterval");
    QTest::addColumn<bool>("reArmed");
    QTest::newRow("same value") << 600000 << false;
    QTest::newRow("longer") << 900000 << true;
    QTest::newRow("one more") << 600001 << true;
}

void TestMainWindow::intervalReArmsOnlyWhenChanged()
{
    QFETCH(int, newInterval);
    QFETCH(bool, reArmed);

    BoxRecorder boxes;
    auto form = createWindow();
    // Time for the timer to count down, so that a re-arm shows.
    QTRY_VERIFY_WITH_TIMEOUT(form->Timer1->remainingTime() <= 600000 - 250, 10000);
    form->setTimer1Interval(newInterval);

    QVERIFY(form->Timer1->isActive());
    QCOMPARE(form->timer1Interval(), newInterval);
    const int remaining = form->Timer1->remainingTime();
    if (reArmed)
        QVERIFY2(remaining > newInterval - 200, qPrintable(QString::number(remaining)));
    else
        QVERIFY2(remaining <= newInterval - 250, qPrintable(QString::number(remaining)));
}

void TestMainWindow::startRunsOneCycleAndKeepsSchedule()
{
    BoxRecorder boxes;
    auto form = createWindow();
    int runs = 0;
    form->setCycleStarter([&] { ++runs; });
    form->show();
    QVERIFY(QTest::qWaitForWindowExposed(form.get()));
    QCOMPARE(runs, 0); // nothing runs at start

    // Time for the timer to count down, so that a restart would show.
    QTRY_VERIFY_WITH_TIMEOUT(form->Timer1->remainingTime() <= 600000 - 250, 10000);
    QTest::mouseClick(form->Button1, Qt::LeftButton);
    QCOMPARE(runs, 1);
    QVERIFY(form->Timer1->isActive());
    QCOMPARE(form->Timer1->interval(), 600000);
    // The count goes on from where it was: a press does not restart it.
    QVERIFY2(form->Timer1->remainingTime() <= 600000 - 250,
             qPrintable(QString::number(form->Timer1->remainingTime())));

    QTest::keyClick(form->Button1, Qt::Key_Space);
    QCOMPARE(runs, 2);
}

// The second press of a quick double click is a click of its own: two runs.
void TestMainWindow::doubleClickRunsTwice()
{
    BoxRecorder boxes;
    auto form = createWindow();
    form->show();
    QVERIFY(QTest::qWaitForWindowExposed(form.get()));
    int runs = 0;
    form->setCycleStarter([&] { ++runs; });
    QTest::mouseClick(form->Button1, Qt::LeftButton);
    QTest::mouseDClick(form->Button1, Qt::LeftButton);
    QTest::mouseRelease(form->Button1, Qt::LeftButton);
    QCOMPARE(runs, 2);
}

void TestMainWindow::tickRunsTheSameCycle()
{
    // The real cycle, with the tick box cleared so that it stays off the
    // network: it shows the reminder, sends nothing and leaves the caption.
    const std::string reminder = "Moze bys tak zaznaczyl ponizsze opcje :)";
    BoxRecorder boxes;
    auto form = createWindow();
    boxes.boxes.clear(); // the missing data.dat's
    form->show();
    QVERIFY(QTest::qWaitForWindowExposed(form.get()));
    QTest::mouseClick(form->CheckBox1, Qt::LeftButton);
    QVERIFY(!form->checkBox1Checked());

    form->setRichEdit1Text("before the press");
    QTest::mouseClick(form->Button1, Qt::LeftButton);
    QTRY_COMPARE(form->richEdit1Text(), reminder);
    QCOMPARE(form->RichEdit1->toPlainText(), QString::fromStdString(reminder));

    // Minimised, the window goes on working.
    form->showMinimized();
    form->setRichEdit1Text("before the tick");
    form->setTimer1Interval(50);
    QTRY_COMPARE(form->richEdit1Text(), reminder);
    QCOMPARE(form->windowTitle(), QStringLiteral("Brevano by Orvik"));
    QVERIFY(boxes.boxes.empty());
    QVERIFY(form->Timer1->isActive());
}

void TestMainWindow::failedRunIsReportedAndProgramGoesOn()
{
    BoxRecorder boxes;
    auto form = createWindow();
    boxes.boxes.clear(); // the missing data.dat's
    form->show();
    QVERIFY(QTest::qWaitForWindowExposed(form.get()));
    // Time for the timer to count down, so that a restart by the failure would show.
    QTRY_VERIFY_WITH_TIMEOUT(form->Timer1->remainingTime() <= 600000 - 250, 10000);

    form->setCycleStarter([&] {
        form->setRichEdit1Text("_2345,67");
        throw std::runtime_error("Connection refused");
    });
    QTest::mouseClick(form->Button1, Qt::LeftButton);
    QCOMPARE(boxes.boxes.size(), std::size_t(1));
    QCOMPARE(boxes.boxes[0].text, QStringLiteral("Connection refused."));
    QVERIFY(boxes.boxes[0].windowVisible);
    // Nothing the failed run did is undone; the schedule is untouched.
    QCOMPARE(form->RichEdit1->toPlainText(), QStringLiteral("_2345,67"));
    QVERIFY(form->isVisible());
    QVERIFY(form->Timer1->isActive());
    QVERIFY(form->Timer1->remainingTime() <= 600000 - 250);

    form->setCycleStarter([] { throw EAbort(); });
    QTest::mouseClick(form->Button1, Qt::LeftButton);
    QCOMPARE(boxes.boxes.size(), std::size_t(1));
}

void TestMainWindow::ticksGoOnBehindAnOpenBox()
{
    // The real box: its own event loop must keep delivering Timer1's ticks,
    // and a failing tick opens a second box over the first.
    BoxRecorder silence;
    auto form = createWindow();
    MessageBoxPresenter recorder = setMessageBoxPresenter(nullptr); // QMessageBox::exec
    form->show();
    QVERIFY(QTest::qWaitForWindowExposed(form.get()));

    int failures = 0;
    int mostOpen = 0;
    form->setCycleStarter(failingCycle(failures));

    QTimer watcher;
    QElapsedTimer clock;
    clock.start();
    connect(&watcher, &QTimer::timeout, [&] {
        const QList<QMessageBox*> open = visibleBoxes();
        mostOpen = std::max(mostOpen, int(open.size()));
        if (mostOpen >= 2 || clock.elapsed() > 10000) {
            form->setCycleStarter([] {});
            for (QMessageBox* box : open)
                box->button(QMessageBox::Ok)->click();
        }
    });
    watcher.start(20);
    form->setTimer1Interval(100);
    QTRY_VERIFY_WITH_TIMEOUT(mostOpen >= 2 && failures >= 2, 15000);
    watcher.stop();
    setMessageBoxPresenter(recorder);

    QCOMPARE(mostOpen, 2);
    QVERIFY(form->isVisible());
    QVERIFY(form->Timer1->isActive());
}

void TestMainWindow::endlessFailuresStayBounded()
{
#ifndef __GLIBC__
    QSKIP("reads the heap's size from glibc");
#else
    // The real boxes and their loops, a tick every millisecond and every run
    // failing: many times more failures than open boxes are allowed.
    const int failuresWanted = 1000 * MaxOpenBoxes;
    BoxRecorder silence;
    auto form = createWindow();
    MessageBoxPresenter recorder = setMessageBoxPresenter(nullptr); // QMessageBox::exec
    form->show();
    QVERIFY(QTest::qWaitForWindowExposed(form.get()));

    int failures = 0;
    form->setCycleStarter(failingCycle(failures));

    auto heapInUse = [] { return mallinfo2().uordblks; };
    std::size_t settledHeap = 0;
    std::size_t mostHeap = 0;
    int mostOpen = 0;
    bool stopped = false;
    QString lastFold;
    QTimer watcher;
    QElapsedTimer clock;
    clock.start();
    connect(&watcher, &QTimer::timeout, [&] {
        const QList<QMessageBox*> open = visibleBoxes();
        mostOpen = std::max(mostOpen, int(open.size()));
        // Measured once every box is open and the fold line has been laid out.
        if (failures >= 10 * MaxOpenBoxes) {
            if (settledHeap == 0)
                settledHeap = heapInUse();
            mostHeap = std::max(mostHeap, heapInUse());
        }
        if (!stopped && (failures >= failuresWanted || clock.elapsed() > 60000)) {
            stopped = true;
            form->setCycleStarter([] {});
            for (QMessageBox* box : open)
                lastFold += foldedFailures(*box);
        }
        if (stopped)
            for (QMessageBox* box : open)
                box->button(QMessageBox::Ok)->click();
    });
    watcher.start(20);
    form->setTimer1Interval(1);
    // Back here only once every box's loop has ended.
    QTRY_VERIFY_WITH_TIMEOUT(stopped, 90000);
    QVERIFY(!QApplication::activeModalWidget());
    watcher.stop();
    setMessageBoxPresenter(recorder);

    QVERIFY2(failures >= failuresWanted, qPrintable(QString::number(failures)));
    QCOMPARE(mostOpen, MaxOpenBoxes);
    QVERIFY2(lastFold.startsWith(QStringLiteral("and ")), qPrintable(lastFold));
    // Each further box would cost some 100 kB; folded failures cost nothing.
    const double growth = (double(mostHeap) - double(settledHeap)) / (1 << 20);
    QVERIFY2(growth < 2.0, qPrintable(QStringLiteral("heap grew by %1 MiB").arg(growth)));
    QVERIFY(form->isVisible());
    QVERIFY(form->Timer1->isActive());
#endif
}

void TestMainWindow::linkOpensHomePage()
{
    BoxRecorder boxes;
    auto form = createWindow();
    form->show();
    QVERIFY(QTest::qWaitForWindowExposed(form.get()));

    const QUrl home(QStringLiteral(BREVANO_HOME_PAGE));
    UrlCatcher catcher;
    QDesktopServices::setUrlHandler(home.scheme(), &catcher, "open");
    auto unset = qScopeGuard([&] { QDesktopServices::unsetUrlHandler(home.scheme()); });

    QCOMPARE(form->Label9->text(), home.toString());
    QCOMPARE(form->Label9->cursor().shape(), Qt::PointingHandCursor);
    QVERIFY(form->Label9->font().underline());

    QTest::mouseClick(form->Label9, Qt::RightButton);
    QTest::mouseClick(form->Label9, Qt::MiddleButton);
    QVERIFY(catcher.opened.isEmpty());
    // Pressed on the label, released off it: no click.
    QTest::mousePress(form->Label9, Qt::LeftButton);
    QTest::mouseRelease(form->Label9, Qt::LeftButton, {}, QPoint(-5, -5));
    QVERIFY(catcher.opened.isEmpty());

    QTest::mouseClick(form->Label9, Qt::LeftButton);
    QCOMPARE(catcher.opened, QList<QUrl>{home});
    QCOMPARE(boxes.boxes.size(), std::size_t(1)); // the missing data.dat's alone
}

QTEST_MAIN(TestMainWindow)
#include "tst_mainwindow.moc"
