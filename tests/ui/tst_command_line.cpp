// The installed program started from a terminal: --version and --help need no
// display, and a start without one, or with one that cannot be opened, ends
// with one line and exit code 1, not with Qt's lines and its abort. Runs build/brevano with a clean environment, whatever the
// desktop around the test has set.

#include <QProcess>
#include <QtTest>

class TestCommandLine : public QObject {
    Q_OBJECT
private slots:
    void withoutWindow_data();
    void withoutWindow();
};

void TestCommandLine::withoutWindow_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("display"); // DISPLAY, or empty for none
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("out"); // what stdout starts with
    QTest::addColumn<QString>("err"); // the last line of stderr, or empty for none

    const QString noDisplay = "brevano needs a graphical desktop and found no display to open its window on; "
                              "brevano-check checks data.dat and the servers without one.";
    QTest::newRow("no display") << QStringList{} << QString() << 1 << QString() << noDisplay;
    QTest::newRow("other arguments, no display") << QStringList{"data.dat"} << QString() << 1 << QString() << noDisplay;
    // No X server answers there: Qt gives up, and the program says why in the same words.
    QTest::newRow("a display that cannot be opened") << QStringList{} << ":9873" << 1 << QString() << noDisplay;
    QTest::newRow("--version") << QStringList{"--version"} << QString() << 0
                               << "brevano " BREVANO_VERSION "\nquotes page: http://" << QString();
    QTest::newRow("--version with a display that cannot be opened")
        << QStringList{"--version"} << ":9873" << 0 << "brevano " BREVANO_VERSION "\n" << QString();
    QTest::newRow("--help") << QStringList{"--help"} << QString() << 0 << "Usage: brevano [--version | --help]\n"
                            << QString();
}

void TestCommandLine::withoutWindow()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, display);
    QFETCH(int, exitCode);
    QFETCH(QString, out);
    QFETCH(QString, err);

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
        env.remove(QString::fromLatin1(name));
    if (!display.isEmpty())
        env.insert("DISPLAY", display);
    QProcess program;
    program.setProcessEnvironment(env);
    program.setWorkingDirectory(QDir::tempPath()); // no data.dat there, should a window open after all
    program.start(qEnvironmentVariable("BREVANO_EXE"), arguments);
    QVERIFY(program.waitForStarted());
    if (!program.waitForFinished(20000)) {
        program.kill();
        program.waitForFinished();
        QFAIL("the program did not end by itself");
    }
    QCOMPARE(program.exitStatus(), QProcess::NormalExit); // no abort
    QCOMPARE(program.exitCode(), exitCode);
    const QString stdOut = QString::fromUtf8(program.readAllStandardOutput());
    const QStringList errLines = QString::fromUtf8(program.readAllStandardError()).split('\n', Qt::SkipEmptyParts);
    if (out.isEmpty())
        QCOMPARE(stdOut, QString());
    else
        QVERIFY2(stdOut.startsWith(out), qPrintable(stdOut));
    if (err.isEmpty()) {
        QCOMPARE(errLines, QStringList());
    } else {
        // The program's line alone: nothing of what Qt said on the way before it.
        QCOMPARE(errLines, QStringList{err});
    }
}

QTEST_GUILESS_MAIN(TestCommandLine)
#include "tst_command_line.moc"
