#pragma once
// What a failure below the protocols was, said once for both clients: its
// kind, the system's code and Qt's words (the transport fills it in), and the
// numbered texts the SMTP client shows. Free of Qt.

#include "base/failure.h"
#include "net/tls_trust.h"

#include <string>
#include <vector>

namespace brevano::net {

struct SocketFailure {
    FailureKind kind = FailureKind::Connect;
    // errno, or for NameLookup the resolver's EAI_* code (negative on glibc);
    // 0 for the TLS kinds and ConnectionClosed.
    int code = 0;
    // Qt's or the system's description, for the record; texts are made from
    // the kind and the code.
    std::string detail;
    // For TlsCertificate: why the certificate or the host name was refused.
    std::vector<std::string> tlsReasons;
    // The caller's own time limit ran out (kind Timeout), not the system's.
    bool deadlinePassed = false;
    // For TlsCertificate: what the reasons come down to.
    CertificateCauses certificate = {};
};

// Thrown by the transport; each client says it in its own words.
class TransportError : public Failure {
public:
    explicit TransportError(SocketFailure failure)
        : Failure(failure.kind, failure.detail), m_failure(std::move(failure))
    {
    }
    const SocketFailure& failure() const { return m_failure; }

private:
    SocketFailure m_failure;
};

// The caller's deadline passed: Timeout with ETIMEDOUT.
TransportError deadlinePassed();
// A system call failed with `code` (an errno).
TransportError systemFailure(FailureKind kind, int code);

// "Socket Error # <errno>" and, on the next line, the system's description
// with a full stop: "Socket Error # 111\nConnection refused.".
std::string socketErrorMessage(int errnoValue);

// The same for a resolver code (EAI_*, negative on glibc) and its description:
// "Socket Error # -2\nName or service not known.".
std::string lookupErrorMessage(int resolverCode);

// "Connection Closed Gracefully." for a closed connection, the resolver's
// numbered text for a failed lookup, the numbered errno text for the rest.
// The TLS kinds have no number; callers say those in their own words.
std::string numberedText(const SocketFailure& failure);

} // namespace brevano::net
