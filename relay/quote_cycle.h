#pragma once
// One run of the quote cycle: download the quotes page, cut the quote out
// behind its marker, show it in RichEdit1 and mail it to the phone's gateway.

#include "relay/quote.h"
#include "relay/settings.h"
#include "relay/window_state.h"

#include <qcoro/qcorofwd.h>

#include <ctime>
#include <exception>
#include <functional>
#include <string>
#include <string_view>

namespace brevano {
namespace net {
class PageSource;
class MailSink;
class MailMessage;
} // namespace net

// Where a run downloads from and mails to. The program uses the values it was
// built with; tests point a cycle at loopback servers.
struct QuoteEndpoints {
    std::string pageUrl;       // "http://" + quotes host + the page's path
    std::string gatewayDomain; // behind the "@" of the recipient address
    static QuoteEndpoints builtIn();
};

// What a run shows in RichEdit1 once it has the quote: the text shown before
// it, a blank and the quote, every blank then turned into "_".
std::string shownText(std::string_view shownBefore, std::string_view quote);

// The recipient of a run: the three phone captions, "@" and the gateway domain.
std::string recipientAddress(const WindowState& window, std::string_view gatewayDomain);

// Fills `message` as a run does before it sends `text` to `recipient`.
void fillMessage(net::MailMessage& message, const MailSettings& mail, const std::string& recipient,
                 std::string_view text);

// The locale's time representation (strftime's %X pattern under LC_TIME).
std::string localeTimeFormat();
std::string formatTime(const std::tm& time, const std::string& format);

class QuoteCycle {
public:
    // Receives every failure that escapes a run (the mail part's); a failed
    // download ends its run silently and never gets here.
    using FailureHandler = std::function<void(std::exception_ptr)>;

    QuoteCycle(WindowState& window, const MailSettings& mail, net::PageSource& NMHTTP1,
               net::MailSink& IdSMTP1, net::MailMessage& IdMessage1, FailureHandler onFailure,
               QuoteEndpoints endpoints = QuoteEndpoints::builtIn(), QuoteRule rule = {});

    // What a tick of Timer1 or a press of "Start" does: begin a run, or, while
    // one is still going, hold one start back until it ends.
    void start();
    bool running() const { return m_running; }

    // Called after every run, whatever its end; for tests and benchmarks.
    std::function<void()> onRunEnded;
    // Told why a download failed, before the run ends without a word; the
    // window leaves it empty, the relay without a window logs it.
    std::function<void(const std::exception&)> onDownloadFailed;

private:
    QCoro::Task<void> Timer1Timer();
    QCoro::Task<void> runThenHeldBack();
    QCoro::Task<std::string> quoteOfPage(std::string_view body);

    WindowState& m_window;
    const MailSettings& m_mail;
    net::PageSource& NMHTTP1;
    net::MailSink& IdSMTP1;
    net::MailMessage& IdMessage1;
    FailureHandler m_onFailure;
    QuoteEndpoints m_endpoints;
    QuoteRule m_rule;
    std::string m_timeFormat; // read once, at start-up
    bool m_running = false;
    bool m_heldBack = false;
};

} // namespace brevano
