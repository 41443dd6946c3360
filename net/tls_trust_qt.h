#pragma once
// What Qt's certificate errors of one handshake tell, for certificateFailureText.

#include "net/tls_trust.h"

#include <QList>
#include <QSslError>

class QSslSocket;

namespace brevano::net {

CertificateFindings certificateFindings(const QList<QSslError>& errors, const QSslSocket& socket);

} // namespace brevano::net
