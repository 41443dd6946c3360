#include "check/checker.h"

#include "net/http/page_client.h"
#include "net/smtp/mail_message.h"
#include "net/smtp/smtp_client.h"
#include "net/smtp/smtp_wire.h"
#include "relay/settings.h"
#include "relay/text.h"

#include <QDateTime>
#include <qcoro/qcorotimer.h>
#include <QSslCertificate>
#include <QStringList>

#include <chrono>
#include <climits>
#include <fcntl.h>
#include <map>
#include <set>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace brevano::check {
namespace {

using Clock = std::chrono::steady_clock;

// The window's design values, which stay on screen for every label the load does not reach.
const std::map<ValueLabel, std::string> DesignCaptions = {
    {ValueLabel::Label6, "aaa"},      {ValueLabel::Label4, "xxx"},      {ValueLabel::Label5, "yyyyyy"},
    {ValueLabel::Label3, "Label3"},   {ValueLabel::Label14, "Label14"}, {ValueLabel::Label10, "Label10"},
    {ValueLabel::Label11, "Label11"},
};
constexpr std::int32_t DesignInterval = 600000;

// Stands in for the window: keeps what the settings load and a run would put on screen.
class RecordingWindow final : public WindowState {
public:
    std::map<ValueLabel, std::string> captions = DesignCaptions;
    std::set<ValueLabel> written;
    std::int32_t interval = DesignInterval;
    std::string shown;

    std::string labelCaption(ValueLabel label) const override { return captions.at(label); }
    void setLabelCaption(ValueLabel label, const std::string& caption) override
    {
        captions[label] = caption;
        written.insert(label);
    }
    std::int32_t timer1Interval() const override { return interval; }
    void setTimer1Interval(std::int32_t ms) override { interval = ms; }
    bool checkBox1Checked() const override { return true; }
    std::string richEdit1Text() const override { return shown; }
    void setRichEdit1Text(const std::string& text) override { shown = text; }
    void setCaption(const std::string&) override {}
};

// Bytes as a terminal can show them: printable ASCII as is, the rest escaped.
std::string visible(std::string_view bytes)
{
    static const char Hex[] = "0123456789ABCDEF";
    std::string out;
    for (char c : bytes) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '\r')
            out += "\\r";
        else if (c == '\n')
            out += "\\n";
        else if (c == '\t')
            out += "\\t";
        else if (c == '\\')
            out += "\\\\";
        else if (u < 32 || u >= 127)
            out += std::string("\\x") + Hex[u >> 4] + Hex[u & 15];
        else
            out += c;
    }
    return out;
}

std::string quoted(std::string_view bytes) { return "'" + visible(bytes) + "'"; }

// A value as read, but only up to a lone LF: behind one, a file with the wrong
// line ends holds the lines that follow, the password among them.
std::string shownValue(std::string_view value)
{
    const std::size_t lf = value.find('\n');
    if (lf == std::string_view::npos)
        return quoted(value);
    return "'" + visible(value.substr(0, lf + 1)) + "...' (" + std::to_string(value.size() - lf - 1)
        + " more bytes behind the LF not shown)";
}

// A failure's message on one line: its lines joined with "; ".
std::string oneLine(std::string_view message)
{
    std::string joined;
    for (std::size_t from = 0; from <= message.size();) {
        std::size_t end = message.find('\n', from);
        if (end == std::string_view::npos)
            end = message.size();
        if (!joined.empty())
            joined += "; ";
        joined += visible(message.substr(from, end - from));
        from = end + 1;
    }
    return joined;
}

// Seconds with two decimals, whatever the locale's decimal mark.
std::string seconds(Clock::duration d)
{
    const long long cs = std::chrono::duration_cast<std::chrono::milliseconds>(d).count() / 10;
    const std::string frac = std::to_string(cs % 100);
    return std::to_string(cs / 100) + "." + (frac.size() < 2 ? "0" : "") + frac + " s";
}

bool blankAt(std::string_view s, bool front)
{
    if (s.empty())
        return false;
    const char c = front ? s.front() : s.back();
    return c == ' ' || c == '\t';
}

std::string folderOf(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "" : path.substr(0, slash == 0 ? 1 : slash);
    if (!dir.empty() && dir.front() == '/')
        return dir;
    char cwd[PATH_MAX];
    std::string base = getcwd(cwd, sizeof cwd) ? cwd : ".";
    return dir.empty() ? base : base + "/" + dir;
}

// The file's bytes up to a Ctrl-Z, for the hints only; the values come from LoadSettings.
struct LineEnds {
    bool readable = false;
    std::size_t cr = 0, loneLf = 0;
};

LineEnds lineEndsOf(const std::string& path)
{
    LineEnds ends;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return ends;
    ends.readable = true;
    char buf[64 * 1024];
    char previous = 0;
    bool stop = false;
    for (ssize_t n; !stop && (n = ::read(fd, buf, sizeof buf)) > 0;) {
        for (ssize_t i = 0; i < n; ++i) {
            const char c = buf[i];
            if (c == 26) {
                stop = true;
                break;
            }
            if (c == '\r')
                ++ends.cr;
            else if (c == '\n' && previous != '\r')
                ++ends.loneLf;
            previous = c;
        }
    }
    ::close(fd);
    return ends;
}

class Report {
public:
    Report(std::ostream& out, int steps) : m_out(out), m_steps(steps) {}

    // `name` names the step in the summary; `detail` follows it on the step's own line.
    void start(const std::string& name, const std::string& detail = "")
    {
        ++m_step;
        m_current = name;
        m_out << "[" << m_step << "/" << m_steps << "] " << name << (detail.empty() ? "" : " ") << detail << " ..."
              << std::endl;
    }
    void line(std::string_view name, std::string_view text)
    {
        std::string pad(name.size() < 16 ? 16 - name.size() : 1, ' ');
        m_out << "      " << name << pad << text << "\n";
    }
    void note(std::string_view text) { m_out << "      " << text << "\n"; }
    void hint(std::string_view text) { m_out << "      hint: " << text << "\n"; }
    void ok(std::string_view text = "ok") { m_out << "      " << text << std::endl; }
    void fail(std::string_view text)
    {
        m_out << "      FAILED: " << text << std::endl;
        m_failed.push_back(m_current);
    }
    bool anyFailed() const { return !m_failed.empty(); }

    int finish()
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

private:
    std::ostream& m_out;
    int m_steps;
    int m_step = 0;
    std::string m_current;
    std::vector<std::string> m_failed;
};

// ---- step 1: data.dat ----

bool readSettings(const CheckOptions& options, RecordingWindow& window, MailSettings& mail, Report& r)
{
    const std::string folder = folderOf(options.settingsPath);
    r.start("Reading the settings file", options.settingsPath + " in " + folder);
    std::string failure;
    bool loaded = false;
    try {
        LoadSettings(window, mail, options.settingsPath);
        loaded = true;
    } catch (const SettingsError& e) {
        failure = e.message();
    } catch (const std::exception& e) {
        failure = e.what();
    }

    auto caption = [&](ValueLabel l) {
        return window.written.count(l) ? shownValue(window.captions[l])
                                       : "not read (the window shows " + quoted(window.captions[l]) + ")";
    };
    using L = ValueLabel;
    if (window.written.count(L::Label6))
        r.line("phone number", shownValue(window.captions[L::Label6]) + " " + shownValue(window.captions[L::Label4])
                                   + " " + shownValue(window.captions[L::Label5]) + " (line 4)");
    else
        r.line("phone number", caption(L::Label6));
    std::string interval = caption(L::Label3);
    if (window.written.count(L::Label3))
        interval += loaded ? ", the timer runs every " + std::to_string(window.interval) + " ms"
                           : ", the timer keeps " + std::to_string(window.interval) + " ms";
    r.line("interval", interval);
    r.line("sender", caption(L::Label14));
    r.line("SMTP server", caption(L::Label10));
    r.line("SMTP user name", caption(L::Label11));
    r.line("SMTP password", loaded ? (mail.SmtpPassword.empty() ? std::string("empty")
                                                                : std::to_string(mail.SmtpPassword.size())
                                                                      + " characters (not shown)")
                                   : std::string("not read"));

    // Hints, most telling first.
    const LineEnds ends = lineEndsOf(options.settingsPath);
    if (ends.loneLf > 0) {
        if (ends.cr == 0)
            r.hint("the file's lines end in a lone LF, as Linux editors write them. A lone LF is part of "
                   "its line, so the whole file reads as line 1. The file needs CR LF (or CR) line ends: "
                   "sed -i 's/\\r*$/\\r/' data.dat converts it.");
        else
            r.hint(std::to_string(ends.loneLf) + " line(s) end in a lone LF, which is part of its line, not a "
                   "line end, so the values behind it stand on the wrong lines. Every line needs CR LF (or CR): "
                   "sed -i 's/\\r*$/\\r/' data.dat converts it.");
    }
    if (failure == "File not found") {
        std::string hint = "there is no data.dat in " + folder
            + ". The program reads it from the folder it is started in. Copy the annotated example there and "
              "edit it";
        if (!options.examplePath.empty())
            hint += ": cp " + options.examplePath + " '" + folder + "/'";
        else
            hint += " (examples/data.dat in the source tree)";
        r.hint(hint + ", then chmod 600 data.dat.");
    } else if (failure == "File access denied") {
        r.hint("data.dat cannot be opened for reading (or is a folder); see ls -l data.dat.");
    }
    const std::string badInteger = "' is not a valid integer value";
    if (failure.size() > badInteger.size() && failure.front() == '\''
        && failure.compare(failure.size() - badInteger.size(), badInteger.size(), badInteger) == 0) {
        const std::string text = failure.substr(1, failure.size() - 1 - badInteger.size());
        if (blankAt(text, false) || (!text.empty() && text.front() == '\t'))
            r.hint("the interval on line 7 has a blank or tab that the number does not allow; values are taken "
                   "exactly as written, so remove it.");
        else if (ends.loneLf == 0)
            r.hint("line 7 must hold the interval in milliseconds as a whole number, such as 900000 (15 "
                   "minutes), or in hexadecimal as $DBBA0.");
    }
    const std::pair<const char*, const std::string*> values[] = {
        {"the sender (line 10)", &mail.SenderAddress},
        {"the SMTP server (line 13)", &mail.SmtpServer},
        {"the SMTP user name (line 16)", &mail.SmtpUsername},
        {"the SMTP password (line 19)", &mail.SmtpPassword},
    };
    std::vector<std::string> blanks;
    if (window.written.count(L::Label6) && blankAt(window.captions[L::Label6], true))
        blanks.push_back("the phone number (line 4)");
    for (const auto& [name, value] : values) {
        if (blankAt(*value, true) || blankAt(*value, false))
            blanks.push_back(name);
    }
    for (const auto& name : blanks)
        r.hint(name + std::string(" begins or ends with a blank or tab, which stays part of it; remove it "
                                  "unless it belongs there."));
    struct stat st {};
    if (::stat(options.settingsPath.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & (S_IRGRP | S_IROTH)))
        r.hint("other users of this machine can read data.dat, which holds your SMTP password: chmod 600 data.dat");

    if (!loaded) {
        if (failure.find('\n') != std::string::npos)
            r.fail("the program cannot load its settings; its message quotes line 7 whole, which here runs on "
                   "behind a lone LF: " + shownValue(failure));
        else
            r.fail("the program cannot load its settings; it says: \"" + visible(failure) + "\"");
        return false;
    }
    r.ok();
    return true;
}

// ---- step 2: the values built into the program ----

void checkBuildValues(const BuildValues& build, const std::string& recipient, Report& r)
{
    r.start("Checking the values built into the program");
    r.line("quotes page", build.endpoints.pageUrl);
    r.line("gateway domain", build.endpoints.gatewayDomain);
    r.line("recipient", visible(recipient) + " (phone number, \"@\", gateway domain)");
    std::vector<std::string> problems;
    if (build.quotesHost == build.quotesHostPlaceholder)
        problems.push_back("the quotes host '" + build.quotesHost
                           + "' is a placeholder, so the program downloads no quote; build with "
                             "BREVANO_QUOTES_HOST=<host> ./run (or cmake -DBREVANO_QUOTES_HOST=<host>)");
    if (build.endpoints.gatewayDomain == build.gatewayPlaceholder)
        problems.push_back("the gateway domain '" + build.endpoints.gatewayDomain
                           + "' is a placeholder, so no text message can reach a phone; build with "
                             "BREVANO_SMS_GATEWAY=<your operator's e-mail-to-SMS domain> ./run (or cmake "
                             "-DBREVANO_SMS_GATEWAY=...)");
    if (problems.empty()) {
        r.ok();
        return;
    }
    for (std::size_t i = 0; i + 1 < problems.size(); ++i)
        r.note(problems[i]);
    r.fail(problems.back());
}

// ---- step 3: the quotes page ----

QCoro::Task<bool> downloadQuote(const BuildValues& build, RecordingWindow& window, Report& r)
{
    net::PageClient client;
    r.start("Downloading the quotes page", build.endpoints.pageUrl + " (giving up after "
                                               + std::to_string(client.limits.totalTimeout.count() / 1000) + " s)");
    int finalStatus = 0;
    client.onAnswer = [&](int status, const std::string& location) {
        finalStatus = status;
        r.line("answer", location.empty() ? std::to_string(status)
                                          : std::to_string(status) + ", redirected to " + visible(location));
    };
    const auto began = Clock::now();
    try {
        co_await client.Get(build.endpoints.pageUrl);
    } catch (const std::exception& e) {
        r.fail("the quotes page could not be downloaded: " + oneLine(e.what())
               + ". A run ends here without a word: nothing is shown and nothing is sent.");
        co_return false;
    }
    r.line("page", std::to_string(client.Body.size()) + " bytes in " + seconds(Clock::now() - began));
    if (finalStatus >= 400)
        r.note("the server answered " + std::to_string(finalStatus)
               + ", an error page; the program takes its text all the same");
    if (Pos(QuoteMarker, StripTags(client.Body)) == 0)
        r.note("the page text does not hold the marker \"" + std::string(QuoteMarker)
               + "\"; the program then takes characters 18 to 40 of the page text, as below");
    window.setRichEdit1Text(""); // as a run leaves it before the download
    window.setRichEdit1Text(quoteAsShown(window.richEdit1Text(), client.Body));
    r.line("quote", quoted(window.shown) + ", as the window shows it and the message carries it");
    r.ok();
    co_return true;
}

// ---- step 4: the SMTP server ----

std::string securityText(const std::string& server)
{
    const auto target = net::splitHostPort(server);
    if (!target)
        return server;
    const std::uint16_t port = target->port.value_or(25);
    std::string text = target->host + ", port " + std::to_string(port);
    switch (net::securityForPort(port)) {
    case net::SmtpSecurity::ImplicitTls:
        return text + ", TLS from the first byte";
    case net::SmtpSecurity::StartTlsRequired:
        return text + ", STARTTLS required";
    default:
        return text + ", STARTTLS when offered";
    }
}

std::string certificateText(const QSslCertificate& cert)
{
    auto names = [](const QStringList& parts) { return parts.join(QStringLiteral(", ")).toStdString(); };
    return "subject " + names(cert.subjectInfo(QSslCertificate::CommonName)) + ", issuer "
        + names(cert.issuerInfo(QSslCertificate::CommonName)) + ", valid until "
        + cert.expiryDate().toUTC().toString(Qt::ISODate).toStdString();
}

// QUIT and the close go out from the event loop; wait for them before the client goes.
QCoro::Task<void> endSession(net::SmtpClient& smtp)
{
    using namespace std::chrono_literals;
    smtp.Disconnect();
    for (int i = 0; i < 100 && smtp.socketOpen(); ++i)
        co_await QCoro::sleepFor(20ms);
}

void prepare(net::SmtpClient& smtp, const MailSettings& mail, const CheckOptions& options)
{
    smtp.tls = options.smtpTls;
    smtp.Host = mail.SmtpServer;
    smtp.Username = mail.SmtpUsername;
    smtp.Password = mail.SmtpPassword;
}

QCoro::Task<bool> talkToServer(const MailSettings& mail, const CheckOptions& options, Report& r)
{
    r.start("Talking to the SMTP server", visible(securityText(mail.SmtpServer)));
    if (mail.SmtpServer.empty()) {
        r.fail("line 13 of data.dat names no SMTP server");
        co_return false;
    }
    net::SmtpClient smtp;
    prepare(smtp, mail, options);
    try {
        co_await smtp.Connect();
    } catch (const std::exception& e) {
        const std::string why = e.what();
        r.fail("cannot open a session with the SMTP server: " + oneLine(why));
        if (why.find("TLS handshake") != std::string::npos)
            r.hint("the program checks the server's certificate and host name the same way and refuses "
                   "an unchecked connection; ask your provider for the right server name.");
        co_return false;
    }
    r.line("greeting", std::to_string(smtp.greeting().code) + " " + oneLine(smtp.greeting().text()));
    std::string extensions;
    for (const auto& e : smtp.extensions())
        extensions += (extensions.empty() ? "" : "; ") + visible(e);
    r.line("extensions", extensions.empty() ? "none (the server does not speak ESMTP)" : extensions);
    r.line("TLS", smtp.isEncrypted() ? "yes: " + certificateText(smtp.peerCertificate())
                                     : std::string("no, the connection is plain text"));
    if (!smtp.isEncrypted() && smtp.offersAuthLogin())
        r.note("note: without TLS the user name and password cross the network readable by anyone on the way");
    bool passed = true;
    if (!smtp.offersAuthLogin()) {
        r.line("AUTH LOGIN", "not offered: the program sends without logging in, and does not use the "
                             "user name and password");
    } else {
        try {
            co_await smtp.Login();
            r.line("AUTH LOGIN", "accepted for " + shownValue(mail.SmtpUsername) + " with the password of "
                                     + std::to_string(mail.SmtpPassword.size()) + " characters");
        } catch (const std::exception& e) {
            r.line("AUTH LOGIN", "refused");
            r.fail("the server refused the login of " + shownValue(mail.SmtpUsername) + " (password of "
                   + std::to_string(mail.SmtpPassword.size()) + " characters): " + oneLine(e.what()));
            passed = false;
        }
    }
    co_await endSession(smtp);
    if (passed)
        r.ok(options.send ? "ok, session ended without sending"
                          : "ok, session ended without sending (brevano-check --send sends one message)");
    co_return passed;
}

// ---- step 5, on request: one real message ----

QCoro::Task<void> sendOne(const MailSettings& mail, const CheckOptions& options, const std::string& recipient,
                          const std::string& text, Report& r)
{
    r.start("Sending one message", quoted(text) + " to " + visible(recipient) + ", on a new connection as a run does");
    net::MailMessage message;
    fillMessage(message, mail, recipient, text);
    net::SmtpClient smtp;
    prepare(smtp, mail, options);
    std::string failure;
    try {
        co_await smtp.Connect();
        co_await smtp.Send(message);
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (!failure.empty()) {
        r.fail("the message was not sent: " + oneLine(failure));
        co_await endSession(smtp);
        co_return;
    }
    const std::string answer = std::to_string(smtp.messageReply().code) + " " + oneLine(smtp.messageReply().text());
    co_await endSession(smtp);
    r.ok("sent; the server answered: " + answer);
}

} // namespace

BuildValues BuiltInValues()
{
    return {QuoteEndpoints::builtIn(), BREVANO_QUOTES_HOST, BREVANO_PLACEHOLDER_QUOTES_HOST,
            BREVANO_PLACEHOLDER_SMS_GATEWAY};
}

QCoro::Task<int> RunCheck(BuildValues build, CheckOptions options, std::ostream& out)
{
    Report r(out, options.send ? 5 : 4);
    RecordingWindow window;
    MailSettings mail;
    const bool settingsLoaded = readSettings(options, window, mail, r);
    const std::string recipient = recipientAddress(window, build.endpoints.gatewayDomain);
    checkBuildValues(build, recipient, r);
    co_await downloadQuote(build, window, r);
    if (settingsLoaded) {
        co_await talkToServer(mail, options, r);
    } else {
        r.start("Talking to the SMTP server");
        r.fail("not checked: the settings did not load");
    }
    if (options.send) {
        if (r.anyFailed()) {
            r.start("Sending one message");
            r.fail("not sent, since an earlier step failed");
        } else {
            co_await sendOne(mail, options, recipient, window.shown, r);
        }
    }
    co_return r.finish();
}

} // namespace brevano::check
