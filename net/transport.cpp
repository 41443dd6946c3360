#include "net/transport.h"

#include "net/socket_wait.h"
#include "net/tls_trust_qt.h"

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QSslSocket>
#include <QTcpSocket>
#include <QThreadPool>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>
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

TransportError systemError(FailureKind kind, int code)
{
    return TransportError({kind, code, std::strerror(code), {}, false});
}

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

// Addresses of a name, with the port, as the resolver gives them.
struct Addresses {
    int code = 0; // the resolver's EAI_* code
    std::vector<std::pair<sockaddr_storage, socklen_t>> list;
};

Addresses resolve(const std::string& host, std::uint16_t port, int flags)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = flags | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    Addresses out;
    out.code = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
    if (out.code != 0)
        return out;
    for (const addrinfo* a = found; a; a = a->ai_next) {
        if (a->ai_addrlen > sizeof(sockaddr_storage))
            continue;
        sockaddr_storage address{};
        std::memcpy(&address, a->ai_addr, a->ai_addrlen);
        out.list.emplace_back(address, a->ai_addrlen);
    }
    ::freeaddrinfo(found);
    return out;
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
        const auto left = remaining(deadline);
        if (left <= std::chrono::milliseconds{0})
            throw timedOut();
        co_await socketActivity(m_socket.get(), left);
    }
}

namespace {

// On a worker thread, as Qt looks names up, so that the event loop goes on;
// an address given as such needs no lookup.
QCoro::Task<Addresses> lookUp(QString host, std::uint16_t port, Clock::time_point deadline)
{
    const std::string name = host.toStdString();
    if (Addresses numeric = resolve(name, port, AI_NUMERICHOST); numeric.code == 0)
        co_return numeric;
    struct Shared {
        std::mutex mutex;
        Addresses result;
    };
    auto shared = std::make_shared<Shared>();
    EventWait wait(remaining(deadline));
    QThreadPool::globalInstance()->start([shared, name, port, wake = wait.waker()] {
        // AI_ADDRCONFIG as Qt asks: no IPv6 addresses where the machine has none.
        Addresses found = resolve(name, port, AI_ADDRCONFIG);
        {
            const std::lock_guard lock(shared->mutex);
            shared->result = std::move(found);
        }
        if (QCoreApplication* app = QCoreApplication::instance())
            QMetaObject::invokeMethod(app, wake, Qt::QueuedConnection);
    });
    if (!co_await wait)
        throw timedOut();
    const std::lock_guard lock(shared->mutex);
    int code = shared->result.code;
    if (code == 0)
        co_return std::move(shared->result);
    // Three ways of saying that the name has no address here; the program has
    // always named them by the first.
    if (code == EAI_FAIL || code == EAI_NODATA)
        code = EAI_NONAME;
    throw TransportError({FailureKind::NameLookup, code, gai_strerror(code), {}, false});
}

// One connect of our own per address, in the resolver's order, as Qt would
// make them: the system's errno of a failed one is then known, where Qt
// folds several into one NetworkError. The connected descriptor, or the last
// address's failure.
QCoro::Task<int> connectSocket(Addresses addresses, Clock::time_point deadline)
{
    // Closed unless handed on, also when the task is dropped during its wait.
    struct Socket {
        int fd;
        ~Socket()
        {
            if (fd >= 0)
                ::close(fd);
        }
        int release() { return std::exchange(fd, -1); }
    };
    int error = EHOSTUNREACH; // a name with no address of a family this machine has
    for (const auto& [address, size] : addresses.list) {
        Socket socket{::socket(address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)};
        if (socket.fd < 0) {
            error = errno;
            continue;
        }
        if (::connect(socket.fd, reinterpret_cast<const sockaddr*>(&address), size) == 0)
            co_return socket.release();
        error = errno;
        if (error != EINPROGRESS)
            continue;
        QSocketNotifier writable(socket.fd, QSocketNotifier::Write);
        QObject::connect(&writable, &QSocketNotifier::activated, &writable, [&writable] { writable.setEnabled(false); });
        EventWait wait(remaining(deadline));
        wait.wakeOn(&writable, &QSocketNotifier::activated);
        if (!co_await wait)
            throw timedOut();
        socklen_t length = sizeof error;
        if (::getsockopt(socket.fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0)
            error = errno;
        if (error == 0)
            co_return socket.release();
    }
    throw systemError(error == ETIMEDOUT ? FailureKind::Timeout : FailureKind::Connect, error);
}

} // namespace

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
    Addresses addresses = co_await lookUp(host, port, deadline);
    if (encrypted)
        co_await tlsLoaded(deadline);
    const int fd = co_await connectSocket(std::move(addresses), deadline);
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
    co_await tlsLoaded(deadline);
    if (!connected())
        throw TransportError(failure());
    // The plain socket hands its connection to a TLS one: a copy of the
    // descriptor keeps the connection open while the plain socket closes its own.
    const int fd = ::fcntl(int(m_socket->socketDescriptor()), F_DUPFD_CLOEXEC, 0);
    if (fd < 0)
        throw systemError(FailureKind::Connect, errno);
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
