// SmtpClient's I/O over the transport: bounded reading of whole replies, and
// what every failure below the dialogue leaves and says.
#include "net/smtp/smtp_client.h"

#include "net/ascii.h"

#include <QTimer>

namespace brevano::net {

namespace {

using namespace std::chrono_literals;

using Clock = std::chrono::steady_clock;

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

void SmtpClient::dropConnection()
{
    m_session.closed();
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
            if (m_busy || !m_session.idle() || m_transport.bytesAvailable() <= 0)
                return;
            const QByteArray piece = m_transport.read(ReadAhead);
            const SmtpAction action = m_session.received(std::string_view(piece.constData(), std::size_t(piece.size())));
            if (closesConnection(action)) // nobody to tell: the next run connects afresh
                dropConnection();
        });
    });
}

void SmtpClient::write(const std::string& bytes)
{
    m_transport.write(bytes.data(), bytes.size());
    // Out now, not one more turn of the event loop later when Qt would see
    // the socket writable: the server answers sooner.
    m_transport.flush();
}

void SmtpClient::failSocket()
{
    const SocketFailure f = m_transport.failure();
    fail(f.kind, smtpText(f), f.certificate);
}

void SmtpClient::failTimeout(std::chrono::milliseconds limit)
{
    const auto ms = limit.count();
    const std::string amount = ms % 1000 != 0 ? std::to_string(ms) + " ms"
                               : ms == 1000   ? std::string("1 second")
                                              : std::to_string(ms / 1000) + " seconds";
    fail(FailureKind::Timeout, "The SMTP server did not answer within " + amount + "; the connection was closed.");
}

void SmtpClient::fail(FailureKind kind, const std::string& message, CertificateCauses certificate)
{
    m_messageUnanswered = m_finalWritten && m_session.awaitingMessageReply();
    dropConnection();
    throw SmtpError(kind, message, certificate);
}

// The one place where a failure of the dialogue becomes the exception the callers see.
void SmtpClient::raise(const SmtpFail& failure)
{
    if (failure.close)
        dropConnection();
    throw SmtpError(failure.kind, failure.text);
}

QCoro::Task<SmtpAction> SmtpClient::readMore(Clock::time_point deadline, std::chrono::milliseconds limit)
{
    for (;;) {
        if (m_transport.bytesAvailable() > 0) {
            const QByteArray piece = m_transport.read(ReadAhead);
            co_return m_session.received(std::string_view(piece.constData(), std::size_t(piece.size())),
                                         m_transport.bytesAvailable() > 0);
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

QCoro::Task<void> SmtpClient::openConnection(QString host, std::uint16_t port, bool implicitTls)
{
    try {
        co_await m_transport.connect(host, port, implicitTls, Clock::now() + timeouts.connect);
    } catch (const TransportError& e) {
        fail(e.kind(), smtpText(e.failure()), e.failure().certificate);
    }
}

QCoro::Task<void> SmtpClient::encrypt()
{
    try {
        co_await m_transport.startTls(Clock::now() + timeouts.connect);
    } catch (const TransportError& e) {
        if (e.failure().deadlinePassed)
            failTimeout(timeouts.connect);
        fail(e.kind(), smtpText(e.failure()), e.failure().certificate);
    }
}

QCoro::Task<void> SmtpClient::waitClosed(std::chrono::milliseconds limit)
{
    co_await m_transport.waitClosed(Clock::now() + limit);
}

} // namespace brevano::net
