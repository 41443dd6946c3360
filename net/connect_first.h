#pragma once
// From a name to one connected socket, for the transport: the name lookup,
// then a connect to each of its addresses in the resolver's order, each
// started a short delay after the one before unless that one has failed
// already (RFC 8305, "Happy Eyeballs"). An address that never answers (an
// IPv6 route that is broken, sorted first) then holds the others back by
// that delay only, not until the deadline.
//
// The connects are our own, not Qt's, so that the system's errno of each is
// known where Qt folds several into one NetworkError. Failures are
// TransportErrors, as the transport's.

#include "net/socket_error.h"

#include <QString>
#include <qcoro/qcorotask.h>

#include <chrono>
#include <cstdint>
#include <sys/socket.h>
#include <vector>

namespace brevano::net {

struct SocketAddress {
    sockaddr_storage address{};
    socklen_t size = 0;
};

// RFC 8305 section 8: the recommended Connection Attempt Delay.
inline constexpr std::chrono::milliseconds ConnectionAttemptDelay{250};

// The addresses of `host` with `port`, in the resolver's order, by
// `deadline`; an address given as such needs no lookup. Fails with
// NameLookup (the resolver's code) or, past the deadline, Timeout.
QCoro::Task<std::vector<SocketAddress>> lookUp(QString host, std::uint16_t port,
                                               std::chrono::steady_clock::time_point deadline);

// A connected non-blocking descriptor, the caller's to close, from the first
// attempt that connects; every other attempt is closed before this returns.
// When every address failed: the first address's failure (EHOSTUNREACH for
// none). When the deadline passes first: Timeout, deadlinePassed set.
QCoro::Task<int> connectFirst(std::vector<SocketAddress> addresses, std::chrono::steady_clock::time_point deadline);

} // namespace brevano::net
