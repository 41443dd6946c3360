/*
 * Plays a web server inside the test's own event loop: it takes connections on loopback, records
 * what each one sends and writes back the raw bytes of a script. An accepted socket gets a slot in
 * m_requests, then serve() collects the request head there, finds the script by target and passes
 * it to play(), which writes and ends the answer. Signals and timers drive this, so nothing is
 * answered unless the thread's event loop runs. An answer must be set before its request head is
 * complete, and useTls() called before the client connects.
 */
#include "tests/http/fake_page_server.h"

#include <QHostAddress>
#include <QSslSocket>
#include <QTimer>

#include <memory>
#include <sys/socket.h>

namespace brevano::test {

FakePageServer::FakePageServer()
{
    if (!listen(QHostAddress::LocalHost, 0))
        qFatal("FakePageServer: cannot listen on 127.0.0.1: %s", qPrintable(errorString()));
}

QString FakePageServer::url(const QString& target, const QString& host) const
{
    return QStringLiteral("%1://%2:%3%4")
        .arg(m_tls ? QStringLiteral("https") : QStringLiteral("http"), host)
        .arg(serverPort())
        .arg(target);
}

void FakePageServer::setAnswer(const QByteArray& target, const PageScript& script)
{
    m_answers.insert(target, script);
}

void FakePageServer::useTls(const QSslCertificate& cert, const QSslKey& key)
{
    m_cert = cert;
    m_key = key;
    m_tls = true;
}

QByteArray FakePageServer::page(const QByteArray& body, int status, const QList<QByteArray>& lines)
{
    QByteArray out = "HTTP/1.0 " + QByteArray::number(status) + (status < 400 ? " OK\r\n" : " Error\r\n");
    for (const auto& l : lines)
        out += l + "\r\n";
    // Adds no Content-Length of its own, so the end of the body is marked by closing the
    // connection.
    out += "Content-Type: text/html\r\n\r\n";
    return out + body;
}

QByteArray FakePageServer::redirect(int status, const QByteArray& location)
{
    return "HTTP/1.0 " + QByteArray::number(status) + " Moved\r\nLocation: " + location
        + "\r\nContent-Type: text/html\r\n\r\n<a href=\"" + location + "\">moved</a>";
}

void FakePageServer::incomingConnection(qintptr descriptor)
{
    QTcpSocket* socket = nullptr;
    if (m_tls) {
        auto* ssl = new QSslSocket(this);
        ssl->setLocalCertificate(m_cert);
        ssl->setPrivateKey(m_key);
        socket = ssl;
    } else {
        socket = new QTcpSocket(this);
    }
    if (!socket->setSocketDescriptor(descriptor)) {
        delete socket;
        return;
    }
    // serve() gets the index of this slot, not a reference, because a later append may move the
    // list's elements. Slots are never removed, so the index stays right.
    m_requests.append(QByteArray());
    ++m_open;
    connect(socket, &QTcpSocket::disconnected, this, [this] { --m_open; });
    serve(socket, static_cast<int>(m_requests.size()) - 1);
    if (auto* ssl = qobject_cast<QSslSocket*>(socket))
        ssl->startServerEncryption();
}

void FakePageServer::serve(QTcpSocket* socket, int index)
{
    auto answered = std::make_shared<bool>(false);
    connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    connect(socket, &QTcpSocket::readyRead, socket, [this, socket, index, answered] {
        m_requests[index] += socket->readAll();
        const QByteArray& got = m_requests[index];
        // Bytes after the first complete head are still recorded above, but the answer is played
        // only once.
        if (*answered || !(got.contains("\r\n\r\n") || got.contains("\n\n")))
            return;
        *answered = true;
        // "GET /q?x=1 HTTP/1.0" gives the target "/q?x=1"; a line without a blank gives an empty
        // target.
        const QByteArray firstLine = got.left(got.indexOf('\n')).trimmed();
        const QList<QByteArray> parts = firstLine.split(' ');
        const QByteArray target = parts.size() >= 2 ? parts[1] : QByteArray();
        play(socket, m_answers.value(target, PageScript{page("<h1>Not Found</h1>", 404)}));
    });
}

void FakePageServer::play(QTcpSocket* socket, const PageScript& script)
{
    auto start = [socket, script] {
        auto finish = [socket, keepOpen = script.keepOpen, reset = script.reset] {
            if (keepOpen)
                return;
            if (!reset) {
                socket->disconnectFromHost();
                return;
            }
            // A close with SO_LINGER at zero sends RST; what was written goes first.
            socket->flush();
            const linger now{1, 0};
            ::setsockopt(int(socket->socketDescriptor()), SOL_SOCKET, SO_LINGER, &now, sizeof now);
            socket->abort();
        };
        if (script.drip.count() <= 0) {
            socket->write(script.bytes);
            finish();
            return;
        }
        auto* timer = new QTimer(socket);
        auto sent = std::make_shared<qsizetype>(0);
        // Each tick sends one byte, so 3 bytes at 50 ms go out at 50, 100 and 150 ms, and the tick
        // at 200 ms ends the answer. The timer is the socket's child, so an endless drip stops
        // when the client goes.
        QObject::connect(timer, &QTimer::timeout, socket, [socket, timer, script, sent, finish] {
            if (*sent < script.bytes.size()) {
                socket->write(script.bytes.mid((*sent)++, 1));
            } else if (script.endless) {
                socket->write("x");
            } else {
                timer->stop();
                finish();
            }
        });
        timer->start(script.drip);
    };
    if (script.delay.count() > 0)
        QTimer::singleShot(script.delay, socket, start);
    else
        start();
}

} // namespace brevano::test
