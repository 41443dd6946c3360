// The program as a person meets it: build/brevano under a real X server
// (Xvfb), seen through the X server's own tools, and under Wayland
// compositors (weston, mutter) nested on it, clicked and seen in
// screenshots; and four failures in a row, the boxes they bring and the
// clipboard. Keeps two screenshots.

#include "x_clipboard.h"
#include "x_close.h"

#include "tests/smtp/fake_smtp_server.h"
#include "tests/support/built_in_page.h"
#include "tests/support/own_netns.h"

#include <QColor>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>
#include <csignal>
#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#ifdef __linux__
#include <sys/prctl.h>
#endif

namespace {

// Whatever the test starts ends with it, also when the test is killed.
void endWithTest(QProcess& process)
{
#ifdef __linux__
    process.setChildProcessModifier([] { prctl(PR_SET_PDEATHSIG, SIGTERM); });
#else
    Q_UNUSED(process);
#endif
}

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

// Whether a pixel is of a hue, as a label's text is, also where it is
// smoothed against the face or drawn in a lighter or darker shade.
bool hasHue(QColor c, int hue)
{
    const int distance = std::abs(c.hsvHue() - hue);
    return c.hsvSaturation() >= 60 && c.value() >= 50 && std::min(distance, 360 - distance) <= 25;
}
constexpr int Red = 0;
constexpr int Green = 120;
constexpr int Blue = 240;
constexpr int Purple = 300; // and fuchsia
bool isGreen(QColor c) { return hasHue(c, Green); }
bool isBlue(QColor c) { return hasHue(c, Blue); }
bool isPurplish(QColor c) { return hasHue(c, Purple); }

// Where the coloured labels start in the client area, by their hue: the
// window's design, measured on the screen.
struct ColouredLabel {
    const char* name;
    int hue;
    QPoint place;
};
constexpr ColouredLabel ColouredLabels[] = {
    {"phone, first part", Blue, {88, 120}}, {"phone, second part", Red, {112, 120}},
    {"phone, third part", Purple, {136, 120}}, {"interval", Green, {48, 136}},
    {"sender", Purple, {72, 152}}, {"server", Purple, {48, 168}},
    {"user name", Purple, {64, 184}}, {"link", Blue, {256, 176}},
};
// Where a label's text begins inside it: the glyphs' side bearing and the
// room above the digits and capitals.
constexpr int InkLeft = 3;
constexpr int InkTop = 3;

double luminance(QColor c)
{
    auto linear = [](double v) { return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
    return 0.2126 * linear(c.redF()) + 0.7152 * linear(c.greenF()) + 0.0722 * linear(c.blueF());
}

double contrast(QColor a, QColor b)
{
    const double la = luminance(a);
    const double lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// An e-mail address as the SMTP login on line 16: long enough to run under
// the link.
const char Settings[] =
    "Brevano settings\r\n\r\nPhone number:\r\n600123456\r\n\r\nInterval in ms:\r\n900000\r\n"
    "\r\nSender:\r\nquotes@example.org\r\n\r\nSMTP server:\r\nmail.example.org\r\n"
    "\r\nUser name:\r\nquotes.relay.account@provider.example.com\r\n\r\nPassword:\r\nnot-shown\r\n";

// The design's outer size and the client area it leaves in its own frame.
const QSize DesignOuter(380, 224);
const QSize DesignClient(372, 198);

struct Placed {
    QRect client;  // on the screen
    QMargins frame; // left, top, right, bottom, as the window manager tells
    QRect outer() const { return client.marginsAdded(frame); }
};

// The pixels of a title bar whose text is dark: one row of flags per row.
using Mask = std::vector<std::vector<bool>>;

Mask titleMask(const QImage& shot, const Placed& window)
{
    const QRect outer = window.outer();
    const QRect band(outer.left() + window.frame.left(), outer.top() + 2,
                     outer.width() - window.frame.left() - window.frame.right(),
                     window.frame.top() - 4);
    Mask mask;
    for (int y = band.top(); y <= band.bottom(); ++y) {
        std::vector<bool>& row = mask.emplace_back();
        for (int x = band.left(); x <= band.right(); ++x)
            row.push_back(qGray(shot.pixel(x, y)) < 100);
    }
    return mask;
}

// The widest run of columns with dark pixels, short gaps bridged: a title's
// letters, against the narrower icon and buttons.
std::pair<int, int> widestRun(const Mask& mask)
{
    const int width = mask.empty() ? 0 : int(mask.front().size());
    auto dark = [&](int x) {
        return std::any_of(mask.begin(), mask.end(), [x](const auto& row) { return row[x]; });
    };
    std::pair<int, int> best{0, 0};
    int start = -1;
    int lastDark = -100;
    for (int x = 0; x <= width; ++x) {
        const bool isDark = x < width && dark(x);
        if (isDark && x - lastDark > 10)
            start = x;
        if (isDark)
            lastDark = x;
        if (start >= 0 && (x == width || x - lastDark > 10)) {
            if (lastDark + 1 - start > best.second - best.first)
                best = {start, lastDark + 1};
            start = -1;
        }
    }
    return best;
}

// Whether columns [from, to) of `source` stand somewhere in `target`, all
// but a few smoothed pixels alike.
bool containsColumns(const Mask& target, const Mask& source, int from, int to)
{
    if (target.size() != source.size() || target.empty())
        return false;
    int darkPixels = 0;
    for (const auto& row : source)
        darkPixels += int(std::count(row.begin() + from, row.begin() + to, true));
    const int width = int(target.front().size());
    for (int offset = 0; offset + (to - from) <= width; ++offset) {
        int differing = 0;
        for (std::size_t y = 0; y < source.size(); ++y)
            for (int x = from; x < to; ++x)
                differing += source[y][std::size_t(x)] != target[y][std::size_t(offset + x - from)];
        if (differing * 20 <= darkPixels)
            return true;
    }
    return false;
}

// Whether `done` comes true within `ms` of wall-clock time: QTRY counts its
// own steps only, and each look at the screen here takes a while.
bool within(int ms, const std::function<bool()>& done)
{
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > ms)
            return false;
        QTest::qWait(100);
    }
    return true;
}

// A sanitizer build's runtime would rather come before anything preloaded:
// the options the test was given, and leave to start behind the quick timer.
QString preloadedAsanOptions()
{
    const QString given = qEnvironmentVariable("ASAN_OPTIONS");
    return given + (given.isEmpty() ? "" : ":") + QStringLiteral("verify_asan_link_order=0");
}

// The test's data.dat in `home`; its SMTP server and interval may be given.
bool writeSettings(const QTemporaryDir& home, const QByteArray& server = {},
                   const QByteArray& interval = {})
{
    QByteArray bytes(Settings);
    if (!server.isEmpty())
        bytes.replace("mail.example.org", server);
    if (!interval.isEmpty())
        bytes.replace("900000", interval);
    QFile settings(home.filePath(QStringLiteral("data.dat")));
    return settings.open(QIODevice::WriteOnly) && settings.write(bytes) == bytes.size();
}

} // namespace

class TestXWindow : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void cleanup();
    void windowOnARealXServer_data();
    void windowOnARealXServer();
    void startUpBoxShowsItsWholeCaption();
    void windowOnWayland_data();
    void windowOnWayland();
    void failuresInARow_data();
    void failuresInARow();

private:
    QString tool(const char* name);
    QString x(const char* toolName, const QStringList& arguments);
    bool startWindowManager(const char* name);
    QString findWindow(const QProcess& program);
    Placed placed(const QString& window);
    QImage screen();
    QString transientFor(const QString& window);
    QStringList boxesOf(const QProcess& program, const QString& window);
    QStringList darkTheme(const QTemporaryDir& home);
    void startProgram(QProcess& program, const QString& directory,
                      const QStringList& environment = {});

    QProcess m_xvfb;
    QProcess m_wm;
    QTemporaryDir m_wmHome;
    QString m_display;
};

QString TestXWindow::tool(const char* name)
{
    const QString path = QStandardPaths::findExecutable(QString::fromLatin1(name));
    if (path.isEmpty())
        qWarning("%s is missing (see tools/packages)", name);
    return path;
}

QString TestXWindow::x(const char* toolName, const QStringList& arguments)
{
    return runTool(tool(toolName), arguments, m_display);
}

void TestXWindow::initTestCase()
{
    const QString xvfb = tool("Xvfb");
    QVERIFY(!xvfb.isEmpty());
    // -displayfd: the server picks a free display number and tells it on fd 1.
    endWithTest(m_xvfb);
    m_xvfb.start(xvfb, {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"),
                        QStringLiteral("0"), QStringLiteral("1024x768x24"),
                        QStringLiteral("-nolisten"), QStringLiteral("tcp"),
                        // Without it the server resets whenever its last client
                        // leaves, and turns away whoever connects meanwhile: each
                        // xprop here is a client, and so is the program.
                        QStringLiteral("-noreset")});
    QVERIFY(m_xvfb.waitForStarted(10000));
    QTRY_VERIFY_WITH_TIMEOUT(m_xvfb.canReadLine() || m_xvfb.state() != QProcess::Running, 20000);
    const QByteArray number = m_xvfb.readLine().trimmed();
    QVERIFY2(!number.isEmpty(), m_xvfb.readAllStandardError().constData());
    m_display = QStringLiteral(":") + QString::fromLatin1(number);
    // Clients may still be turned away for a moment on a loaded machine.
    QVERIFY(!tool("xdpyinfo").isEmpty());
    QTRY_VERIFY_WITH_TIMEOUT(!x("xdpyinfo", {}).isEmpty(), 20000);
    for (const char* name : {"xdotool", "xwininfo", "xprop", "import", "icewm", "i3"})
        QVERIFY(!tool(name).isEmpty());
    QVERIFY(m_wmHome.isValid());
}

void TestXWindow::cleanup()
{
    if (m_wm.state() == QProcess::NotRunning)
        return;
    m_wm.terminate();
    if (!m_wm.waitForFinished(10000))
        m_wm.kill();
    m_wm.waitForFinished(5000);
    // Left behind by some; the next one is known to manage once it sets it anew.
    x("xprop", {QStringLiteral("-root"), QStringLiteral("-remove"),
                QStringLiteral("_NET_SUPPORTING_WM_CHECK")});
}

void TestXWindow::cleanupTestCase()
{
    cleanup();
    if (m_xvfb.state() == QProcess::NotRunning)
        return;
    m_xvfb.terminate();
    if (!m_xvfb.waitForFinished(10000))
        m_xvfb.kill();
}

bool TestXWindow::startWindowManager(const char* name)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), m_display);
    // Its default theme, whatever the user running the test has set up.
    env.insert(QStringLiteral("HOME"), m_wmHome.path());
    env.remove(QStringLiteral("XDG_CONFIG_HOME"));
    m_wm.setProcessEnvironment(env);
    m_wm.setStandardOutputFile(QProcess::nullDevice());
    m_wm.setStandardErrorFile(QProcess::nullDevice());
    // The server may not yet have let go of the last one, and then a new one
    // gives up at once: a few tries.
    QStringList arguments;
    if (qstrcmp(name, "i3") == 0) {
        // No bar, no first-run wizard; its control socket in the test's own
        // directory.
        const QString config = m_wmHome.filePath(QStringLiteral("i3.conf"));
        QFile file(config);
        if (!file.open(QIODevice::WriteOnly))
            return false;
        file.write("# i3 config file (v4)\nfont pango:DejaVu Sans 8\nipc-socket "
                   + m_wmHome.filePath(QStringLiteral("i3-ipc")).toLocal8Bit() + "\n");
        arguments = {QStringLiteral("-c"), config};
    }
    for (int attempt = 0; attempt < 3; ++attempt) {
        endWithTest(m_wm);
        m_wm.start(tool(name), arguments);
        if (!m_wm.waitForStarted(10000))
            return false;
        // Managing once it has announced itself on the root window.
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < 20000 && m_wm.state() == QProcess::Running) {
            if (x("xprop", {QStringLiteral("-root"), QStringLiteral("_NET_SUPPORTING_WM_CHECK")})
                    .contains(QStringLiteral("window id")))
                return true;
            QTest::qWait(100);
        }
        m_wm.waitForFinished(5000);
        QTest::qWait(500);
    }
    return false;
}

QString TestXWindow::findWindow(const QProcess& program)
{
    // Found by its title, among the visible windows only (Qt keeps a hidden
    // one of the same name as the application's leader).
    QString window;
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < 20000 && program.state() == QProcess::Running) {
        window = x("xdotool", {QStringLiteral("search"), QStringLiteral("--onlyvisible"),
                               QStringLiteral("--name"), QStringLiteral("^Brevano by Orvik$")})
                     .trimmed();
        if (!window.isEmpty() && !window.contains(QLatin1Char('\n')))
            return window;
        QTest::qWait(100);
    }
    return {};
}

Placed TestXWindow::placed(const QString& window)
{
    const QString info = x("xwininfo", {QStringLiteral("-id"), window});
    Placed where;
    where.client = QRect(xwininfoValue(info, QStringLiteral("Absolute upper-left X")),
                         xwininfoValue(info, QStringLiteral("Absolute upper-left Y")),
                         xwininfoValue(info, QStringLiteral("Width")),
                         xwininfoValue(info, QStringLiteral("Height")));
    // "_NET_FRAME_EXTENTS(CARDINAL) = 5, 5, 24, 5": left, right, top, bottom.
    const QString extents =
        x("xprop", {QStringLiteral("-id"), window, QStringLiteral("_NET_FRAME_EXTENTS")});
    const QRegularExpressionMatch match =
        QRegularExpression(QStringLiteral("= (\\d+), (\\d+), (\\d+), (\\d+)")).match(extents);
    if (match.hasMatch())
        where.frame = QMargins(match.captured(1).toInt(), match.captured(3).toInt(),
                               match.captured(2).toInt(), match.captured(4).toInt());
    return where;
}

QImage TestXWindow::screen()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("screen.png"));
    x("import", {QStringLiteral("-window"), QStringLiteral("root"), path});
    return QImage(path).convertToFormat(QImage::Format_RGB32);
}

// The window `window` is transient for (WM_TRANSIENT_FOR), as xdotool names
// windows, or an empty string.
QString TestXWindow::transientFor(const QString& window)
{
    const QString said =
        x("xprop", {QStringLiteral("-id"), window, QStringLiteral("WM_TRANSIENT_FOR")});
    const QRegularExpressionMatch match =
        QRegularExpression(QStringLiteral("window id # (0x[0-9a-fA-F]+)")).match(said);
    bool number = false;
    const qulonglong id = match.captured(1).toULongLong(&number, 16);
    return number ? QString::number(id) : QString();
}

// The program's other windows on the screen: first its boxes, each belonging
// to the one before it and the first to `window`, then any that belong to no
// box nor to `window`.
QStringList TestXWindow::boxesOf(const QProcess& program, const QString& window)
{
    const QStringList shown =
        x("xdotool", {QStringLiteral("search"), QStringLiteral("--all"), QStringLiteral("--onlyvisible"),
                      QStringLiteral("--pid"), QString::number(program.processId()),
                      QStringLiteral("--classname"), QStringLiteral("^brevano$")})
            .split(u'\n', Qt::SkipEmptyParts);
    std::map<QString, QString> owners;
    for (const QString& id : shown)
        if (id != window)
            owners[transientFor(id)] = id;
    QStringList boxes;
    for (QString owner = window; owners.count(owner); owner = boxes.back())
        boxes.append(owners[owner]);
    for (const QString& id : shown)
        if (id != window && !boxes.contains(id))
            boxes.append(id);
    return boxes;
}

QStringList TestXWindow::darkTheme(const QTemporaryDir& home)
{
    // qt6ct with its darker scheme and the Fusion style, from a configuration
    // of the test's own.
    QDir(home.path()).mkpath(QStringLiteral("config/qt6ct"));
    QFile conf(home.filePath(QStringLiteral("config/qt6ct/qt6ct.conf")));
    if (!conf.open(QIODevice::WriteOnly))
        return {};
    conf.write("[Appearance]\ncolor_scheme_path=/usr/share/qt6ct/colors/darker.conf\n"
               "custom_palette=true\nstyle=Fusion\n");
    return {QStringLiteral("QT_QPA_PLATFORMTHEME=qt6ct"),
            QStringLiteral("XDG_CONFIG_HOME=") + home.filePath(QStringLiteral("config"))};
}

namespace {
// Kills the program when the test leaves, however it leaves.
auto killedOnLeaving(QProcess& program)
{
    return qScopeGuard([&program] {
        if (program.state() != QProcess::NotRunning) {
            program.kill();
            program.waitForFinished(5000);
        }
    });
}
} // namespace

void TestXWindow::startProgram(QProcess& program, const QString& directory,
                               const QStringList& environment)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), m_display);
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    env.remove(QStringLiteral("QT_QPA_PLATFORMTHEME"));
    for (const QString& setting : environment)
        env.insert(setting.section(u'=', 0, 0), setting.section(u'=', 1));
    program.setProcessEnvironment(env);
    program.setWorkingDirectory(directory);
    program.setProcessChannelMode(QProcess::ForwardedChannels);
    endWithTest(program);
    program.start(qEnvironmentVariable("BREVANO_EXE"), {});
}

void TestXWindow::windowOnARealXServer_data()
{
    QTest::addColumn<QByteArray>("windowManager");
    QTest::addColumn<bool>("tiling");
    QTest::addColumn<bool>("dark"); // qt6ct's darker colour scheme
    QTest::newRow("no window manager") << QByteArray() << false << false;
    // A thicker frame and a taller title bar than the design's.
    QTest::newRow("IceWM") << QByteArray("icewm") << false << false;
    // Tiling: the manager gives the window its tile and refuses other sizes.
    QTest::newRow("i3") << QByteArray("i3") << true << false;
    QTest::newRow("dark palette") << QByteArray() << false << true;
}

void TestXWindow::windowOnARealXServer()
{
    QFETCH(QByteArray, windowManager);
    QFETCH(bool, tiling);
    QFETCH(bool, dark);
    QVERIFY2(QFile::exists(qEnvironmentVariable("BREVANO_EXE")), "BREVANO_EXE names no program");
    if (!windowManager.isEmpty())
        QVERIFY2(startWindowManager(windowManager.constData()), windowManager.constData());

    QTemporaryDir home;
    QVERIFY(home.isValid());
    QVERIFY(writeSettings(home));

    QProcess brevano;
    startProgram(brevano, home.path(), dark ? darkTheme(home) : QStringList());
    QVERIFY(brevano.waitForStarted(10000));
    const auto stop = killedOnLeaving(brevano);
    const QString window = findWindow(brevano);
    QVERIFY2(brevano.state() == QProcess::Running, "the program ended before its window appeared");
    QVERIFY(!window.isEmpty());

    // The design's outer size where the frame is as thin as the design's (or
    // there is none), else the design's client area inside the frame. The
    // window is sized once the frame is known, a moment after it is mapped.
    // A tiling manager's tile stays as the manager gives it.
    Placed where;
    auto expectedClient = [&] {
        const QSize frame(where.frame.left() + where.frame.right(),
                          where.frame.top() + where.frame.bottom());
        return (DesignOuter - frame).expandedTo(DesignClient);
    };
    if (tiling)
        QTRY_VERIFY_WITH_TIMEOUT((where = placed(window),
                                  where.client.width() > 2 * DesignClient.width()
                                      && where.client.height() > 2 * DesignClient.height()),
                                 20000);
    else
        QTRY_VERIFY_WITH_TIMEOUT((where = placed(window), where.client.size() == expectedClient()
                                  && (windowManager.isEmpty() || !where.frame.isNull())),
                                 20000);
    qInfo("%s: outer %d x %d at %d, %d, client %d x %d", QTest::currentDataTag(),
          where.outer().width(), where.outer().height(), where.outer().x(), where.outer().y(),
          where.client.width(), where.client.height());
    QVERIFY(where.client.width() >= DesignClient.width());
    QVERIFY(where.client.height() >= DesignClient.height());
    if (!tiling)
        QCOMPARE(where.outer().topLeft(), QPoint(192, 107));
    QVERIFY(x("xwininfo", {QStringLiteral("-id"), window})
                .contains(QStringLiteral("Map State: IsViewable")));

    // The first paint may come a moment after the window is mapped, and a
    // tiled window is painted again once it has taken its tile.
    QImage shot;
    QImage client;
    QColor face;
    const QRect label3(48, 136, 80, 13);  // "900000 ms (15 min)", green
    const QRect linkRow(256, 176, 116, 13); // the link, blue and underlined
    auto painted = [&] {
        shot = screen();
        client = shot.copy(where.client);
        face = client.pixelColor(2, 60);
        return anyPixel(client, label3, isGreen) && anyPixel(client, linkRow, isBlue)
            && client.pixelColor(client.width() - 1, client.height() - 1) == face;
    };
    QTRY_VERIFY_WITH_TIMEOUT(painted(), 20000);
    // The window is painted in the desktop's button face: a light grey, or
    // the dark scheme's.
    if (dark) {
        QCOMPARE(face, QColor(0x424245));
    } else {
        QCOMPARE(face.red(), face.green());
        QCOMPARE(face.green(), face.blue());
        QVERIFY(face.red() > 180);
    }
    // Nothing green or blue where the design puts neither: a static label.
    QVERIFY(!anyPixel(client, QRect(8, 168, 36, 13), isGreen));
    QVERIFY(!anyPixel(client, QRect(8, 168, 36, 13), isBlue));

    // No scroll bar: nothing but the face along the right and bottom edges;
    // and all of the client area beyond the controls is painted in the face.
    auto notFace = [face](QColor c) { return c != face; };
    QVERIFY(!anyPixel(client, QRect(client.width() - 8, 0, 8, client.height()), notFace));
    QVERIFY(!anyPixel(client, QRect(0, client.height() - 12, 8, 12), notFace));
    QVERIFY(!anyPixel(client, QRect(400, 0, client.width() - 400, client.height()), notFace));
    QVERIFY(!anyPixel(client, QRect(0, 230, client.width(), client.height() - 230), notFace));

    // Every coloured label where the design puts it, and readable on the face.
    for (const ColouredLabel& label : ColouredLabels) {
        const auto ofHue = [&label](QColor c) { return hasHue(c, label.hue); };
        int left = -1;
        int top = -1;
        QColor ink = face;
        // Its own row only: the labels above and below are 16 pixels away.
        const QRect around(label.place - QPoint(8, 2), QSize(28, 14));
        for (int y = around.top(); y <= around.bottom(); ++y)
            for (int px = around.left(); px <= around.right(); ++px) {
                const QColor c = client.pixelColor(px, y);
                if (!ofHue(c))
                    continue;
                left = left < 0 ? px : std::min(left, px);
                top = top < 0 ? y : std::min(top, y);
                if (contrast(c, face) > contrast(ink, face))
                    ink = c;
            }
        const double ratio = contrast(ink, face);
        qInfo("  %s: starts at %d, %d; %s on %s, contrast %.2f", label.name, left, top,
              qPrintable(ink.name()), qPrintable(face.name()), ratio);
        const QString what = QString::fromLatin1(label.name);
        QVERIFY2(left >= label.place.x() && left <= label.place.x() + InkLeft, qPrintable(what));
        QVERIFY2(top >= label.place.y() && top <= label.place.y() + InkTop, qPrintable(what));
        QVERIFY2(ratio >= 4.5, qPrintable(what));
    }

    // The user name runs under the link, which is painted over it: none of
    // the name's purple within the link's own rectangle.
    int linkLeft = client.width();
    int linkRight = -1;
    for (int y = linkRow.top(); y <= linkRow.bottom(); ++y)
        for (int px = linkRow.left(); px <= std::min(linkRow.right(), client.width() - 1); ++px)
            if (isBlue(client.pixelColor(px, y))) {
                linkLeft = std::min(linkLeft, px);
                linkRight = std::max(linkRight, px);
            }
    QVERIFY(linkRight > linkLeft);
    QVERIFY2(anyPixel(client, QRect(200, 184, 56, 13), isPurplish), "the user name is not on show");
    QVERIFY(!anyPixel(client, QRect(linkLeft, 176, linkRight - linkLeft + 1, 13), isPurplish));

    // The picture of the window in its frame, under the stacking manager.
    const QString keep = qEnvironmentVariable("BREVANO_SCREENSHOT");
    if (!keep.isEmpty() && windowManager == "icewm") {
        QFile::remove(keep);
        QVERIFY(shot.copy(where.outer()).save(keep));
    }

    QVERIFY(sendWindowClose(m_display.toStdString(), window.toULong()));
    QVERIFY(brevano.waitForFinished(10000));
    QCOMPARE(brevano.exitStatus(), QProcess::NormalExit);
    QCOMPARE(brevano.exitCode(), 0);
}

void TestXWindow::startUpBoxShowsItsWholeCaption()
{
    // With no data.dat a box comes up before the window. Its title bar must
    // show the caption as the window's own, wider title bar shows it.
    QVERIFY(startWindowManager("icewm"));
    QTemporaryDir empty;
    QVERIFY(empty.isValid());
    QProcess brevano;
    startProgram(brevano, empty.path());
    QVERIFY(brevano.waitForStarted(10000));
    const auto stop = killedOnLeaving(brevano);

    const QString box = findWindow(brevano);
    QVERIFY(!box.isEmpty());
    Placed boxPlace;
    QTRY_VERIFY_WITH_TIMEOUT((boxPlace = placed(box), boxPlace.frame.top() > 10), 20000);
    x("xdotool", {QStringLiteral("windowactivate"), QStringLiteral("--sync"), box});
    Mask boxTitle;
    QTRY_VERIFY_WITH_TIMEOUT((boxTitle = titleMask(screen(), placed(box)),
                              widestRun(boxTitle).second > 0),
                             20000);

    const QString boxOwner = transientFor(box);
    QVERIFY(sendWindowClose(m_display.toStdString(), box.toULong())); // as OK does
    QString window;
    QTRY_VERIFY_WITH_TIMEOUT((window = findWindow(brevano), !window.isEmpty() && window != box),
                             20000);
    Placed where;
    QTRY_VERIFY_WITH_TIMEOUT((where = placed(window), where.client.width() >= DesignClient.width()),
                             20000);
    x("xdotool", {QStringLiteral("windowactivate"), QStringLiteral("--sync"), window});
    Mask windowTitle;
    std::pair<int, int> caption;
    QTRY_VERIFY_WITH_TIMEOUT((windowTitle = titleMask(screen(), placed(window)),
                              caption = widestRun(windowTitle),
                              caption.second - caption.first > 60),
                             20000);
    qInfo("icewm, start-up box: outer %d x %d, client %d x %d; caption %d pixels wide",
          boxPlace.outer().width(), boxPlace.outer().height(), boxPlace.client.width(),
          boxPlace.client.height(), caption.second - caption.first);
    QVERIFY2(containsColumns(boxTitle, windowTitle, caption.first, caption.second),
             "the box's title bar does not show the whole caption");
    // The box belongs to the window: transient for it, though the window is
    // not on the screen yet, and over where the window opens.
    qInfo("icewm, start-up box at %d, %d; window at %d, %d", boxPlace.outer().x(),
          boxPlace.outer().y(), where.outer().x(), where.outer().y());
    QCOMPARE(boxOwner, window);
    QVERIFY(boxPlace.outer().intersects(where.outer()));

    QVERIFY(sendWindowClose(m_display.toStdString(), window.toULong()));
    QVERIFY(brevano.waitForFinished(10000));
    QCOMPARE(brevano.exitCode(), 0);
}

namespace {

// Whether a pixel of a title bar is ink (text, icon or button) on its face,
// in the active or the inactive colour.
bool isInk(QRgb pixel, QRgb face) { return std::abs(qGray(pixel) - qGray(face)) > 60; }

// The runs of columns of `area` with ink, left to right, a gap of a few
// columns closing one: a title's letters make one run, each button another.
std::vector<std::pair<int, int>> inkRuns(const QImage& shot, const QRect& area, QRgb face, int gap)
{
    std::vector<std::pair<int, int>> runs;
    const QRect inside = area & shot.rect();
    for (int x = inside.left(); x <= inside.right(); ++x) {
        bool ink = false;
        for (int y = inside.top(); y <= inside.bottom() && !ink; ++y)
            ink = isInk(shot.pixel(x, y), face);
        if (!ink)
            continue;
        if (!runs.empty() && x - runs.back().second <= gap)
            runs.back().second = x;
        else
            runs.emplace_back(x, x);
    }
    return runs;
}

// The middle of the maximise button in the title bar Qt draws itself, which
// spans `bar`: the middle one of three buttons at its right end (minimise,
// maximise, close), or a null point where only two are drawn.
QPoint maximiseButton(const QImage& shot, const QRect& bar, QRgb face)
{
    const QRect buttons(bar.right() - 80, bar.top() + 4, 80, bar.height() - 8);
    const auto runs = inkRuns(shot, buttons, face, 3);
    if (runs.size() < 2 || runs.size() > 3)
        return QPoint(-1, -1);
    if (runs.size() == 2)
        return {};
    return QPoint((runs[1].first + runs[1].second) / 2, bar.center().y());
}

// The size a client last gave one of its toplevels, from its
// WAYLAND_DEBUG=client log (objects are "name@id", or "name#id" from
// libwayland 1.23 on): `which` counts the toplevels from 0. Empty while it
// has given none.
QSize lastToplevelSize(const QString& log, int which)
{
    auto made = QRegularExpression(QStringLiteral(
                    "(xdg_surface[@#]\\d+)\\.get_toplevel\\(new id xdg_toplevel[@#]\\d+\\)"))
                    .globalMatch(log);
    QString surface;
    for (int k = 0; k <= which && made.hasNext(); ++k)
        surface = made.next().captured(1);
    QSize size;
    if (surface.isEmpty())
        return size;
    auto given = QRegularExpression(QRegularExpression::escape(surface)
                                    + QStringLiteral("\\.set_window_geometry\\(-?\\d+, -?\\d+, (\\d+), (\\d+)\\)"))
                     .globalMatch(log);
    while (given.hasNext()) {
        const QRegularExpressionMatch match = given.next();
        size = QSize(match.captured(1).toInt(), match.captured(2).toInt());
    }
    return size;
}

} // namespace

void TestXWindow::windowOnWayland_data()
{
    QTest::addColumn<QByteArray>("compositor");
    QTest::newRow("weston") << QByteArray("weston");
    // GNOME's own.
    QTest::newRow("mutter") << QByteArray("mutter");
}

void TestXWindow::windowOnWayland()
{
    // The compositor runs nested on the test's X server, where the pointer
    // and screenshots reach it. It places the window, so the window is found
    // on the screen by its green interval label. "Start" sends a message,
    // whose caption then shows in the title bar Qt draws; the title bar's
    // buttons are clicked on the window, and on the box that a second run,
    // refused by the mail server, brings. Whatever a click does, the program
    // lives on with every control where the design puts it.
    QFETCH(QByteArray, compositor);
    const bool mutter = compositor == "mutter";
    const QString server = tool(compositor.constData());
    QVERIFY(!server.isEmpty());
    const QString busDaemon = mutter ? tool("dbus-daemon") : QString();
    QVERIFY(!mutter || !busDaemon.isEmpty());
    BREVANO_RUN_IN_OWN_NETNS();
    brevano::test::FakePageServer pages;
    BREVANO_SERVE_BUILT_IN_PAGE(pages);
    brevano::test::FakeSmtpServer mail;
    QVERIFY(mail.start());
    mail.script("RCPT", {{"250 2.1.5 Ok\r\n"}, {"550 5.1.1 No such user here\r\n"}});
    QTemporaryDir runtime; // private, as XDG_RUNTIME_DIR must be
    QVERIFY(runtime.isValid());
    const QString socket = QStringLiteral("brevano-test-%1").arg(QCoreApplication::applicationPid());
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime.path());
    env.insert(QStringLiteral("HOME"), runtime.path());
    env.remove(QStringLiteral("XDG_CONFIG_HOME"));
    env.insert(QStringLiteral("DISPLAY"), m_display);
    // Mutter's nested output as large as the X screen.
    env.insert(QStringLiteral("MUTTER_DEBUG_DUMMY_MODE_SPECS"), QStringLiteral("1024x768"));
    // Mutter wants a session bus: one of the test's own, which ends with it.
    QProcess bus;
    auto stopBus = qScopeGuard([&] {
        bus.terminate();
        if (!bus.waitForFinished(10000))
            bus.kill();
        bus.waitForFinished(5000);
    });
    if (mutter) {
        endWithTest(bus);
        bus.start(busDaemon, {QStringLiteral("--session"), QStringLiteral("--nofork"),
                              QStringLiteral("--print-address")});
        QVERIFY(bus.waitForStarted(10000));
        QTRY_VERIFY_WITH_TIMEOUT(bus.canReadLine(), 10000);
        env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), QString::fromLatin1(bus.readLine().trimmed()));
    }
    QProcess compositorProcess;
    compositorProcess.setProcessEnvironment(env);
    compositorProcess.setStandardOutputFile(QProcess::nullDevice());
    compositorProcess.setStandardErrorFile(QProcess::nullDevice());
    endWithTest(compositorProcess);
    if (mutter)
        compositorProcess.start(server, {QStringLiteral("--nested"), QStringLiteral("--wayland"),
                                         QStringLiteral("--no-x11"),
                                         QStringLiteral("--wayland-display=") + socket});
    else
        compositorProcess.start(server, {QStringLiteral("--backend=x11-backend.so"),
                                         QStringLiteral("--socket=") + socket, QStringLiteral("--width=1024"),
                                         QStringLiteral("--height=768"), QStringLiteral("--use-pixman"),
                                         QStringLiteral("--idle-time=0")});
    QVERIFY(compositorProcess.waitForStarted(10000));
    auto stopCompositor = qScopeGuard([&] {
        compositorProcess.terminate();
        if (!compositorProcess.waitForFinished(10000))
            compositorProcess.kill();
        compositorProcess.waitForFinished(5000);
    });
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(runtime.filePath(socket)), 20000);
    env.insert(QStringLiteral("WAYLAND_DISPLAY"), socket);

    QTemporaryDir home;
    QVERIFY(home.isValid());
    // 2000000 ms: no tick comes during the test, the runs are the clicks'.
    QVERIFY(writeSettings(home, "127.0.0.1:" + QByteArray::number(mail.port()), "2000000"));
    QProcess brevano;
    QProcessEnvironment programEnv = env;
    programEnv.remove(QStringLiteral("DISPLAY"));
    programEnv.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("wayland"));
    programEnv.remove(QStringLiteral("QT_QPA_PLATFORMTHEME"));
    // The requests it makes of the compositor: whom the box belongs to, and
    // the sizes it gives its surfaces.
    programEnv.insert(QStringLiteral("WAYLAND_DEBUG"), QStringLiteral("client"));
    brevano.setProcessEnvironment(programEnv);
    brevano.setWorkingDirectory(home.path());
    brevano.setProcessChannelMode(QProcess::ForwardedOutputChannel);
    const QString requests = runtime.filePath(QStringLiteral("requests.log"));
    brevano.setStandardErrorFile(requests);
    endWithTest(brevano);
    brevano.start(qEnvironmentVariable("BREVANO_EXE"), {});
    QVERIFY(brevano.waitForStarted(10000));
    const auto stop = killedOnLeaving(brevano);
    auto said = [&requests] {
        QFile log(requests);
        return log.open(QIODevice::ReadOnly) ? QString::fromLocal8Bit(log.readAll()) : QString();
    };
    auto click = [this](QPoint at, int times = 1) {
        x("xdotool", {QStringLiteral("mousemove"), QString::number(at.x()), QString::number(at.y()),
                      QStringLiteral("click"), QStringLiteral("--repeat"), QString::number(times),
                      QStringLiteral("1")});
        // Out of the way of the screenshots.
        x("xdotool", {QStringLiteral("mousemove"), QStringLiteral("1020"), QStringLiteral("760")});
    };

    QImage shot;
    QPoint origin; // of the client area, from where its green label starts
    QColor face;
    QSize faceSize; // as far as the face reaches right of and below the controls
    QString misplaced; // the first coloured label not where the design puts it
    auto look = [&] {
        shot = screen();
        // The lowest green on the screen is the label's (the icon in the
        // title bar has some too): its bottom, then the label's own pixels.
        QVector<QPoint> green;
        int lowest = -1;
        for (int y = 0; y < shot.height(); ++y)
            for (int px = 0; px < shot.width(); ++px) {
                const QRgb c = shot.pixel(px, y);
                // Most pixels are passed over without converting them.
                if (qGreen(c) > qRed(c) + 30 && qGreen(c) > qBlue(c) + 30 && isGreen(QColor(c))) {
                    green.append(QPoint(px, y));
                    lowest = y;
                }
            }
        QRect label;
        for (const QPoint& p : green)
            if (p.y() > lowest - 13)
                label |= QRect(p, QSize(1, 1));
        origin = label.topLeft() - QPoint(48, 136 + 2);
        if (brevano.state() != QProcess::Running || label.isEmpty()
            || !anyPixel(shot, QRect(origin + QPoint(256, 176), QSize(116, 13)), isBlue))
            return false;
        face = shot.pixelColor(origin + QPoint(2, 60));
        int width = 2;
        while (origin.x() + width < shot.width() && shot.pixelColor(origin + QPoint(width, 100)) == face)
            ++width;
        int height = 60;
        while (origin.y() + height < shot.height() && shot.pixelColor(origin + QPoint(2, height)) == face)
            ++height;
        faceSize = QSize(width, height);
        misplaced.clear();
        for (const ColouredLabel& coloured : ColouredLabels) {
            int left = -1;
            int top = -1;
            for (int y = coloured.place.y() - 2; y < coloured.place.y() + 12; ++y)
                for (int px = coloured.place.x() - 8; px < coloured.place.x() + 20; ++px)
                    if (hasHue(shot.pixelColor(origin + QPoint(px, y)), coloured.hue)) {
                        left = left < 0 ? px : std::min(left, px);
                        top = top < 0 ? y : std::min(top, y);
                    }
            if (misplaced.isEmpty()
                && (left < coloured.place.x() || left > coloured.place.x() + InkLeft
                    || top < coloured.place.y() || top > coloured.place.y() + InkTop))
                misplaced = QString::fromLatin1(coloured.name);
        }
        return true;
    };
    x("xdotool", {QStringLiteral("mousemove"), QStringLiteral("1020"), QStringLiteral("760")});
    // Once drawn whole: a compositor may bring a window in with an animation.
    within(20000, [&] { return look() && misplaced.isEmpty(); });
    QVERIFY(look());
    const QString where = QString::fromLatin1(compositor);
    qInfo("%s: face %d x %d at %d, %d, decoration's border included", qPrintable(where),
          faceSize.width(), faceSize.height(), origin.x(), origin.y());
    // The decoration's border is drawn in the face too: the design's client
    // area is checked, which lies inside what is measured.
    QVERIFY(faceSize.width() >= DesignClient.width() && faceSize.height() >= DesignClient.height());
    QVERIFY2(shot.rect().contains(QRect(origin, DesignClient)), "the window is not all on the screen");
    QCOMPARE(face.red(), face.green());
    QVERIFY(face.red() > 180);
    QVERIFY2(misplaced.isEmpty(), qPrintable(misplaced));
    const QSize normal = faceSize;
    // The title bar: the decoration's height above the client area, across
    // the face.
    auto titleBar = [&] { return QRect(origin.x(), origin.y() - 30, faceSize.width(), 30); };
    // The title's ink: from the right of the icon to the left of the buttons.
    auto titleText = [&] {
        const QRect bar = titleBar();
        const auto runs = inkRuns(shot, QRect(bar.left() + 40, bar.top() + 4, bar.width() - 120, bar.height() - 8),
                                  face.rgb(), 12);
        return runs.empty() ? 0 : runs.back().second - runs.front().first + 1;
    };
    const int designTitle = titleText();
    QVERIFY(designTitle > 40);

    // "Start", in its middle: the mail goes out, and the title bar says so.
    // A compositor may pass the pointer to a window only a while after it
    // drew it: the pointer rests on "Start" until the window is told it came.
    const QPoint start = origin + QPoint(8 + 24, 8 + 12);
    const QRegularExpression pointerCame(QStringLiteral("wl_pointer[@#]\\d+\\.enter\\("));
    int nudge = 0;
    QVERIFY2(within(20000, [&] {
                 x("xdotool", {QStringLiteral("mousemove"), QString::number(start.x() + nudge++ % 2),
                               QString::number(start.y())});
                 return said().contains(pointerCame);
             }),
             "the pointer never reached the window");
    click(start);
    QVERIFY2(within(20000, [&] { return !mail.messages().empty(); }), "no mail was sent");
    QVERIFY2(within(5000, [&] { return look() && std::abs(titleText() - designTitle) > 10; }),
             "the title bar still shows the caption from before the send");
    QVERIFY(said().contains(QStringLiteral(".set_title(\"Last SMS at ")));

    // Maximise, where Qt draws the button, and back: maximised, the window
    // is as large as the compositor made it, the controls at their places.
    const QPoint maximise = maximiseButton(shot, titleBar(), face.rgb());
    QVERIFY2(maximise != QPoint(-1, -1), "no title bar buttons found");
    if (!maximise.isNull()) {
        click(maximise);
        QVERIFY2(within(10000, [&] { return look() && faceSize.width() > normal.width() + 200; }),
                 "the window did not maximise");
        QVERIFY2(misplaced.isEmpty(), qPrintable(misplaced));
        const QSize maximised = lastToplevelSize(said(), 0);
        qInfo("%s: maximised to %d x %d", qPrintable(where), maximised.width(), maximised.height());
        const QPoint restore = maximiseButton(shot, titleBar(), face.rgb());
        QVERIFY(!restore.isNull() && restore != QPoint(-1, -1));
        click(restore);
        QVERIFY2(within(10000, [&] { return look() && faceSize == normal; }), "the window did not restore");
        QVERIFY2(misplaced.isEmpty(), qPrintable(misplaced));
    }
    // A double click on the title changes nothing.
    click(titleBar().center(), 2);
    QTest::qWait(1000);
    QVERIFY(look());
    QCOMPARE(faceSize, normal);
    QVERIFY2(misplaced.isEmpty(), qPrintable(misplaced));

    // "Start" again: the mail server refuses, and a box comes up. It is
    // found by its red error icon, away from the window's red phone label.
    click(origin + QPoint(8 + 24, 8 + 12));
    const QRect redLabel(origin + QPoint(112 - 8, 120 - 2), QSize(40, 16));
    QRect icon;
    auto boxShown = [&] {
        shot = screen();
        icon = QRect();
        for (int y = 0; y < shot.height(); ++y)
            for (int px = 0; px < shot.width(); ++px) {
                const QRgb c = shot.pixel(px, y);
                if (qRed(c) > qGreen(c) + 80 && qRed(c) > qBlue(c) + 80 && !redLabel.contains(px, y)
                    && hasHue(QColor(c), Red))
                    icon |= QRect(px, y, 1, 1);
            }
        return brevano.state() == QProcess::Running && icon.width() >= 16 && icon.height() >= 16
            && icon.width() <= 64 && icon.height() <= 64;
    };
    QVERIFY2(within(30000, boxShown), "no box came up");
    QString log = said();
    QStringList toplevels;
    auto made = QRegularExpression(QStringLiteral("get_toplevel\\(new id (xdg_toplevel[@#]\\d+)\\)")).globalMatch(log);
    while (made.hasNext())
        toplevels.append(made.next().captured(1));
    QCOMPARE(toplevels.size(), 2);
    QVERIFY(log.contains(toplevels[1] + QStringLiteral(".set_parent(") + toplevels[0] + u')'));
    const QSize box = lastToplevelSize(log, 1);
    qInfo("%s: the box %d x %d, its icon at %d, %d", qPrintable(where), box.width(), box.height(),
          icon.x(), icon.y());
    // The box's title bar, of the width the box gave itself: its title's
    // letters are the first ink above the icon (a compositor may put the
    // box right under the window, face against face), and its left edge
    // is where the face ends left of the icon.
    auto boxBar = [&](int width) {
        const QRect letters(icon.left() + 30, 0, width - 130, 1);
        int bottom = icon.top() - 1;
        auto inkRow = [&](int y) { return !inkRuns(shot, letters.translated(0, y), face.rgb(), 1).empty(); };
        while (bottom > icon.top() - 40 && !inkRow(bottom))
            --bottom;
        int top = bottom;
        while (top > bottom - 20 && inkRow(top - 1))
            --top;
        const int barTop = (top + bottom) / 2 - 15;
        int left = icon.left() - 6;
        while (left > std::max(0, icon.left() - 20) && shot.pixel(left - 1, barTop + 3) == face.rgb())
            --left;
        return QRect(left, barTop, width, 30);
    };
    // Once drawn whole: a compositor may bring a window in with an animation.
    QPoint boxMaximise;
    QVERIFY2(within(10000, [&] {
                 boxMaximise = boxShown() ? maximiseButton(shot, boxBar(box.width()), face.rgb()) : QPoint(-1, -1);
                 return boxMaximise != QPoint(-1, -1);
             }),
             "no buttons on the box's title bar");
    if (!boxMaximise.isNull()) {
        click(boxMaximise);
        // Drawn so: the box's title bar, with its buttons, as wide as the
        // size the box gave.
        QSize maximised;
        QPoint restore;
        QVERIFY2(within(10000, [&] {
                     maximised = lastToplevelSize(said(), 1);
                     if (maximised.width() <= box.width() + 200 || !boxShown())
                         return false;
                     restore = maximiseButton(shot, boxBar(maximised.width()), face.rgb());
                     return !restore.isNull() && restore != QPoint(-1, -1);
                 }),
                 "the box did not maximise");
        qInfo("%s: the box maximised to %d x %d", qPrintable(where), maximised.width(), maximised.height());
        click(restore);
        QVERIFY2(within(10000, [&] {
                     if (lastToplevelSize(said(), 1) != box || !boxShown())
                         return false;
                     const QPoint again = maximiseButton(shot, boxBar(box.width()), face.rgb());
                     return !again.isNull() && again != QPoint(-1, -1);
                 }),
                 "the box did not restore");
    }
    click(boxBar(box.width()).center(), 2);
    QTest::qWait(1000);
    QVERIFY(boxShown());
    QCOMPARE(lastToplevelSize(said(), 1), box);
    x("xdotool", {QStringLiteral("key"), QStringLiteral("Escape")});
    QVERIFY2(within(10000, [&] { return look() && !boxShown(); }), "the box did not close");
    QCOMPARE(faceSize, normal);

    // Closing: no window manager's close message here; the program ends as
    // it would with the session.
    brevano.terminate();
    QVERIFY(brevano.waitForFinished(10000));
}

void TestXWindow::failuresInARow_data()
{
    QTest::addColumn<QByteArray>("windowManager");
    QTest::addColumn<int>("scale"); // QT_SCALE_FACTOR
    QTest::newRow("IceWM") << QByteArray("icewm") << 1;
    QTest::newRow("no window manager") << QByteArray() << 1;
    QTest::newRow("i3") << QByteArray("i3") << 1;
    // 512 x 384 as the program sees it: the boxes under the topmost move up
    // and left so that all still show.
    QTest::newRow("IceWM, scaled 2x") << QByteArray("icewm") << 2;
}

void TestXWindow::failuresInARow()
{
    // The mail server refuses the recipient four times in a row, first in a
    // few words, then with one long word; later runs go through. The first
    // run is a press of "Start", the others are ticks behind the open boxes.
    QFETCH(QByteArray, windowManager);
    QFETCH(int, scale);
    const QString quickTimer = qEnvironmentVariable("BREVANO_QUICK_TIMER");
    QVERIFY2(QFile::exists(quickTimer), "BREVANO_QUICK_TIMER names no library");
    BREVANO_RUN_IN_OWN_NETNS();
    brevano::test::FakePageServer pages;
    BREVANO_SERVE_BUILT_IN_PAGE(pages);
    if (!windowManager.isEmpty())
        QVERIFY2(startWindowManager(windowManager.constData()), windowManager.constData());
    brevano::test::FakeSmtpServer mail;
    QVERIFY(mail.start());
    const std::string longWord(16000, 'x');
    // The fourth refusal comes a while after its tick: time enough to
    // measure the topmost box before it grows.
    mail.script("RCPT", {{"550 5.1.1 No such user here\r\n"},
                         {"550 " + longWord + "\r\n"},
                         {"550 " + longWord + "\r\n"},
                         {"550 " + longWord + "\r\n", std::chrono::seconds(3)},
                         {"250 2.1.5 Ok\r\n"}});
    auto refusals = [&mail] {
        return std::min<qsizetype>(4, std::count_if(mail.commands().begin(), mail.commands().end(),
                                                    [](const std::string& line) {
                                                        return line.rfind("RCPT", 0) == 0;
                                                    }));
    };

    QTemporaryDir home;
    QVERIFY(home.isValid());
    // Fifteen minutes, which the preloaded timer makes nine seconds: the
    // press of "Start" comes well before the first tick.
    QVERIFY(writeSettings(home, "127.0.0.1:" + QByteArray::number(mail.port())));
    QProcess brevano;
    startProgram(brevano, home.path(),
                 {QStringLiteral("LD_PRELOAD=") + quickTimer,
                  QStringLiteral("ASAN_OPTIONS=") + preloadedAsanOptions(),
                  QStringLiteral("QT_SCALE_FACTOR=%1").arg(scale)});
    QVERIFY(brevano.waitForStarted(10000));
    const auto stop = killedOnLeaving(brevano);
    const QString window = findWindow(brevano);
    QVERIFY(!window.isEmpty());

    // The whole client painted in the face, at any scale and in any tile,
    // before the boxes come over it: no black where the controls end.
    // IceWM tells its frames; i3 and no manager draw none around boxes.
    const bool framed = windowManager == "icewm";
    Placed where;
    QVERIFY(within(20000, [&] {
        where = placed(window);
        return where.client.width() >= DesignClient.width() * scale && (!framed || !where.frame.isNull());
    }));
    const QRect screenRect(0, 0, 1024, 768);
    const QRect shown = where.client & screenRect;
    QVERIFY(within(20000, [&] {
        const QImage client = screen().copy(shown);
        const QColor face = client.pixelColor(2 * scale, 60 * scale);
        const auto notFace = [face](QColor c) { return c != face; };
        return face.value() > 100
            && !anyPixel(client, QRect(client.width() - 8, 0, 8, client.height()), notFace)
            && !anyPixel(client, QRect(0, client.height() - 8, 8, 8), notFace)
            && client.pixelColor(client.width() - 1, client.height() - 1) == face;
    }));

    // "Start", in its middle.
    const QPoint start = where.client.topLeft() + QPoint(8 + 24, 8 + 12) * scale;
    x("xdotool", {QStringLiteral("mousemove"), QString::number(start.x()), QString::number(start.y()),
                  QStringLiteral("click"), QStringLiteral("1")});

    // Three boxes, then the fourth failure counted in the topmost.
    QStringList boxes;
    QRect firstAlone; // the first box, where it came up
    QVERIFY2(within(60000, [&] {
                 boxes = boxesOf(brevano, window);
                 if (!boxes.isEmpty() && firstAlone.isNull())
                     firstAlone = placed(boxes[0]).outer();
                 return boxes.size() == 3;
             }),
             qPrintable(QStringLiteral("%1 boxes after %2 refusals").arg(boxes.size()).arg(refusals())));
    std::vector<Placed> at;
    auto measure = [&] {
        at.clear();
        for (const QString& box : boxes)
            at.push_back(placed(box));
        return !framed || std::all_of(at.begin(), at.end(), [](const Placed& p) { return !p.frame.isNull(); });
    };
    QVERIFY(within(20000, measure));
    const QRect topmostBeforeFold = at[2].outer();
    QVERIFY(within(30000, [&] { return refusals() == 4; }));
    // The counting line shows once the box has taken it in.
    QVERIFY2(within(20000, [&] { return measure() && at[2].outer().height() > topmostBeforeFold.height(); }),
             "the topmost box did not grow for its counting line");
    QTest::qWait(500);
    measure();
    QCOMPARE(boxesOf(brevano, window), boxes);
    const QString tag = QString::fromLatin1(QTest::currentDataTag());
    for (std::size_t k = 0; k < at.size(); ++k)
        qInfo("%s, box %d: outer %d x %d at %d, %d", qPrintable(tag), int(k + 1), at[k].outer().width(),
              at[k].outer().height(), at[k].outer().x(), at[k].outer().y());
    qInfo("%s: the topmost box grew from %d x %d at %d, %d with the counting line", qPrintable(tag),
          topmostBeforeFold.width(), topmostBeforeFold.height(), topmostBeforeFold.x(),
          topmostBeforeFold.y());

    // Each box belongs to the one below it, the first to the window, over
    // which it came up; each is on the screen and shows its top-left corner,
    // title included, from under those above it; the counting line wraps
    // within the width of the part that scrolls.
    const QImage all = screen();
    QString owner = window;
    for (std::size_t k = 0; k < at.size(); ++k) {
        const QString which = QStringLiteral("box %1").arg(k + 1);
        QCOMPARE(transientFor(boxes[int(k)]), owner);
        owner = boxes[int(k)];
        QVERIFY2(screenRect.contains(at[k].outer()), qPrintable(which));
        if (k == 0) {
            QVERIFY2(firstAlone.intersects(where.outer()), "the first box is not over the window");
            continue;
        }
        const QPoint step = at[k].outer().topLeft() - at[k - 1].outer().topLeft();
        QVERIFY2(step.x() >= 16 && step.y() >= 16, qPrintable(which));
        // What shows of the box below: not the black root window.
        const QRect corner(at[k - 1].outer().topLeft(), QSize(step.x(), step.y()));
        int dark = 0;
        for (int py = corner.top(); py <= corner.bottom(); ++py)
            for (int px = corner.left(); px <= corner.right(); ++px)
                dark += all.pixelColor(px, py) == QColor(Qt::black);
        QVERIFY2(dark * 5 < corner.width() * corner.height(), qPrintable(which));
    }
    QCOMPARE(at[2].outer().width(), at[1].outer().width());
    const QString keep = qEnvironmentVariable("BREVANO_BOXES_SCREENSHOT");
    if (!keep.isEmpty() && tag == QLatin1String("IceWM")) {
        QFile::remove(keep);
        QVERIFY(all.save(keep));
    }

    // Ctrl+C on the short box, once it is the only one: its text, without
    // its caption.
    QVERIFY(sendWindowClose(m_display.toStdString(), boxes[2].toULong()));
    QVERIFY(within(20000, [&] { return boxesOf(brevano, window).size() == 2; }));
    QVERIFY(sendWindowClose(m_display.toStdString(), boxes[1].toULong()));
    QVERIFY(within(20000, [&] { return boxesOf(brevano, window) == QStringList{boxes[0]}; }));
    x("xdotool", {windowManager.isEmpty() ? QStringLiteral("windowfocus") : QStringLiteral("windowactivate"),
                  QStringLiteral("--sync"), boxes[0]});
    x("xdotool", {QStringLiteral("key"), QStringLiteral("ctrl+c")});
    std::optional<std::string> copied;
    QVERIFY(within(10000, [&] { return (copied = clipboardText(m_display.toStdString())).has_value(); }));
    QCOMPARE(QString::fromStdString(*copied), QStringLiteral("5.1.1 No such user here."));

    QVERIFY(sendWindowClose(m_display.toStdString(), boxes[0].toULong()));
    QVERIFY(within(20000, [&] { return boxesOf(brevano, window).isEmpty(); }));
    QVERIFY(sendWindowClose(m_display.toStdString(), window.toULong()));
    QVERIFY(brevano.waitForFinished(10000));
    QCOMPARE(brevano.exitCode(), 0);
}

QTEST_GUILESS_MAIN(TestXWindow)
#include "tst_xwindow.moc"
