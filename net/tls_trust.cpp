/*
 * Sorts a handshake's certificate complaints by fault and turns them into flags for advice and one
 * sentence for the user. Both results start from the same filter, so they agree on which faults
 * are present. Whether the system store is empty matters only once a complaint says the chain is
 * untrusted.
 */
#include "net/tls_trust.h"

#include <algorithm>

namespace brevano::net {
namespace {

// "a", "a and b", "a, b and c".
std::string listed(const std::vector<std::string>& names)
{
    std::string out;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0)
            out += i + 1 == names.size() ? " and " : ", ";
        out += names[i];
    }
    return out;
}

// Gives the texts of one fault, each once and in order of first appearance, so a complaint
// repeated along the chain is not repeated to the user.
std::vector<std::string> textsOf(const CertificateFindings& findings, CertificateFault fault)
{
    std::vector<std::string> texts;
    for (const auto& c : findings.complaints) {
        if (c.fault == fault && std::find(texts.begin(), texts.end(), c.text) == texts.end())
            texts.push_back(c.text);
    }
    return texts;
}

std::string joined(const std::vector<std::string>& texts)
{
    std::string out;
    for (const auto& t : texts)
        out += (out.empty() ? "" : "; ") + t;
    return out;
}

} // namespace

CertificateCauses causesOf(const CertificateFindings& findings)
{
    CertificateCauses causes;
    const bool untrusted = !textsOf(findings, CertificateFault::Untrusted).empty();
    // At most one of these two flags is set, and neither without an untrusted complaint, even when
    // the store is empty.
    causes.emptyStore = untrusted && findings.noTrustedAuthorities;
    causes.unknownAuthority = untrusted && !findings.noTrustedAuthorities;
    causes.nameMismatch = !textsOf(findings, CertificateFault::NameMismatch).empty();
    return causes;
}

std::string certificateFailureText(const CertificateFindings& findings)
{
    std::vector<std::string> parts;
    const auto untrusted = textsOf(findings, CertificateFault::Untrusted);
    if (!untrusted.empty()) {
        // With nothing installed to check against, every chain fails alike,
        // and the server is not to blame.
        if (findings.noTrustedAuthorities)
            parts.push_back("this system has no trusted certificates at all to check the server's certificate "
                            "against; install the package ca-certificates");
        else
            parts.push_back("the server's certificate leads to no certificate authority this system trusts ("
                            + joined(untrusted) + ")");
    }
    // The library's own words for a mismatch are dropped; the sentence names both sides instead,
    // as in "made out for a and b, not for c".
    if (!textsOf(findings, CertificateFault::NameMismatch).empty()) {
        const std::string names = findings.certificateNames.empty() ? std::string("no name at all")
                                                                    : listed(findings.certificateNames);
        parts.push_back("the server's certificate is made out for " + names + ", not for " + findings.serverName);
    }
    for (const auto& text : textsOf(findings, CertificateFault::Other))
        parts.push_back(text);
    // Parts keep a fixed order: trust, name, then the rest. Two other complaints "x" and "y" give
    // "x; y.".
    std::string out = joined(parts);
    // The empty check must come first, since back() needs a character; a text that already ends in
    // a full stop gets no second one.
    if (!out.empty() && out.back() != '.')
        out += '.';
    return out;
}

} // namespace brevano::net
