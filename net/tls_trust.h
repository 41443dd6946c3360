#pragma once
// The user's words for a server certificate that did not check out: whether
// the system trusts no certificate authority at all (nothing is installed to
// check against), the chain leads to none it trusts, or the certificate was
// made out for other names than the one the user gave. Free of Qt: the
// transport says what the TLS library found, and this says it in words.

#include <string>
#include <vector>

namespace brevano::net {

enum class CertificateFault {
    Untrusted,    // the chain ends at no certificate authority the system trusts
    NameMismatch, // the certificate is not made out for the server's name
    Other,        // expired, revoked, malformed...: the TLS library's words
};

struct CertificateComplaint {
    CertificateFault fault;
    std::string text; // the TLS library's own description
};

struct CertificateFindings {
    std::vector<CertificateComplaint> complaints;
    bool noTrustedAuthorities = false;         // the system store is empty
    std::string serverName;                    // as the user gave it (line 13, the quotes host)
    std::vector<std::string> certificateNames; // what the server's certificate is made out for
};

// What the complaints come down to, for advice on what to do about them.
struct CertificateCauses {
    bool emptyStore = false;       // the system trusts no certificate authority at all
    bool unknownAuthority = false; // the chain leads to none of those it trusts
    bool nameMismatch = false;     // made out for other names than the one given
};
CertificateCauses causesOf(const CertificateFindings& findings);

// One sentence, ending in a full stop; empty when there is no complaint.
std::string certificateFailureText(const CertificateFindings& findings);

} // namespace brevano::net
