#include "net/transport.h"

#include "net/socket_wait.h"
#include "net/tls_trust_qt.h"

#include <QCoreApplication>
#include <QHostAddress>
#include <QHostInfo>
#include <QSslSocket>
#include <QTcpSocket>
#include <QThreadPool>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <netdb.h>
#include <unistd.h>
#include <vector>

namespace brevano::net {

namespace {

using Clock = Transport::Clock;

// Rounded up: a wait cut short by the rounding would end before its deadline.
std::chrono::milliseconds remaining(Clock::time_point deadline)
{
    return std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
}

TransportError timedOut()
{
    return TransportError({FailureKind::Timeout, ETIMEDOUT, std::strerror(ETIMEDOUT), {}, true});
}

// As the resolver wrote it, to compare with gai_strerror.
std::string localText(const QString& text) { return text.toLocal8Bit().toStdString(); }

// The one map from Qt's socket errors to a kind and the system's code.
SocketFailure mapSocketError(QAbstractSocket::SocketError error, const QString& text,
                             const std::vector<std::string>& tlsErrors)
{
    const std::string words = text.toStdString();
    switch (error) {
    case QAbstractSocket::RemoteHostClosedError:
    case QAbstractSocket::UnknownSocketError: // closed without an error of its own
        return {FailureKind::ConnectionClosed, 0, words, {}, false};
    case QAbstractSocket::HostNotFoundError:
        return {FailureKind::NameLookup, resolverCodeFor(localText(text)), words, {}, false};
    case QAbstractSocket::ConnectionRefusedError: return {FailureKind::Connect, ECONNREFUSED, words, {}, false};
    case QAbstractSocket::SocketTimeoutError: return {FailureKind::Timeout, ETIMEDOUT, words, {}, false};
    case QAbstractSocket::NetworkError: {
        const int code = networkErrno(words);
        return {code == ETIMEDOUT ? FailureKind::Timeout : FailureKind::Connect, code, words, {}, false};
    }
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

// ---- the TLS library, loaded off the calling thread ----

struct TlsLoad {
    std::mutex mutex;
    bool started = false;
    bool done = false;
    std::vector<std::function<void()>> waiters; // each posts to its own thread
};

TlsLoad& tlsLoad()
{
    static TlsLoad load;
    return load;
}

// Resumes once the library is loaded, without waiting on it on this thread.
QCoro::Task<void> tlsLoaded(Clock::time_point deadline)
{
    preloadTls();
    EventWait wait(remaining(deadline));
    {
        TlsLoad& load = tlsLoad();
        const std::lock_guard lock(load.mutex);
        if (load.done)
            co_return;
        // Posted to the application's thread, the only one a waker may run on;
        // it finds nothing to wake when the wait has ended meanwhile.
        load.waiters.push_back([wake = wait.waker()] {
            if (QCoreApplication* app = QCoreApplication::instance())
                QMetaObject::invokeMethod(app, wake, Qt::QueuedConnection);
        });
    }
    if (!co_await wait)
        throw timedOut();
}

} // namespace

void preloadTls()
{
    TlsLoad& load = tlsLoad();
    {
        const std::lock_guard lock(load.mutex);
        if (load.started)
            return;
        load.started = true;
    }
    // Qt loads its TLS plugin, libssl and libcrypto under its own locks on
    // first use; QNetworkAccessManager does the same from its worker threads.
    // The default configuration is the costly half: the backend builds its
    // cipher and curve lists the first time it is asked for.
    QThreadPool::globalInstance()->start([] {
        QSslSocket::supportsSsl();
        QSslConfiguration::defaultConfiguration();
        TlsLoad& load = tlsLoad();
        std::vector<std::function<void()>> waiters;
        {
            const std::lock_guard lock(load.mutex);
            load.done = true;
            waiters.swap(load.waiters);
        }
        for (auto& wake : waiters)
            wake();
    });
}

void Transport::SocketCloser::operator()(QTcpSocket* s) const
{
    // Closes at once and frees later: the socket may still be inside a signal.
    s->abort();
    s->deleteLater();
}

Transport::Transport(qint64 readAhead) : m_readAhead(readAhead) {}
Transport::~Transport() = default;

void Transport::adopt(QTcpSocket* socket)
{
    m_socket.reset(socket);
    socket->setReadBufferSize(m_readAhead);
    QObject::connect(socket, &QIODevice::readyRead, socket, [this] {
        if (m_onReadyRead)
            m_onReadyRead();
    });
    if (auto* ssl = qobject_cast<QSslSocket*>(socket)) {
        QSslConfiguration config = tls.value_or(QSslConfiguration::defaultConfiguration());
        config.setPeerVerifyMode(QSslSocket::VerifyPeer);
        ssl->setSslConfiguration(config);
        QObject::connect(ssl, &QSslSocket::sslErrors, ssl, [this, ssl](const QList<QSslError>& errors) {
            m_tlsErrors.push_back(certificateFailureText(certificateFindings(errors, *ssl)));
        });
    }
}

void Transport::setReadyReadHandler(std::function<void()> handler) { m_onReadyRead = std::move(handler); }

SocketFailure Transport::failure() const
{
    if (!m_socket)
        return {FailureKind::ConnectionClosed, 0, "not connected", {}, false};
    return mapSocketError(m_socket->error(), m_socket->errorString(), m_tlsErrors);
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
        const auto left = remaining(deadline);
        if (left <= std::chrono::milliseconds{0})
            throw timedOut();
        co_await socketActivity(m_socket.get(), left);
    }
}

// Looked up apart from the connection so that a failure reports the resolver's
// own code; the connection then finds the addresses in Qt's lookup cache.
QCoro::Task<void> Transport::lookUp(QString host, Clock::time_point deadline)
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
        throw timedOut();
    }
    const std::string words = info->errorString().toStdString();
    switch (info->error()) {
    case QHostInfo::NoError:
        co_return;
    case QHostInfo::HostNotFound:
        throw TransportError({FailureKind::NameLookup, EAI_NONAME, words, {}, false});
    default:
        throw TransportError({FailureKind::NameLookup, resolverCodeFor(localText(info->errorString())), words, {}, false});
    }
}

QCoro::Task<void> Transport::connect(QString host, std::uint16_t port, bool encrypted, Clock::time_point deadline)
{
    m_socket.reset();
    m_tlsErrors.clear();
    m_host = host;
    co_await lookUp(host, deadline);
    if (encrypted) {
        co_await tlsLoaded(deadline);
        auto* ssl = new QSslSocket;
        adopt(ssl);
        ssl->connectToHostEncrypted(host, port);
        co_await until([ssl] { return ssl->isEncrypted(); }, deadline);
        co_return;
    }
    adopt(new QTcpSocket);
    m_socket->connectToHost(host, port);
    QTcpSocket* socket = m_socket.get();
    co_await until([socket] { return socket->state() == QAbstractSocket::ConnectedState; }, deadline);
}

QCoro::Task<void> Transport::startTls(Clock::time_point deadline)
{
    co_await tlsLoaded(deadline);
    if (!connected())
        throw TransportError(failure());
    m_tlsErrors.clear();
    // The plain socket hands its connection to a TLS one: a copy of the
    // descriptor keeps the connection open while the plain socket closes its own.
    const int fd = ::fcntl(int(m_socket->socketDescriptor()), F_DUPFD_CLOEXEC, 0);
    if (fd < 0)
        throw TransportError({FailureKind::Connect, errno, std::strerror(errno), {}, false});
    m_socket.reset();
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

QCoro::Task<Transport::Wait> Transport::waitForBytes(Clock::time_point deadline)
{
    for (;;) {
        if (m_socket->bytesAvailable() > 0)
            co_return Wait::Bytes;
        if (m_socket->state() != QAbstractSocket::ConnectedState)
            co_return Wait::Closed;
        const auto left = remaining(deadline);
        if (left <= std::chrono::milliseconds{0})
            co_return Wait::TimedOut;
        co_await socketActivity(m_socket.get(), left);
    }
}

QCoro::Task<void> Transport::waitClosed(Clock::time_point deadline)
{
    while (open()) {
        const auto left = remaining(deadline);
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
    if (m_socket)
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
    if (m_socket)
        m_socket->disconnectFromHost();
}

void Transport::abort()
{
    if (m_socket)
        m_socket->abort();
}

} // namespace brevano::net
