// brevano-relay as a service manager runs it: a process with no display, in a
// folder with data.dat, against the loopback page and SMTP servers, driven by
// signals and read on its standard error. Runs in a network namespace of its
// own (in_netns.sh), where the quotes page is served on the port the program
// was built to fetch from.

#include "instance/folder_lock.h"
#include "service/relay_log.h"
#include "tests/smtp/fake_smtp_server.h"
#include "tests/support/built_in_page.h"
#include "tests/support/terminal.h"

#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <sys/stat.h>

using namespace brevano::test;

namespace {

QString relayExe() { return qEnvironmentVariable("BREVANO_RELAY_EXE"); }
QString windowExe() { return qEnvironmentVariable("BREVANO_EXE"); }

QByteArray readAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QList<QByteArray> linesOf(const QString& path) { return readAll(path).split('\n'); }

// "dev:ino" of a file, as systemd puts the journal's stream in JOURNAL_STREAM.
QByteArray streamId(const QString& path)
{
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return {};
    return QByteArray::number(quint64(st.st_dev)) + ':' + QByteArray::number(quint64(st.st_ino));
}

} // namespace

class TestRelay : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void journalStream_data();
    void journalStream();
    void runsOnSignalsAndReports_data();
    void runsOnSignalsAndReports();
    void endsAtOnceDuringARun();
    void secondStartTurnedAway_data();
    void secondStartTurnedAway();
    void settingsThatDoNotLoad_data();
    void settingsThatDoNotLoad();

private:
    // Starts `exe` in `folder` with no display, its standard error going to `errFile`.
    void start(QProcess& program, const QString& exe, const QString& folder, const QString& errFile,
               bool journal = false);
    QTemporaryDir m_runtime;
};

void TestRelay::initTestCase()
{
    QVERIFY2(QFile::exists(relayExe()), "BREVANO_RELAY_EXE names no program");
    QVERIFY2(QFile::exists(windowExe()), "BREVANO_EXE names no program");
    QVERIFY(m_runtime.isValid());
    QVERIFY(QFile::setPermissions(m_runtime.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
}

void TestRelay::start(QProcess& program, const QString& exe, const QString& folder, const QString& errFile,
                      bool journal)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "JOURNAL_STREAM"})
        env.remove(QString::fromLatin1(name));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_runtime.path());
    QFile(errFile).open(QIODevice::WriteOnly); // there before it starts, for its device and inode
    if (journal)
        env.insert(QStringLiteral("JOURNAL_STREAM"), QString::fromLatin1(streamId(errFile)));
    // The window, which says so and ends without a display, gets Qt's offscreen one.
    if (exe == windowExe())
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    program.setProcessEnvironment(env);
    program.setWorkingDirectory(folder);
    program.setStandardOutputFile(QProcess::nullDevice());
    program.setStandardErrorFile(errFile, QIODevice::Append);
    program.start(exe, {});
}

void TestRelay::journalStream_data()
{
    QTest::addColumn<QByteArray>("value"); // "<self>" stands for the file's own dev:ino
    QTest::addColumn<bool>("journal");
    QTest::newRow("this very stream") << QByteArray("<self>") << true;
    QTest::newRow("another inode") << QByteArray("<other>") << false;
    QTest::newRow("unset") << QByteArray() << false;
    QTest::newRow("no colon") << QByteArray("1234") << false;
    QTest::newRow("no inode") << QByteArray("1234:") << false;
    QTest::newRow("no device") << QByteArray(":1234") << false;
    QTest::newRow("trailing text") << QByteArray("<self>x") << false;
}

void TestRelay::journalStream()
{
    QFETCH(QByteArray, value);
    QFETCH(bool, journal);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("stderr"));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    QByteArray self = streamId(path);
    value.replace("<self>", self);
    value.replace("<other>", self.left(self.indexOf(':') + 1) + QByteArray::number(self.mid(self.indexOf(':') + 1).toULongLong() + 1));
    QCOMPARE(brevano::service::isJournalStream(value.isNull() ? nullptr : value.constData(), file.handle()), journal);
}

void TestRelay::runsOnSignalsAndReports_data()
{
    QTest::addColumn<bool>("journal");
    QTest::addColumn<QByteArray>("info");
    QTest::addColumn<QByteArray>("warning");
    QTest::addColumn<QByteArray>("error");
    QTest::newRow("on a terminal") << false << QByteArray("brevano-relay: ") << QByteArray("brevano-relay: ")
                                   << QByteArray("brevano-relay: ");
    QTest::newRow("in the journal") << true << QByteArray("<6>") << QByteArray("<4>") << QByteArray("<3>");
}

void TestRelay::runsOnSignalsAndReports()
{
    QFETCH(bool, journal);
    QFETCH(QByteArray, info);
    QFETCH(QByteArray, warning);
    QFETCH(QByteArray, error);
    FakePageServer pages;
    BREVANO_SERVE_BUILT_IN_PAGE(pages);
    FakeSmtpServer mail;
    QVERIFY(mail.start());
    QTemporaryDir folder;
    QFile settings(folder.filePath(QStringLiteral("data.dat")));
    QVERIFY(settings.open(QIODevice::WriteOnly) && settings.write(settingsFor(mail.port())) > 0);
    settings.close();
    const QString err = folder.filePath(QStringLiteral("stderr"));

    QProcess relay;
    start(relay, relayExe(), folder.path(), err, journal);
    QVERIFY(relay.waitForStarted(10000));
    auto stop = qScopeGuard([&] {
        if (relay.state() != QProcess::NotRunning) {
            relay.kill();
            relay.waitForFinished(5000);
        }
    });
    const auto showLog = qScopeGuard([&] {
        if (QTest::currentTestFailed())
            qWarning().noquote() << "the relay wrote:\n" << readAll(err);
    });
    auto lineCount = [&] { return readAll(err).count('\n'); };
    QTRY_COMPARE_WITH_TIMEOUT(lineCount(), 1, 10000);
    const QByteArray started = linesOf(err).at(0);
    QVERIFY(started.startsWith(info + "started in " + QFile::encodeName(folder.path()) + ": phone number '600' '123' '456'"));
    QVERIFY(started.contains("SMTP password 9 characters (not shown)"));
    QVERIFY(!started.contains("not-shown"));
    // A run now: one message with one recipient, and its line.
    ::kill(relay.processId(), SIGUSR1);
    QTRY_COMPARE_WITH_TIMEOUT(lineCount(), 2, 20000);
    // No run at start (the first comes one interval, 15 minutes, later): one
    // at start would have asked for the page before this one.
    QCOMPARE(pages.connections(), 1);
    QCOMPARE(mail.messages().size(), std::size_t(1));
    // To the gateway this build was made for.
    QCOMPARE(mail.messages()[0].recipients, std::vector<std::string>{"TO:<600123456@" BREVANO_SMS_GATEWAY ">"});
    QVERIFY(mail.messages()[0].raw.find(ShownQuote) != std::string::npos);
    const QByteArray sent = linesOf(err).at(1);
    QVERIFY2(sent.startsWith(info + "Last SMS at ") && sent.endsWith(QByteArray(": '") + ShownQuote + "'"),
             sent.constData());

    // A refused recipient: the server's text as the window's box shows it,
    // as an error; the relay runs on.
    mail.script("RCPT", {{"550 5.1.1 <600123456@sms.example.invalid>: no such user\r\n"}});
    ::kill(relay.processId(), SIGUSR1);
    QTRY_COMPARE_WITH_TIMEOUT(lineCount(), 3, 20000);
    QCOMPARE(linesOf(err).at(2), error + "5.1.1 <600123456@sms.example.invalid>: no such user.");
    QCOMPARE(mail.messages().size(), std::size_t(1));

    // A page that cannot be fetched is no longer silent: one warning.
    pages.close();
    ::kill(relay.processId(), SIGUSR1);
    QTRY_COMPARE_WITH_TIMEOUT(lineCount(), 4, 20000);
    const QByteArray failed = linesOf(err).at(3);
    QVERIFY2(failed.startsWith(warning + "the quotes page could not be downloaded (")
                 && failed.endsWith("); nothing was sent"),
             failed.constData());
    QCOMPARE(relay.state(), QProcess::Running);

    ::kill(relay.processId(), SIGTERM);
    QVERIFY(relay.waitForFinished(5000));
    QCOMPARE(relay.exitStatus(), QProcess::NormalExit);
    QCOMPARE(relay.exitCode(), 0);
    QCOMPARE(linesOf(err).at(4), info + "stopped by SIGTERM");
    QCOMPARE(lineCount(), 5);
}

void TestRelay::endsAtOnceDuringARun()
{
    // SIGTERM while a run waits on a page that takes its time: status 0 within a second.
    FakePageServer pages;
    BREVANO_SERVE_BUILT_IN_PAGE(pages);
    PageScript slow{FakePageServer::page(QuotePage)};
    slow.delay = std::chrono::seconds(30);
    pages.setAnswer("/notowania/ind_warset.shtml", slow);
    QTemporaryDir folder;
    QFile settings(folder.filePath(QStringLiteral("data.dat")));
    QVERIFY(settings.open(QIODevice::WriteOnly) && settings.write(settingsFor(25)) > 0);
    settings.close();
    const QString err = folder.filePath(QStringLiteral("stderr"));
    QProcess relay;
    start(relay, relayExe(), folder.path(), err);
    auto stop = qScopeGuard([&] {
        if (relay.state() != QProcess::NotRunning) {
            relay.kill();
            relay.waitForFinished(5000);
        }
    });
    QTRY_COMPARE_WITH_TIMEOUT(readAll(err).count('\n'), 1, 10000);
    ::kill(relay.processId(), SIGUSR1);
    QTRY_COMPARE_WITH_TIMEOUT(pages.connections(), 1, 10000);
    QElapsedTimer clock;
    clock.start();
    ::kill(relay.processId(), SIGTERM);
    QVERIFY(relay.waitForFinished(5000));
    qInfo("ended %lld ms after SIGTERM, in the middle of a download", clock.elapsed());
    QVERIFY(clock.elapsed() < 1000);
    QCOMPARE(relay.exitStatus(), QProcess::NormalExit);
    QCOMPARE(relay.exitCode(), 0);
}

void TestRelay::secondStartTurnedAway_data()
{
    QTest::addColumn<bool>("windowFirst");
    QTest::addColumn<bool>("windowSecond");
    QTest::addColumn<QString>("said"); // %1: the first one's pid, %2: the folder
    QTest::newRow("a relay, then a relay")
        << false << false << QStringLiteral("brevano-relay: brevano-relay (pid %1) already runs in %2; ");
    QTest::newRow("a relay, then a window")
        << false << true
        << QStringLiteral("brevano: brevano-relay (pid %1) already runs in the folder %2 and sends the quotes");
    QTest::newRow("a window, then a relay")
        << true << false << QStringLiteral("brevano-relay: brevano (the window, pid %1) already runs in %2; ");
}

void TestRelay::secondStartTurnedAway()
{
    QFETCH(bool, windowFirst);
    QFETCH(bool, windowSecond);
    QFETCH(QString, said);
    QTemporaryDir folder;
    QFile settings(folder.filePath(QStringLiteral("data.dat")));
    QVERIFY(settings.open(QIODevice::WriteOnly) && settings.write(settingsFor(25)) > 0);
    settings.close();
    QProcess first, second;
    auto stop = qScopeGuard([&] {
        for (QProcess* p : {&first, &second})
            if (p->state() != QProcess::NotRunning) {
                p->kill();
                p->waitForFinished(5000);
            }
    });
    const QString firstErr = folder.filePath(QStringLiteral("first.err"));
    start(first, windowFirst ? windowExe() : relayExe(), folder.path(), firstErr);
    QVERIFY(first.waitForStarted(10000));
    // Holding the folder once it answers on the folder's socket.
    const auto id = brevano::instance::folderId(QFile::encodeName(folder.path()).toStdString());
    QVERIFY(id);
    const std::string socket = brevano::instance::socketPath(
        QFile::encodeName(m_runtime.filePath(QStringLiteral("brevano"))).toStdString(), *id);
    auto firstAnswers = [&] {
        const auto holder = brevano::instance::askHolder(socket, brevano::instance::Request::Who,
                                                         std::chrono::seconds(1));
        return holder && holder->pid == first.processId();
    };
    QTRY_VERIFY_WITH_TIMEOUT(firstAnswers(), 20000);

    const QString secondErr = folder.filePath(QStringLiteral("second.err"));
    // A window started from a terminal: it says why there, and shows no box.
    Terminal terminal;
    QVERIFY(terminal.isValid());
    if (windowSecond)
        terminal.attachStandardError(second);
    start(second, windowSecond ? windowExe() : relayExe(), folder.path(), secondErr);
    QVERIFY(second.waitForFinished(20000));
    QCOMPARE(second.exitStatus(), QProcess::NormalExit);
    QCOMPARE(second.exitCode(), 1);
    const QString text = QString::fromLocal8Bit(windowSecond ? terminal.text() : readAll(secondErr));
    QVERIFY2(text.startsWith(said.arg(first.processId()).arg(QFileInfo(folder.path()).canonicalFilePath())),
             qPrintable(text));
    QCOMPARE(text.count(QLatin1Char('\n')), 1);
    QCOMPARE(first.state(), QProcess::Running);
}

void TestRelay::settingsThatDoNotLoad_data()
{
    QTest::addColumn<QByteArray>("file"); // empty: no data.dat at all
    QTest::addColumn<QString>("said");    // %1: the folder
    QTest::newRow("no data.dat") << QByteArray()
                                 << QStringLiteral("brevano-relay: cannot load data.dat in %1: File not found.\n");
    QTest::newRow("bad interval") << QByteArray("a\r\n\r\n\r\n600123456\r\n\r\n\r\n15 min\r\n")
                                  << QStringLiteral("brevano-relay: cannot load data.dat in %1: '15 min' is not a valid integer value.\n");
}

void TestRelay::settingsThatDoNotLoad()
{
    QFETCH(QByteArray, file);
    QFETCH(QString, said);
    QTemporaryDir folder;
    if (!file.isEmpty()) {
        QFile settings(folder.filePath(QStringLiteral("data.dat")));
        QVERIFY(settings.open(QIODevice::WriteOnly) && settings.write(file) > 0);
    }
    const QString err = QDir(m_runtime.path()).filePath(QStringLiteral("settings.err"));
    QProcess relay;
    start(relay, relayExe(), folder.path(), err);
    QVERIFY(relay.waitForFinished(20000));
    QCOMPARE(relay.exitCode(), 1);
    QCOMPARE(QString::fromLocal8Bit(readAll(err)), said.arg(folder.path()));
    QFile::remove(err);
}

QTEST_GUILESS_MAIN(TestRelay)
#include "tst_relay.moc"
