// The SMTP client's transport: the socket, the name lookup, bounded reading of
// whole replies, and what every failure below the dialogue leaves and says.
#include "net/smtp/smtp_client.h"

#include "net/smtp/socket_error.h"
#include "net/socket_wait.h"
#include "net/tls_trust_qt.h"

#include <QHostAddress>
#include <QHostInfo>
#include <QSslSocket>
#include <QTimer>

#include <cerrno>
#include <netdb.h>

namespace brevano::net {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// How far Qt may read ahead of the reply reader, which takes at most this much
// at a time. A reply is judged whole against MaxReplyLength, so at no moment
// is much more than that held for a server, whatever it sends and whenever.
constexpr qint64 ReadAhead = 16 * 1024;

constexpr const char* Unasked = "The SMTP server sent data that no command asked for; the connection was closed.";

std::chrono::milliseconds remaining(Clock::time_point deadline)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
}

SocketFault faultOf(QAbstractSocket::SocketError error)
{
    switch (error) {
    case QAbstractSocket::RemoteHostClosedError:
    case QAbstractSocket::UnknownSocketError: // closed without an error of its own
        return SocketFault::ClosedByPeer;
    case QAbstractSocket::ConnectionRefusedError: return SocketFault::Refused;
    case QAbstractSocket::SocketTimeoutError: return SocketFault::TimedOut;
    case QAbstractSocket::NetworkError: return SocketFault::Network;
    case QAbstractSocket::SocketAccessError: return SocketFault::Access;
    case QAbstractSocket::SocketResourceError: return SocketFault::Resource;
    case QAbstractSocket::AddressInUseError: return SocketFault::AddressInUse;
    case QAbstractSocket::SocketAddressNotAvailableError: return SocketFault::AddressNotAvailable;
    case QAbstractSocket::UnsupportedSocketOperationError: return SocketFault::Unsupported;
    case QAbstractSocket::SslHandshakeFailedError:
    case QAbstractSocket::SslInternalError:
    case QAbstractSocket::SslInvalidUserDataError:
        return SocketFault::TlsHandshake;
    default:
        return SocketFault::Other;
    }
}

// As the resolver wrote it, to compare with gai_strerror.
std::string localText(const QString& text)
{
    return text.toLocal8Bit().toStdString();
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
    if (m_socket)
        m_socket->abort();
}

void SmtpClient::newSocket()
{
    QObject::disconnect(m_idleWatch);
    if (m_socket) {
        m_socket->abort();
        m_socket.release()->deleteLater();
    }
    dropConnection();
    m_socket = std::make_unique<QSslSocket>();
    m_socket->setReadBufferSize(ReadAhead);
    if (tls)
        m_socket->setSslConfiguration(*tls);
    QObject::connect(m_socket.get(), &QSslSocket::sslErrors, &m_guard, [this](const QList<QSslError>& errors) {
        m_tlsErrors = certificateFailureText(certificateFindings(errors, *m_socket));
    });
    watchWhileIdle();
}

// Between runs a kept connection has no command outstanding, so whatever the
// server sends then was not asked for: the connection is dropped, and the
// next run connects afresh. Dropped from the event loop, not inside the
// socket's own signal.
void SmtpClient::watchWhileIdle()
{
    QSslSocket* socket = m_socket.get();
    m_idleWatch = QObject::connect(socket, &QIODevice::readyRead, &m_guard, [this, socket] {
        QTimer::singleShot(0, &m_guard, [this, socket] {
            if (socket == m_socket.get() && m_ready && !m_expecting && socket->bytesAvailable() > 0)
                dropConnection();
        });
    });
}

void SmtpClient::write(const std::string& bytes)
{
    m_socket->write(bytes.data(), qint64(bytes.size()));
}

void SmtpClient::failSocket()
{
    const auto error = m_socket->error();
    const QString text = m_socket->errorString();
    if (error == QAbstractSocket::HostNotFoundError)
        fail(lookupErrorMessage(resolverCodeFor(localText(text))));
    const SocketFault fault = faultOf(error);
    const bool certificates = fault == SocketFault::TlsHandshake && !m_tlsErrors.empty();
    fail(socketFaultMessage(fault, certificates ? m_tlsErrors : text.toStdString()));
}

void SmtpClient::failTimeout(std::chrono::milliseconds limit)
{
    const auto ms = limit.count();
    const std::string amount = ms % 1000 != 0 ? std::to_string(ms) + " ms"
                               : ms == 1000   ? std::string("1 second")
                                              : std::to_string(ms / 1000) + " seconds";
    fail("The SMTP server did not answer within " + amount + "; the connection was closed.");
}

void SmtpClient::fail(const std::string& message)
{
    dropConnection();
    throw SmtpError(message);
}

// Without pipelining one reply answers one command: bytes behind a whole reply,
// or before a command was sent, were not asked for.
QCoro::Task<SmtpReply> SmtpClient::readReply(std::chrono::milliseconds limit, const char* ifMoreFollows)
{
    const auto deadline = Clock::now() + limit;
    m_expecting = true;
    for (;;) {
        while (m_socket->bytesAvailable() > 0) {
            const QByteArray piece = m_socket->read(ReadAhead);
            m_buffer.append(piece.constData(), std::size_t(piece.size()));
            ReplyParse parsed = parseReply(m_buffer);
            switch (parsed.status) {
            case ReplyStatus::Complete:
                m_buffer.erase(0, parsed.consumed);
                if (!m_buffer.empty() || m_socket->bytesAvailable() > 0)
                    fail(ifMoreFollows ? ifMoreFollows : Unasked);
                m_expecting = false;
                co_return std::move(parsed.reply);
            case ReplyStatus::LineTooLong:
                fail("Max line length exceeded.");
            case ReplyStatus::TooLong:
                fail("The SMTP server's reply is too long.");
            case ReplyStatus::Malformed:
                fail("The SMTP server sent a reply that is not SMTP.");
            case ReplyStatus::NeedMore:
                break;
            }
        }
        if (m_socket->state() != QAbstractSocket::ConnectedState)
            failSocket();
        const auto left = remaining(deadline);
        if (left <= 0ms || !co_await socketActivity(m_socket.get(), left))
            failTimeout(limit);
    }
}

QCoro::Task<SmtpReply> SmtpClient::command(std::string line, std::chrono::milliseconds limit, const char* ifMoreFollows)
{
    if (m_socket->state() != QAbstractSocket::ConnectedState)
        failSocket();
    if (!m_buffer.empty() || m_socket->bytesAvailable() > 0)
        fail(Unasked);
    write(line + "\r\n");
    co_return co_await readReply(limit, ifMoreFollows);
}

// Looked up apart from the connection so that a failure reports the resolver's
// own code; the connection then finds the addresses in Qt's lookup cache.
QCoro::Task<void> SmtpClient::lookUp(QString host, Clock::time_point deadline)
{
    if (QHostAddress().setAddress(host))
        co_return;
    auto info = std::make_shared<QHostInfo>();
    EventWait wait(remaining(deadline));
    const int id = QHostInfo::lookupHost(host, wait.context(), [info, done = wait.waker()](const QHostInfo& result) {
        *info = result;
        done();
    });
    if (!co_await wait) {
        QHostInfo::abortHostLookup(id);
        fail(socketErrorMessage(ETIMEDOUT));
    }
    switch (info->error()) {
    case QHostInfo::NoError:
        co_return;
    case QHostInfo::HostNotFound:
        fail(lookupErrorMessage(EAI_NONAME));
    default:
        fail(lookupErrorMessage(resolverCodeFor(localText(info->errorString()))));
    }
}

QCoro::Task<void> SmtpClient::openConnection(QString host, std::uint16_t port, bool implicitTls)
{
    m_tlsErrors.clear();
    m_expecting = true; // the greeting
    const auto deadline = Clock::now() + timeouts.connect;
    co_await lookUp(host, deadline);
    if (implicitTls)
        m_socket->connectToHostEncrypted(host, port);
    else
        m_socket->connectToHost(host, port);
    for (;;) {
        const bool done = implicitTls ? m_socket->isEncrypted()
                                      : m_socket->state() == QAbstractSocket::ConnectedState;
        if (done)
            co_return;
        if (m_socket->state() == QAbstractSocket::UnconnectedState)
            failSocket();
        const auto left = remaining(deadline);
        if (left <= 0ms || !co_await socketActivity(m_socket.get(), left))
            fail(socketErrorMessage(ETIMEDOUT));
    }
}

QCoro::Task<void> SmtpClient::encrypt()
{
    m_tlsErrors.clear();
    m_socket->startClientEncryption();
    const auto deadline = Clock::now() + timeouts.connect;
    while (!m_socket->isEncrypted()) {
        if (m_socket->state() != QAbstractSocket::ConnectedState)
            failSocket();
        const auto left = remaining(deadline);
        if (left <= 0ms || !co_await socketActivity(m_socket.get(), left))
            failTimeout(timeouts.connect);
    }
}

} // namespace brevano::net
