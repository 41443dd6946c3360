#pragma once
// The bytes of the one request the page client sends: "GET <target> HTTP/1.0",
// a Host line, the empty line. No user agent, no other field, no body.

#include <string>
#include <string_view>

namespace brevano::net {

// `target` is the path with its query ("/a?b"), already percent-encoded;
// `host` a name or an IP address as the address gave it (an IPv6 address
// without brackets). The port joins the Host line only when it is not the
// scheme's default (80 for http, 443 for https).
std::string requestHead(std::string_view target, std::string_view host, int port, bool https);

} // namespace brevano::net
