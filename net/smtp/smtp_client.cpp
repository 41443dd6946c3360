/*
 * Runs the mail operations by carrying out, over the transport, the actions that the session hands
 * back. Connect(), Login() and Send() take the busy flag, ask m_session for a first action and
 * give it to drive(), which writes, reads or starts TLS until the session reports done or failure.
 * Connect() has to succeed first, because the session refuses a login or a message unless it is
 * ready. Failures leave as SmtpError exceptions.
 */
#include "net/smtp/smtp_client.h"

#include "net/ascii.h"

#include <QByteArray>
#include <QDateTime>
#include <QHostInfo>
#include <QRandomGenerator>

namespace brevano::net {

namespace {

std::string newMessageId(const std::string& from, const std::string& fallbackDomain)
{
    const std::size_t at = from.rfind('@');
    const std::string domain = at == std::string::npos || at + 1 == from.size() ? fallbackDomain : from.substr(at + 1);
    const quint64 random = QRandomGenerator::system()->generate64();
    // Appended, not "<" + ...: GCC 12 warns wrongly (-Wrestrict) about that operator+.
    std::string id(1, '<');
    id += QByteArray::number(random, 16).toStdString() + "." + std::to_string(QDateTime::currentMSecsSinceEpoch())
        + "@" + domain + ">";
    return id;
}

// Marks the client busy for one operation; a second one meanwhile would
// interleave its commands with the first.
class BusyGuard {
public:
    explicit BusyGuard(bool& busy) : m_busy(busy)
    {
        // A throwing constructor runs no destructor, so the refused second operation leaves the
        // flag of the running one set.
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
    return m_session.established() && m_transport.connected();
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
    // quit() resets the session even when the socket is already gone, so Connected() is false
    // afterwards either way.
    const std::string quit = m_session.quit();
    if (!open)
        return;
    write(quit);
    // Closes once QUIT is written; the answer is not awaited.
    m_transport.close();
}

bool SmtpClient::socketOpen() const // for brevano-check
{
    return m_transport.open();
}

std::chrono::milliseconds SmtpClient::limitFor(ReplyWait wait) const
{
    switch (wait) {
    case ReplyWait::DataReply: return timeouts.dataReply;
    case ReplyWait::FinalReply: return timeouts.finalReply;
    default: return timeouts.reply;
    }
}

QCoro::Task<void> SmtpClient::drive(SmtpAction action)
{
    // A first Read is the greeting's wait.
    std::chrono::milliseconds limit = timeouts.reply;
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (const auto* out = std::get_if<SmtpWrite>(&action)) {
            if (!m_transport.connected())
                failSocket();
            write(out->bytes);
            // Stays set for the rest of the Send. fail() combines it with the session's
            // awaitingMessageReply() to tell whether the server may have the message.
            m_finalWritten = m_finalWritten || out->wait == ReplyWait::FinalReply;
            limit = limitFor(out->wait);
            deadline = std::chrono::steady_clock::now() + limit;
            action = co_await readMore(deadline, limit);
        } else if (std::holds_alternative<SmtpRead>(action)) {
            // Keeps the deadline of the last write: a reply that trickles in, or the replies to a
            // pipelined group, share one limit instead of restarting it with each piece.
            action = co_await readMore(deadline, limit);
        } else if (std::holds_alternative<SmtpStartTls>(action)) {
            co_await encrypt();
            // The session answers with a new EHLO, as it discards what the server offered before
            // TLS.
            action = m_session.tlsUp();
        } else if (const auto* done = std::get_if<SmtpDone>(&action)) {
            // A message accepted with 250 but followed by stray bytes ends here: the send counts
            // as successful, yet the connection is dropped.
            if (done->close)
                dropConnection();
            co_return;
        } else if (const auto* failure = std::get_if<SmtpFail>(&action)) {
            raise(*failure);
        } else {
            fail(FailureKind::Protocol, "The SMTP client was asked to connect in the middle of a session.");
        }
    }
}

void SmtpClient::takeUnasked()
{
    // Bytes already waiting before a command goes out would otherwise be read as its reply. A
    // ready session answers them with a failure that closes the connection, and the operation ends
    // with that error.
    if (!m_session.idle() || m_transport.bytesAvailable() <= 0)
        return;
    const QByteArray piece = m_transport.read(ReadAhead);
    const SmtpAction action = m_session.received(std::string_view(piece.constData(), std::size_t(piece.size())));
    if (const auto* failure = std::get_if<SmtpFail>(&action))
        raise(*failure);
}

QCoro::Task<void> SmtpClient::Connect()
{
    BusyGuard busy(m_busy);
    newSocket();
    // Checked before anything is opened: a bad port or an unusable EHLO name fails here without
    // touching the network.
    const SmtpAction open = m_session.connect(m_host, Port, security, ehloName());
    if (const auto* failure = std::get_if<SmtpFail>(&open))
        raise(*failure);
    const SmtpOpen target = std::get<SmtpOpen>(open);
    try {
        co_await openConnection(QString::fromStdString(target.host), target.port, target.tls);
        // Whether the peer is this machine is passed on because loginDecision() then allows a
        // login without TLS.
        SmtpAction greeting = m_session.opened(m_transport.peerIsLoopback());
        co_await drive(std::move(greeting));
    } catch (...) {
        // fail() or raise() may have dropped it already; this also covers other exceptions, so no
        // failed connect leaves a half-open session.
        dropConnection();
        throw;
    }
}

QCoro::Task<void> SmtpClient::Login()
{
    // Lives in the coroutine's frame, so the client stays busy across every suspension until the
    // task ends or throws.
    BusyGuard busy(m_busy);
    takeUnasked();
    // Named, not braced in the co_await: GCC 12 frees such temporaries twice.
    const SmtpCredentials credentials{m_username, m_password};
    // When no login is due the session returns Done at once, and drive() ends without writing
    // anything.
    SmtpAction first = m_session.login(credentials);
    co_await drive(std::move(first));
}

QCoro::Task<void> SmtpClient::Send(const MailMessage& message)
{
    const MailMessage msg = message; // the caller's object may be gone after the first wait
    BusyGuard busy(m_busy);
    MessageFormat format;
    format.date = QDateTime::currentDateTime().toString(Qt::RFC2822Date).toStdString();
    format.messageId = newMessageId(msg.From.Address, ehloName());
    takeUnasked();
    m_messageUnanswered = false;
    m_finalWritten = false;
    const SmtpCredentials credentials{m_username, m_password};
    SmtpAction first = m_session.send(msg, format, credentials);
    co_await drive(std::move(first));
}

} // namespace brevano::net
