#include "net/transport.h"

#include "net/connect_first.h"
#include "net/socket_wait.h"
#include "net/tls_trust_qt.h"

#include <QSslSocket>
#include <QTcpSocket>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace brevano::net {

namespace {

using Clock = Transport::Clock;

// The one map from Qt's socket errors to a kind and the system's code. Qt
// folds a reset into RemoteHostClosedError and keeps no errno for
// NetworkError: for those two, `end` is what the system said of the
// connection's end (see Transport::noteEnd), -1 when nothing was seen.
SocketFailure mapSocketError(QAbstractSocket::SocketError error, const QString& text, int end,
                             const std::vector<std::string>& tlsErrors)
{
    const std::string words = text.toStdString();
    switch (error) {
    case QAbstractSocket::RemoteHostClosedError:
    case QAbstractSocket::NetworkError:
        if (end > 0)
            return {end == ETIMEDOUT ? FailureKind::Timeout : FailureKind::Connect, end, words, {}, false};
        if (end == 0 || error == QAbstractSocket::RemoteHostClosedError)
            return {FailureKind::ConnectionClosed, 0, words, {}, false};
        return {FailureKind::Connect, EIO, words, {}, false};
    case QAbstractSocket::UnknownSocketError: // closed without an error of its own
        return {FailureKind::ConnectionClosed, 0, words, {}, false};
    case QAbstractSocket::ConnectionRefusedError: return {FailureKind::Connect, ECONNREFUSED, words, {}, false};
    case QAbstractSocket::SocketTimeoutError: return {FailureKind::Timeout, ETIMEDOUT, words, {}, false};
    case QAbstractSocket::SocketAccessError: return {FailureKind::Connect, EACCES, words, {}, false};
    case QAbstractSocket::SocketResourceError: return {FailureKind::Connect, ENOBUFS, words, {}, false};
    case QAbstractSocket::AddressInUseError: return {FailureKind::Connect, EADDRINUSE, words, {}, false};
    case QAbstractSocket::SocketAddressNotAvailableError: return {FailureKind::Connect, EADDRNOTAVAIL, words, {}, false};
    case QAbstractSocket::UnsupportedSocketOperationError: return {FailureKind::Connect, EAFNOSUPPORT, words, {}, false};
    case QAbstractSocket::SslHandshakeFailedError:
    case QAbstractSocket::SslInternalError:
    case QAbstractSocket::SslInvalidUserDataError:
        // Certificate complaints come by sslErrors; without them the handshake
        // itself failed (no common protocol, a peer that is not TLS...).
        if (!tlsErrors.empty())
            return {FailureKind::TlsCertificate, 0, words, tlsErrors, false};
        return {FailureKind::TlsHandshake, 0, words, {}, false};
    default:
        return {FailureKind::Connect, EIO, words, {}, false};
    }
}

// How a connection that Qt saw end did end, asked of the system through a
// copy of its descriptor (Qt's own is closed by then): an error still pending,
// else the TCP state. A peer that closed in order leaves CLOSE_WAIT; a reset,
// or the system giving up on the peer, leaves CLOSE, and read() has taken the
// error with it: ECONNRESET when Qt saw a close (its name for a reset), else
// ETIMEDOUT, the only other way Linux ends an established connection.
int connectionEnd(int fd, QAbstractSocket::SocketError error)
{
    int pending = 0;
    socklen_t size = sizeof pending;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &size) == 0 && pending != 0)
        return pending;
    tcp_info info{};
    size = sizeof info;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0)
        return -1;
    if (info.tcpi_state != TCP_CLOSE)
        return 0;
    return error == QAbstractSocket::RemoteHostClosedError ? ECONNRESET : ETIMEDOUT;
}

} // namespace

void Transport::SocketCloser::operator()(QTcpSocket* s) const
{
    // Closes at once and frees later: the socket may still be inside a signal.
    s->abort();
    s->deleteLater();
}

Transport::Transport(qint64 readAhead) : m_readAhead(readAhead) {}
Transport::~Transport() { drop(); }

void Transport::Descriptor::reset(int fd)
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = fd;
}

void Transport::noteEnd(QAbstractSocket::SocketError error)
{
    if (m_watch.get() < 0)
        return;
    if (error == QAbstractSocket::RemoteHostClosedError || error == QAbstractSocket::NetworkError)
        m_end = connectionEnd(m_watch.get(), error);
    // Qt has closed its descriptor: the connection ends with this copy.
    m_watch.reset();
}

void Transport::adopt(QTcpSocket* socket)
{
    m_socket.reset(socket);
    socket->setReadBufferSize(m_readAhead);
    // Before Qt tells anyone else, and before its state changes.
    QObject::connect(socket, &QAbstractSocket::errorOccurred, socket,
                     [this](QAbstractSocket::SocketError error) { noteEnd(error); });
    QObject::connect(socket, &QIODevice::readyRead, socket, [this] {
        if (m_onReadyRead)
            m_onReadyRead();
    });
    if (auto* ssl = qobject_cast<QSslSocket*>(socket)) {
        QSslConfiguration config = tls.value_or(QSslConfiguration::defaultConfiguration());
        config.setPeerVerifyMode(QSslSocket::VerifyPeer);
        ssl->setSslConfiguration(config);
        QObject::connect(ssl, &QSslSocket::sslErrors, ssl, [this, ssl](const QList<QSslError>& errors) {
            const CertificateFindings findings = certificateFindings(errors, *ssl);
            m_tlsErrors.push_back(certificateFailureText(findings));
            const CertificateCauses causes = causesOf(findings);
            m_certificate.emptyStore |= causes.emptyStore;
            m_certificate.unknownAuthority |= causes.unknownAuthority;
            m_certificate.nameMismatch |= causes.nameMismatch;
        });
    }
}

void Transport::setReadyReadHandler(std::function<void()> handler) { m_onReadyRead = std::move(handler); }

SocketFailure Transport::failure() const
{
    if (!m_socket)
        return {FailureKind::ConnectionClosed, 0, "not connected", {}, false};
    SocketFailure failure = mapSocketError(m_socket->error(), m_socket->errorString(), m_end, m_tlsErrors);
    if (failure.kind == FailureKind::TlsCertificate)
        failure.certificate = m_certificate;
    return failure;
}

// Until `done`, a socket that closed (its failure), or the deadline.
QCoro::Task<void> Transport::until(std::function<bool()> done, Clock::time_point deadline)
{
    for (;;) {
        if (done())
            co_return;
        if (m_socket->state() == QAbstractSocket::UnconnectedState)
            throw TransportError(failure());
        // A timer may fire a little early: the clock, not the wait, decides.
        const auto left = timeLeft(deadline);
        if (left <= std::chrono::milliseconds{0})
            throw deadlinePassed();
        co_await socketActivity(m_socket.get(), left);
    }
}

void Transport::drop()
{
    m_socket.reset();
    m_watch.reset();
    m_end = -1;
    m_tlsErrors.clear();
    m_certificate = {};
}

QCoro::Task<void> Transport::connect(QString host, std::uint16_t port, bool encrypted, Clock::time_point deadline)
{
    drop();
    m_host = host;
    std::vector<SocketAddress> addresses = co_await lookUp(host, port, deadline);
    const int fd = co_await connectFirst(std::move(addresses), deadline);
    m_watch.reset(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    if (encrypted) {
        co_await encryptDescriptor(fd, deadline);
        co_return;
    }
    adopt(new QTcpSocket);
    if (!m_socket->setSocketDescriptor(fd, QAbstractSocket::ConnectedState)) {
        ::close(fd);
        throw TransportError(failure());
    }
}

QCoro::Task<void> Transport::encryptDescriptor(int fd, Clock::time_point deadline)
{
    m_tlsErrors.clear();
    m_certificate = {};
    auto* ssl = new QSslSocket;
    adopt(ssl);
    if (!ssl->setSocketDescriptor(fd, QAbstractSocket::ConnectedState)) {
        ::close(fd);
        throw TransportError(failure());
    }
    ssl->setPeerVerifyName(m_host);
    ssl->startClientEncryption();
    co_await until([ssl] { return ssl->isEncrypted(); }, deadline);
}

QCoro::Task<void> Transport::startTls(Clock::time_point deadline)
{
    if (!connected())
        throw TransportError(failure());
    // The plain socket hands its connection to a TLS one: a copy of the
    // descriptor keeps the connection open while the plain socket closes its own.
    const int fd = ::fcntl(int(m_socket->socketDescriptor()), F_DUPFD_CLOEXEC, 0);
    if (fd < 0)
        throw systemFailure(FailureKind::Connect, errno);
    m_socket.reset();
    co_await encryptDescriptor(fd, deadline);
}

QCoro::Task<Transport::Wait> Transport::waitForBytes(Clock::time_point deadline)
{
    for (;;) {
        if (m_socket->bytesAvailable() > 0)
            co_return Wait::Bytes;
        if (m_socket->state() != QAbstractSocket::ConnectedState)
            co_return Wait::Closed;
        const auto left = timeLeft(deadline);
        if (left <= std::chrono::milliseconds{0})
            co_return Wait::TimedOut;
        co_await socketActivity(m_socket.get(), left);
    }
}

QCoro::Task<void> Transport::waitClosed(Clock::time_point deadline)
{
    while (open()) {
        const auto left = timeLeft(deadline);
        if (left <= std::chrono::milliseconds{0})
            co_return;
        co_await socketActivity(m_socket.get(), left);
    }
}

qint64 Transport::bytesAvailable() const { return m_socket ? m_socket->bytesAvailable() : 0; }

qint64 Transport::read(char* into, qint64 max)
{
    const qint64 got = m_socket ? m_socket->read(into, max) : 0;
    return got > 0 ? got : 0;
}

QByteArray Transport::read(qint64 max) { return m_socket ? m_socket->read(max) : QByteArray(); }

void Transport::write(const char* data, std::size_t size)
{
    // Qt would replace the error that ended the connection by its own
    // "not connected".
    if (connected())
        m_socket->write(data, qint64(size));
}

void Transport::flush()
{
    if (m_socket)
        m_socket->flush();
}

bool Transport::connected() const { return m_socket && m_socket->state() == QAbstractSocket::ConnectedState; }

bool Transport::open() const { return m_socket && m_socket->state() != QAbstractSocket::UnconnectedState; }

bool Transport::peerIsLoopback() const { return m_socket && m_socket->peerAddress().isLoopback(); }

bool Transport::encrypted() const
{
    auto* ssl = qobject_cast<QSslSocket*>(m_socket.get());
    return ssl && ssl->isEncrypted();
}

QSslCertificate Transport::peerCertificate() const
{
    auto* ssl = qobject_cast<QSslSocket*>(m_socket.get());
    return ssl && ssl->isEncrypted() ? ssl->peerCertificate() : QSslCertificate();
}

void Transport::close()
{
    // The copy would keep the connection open behind Qt's close.
    m_watch.reset();
    if (m_socket)
        m_socket->disconnectFromHost();
}

void Transport::abort()
{
    m_watch.reset();
    if (m_socket)
        m_socket->abort();
}

} // namespace brevano::net
