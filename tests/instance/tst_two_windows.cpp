// Two starts of build/brevano in one folder under a real X server (Xvfb and
// IceWM): one window, which the second start brings back from the task bar;
// one message per press of "Start"; a window in another folder runs beside
// it; and a first window that was killed does not keep the next one out.
// Runs in a network namespace of its own (in_netns.sh), where it serves the
// quotes page on the port the program was built to fetch from.

#include "tests/smtp/fake_smtp_server.h"
#include "tests/support/built_in_page.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>

using namespace brevano::test;

class TestTwoWindows : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void oneWindowPerFolder();

private:
    QString x(const char* tool, const QStringList& arguments);
    QStringList windows(const QProcess* of = nullptr);
    QString mapState(const QString& window);
    QPoint clientTopLeft(const QString& window);
    void start(QProcess& program, const QString& folder);
    QString folderWithSettings(QTemporaryDir& dir);

    QProcess m_xvfb;
    QProcess m_wm;
    QTemporaryDir m_home; // the window manager's, and the runtime folder
    QString m_display;
    FakePageServer m_pages;
    FakeSmtpServer m_mail;
};

QString TestTwoWindows::x(const char* tool, const QStringList& arguments)
{
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), m_display);
    p.setProcessEnvironment(env);
    p.start(QStandardPaths::findExecutable(QString::fromLatin1(tool)), arguments);
    if (!p.waitForFinished(20000))
        return {};
    return QString::fromLocal8Bit(p.readAllStandardOutput());
}

// The visible windows of every running brevano (the caption changes with a
// message sent), or of one of them.
QStringList TestTwoWindows::windows(const QProcess* of)
{
    QStringList arguments{QStringLiteral("search"), QStringLiteral("--all"), QStringLiteral("--onlyvisible")};
    if (of)
        arguments << QStringLiteral("--pid") << QString::number(of->processId());
    arguments << QStringLiteral("--classname") << QStringLiteral("^brevano$");
    QStringList found = x("xdotool", arguments).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    found.sort();
    return found;
}

QString TestTwoWindows::mapState(const QString& window)
{
    const auto match = QRegularExpression(QStringLiteral("Map State: (\\w+)"))
                           .match(x("xwininfo", {QStringLiteral("-id"), window}));
    return match.captured(1);
}

QPoint TestTwoWindows::clientTopLeft(const QString& window)
{
    const QString info = x("xwininfo", {QStringLiteral("-id"), window});
    auto value = [&](const char* field) {
        return QRegularExpression(QStringLiteral("%1:\\s*(-?\\d+)").arg(QLatin1String(field)))
            .match(info)
            .captured(1)
            .toInt();
    };
    return {value("Absolute upper-left X"), value("Absolute upper-left Y")};
}

void TestTwoWindows::start(QProcess& program, const QString& folder)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), m_display);
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_home.path());
    program.setProcessEnvironment(env);
    program.setWorkingDirectory(folder);
    program.start(qEnvironmentVariable("BREVANO_EXE"), {});
}

QString TestTwoWindows::folderWithSettings(QTemporaryDir& dir)
{
    QFile settings(dir.filePath(QStringLiteral("data.dat")));
    if (!settings.open(QIODevice::WriteOnly) || settings.write(settingsFor(m_mail.port())) < 0)
        return {};
    return dir.path();
}

void TestTwoWindows::initTestCase()
{
    BREVANO_SERVE_BUILT_IN_PAGE(m_pages);
    QVERIFY(m_mail.start());
    QVERIFY(m_home.isValid());
    QVERIFY(QFile::setPermissions(m_home.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    m_xvfb.start(QStandardPaths::findExecutable(QStringLiteral("Xvfb")),
                 {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"), QStringLiteral("0"),
                  QStringLiteral("1024x768x24"), QStringLiteral("-nolisten"), QStringLiteral("tcp"),
                  QStringLiteral("-noreset")});
    QVERIFY(m_xvfb.waitForStarted(10000));
    QTRY_VERIFY_WITH_TIMEOUT(m_xvfb.canReadLine() || m_xvfb.state() != QProcess::Running, 20000);
    m_display = QStringLiteral(":") + QString::fromLatin1(m_xvfb.readLine().trimmed());
    QTRY_VERIFY_WITH_TIMEOUT(!x("xdpyinfo", {}).isEmpty(), 20000);
    // Minimising needs a window manager: IceWM in its default theme.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), m_display);
    env.insert(QStringLiteral("HOME"), m_home.path());
    env.remove(QStringLiteral("XDG_CONFIG_HOME"));
    m_wm.setProcessEnvironment(env);
    m_wm.setStandardOutputFile(QProcess::nullDevice());
    m_wm.setStandardErrorFile(QProcess::nullDevice());
    m_wm.start(QStandardPaths::findExecutable(QStringLiteral("icewm")), {});
    QVERIFY(m_wm.waitForStarted(10000));
    QTRY_VERIFY_WITH_TIMEOUT(x("xprop", {QStringLiteral("-root"), QStringLiteral("_NET_SUPPORTING_WM_CHECK")})
                                 .contains(QStringLiteral("window id")),
                             20000);
}

void TestTwoWindows::cleanupTestCase()
{
    for (QProcess* p : {&m_wm, &m_xvfb}) {
        if (p->state() == QProcess::NotRunning)
            continue;
        p->terminate();
        if (!p->waitForFinished(10000))
            p->kill();
    }
}

void TestTwoWindows::oneWindowPerFolder()
{
    QTemporaryDir here, elsewhere;
    QVERIFY(!folderWithSettings(here).isEmpty());
    QVERIFY(!folderWithSettings(elsewhere).isEmpty());

    QProcess first, second, beside, afterKill;
    auto stop = qScopeGuard([&] {
        for (QProcess* p : {&first, &second, &beside, &afterKill}) {
            if (p->state() != QProcess::NotRunning) {
                p->kill();
                p->waitForFinished(5000);
            }
        }
    });
    start(first, here.path());
    QStringList shown;
    QTRY_VERIFY_WITH_TIMEOUT((shown = windows(&first), shown.size() == 1), 20000);
    const QString window = shown.front();
    QTRY_COMPARE_WITH_TIMEOUT(mapState(window), QStringLiteral("IsViewable"), 20000);
    x("xdotool", {QStringLiteral("windowminimize"), QStringLiteral("--sync"), window});
    QTRY_COMPARE_WITH_TIMEOUT(mapState(window), QStringLiteral("IsUnMapped"), 10000);

    // The second start: one line, status 0, and the first window is back.
    start(second, here.path());
    QVERIFY(second.waitForFinished(20000));
    QCOMPARE(second.exitStatus(), QProcess::NormalExit);
    QCOMPARE(second.exitCode(), 0);
    const QString said = QString::fromLocal8Bit(second.readAllStandardOutput());
    QCOMPARE(said, QStringLiteral("Brevano already runs in this folder (pid %1); its window has been brought "
                                  "to the front.\n")
                       .arg(first.processId()));
    QTRY_COMPARE_WITH_TIMEOUT(mapState(window), QStringLiteral("IsViewable"), 10000);
    QCOMPARE(windows(), QStringList{window});

    // One press of "Start", one message: no second program runs a cycle.
    const QPoint at = clientTopLeft(window) + QPoint(8 + 24, 8 + 12); // Button1's middle
    x("xdotool", {QStringLiteral("mousemove"), QString::number(at.x()), QString::number(at.y()),
                  QStringLiteral("click"), QStringLiteral("1")});
    QTRY_COMPARE_WITH_TIMEOUT(m_mail.messages().size(), std::size_t(1), 20000);
    // The press's run ends with the caption. A second run, from the second
    // start or from this press, would have asked for the page at its start,
    // long before this run's message went through the mail dialogue: once the
    // caption shows, one page request and one message are the whole of it.
    QTRY_VERIFY_WITH_TIMEOUT(x("xdotool", {QStringLiteral("getwindowname"), window})
                                 .startsWith(QStringLiteral("Last SMS at ")),
                             20000);
    QCOMPARE(m_pages.connections(), 1);
    QCOMPARE(m_mail.messages().size(), std::size_t(1));
    QCOMPARE(m_mail.messages()[0].recipients.size(), std::size_t(1));
    QVERIFY(m_mail.messages()[0].raw.find(ShownQuote) != std::string::npos);

    // Another folder, another phone: side by side.
    start(beside, elsewhere.path());
    QTRY_COMPARE_WITH_TIMEOUT(windows(&beside).size(), 1, 20000);
    QCOMPARE(windows().size(), 2);

    // A first program that was killed keeps nobody out.
    first.kill();
    QVERIFY(first.waitForFinished(10000));
    start(afterKill, here.path());
    QTRY_COMPARE_WITH_TIMEOUT(windows(&afterKill).size(), 1, 20000);
    QCOMPARE(windows().size(), 2);
    QCOMPARE(afterKill.state(), QProcess::Running);
}

QTEST_GUILESS_MAIN(TestTwoWindows)
#include "tst_two_windows.moc"
