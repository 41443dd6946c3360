#include "net/tls_trust_qt.h"

#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslSocket>

namespace brevano::net {
namespace {

CertificateFault faultOf(QSslError::SslError error)
{
    switch (error) {
    case QSslError::UnableToGetIssuerCertificate:
    case QSslError::UnableToGetLocalIssuerCertificate:
    case QSslError::UnableToVerifyFirstCertificate:
    case QSslError::SelfSignedCertificate:
    case QSslError::SelfSignedCertificateInChain:
    case QSslError::CertificateUntrusted:
    case QSslError::CertificateRejected:
    case QSslError::InvalidCaCertificate:
        return CertificateFault::Untrusted;
    case QSslError::HostNameMismatch:
        return CertificateFault::NameMismatch;
    default:
        return CertificateFault::Other;
    }
}

// The names a client checks: the subject's alternative names where there are
// any, else its common name.
std::vector<std::string> namesOf(const QSslCertificate& certificate)
{
    std::vector<std::string> names;
    const auto alternatives = certificate.subjectAlternativeNames();
    for (auto kind : {QSsl::DnsEntry, QSsl::IpAddressEntry}) {
        // A QMultiMap gives the values of one key last inserted first; the
        // certificate's own order reads better.
        const QStringList values = alternatives.values(kind);
        for (auto it = values.crbegin(); it != values.crend(); ++it)
            names.push_back(it->toStdString());
    }
    if (names.empty()) {
        for (const QString& name : certificate.subjectInfo(QSslCertificate::CommonName))
            names.push_back(name.toStdString());
    }
    return names;
}

} // namespace

CertificateFindings certificateFindings(const QList<QSslError>& errors, const QSslSocket& socket)
{
    CertificateFindings findings;
    QSslCertificate leaf = socket.peerCertificate();
    for (const QSslError& e : errors) {
        findings.complaints.push_back({faultOf(e.error()), e.errorString().toStdString()});
        if (leaf.isNull())
            leaf = e.certificate();
    }
    findings.certificateNames = namesOf(leaf);
    findings.serverName = (socket.peerVerifyName().isEmpty() ? socket.peerName() : socket.peerVerifyName()).toStdString();
    // Asked only now, since reading the system's store takes time.
    findings.noTrustedAuthorities = socket.sslConfiguration().caCertificates().isEmpty()
                                    && QSslConfiguration::systemCaCertificates().isEmpty();
    return findings;
}

} // namespace brevano::net
