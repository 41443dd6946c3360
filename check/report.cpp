/*
 * Prints numbered steps and keeps the current step's name, so that a failure is filed under it for
 * the closing summary and exit code.
 */
#include "check/report.h"

namespace brevano::check {

void Report::start(const std::string& name, const std::string& detail)
{
    ++m_step;
    m_current = name;
    // Flushed by endl, so the step shows before its work begins.
    m_out << "[" << m_step << "/" << m_steps << "] " << name << (detail.empty() ? "" : " ") << detail << " ..."
          << std::endl;
}

void Report::line(std::string_view name, std::string_view text)
{
    // Pads names to 16 columns: a 5-character name gets 11 blanks, one of 16 or more still gets
    // one.
    std::string pad(name.size() < 16 ? 16 - name.size() : 1, ' ');
    m_out << "      " << name << pad << text << "\n";
}

void Report::fail(std::string_view text)
{
    m_out << "      FAILED: " << text << std::endl;
    m_failed.push_back(m_current);
}

int Report::finish()
{
    if (m_failed.empty()) {
        m_out << "All " << m_steps << " steps passed." << std::endl;
        return 0;
    }
    m_out << m_failed.size() << " of " << m_steps << " steps failed:";
    for (const auto& f : m_failed)
        m_out << "\n  - " << f;
    m_out << std::endl;
    return 1;
}

} // namespace brevano::check
