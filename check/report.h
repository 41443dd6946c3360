#pragma once
// How brevano-check talks to its user: numbered steps, aligned value lines,
// hints, failures and a closing summary.

#include "base/shown_text.h"

#include <chrono>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace brevano::check {

using Clock = std::chrono::steady_clock;

class Report {
public:
    Report(std::ostream& out, int steps) : m_out(out), m_steps(steps) {}

    // `name` names the step in the summary; `detail` follows it on the step's own line.
    void start(const std::string& name, const std::string& detail = "");
    void line(std::string_view name, std::string_view text);
    void note(std::string_view text) { m_out << "      " << text << "\n"; }
    void hint(std::string_view text) { m_out << "      hint: " << text << "\n"; }
    void ok(std::string_view text = "ok") { m_out << "      " << text << std::endl; }
    void fail(std::string_view text);
    bool anyFailed() const { return !m_failed.empty(); }
    // The exit code: 0 when no step failed, 1 otherwise.
    int finish();

private:
    std::ostream& m_out;
    int m_steps;
    int m_step = 0;
    std::string m_current;
    std::vector<std::string> m_failed;
};

} // namespace brevano::check
