// The page client against scripted loopback servers: what it sends, what it
// keeps of each answer, where it follows redirects and where it gives up.
#include "tests/support/attempt.h"
#include "tests/support/own_netns.h"
#include "tests/support/test_ca.h"
#include "net/http/page_client.h"
#include "tests/http/fake_page_server.h"

#include <QHostInfo>
#include <QSslCertificate>
#include <QSslKey>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QtTest>
#include <qcoro/qcorotask.h>

#include <memory>

using brevano::net::HttpError;
using brevano::net::PageClient;
using brevano::test::FakePageServer;
using brevano::test::PageScript;
using namespace std::chrono_literals;

namespace {

// Runs one download to its end. The tests read the result as the reason of the failure, and an
// empty string as success.
QString download(PageClient& client, const QString& url)
{
    return brevano::test::attempt(client.Get(url.toStdString()));
}

// Copies by length, so NUL bytes in the body survive. Tests with a fetched column named `body`
// must call this as ::body, because the local variable hides it.
QByteArray body(const PageClient& c) { return QByteArray(c.Body.data(), static_cast<qsizetype>(c.Body.size())); }

// The whole request as the client must send it, byte for byte. Results are compared for equality,
// so an extra header line in the client's request fails every test that uses this.
QByteArray requestFor(const QByteArray& target, const QByteArray& host)
{
    return "GET " + target + " HTTP/1.0\r\nHost: " + host + "\r\n\r\n";
}

// Servers for one test: a plain one (1), a second plain one on another port
// (2), and https servers whose certificate is signed by the test CA (t), names
// another host (w), or is self-signed (u). Answers name them by prefix.
struct Servers {
    FakePageServer one, two, tls, wrong, untrusted;

    // Expects <name>.pem and <name>.key with an RSA key in caDir for each of the three https
    // servers, so the test CA must have been made before. The certificates are set here, before a
    // client can connect, because a server picks plain or TLS when it takes the connection.
    Servers(const QString& caDir)
    {
        auto load = [&](FakePageServer& s, const char* name) {
            QFile pem(caDir + '/' + name + ".pem"), key(caDir + '/' + name + ".key");
            QVERIFY(pem.open(QIODevice::ReadOnly) && key.open(QIODevice::ReadOnly));
            s.useTls(QSslCertificate(&pem), QSslKey(&key, QSsl::Rsa));
        };
        load(tls, "server");
        load(wrong, "wrongname");
        load(untrusted, "untrusted");
    }

    // Maps the prefix letter used in the redirect rows to a server. '1' has no case of its own and
    // falls to the default.
    FakePageServer& byName(char c)
    {
        switch (c) {
        case '2': return two;
        case 't': return tls;
        case 'w': return wrong;
        case 'u': return untrusted;
        default: return one;
        }
    }

    QByteArray fill(QByteArray s) const
    {
        return s.replace("{port}", QByteArray::number(one.port()))
            .replace("{port2}", QByteArray::number(two.port()))
            .replace("{tport}", QByteArray::number(tls.port()))
            .replace("{wport}", QByteArray::number(wrong.port()))
            .replace("{uport}", QByteArray::number(untrusted.port()));
    }
};

} // namespace

// Qt Test runs initTestCase() first, then each test slot, once per row when a slot of the same
// name with _data exists. Only the test CA and its certificate are shared between tests; clients
// and servers are made anew inside each test, so a row can't inherit a Body or an open connection
// from the one before.
class TestPageClient : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void answers_data();
    void answers();
    void downloadsInARow_data();
    void downloadsInARow();
    void redirects_data();
    void redirects();
    void failures_data();
    void failures();
    void idleLimit();
    void wholeDownloadLimit();
    void connectLimitCoversTlsHandshake();
    void silentFirstAddress();
    void connectionClosedBeforeFailure();
    void resetSaidAsOne_data();
    void resetSaidAsOne();
    void eventLoopRunsDuringDownload();
    void secondGetWhileRunningLeavesFirstAlone();
    void eachDownloadOnItsOwnConnection();

private:
    brevano::test::TestCa m_ca;
    QList<QSslCertificate> m_caCerts;
    // Adds the test CA to the default authorities for this client alone; the process-wide default
    // stays as it is, which lets the "CA not trusted" row fail as it must. Call it before Get(),
    // and only after initTestCase() has filled m_caCerts.
    void trustTestCa(PageClient& client)
    {
        QSslConfiguration config = QSslConfiguration::defaultConfiguration();
        config.setCaCertificates(config.caCertificates() + m_caCerts);
        client.tls = config;
    }
};

void TestPageClient::initTestCase()
{
    const QString error = m_ca.make();
    QVERIFY2(error.isEmpty(), qPrintable(error));
    m_caCerts = QSslCertificate::fromPath(m_ca.file("ca.pem"));
    // fromPath() returns an empty list when nothing could be read. Without this check the TLS rows
    // would fail later with an issuer error that hides the real cause.
    QCOMPARE(m_caCerts.size(), 1);
}

// One answer to GET /p; the client must keep exactly its body and header lines.
void TestPageClient::answers_data()
{
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QByteArray>("header");
    QTest::addColumn<QString>("error"); // part of the reason; empty: success

    QTest::newRow("200") << FakePageServer::page("<p>opened portfolio: 2 345,67</p>")
                         << QByteArray("<p>opened portfolio: 2 345,67</p>") << QByteArray("Content-Type: text/html\r\n")
                         << QString();
    QTest::newRow("404 with a body is a page") << FakePageServer::page("<h1>gone</h1>", 404) << QByteArray("<h1>gone</h1>")
                                               << QByteArray("Content-Type: text/html\r\n") << QString();
    QTest::newRow("500 is a page") << FakePageServer::page("oops", 500) << QByteArray("oops")
                                   << QByteArray("Content-Type: text/html\r\n") << QString();
    // The head is accepted with bare line feeds, and Header comes back with CRLF after each line.
    // The body isn't converted: its own "\r\n" stays and counts towards the length of 4.
    QTest::newRow("lf-only head") << QByteArray("HTTP/1.0 200 OK\nServer: x\nContent-Length: 4\n\nab\r\n")
                                  << QByteArray("ab\r\n") << QByteArray("Server: x\r\nContent-Length: 4\r\n")
                                  << QString();
    // The length 6 is given by hand, since a QByteArray made from the plain literal would end at
    // the first NUL.
    QTest::newRow("nul bytes in body") << FakePageServer::page(QByteArray("a\0b\0\0c", 6)) << QByteArray("a\0b\0\0c", 6)
                                       << QByteArray("Content-Type: text/html\r\n") << QString();
    QTest::newRow("no body") << QByteArray("HTTP/1.0 204 No Content\r\n\r\n") << QByteArray() << QByteArray()
                             << QString();
    // The 100 answer has to vanish completely: neither its status line nor its empty line may end
    // up in Header or Body.
    QTest::newRow("interim 100 first") << QByteArray("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.0 200 OK\r\nA: b\r\n\r\nx")
                                       << QByteArray("x") << QByteArray("A: b\r\n") << QString();
    QTest::newRow("content-length exact") << QByteArray("HTTP/1.0 200 OK\r\nContent-Length: 3\r\n\r\nabc")
                                          << QByteArray("abc") << QByteArray("Content-Length: 3\r\n") << QString();
    // The length decides where the body ends, not the close: "def" arrives but is no part of the
    // page.
    QTest::newRow("bytes past content-length dropped") << QByteArray("HTTP/1.0 200 OK\r\nContent-Length: 3\r\n\r\nabcdef")
                                                       << QByteArray("abc") << QByteArray("Content-Length: 3\r\n")
                                                       << QString();
    // The opposite case is a failure. The close comes after 3 bytes where 10 were announced, and
    // both numbers must be in the reason.
    QTest::newRow("content-length longer than sent") << QByteArray("HTTP/1.0 200 OK\r\nContent-Length: 10\r\n\r\nabc")
                                                     << QByteArray() << QByteArray() << QString("after 3 of 10");
    QTest::newRow("closed without answer") << QByteArray() << QByteArray() << QByteArray()
                                           << QString("without an answer");
    QTest::newRow("closed inside head") << QByteArray("HTTP/1.0 200 OK\r\nA: b\r\n") << QByteArray() << QByteArray()
                                        << QString("inside the answer header");
    QTest::newRow("not http") << QByteArray("<html>hello</html>\r\n\r\n") << QByteArray() << QByteArray()
                              << QString("malformed");
    // The chunks are complete and well formed, yet the answer must be refused; otherwise the chunk
    // sizes "3" and "0" would be taken for page text.
    QTest::newRow("chunked") << QByteArray("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n")
                             << QByteArray() << QByteArray() << QString("Transfer-Encoding");
    // A coding the client never asked for would be mailed as it stands.
    QTest::newRow("gzip content") << QByteArray("HTTP/1.0 200 OK\r\nContent-Encoding: gzip\r\n\r\n\x1f\x8b\x08")
                                  << QByteArray() << QByteArray() << QString("unsupported Content-Encoding: gzip");
    // The coding is matched without regard to case, but the reason repeats it in the server's
    // spelling.
    QTest::newRow("gzip content, any case")
        << QByteArray("HTTP/1.0 200 OK\r\ncontent-encoding: GZip\r\n\r\nx") << QByteArray() << QByteArray()
        << QString("unsupported Content-Encoding: GZip");
    QTest::newRow("identity content") << QByteArray("HTTP/1.0 200 OK\r\nContent-Encoding: Identity\r\n\r\nx")
                                      << QByteArray("x") << QByteArray("Content-Encoding: Identity\r\n") << QString();

    // "X: " takes 3 bytes and the filler 8189, so the line is exactly 8192 bytes without its line
    // end. The next row adds one byte and must fail.
    const QByteArray longLine = "X: " + QByteArray(8 * 1024 - 3, 'h');
    QTest::newRow("header line at cap") << FakePageServer::page("ok", 200, {longLine}) << QByteArray("ok")
                                        << longLine + "\r\nContent-Type: text/html\r\n" << QString();
    QTest::newRow("header line over cap") << FakePageServer::page("ok", 200, {longLine + 'h'}) << QByteArray()
                                          << QByteArray() << QString("header line too long");
    QList<QByteArray> lines;
    // page() appends its Content-Type line to these 100, so the client sees 101 header lines.
    for (int i = 0; i < 100; ++i)
        lines << "X-" + QByteArray::number(i) + ": v";
    QTest::newRow("too many header lines") << FakePageServer::page("ok", 200, lines) << QByteArray() << QByteArray()
                                           << QString("too many header lines");
    // Exactly 8 MiB, 8388608 bytes, must pass and one more must fail. Neither answer has a
    // Content-Length, so the client can only find out by counting what arrives.
    const QByteArray capBody(8 * 1024 * 1024, 'b');
    QTest::newRow("body at cap") << "HTTP/1.0 200 OK\r\n\r\n" + capBody << capBody << QByteArray() << QString();
    QTest::newRow("body over cap") << "HTTP/1.0 200 OK\r\n\r\n" + capBody + 'b' << QByteArray() << QByteArray()
                                   << QString("body larger than");
    // Announces 8388609 bytes, one over the cap, but sends two. The expected reason is the size
    // and not a body cut short, so the announced length has to be judged before the close.
    QTest::newRow("content-length over cap") << QByteArray("HTTP/1.0 200 OK\r\nContent-Length: 8388609\r\n\r\nab")
                                             << QByteArray() << QByteArray() << QString("body larger than");
}

void TestPageClient::answers()
{
    QFETCH(QByteArray, answer);
    QFETCH(QByteArray, body);
    QFETCH(QByteArray, header);
    QFETCH(QString, error);

    FakePageServer server;
    server.setAnswer("/p", answer);
    PageClient client;
    // A marker that tells the two outcomes apart. Success must replace it, even by an empty body
    // as in the "no body" row, and a failure must leave it untouched.
    client.Body = "before";
    const QString got = download(client, server.url("/p"));
    if (error.isEmpty()) {
        QCOMPARE(got, QString());
        QCOMPARE(::body(client), body);
        QCOMPARE(QByteArray::fromStdString(client.Header), header);
    } else {
        QVERIFY2(got.contains(error), qPrintable(got));
        QCOMPARE(::body(client), QByteArray("before"));
    }
    // Checked for failing rows too: whatever the answer was, the client made one connection, sent
    // one exact request and didn't try again.
    QCOMPARE(server.requests(), QList<QByteArray>{requestFor("/p", "127.0.0.1:" + QByteArray::number(server.port()))});
}

// One client, several downloads: each Body holds exactly its own bytes,
// whatever came before it, and a failed download leaves the last one.
void TestPageClient::downloadsInARow_data()
{
    QTest::addColumn<QByteArrayList>("answers"); // each a whole answer; "" for a refused connection
    QTest::addColumn<QByteArrayList>("bodies");  // Body after each download

    // A little over 3 MiB, so it fits under the cap but is far larger than `small`. A leftover
    // from it in a later Body would show at once in the size.
    const QByteArray big(3 * 1024 * 1024 + 17, 'B');
    const QByteArray small = "<p>small page</p>";
    const auto closed = [](const QByteArray& b) { return "HTTP/1.0 200 OK\r\n\r\n" + b; };
    const auto sized = [](const QByteArray& b) {
        return "HTTP/1.0 200 OK\r\nContent-Length: " + QByteArray::number(b.size()) + "\r\n\r\n" + b;
    };
    QTest::newRow("big without length, then small ones")
        << QByteArrayList{closed(big), closed(small), sized(small), closed(big)}
        << QByteArrayList{big, small, small, big};
    QTest::newRow("small, then big with length, then empty")
        << QByteArrayList{sized(small), sized(big), closed(QByteArray())} << QByteArrayList{small, big, QByteArray()};
    // Downloads 2 and 4 are refused, and the last one ends after 5 of 9 bytes. So Body goes big,
    // big, small, small, small: each failure shows the result of the last success.
    QTest::newRow("a failure between keeps the last body")
        << QByteArrayList{closed(big), "", closed(small), "", "HTTP/1.0 200 OK\r\nContent-Length: 9\r\n\r\nshort"}
        << QByteArrayList{big, big, small, small, small};
    // The second answer is one byte over the 8 MiB cap. It fails only after much of it has been
    // received, and none of that may reach Body.
    QTest::newRow("over the limit after a full one")
        << QByteArrayList{closed(big), closed(QByteArray(8 * 1024 * 1024 + 1, 'x')), closed(small)}
        << QByteArrayList{big, big, small};
}

void TestPageClient::downloadsInARow()
{
    QFETCH(QByteArrayList, answers);
    QFETCH(QByteArrayList, bodies);

    PageClient client;
    for (qsizetype i = 0; i < answers.size(); ++i) {
        FakePageServer server;
        // Taken before close(), because a server that no longer listens reports port 0.
        const QString url = server.url("/p");
        if (answers[i].isEmpty())
            server.close(); // refused
        else
            server.setAnswer("/p", answers[i]);
        // The reason is ignored on purpose; this test judges only what Body holds afterwards,
        // after a success and after a failure alike.
        download(client, url);
        QVERIFY2(::body(client) == bodies[i], qPrintable(QString("download %1: %2 bytes, expected %3")
                                                             .arg(i)
                                                             .arg(client.Body.size())
                                                             .arg(bodies[i].size())));
    }
}

void TestPageClient::redirects_data()
{
    // Entries come in pairs: "2/b?x=1" followed by an answer means that server 2 gives this answer
    // for the target "/b?x=1". Placeholders are filled in the answers, the start address and the
    // requests, but not in the targets.
    QTest::addColumn<QByteArrayList>("answers");  // "<server><target>", answer, ...
    QTest::addColumn<QByteArray>("start");        // full address
    QTest::addColumn<bool>("trustCa");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("error");
    QTest::addColumn<QByteArrayList>("requests"); // "<server> <target> <host>" in order, per server

    const auto r = &FakePageServer::redirect;
    const auto p = [](const char* b) { return FakePageServer::page(b); };
    const QByteArray start = "http://127.0.0.1:{port}/a";

    // Both names lead to loopback, but the second request must carry "localhost:{port2}" as its
    // Host, taken from the Location and not from the first address.
    QTest::newRow("301 to a full address on another port")
        << QByteArrayList{"1/a", r(301, "http://localhost:{port2}/b?x=1"), "2/b?x=1", p("B")} << start << true
        << QByteArray("B") << QString()
        << QByteArrayList{"1 /a 127.0.0.1:{port}", "2 /b?x=1 localhost:{port2}"};
    QTest::newRow("302 with a path only") << QByteArrayList{"1/a", r(302, "/c/d"), "1/c/d", p("D")} << start << true
                                          << QByteArray("D") << QString()
                                          << QByteArrayList{"1 /a 127.0.0.1:{port}", "1 /c/d 127.0.0.1:{port}"};
    QTest::newRow("300 followed") << QByteArrayList{"1/a", r(300, "/b"), "1/b", p("B")} << start << true
                                  << QByteArray("B") << QString()
                                  << QByteArrayList{"1 /a 127.0.0.1:{port}", "1 /b 127.0.0.1:{port}"};
    // Resolved against the address that sent it: "/x/a" without its last part is "/x/", ".." leads
    // up to "/", and "y/b" makes it "/y/b".
    QTest::newRow("relative reference") << QByteArrayList{"1/x/a", r(302, "../y/b"), "1/y/b", p("B")}
                                        << QByteArray("http://127.0.0.1:{port}/x/a") << true << QByteArray("B")
                                        << QString()
                                        << QByteArrayList{"1 /x/a 127.0.0.1:{port}", "1 /y/b 127.0.0.1:{port}"};
    QTest::newRow("303 307 308 chain") << QByteArrayList{"1/a", r(303, "/b"), "1/b", r(307, "/c"), "1/c", r(308, "/d"),
                                                         "1/d", p("D")}
                                       << start << true << QByteArray("D") << QString()
                                       << QByteArrayList{"1 /a 127.0.0.1:{port}", "1 /b 127.0.0.1:{port}",
                                                         "1 /c 127.0.0.1:{port}", "1 /d 127.0.0.1:{port}"};
    // 305 is not followed in spite of its Location. The expected body is the short link text that
    // redirect() writes behind the head.
    QTest::newRow("305 is a page") << QByteArrayList{"1/a", r(305, "/b")} << start << true
                                   << QByteArray("<a href=\"/b\">moved</a>") << QString()
                                   << QByteArrayList{"1 /a 127.0.0.1:{port}"};
    // The check for a content coding applies to the page that is kept. The body of a redirect is
    // thrown away, so its coding is no reason to fail.
    QTest::newRow("gzip on the redirect, none on the page")
        << QByteArrayList{"1/a", "HTTP/1.0 302 Found\r\nLocation: /b\r\nContent-Encoding: gzip\r\n\r\n\x1f\x8b",
                          "1/b", p("B")}
        << start << true << QByteArray("B") << QString()
        << QByteArrayList{"1 /a 127.0.0.1:{port}", "1 /b 127.0.0.1:{port}"};
    QTest::newRow("gzip on the page behind a redirect")
        << QByteArrayList{"1/a", r(302, "/b"), "1/b", "HTTP/1.0 200 OK\r\nContent-Encoding: gzip\r\n\r\n\x1f\x8b"}
        << start << true << QByteArray() << QString("Content-Encoding")
        << QByteArrayList{"1 /a 127.0.0.1:{port}", "1 /b 127.0.0.1:{port}"};
    QTest::newRow("301 without Location is a page")
        << QByteArrayList{"1/a", "HTTP/1.0 301 Moved\r\n\r\nstay"} << start << true << QByteArray("stay") << QString()
        << QByteArrayList{"1 /a 127.0.0.1:{port}"};
    QTest::newRow("redirect to https, trusted")
        << QByteArrayList{"1/a", r(301, "https://localhost:{tport}/s"), "t/s", p("secure")} << start << true
        << QByteArray("secure") << QString()
        << QByteArrayList{"1 /a 127.0.0.1:{port}", "t /s localhost:{tport}"};
    // The expected list has no "t" entry: the client must give up during the handshake, before it
    // sends the target to a server it can't verify.
    QTest::newRow("redirect to https, CA not trusted")
        << QByteArrayList{"1/a", r(301, "https://localhost:{tport}/s"), "t/s", p("secure")} << start << false
        << QByteArray() << QString("issuer certificate") << QByteArrayList{"1 /a 127.0.0.1:{port}"};
    // This certificate is signed by the trusted CA, so the host name is the only thing left to
    // object to.
    QTest::newRow("redirect to https, wrong name")
        << QByteArrayList{"1/a", r(301, "https://localhost:{wport}/s"), "w/s", p("secure")} << start << true
        << QByteArray() << QString("host name did not match") << QByteArrayList{"1 /a 127.0.0.1:{port}"};
    QTest::newRow("redirect to https, self-signed")
        << QByteArrayList{"1/a", r(301, "https://localhost:{uport}/s"), "u/s", p("secure")} << start << true
        << QByteArray() << QString("self-signed") << QByteArrayList{"1 /a 127.0.0.1:{port}"};
    QTest::newRow("to file:") << QByteArrayList{"1/a", r(302, "file:///etc/passwd")} << start << true << QByteArray()
                              << QString("unsupported scheme") << QByteArrayList{"1 /a 127.0.0.1:{port}"};
    QTest::newRow("to ftp:") << QByteArrayList{"1/a", r(302, "ftp://127.0.0.1:{port}/a")} << start << true
                             << QByteArray() << QString("unsupported scheme")
                             << QByteArrayList{"1 /a 127.0.0.1:{port}"};
    // 99999 is above 65535, the highest port, so the address in the Location can't be parsed. The
    // failure must come from there, with no second request.
    QTest::newRow("to a bad port") << QByteArrayList{"1/a", r(302, "http://127.0.0.1:99999/")} << start << true
                                   << QByteArray() << QString("malformed address")
                                   << QByteArrayList{"1 /a 127.0.0.1:{port}"};
    // The loop is noticed when the Location names an address already asked for, before it is asked
    // again. So the server sees a single request.
    QTest::newRow("to itself") << QByteArrayList{"1/a", r(302, "/a")} << start << true << QByteArray()
                               << QString("redirect loop") << QByteArrayList{"1 /a 127.0.0.1:{port}"};
    // The path is /a, /b, then /c on the second server, which points back to /b. The repeat must
    // be found although it is neither the start address nor the one just before, and on another
    // server.
    QTest::newRow("chain ending in a loop")
        << QByteArrayList{"1/a", r(301, "/b"), "1/b", r(302, "http://localhost:{port2}/c"), "2/c",
                          r(302, "http://127.0.0.1:{port}/b")}
        << start << true << QByteArray() << QString("redirect loop")
        << QByteArrayList{"1 /a 127.0.0.1:{port}", "1 /b 127.0.0.1:{port}", "2 /c localhost:{port2}"};

    // ten redirects are followed, the eleventh is not
    for (int hops : {10, 11}) {
        // With 10 hops, /0 to /9 redirect and /10 is the page, which makes 11 requests. With 11
        // hops, /10 redirects as well: it is still asked, but its redirect is the eleventh, so /11
        // never is. Both rows therefore expect 11 requests.
        QByteArrayList answers, requests;
        for (int i = 0; i < hops; ++i) {
            answers << "1/" + QByteArray::number(i) << r(302, "/" + QByteArray::number(i + 1));
            requests << "1 /" + QByteArray::number(i) + " 127.0.0.1:{port}";
        }
        answers << "1/" + QByteArray::number(hops) << p("end");
        // Only the shorter chain needs this line; with 11 hops the loop has already added /10.
        if (hops == 10)
            requests << "1 /10 127.0.0.1:{port}";
        QTest::addRow("%d redirects", hops) << answers << QByteArray("http://127.0.0.1:{port}/0") << true
                                            << (hops == 10 ? QByteArray("end") : QByteArray())
                                            << (hops == 10 ? QString() : QString("more than 10 redirects")) << requests;
    }
}

void TestPageClient::redirects()
{
    QFETCH(QByteArrayList, answers);
    QFETCH(QByteArray, start);
    QFETCH(bool, trustCa);
    QFETCH(QByteArray, body);
    QFETCH(QString, error);
    QFETCH(QByteArrayList, requests);

    // All five servers must be listening before fill() is called, since it writes their ports into
    // the answers and addresses.
    Servers servers(m_ca.dir());
    // Splits each pair: for "t/s" the letter t picks the server and "/s" is the target under which
    // the answer is stored.
    for (qsizetype i = 0; i + 1 < answers.size(); i += 2)
        servers.byName(answers[i][0]).setAnswer(answers[i].mid(1), servers.fill(answers[i + 1]));
    PageClient client;
    if (trustCa)
        trustTestCa(client);

    const QString got = download(client, QString::fromLatin1(servers.fill(start)));
    if (error.isEmpty()) {
        QCOMPARE(got, QString());
        QCOMPARE(::body(client), body);
    } else {
        QVERIFY2(got.contains(error), qPrintable(got));
    }
    // Requests are compared per server, so their order is checked within one server but not
    // between two. A row that names no request for a server expects that server to have received
    // none.
    for (char name : {'1', '2', 't'}) {
        QList<QByteArray> expected;
        for (const auto& line : requests) {
            const auto parts = servers.fill(line).split(' ');
            if (parts[0][0] == name)
                expected << requestFor(parts[1], parts[2]);
        }
        // a refused TLS handshake leaves a connection without a request
        QList<QByteArray> got = servers.byName(name).requests();
        got.removeAll(QByteArray());
        QCOMPARE(got, expected);
    }
}

void TestPageClient::failures_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("error");

    QTest::newRow("empty") << "" << "malformed address";
    QTest::newRow("no scheme") << "127.0.0.1/a" << "unsupported scheme";
    QTest::newRow("no host") << "http:///a" << "no host";
    QTest::newRow("ftp") << "ftp://127.0.0.1/a" << "unsupported scheme";
    QTest::newRow("file") << "file:///etc/hostname" << "unsupported scheme";
    // 70000 is no valid port, so parsing the address fails. Port 0 in the next row does parse and
    // has to be turned down by a check of its own, hence the different reason.
    QTest::newRow("port out of range") << "http://127.0.0.1:70000/" << "malformed address";
    QTest::newRow("port zero") << "http://127.0.0.1:0/" << "bad port";
    QTest::newRow("blank in address") << "http://127.0.0.1/a b" << "malformed address";
    // The top-level name "invalid" is reserved and never resolves.
    QTest::newRow("host does not resolve") << "http://no-such-host.invalid/" << "cannot connect";
    // The placeholder is replaced in failures() by a port picked when the row runs.
    QTest::newRow("connection refused") << "http://127.0.0.1:{refused}/" << "cannot connect";
}

void TestPageClient::failures()
{
    QFETCH(QString, url);
    QFETCH(QString, error);
    // A name goes to the machine's name server: in a namespace of its own
    // that server is out of reach, and the question never leaves the machine.
    const QString host = QUrl(url).host();
    // True only for a host that is a name. A numeric address parses as a QHostAddress, and an
    // address QUrl can't parse, such as the one with "{refused}" still in it, has an empty host.
    if (!host.isEmpty() && QHostAddress(host).isNull())
        BREVANO_RUN_IN_OWN_NETNS();
    quint16 refused = 0;
    {
        QTcpServer probe; // a port that was free a moment ago and has no listener now
        QVERIFY(probe.listen(QHostAddress::LocalHost, 0));
        // The number outlives the block but the listener doesn't: `probe` closes at the brace, and
        // a connection to the port is refused from then on.
        refused = probe.serverPort();
    }
    PageClient client;
    const QString got = download(client, url.replace("{refused}", QString::number(refused)));
    QVERIFY2(got.contains(error), qPrintable(got));
}

void TestPageClient::idleLimit()
{
    FakePageServer server;
    // Empty bytes with keepOpen set: the server reads the request and then does nothing, neither
    // answering nor closing. Only the client's own limit can end the download.
    server.setAnswer("/silent", PageScript{{}, 0ms, 0ms, false, true});
    // Here the head and part of the body arrive first. Without a Content-Length the client waits
    // for the close, so the idle limit must also hold in the middle of a body.
    server.setAnswer("/stalls", PageScript{"HTTP/1.0 200 OK\r\n\r\nhalf", 0ms, 0ms, false, true});
    PageClient client;
    client.limits.idleTimeout = 300ms;
    QVERIFY(download(client, server.url("/silent")).contains("no data"));
    QVERIFY(download(client, server.url("/stalls")).contains("no data"));
}

void TestPageClient::wholeDownloadLimit()
{
    // A byte every 50 ms keeps the idle limit happy but never ends.
    FakePageServer server;
    // The head alone is 19 bytes, which takes 950 ms at this pace. The limit of 700 ms therefore
    // strikes while the head is still coming in, after about 14 bytes.
    server.setAnswer("/drip", PageScript{"HTTP/1.0 200 OK\r\n\r\n", 0ms, 50ms, true, false});
    PageClient client;
    client.limits.idleTimeout = 1000ms;
    client.limits.totalTimeout = 700ms;
    const QString got = download(client, server.url("/drip"));
    QVERIFY2(got.contains("took longer"), qPrintable(got));
}

void TestPageClient::connectLimitCoversTlsHandshake()
{
    // A listener that takes the connection and never says a word: the
    // handshake stalls. (The page server would answer a hello whose random
    // bytes happen to hold an empty line.)
    QTcpServer silent;
    QVERIFY(silent.listen(QHostAddress::LocalHost));
    PageClient client;
    trustTestCa(client);
    // The TCP connection itself succeeds at once, so a limit that stopped there would never fire.
    // The expected "no connection" shows that the time runs on until TLS is up.
    client.limits.connectTimeout = 300ms;
    const QString got =
        download(client, QStringLiteral("https://127.0.0.1:%1/").arg(silent.serverPort()));
    QVERIFY2(got.contains("no connection"), qPrintable(got));
}

// A name whose first address never answers: the next one is tried a moment
// later, within a connect limit the first would have used up.
void TestPageClient::silentFirstAddress()
{
    using namespace brevano::test;
    // The namespace and the hosts entries must be in place before the name is first looked up and
    // before the server listens on the test address.
    BREVANO_RUN_IN_OWN_NETNS();
    BREVANO_USE_HOSTS(QByteArray(SilentTestAddress) + " quotes.test\n" + RemoteTestAddress + " quotes.test\n");
    // Makes sure the silent address really comes first. In the other order the download would
    // succeed at once and the test would prove nothing.
    QCOMPARE(QHostInfo::fromName("quotes.test").addresses().value(0), QHostAddress(SilentTestAddress));
    FakePageServer server;
    // The constructor already listens on loopback, and a server must be closed before it can
    // listen elsewhere. The url below is built afterwards, so it has the new port.
    server.close();
    QVERIFY(server.listen(QHostAddress(RemoteTestAddress), 0));
    server.setAnswer("/p", FakePageServer::page("quote"));
    PageClient client;
    client.limits.connectTimeout = 1000ms;
    QCOMPARE(download(client, server.url("/p", "quotes.test")), QString());
    QVERIFY(::body(client).endsWith("quote"));
}

void TestPageClient::connectionClosedBeforeFailure()
{
    // The server would keep the connection open for ever; only the client can close it.
    FakePageServer server;
    // "x" is no number, so the client fails on the head alone, while the connection is still open
    // on both sides.
    server.setAnswer("/p", PageScript{"HTTP/1.0 200 OK\r\nContent-Length: x\r\n\r\n", 0ms, 0ms, false, true});
    PageClient client;
    QVERIFY(download(client, server.url("/p")).contains("Content-Length"));
    // The close reaches the server through the event loop, after the download has already
    // returned. So the count is polled until it drops and not compared once.
    QTRY_COMPARE(server.openConnections(), 0);
}

// A reset is typed and said as the mail says it, not in Qt's words for a close.
void TestPageClient::resetSaidAsOne_data()
{
    QTest::addColumn<QByteArray>("sent"); // before the reset
    QTest::newRow("before the answer") << QByteArray();
    QTest::newRow("inside the head") << QByteArray("HTTP/1.0 200 OK\r\nContent-");
    QTest::newRow("inside the body") << QByteArray("HTTP/1.0 200 OK\r\nContent-Length: 100\r\n\r\nhalf");
}

void TestPageClient::resetSaidAsOne()
{
    QFETCH(QByteArray, sent);
    FakePageServer server;
    // The last flag asks for a reset. The server flushes `sent` before it resets, so each row
    // breaks the answer at a different place.
    server.setAnswer("/reset", PageScript{sent, 0ms, 0ms, false, false, true});
    PageClient client;
    const auto failure = brevano::test::attemptFailure(client.Get(server.url("/reset").toStdString()));
    QVERIFY(failure);
    // Kind and text must be the same in all three rows, however much had arrived. 104 is
    // ECONNRESET on Linux.
    QCOMPARE(failure->first, brevano::FailureKind::Connect);
    QCOMPARE(failure->second, "connection broken: Socket Error # 104\nConnection reset by peer.");
}

void TestPageClient::eventLoopRunsDuringDownload()
{
    FakePageServer server;
    // The answer starts 600 ms after the request. Client and server share this thread, so a Get()
    // that blocked it would also keep the server from answering.
    server.setAnswer("/slow", PageScript{FakePageServer::page("late"), 600ms});
    PageClient client;
    int ticks = 0;
    QTimer timer;
    connect(&timer, &QTimer::timeout, [&] { ++ticks; });
    timer.start(20ms);
    QCOMPARE(download(client, server.url("/slow")), QString());
    QCOMPARE(body(client), QByteArray("late"));
    // A 20 ms timer could fire about 30 times in 600 ms. Asking for 5 leaves room for a slow
    // machine but still fails if the loop stood still.
    QVERIFY2(ticks >= 5, qPrintable(QString::number(ticks)));
}

void TestPageClient::secondGetWhileRunningLeavesFirstAlone()
{
    FakePageServer server;
    server.setAnswer("/slow", PageScript{FakePageServer::page("first"), 300ms});
    server.setAnswer("/other", FakePageServer::page("second"));
    PageClient client;
    // Get() marks the client busy before it first waits, so busy() is already true on the next
    // line although the event loop hasn't run since.
    auto first = client.Get(server.url("/slow").toStdString());
    QVERIFY(client.busy());
    // The second call must fail with its own reason and not wait for its turn, while the first
    // task goes on untouched.
    QCOMPARE(download(client, server.url("/other")), QString("a download is already running"));
    // Runs the event loop until the first task is done. Its body must be "first", which shows that
    // the refused call neither replaced nor cleared anything.
    QCoro::waitFor(first);
    QCOMPARE(body(client), QByteArray("first"));
    QVERIFY(!client.busy());
    // The refused call must not even have connected; the one entry belongs to /slow.
    QCOMPARE(server.connections(), 1);
}

void TestPageClient::eachDownloadOnItsOwnConnection()
{
    FakePageServer server;
    server.setAnswer("/p", FakePageServer::page("kept"));
    PageClient client;
    QCOMPARE(download(client, server.url("/p")), QString());
    QCOMPARE(body(client), QByteArray("kept"));
    QCOMPARE(QByteArray::fromStdString(client.Header), QByteArray("Content-Type: text/html\r\n"));
    // and the client is ready for the next download
    QCOMPARE(download(client, server.url("/p")), QString());
    // The server counts one entry per connection, so 2 means that the second download opened a
    // connection of its own.
    QCOMPARE(server.connections(), 2);
}

// Provides main() with an application object, whose event loop the sockets and timers need.
QTEST_MAIN(TestPageClient)
#include "tst_page_client.moc"
