#pragma once
// A test that needs a server on an address that is not loopback runs again in
// a network namespace of its own, where RemoteTestAddress sits on that
// namespace's lo and nothing leaves the machine.

#include <QByteArray>
#include <QCoreApplication>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QtTest>

namespace brevano::test {
inline constexpr char RemoteTestAddress[] = "192.0.2.25";
}

// Outside the namespace: runs the current test function (and data row) again
// inside one and passes or fails as it does there, then returns; skips where
// no namespace may be made. Inside: puts the address on lo and goes on.
// BREVANO_TEST_IN_NETNS=ready: the caller ran the whole suite in such a
// namespace with the address already up (tools/arm64_test.sh, as a program
// under qemu-user starts no process).
#define BREVANO_RUN_IN_OWN_NETNS()                                                                        \
    do {                                                                                                  \
        const QString netns = qEnvironmentVariable("BREVANO_TEST_IN_NETNS");                              \
        if (netns == QLatin1String("ready"))                                                              \
            break;                                                                                        \
        if (netns.isEmpty()) {                                                                            \
            const int unshared = QProcess::execute("unshare", {"-n", "true"});                            \
            if (unshared == -2)                                                                           \
                QSKIP("unshare does not start (under qemu-user no process does)");                        \
            if (unshared != 0)                                                                            \
                QSKIP("no network namespace here (unshare -n needs root)");                               \
            QString function = QTest::currentTestFunction();                                              \
            if (QTest::currentDataTag())                                                                  \
                function += QLatin1Char(':') + QString::fromUtf8(QTest::currentDataTag());                \
            QProcess child;                                                                               \
            QProcessEnvironment env = QProcessEnvironment::systemEnvironment();                           \
            env.insert("BREVANO_TEST_IN_NETNS", "1");                                                     \
            child.setProcessEnvironment(env);                                                             \
            child.setProcessChannelMode(QProcess::MergedChannels);                                        \
            child.start("unshare", {"-n", QCoreApplication::applicationFilePath(), function});            \
            QVERIFY(child.waitForFinished(120000));                                                       \
            const QByteArray output = child.readAll();                                                    \
            QVERIFY2(child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0, output.constData()); \
            QVERIFY2(output.contains(QByteArray("::") + QTest::currentTestFunction() + "(")                \
                         && output.contains("PASS   : "),                                                 \
                     output.constData());                                                                 \
            return;                                                                                       \
        }                                                                                                 \
        QCOMPARE(QProcess::execute("ip", {"addr", "add", QString(brevano::test::RemoteTestAddress) + "/32", \
                                          "dev", "lo"}),                                                  \
                 0);                                                                                      \
        QCOMPARE(QProcess::execute("ip", {"link", "set", "lo", "up"}), 0);                                \
    } while (false)
