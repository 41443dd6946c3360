#pragma once
// One run of the quote cycle: download the quotes page, cut the quote out
// behind its marker, show it in RichEdit1 and mail it to the phone's gateway.

#include "relay/settings.h"
#include "relay/window_state.h"

#include <exception>
#include <functional>
#include <string>

namespace brevano {
namespace net {
class PageClient;
class SmtpClient;
class MailMessage;
} // namespace net

class QuoteCycle {
public:
    // Receives every failure that escapes a run (the mail part's); a failed
    // download ends its run silently and never gets here.
    using FailureHandler = std::function<void(std::exception_ptr)>;

    QuoteCycle(WindowState& window, const MailSettings& mail, net::PageClient& NMHTTP1,
               net::SmtpClient& IdSMTP1, net::MailMessage& IdMessage1, FailureHandler onFailure);

    // What a tick of Timer1 or a press of "Start" does: begin a run, or, while
    // one is still going, hold one start back until it ends.
    void start();
    bool running() const { return m_running; }

private:
    // ... filled in with the cycle itself
    bool m_running = false;
};

} // namespace brevano
