#pragma once
// How brevano-relay reports: one line per event on standard error. When
// standard error is the systemd journal, each line starts with the journal's
// priority ("<3>" for an error), so that `journalctl -p err` finds failures.

#include <ostream>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace brevano::service {

enum class Priority { Error = 3, Warning = 4, Info = 6 };

// Whether `fd` is the stream that JOURNAL_STREAM ("<device>:<inode>", as
// systemd sets it) names: a child's standard error inherited from a service
// is not the journal's, although the variable is inherited with it.
bool isJournalStream(const char* journalStream, int fd);

class RelayLog {
public:
    RelayLog(std::ostream& out, bool journal) : m_out(out), m_journal(journal) {}

    // Callers make their bytes visible (base/shown_text.h); a line break that
    // is left would start a line without its priority, and becomes a blank.
    void write(Priority priority, std::string_view text);
    void info(std::string_view text) { write(Priority::Info, text); }
    void warning(std::string_view text) { write(Priority::Warning, text); }
    void error(std::string_view text) { write(Priority::Error, text); }

private:
    std::ostream& m_out;
    bool m_journal;
};

} // namespace brevano::service
