// The relay's unit file as the package installs it, run by a real systemd
// user manager: one of the test's own (user_manager.sh), with its units, home
// and runtime folder in a folder of the test's, so that nothing of this
// machine's users is touched. Started, sent SIGUSR1 with systemctl, stopped;
// the quotes page and the SMTP sink are the loopback ones.

#include "tests/smtp/fake_smtp_server.h"
#include "tests/support/built_in_page.h"
#include "tests/support/own_netns.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <cerrno>
#include <csignal>

using namespace brevano::test;

namespace {

QString env(const char* name) { return qEnvironmentVariable(name); }

QByteArray readAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool writeFile(const QString& path, const QByteArray& data)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(data) == data.size();
}

struct Outcome {
    int code = -1;
    QByteArray output;
};

} // namespace

class TestUserService : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void startKillStop();

private:
    // systemctl --user against the test's own manager, never the real one.
    Outcome systemctl(const QString& runtime, const QStringList& args);
};

void TestUserService::initTestCase()
{
    for (const char* name : {"BREVANO_RELAY_EXE", "BREVANO_RELAY_UNIT", "BREVANO_USER_MANAGER"})
        QVERIFY2(QFile::exists(env(name)), name);
}

Outcome TestUserService::systemctl(const QString& runtime, const QStringList& args)
{
    QProcess tool;
    QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
    e.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
    e.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
    e.insert(QStringLiteral("SYSTEMD_PAGER"), QString());
    tool.setProcessEnvironment(e);
    tool.setProcessChannelMode(QProcess::MergedChannels);
    tool.start(QStringLiteral("systemctl"), QStringList{QStringLiteral("--user"), QStringLiteral("--no-pager")} + args);
    if (!tool.waitForFinished(30000) || tool.exitStatus() != QProcess::NormalExit)
        return {-1, "systemctl " + args.join(' ').toUtf8() + " did not finish"};
    return {tool.exitCode(), tool.readAll().trimmed()};
}

void TestUserService::startKillStop()
{
    // Outside: whether a manager can run here at all, before the namespace.
    if (qEnvironmentVariableIsEmpty("BREVANO_TEST_IN_NETNS")) {
        QProcess check;
        check.setProcessChannelMode(QProcess::MergedChannels);
        check.start(env("BREVANO_USER_MANAGER"), {QStringLiteral("--check")});
        QVERIFY(check.waitForFinished(30000));
        const QByteArray said = check.readAll().trimmed();
        if (check.exitCode() == 77)
            QSKIP(said.constData());
        QVERIFY2(check.exitCode() == 0, said.constData());
    }
    // The page on the port the relay was built to fetch from, which only a
    // network namespace of the test's own keeps free.
    BREVANO_RUN_IN_OWN_NETNS();
    FakePageServer pages;
    BREVANO_SERVE_BUILT_IN_PAGE(pages);
    FakeSmtpServer mail;
    QVERIFY(mail.start());

    // Not under /tmp: the unit gives the relay a /tmp of its own. A build
    // there (a clone in /tmp) keeps the folder in the home, which the unit
    // leaves readable.
    QString parent = QDir::currentPath();
    if (parent.startsWith(QStringLiteral("/tmp/")) || parent.startsWith(QStringLiteral("/var/tmp/")))
        parent = QDir::homePath();
    QTemporaryDir base(parent + QStringLiteral("/brevano-user-service-XXXXXX"));
    QVERIFY(base.isValid());
    const QString runtime = base.filePath(QStringLiteral("run"));
    const QString folder = base.filePath(QStringLiteral("home/brevano"));
    const QString log = base.filePath(QStringLiteral("relay.log"));
    QVERIFY(writeFile(folder + QStringLiteral("/data.dat"), settingsFor(mail.port())));
    QVERIFY(QFile::setPermissions(folder + QStringLiteral("/data.dat"), QFile::ReadOwner | QFile::WriteOwner));

    // The unit as built, with the relay of this build; no journald runs
    // here, so a drop-in sends its standard error to a file.
    QByteArray unit = readAll(env("BREVANO_RELAY_UNIT"));
    const qsizetype exec = unit.indexOf("\nExecStart=");
    QVERIFY(exec >= 0);
    // A copy beside it, for the same reason.
    const QString relay = base.filePath(QStringLiteral("brevano-relay"));
    QVERIFY(QFile::copy(env("BREVANO_RELAY_EXE"), relay));
    unit.replace(exec + 1, unit.indexOf('\n', exec + 1) - exec - 1, "ExecStart=" + QFile::encodeName(relay));
    const QString units = base.filePath(QStringLiteral("config/systemd/user/"));
    QVERIFY(writeFile(units + QStringLiteral("brevano-relay.service"), unit));
    QVERIFY(writeFile(units + QStringLiteral("brevano-relay.service.d/output.conf"),
                      "[Service]\nStandardOutput=append:" + QFile::encodeName(log)
                          + "\nStandardError=append:" + QFile::encodeName(log) + '\n'));

    QProcess manager;
    manager.setProcessChannelMode(QProcess::MergedChannels);
    // Should this test die, the manager is stopped all the same.
    manager.start(QStringLiteral("setpriv"), {QStringLiteral("--pdeathsig"), QStringLiteral("TERM"),
                                              env("BREVANO_USER_MANAGER"), base.path()});
    QVERIFY(manager.waitForStarted(10000));
    qint64 relayPid = 0;
    const auto shutDown = qScopeGuard([&] {
        if (manager.state() != QProcess::NotRunning) {
            manager.terminate();
            if (!manager.waitForFinished(30000)) {
                manager.kill();
                manager.waitForFinished(5000);
            }
        }
    });
    const auto showLogs = qScopeGuard([&] {
        if (QTest::currentTestFailed())
            qWarning().noquote() << "the manager said:\n"
                                 << manager.readAll() << readAll(base.filePath(QStringLiteral("manager.log")))
                                 << "\nthe relay wrote:\n" << readAll(log) << "\nsystemctl status:\n"
                                 << systemctl(runtime, {QStringLiteral("status"), QStringLiteral("brevano-relay")}).output;
    });
    const QString socket = runtime + QStringLiteral("/systemd/private");
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(socket) || manager.state() == QProcess::NotRunning, 30000);
    QVERIFY2(manager.state() == QProcess::Running, "the user manager ended at start");

    Outcome out = systemctl(runtime, {QStringLiteral("start"), QStringLiteral("brevano-relay")});
    QVERIFY2(out.code == 0, out.output.constData());
    auto lines = [&] { return readAll(log).split('\n'); };
    QTRY_VERIFY_WITH_TIMEOUT(lines().size() >= 2, 20000);
    QVERIFY2(lines().at(0).startsWith("brevano-relay: started in " + QFile::encodeName(folder) + ": "),
             lines().at(0).constData());
    out = systemctl(runtime, {QStringLiteral("show"), QStringLiteral("-p"), QStringLiteral("MainPID"),
                              QStringLiteral("--value"), QStringLiteral("brevano-relay")});
    relayPid = out.output.toLongLong();
    QVERIFY2(relayPid > 0, out.output.constData());

    // A run now, as the README tells: one message with one recipient, one line.
    out = systemctl(runtime, {QStringLiteral("kill"), QStringLiteral("-s"), QStringLiteral("USR1"),
                              QStringLiteral("brevano-relay")});
    QVERIFY2(out.code == 0, out.output.constData());
    QTRY_COMPARE_WITH_TIMEOUT(mail.messages().size(), std::size_t(1), 20000);
    QCOMPARE(mail.messages()[0].recipients, std::vector<std::string>{"TO:<600123456@sms.example.invalid>"});
    QTRY_VERIFY_WITH_TIMEOUT(lines().size() >= 3, 10000);
    QVERIFY2(lines().at(1).startsWith("brevano-relay: Last SMS at ") && lines().at(1).contains(ShownQuote),
             lines().at(1).constData());

    out = systemctl(runtime, {QStringLiteral("stop"), QStringLiteral("brevano-relay")});
    QVERIFY2(out.code == 0, out.output.constData());
    out = systemctl(runtime, {QStringLiteral("show"), QStringLiteral("-p"), QStringLiteral("ActiveState"),
                              QStringLiteral("-p"), QStringLiteral("Result"), QStringLiteral("brevano-relay")});
    QVERIFY2(out.output.contains("ActiveState=inactive") && out.output.contains("Result=success"),
             out.output.constData());
    QCOMPARE(lines().at(2), QByteArray("brevano-relay: stopped by SIGTERM"));
    QCOMPARE(mail.messages().size(), std::size_t(1));

    // The manager ends with the test and takes everything with it.
    manager.terminate();
    QVERIFY(manager.waitForFinished(30000));
    QCOMPARE(manager.exitCode(), 0);
    QVERIFY(::kill(static_cast<pid_t>(relayPid), 0) != 0 && errno == ESRCH);
}

QTEST_GUILESS_MAIN(TestUserService)
#include "tst_user_service.moc"
