#pragma once
// The mail servers that have taken TLS on an ordinary port, remembered across
// runs in a small file, so that the next start can load the TLS library
// before its first cycle needs it. Only a hint: a file that is missing,
// unreadable or garbled counts as empty, and nothing rests on it but when
// the library loads.

#include <cstdint>
#include <string>
#include <string_view>

namespace brevano::net {

// $XDG_STATE_HOME/brevano/tls-servers, or ~/.local/state/brevano/tls-servers
// (XDG Base Directory); empty when neither gives an absolute path.
std::string tlsServersPath(const char* xdgStateHome, const char* home);

// "host:port" (`defaultPort` when none is given); empty for a value that is
// not a server address.
std::string tlsServerKey(std::string_view smtpServer, std::uint16_t defaultPort = 25);

class TlsServers {
public:
    // The most kept: the oldest goes first.
    static constexpr std::size_t Capacity = 16;

    explicit TlsServers(std::string path) : m_path(std::move(path)) {}

    bool knows(std::string_view smtpServer, std::uint16_t defaultPort = 25) const;
    // Adds the server, most recent first; written whole to a new file that
    // then takes the old one's place. False when it could not be written.
    bool remember(std::string_view smtpServer, std::uint16_t defaultPort = 25) const;

private:
    std::string m_path;
};

} // namespace brevano::net
