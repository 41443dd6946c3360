// The SMTP client over the transport: bounded reading of whole replies, and
// what every failure below the dialogue leaves and says.
#include "net/smtp/smtp_client.h"

#include "net/ascii.h"

#include <QTimer>

namespace brevano::net {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* Unasked = "The SMTP server sent data that no command asked for; the connection was closed.";

// The user's text for a failure below the dialogue.
std::string smtpText(const SocketFailure& f)
{
    if (f.kind != FailureKind::TlsCertificate && f.kind != FailureKind::TlsHandshake)
        return numberedText(f);
    std::string reasons;
    for (const auto& r : f.tlsReasons)
        reasons += (reasons.empty() ? "" : "; ") + r;
    return "The TLS handshake with the SMTP server failed: " + (reasons.empty() ? f.detail : reasons);
}

} // namespace

void SmtpClient::forgetSession()
{
    m_ready = false;
    m_loggedIn = false;
    m_expecting = false;
    m_caps = {};
    m_buffer.clear();
}

void SmtpClient::dropConnection()
{
    forgetSession();
    m_transport.abort();
}

void SmtpClient::newSocket()
{
    dropConnection();
    m_transport.tls = tls;
    watchWhileIdle();
}

// Between runs a kept connection has no command outstanding, so whatever the
// server sends then was not asked for: the connection is dropped, and the
// next run connects afresh. Dropped from the event loop, not inside the
// socket's own signal.
void SmtpClient::watchWhileIdle()
{
    m_transport.setReadyReadHandler([this] {
        QTimer::singleShot(0, &m_guard, [this] {
            if (m_ready && !m_expecting && m_transport.bytesAvailable() > 0)
                dropConnection();
        });
    });
}

void SmtpClient::write(const std::string& bytes) { m_transport.write(bytes.data(), bytes.size()); }

void SmtpClient::failSocket()
{
    const SocketFailure f = m_transport.failure();
    fail(f.kind, smtpText(f));
}

void SmtpClient::failTimeout(std::chrono::milliseconds limit)
{
    const auto ms = limit.count();
    const std::string amount = ms % 1000 != 0 ? std::to_string(ms) + " ms"
                               : ms == 1000   ? std::string("1 second")
                                              : std::to_string(ms / 1000) + " seconds";
    fail(FailureKind::Timeout, "The SMTP server did not answer within " + amount + "; the connection was closed.");
}

void SmtpClient::fail(FailureKind kind, const std::string& message)
{
    dropConnection();
    throw SmtpError(kind, message);
}

// Without pipelining one reply answers one command: bytes behind a whole reply,
// or before a command was sent, were not asked for.
QCoro::Task<SmtpReply> SmtpClient::readReply(std::chrono::milliseconds limit, const char* ifMoreFollows)
{
    const auto deadline = Clock::now() + limit;
    m_expecting = true;
    for (;;) {
        while (m_transport.bytesAvailable() > 0) {
            const QByteArray piece = m_transport.read(ReadAhead);
            m_buffer.append(piece.constData(), std::size_t(piece.size()));
            ReplyParse parsed = parseReply(m_buffer);
            switch (parsed.status) {
            case ReplyStatus::Complete:
                m_buffer.erase(0, parsed.consumed);
                if (!m_buffer.empty() || m_transport.bytesAvailable() > 0)
                    fail(FailureKind::Protocol, ifMoreFollows ? ifMoreFollows : Unasked);
                m_expecting = false;
                co_return std::move(parsed.reply);
            case ReplyStatus::LineTooLong:
                fail(FailureKind::Protocol, "Max line length exceeded.");
            case ReplyStatus::TooLong:
                fail(FailureKind::Protocol, "The SMTP server's reply is too long.");
            case ReplyStatus::Malformed:
                fail(FailureKind::Protocol, "The SMTP server sent a reply that is not SMTP.");
            case ReplyStatus::NeedMore:
                break;
            }
        }
        switch (co_await m_transport.waitForBytes(deadline)) {
        case Transport::Wait::Bytes:
            break;
        case Transport::Wait::Closed:
            failSocket();
        case Transport::Wait::TimedOut:
            failTimeout(limit);
        }
    }
}

QCoro::Task<SmtpReply> SmtpClient::command(std::string line, std::chrono::milliseconds limit, const char* ifMoreFollows)
{
    if (!m_transport.connected())
        failSocket();
    if (!m_buffer.empty() || m_transport.bytesAvailable() > 0)
        fail(FailureKind::Protocol, Unasked);
    write(line + "\r\n");
    co_return co_await readReply(limit, ifMoreFollows);
}

QCoro::Task<void> SmtpClient::openConnection(QString host, std::uint16_t port, bool implicitTls)
{
    m_expecting = true; // the greeting
    // A server that offered STARTTLS before will again: the TLS library loads
    // on a worker thread while the connection is made and the greeting read.
    const SmtpSecurity mode = security == SmtpSecurity::ByPort ? securityForPort(port) : security;
    if (mode != SmtpSecurity::StartTlsIfOffered
        || m_offeredStartTls.count(lowerAscii(host.toStdString()) + ":" + std::to_string(port)) != 0)
        preloadTls();
    try {
        co_await m_transport.connect(host, port, implicitTls, Clock::now() + timeouts.connect);
    } catch (const TransportError& e) {
        fail(e.kind(), smtpText(e.failure()));
    }
}

QCoro::Task<void> SmtpClient::encrypt()
{
    try {
        co_await m_transport.startTls(Clock::now() + timeouts.connect);
    } catch (const TransportError& e) {
        if (e.failure().deadlinePassed)
            failTimeout(timeouts.connect);
        fail(e.kind(), smtpText(e.failure()));
    }
}

QCoro::Task<void> SmtpClient::waitClosed(std::chrono::milliseconds limit)
{
    co_await m_transport.waitClosed(Clock::now() + limit);
}

void preloadTlsFor(const std::string& smtpServer)
{
    const auto target = splitHostPort(smtpServer);
    if (target && securityForPort(target->port.value_or(25)) != SmtpSecurity::StartTlsIfOffered)
        preloadTls();
}

} // namespace brevano::net
