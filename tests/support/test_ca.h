#pragma once
// Throw-away TLS material for a test, made by make_test_ca.sh beside this file.

#include <QProcess>
#include <QString>
#include <QtTest>

namespace brevano::test {

// ca.pem, server.pem, wrongname.pem, untrusted.pem and their keys, in `dir`.
inline bool makeTestCa(const QString& dir)
{
    QProcess ca;
    ca.start(QStringLiteral("bash"), {QStringLiteral(BREVANO_TESTS_SOURCE_DIR "/support/make_test_ca.sh"), dir});
    return ca.waitForFinished(60000) && ca.exitStatus() == QProcess::NormalExit && ca.exitCode() == 0;
}

} // namespace brevano::test
