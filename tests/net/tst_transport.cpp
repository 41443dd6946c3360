// The one transport: a plain connection never loads the TLS library, TLS
// brought up on an open connection keeps it, and failures carry their kind.
#include "net/transport.h"

#include <QFile>
#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>
#include <qcoro/qcorotask.h>

#include <cerrno>
#include <sys/socket.h>

using namespace brevano;
using namespace brevano::net;
using namespace std::chrono_literals;

namespace {

// Qt's TLS plugin, not libssl itself: a Qt Network that links libproxy maps
// libssl at start, whatever the program does.
bool tlsBackendLoaded()
{
    QFile maps(QStringLiteral("/proc/self/maps"));
    return maps.open(QIODevice::ReadOnly) && maps.readAll().contains("/tls/libqopensslbackend");
}

Transport::Clock::time_point in(std::chrono::milliseconds ms) { return Transport::Clock::now() + ms; }

// QCoro 0.8's waitFor never returns when the awaited task throws: caught inside.
QCoro::Task<std::optional<FailureKind>> capture(QCoro::Task<void> task)
{
    try {
        co_await std::move(task);
    } catch (const TransportError& e) {
        co_return e.kind();
    }
    co_return std::nullopt;
}

// The failure's kind, or nullopt when the call succeeded.
std::optional<FailureKind> kindOf(QCoro::Task<void> task) { return QCoro::waitFor(capture(std::move(task))); }

// Connects `t` over plain TCP to a fresh loopback listener: the listener's end
// of the connection, or nullptr when any step failed.
QTcpSocket* connectPlain(QTcpServer& server, Transport& t)
{
    if (!server.listen(QHostAddress::LocalHost)
        || kindOf(t.connect(QStringLiteral("127.0.0.1"), server.serverPort(), false, in(5s))))
        return nullptr;
    if (!QTest::qWaitFor([&] { return server.hasPendingConnections(); }))
        return nullptr;
    return server.nextPendingConnection();
}

} // namespace

Q_DECLARE_METATYPE(std::optional<brevano::FailureKind>)
Q_DECLARE_METATYPE(brevano::FailureKind)

class TestTransport : public QObject {
    Q_OBJECT
private slots:
    // first: it looks at what the process has loaded so far
    void plainConnectionLoadsNoTls();
    void failures_data();
    void failures();
    void tlsOnAnOpenConnectionFailsWithItsKind();
    void endOfAnOpenConnection_data();
    void endOfAnOpenConnection();
};

void TestTransport::plainConnectionLoadsNoTls()
{
    QVERIFY(!tlsBackendLoaded());
    QTcpServer server;
    Transport t(1024);
    QTcpSocket* peer = connectPlain(server, t);
    QVERIFY(peer);
    peer->write("220 hello\r\n");
    QCOMPARE(QCoro::waitFor(t.waitForBytes(in(5s))), Transport::Wait::Bytes);
    QCOMPARE(t.read(1024), QByteArray("220 hello\r\n"));
    peer->close();
    QCOMPARE(QCoro::waitFor(t.waitForBytes(in(5s))), Transport::Wait::Closed);
    QCOMPARE(t.failure().kind, FailureKind::ConnectionClosed);
    QVERIFY(!tlsBackendLoaded());
}

void TestTransport::failures_data()
{
    QTest::addColumn<QString>("host");
    QTest::addColumn<bool>("listening"); // a listener that never answers
    QTest::addColumn<bool>("encrypted");
    QTest::addColumn<std::optional<FailureKind>>("kind");
    QTest::newRow("refused") << "127.0.0.1" << false << false << std::optional(FailureKind::Connect);
    QTest::newRow("no such name") << "no..such..host" << false << false << std::optional(FailureKind::NameLookup);
    QTest::newRow("handshake never answered") << "127.0.0.1" << true << true << std::optional(FailureKind::Timeout);
}

void TestTransport::failures()
{
    QFETCH(QString, host);
    QFETCH(bool, listening);
    QFETCH(bool, encrypted);
    QFETCH(std::optional<FailureKind>, kind);
    QTcpServer server;
    QVERIFY(server.listen(QHostAddress::LocalHost));
    const quint16 port = server.serverPort();
    if (!listening)
        server.close();
    Transport t(1024);
    QCOMPARE(kindOf(t.connect(host, port, encrypted, in(300ms))), kind);
}

// A peer that answers the client's hello with bytes that are not TLS.
void TestTransport::tlsOnAnOpenConnectionFailsWithItsKind()
{
    QTcpServer server;
    Transport t(1024);
    QTcpSocket* peer = connectPlain(server, t);
    QVERIFY(peer);
    connect(peer, &QIODevice::readyRead, peer, [peer] { peer->write(QByteArray(64, 'x') + "\r\n"); });
    QCOMPARE(kindOf(t.startTls(in(5s))), std::optional(FailureKind::TlsHandshake));
    // So the check of the plain connection is not blind.
    QVERIFY(tlsBackendLoaded());
}

void TestTransport::endOfAnOpenConnection_data()
{
    QTest::addColumn<bool>("reset"); // the peer resets (SO_LINGER 0) instead of closing in order
    QTest::addColumn<bool>("written"); // the client writes once it has seen the end
    QTest::addColumn<FailureKind>("kind");
    QTest::addColumn<int>("code");
    QTest::newRow("orderly close") << false << false << FailureKind::ConnectionClosed << 0;
    QTest::newRow("reset") << true << false << FailureKind::Connect << int(ECONNRESET);
    QTest::newRow("reset, then a write that must not hide it") << true << true << FailureKind::Connect << int(ECONNRESET);
}

void TestTransport::endOfAnOpenConnection()
{
    QFETCH(bool, reset);
    QFETCH(bool, written);
    QFETCH(FailureKind, kind);
    QFETCH(int, code);
    QTcpServer server;
    Transport t(1024);
    QTcpSocket* peer = connectPlain(server, t);
    QVERIFY(peer);
    if (reset) {
        const linger now{1, 0};
        QCOMPARE(::setsockopt(int(peer->socketDescriptor()), SOL_SOCKET, SO_LINGER, &now, sizeof now), 0);
        peer->abort();
    } else {
        peer->disconnectFromHost();
    }
    if (written) {
        QVERIFY(QTest::qWaitFor([&] { return !t.connected(); }));
        t.write("MAIL FROM:<a@b>\r\n", 17);
        t.flush();
    }
    QCOMPARE(QCoro::waitFor(t.waitForBytes(in(5s))), Transport::Wait::Closed);
    QCOMPARE(t.failure().kind, kind);
    QCOMPARE(t.failure().code, code);
}

QTEST_GUILESS_MAIN(TestTransport)
#include "tst_transport.moc"
