// Two starts of build/brevano in one folder under a real X server (Xvfb and
// IceWM): one window, which the second start brings back from the task bar;
// one message per press of "Start"; a window in another folder runs beside
// it; and a first window that was killed does not keep the next one out.
// A start that is refused, with no terminal to say so on, shows the words in
// an error box as well.
// Runs in a network namespace of its own (in_netns.sh), where it serves the
// quotes page on the port the program was built to fetch from.

#include "tests/smtp/fake_smtp_server.h"
#include "tests/support/built_in_page.h"
#include "tests/ui/x_clipboard.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

using namespace brevano::test;

class TestTwoWindows : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void oneWindowPerFolder();
    void refusalShownInABox_data();
    void refusalShownInABox();

private:
    QString x(const char* tool, const QStringList& arguments);
    QStringList windows(const QProcess* of = nullptr);
    QString mapState(const QString& window);
    QPoint clientTopLeft(const QString& window);
    void start(QProcess& program, const QString& folder, const QString& exe = qEnvironmentVariable("BREVANO_EXE"),
               const QString& preload = {});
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

void TestTwoWindows::start(QProcess& program, const QString& folder, const QString& exe, const QString& preload)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), m_display);
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_home.path());
    if (!preload.isEmpty()) {
        env.insert(QStringLiteral("LD_PRELOAD"), preload);
        // Under AddressSanitizer the preload comes before its runtime, which is harmless here.
        const QString asan = env.value(QStringLiteral("ASAN_OPTIONS"));
        env.insert(QStringLiteral("ASAN_OPTIONS"), (asan.isEmpty() ? QString() : asan + QLatin1Char(':'))
                                                       + QStringLiteral("verify_asan_link_order=0"));
    }
    program.setProcessEnvironment(env);
    program.setWorkingDirectory(folder);
    program.start(exe, {});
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

void TestTwoWindows::refusalShownInABox_data()
{
    QTest::addColumn<QString>("holder"); // who keeps the window out: "relay", "none" (cannot lock), "silent"
    QTest::addColumn<QString>("said");   // %1: the folder, %2: the relay's pid
    QTest::newRow("the relay runs here")
        << QStringLiteral("relay")
        << QStringLiteral("brevano-relay (pid %2) already runs in the folder %1 and sends the quotes; stop it "
                          "before starting the window here.");
    QTest::newRow("the folder cannot be locked")
        << QStringLiteral("none")
        << QStringLiteral("cannot lock the folder %1: No locks available; without the lock a second start here "
                          "could mail every quote twice.");
    QTest::newRow("the holder does not answer")
        << QStringLiteral("silent") << QStringLiteral("another Brevano already runs in the folder %1, but does not answer.");
}

// Standard error is a pipe here, as for a start from the desktop's menu: the
// line goes there, and the same words come in a box, which holds the program
// until it is closed.
void TestTwoWindows::refusalShownInABox()
{
    QFETCH(QString, holder);
    QFETCH(QString, said);
    QTemporaryDir here;
    QVERIFY(!folderWithSettings(here).isEmpty());
    const QString folder = QFileInfo(here.path()).canonicalFilePath();
    QProcess relay, window;
    auto stop = qScopeGuard([&] {
        for (QProcess* p : {&relay, &window}) {
            if (p->state() != QProcess::NotRunning) {
                p->kill();
                p->waitForFinished(5000);
            }
        }
    });
    int locked = -1; // a holder that never answers: the lock alone
    auto unlock = qScopeGuard([&] {
        if (locked >= 0)
            ::close(locked);
    });
    QString preload;
    if (holder == QLatin1String("relay")) {
        start(relay, here.path(), qEnvironmentVariable("BREVANO_RELAY_EXE"));
        // It says so once it answers on the folder's socket.
        QByteArray relaySaid;
        QTRY_VERIFY2_WITH_TIMEOUT((relaySaid += relay.readAllStandardError()).contains("started in "),
                                  relaySaid.constData(), 20000);
        said = said.arg(folder).arg(relay.processId());
    } else if (holder == QLatin1String("silent")) {
        locked = ::open(QFile::encodeName(here.path()).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        QVERIFY(locked >= 0 && ::flock(locked, LOCK_EX | LOCK_NB) == 0);
        said = said.arg(folder);
    } else {
        preload = qEnvironmentVariable("BREVANO_NO_FLOCK");
        said = said.arg(folder);
    }

    start(window, here.path(), qEnvironmentVariable("BREVANO_EXE"), preload);
    QStringList boxes;
    auto findBox = [&] {
        boxes = x("xdotool", {QStringLiteral("search"), QStringLiteral("--onlyvisible"), QStringLiteral("--pid"),
                              QString::number(window.processId()), QStringLiteral("--name"),
                              QStringLiteral("^Brevano by Orvik$")})
                    .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        return boxes.size() == 1;
    };
    QTRY_VERIFY_WITH_TIMEOUT(findBox(), 20000);
    QCOMPARE(window.state(), QProcess::Running);
    // Its words, as Ctrl+C in the box copies them.
    x("xdotool", {QStringLiteral("windowactivate"), QStringLiteral("--sync"), boxes.front()});
    x("xdotool", {QStringLiteral("key"), QStringLiteral("ctrl+c")});
    std::optional<std::string> copied;
    QTRY_VERIFY_WITH_TIMEOUT((copied = clipboardText(m_display.toStdString())).has_value(), 10000);
    QCOMPARE(QString::fromStdString(*copied), said);

    // OK ends the program, refused; the line on standard error has the same words.
    x("xdotool", {QStringLiteral("key"), QStringLiteral("Return")});
    QVERIFY(window.waitForFinished(20000));
    QCOMPARE(window.exitStatus(), QProcess::NormalExit);
    QCOMPARE(window.exitCode(), 1);
    const QString err = QString::fromLocal8Bit(window.readAllStandardError());
    QVERIFY2(err.contains(QStringLiteral("brevano: ") + said + QLatin1Char('\n')), qPrintable(err));
    if (holder == QLatin1String("relay"))
        QCOMPARE(relay.state(), QProcess::Running); // and the relay goes on
}

QTEST_GUILESS_MAIN(TestTwoWindows)
#include "tst_two_windows.moc"
