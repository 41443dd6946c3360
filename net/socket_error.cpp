#include "net/socket_error.h"

#include "net/ascii.h"

#include <cerrno>
#include <cstring>
#include <netdb.h>

namespace brevano::net {

namespace {

std::string numbered(int number, const char* description)
{
    return "Socket Error # " + std::to_string(number) + "\n" + description + ".";
}

bool containsIgnoreCase(std::string_view text, std::string_view word)
{
    for (std::size_t i = 0; i + word.size() <= text.size(); ++i) {
        if (equalsIgnoreCase(text.substr(i, word.size()), word))
            return true;
    }
    return false;
}

} // namespace

std::string socketErrorMessage(int errnoValue)
{
    return numbered(errnoValue, std::strerror(errnoValue));
}

std::string lookupErrorMessage(int resolverCode)
{
    return numbered(resolverCode, gai_strerror(resolverCode));
}

int resolverCodeFor(std::string_view description)
{
    for (int code : {EAI_AGAIN, EAI_FAIL, EAI_MEMORY, EAI_SERVICE, EAI_SYSTEM, EAI_FAMILY,
#ifdef EAI_NODATA
                     EAI_NODATA,
#endif
#ifdef EAI_ADDRFAMILY
                     EAI_ADDRFAMILY,
#endif
                     EAI_BADFLAGS}) {
        if (description == gai_strerror(code))
            return code;
    }
    return EAI_NONAME;
}

int networkErrno(std::string_view detail)
{
    if (containsIgnoreCase(detail, "timed out"))
        return ETIMEDOUT;
    if (containsIgnoreCase(detail, "network unreachable"))
        return ENETUNREACH;
    if (containsIgnoreCase(detail, "host unreachable"))
        return EHOSTUNREACH;
    if (containsIgnoreCase(detail, "reset"))
        return ECONNRESET;
    return EIO;
}

std::string numberedText(const SocketFailure& failure)
{
    switch (failure.kind) {
    case FailureKind::ConnectionClosed:
        return "Connection Closed Gracefully.";
    case FailureKind::NameLookup:
        return lookupErrorMessage(failure.code);
    default:
        return socketErrorMessage(failure.code != 0 ? failure.code : EIO);
    }
}

} // namespace brevano::net
