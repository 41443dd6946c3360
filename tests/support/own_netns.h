#pragma once
// A test that needs a server on an address that is not loopback runs again in
// a network namespace of its own, where RemoteTestAddress sits on that
// namespace's lo and nothing leaves the machine.

#include <QByteArray>
#include <QCoreApplication>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QTemporaryFile>
#include <QtTest>

namespace brevano::test {
inline constexpr char RemoteTestAddress[] = "192.0.2.25";
// Routed out through lo to no one: a SYN sent there is dropped, and a connect
// waits for an answer that never comes. Its source is the remote test address:
// from lo's 127.0.0.1 the resolver would rank it below every other address.
inline constexpr char SilentTestAddress[] = "192.0.2.3";
}

// Outside the namespace: runs the current test function (and data row) again
// inside one (with a mount table of its own, see BREVANO_USE_HOSTS) and passes or fails as it does there, then returns; skips where
// no namespace may be made. Inside: puts the address on lo, routes the silent
// one, and goes on.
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
            child.start("unshare", {"-n", "-m", QCoreApplication::applicationFilePath(), function});      \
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
        QCOMPARE(QProcess::execute("ip", {"route", "add", QString(brevano::test::SilentTestAddress) + "/32", \
                                          "dev", "lo", "src", brevano::test::RemoteTestAddress}),         \
                 0);                                                                                      \
    } while (false)

// Inside the namespace: `lines` stand for /etc/hosts in this process, and the
// resolver ranks the silent address above all others (RFC 3484's precedence,
// as it ranks a broken IPv6 address above IPv4 by default; the rest is glibc's
// default table). Skips where no process starts.
#define BREVANO_USE_HOSTS(lines)                                                                          \
    do {                                                                                                  \
        QTemporaryFile hosts, gai;                                                                        \
        QVERIFY(hosts.open() && gai.open());                                                              \
        QVERIFY(hosts.write(lines) == qint64(QByteArray(lines).size()) && hosts.flush());                 \
        gai.write("precedence ::ffff:" + QByteArray(brevano::test::SilentTestAddress) + "/128 100\n"      \
                  "precedence ::1/128 50\nprecedence ::/0 40\nprecedence 2002::/16 30\n"                  \
                  "precedence ::/96 20\nprecedence ::ffff:0:0/96 10\n");                                  \
        QVERIFY(gai.flush());                                                                             \
        const int mounted = QProcess::execute("mount", {"--bind", hosts.fileName(), "/etc/hosts"});        \
        if (mounted == -2)                                                                                \
            QSKIP("mount does not start (under qemu-user no process does)");                              \
        QCOMPARE(mounted, 0);                                                                             \
        QCOMPARE(QProcess::execute("mount", {"--bind", gai.fileName(), "/etc/gai.conf"}), 0);             \
    } while (false)
