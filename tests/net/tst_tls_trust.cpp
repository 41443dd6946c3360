// A server certificate that did not check out, in the user's words: no trusted
// certificates installed at all, a chain to no trusted authority, or another
// name than the one the user gave. The wording from given findings, then the
// findings from Qt's errors on the test CA's certificates.

#include "net/tls_trust.h"
#include "net/tls_trust_qt.h"
#include "tests/support/test_ca.h"

#include <QSslSocket>
#include <QTemporaryDir>
#include <QtTest>

using namespace brevano::net;

namespace {

// Tests in two stages how certificate errors become a sentence for the user. The wording half
// fills a CertificateFindings by hand and compares what certificateFailureText makes of it, so it
// needs no certificate. The findings half builds Qt errors on certificates from the test CA, hands
// them with an unconnected socket to certificateFindings and checks each field of the result. The
// CA is made once, before either half runs, and both halves use smtp.example.com as the name the
// user gave.
const char IssuerMissing[] = "The issuer certificate of a locally looked up certificate could not be found";
const char NoneVerified[] = "No certificates could be verified";
const char NameText[] = "The host name did not match any of the valid hosts for this certificate";

// "U:", "N:" or "O:" before the TLS library's text.
std::vector<CertificateComplaint> complaintsOf(const QStringList& coded)
{
    // The order of the input is kept and duplicates stay in, since the wording rows rely on both.
    // An entry that starts with neither "U:" nor "N:" counts as Other, and two characters are cut
    // off it all the same, so each entry needs a prefix: "O:The certificate has expired" becomes
    // Other with "The certificate has expired".
    std::vector<CertificateComplaint> out;
    for (const QString& c : coded) {
        const CertificateFault fault = c.startsWith("U:")   ? CertificateFault::Untrusted
                                       : c.startsWith("N:") ? CertificateFault::NameMismatch
                                                            : CertificateFault::Other;
        out.push_back({fault, c.mid(2).toStdString()});
    }
    return out;
}

std::vector<std::string> stdStrings(const QStringList& list)
{
    std::vector<std::string> out;
    for (const QString& s : list)
        out.push_back(s.toStdString());
    return out;
}

} // namespace

class TestTlsTrust : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void wording_data();
    void wording();
    void findings_data();
    void findings();

private:
    // Filled by initTestCase and from then on only asked for the paths of its files.
    brevano::test::TestCa m_ca;
};

void TestTlsTrust::initTestCase()
{
    // make() hands back an error text, empty on success. Qt Test runs this function first and
    // skips the test functions when it fails, so findings() never looks for files that were not
    // made.
    const QString error = m_ca.make();
    QVERIFY2(error.isEmpty(), qPrintable(error));
}

void TestTlsTrust::wording_data()
{
    QTest::addColumn<QStringList>("complaints");
    QTest::addColumn<bool>("storeEmpty");
    QTest::addColumn<QStringList>("names");
    QTest::addColumn<QString>("expected");

    // Two complaints with the same fault, as an unknown issuer yields them. The first two rows
    // share this list and differ only in storeEmpty, which alone decides between the advice to
    // install a package and the library's two texts in brackets.
    const QStringList unknownIssuer{QString("U:") + IssuerMissing, QString("U:") + NoneVerified};
    QTest::newRow("nothing installed to check against")
        << unknownIssuer << true << QStringList{"smtp.example.org"}
        << "this system has no trusted certificates at all to check the server's certificate against; install "
           "the package ca-certificates.";
    QTest::newRow("a chain to no trusted authority")
        << unknownIssuer << false << QStringList{"smtp.example.org"}
        << QString("the server's certificate leads to no certificate authority this system trusts (%1; %2).")
               .arg(IssuerMissing, NoneVerified);
    QTest::newRow("another name")
        << QStringList{QString("N:") + NameText} << false << QStringList{"smtp.example.org", "mail.example.org"}
        << "the server's certificate is made out for smtp.example.org and mail.example.org, not for "
           "smtp.example.com.";
    // With an empty store the name still counts: it is wrong whatever is installed.
    QTest::newRow("another name, empty store")
        << QStringList{QString("N:") + NameText} << true << QStringList{"a.example", "b.example", "c.example"}
        << "the server's certificate is made out for a.example, b.example and c.example, not for "
           "smtp.example.com.";
    // An empty list of names must still give a whole sentence, with "no name at all" where the
    // names would stand.
    QTest::newRow("a name-less certificate") << QStringList{QString("N:") + NameText} << false << QStringList{}
                                             << "the server's certificate is made out for no name at all, not for "
                                                "smtp.example.com.";
    // The first and third complaints are equal and their text may appear only once. The two
    // different faults are joined by a semicolon, with a single full stop at the very end.
    QTest::newRow("self-signed, other name, said once each")
        << QStringList{"U:The certificate is self-signed, and untrusted", QString("N:") + NameText,
                       "U:The certificate is self-signed, and untrusted"}
        << false << QStringList{"localhost"}
        << "the server's certificate leads to no certificate authority this system trusts (The certificate is "
           "self-signed, and untrusted); the server's certificate is made out for localhost, not for "
           "smtp.example.com.";
    // The store is empty here too, yet the text must not blame that: only an untrusted chain
    // brings up the missing certificates.
    QTest::newRow("expired, in the library's words")
        << QStringList{"O:The certificate has expired"} << true << QStringList{"smtp.example.org"}
        << "The certificate has expired.";
    // Without complaints the text is empty, even though storeEmpty is set.
    QTest::newRow("no complaint") << QStringList{} << true << QStringList{} << QString();
}

void TestTlsTrust::wording()
{
    QFETCH(QStringList, complaints);
    QFETCH(bool, storeEmpty);
    QFETCH(QStringList, names);
    QFETCH(QString, expected);
    CertificateFindings findings;
    findings.complaints = complaintsOf(complaints);
    findings.noTrustedAuthorities = storeEmpty;
    findings.serverName = "smtp.example.com";
    findings.certificateNames = stdStrings(names);
    QCOMPARE(QString::fromStdString(certificateFailureText(findings)), expected);
}

void TestTlsTrust::findings_data()
{
    QTest::addColumn<QString>("certificate");
    QTest::addColumn<QList<QSslError::SslError>>("errors");
    QTest::addColumn<QStringList>("names");
    QTest::addColumn<QList<int>>("faults"); // CertificateFault, in the errors' order

    // The faults column holds plain ints, so the enum values are converted here and again where
    // they are compared.
    const int untrusted = int(CertificateFault::Untrusted);
    QTest::newRow("another name: the alternative names")
        << "wrongname" << QList<QSslError::SslError>{QSslError::HostNameMismatch} << QStringList{"wrong.invalid"}
        << QList<int>{int(CertificateFault::NameMismatch)};
    QTest::newRow("addresses among the names")
        << "server" << QList<QSslError::SslError>{QSslError::HostNameMismatch}
        << QStringList{"localhost", "127.0.0.1", "::1"} << QList<int>{int(CertificateFault::NameMismatch)};
    // Two errors must give two complaints, even with the same fault; findings are not merged at
    // this stage.
    QTest::newRow("unknown issuer")
        << "server"
        << QList<QSslError::SslError>{QSslError::UnableToGetLocalIssuerCertificate,
                                      QSslError::UnableToVerifyFirstCertificate}
        << QStringList{"localhost", "127.0.0.1", "::1"} << QList<int>{untrusted, untrusted};
    QTest::newRow("self-signed") << "untrusted" << QList<QSslError::SslError>{QSslError::SelfSignedCertificate}
                                 << QStringList{"localhost", "127.0.0.1", "::1"} << QList<int>{untrusted};
    // The error is simply attached to the ordinary server certificate, whose dates play no part.
    // The names are expected for this fault as well, not just for a mismatch.
    QTest::newRow("expired") << "server" << QList<QSslError::SslError>{QSslError::CertificateExpired}
                             << QStringList{"localhost", "127.0.0.1", "::1"}
                             << QList<int>{int(CertificateFault::Other)};
    // The test CA has no alternative names: its common name stands in.
    QTest::newRow("common name only") << "ca" << QList<QSslError::SslError>{QSslError::HostNameMismatch}
                                      << QStringList{"Brevano Test CA"}
                                      << QList<int>{int(CertificateFault::NameMismatch)};
}

void TestTlsTrust::findings()
{
    QFETCH(QString, certificate);
    QFETCH(QList<QSslError::SslError>, errors);
    QFETCH(QStringList, names);
    QFETCH(QList<int>, faults);

    const auto certs = QSslCertificate::fromPath(m_ca.file(certificate + ".pem"));
    // Guards the calls to first() below: fromPath returns an empty list when the file is missing
    // or unreadable.
    QCOMPARE(certs.size(), 1);
    QList<QSslError> sslErrors;
    for (auto e : errors)
        sslErrors.append(QSslError(e, certs.first()));
    // This socket never connects. It only carries the two things a real one would have at this
    // point, the name to verify against and the configuration with its authorities.
    QSslSocket socket;
    socket.setPeerVerifyName("smtp.example.com");
    // defaultConfiguration() returns a copy, so the CA added to it counts for this socket only and
    // not for later rows.
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    config.addCaCertificates(m_ca.file("ca.pem"));
    socket.setSslConfiguration(config);

    const CertificateFindings found = certificateFindings(sslErrors, socket);
    QCOMPARE(found.serverName, std::string("smtp.example.com"));
    QCOMPARE(found.certificateNames, stdStrings(names));
    QVERIFY(!found.noTrustedAuthorities); // the test CA is there
    // The sizes must agree before the loop, which uses one index for complaints, faults and
    // errors. QCOMPARE returns from the function on a mismatch, so the loop cannot run past the
    // end.
    QCOMPARE(found.complaints.size(), std::size_t(faults.size()));
    for (qsizetype i = 0; i < faults.size(); ++i) {
        QCOMPARE(int(found.complaints[i].fault), faults[i]);
        // The complaint must carry Qt's own text for the error at the same position, unchanged.
        QCOMPARE(found.complaints[i].text, sslErrors[i].errorString().toStdString());
    }
}

QTEST_GUILESS_MAIN(TestTlsTrust)
#include "tst_tls_trust.moc"
