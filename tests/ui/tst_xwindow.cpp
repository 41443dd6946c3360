// The program as a person meets it: build/brevano under a real X server
// (Xvfb), seen through the X server's own tools. Keeps its screenshot.

#include "x_close.h"

#include <QColor>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <functional>
#include <memory>

namespace {

// Runs a tool to its end and gives its standard output.
QString runTool(const QString& program, const QStringList& arguments, const QString& display)
{
    QProcess tool;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), display);
    tool.setProcessEnvironment(env);
    tool.start(program, arguments);
    if (!tool.waitForFinished(20000) || tool.exitStatus() != QProcess::NormalExit)
        return {};
    return QString::fromLocal8Bit(tool.readAllStandardOutput());
}

int xwininfoValue(const QString& info, const QString& field)
{
    const QRegularExpression pattern(QStringLiteral("^\\s*%1:\\s*(-?\\d+)\\s*$").arg(field),
                                     QRegularExpression::MultilineOption);
    const QRegularExpressionMatch match = pattern.match(info);
    return match.hasMatch() ? match.captured(1).toInt() : -9999;
}

// Whether some pixel of `area` passes `test`.
bool anyPixel(const QImage& image, const QRect& area, const std::function<bool(QColor)>& test)
{
    const QRect inside = area & image.rect();
    for (int y = inside.top(); y <= inside.bottom(); ++y)
        for (int x = inside.left(); x <= inside.right(); ++x)
            if (test(image.pixelColor(x, y)))
                return true;
    return false;
}

bool isDesignGreen(QColor c) { return c.red() < 40 && c.blue() < 40 && c.green() >= 100 && c.green() <= 150; }
bool isDesignBlue(QColor c) { return c.red() < 40 && c.green() < 40 && c.blue() > 215; }

const char Settings[] =
    "Brevano settings\r\n\r\nPhone number:\r\n600123456\r\n\r\nInterval in ms:\r\n900000\r\n"
    "\r\nSender:\r\nquotes@example.org\r\n\r\nSMTP server:\r\nmail.example.org\r\n"
    "\r\nUser name:\r\nquotes\r\n\r\nPassword:\r\nnot-shown\r\n";

} // namespace

class TestXWindow : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void windowOnARealXServer();

private:
    QString tool(const char* name);

    QProcess m_xvfb;
    QString m_display;
};

QString TestXWindow::tool(const char* name)
{
    const QString path = QStandardPaths::findExecutable(QString::fromLatin1(name));
    if (path.isEmpty())
        qWarning("%s is missing (see tools/packages)", name);
    return path;
}

void TestXWindow::initTestCase()
{
    const QString xvfb = tool("Xvfb");
    QVERIFY(!xvfb.isEmpty());
    // -displayfd: the server picks a free display number and tells it on fd 1.
    m_xvfb.start(xvfb, {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"),
                        QStringLiteral("0"), QStringLiteral("1024x768x24"),
                        QStringLiteral("-nolisten"), QStringLiteral("tcp")});
    QVERIFY(m_xvfb.waitForStarted(10000));
    QTRY_VERIFY_WITH_TIMEOUT(m_xvfb.canReadLine() || m_xvfb.state() != QProcess::Running, 20000);
    const QByteArray number = m_xvfb.readLine().trimmed();
    QVERIFY2(!number.isEmpty(), m_xvfb.readAllStandardError().constData());
    m_display = QStringLiteral(":") + QString::fromLatin1(number);
    // Clients may still be turned away for a moment on a loaded machine.
    const QString xdpyinfo = tool("xdpyinfo");
    QVERIFY(!xdpyinfo.isEmpty());
    QTRY_VERIFY_WITH_TIMEOUT(!runTool(xdpyinfo, {}, m_display).isEmpty(), 20000);
}

void TestXWindow::cleanupTestCase()
{
    if (m_xvfb.state() == QProcess::NotRunning)
        return;
    m_xvfb.terminate();
    if (!m_xvfb.waitForFinished(10000))
        m_xvfb.kill();
}

void TestXWindow::windowOnARealXServer()
{
    const QString program = qEnvironmentVariable("BREVANO_EXE");
    QVERIFY2(QFile::exists(program), "BREVANO_EXE names no program");
    const QString xdotool = tool("xdotool");
    const QString xwininfo = tool("xwininfo");
    const QString import = tool("import");
    QVERIFY(!xdotool.isEmpty() && !xwininfo.isEmpty() && !import.isEmpty());

    QTemporaryDir home;
    QVERIFY(home.isValid());
    QFile settings(home.filePath(QStringLiteral("data.dat")));
    QVERIFY(settings.open(QIODevice::WriteOnly));
    settings.write(Settings);
    settings.close();

    QProcess brevano;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), m_display);
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    brevano.setProcessEnvironment(env);
    brevano.setWorkingDirectory(home.path());
    brevano.setProcessChannelMode(QProcess::ForwardedChannels);
    brevano.start(program, {});
    QVERIFY(brevano.waitForStarted(10000));
    auto stop = qScopeGuard([&] {
        if (brevano.state() != QProcess::NotRunning) {
            brevano.kill();
            brevano.waitForFinished(5000);
        }
    });

    // Found by its title, among the visible windows only (Qt keeps a hidden
    // one of the same name as the application's leader).
    QString window;
    auto findWindow = [&] {
        window = runTool(xdotool,
                         {QStringLiteral("search"), QStringLiteral("--onlyvisible"), QStringLiteral("--name"),
                          QStringLiteral("^Brevano by Orvik$")},
                         m_display)
                     .trimmed();
        return !window.isEmpty();
    };
    QTRY_VERIFY_WITH_TIMEOUT(brevano.state() != QProcess::Running || findWindow(), 20000);
    QVERIFY2(brevano.state() == QProcess::Running, "the program ended before its window appeared");
    QVERIFY2(!window.contains(QLatin1Char('\n')), qPrintable(window));

    const QString info = runTool(xwininfo, {QStringLiteral("-id"), window}, m_display);
    // No window manager runs here, so there is no frame: outer is inner.
    QCOMPARE(xwininfoValue(info, QStringLiteral("Absolute upper-left X")), 192);
    QCOMPARE(xwininfoValue(info, QStringLiteral("Absolute upper-left Y")), 107);
    QCOMPARE(xwininfoValue(info, QStringLiteral("Width")), 380);
    QCOMPARE(xwininfoValue(info, QStringLiteral("Height")), 224);
    QVERIFY2(info.contains(QStringLiteral("Map State: IsViewable")), qPrintable(info));

    // The first paint may come a moment after the window is mapped.
    const QString shotPath = home.filePath(QStringLiteral("window.png"));
    QImage shot;
    const QRect label3(48, 136, 80, 13);   // "900000 ms (15 min)", green
    const QRect label9(256, 176, 124, 14); // the link, blue and underlined
    QTRY_VERIFY_WITH_TIMEOUT(
        (runTool(import, {QStringLiteral("-window"), window, shotPath}, m_display),
         shot.load(shotPath) && anyPixel(shot, label3, isDesignGreen)
             && anyPixel(shot, label9, isDesignBlue)),
        20000);
    QCOMPARE(shot.size(), QSize(380, 224));
    // Nothing green or blue where the design puts neither: the static labels.
    QVERIFY(!anyPixel(shot, QRect(8, 168, 36, 13), isDesignGreen));
    QVERIFY(!anyPixel(shot, QRect(8, 168, 36, 13), isDesignBlue));
    // The window is painted in its own face colour, a light grey.
    const QColor face = shot.pixelColor(370, 100);
    QCOMPARE(face.red(), face.green());
    QCOMPARE(face.green(), face.blue());
    QVERIFY(face.red() > 180);

    const QString keep = qEnvironmentVariable("BREVANO_SCREENSHOT");
    if (!keep.isEmpty()) {
        QFile::remove(keep);
        QVERIFY(QFile::copy(shotPath, keep));
    }

    QVERIFY(sendWindowClose(m_display.toStdString(), window.toULong()));
    QVERIFY(brevano.waitForFinished(10000));
    QCOMPARE(brevano.exitStatus(), QProcess::NormalExit);
    QCOMPARE(brevano.exitCode(), 0);
}

QTEST_GUILESS_MAIN(TestXWindow)
#include "tst_xwindow.moc"
