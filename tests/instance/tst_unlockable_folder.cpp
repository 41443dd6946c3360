// Both programs started where the folder cannot be locked: a lock kept
// anywhere else would not keep out a start with another runtime folder, so
// they refuse to run, with one line that names the folder from the root,
// before doing anything. The window's standard error is a terminal here, so
// it shows no box and ends at once.

#include "tests/support/terminal.h"

#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

class TestUnlockableFolder : public QObject {
    Q_OBJECT
private slots:
    void refusedWhereTheFolderCannotBeLocked_data();
    void refusedWhereTheFolderCannotBeLocked();
};

void TestUnlockableFolder::refusedWhereTheFolderCannotBeLocked_data()
{
    QTest::addColumn<QByteArray>("program");
    QTest::addColumn<bool>("onTerminal");
    QTest::addColumn<QString>("said"); // %1: the folder
    QTest::newRow("window") << QByteArray("BREVANO_EXE") << true
                            << QStringLiteral("brevano: cannot lock the folder %1: No locks available; "
                                              "without the lock a second start here could mail every quote twice.\n");
    QTest::newRow("relay") << QByteArray("BREVANO_RELAY_EXE") << false
                           << QStringLiteral("brevano-relay: cannot lock the folder %1: No locks available; "
                                             "without the lock a second start here could mail every quote twice\n");
}

void TestUnlockableFolder::refusedWhereTheFolderCannotBeLocked()
{
    QFETCH(QByteArray, program);
    QFETCH(bool, onTerminal);
    QFETCH(QString, said);
    QTemporaryDir dir;
    brevano::test::Terminal terminal;
    QVERIFY(terminal.isValid());
    QProcess run;
    run.setWorkingDirectory(dir.path());
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("LD_PRELOAD"), qEnvironmentVariable("BREVANO_NO_FLOCK"));
    // Under AddressSanitizer the preload comes before its runtime, which is harmless here.
    const QString asan = env.value(QStringLiteral("ASAN_OPTIONS"));
    env.insert(QStringLiteral("ASAN_OPTIONS"),
               (asan.isEmpty() ? QString() : asan + QLatin1Char(':')) + QStringLiteral("verify_asan_link_order=0"));
    run.setProcessEnvironment(env);
    if (onTerminal)
        terminal.attachStandardError(run);
    run.start(qEnvironmentVariable(program.constData()), {});
    QVERIFY(run.waitForFinished(20000));
    QCOMPARE(run.exitStatus(), QProcess::NormalExit);
    QCOMPARE(run.exitCode(), 1);
    const QString err = QString::fromLocal8Bit(onTerminal ? terminal.text() : run.readAllStandardError());
    QVERIFY2(err.endsWith(said.arg(QFileInfo(dir.path()).canonicalFilePath())) && err.count(QLatin1Char('\n')) == 1,
             qPrintable(err));
}

QTEST_GUILESS_MAIN(TestUnlockableFolder)
#include "tst_unlockable_folder.moc"
