#include "relay/quote_cycle.h"

#include "net/mail_sink.h"
#include "net/page_source.h"
#include "net/smtp/mail_message.h"
#include "relay/text.h"

#include <qcoro/qcorotask.h>
#include <qcoro/qcorotimer.h>

#include <algorithm>
#include <clocale>
#include <langinfo.h>

namespace brevano {

namespace {

constexpr std::string_view PagePath = "/notowania/ind_warset.shtml";
constexpr std::string_view Subject = "WIG20RT";
constexpr std::string_view CaptionPrefix = "Last SMS at ";
constexpr std::string_view Reminder = "Moze bys tak zaznaczyl ponizsze opcje :)";

std::string localTimeNow(const std::string& format)
{
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    return formatTime(local, format);
}

} // namespace

QuoteEndpoints QuoteEndpoints::builtIn()
{
    return {"http://" BREVANO_QUOTES_HOST + std::string(PagePath), BREVANO_SMS_GATEWAY};
}

std::string shownText(std::string_view shownBefore, std::string_view quote)
{
    return ReplaceAll(" ", "_", std::string(shownBefore) + " " + std::string(quote));
}

std::string recipientAddress(const WindowState& window, std::string_view gatewayDomain)
{
    using L = ValueLabel;
    return window.labelCaption(L::Label6) + window.labelCaption(L::Label4) + window.labelCaption(L::Label5) + "@"
        + std::string(gatewayDomain);
}

void fillMessage(net::MailMessage& message, const MailSettings& mail, const std::string& recipient,
                 std::string_view text)
{
    // Whatever a failed run left in the message, this one names its own recipient only.
    message.Clear();
    message.From.Address = mail.SenderAddress;
    message.Sender.Address = mail.SenderAddress;
    message.Recipients.push_back({recipient});
    message.SetBodyText(text);
    message.Subject = Subject;
}

std::string localeTimeFormat()
{
    // The process's LC_TIME as the environment set it (Qt applies it at start).
    const char* format = nl_langinfo(T_FMT);
    return format && *format ? format : "%H:%M:%S";
}

std::string formatTime(const std::tm& time, const std::string& format)
{
    char buf[128];
    std::size_t n = std::strftime(buf, sizeof buf, format.c_str(), &time);
    return std::string(buf, n);
}

QuoteCycle::QuoteCycle(WindowState& window, const MailSettings& mail, net::PageSource& http, net::MailSink& smtp,
                       net::MailMessage& message, FailureHandler onFailure, QuoteEndpoints endpoints, QuoteRule rule)
    : m_window(window), m_mail(mail), NMHTTP1(http), IdSMTP1(smtp), IdMessage1(message),
      m_onFailure(std::move(onFailure)), m_endpoints(std::move(endpoints)), m_rule(std::move(rule)),
      m_timeFormat(localeTimeFormat())
{
}

void QuoteCycle::start()
{
    if (m_running) {
        m_heldBack = true; // never a second run inside the first
        return;
    }
    runThenHeldBack(); // runs on by itself; it hands its own failures on
}

QCoro::Task<void> QuoteCycle::runThenHeldBack()
{
    m_running = true;
    do {
        m_heldBack = false;
        try {
            co_await Timer1Timer();
        } catch (...) {
            if (m_onFailure)
                m_onFailure(std::current_exception());
        }
        if (onRunEnded)
            onRunEnded();
    } while (m_heldBack);
    m_running = false;
}

// The quote of StripTags(body), stripped and scanned a slice at a time with a
// turn of the event loop between slices, so that a page of megabytes never
// holds the window up for long; it stops once the quote is in, since the text
// behind it is never used.
QCoro::Task<std::string> QuoteCycle::quoteOfPage(std::string_view body)
{
    // A slice strips well within one frame, so a page of megabytes never
    // holds the window up for long.
    constexpr std::size_t Slice = 256 * 1024;
    std::string text;
    text.reserve(std::min(body.size(), Slice));
    QuoteScanner scanner(m_rule);
    bool inside = false;
    for (std::size_t at = 0; at < body.size() && !scanner.done(); at += Slice) {
        if (at > 0)
            co_await QCoro::sleepFor(std::chrono::milliseconds(0));
        text.clear();
        StripTagsPiece(body.substr(at, Slice), text, inside);
        scanner.feed(text);
    }
    co_return scanner.quote();
}

QCoro::Task<void> QuoteCycle::Timer1Timer()
{
    const std::string recipient = recipientAddress(m_window, m_endpoints.gatewayDomain);
    m_window.setRichEdit1Text("");

    if (m_window.checkBox1Checked()) {
        try {
            co_await NMHTTP1.Get(m_endpoints.pageUrl);
        } catch (const std::exception& e) {
            if (onDownloadFailed)
                onDownloadFailed(e);
            co_return; // a failed download ends the run silently; the next one tries again
        }
        const std::string quote = co_await quoteOfPage(NMHTTP1.body());
        m_window.setRichEdit1Text(shownText(m_window.richEdit1Text(), quote));
    }

    if (!m_window.checkBox1Checked()) {
        m_window.setRichEdit1Text(std::string(Reminder));
        co_return;
    }

    fillMessage(IdMessage1, m_mail, recipient, m_window.richEdit1Text());

    IdSMTP1.setAccount(m_mail.SmtpServer, m_mail.SmtpUsername, m_mail.SmtpPassword);
    if (!IdSMTP1.Connected())
        co_await IdSMTP1.Connect();
    co_await IdSMTP1.Send(IdMessage1);
    IdMessage1.Recipients.clear();
    IdMessage1.Clear();
    IdSMTP1.Disconnect();

    m_window.setCaption(std::string(CaptionPrefix) + localTimeNow(m_timeFormat));
}

} // namespace brevano
