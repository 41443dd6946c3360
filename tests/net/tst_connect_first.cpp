// Connecting to a name with several addresses: an address that never answers
// holds the next one back by the attempt delay only, the first to connect
// wins, the losers are closed, and when all fail the first address's failure
// is the one reported. Addresses that do not answer or have no route exist
// only in a network namespace of the test's own.
#include "net/connect_first.h"
#include "tests/support/own_netns.h"

#include <QDir>
#include <QTcpServer>
#include <QtTest>
#include <qcoro/qcorotask.h>

#include <array>
#include <cerrno>
#include <memory>
#include <unistd.h>

using namespace brevano;
using namespace brevano::net;
using namespace std::chrono_literals;

namespace {

using Clock = std::chrono::steady_clock;

using brevano::test::SilentTestAddress;
// No route at all: the connect fails at once with ENETUNREACH.
constexpr char Unroutable[] = "192.0.2.9";

struct Outcome {
    bool connected = false;
    SocketFailure failure;
};

QCoro::Task<Outcome> race(std::vector<SocketAddress> addresses, Clock::time_point deadline)
{
    Outcome out;
    try {
        const int fd = co_await connectFirst(std::move(addresses), deadline);
        out.connected = true;
        ::close(fd);
    } catch (const TransportError& e) {
        out.failure = e.failure();
    }
    co_return out;
}

SocketAddress address(const QString& ip, quint16 port)
{
    const auto found = QCoro::waitFor(lookUp(ip, port, Clock::now() + 1s));
    return found.at(0);
}

qsizetype openDescriptors() { return QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::Files).size(); }

} // namespace

Q_DECLARE_METATYPE(brevano::FailureKind)

class TestConnectFirst : public QObject {
    Q_OBJECT
private slots:
    void race_data();
    void race();
};

void TestConnectFirst::race_data()
{
    // Addresses in the resolver's order: silent, unroutable, refused (127.0.0.1
    // or ::1 with nothing listening), listening (127.0.0.1 or ::1).
    QTest::addColumn<QStringList>("addresses");
    QTest::addColumn<bool>("connected");
    QTest::addColumn<FailureKind>("kind");
    QTest::addColumn<int>("code");

    QTest::newRow("silent, then listening") << QStringList{"silent", "listening"} << true << FailureKind::Connect << 0;
    QTest::newRow("silent twice, then listening IPv6")
        << QStringList{"silent", "silent", "listening6"} << true << FailureKind::Connect << 0;
    QTest::newRow("refused IPv6, then listening") << QStringList{"refused6", "listening"} << true << FailureKind::Connect << 0;
    QTest::newRow("unroutable, then listening") << QStringList{"unroutable", "listening"} << true << FailureKind::Connect << 0;
    QTest::newRow("all silent: the deadline")
        << QStringList{"silent", "silent"} << false << FailureKind::Timeout << int(ETIMEDOUT);
    QTest::newRow("refused, then silent: the deadline")
        << QStringList{"refused", "silent"} << false << FailureKind::Timeout << int(ETIMEDOUT);
    QTest::newRow("refused, then unroutable: the first's")
        << QStringList{"refused", "unroutable"} << false << FailureKind::Connect << int(ECONNREFUSED);
    QTest::newRow("unroutable, then refused: the first's")
        << QStringList{"unroutable", "refused6"} << false << FailureKind::Connect << int(ENETUNREACH);
    QTest::newRow("no address") << QStringList{} << false << FailureKind::Connect << int(EHOSTUNREACH);
}

void TestConnectFirst::race()
{
    QFETCH(QStringList, addresses);
    QFETCH(bool, connected);
    QFETCH(FailureKind, kind);
    QFETCH(int, code);
    BREVANO_RUN_IN_OWN_NETNS();

    const qsizetype before = openDescriptors();
    auto servers = std::make_unique<std::array<QTcpServer, 2>>();
    QTcpServer &v4 = (*servers)[0], &v6 = (*servers)[1], closed4, closed6;
    QVERIFY(v4.listen(QHostAddress::LocalHost));
    QVERIFY(v6.listen(QHostAddress::LocalHostIPv6));
    QVERIFY(closed4.listen(QHostAddress::LocalHost));
    QVERIFY(closed6.listen(QHostAddress::LocalHostIPv6));
    const quint16 refused4 = closed4.serverPort(), refused6 = closed6.serverPort();
    closed4.close();
    closed6.close();

    std::vector<SocketAddress> list;
    for (const QString& a : addresses) {
        if (a == "silent")
            list.push_back(address(SilentTestAddress, 80));
        else if (a == "unroutable")
            list.push_back(address(Unroutable, 80));
        else if (a == "refused")
            list.push_back(address("127.0.0.1", refused4));
        else if (a == "refused6")
            list.push_back(address("::1", refused6));
        else if (a == "listening")
            list.push_back(address("127.0.0.1", v4.serverPort()));
        else if (a == "listening6")
            list.push_back(address("::1", v6.serverPort()));
    }
    QCOMPARE(list.size(), std::size_t(addresses.size()));

    // A silent first address would take the whole second without the race.
    const Outcome got = QCoro::waitFor(::race(std::move(list), Clock::now() + 1s));
    QCOMPARE(got.connected, connected);
    if (!connected) {
        QCOMPARE(got.failure.kind, kind);
        QCOMPARE(got.failure.code, code);
        QCOMPARE(got.failure.deadlinePassed, kind == FailureKind::Timeout);
    }
    // The winner was closed by the test and the servers go with what they
    // accepted: no attempt is left behind.
    servers.reset();
    QCOMPARE(openDescriptors(), before);
}

QTEST_GUILESS_MAIN(TestConnectFirst)
#include "tst_connect_first.moc"
