/*
 * Keeps a short list of mail servers in a text file, one "host:port" key per line, newest first.
 * Lookup and addition both turn the address into its key and read the file afresh, so no list
 * stays in memory between calls. An addition writes the whole list to a second file and renames
 * that over the first. An empty key or path ends either call with false before the disk is
 * touched.
 */
#include "net/smtp/tls_servers.h"

#include "net/ascii.h"
#include "net/smtp/smtp_wire.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <vector>

namespace brevano::net {
namespace {

// Longer than any host name and port; a longer line is not ours.
constexpr std::size_t MaxLine = 300;

std::vector<std::string> readKeys(const std::string& path)
{
    std::vector<std::string> keys;
    std::ifstream file(path);
    char line[MaxLine + 1];
    while (keys.size() < TlsServers::Capacity && file.getline(line, sizeof line)) {
        // getline succeeds on a last line without its newline but sets eof; after a complete line
        // eof stays unset until the next call.
        if (file.eof())
            break; // cut off before its line end: not to be trusted
        const std::string_view key(line);
        // Only keys already in normal form count: "Mail:25" is dropped for its capital, "mail" for
        // its missing port.
        if (!key.empty() && tlsServerKey(key) == key)
            keys.emplace_back(key);
    }
    // A line too long for the room ends the reading as well (getline fails).
    return keys;
}

// Every missing folder on the way, closed to others as the XDG folders are.
bool makeFolders(const std::string& path)
{
    // The search starts behind the root slash, and the part after the last slash is the file
    // itself: "/a/b/f" makes "/a", then "/a/b".
    for (std::size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
        const std::string folder = path.substr(0, slash);
        if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
            return false;
    }
    return true;
}

} // namespace

std::string tlsServersPath(const char* xdgStateHome, const char* home)
{
    if (xdgStateHome && xdgStateHome[0] == '/')
        return std::string(xdgStateHome) + "/brevano/tls-servers";
    if (home && home[0] == '/')
        return std::string(home) + "/.local/state/brevano/tls-servers";
    return {};
}

std::string tlsServerKey(std::string_view smtpServer, std::uint16_t defaultPort)
{
    const auto target = splitHostPort(smtpServer);
    if (!target || target->host.empty()
        || target->host.find_first_of(" \t\r\n/") != std::string::npos || target->host.size() > 255)
        return {};
    const std::string lower = lowerAscii(target->host);
    // Brackets keep an IPv6 host apart from the port: "::1" and "[::1]" both give "[::1]:25" by
    // default. The longest key has 255 + 2 + 1 + 5 = 263 characters, which fits in MaxLine.
    const std::string host = lower.find(':') != std::string::npos ? "[" + lower + "]" : lower;
    return host + ":" + std::to_string(target->port.value_or(defaultPort));
}

bool TlsServers::knows(std::string_view smtpServer, std::uint16_t defaultPort) const
{
    const std::string key = tlsServerKey(smtpServer, defaultPort);
    if (key.empty() || m_path.empty())
        return false;
    const std::vector<std::string> keys = readKeys(m_path);
    return std::find(keys.begin(), keys.end(), key) != keys.end();
}

bool TlsServers::remember(std::string_view smtpServer, std::uint16_t defaultPort) const
{
    const std::string key = tlsServerKey(smtpServer, defaultPort);
    if (key.empty() || m_path.empty())
        return false;
    std::vector<std::string> keys = readKeys(m_path);
    if (!keys.empty() && keys.front() == key)
        return true;
    // A known server moves to the front instead of being listed twice; a new one can make 17, and
    // the resize then drops the last.
    keys.erase(std::remove(keys.begin(), keys.end(), key), keys.end());
    keys.insert(keys.begin(), key);
    if (keys.size() > Capacity)
        keys.resize(Capacity);
    std::string text;
    for (const std::string& k : keys)
        text += k + "\n";

    if (!makeFolders(m_path))
        return false;
    // In the same folder, so that the rename can replace the old list in one step; the process id
    // keeps two processes from writing to one file.
    const std::string fresh = m_path + "." + std::to_string(::getpid());
    const int fd = ::open(fresh.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return false;
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    // close comes first, so the descriptor is released on every path; the rename is reached only
    // after a full write.
    if (::close(fd) != 0 || !written || std::rename(fresh.c_str(), m_path.c_str()) != 0) {
        ::unlink(fresh.c_str());
        return false;
    }
    return true;
}

} // namespace brevano::net
