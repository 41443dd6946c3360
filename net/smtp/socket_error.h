#pragma once
// The user's text for a failure below the SMTP dialogue: the socket, the name
// lookup, the TLS handshake. Kept apart from the protocol, and free of Qt: the
// client says what kind of failure it saw, with the system's code where there
// is one, and this says it in words.

#include <string>
#include <string_view>

namespace brevano::net {

enum class SocketFault {
    ClosedByPeer,        // "Connection Closed Gracefully."
    Refused,             // ECONNREFUSED
    TimedOut,            // ETIMEDOUT
    Network,             // several errnos that Qt reports as one; its text tells them apart
    Access,              // EACCES
    Resource,            // ENOBUFS
    AddressInUse,        // EADDRINUSE
    AddressNotAvailable, // EADDRNOTAVAIL
    Unsupported,         // EAFNOSUPPORT
    TlsHandshake,        // the detail says why
    Other,               // EIO
};

// "Socket Error # <errno>" and, on the next line, the system's description
// with a full stop: "Socket Error # 111\nConnection refused.".
std::string socketErrorMessage(int errnoValue);

// The same for a resolver code (EAI_*, negative on glibc) and its description:
// "Socket Error # -2\nName or service not known.".
std::string lookupErrorMessage(int resolverCode);

// The resolver's code for one of its own descriptions (as gai_strerror gives
// it in this process's locale); EAI_NONAME for any other text.
int resolverCodeFor(std::string_view description);

// The errno that stands for a fault; for Network, `detail` (Qt's English text)
// picks it, and EIO stands for anything unrecognised.
int faultErrno(SocketFault fault, std::string_view detail);

// The whole message for a fault. `detail` is used by Network (see above) and
// TlsHandshake (the reasons the handshake failed).
std::string socketFaultMessage(SocketFault fault, std::string_view detail);

} // namespace brevano::net
