#pragma once
// Throw-away TLS material for a test, made by make_test_ca.sh beside this file.

#include <QFileInfo>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

namespace brevano::test {

// ca.pem, server.pem, wrongname.pem, untrusted.pem and their keys, in `dir`.
inline bool makeTestCa(const QString& dir)
{
    QProcess ca;
    ca.start(QStringLiteral("bash"), {QStringLiteral(BREVANO_TESTS_SOURCE_DIR "/support/make_test_ca.sh"), dir});
    return ca.waitForFinished(60000) && ca.exitStatus() == QProcess::NormalExit && ca.exitCode() == 0;
}

// The same material in a folder of the test's own; or, when BREVANO_TEST_CA_DIR
// names a folder, as made there beforehand: under qemu-user 7.2 a test cannot
// start the script (the emulator refuses the clone() that QProcess uses).
class TestCa {
public:
    // Empty when the material is in place; else what went wrong.
    QString make()
    {
        const QString ready = qEnvironmentVariable("BREVANO_TEST_CA_DIR");
        if (!ready.isEmpty()) {
            m_dir = ready;
            return missing(QStringLiteral("BREVANO_TEST_CA_DIR=") + ready);
        }
        if (!m_scratch.isValid())
            return QStringLiteral("no temporary folder: ") + m_scratch.errorString();
        m_dir = m_scratch.path();
        if (!makeTestCa(m_dir))
            return QStringLiteral("make_test_ca.sh did not start or failed");
        return missing(QStringLiteral("make_test_ca.sh"));
    }

    QString dir() const { return m_dir; }
    QString file(const QString& name) const { return m_dir + QLatin1Char('/') + name; }

private:
    QString missing(const QString& source) const
    {
        for (const char* name : {"ca", "server", "wrongname", "untrusted"}) {
            for (const char* ext : {".pem", ".key"}) {
                const QString path = file(QLatin1String(name) + QLatin1String(ext));
                if (!QFileInfo::exists(path))
                    return source + QStringLiteral(": no ") + path;
            }
        }
        return {};
    }

    QTemporaryDir m_scratch;
    QString m_dir;
};

} // namespace brevano::test
