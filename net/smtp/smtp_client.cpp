#include "net/smtp/smtp_client.h"

#include "net/ascii.h"

#include <QByteArray>
#include <QDateTime>
#include <QHostInfo>
#include <QRandomGenerator>
#include <QSslSocket>
#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <coroutine>
#include <cstring>
#include <netdb.h>
#include <vector>

namespace brevano::net {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Suspends until the socket reports anything (data, a connection, encryption,
// an error, a close) or the limit runs out. The coroutine is resumed from the
// event loop rather than from inside the socket's signal, so that what runs
// next may close or drop the socket safely.
class SocketActivity {
public:
    SocketActivity(QSslSocket* socket, std::chrono::milliseconds limit)
        : m_socket(socket), m_limit(limit) {}

    bool await_ready() const noexcept { return false; }

    void await_suspend(std::coroutine_handle<> handle)
    {
        auto wake = [this, handle](bool timedOut) {
            m_timedOut = timedOut;
            for (auto& c : m_connections)
                QObject::disconnect(c);
            m_timer->stop();
            QTimer::singleShot(0, m_socket, [handle] { handle.resume(); });
        };
        auto onEvent = [wake] { wake(false); };
        m_connections = {
            QObject::connect(m_socket, &QIODevice::readyRead, m_socket, onEvent),
            QObject::connect(m_socket, &QAbstractSocket::connected, m_socket, onEvent),
            QObject::connect(m_socket, &QAbstractSocket::disconnected, m_socket, onEvent),
            QObject::connect(m_socket, &QAbstractSocket::errorOccurred, m_socket, onEvent),
            QObject::connect(m_socket, &QSslSocket::encrypted, m_socket, onEvent),
        };
        m_timer = std::make_unique<QTimer>();
        m_timer->setSingleShot(true);
        m_connections.push_back(QObject::connect(m_timer.get(), &QTimer::timeout, m_socket, [wake] { wake(true); }));
        m_timer->start(std::max(m_limit, std::chrono::milliseconds{0}));
    }

    // False when the limit ran out.
    bool await_resume() const noexcept { return !m_timedOut; }

private:
    QSslSocket* m_socket;
    std::chrono::milliseconds m_limit;
    std::unique_ptr<QTimer> m_timer;
    std::vector<QMetaObject::Connection> m_connections;
    bool m_timedOut = false;
};

std::chrono::milliseconds remaining(Clock::time_point deadline)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
}

std::string socketErrorMessage(int number, const char* description)
{
    return "Socket Error # " + std::to_string(number) + "\n" + description + ".";
}

std::string socketErrorMessage(int errnoValue)
{
    return socketErrorMessage(errnoValue, std::strerror(errnoValue));
}

// Qt keeps the resolver's text but not its code: find the code back by the text,
// and call anything unrecognised "no such name".
std::string lookupErrorMessage(const QString& qtText)
{
    for (int code : {EAI_AGAIN, EAI_FAIL, EAI_MEMORY, EAI_NODATA, EAI_SERVICE, EAI_SYSTEM}) {
        if (qtText == QString::fromLocal8Bit(gai_strerror(code)))
            return socketErrorMessage(code, gai_strerror(code));
    }
    return socketErrorMessage(EAI_NONAME, gai_strerror(EAI_NONAME));
}

// Qt folds several connect errors into NetworkError; its text tells them apart.
int networkErrno(const QString& qtText)
{
    const QString text = qtText.toLower();
    if (text.contains(QLatin1String("timed out")))
        return ETIMEDOUT;
    if (text.contains(QLatin1String("network unreachable")))
        return ENETUNREACH;
    if (text.contains(QLatin1String("host unreachable")))
        return EHOSTUNREACH;
    if (text.contains(QLatin1String("reset")))
        return ECONNRESET;
    return EIO;
}

QByteArray toBase64(const std::string& s)
{
    return QByteArray(s.data(), qsizetype(s.size())).toBase64();
}

std::vector<std::string_view> words(std::string_view line)
{
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '=' || line[i] == '\t'))
            ++i;
        std::size_t j = i;
        while (j < line.size() && line[j] != ' ' && line[j] != '=' && line[j] != '\t')
            ++j;
        if (j > i)
            out.push_back(line.substr(i, j - i));
        i = j;
    }
    return out;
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
            throw SmtpError("The SMTP client is busy with another operation.");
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
    return m_ready && m_socket && m_socket->state() == QAbstractSocket::ConnectedState;
}

bool SmtpClient::isEncrypted() const
{
    return Connected() && m_socket->isEncrypted();
}

QSslCertificate SmtpClient::peerCertificate() const
{
    return isEncrypted() ? m_socket->peerCertificate() : QSslCertificate();
}

std::string SmtpClient::ehloName() const
{
    if (!m_ehloName.empty())
        return m_ehloName;
    const std::string local = QHostInfo::localHostName().toStdString();
    return local.empty() ? "localhost" : local;
}

void SmtpClient::dropConnection()
{
    m_ready = false;
    m_loggedIn = false;
    m_caps = {};
    m_buffer.clear();
    if (m_socket)
        m_socket->abort();
}

void SmtpClient::Disconnect()
{
    const bool open = m_socket && m_socket->state() == QAbstractSocket::ConnectedState;
    m_ready = false;
    m_loggedIn = false;
    m_caps = {};
    m_buffer.clear();
    if (!open)
        return;
    m_socket->write("QUIT\r\n");
    // Closes once QUIT is written; the answer is not awaited.
    m_socket->disconnectFromHost();
}

void SmtpClient::write(const std::string& bytes)
{
    m_socket->write(bytes.data(), qint64(bytes.size()));
}

void SmtpClient::failSocket()
{
    const auto error = m_socket->error();
    const QString text = m_socket->errorString();
    const std::string tlsErrors = m_tlsErrors;
    dropConnection();
    switch (error) {
    case QAbstractSocket::RemoteHostClosedError:
    case QAbstractSocket::UnknownSocketError: // closed without an error of its own
        throw SmtpError("Connection Closed Gracefully.");
    case QAbstractSocket::ConnectionRefusedError:
        throw SmtpError(socketErrorMessage(ECONNREFUSED));
    case QAbstractSocket::HostNotFoundError:
        throw SmtpError(lookupErrorMessage(text));
    case QAbstractSocket::SocketTimeoutError:
        throw SmtpError(socketErrorMessage(ETIMEDOUT));
    case QAbstractSocket::NetworkError:
        throw SmtpError(socketErrorMessage(networkErrno(text)));
    case QAbstractSocket::SocketAccessError:
        throw SmtpError(socketErrorMessage(EACCES));
    case QAbstractSocket::SocketResourceError:
        throw SmtpError(socketErrorMessage(ENOBUFS));
    case QAbstractSocket::AddressInUseError:
        throw SmtpError(socketErrorMessage(EADDRINUSE));
    case QAbstractSocket::SocketAddressNotAvailableError:
        throw SmtpError(socketErrorMessage(EADDRNOTAVAIL));
    case QAbstractSocket::UnsupportedSocketOperationError:
        throw SmtpError(socketErrorMessage(EAFNOSUPPORT));
    case QAbstractSocket::SslHandshakeFailedError:
    case QAbstractSocket::SslInternalError:
    case QAbstractSocket::SslInvalidUserDataError:
        throw SmtpError("The TLS handshake with the SMTP server failed: "
                        + (tlsErrors.empty() ? text.toStdString() : tlsErrors));
    default:
        throw SmtpError(socketErrorMessage(EIO));
    }
}

void SmtpClient::failTimeout(std::chrono::milliseconds limit)
{
    dropConnection();
    const auto ms = limit.count();
    const std::string amount = ms % 1000 != 0 ? std::to_string(ms) + " ms"
                               : ms == 1000   ? std::string("1 second")
                                              : std::to_string(ms / 1000) + " seconds";
    throw SmtpError("The SMTP server did not answer within " + amount + "; the connection was closed.");
}

QCoro::Task<SmtpReply> SmtpClient::readReply(std::chrono::milliseconds limit)
{
    const auto deadline = Clock::now() + limit;
    for (;;) {
        const QByteArray fresh = m_socket->readAll();
        m_buffer.append(fresh.constData(), std::size_t(fresh.size()));
        ReplyParse parsed = parseReply(m_buffer);
        switch (parsed.status) {
        case ReplyStatus::Complete:
            m_buffer.erase(0, parsed.consumed);
            co_return std::move(parsed.reply);
        case ReplyStatus::LineTooLong:
            dropConnection();
            throw SmtpError("Max line length exceeded.");
        case ReplyStatus::TooLong:
            dropConnection();
            throw SmtpError("The SMTP server's reply is too long.");
        case ReplyStatus::Malformed:
            dropConnection();
            throw SmtpError("The SMTP server sent a reply that is not SMTP.");
        case ReplyStatus::NeedMore:
            break;
        }
        if (m_socket->state() != QAbstractSocket::ConnectedState)
            failSocket();
        const auto left = remaining(deadline);
        if (left <= 0ms || !co_await SocketActivity(m_socket.get(), left))
            failTimeout(limit);
    }
}

QCoro::Task<SmtpReply> SmtpClient::command(std::string line, std::chrono::milliseconds limit)
{
    if (m_socket->state() != QAbstractSocket::ConnectedState)
        failSocket();
    write(line + "\r\n");
    co_return co_await readReply(limit);
}

QCoro::Task<void> SmtpClient::openConnection(QString host, std::uint16_t port, bool implicitTls)
{
    m_tlsErrors.clear();
    if (implicitTls)
        m_socket->connectToHostEncrypted(host, port);
    else
        m_socket->connectToHost(host, port);
    const auto deadline = Clock::now() + timeouts.connect;
    for (;;) {
        const bool done = implicitTls ? m_socket->isEncrypted()
                                      : m_socket->state() == QAbstractSocket::ConnectedState;
        if (done)
            co_return;
        if (m_socket->state() == QAbstractSocket::UnconnectedState)
            failSocket();
        const auto left = remaining(deadline);
        if (left <= 0ms || !co_await SocketActivity(m_socket.get(), left)) {
            dropConnection();
            throw SmtpError(socketErrorMessage(ETIMEDOUT));
        }
    }
}

QCoro::Task<void> SmtpClient::greet(std::string name)
{
    m_caps = {};
    m_extensions.clear();
    const SmtpReply ehlo = co_await command("EHLO " + name, timeouts.reply);
    if (ehlo.code == 250) {
        m_extensions.assign(ehlo.lines.begin() + 1, ehlo.lines.end());
        for (std::size_t i = 1; i < ehlo.lines.size(); ++i) {
            const auto w = words(ehlo.lines[i]);
            if (w.empty())
                continue;
            if (equalsIgnoreCase(w[0], "STARTTLS"))
                m_caps.startTls = true;
            else if (equalsIgnoreCase(w[0], "8BITMIME"))
                m_caps.eightBitMime = true;
            else if (equalsIgnoreCase(w[0], "SIZE"))
                m_caps.size = true;
            else if (equalsIgnoreCase(w[0], "AUTH")) {
                for (std::size_t k = 1; k < w.size(); ++k)
                    m_caps.authLogin = m_caps.authLogin || equalsIgnoreCase(w[k], "LOGIN");
            }
        }
        co_return;
    }
    const SmtpReply helo = co_await command("HELO " + name, timeouts.reply);
    if (helo.code != 250)
        throw SmtpError(helo.text());
}

QCoro::Task<void> SmtpClient::startTls()
{
    const SmtpReply reply = co_await command("STARTTLS", timeouts.reply);
    if (reply.code != 220)
        throw SmtpError(reply.text());
    // Anything already behind the 220 was sent in plain text by someone who
    // hopes we will read it as if it came over TLS (CVE-2011-0411 and kin).
    if (!m_buffer.empty() || m_socket->bytesAvailable() > 0)
        throw SmtpError("The SMTP server sent data behind its answer to STARTTLS; "
                        "the connection was refused as unsafe.");
    m_tlsErrors.clear();
    m_socket->startClientEncryption();
    const auto deadline = Clock::now() + timeouts.connect;
    while (!m_socket->isEncrypted()) {
        if (m_socket->state() != QAbstractSocket::ConnectedState)
            failSocket();
        const auto left = remaining(deadline);
        if (left <= 0ms || !co_await SocketActivity(m_socket.get(), left))
            failTimeout(timeouts.connect);
    }
}

QCoro::Task<void> SmtpClient::Connect()
{
    BusyGuard busy(m_busy);
    if (m_socket) {
        m_socket->abort();
        m_socket.release()->deleteLater();
    }
    dropConnection();
    m_greeting = {};
    m_extensions.clear();

    const auto target = splitHostPort(Host);
    if (!target)
        throw SmtpError("The SMTP server address \"" + Host + "\" has an invalid port.");
    const std::uint16_t port = target->port.value_or(Port);
    const SmtpSecurity mode = security == SmtpSecurity::ByPort ? securityForPort(port) : security;
    const std::string name = ehloName();
    if (!isSafeForCommand(name))
        throw SmtpError("The local host name cannot be used to greet the SMTP server.");

    m_socket = std::make_unique<QSslSocket>();
    if (tls)
        m_socket->setSslConfiguration(*tls);
    QObject::connect(m_socket.get(), &QSslSocket::sslErrors, m_socket.get(), [this](const QList<QSslError>& errors) {
        for (const auto& e : errors) {
            if (!m_tlsErrors.empty())
                m_tlsErrors += "; ";
            m_tlsErrors += e.errorString().toStdString();
        }
    });

    try {
        co_await openConnection(QString::fromStdString(target->host), port, mode == SmtpSecurity::ImplicitTls);
        m_greeting = co_await readReply(timeouts.reply);
        if (m_greeting.code != 220)
            throw SmtpError(m_greeting.text());
        co_await greet(name);
        if (mode != SmtpSecurity::ImplicitTls) {
            if (m_caps.startTls) {
                co_await startTls();
                co_await greet(name); // capabilities from before TLS are not to be trusted
            } else if (mode == SmtpSecurity::StartTlsRequired) {
                throw SmtpError("The SMTP server at port " + std::to_string(port)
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

QCoro::Task<void> SmtpClient::Login()
{
    BusyGuard busy(m_busy);
    if (!m_socket || !m_ready)
        throw SmtpError("Not connected to the SMTP server.");
    if (m_socket->state() != QAbstractSocket::ConnectedState)
        failSocket();
    if (m_caps.authLogin && !m_loggedIn)
        co_await login();
}

QCoro::Task<void> SmtpClient::Send(const MailMessage& message)
{
    const MailMessage msg = message; // the caller's object may be gone after the first wait
    BusyGuard busy(m_busy);
    if (auto problem = checkMessage(msg))
        throw SmtpError(*problem);
    if (!m_socket || !m_ready)
        throw SmtpError("Not connected to the SMTP server.");
    if (m_socket->state() != QAbstractSocket::ConnectedState)
        failSocket();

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
}

} // namespace brevano::net
