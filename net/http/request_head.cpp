/*
 * Builds the request head in one string, in wire order.
 */
#include "net/http/request_head.h"

namespace brevano::net {

std::string requestHead(std::string_view target, std::string_view host, int port, bool https)
{
    std::string out = "GET ";
    out += target.empty() ? std::string_view("/") : target;
    out += " HTTP/1.0\r\nHost: ";
    // A colon in the host means IPv6; brackets keep its colons apart from the port's, as in
    // [::1]:8080.
    const bool ipv6 = host.find(':') != std::string_view::npos;
    if (ipv6)
        out += '[';
    out += host;
    if (ipv6)
        out += ']';
    if (port != (https ? 443 : 80)) {
        out += ':';
        out += std::to_string(port);
    }
    out += "\r\n\r\n";
    return out;
}

} // namespace brevano::net
