// The request the page client puts on the wire, compared whole.
#include "net/http/request_head.h"

#include <QtTest>

// Table-driven check that requestHead turns a target, host, port and https flag into exactly the
// expected HTTP/1.0 bytes. Qt Test runs bytes once for each row that bytes_data adds, and the
// whole string is compared, so one extra header fails.
class TestRequestHead : public QObject {
    Q_OBJECT
private slots:
    void bytes_data();
    void bytes();
};

void TestRequestHead::bytes_data()
{
    // Names and types have to match the QFETCH lines in bytes, which look the values up by name.
    QTest::addColumn<QByteArray>("target");
    QTest::addColumn<QByteArray>("host");
    QTest::addColumn<int>("port");
    QTest::addColumn<bool>("https");
    QTest::addColumn<QByteArray>("wire");

    QTest::newRow("http default port") << QByteArray("/notowania/ind_warset.shtml") << QByteArray("quotes.example") << 80
                                       << false
                                       << QByteArray("GET /notowania/ind_warset.shtml HTTP/1.0\r\nHost: quotes.example\r\n\r\n");
    QTest::newRow("https default port") << QByteArray("/a?b=1&c") << QByteArray("quotes.example") << 443 << true
                                        << QByteArray("GET /a?b=1&c HTTP/1.0\r\nHost: quotes.example\r\n\r\n");
    // The port is dropped only when it is the default of the scheme in use, so 443 without https
    // stays in Host as h:443.
    QTest::newRow("http on 443") << QByteArray("/") << QByteArray("h") << 443 << false
                                 << QByteArray("GET / HTTP/1.0\r\nHost: h:443\r\n\r\n");
    QTest::newRow("https on 80") << QByteArray("/") << QByteArray("h") << 80 << true
                                 << QByteArray("GET / HTTP/1.0\r\nHost: h:80\r\n\r\n");
    QTest::newRow("other port") << QByteArray("/x") << QByteArray("127.0.0.1") << 8080 << false
                                << QByteArray("GET /x HTTP/1.0\r\nHost: 127.0.0.1:8080\r\n\r\n");
    // The host comes in bare; the brackets keep its own colons apart from the one before the port.
    QTest::newRow("ipv6 with port") << QByteArray("/x") << QByteArray("::1") << 8080 << false
                                    << QByteArray("GET /x HTTP/1.0\r\nHost: [::1]:8080\r\n\r\n");
    QTest::newRow("ipv6 default port") << QByteArray("/x") << QByteArray("::1") << 80 << false
                                       << QByteArray("GET /x HTTP/1.0\r\nHost: [::1]\r\n\r\n");
    // A request line needs a path, so an empty target goes out as a single slash.
    QTest::newRow("empty target") << QByteArray() << QByteArray("h") << 80 << false
                                  << QByteArray("GET / HTTP/1.0\r\nHost: h\r\n\r\n");
}

void TestRequestHead::bytes()
{
    QFETCH(QByteArray, target);
    QFETCH(QByteArray, host);
    QFETCH(int, port);
    QFETCH(bool, https);
    QFETCH(QByteArray, wire);
    QCOMPARE(QByteArray::fromStdString(brevano::net::requestHead(target.toStdString(), host.toStdString(), port, https)),
             wire);
}

QTEST_APPLESS_MAIN(TestRequestHead)
#include "tst_request_head.moc"
