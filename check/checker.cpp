/*
 * Carries out the networked steps of the check and runs the whole sequence: settings, built-in
 * values, page download, SMTP session and, on request, one real message. The steps share a window,
 * the mail settings and a report: downloadQuote leaves the quote in the window, and sendOne later
 * mails that same text. Both SMTP sessions use one client, which has to be prepared before its
 * first Connect and closed before its second. Failures go into the report instead of ending the
 * sequence, so one run can show several problems, and the report also decides whether a message
 * may be sent and what the exit code is.
 */
#include "check/checker.h"

#include "net/http/page_client.h"
#include "net/smtp/mail_message.h"
#include "net/smtp/smtp_client.h"
#include "net/smtp/smtp_wire.h"
#include "relay/quote.h"
#include "relay/text.h"

#include <QDateTime>
#include <QSslCertificate>
#include <QStringList>

#include <algorithm>
#include <chrono>
#include <optional>
#include <unistd.h>

namespace brevano::check {
namespace {

// ---- step 3: the quotes page ----

QCoro::Task<bool> downloadQuote(const BuildValues& build, RecordingWindow& window, Report& r)
{
    net::PageClient client;
    // The limit is held in milliseconds, and the whole-number division drops any fraction: 1500
    // would print as 1 s.
    r.start("Downloading the quotes page", build.endpoints.pageUrl + " (giving up after "
                                               + std::to_string(client.limits.totalTimeout.count() / 1000) + " s)");
    int finalStatus = 0;
    // Each call overwrites finalStatus, so after a chain of redirects it holds the last answer's
    // status. The captures by reference stay valid because the download is awaited inside this
    // same coroutine.
    client.onAnswer = [&](int status, const std::string& location) {
        finalStatus = status;
        r.line("answer", location.empty() ? std::to_string(status)
                                          : std::to_string(status) + ", redirected to " + visible(location));
    };
    const auto began = Clock::now();
    try {
        co_await client.Get(build.endpoints.pageUrl);
    } catch (const Failure& e) {
        // Leaves the window's text as it was. The caller does not look at the returned value; this
        // entry in the report is what later keeps a message from being sent.
        r.fail("the quotes page could not be downloaded: " + oneLine(e.text())
               + ". A run ends here without a word: nothing is shown and nothing is sent.");
        co_return false;
    }
    r.line("page", std::to_string(client.Body.size()) + " bytes in " + seconds(Clock::now() - began));
    // An error status is a note and not a failure, because the body is scanned just the same: a
    // 404 page still yields a quote here.
    if (finalStatus >= 400)
        r.note("the server answered " + std::to_string(finalStatus)
               + ", an error page; the program takes its text all the same");
    QuoteScanner scanner; // the rule the program is built with
    // The tags go first, so the marker is searched for in the page's text and the rule's offset
    // counts characters of text, not of HTML.
    scanner.feed(StripTags(client.Body));
    if (!scanner.markerFound()) {
        const QuoteRule& rule = scanner.rule();
        // Positions are printed counting from 1 and with both ends included: offset 5 and length
        // 10 give "5 to 14", and offset 0 is shown as starting at 1.
        const std::size_t from = std::max<std::size_t>(rule.offset, 1);
        r.note("the page text does not hold the marker \"" + rule.marker + "\"; the program then takes characters "
               + std::to_string(from) + " to " + std::to_string(from + rule.length - 1) + " of the page text, as below");
    }
    window.setRichEdit1Text(""); // as a run leaves it before the download
    // shownText also takes what the window holds at that moment, so the clearing above has to come
    // first; otherwise earlier text would enter into the result.
    window.setRichEdit1Text(shownText(window.richEdit1Text(), scanner.quote()));
    r.line("quote", singleQuoted(window.shown) + ", as the window shows it and the message carries it");
    r.ok();
    co_return true;
}

// ---- step 4: the SMTP server ----

std::string securityText(const std::string& server)
{
    const auto target = net::splitHostPort(server);
    // A server value that cannot be split is shown as written, which keeps the step's title useful
    // even for a malformed line.
    if (!target)
        return server;
    // A server named without a port counts as port 25, and the security is then chosen from the
    // port number alone.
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
    // A certificate may carry several common names, so they are joined into one text. The expiry
    // below is given in UTC, so it reads the same in any time zone.
    auto names = [](const QStringList& parts) { return parts.join(QStringLiteral(", ")).toStdString(); };
    return "subject " + names(cert.subjectInfo(QSslCertificate::CommonName)) + ", issuer "
        + names(cert.issuerInfo(QSslCertificate::CommonName)) + ", valid until "
        + cert.expiryDate().toUTC().toString(Qt::ISODate).toStdString();
}

// QUIT and the close go out from the event loop; wait for them before the client goes.
QCoro::Task<void> endSession(net::SmtpClient& smtp)
{
    using namespace std::chrono_literals;
    // The disconnect has to be started before there is a close to wait for. The same client may
    // connect again for the real message, so the old session is ended here first.
    smtp.Disconnect();
    co_await smtp.waitClosed(2s);
}

// Has to run before the first Connect. An empty TLS option leaves the choice of trusted
// authorities to the system.
void prepare(net::SmtpClient& smtp, const MailSettings& mail, const CheckOptions& options)
{
    smtp.tls = options.smtpTls;
    smtp.timeouts = options.smtpTimeouts;
    smtp.setAccount(mail.SmtpServer, mail.SmtpUsername, mail.SmtpPassword);
}

void hintTls(const net::SmtpError& e, Report& r)
{
    // Other kinds, such as a refused connection, say nothing about the certificate, so they get no
    // hint.
    if (e.kind() != FailureKind::TlsCertificate && e.kind() != FailureKind::TlsHandshake)
        return;
    const std::vector<std::string> hints = tlsHints(e.certificate(), caCertificatesInstalled());
    for (const std::string& hint : hints)
        r.hint(hint);
    // A TLS failure to which none of the known causes applies still gets this general hint.
    if (hints.empty())
        r.hint("the program checks the server's certificate the same way and sends nothing over a "
               "connection whose certificate did not check out; the server's name is line 13 of data.dat.");
}

// Reports what the server offers and whether it takes the login, then ends the session. The send
// flag changes nothing but the closing words; the message itself is left to sendOne.
QCoro::Task<bool> talkToServer(net::SmtpClient& smtp, const MailSettings& mail, bool send, Report& r)
{
    r.start("Talking to the SMTP server", visible(securityText(mail.SmtpServer)));
    if (mail.SmtpServer.empty()) {
        r.fail("line 13 of data.dat names no SMTP server");
        co_return false;
    }
    try {
        co_await smtp.Connect();
    } catch (const net::SmtpError& e) {
        r.fail("cannot open a session with the SMTP server: " + oneLine(e.text()));
        hintTls(e, r);
        co_return false;
    }
    r.line("greeting", std::to_string(smtp.greeting().code) + " " + oneLine(smtp.greeting().text()));
    std::string extensions;
    for (const auto& e : smtp.extensions())
        extensions += (extensions.empty() ? "" : "; ") + visible(e);
    r.line("extensions", extensions.empty() ? "none (the server does not speak ESMTP)" : extensions);
    r.line("TLS", smtp.isEncrypted() ? "yes: " + certificateText(smtp.peerCertificate())
                                     : std::string("no, the connection is plain text"));
    // A failed login is recorded here instead of returning at once, so control still reaches
    // endSession. That wait could not stand in the handlers, since C++ forbids co_await inside a
    // catch block.
    bool passed = true;
    switch (smtp.loginDecision()) {
    case net::LoginDecision::NotOffered:
        r.line("AUTH LOGIN", "not offered: the program sends without logging in, and does not use the "
                             "user name and password");
        break;
    case net::LoginDecision::NoEncryption:
        // A run stops here too, before the password goes out; the text is the run's.
        try {
            co_await smtp.Login();
        } catch (const net::SmtpError& e) {
            r.line("AUTH LOGIN", "offered, but not tried: the connection is plain text");
            r.fail(oneLine(e.text()));
            passed = false;
        }
        break;
    case net::LoginDecision::AlreadyDone:
    case net::LoginDecision::Due:
        if (!smtp.isEncrypted())
            r.note("note: the login goes over plain text, allowed only because the server's address is on this "
                   "machine (loopback)");
        try {
            co_await smtp.Login();
            r.line("AUTH LOGIN", "accepted for " + shownValue(mail.SmtpUsername) + " with the password of "
                                     + std::to_string(mail.SmtpPassword.size()) + " characters");
        } catch (const net::SmtpError& e) {
            // Only a reply refuses; silence past the time limit or a closed
            // connection is no answer at all.
            const bool refused = e.kind() == FailureKind::ServerRefusal;
            r.line("AUTH LOGIN", refused ? "refused" : "no answer");
            // The password appears as its length alone, enough to notice a cut-off or padded line
            // without printing the secret.
            r.fail(std::string(refused ? "the server refused the login of " : "the server did not answer the login of ")
                   + shownValue(mail.SmtpUsername) + " (password of " + std::to_string(mail.SmtpPassword.size())
                   + " characters): " + oneLine(e.text()));
            passed = false;
        }
        break;
    }
    co_await endSession(smtp);
    if (passed)
        r.ok(send ? "ok, session ended without sending"
                          : "ok, session ended without sending (brevano-check --send sends one message)");
    co_return passed;
}

// ---- step 5, on request: one real message ----

// On the client of step 4: what a server showed there (an offer of STARTTLS)
// binds this connection too, as it binds a run's next connection.
QCoro::Task<void> sendOne(net::SmtpClient& smtp, const MailSettings& mail, const std::string& recipient,
                          const std::string& text, Report& r)
{
    r.start("Sending one message", singleQuoted(text) + " to " + visible(recipient) + ", on a new connection as a run does");
    net::MailMessage message;
    fillMessage(message, mail, recipient, text);
    // The error is carried out of the handler because the cleanup below has to co_await, which a
    // catch block does not allow.
    std::optional<net::SmtpError> failure;
    try {
        co_await smtp.Connect();
        co_await smtp.Send(message);
    } catch (const net::SmtpError& e) {
        failure = e;
    }
    if (failure) {
        // The two cases are told apart because a repeat after an unanswered message could deliver
        // it twice, while one that was not sent can be tried again.
        if (smtp.messageUnanswered())
            r.fail("the whole message was written, but the server's answer never came, so it may have been "
                   "received all the same: " + oneLine(failure->text()));
        else
            r.fail("the message was not sent: " + oneLine(failure->text()));
        co_await endSession(smtp);
        co_return;
    }
    // Copied before the session ends, so the report does not depend on what the client keeps of
    // the reply after closing.
    const std::string answer = std::to_string(smtp.messageReply().code) + " " + oneLine(smtp.messageReply().text());
    co_await endSession(smtp);
    r.ok("sent; the server answered: " + answer);
}

} // namespace

bool caCertificatesInstalled()
{
    // The package's own command, which exists exactly while it is installed.
    return ::access("/usr/sbin/update-ca-certificates", X_OK) == 0;
}

// The causes are tested independently, so an unknown authority together with a wrong name gives
// two hints, in that order. The package state is a parameter, so the wording can be chosen without
// looking at this machine.
std::vector<std::string> tlsHints(const net::CertificateCauses& causes, bool caPackageInstalled)
{
    std::vector<std::string> hints;
    if (causes.emptyStore)
        hints.push_back(caPackageInstalled
                            ? "the package ca-certificates is installed, but its store is empty: rebuild it as root "
                              "with update-ca-certificates."
                            : "install the trusted certificate authorities as root: apt-get install ca-certificates.");
    if (causes.unknownAuthority)
        hints.push_back("the server's certificate comes from a certificate authority this system does not know, "
                        "as a private or self-signed one: ask your provider (or the server's administrator) for it, "
                        "copy it as a .crt file to /usr/local/share/ca-certificates/ and run update-ca-certificates "
                        "as root.");
    if (causes.nameMismatch)
        hints.push_back("line 13 of data.dat must name the server as its certificate does: write one of the "
                        "certificate's names there, as your provider gives it.");
    return hints;
}

BuildValues builtInValues()
{
    // These values are matched to the fields by position. The last three are all text, so swapping
    // two of them would still compile but would make checkBuildValues compare the wrong pair.
    return {QuoteEndpoints::builtIn(), BREVANO_QUOTES_HOST, BREVANO_PLACEHOLDER_QUOTES_HOST,
            BREVANO_PLACEHOLDER_SMS_GATEWAY};
}

// The build values and options are taken by value because the coroutine outlives the call that
// starts it. The stream is a reference and has to last until the task is done.
QCoro::Task<int> runCheck(BuildValues build, CheckOptions options, std::ostream& out)
{
    // The total has to agree with the steps started below. That is why a skipped step is also
    // started and then failed, instead of being left out.
    Report r(out, options.send ? 5 : 4);
    RecordingWindow window;
    MailSettings mail;
    const bool settingsLoaded = readSettings(options.settingsPath, options.examplePath, window, mail, r);
    // Needs the phone number that readSettings has just put into the window, so it cannot move
    // above it.
    const std::string recipient = recipientAddress(window, build.endpoints.gatewayDomain);
    checkBuildValues(build, recipient, r);
    // The result is dropped on purpose: a failed download does not keep the SMTP server from being
    // checked.
    co_await downloadQuote(build, window, r);
    // One client for both sessions, as a run keeps one all day.
    net::SmtpClient smtp;
    prepare(smtp, mail, options);
    if (settingsLoaded) {
        co_await talkToServer(smtp, mail, options.send, r);
    } else {
        r.start("Talking to the SMTP server");
        r.fail("not checked: the settings did not load");
    }
    if (options.send) {
        // Any earlier failure blocks the message, including a placeholder gateway domain found in
        // step 2, so a real message goes out only after four passed steps.
        if (r.anyFailed()) {
            r.start("Sending one message");
            r.fail("not sent, since an earlier step failed");
        } else {
            // The text and the recipient are passed by reference; both live in this coroutine's
            // frame, which stays alive while the sending is awaited.
            co_await sendOne(smtp, mail, recipient, window.shown, r);
        }
    }
    co_return r.finish();
}

} // namespace brevano::check
