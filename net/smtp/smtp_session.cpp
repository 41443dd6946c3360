#include "net/smtp/smtp_session.h"

#include "net/ascii.h"

#include <utility>

namespace brevano::net {

namespace {

constexpr const char* Unasked = "The SMTP server sent data that no command asked for; the connection was closed.";
// Anything already behind the 220 was sent in plain text by someone who hopes
// we will read it as if it came over TLS (CVE-2011-0411 and kin).
constexpr const char* PlaintextBehindStartTls = "The SMTP server sent data behind its answer to STARTTLS; "
                                                 "the connection was refused as unsafe.";
constexpr const char* NotConnected = "Not connected to the SMTP server.";
constexpr const char* NoEncryptionForLogin =
    "The SMTP server offers no encryption, so the password was not sent. Use your provider's submission port "
    "with STARTTLS (server:587) or with TLS (server:465) on line 13 of data.dat.";

} // namespace

void SmtpSession::endGroup()
{
    m_pipelined = false;
    m_groupRefusal.reset();
}

SmtpAction SmtpSession::fail(FailureKind kind, std::string text, bool close)
{
    endGroup();
    if (close) {
        closed();
    } else {
        if (m_step > Step::Ready)
            m_step = Step::Ready;
        m_op = Operation::None;
        forgetCredentials();
    }
    return SmtpFail{kind, std::move(text), close};
}

SmtpAction SmtpSession::refused(const SmtpReply& reply)
{
    // Before the greeting dialogue is through, a refusal ends the connect.
    return fail(FailureKind::ServerRefusal, reply.text(), m_step < Step::Ready);
}

SmtpAction SmtpSession::finish(bool close)
{
    endGroup();
    if (close)
        closed();
    else
        m_step = Step::Ready;
    m_op = Operation::None;
    forgetCredentials();
    return SmtpDone{close};
}

SmtpAction SmtpSession::write(Step next, std::string line, ReplyWait wait)
{
    m_step = next;
    return SmtpWrite{std::move(line), wait};
}

SmtpAction SmtpSession::writeGroup(const std::string& first)
{
    // One write and one round trip for what would otherwise take one each.
    std::string group = first + m_mailFrom;
    for (const std::string& rcpt : m_recipients)
        group += rcpt;
    group += "DATA\r\n";
    m_nextRecipient = m_recipients.size();
    m_rcptRepliesLeft = m_recipients.size();
    endGroup();
    m_pipelined = true;
    return write(first.empty() ? Step::Mail : Step::Rset, std::move(group));
}

SmtpAction SmtpSession::startMail()
{
    if (m_caps.pipelining)
        return writeGroup({});
    return write(Step::Mail, m_mailFrom);
}

SmtpAction SmtpSession::afterMailOrRcpt()
{
    if (m_pipelined) {
        m_step = m_rcptRepliesLeft > 0 ? Step::Rcpt : Step::Data;
        if (m_rcptRepliesLeft > 0)
            --m_rcptRepliesLeft;
        return SmtpRead{};
    }
    if (m_nextRecipient < m_recipients.size())
        return write(Step::Rcpt, m_recipients[m_nextRecipient++]);
    return write(Step::Data, "DATA\r\n", ReplyWait::DataReply);
}

SmtpAction SmtpSession::refusedStep(const SmtpReply& reply)
{
    if (!m_pipelined)
        return refused(reply);
    if (!m_groupRefusal)
        m_groupRefusal = reply;
    return afterMailOrRcpt();
}

bool SmtpSession::groupGoesOn() const
{
    return m_pipelined && (m_step == Step::Rset || m_step == Step::Mail || m_step == Step::Rcpt);
}

void SmtpSession::forgetCredentials()
{
    // Not overwritten: the password stays in memory all day in the settings,
    // since every run may log in again, so clearing this copy would hide nothing.
    m_credentials = {};
}

void SmtpSession::closed()
{
    m_step = Step::Closed;
    m_op = Operation::None;
    m_buffer.clear();
    m_caps = {};
    m_encrypted = false;
    m_loopback = false;
    m_loggedIn = false;
    m_data.clear();
    m_recipients.clear();
    endGroup();
    forgetCredentials();
}

std::string SmtpSession::quit()
{
    closed();
    return "QUIT\r\n";
}

SmtpAction SmtpSession::connect(std::string_view server, std::uint16_t defaultPort, SmtpSecurity security,
                                std::string ehloName)
{
    closed();
    m_greeting = {};
    m_extensions.clear();
    const auto target = splitHostPort(server);
    if (!target)
        return fail(FailureKind::BadRequest,
                    "The SMTP server address \"" + std::string(server) + "\" has an invalid port.", false);
    if (!isSafeForCommand(ehloName))
        return fail(FailureKind::BadRequest, "The local host name cannot be used to greet the SMTP server.", false);
    m_port = target->port.value_or(defaultPort);
    m_mode = security == SmtpSecurity::ByPort ? securityForPort(m_port) : security;
    m_server = lowerAscii(target->host) + ":" + std::to_string(m_port);
    m_ehloName = std::move(ehloName);
    m_step = Step::Opening;
    m_op = Operation::Connect;
    return SmtpOpen{target->host, m_port, m_mode == SmtpSecurity::ImplicitTls};
}

SmtpAction SmtpSession::opened(bool loopbackPeer)
{
    if (m_step != Step::Opening)
        return fail(FailureKind::Protocol, NotConnected, true);
    m_loopback = loopbackPeer;
    m_encrypted = m_mode == SmtpSecurity::ImplicitTls;
    m_step = Step::Greeting;
    return SmtpRead{};
}

SmtpAction SmtpSession::tlsUp()
{
    if (m_step != Step::Handshake)
        return fail(FailureKind::Protocol, NotConnected, true);
    m_encrypted = true;
    // Nothing said before TLS is to be trusted.
    m_caps = {};
    m_extensions.clear();
    return write(Step::Ehlo, "EHLO " + m_ehloName + "\r\n");
}

LoginDecision SmtpSession::loginDecision() const
{
    if (!m_caps.authLogin)
        return LoginDecision::NotOffered;
    if (m_loggedIn)
        return LoginDecision::AlreadyDone;
    // The password crosses the network only inside TLS; a relay or tunnel on
    // this machine is reached without crossing it.
    if (!m_encrypted && !m_loopback)
        return LoginDecision::NoEncryption;
    return LoginDecision::Due;
}

SmtpAction SmtpSession::send(const MailMessage& message, MessageFormat format, const SmtpCredentials& credentials)
{
    if (auto problem = checkMessage(message))
        return fail(FailureKind::BadRequest, *problem, false);
    if (m_step != Step::Ready)
        return fail(FailureKind::Connect, NotConnected, false);
    if (loginDecision() == LoginDecision::NoEncryption)
        return fail(FailureKind::NoEncryption, NoEncryptionForLogin, false);

    format.eightBitMime = m_caps.eightBitMime;
    FormattedMessage wire = formatMessage(message, format);
    wire.data += ".\r\n";
    m_mailFrom = "MAIL FROM:<" + message.From.Address + ">";
    if (wire.eightBit)
        m_mailFrom += " BODY=8BITMIME";
    if (m_caps.size)
        m_mailFrom += " SIZE=" + std::to_string(wire.data.size());
    m_mailFrom += "\r\n";
    m_recipients.clear();
    for (const auto& r : message.Recipients)
        m_recipients.push_back("RCPT TO:<" + r.Address + ">\r\n");
    m_nextRecipient = 0;
    m_data = std::move(wire.data);
    m_credentials = credentials;
    m_op = Operation::Send;
    // A fresh transaction on a kept connection, whatever it answers.
    if (m_caps.pipelining && loginDecision() != LoginDecision::Due)
        return writeGroup("RSET\r\n");
    return write(Step::Rset, "RSET\r\n");
}

SmtpAction SmtpSession::login(const SmtpCredentials& credentials)
{
    if (m_step != Step::Ready)
        return fail(FailureKind::Connect, NotConnected, false);
    if (loginDecision() == LoginDecision::NoEncryption)
        return fail(FailureKind::NoEncryption, NoEncryptionForLogin, false);
    if (loginDecision() != LoginDecision::Due)
        return finish();
    m_credentials = credentials;
    m_op = Operation::Login;
    return startLogin();
}

SmtpAction SmtpSession::startLogin()
{
    return write(Step::Auth, "AUTH LOGIN\r\n");
}

SmtpAction SmtpSession::afterRset()
{
    if (m_pipelined) {
        m_step = Step::Mail;
        return SmtpRead{};
    }
    if (loginDecision() == LoginDecision::Due)
        return startLogin();
    return startMail();
}

// Someone on the path can delete the STARTTLS line to get the password in
// plain text; a server that offered it once is expected to offer it again.
SmtpAction SmtpSession::afterGreeting()
{
    if (!m_encrypted) {
        if (m_caps.startTls)
            m_offeredStartTls.insert(m_server);
        else if (m_offeredStartTls.count(m_server) != 0)
            return fail(FailureKind::NoEncryption,
                        "The SMTP server " + m_server + " offered STARTTLS before and does not now; "
                        "the connection was refused so that the login is not sent in plain text.", true);
        if (m_caps.startTls)
            return write(Step::StartTls, "STARTTLS\r\n");
        if (m_mode == SmtpSecurity::StartTlsRequired)
            return fail(FailureKind::NoEncryption,
                        "The SMTP server at port " + std::to_string(m_port)
                            + " does not offer STARTTLS; the login is not sent over a plain connection.", true);
    }
    return finish();
}

SmtpAction SmtpSession::received(std::string_view bytes, bool moreWaiting)
{
    if (m_step == Step::Closed || m_step == Step::Opening || m_step == Step::Handshake)
        return SmtpRead{}; // nothing of the dialogue; the transport's business
    // One reply answers one command: bytes while none is outstanding, or
    // behind a whole reply that no command of a pipelined group follows, were
    // not asked for.
    if (m_step == Step::Ready)
        return fail(FailureKind::Protocol, Unasked, true);
    m_buffer.append(bytes);
    for (;;) {
        auto parsed = parseReply(m_buffer);
        if (parsed.status == ParseStatus::NeedMore)
            return SmtpRead{};
        if (parsed.status == ParseStatus::Error)
            return fail(FailureKind::Protocol, std::string(parsed.reason), true);
        m_buffer.erase(0, parsed.consumed);
        const bool outOfStep = (!m_buffer.empty() || moreWaiting) && !groupGoesOn();
        const SmtpReply reply = std::move(*parsed.value);
        if (m_step == Step::Message && reply.code == 250) {
            // Accepted means sent: nothing the server does after it can take the
            // message back, and failing now would have the next run send it again.
            // A connection that went out of step is closed all the same.
            m_messageReply = reply;
            return finish(outOfStep);
        }
        if (outOfStep)
            return fail(FailureKind::Protocol, m_step == Step::StartTls ? PlaintextBehindStartTls : Unasked, true);
        SmtpAction next = onReply(reply);
        // The group's next reply may have come with this one.
        if (!std::holds_alternative<SmtpRead>(next) || m_buffer.empty())
            return next;
    }
}

SmtpAction SmtpSession::onReply(const SmtpReply& reply)
{
    switch (m_step) {
    case Step::Greeting:
    case Step::Ehlo:
    case Step::Helo:
    case Step::StartTls:
        return onOpeningReply(reply);
    case Step::Auth:
    case Step::AuthUser:
    case Step::AuthPass:
        return onLoginReply(reply);
    case Step::Rset:
        return afterRset();
    case Step::Mail:
    case Step::Rcpt:
    case Step::Data:
    case Step::Message:
    case Step::Abandon:
        return onMailReply(reply);
    default:
        return fail(FailureKind::Protocol, Unasked, true);
    }
}

// The greeting, EHLO or HELO, and STARTTLS.
SmtpAction SmtpSession::onOpeningReply(const SmtpReply& reply)
{
    const int code = reply.code;
    if (m_step == Step::Greeting) {
        m_greeting = reply;
        if (code != 220)
            return refused(reply);
        return write(Step::Ehlo, "EHLO " + m_ehloName + "\r\n");
    }
    if (m_step == Step::Ehlo) {
        if (code != 250) // only an accepted EHLO offers anything
            return write(Step::Helo, "HELO " + m_ehloName + "\r\n");
        m_extensions.assign(reply.lines.begin() + 1, reply.lines.end());
        m_caps = parseCapabilities(m_extensions);
        return afterGreeting();
    }
    if (m_step == Step::Helo) {
        if (code != 250)
            return refused(reply);
        m_extensions.clear();
        m_caps = {};
        return afterGreeting();
    }
    if (code != 220) // STARTTLS
        return refused(reply);
    m_step = Step::Handshake;
    return SmtpStartTls{};
}

// AUTH LOGIN: its two challenges, then the verdict.
SmtpAction SmtpSession::onLoginReply(const SmtpReply& reply)
{
    const int code = reply.code;
    if (m_step == Step::Auth) {
        if (code != 334)
            return refused(reply);
        return write(Step::AuthUser, toBase64(m_credentials.username) + "\r\n");
    }
    if (m_step == Step::AuthUser) {
        if (code != 334)
            return refused(reply);
        return write(Step::AuthPass, toBase64(m_credentials.password) + "\r\n");
    }
    if (code != 235)
        return refused(reply);
    m_loggedIn = true;
    forgetCredentials();
    if (m_op == Operation::Login)
        return finish();
    return startMail();
}

// MAIL FROM, RCPT TO, DATA and the message.
SmtpAction SmtpSession::onMailReply(const SmtpReply& reply)
{
    const int code = reply.code;
    switch (m_step) {
    case Step::Mail:
        if (code != 250)
            return refusedStep(reply);
        return afterMailOrRcpt();
    case Step::Rcpt:
        if (code != 250 && code != 251)
            return refusedStep(reply);
        return afterMailOrRcpt();
    case Step::Data:
        if (m_groupRefusal) {
            // Nothing may go out as a message: a DATA taken all the same is
            // ended at once, so that the connection stays ready.
            if (code == 354)
                return write(Step::Abandon, ".\r\n", ReplyWait::FinalReply);
            return refused(*m_groupRefusal);
        }
        if (code != 354)
            return refused(reply);
        m_pipelined = false;
        return write(Step::Message, std::move(m_data), ReplyWait::FinalReply);
    case Step::Abandon: // whatever it answers, the refusal before it stands
        return refused(*m_groupRefusal);
    default: // Message: a 250 was taken in received()
        return refused(reply);
    }
}

} // namespace brevano::net
