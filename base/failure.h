#pragma once
// The one base type of every failure the program reports: the user's text and
// what kind of failure it is. Callers decide on the kind, never on the text.
// Free of Qt, so that the settings reader and the protocol cores can throw it.

#include <stdexcept>
#include <string>

namespace brevano {

enum class FailureKind {
    Settings,         // data.dat missing, unreadable or holding a bad value
    PageDownload,     // the quotes page could not be fetched or read
    NameLookup,       // the server's name did not resolve
    Connect,          // refused, unreachable, reset while connecting or talking
    Timeout,          // a time limit ran out
    ConnectionClosed, // the peer closed the connection
    TlsCertificate,   // the certificate chain or the host name did not check out
    TlsHandshake,     // TLS failed for any other reason
    NoEncryption,     // TLS was required (port, an earlier offer) and is missing
    ServerRefusal,    // the server answered a command with a refusal
    Protocol,         // out of step, malformed, over a size limit
    Busy,             // a call made while another still runs on the same object
    BadRequest,       // a value the client will not send (address, name, message)
};

class Failure : public std::runtime_error {
public:
    Failure(FailureKind kind, std::string text) : std::runtime_error(text), m_kind(kind), m_text(std::move(text)) {}
    FailureKind kind() const { return m_kind; }
    // The whole text: what() stops at the first NUL, and a settings value
    // quoted in it may hold one.
    const std::string& text() const { return m_text; }

private:
    FailureKind m_kind;
    std::string m_text;
};

} // namespace brevano
