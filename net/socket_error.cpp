/*
 * Builds the errors the transport throws and the numbered texts for them; a text comes from the
 * kind and the code, while detail is left out.
 */
#include "net/socket_error.h"

#include <cerrno>
#include <cstring>
#include <netdb.h>

namespace brevano::net {

namespace {

std::string numbered(int number, const char* description)
{
    return "Socket Error # " + std::to_string(number) + "\n" + description + ".";
}

} // namespace

TransportError deadlinePassed()
{
    return TransportError({FailureKind::Timeout, ETIMEDOUT, std::strerror(ETIMEDOUT), {}, true});
}

TransportError systemFailure(FailureKind kind, int code)
{
    return TransportError({kind, code, std::strerror(code), {}, false});
}

std::string socketErrorMessage(int errnoValue)
{
    return numbered(errnoValue, std::strerror(errnoValue));
}

std::string lookupErrorMessage(int resolverCode)
{
    return numbered(resolverCode, gai_strerror(resolverCode));
}

std::string numberedText(const SocketFailure& failure)
{
    switch (failure.kind) {
    case FailureKind::ConnectionClosed:
        return "Connection Closed Gracefully.";
    case FailureKind::NameLookup:
        return lookupErrorMessage(failure.code);
    default:
        // Number 0 would read as a success, so a failure without a code is shown as EIO. The TLS
        // kinds carry 0 and would come out the same way.
        return socketErrorMessage(failure.code != 0 ? failure.code : EIO);
    }
}

} // namespace brevano::net
