/*
 * Finds out whether a descriptor is the journal's stream, and writes log lines in the form that
 * suits the answer. The answer is taken once, by the caller who constructs the log; write() picks
 * the prefix from it.
 */
#include "service/relay_log.h"

#include <charconv>
#include <cstdint>
#include <sys/stat.h>

namespace brevano::service {

bool isJournalStream(const char* journalStream, int fd)
{
    if (!journalStream)
        return false;
    const std::string_view value(journalStream);
    const std::size_t colon = value.find(':');
    if (colon == std::string_view::npos)
        return false;
    std::uint64_t device = 0, inode = 0;
    const char* end = value.data() + value.size();
    const auto d = std::from_chars(value.data(), value.data() + colon, device);
    const auto i = std::from_chars(value.data() + colon + 1, end, inode);
    // Each number must fill its side of the colon: "8:12x" stops at the x and is refused.
    if (d.ec != std::errc() || d.ptr != value.data() + colon || i.ec != std::errc() || i.ptr != end || colon == 0
        || colon + 1 == value.size())
        return false;
    struct stat st {};
    return ::fstat(fd, &st) == 0 && static_cast<std::uint64_t>(st.st_dev) == device
        && static_cast<std::uint64_t>(st.st_ino) == inode;
}

void RelayLog::write(Priority priority, std::string_view text)
{
    if (m_journal)
        m_out << '<' << static_cast<int>(priority) << '>';
    else
        m_out << "brevano-relay: ";
    std::string line(text);
    for (char& c : line)
        if (c == '\n' || c == '\r')
            c = ' ';
    // endl also flushes, so the line does not wait in the stream's buffer.
    m_out << line << std::endl;
}

} // namespace brevano::service
