/*
 * Plays the server side of an SMTP conversation on loopback sockets, with answers that a test can
 * script, delay, split or cut off. Each accepted socket gets a Session; onReadable() gathers its
 * bytes and cuts them into lines, handleLine() records a command and asks next() for the answer,
 * and send() schedules the writes on timers. Everything runs on the thread's event loop, so a
 * client in the same thread must let that loop run while it waits. The script, its use counters
 * and the recorded lines belong to the server and are shared by all connections; the mode, the
 * buffer and the envelope belong to one session.
 */
#include "tests/smtp/fake_smtp_server.h"

#include <sys/socket.h>
#include "net/ascii.h"

#include <QFile>
#include <QSslKey>
#include <QSslSocket>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace brevano::test {

// Lives from incomingConnection() until the server is destroyed, even when its connection ended
// long before. The lambdas that hold a bare Session pointer depend on that.
struct FakeSmtpServer::Session {
    // Becomes null once the socket has deleted itself after a disconnect, so test it before each
    // use.
    QPointer<QSslSocket> socket;
    std::string buffer;
    // Says how the next line is read: as a command, as one of the two credential lines, or as
    // message text.
    enum class Mode { Command, AuthUser, AuthPass, Data } mode = Mode::Command;
    ReceivedMessage envelope;
    // When the next reply may start: keeps replies in order whatever their delays.
    std::chrono::steady_clock::time_point busyUntil = std::chrono::steady_clock::now();
};

FakeSmtpServer::FakeSmtpServer(QObject* parent) : QTcpServer(parent) {}

FakeSmtpServer::~FakeSmtpServer()
{
    // The sockets are aborted before their sessions go, so no late readyRead can reach a deleted
    // session. The socket objects are children of the server and are freed with it.
    for (Session* s : m_sessions) {
        if (s->socket)
            s->socket->abort();
        delete s;
    }
}

bool FakeSmtpServer::start()
{
    return listen(QHostAddress::LocalHost, 0);
}

void FakeSmtpServer::script(const std::string& verb, std::vector<FakeReply> replies)
{
    // Keys are stored in upper case because next() looks a verb up as given and handleLine()
    // passes it upper-cased.
    const QString key = QString::fromStdString(verb).toUpper();
    m_script[key] = std::move(replies);
    // Scripting a verb again starts at the first new reply. An empty list brings back the default
    // answer, since next() passes over empty scripts.
    m_used[key] = 0;
}

FakeReply FakeSmtpServer::next(const std::string& verb)
{
    const QString key = QString::fromStdString(verb);
    auto it = m_script.find(key);
    if (it != m_script.end() && !it->empty()) {
        int& used = m_used[key];
        // The index stops at the last reply: with two replies, calls one to four take 0, 1, 1, 1.
        const FakeReply reply = (*it)[std::size_t(std::min<int>(used, int(it->size()) - 1))];
        ++used;
        return reply;
    }
    if (key == "EHLO")
        return {"250-fake.test\r\n250 8BITMIME\r\n"};
    if (key == "HELO" || key == "RSET" || key == "MAIL" || key == "RCPT" || key == "NOOP")
        return {"250 2.0.0 OK\r\n"};
    if (key == "DATA")
        return {"354 Go ahead\r\n"};
    if (key == "QUIT")
        return {"221 2.0.0 Bye\r\n", {}, FakeReply::Then::Close};
    // Without setTls() this falls through to the 502 at the end.
    if (key == "STARTTLS" && m_hasTls)
        return {"220 2.0.0 Ready to start TLS\r\n", {}, FakeReply::Then::StartTls};
    if (key == "AUTH")
        return {"334 VXNlcm5hbWU6\r\n"};
    if (key == "AUTH:USER")
        return {"334 UGFzc3dvcmQ6\r\n"};
    if (key == "AUTH:PASS")
        return {"235 2.7.0 Accepted\r\n"};
    if (key == ".")
        return {"250 2.0.0 Queued\r\n"};
    return {"502 5.5.1 Unrecognized command\r\n"};
}

int FakeSmtpServer::openConnections() const
{
    // Sessions outlive their sockets, so the size of the list would count closed connections too.
    return int(std::count_if(m_sessions.begin(), m_sessions.end(), [](const Session* s) {
        return s->socket && s->socket->state() == QAbstractSocket::ConnectedState;
    }));
}

void FakeSmtpServer::flood(const QByteArray& pattern, qint64 bytes)
{
    if (pattern.isEmpty())
        return;
    for (Session* s : m_sessions) {
        QPointer<QSslSocket> socket = s->socket;
        if (!socket || socket->state() != QAbstractSocket::ConnectedState)
            continue;
        // Shared because connect() keeps its own copy of the lambda; both copies must count down
        // the same remainder.
        auto left = std::make_shared<qint64>(bytes);
        auto pump = [this, socket, pattern, left] {
            while (socket && socket->state() == QAbstractSocket::ConnectedState && *left > 0
                   && socket->bytesToWrite() < 256 * 1024) {
                // The last write is cut to fit: 25 bytes of a 10-byte pattern go out as 10, 10 and
                // 5.
                const qint64 n = socket->write(pattern.constData(), std::min<qint64>(pattern.size(), *left));
                if (n <= 0)
                    return;
                *left -= n;
                m_floodSent += n;
            }
        };
        // Each time the socket has passed bytes on, the queue is topped up again. With the socket
        // as context the connection ends when the socket does.
        connect(socket, &QIODevice::bytesWritten, socket, pump);
        pump();
    }
}

void FakeSmtpServer::hangUp(const std::string& farewell)
{
    for (Session* s : m_sessions) {
        if (!s->socket || s->socket->state() != QAbstractSocket::ConnectedState)
            continue;
        s->socket->write(farewell.data(), qint64(farewell.size()));
        // The farewell has to leave Qt's buffer first, because nothing can be sent once the
        // sending side is shut.
        s->socket->flush();
        ::shutdown(int(s->socket->socketDescriptor()), SHUT_WR);
    }
}

void FakeSmtpServer::incomingConnection(qintptr descriptor)
{
    auto* socket = new QSslSocket(this);
    if (!socket->setSocketDescriptor(descriptor)) {
        delete socket;
        return;
    }
    ++m_connections;
    auto* session = new Session;
    session->socket = socket;
    m_sessions.push_back(session);
    // Turns off Nagle's algorithm, so that single bytes sent with a byteGap are not held back and
    // joined.
    socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    connect(socket, &QIODevice::readyRead, this, [this, session] { onReadable(session); });
    connect(socket, &QAbstractSocket::disconnected, socket, &QObject::deleteLater);
    if (m_implicitTls) {
        socket->setSslConfiguration(m_tls);
        // The greeting must wait for the handshake here. STARTTLS does not connect this signal, so
        // no second greeting follows its handshake.
        connect(socket, &QSslSocket::encrypted, this, [this, session] { send(session, m_greeting); });
        socket->startServerEncryption();
        return;
    }
    send(session, m_greeting);
}

void FakeSmtpServer::send(Session* session, FakeReply reply)
{
    if (!session->socket)
        return;
    using namespace std::chrono;
    const auto now = steady_clock::now();
    // A reply starts after the one before it has ended, plus its own delay. If the first is due at
    // 300 ms and a second without delay is queued at 10 ms, the second also waits until 300 ms, so
    // replies keep their order.
    const auto startAt = std::max(now, session->busyUntil) + reply.delay;
    const auto gap = reply.byteGap;
    // Without a gap there is one piece even for an empty text, so a reply that says nothing can
    // still close or reset the connection.
    const std::size_t pieces = gap.count() > 0 ? reply.text.size() : 1;
    session->busyUntil = startAt + gap * std::int64_t(pieces);
    QPointer<QSslSocket> socket = session->socket;
    for (std::size_t i = 0; i < pieces; ++i) {
        const std::string piece = gap.count() > 0 ? reply.text.substr(i, 1) : reply.text;
        const bool lastPiece = i + 1 == pieces;
        const auto at = duration_cast<milliseconds>(startAt + gap * std::int64_t(i) - now);
        // The socket is the timer's context, so pieces still pending are dropped when it is
        // deleted.
        QTimer::singleShot(std::max(at, milliseconds{0}), socket, [this, socket, piece, lastPiece, reply] {
            if (!socket || socket->state() != QAbstractSocket::ConnectedState)
                return;
            if (!piece.empty())
                socket->write(piece.data(), qint64(piece.size()));
            socket->flush();
            if (!lastPiece)
                return;
            if (!reply.unasked.empty()) {
                QTimer::singleShot(reply.unaskedAfter, socket, [socket, bytes = reply.unasked] {
                    if (socket->state() == QAbstractSocket::ConnectedState)
                        socket->write(bytes.data(), qint64(bytes.size()));
                });
            }
            if (reply.then == FakeReply::Then::Close) {
                socket->disconnectFromHost();
            } else if (reply.then == FakeReply::Then::Reset) {
                // Lingering for zero seconds turns the close into a reset. It has to be set while
                // the descriptor is still open, hence before abort().
                const linger now{1, 0};
                ::setsockopt(int(socket->socketDescriptor()), SOL_SOCKET, SO_LINGER, &now, sizeof now);
                socket->abort();
            } else if (reply.then == FakeReply::Then::StartTls) {
                // The reply was written and flushed above, so the 220 travels in plain text and
                // TLS starts behind it.
                socket->setSslConfiguration(m_tls);
                socket->startServerEncryption();
            }
        });
    }
}

void FakeSmtpServer::onReadable(Session* session)
{
    if (!session->socket)
        return;
    const QByteArray bytes = session->socket->readAll();
    session->buffer.append(bytes.constData(), std::size_t(bytes.size()));
    std::size_t lf;
    // Only whole lines are taken; a half line stays in the buffer for the next call. The mode
    // changes while a line is handled, not when its reply goes out, so message text that arrived
    // together with DATA is read as text.
    while ((lf = session->buffer.find('\n')) != std::string::npos) {
        std::string line = session->buffer.substr(0, lf + 1);
        session->buffer.erase(0, lf + 1);
        if (session->mode == Session::Mode::Data) {
            if (line == ".\r\n" || line == ".\n") {
                session->mode = Session::Mode::Command;
                FakeReply reply = next(".");
                // Only a 2xx answer records the message. The text is cleared either way, while
                // sender and recipients stay until RSET, EHLO, HELO or an accepted MAIL.
                if (reply.text.rfind('2', 0) == 0)
                    m_messages.push_back(session->envelope);
                session->envelope.raw.clear();
                send(session, reply);
            } else {
                // Kept as it came, line end and doubled leading dots included.
                session->envelope.raw += line;
            }
            continue;
        }
        line.pop_back();
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        handleLine(session, line);
    }
}

void FakeSmtpServer::handleLine(Session* session, const std::string& line)
{
    m_commands.push_back(line);
    if (session->socket && session->socket->isEncrypted())
        m_tlsCommands.push_back(line);

    if (session->mode == Session::Mode::AuthUser || session->mode == Session::Mode::AuthPass) {
        const bool user = session->mode == Session::Mode::AuthUser;
        FakeReply reply = next(user ? "AUTH:USER" : "AUTH:PASS");
        // Only a 334 to the user name leads on to the password; any other answer, and any answer
        // to the password, returns to commands.
        session->mode = user && reply.text.rfind("334", 0) == 0 ? Session::Mode::AuthPass : Session::Mode::Command;
        send(session, reply);
        return;
    }

    const std::string verb = net::upperAscii(line.substr(0, line.find(' ')));
    // For "MAIL FROM:<a@b>" the verb is "MAIL" and the argument "FROM:<a@b>"; a bare "QUIT" leaves
    // the argument empty.
    const std::string argument = line.size() > verb.size() + 1 ? line.substr(verb.size() + 1) : std::string();
    FakeReply reply = next(verb);
    const bool positive = !reply.text.empty() && (reply.text[0] == '2' || reply.text[0] == '3');
    if (verb == "RSET" || verb == "EHLO" || verb == "HELO")
        session->envelope = {};
    if (verb == "MAIL" && positive)
        session->envelope = {argument, {}, {}};
    if (verb == "RCPT" && positive)
        session->envelope.recipients.push_back(argument);
    if (verb == "AUTH" && reply.text.rfind("334", 0) == 0)
        session->mode = Session::Mode::AuthUser;
    if (verb == "DATA" && reply.text.rfind("354", 0) == 0)
        session->mode = Session::Mode::Data;
    send(session, reply);
}

QSslConfiguration serverTlsConfig(const QString& certFile, const QString& keyFile)
{
    QFile cert(certFile), key(keyFile);
    // A test cannot go on without its certificate, so an unreadable file ends the process rather
    // than one test.
    if (!cert.open(QIODevice::ReadOnly) || !key.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "cannot read %s or %s\n", qPrintable(certFile), qPrintable(keyFile));
        std::abort();
    }
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    config.setLocalCertificate(QSslCertificate(&cert, QSsl::Pem));
    config.setPrivateKey(QSslKey(&key, QSsl::Rsa, QSsl::Pem));
    config.setPeerVerifyMode(QSslSocket::VerifyNone); // no client certificates here
    return config;
}

} // namespace brevano::test
