// The SMTP client's transport: the socket, the name lookup, bounded reading of
// whole replies, and what every failure below the dialogue leaves and says.
#include "net/smtp/smtp_client.h"

#include "net/smtp/socket_error.h"
#include "net/socket_wait.h"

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

void SmtpClient::dropConnection()
{
    m_session.closed();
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
        for (const auto& e : errors) {
            if (!m_tlsErrors.empty())
                m_tlsErrors += "; ";
            m_tlsErrors += e.errorString().toStdString();
        }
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
            if (socket != m_socket.get() || m_busy || !m_session.idle() || socket->bytesAvailable() <= 0)
                return;
            const QByteArray piece = socket->read(ReadAhead);
            const SmtpAction action = m_session.received(std::string_view(piece.constData(), std::size_t(piece.size())));
            if (action.close) // nobody to tell: the next run connects afresh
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
        fail(FailureKind::NameLookup, lookupErrorMessage(resolverCodeFor(localText(text))));
    const SocketFault fault = faultOf(error);
    const bool certificates = fault == SocketFault::TlsHandshake && !m_tlsErrors.empty();
    const FailureKind kind = fault == SocketFault::ClosedByPeer ? FailureKind::ConnectionClosed
                             : fault == SocketFault::TlsHandshake
                                 ? (certificates ? FailureKind::TlsCertificate : FailureKind::TlsHandshake)
                                 : FailureKind::Connect;
    fail(kind, socketFaultMessage(fault, certificates ? m_tlsErrors : text.toStdString()));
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
    SmtpAction failure;
    failure.type = SmtpAction::Type::Fail;
    failure.kind = kind;
    failure.text = message;
    raise(failure);
}

// The one place where a failure becomes the exception the callers see.
void SmtpClient::raise(const SmtpAction& failure)
{
    if (failure.close)
        dropConnection();
    throw SmtpError(failure.text);
}

QCoro::Task<SmtpAction> SmtpClient::readMore(Clock::time_point deadline, std::chrono::milliseconds limit)
{
    for (;;) {
        if (m_socket->bytesAvailable() > 0) {
            const QByteArray piece = m_socket->read(ReadAhead);
            co_return m_session.received(std::string_view(piece.constData(), std::size_t(piece.size())),
                                         m_socket->bytesAvailable() > 0);
        }
        if (m_socket->state() != QAbstractSocket::ConnectedState)
            failSocket();
        const auto left = remaining(deadline);
        if (left <= 0ms || !co_await socketActivity(m_socket.get(), left))
            failTimeout(limit);
    }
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
        fail(FailureKind::Timeout, socketErrorMessage(ETIMEDOUT));
    }
    switch (info->error()) {
    case QHostInfo::NoError:
        co_return;
    case QHostInfo::HostNotFound:
        fail(FailureKind::NameLookup, lookupErrorMessage(EAI_NONAME));
    default:
        fail(FailureKind::NameLookup, lookupErrorMessage(resolverCodeFor(localText(info->errorString()))));
    }
}

QCoro::Task<void> SmtpClient::openConnection(QString host, std::uint16_t port, bool implicitTls)
{
    m_tlsErrors.clear();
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
            fail(FailureKind::Timeout, socketErrorMessage(ETIMEDOUT));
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
