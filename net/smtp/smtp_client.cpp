#include "net/smtp/smtp_client.h"

#include "net/ascii.h"

#include <QByteArray>
#include <QDateTime>
#include <QHostInfo>
#include <QRandomGenerator>

namespace brevano::net {

namespace {

// Anything already behind the 220 was sent in plain text by someone who hopes
// we will read it as if it came over TLS (CVE-2011-0411 and kin).
constexpr const char* PlaintextBehindStartTls = "The SMTP server sent data behind its answer to STARTTLS; "
                                                 "the connection was refused as unsafe.";

QByteArray toBase64(const std::string& s)
{
    return QByteArray(s.data(), qsizetype(s.size())).toBase64();
}

std::string newMessageId(const std::string& from, const std::string& fallbackDomain)
{
    const std::size_t at = from.rfind('@');
    const std::string domain = at == std::string::npos || at + 1 == from.size() ? fallbackDomain : from.substr(at + 1);
    const quint64 random = QRandomGenerator::system()->generate64();
    return "<" + QByteArray::number(random, 16).toStdString() + "."
        + std::to_string(QDateTime::currentMSecsSinceEpoch()) + "@" + domain + ">";
}

// Marks the client busy for one operation; a second one meanwhile would
// interleave its commands with the first.
class BusyGuard {
public:
    explicit BusyGuard(bool& busy) : m_busy(busy)
    {
        if (m_busy)
            throw SmtpError(FailureKind::Busy, "The SMTP client is busy with another operation.");
        m_busy = true;
    }
    ~BusyGuard() { m_busy = false; }

private:
    bool& m_busy;
};

} // namespace

SmtpClient::SmtpClient() = default;
SmtpClient::~SmtpClient() = default;

bool SmtpClient::Connected() const
{
    return m_ready && m_transport.connected();
}

bool SmtpClient::isEncrypted() const
{
    return Connected() && m_transport.encrypted();
}

QSslCertificate SmtpClient::peerCertificate() const
{
    return isEncrypted() ? m_transport.peerCertificate() : QSslCertificate();
}

std::string SmtpClient::ehloName() const
{
    if (!m_ehloName.empty())
        return m_ehloName;
    const std::string local = QHostInfo::localHostName().toStdString();
    return local.empty() ? "localhost" : local;
}

void SmtpClient::Disconnect()
{
    const bool open = m_transport.connected();
    forgetSession();
    if (!open)
        return;
    write("QUIT\r\n");
    // Closes once QUIT is written; the answer is not awaited.
    m_transport.close();
}

bool SmtpClient::socketOpen() const // for brevano-check
{
    return m_transport.open();
}

QCoro::Task<void> SmtpClient::greet(std::string name)
{
    m_caps = {};
    m_extensions.clear();
    const SmtpReply ehlo = co_await command("EHLO " + name, timeouts.reply);
    if (ehlo.code == 250) {
        m_extensions.assign(ehlo.lines.begin() + 1, ehlo.lines.end());
        m_caps = parseCapabilities(m_extensions);
        co_return;
    }
    const SmtpReply helo = co_await command("HELO " + name, timeouts.reply);
    if (helo.code != 250)
        throw SmtpError(helo.text());
}

// Someone on the path can delete the STARTTLS line to get the password in
// plain text; a server that offered it once is expected to offer it again.
void SmtpClient::checkDowngrade(const std::string& server)
{
    if (m_caps.startTls) {
        m_offeredStartTls.insert(server);
        return;
    }
    if (m_offeredStartTls.count(server) != 0)
        throw SmtpError(FailureKind::NoEncryption, "The SMTP server " + server + " offered STARTTLS before and does not now; "
                        "the connection was refused so that the login is not sent in plain text.");
}

QCoro::Task<void> SmtpClient::startTls()
{
    const SmtpReply reply = co_await command("STARTTLS", timeouts.reply, PlaintextBehindStartTls);
    if (reply.code != 220)
        throw SmtpError(reply.text());
    co_await encrypt();
}

QCoro::Task<void> SmtpClient::Connect()
{
    BusyGuard busy(m_busy);
    newSocket();
    m_greeting = {};
    m_extensions.clear();

    const auto target = splitHostPort(Host);
    if (!target)
        throw SmtpError(FailureKind::BadRequest, "The SMTP server address \"" + Host + "\" has an invalid port.");
    const std::uint16_t port = target->port.value_or(Port);
    const SmtpSecurity mode = security == SmtpSecurity::ByPort ? securityForPort(port) : security;
    const std::string name = ehloName();
    if (!isSafeForCommand(name))
        throw SmtpError(FailureKind::BadRequest, "The local host name cannot be used to greet the SMTP server.");
    const std::string server = lowerAscii(target->host) + ":" + std::to_string(port);

    try {
        co_await openConnection(QString::fromStdString(target->host), port, mode == SmtpSecurity::ImplicitTls);
        m_greeting = co_await readReply(timeouts.reply);
        if (m_greeting.code != 220)
            throw SmtpError(m_greeting.text());
        co_await greet(name);
        if (mode != SmtpSecurity::ImplicitTls) {
            checkDowngrade(server);
            if (m_caps.startTls) {
                co_await startTls();
                co_await greet(name); // capabilities from before TLS are not to be trusted
            } else if (mode == SmtpSecurity::StartTlsRequired) {
                throw SmtpError(FailureKind::NoEncryption, "The SMTP server at port " + std::to_string(port)
                                + " does not offer STARTTLS; the login is not sent over a plain connection.");
            }
        }
    } catch (...) {
        dropConnection();
        throw;
    }
    m_ready = true;
}

QCoro::Task<void> SmtpClient::login()
{
    SmtpReply reply = co_await command("AUTH LOGIN", timeouts.reply);
    if (reply.code != 334)
        throw SmtpError(reply.text());
    reply = co_await command(toBase64(Username).toStdString(), timeouts.reply);
    if (reply.code != 334)
        throw SmtpError(reply.text());
    reply = co_await command(toBase64(Password).toStdString(), timeouts.reply);
    if (reply.code != 235)
        throw SmtpError(reply.text());
    m_loggedIn = true;
}

void SmtpClient::requireConnection()
{
    if (!m_ready)
        throw SmtpError(FailureKind::Connect, "Not connected to the SMTP server.");
    if (!m_transport.connected())
        failSocket();
}

QCoro::Task<void> SmtpClient::Login()
{
    BusyGuard busy(m_busy);
    requireConnection();
    if (m_caps.authLogin && !m_loggedIn)
        co_await login();
}

QCoro::Task<void> SmtpClient::Send(const MailMessage& message)
{
    const MailMessage msg = message; // the caller's object may be gone after the first wait
    BusyGuard busy(m_busy);
    if (auto problem = checkMessage(msg))
        throw SmtpError(FailureKind::BadRequest, *problem);
    requireConnection();

    co_await command("RSET", timeouts.reply); // a fresh transaction, whatever it answers
    if (m_caps.authLogin && !m_loggedIn)
        co_await login();

    MessageFormat format;
    format.date = QDateTime::currentDateTime().toString(Qt::RFC2822Date).toStdString();
    format.messageId = newMessageId(msg.From.Address, ehloName());
    format.eightBitMime = m_caps.eightBitMime;
    FormattedMessage wire = formatMessage(msg, format);
    wire.data += ".\r\n";

    std::string mailFrom = "MAIL FROM:<" + msg.From.Address + ">";
    if (wire.eightBit)
        mailFrom += " BODY=8BITMIME";
    if (m_caps.size)
        mailFrom += " SIZE=" + std::to_string(wire.data.size());
    SmtpReply reply = co_await command(mailFrom, timeouts.reply);
    if (reply.code != 250)
        throw SmtpError(reply.text());
    for (const auto& r : msg.Recipients) {
        reply = co_await command("RCPT TO:<" + r.Address + ">", timeouts.reply);
        if (reply.code != 250 && reply.code != 251)
            throw SmtpError(reply.text());
    }
    reply = co_await command("DATA", timeouts.dataReply);
    if (reply.code != 354)
        throw SmtpError(reply.text());
    write(wire.data);
    reply = co_await readReply(timeouts.finalReply);
    if (reply.code != 250)
        throw SmtpError(reply.text());
    m_messageReply = reply; // for brevano-check
}

} // namespace brevano::net
