#pragma once
// A scripted web server on 127.0.0.1 for tests of anything that downloads a page.
//
//   FakePageServer server;                          // listens on a free port
//   server.setAnswer("/q", FakePageServer::page("<b>hi</b>"));
//   co_await client.Get(server.url("/q"));
//   server.requests()  -> the bytes of each request, one entry per connection
//
// For every connection the server reads the request head (up to the empty
// line), looks its target ("/path?query") up among the answers, and plays the
// script: waits `delay`, sends `bytes` (at once, or one byte per `drip`), then
// closes (or resets, with `reset`), unless `keepOpen`. With `endless`, after `bytes` it keeps dripping
// "x" until the client goes. A target without an answer gets a 404 page.
// With useTls() every connection is TLS from the first byte (an https server).
// Everything stops when the server object is destroyed.

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QSslCertificate>
#include <QSslKey>
#include <QString>
#include <QTcpServer>

#include <chrono>

namespace brevano::test {

struct PageScript {
    QByteArray bytes;                  // the whole answer as it goes on the wire
    std::chrono::milliseconds delay{0}; // before the first byte
    std::chrono::milliseconds drip{0};  // > 0: one byte per interval
    bool endless = false;              // after `bytes`, drip "x" forever (needs drip)
    bool keepOpen = false;             // do not close after the last byte
    bool reset = false;                // end with a reset in place of a close
};

class FakePageServer : public QTcpServer {
public:
    FakePageServer();

    quint16 port() const { return serverPort(); }
    // "http://127.0.0.1:<port><target>" (https with TLS on)
    QString url(const QString& target, const QString& host = QStringLiteral("127.0.0.1")) const;

    void setAnswer(const QByteArray& target, const PageScript& script);
    void setAnswer(const QByteArray& target, const QByteArray& bytes) { setAnswer(target, PageScript{bytes}); }
    // Every connection from now on speaks TLS with this certificate.
    void useTls(const QSslCertificate& cert, const QSslKey& key);

    // Bytes each connection sent, in order of connection.
    QList<QByteArray> requests() const { return m_requests; }
    int connections() const { return static_cast<int>(m_requests.size()); }
    // Connections the client has not closed yet.
    int openConnections() const { return m_open; }

    // "HTTP/1.0 <status> <reason>", the extra lines given, Content-Type: text/html, the body.
    static QByteArray page(const QByteArray& body, int status = 200, const QList<QByteArray>& lines = {});
    // A redirect answer with the given Location and a short body.
    static QByteArray redirect(int status, const QByteArray& location);

protected:
    void incomingConnection(qintptr descriptor) override;

private:
    void serve(QTcpSocket* socket, int index);
    void play(QTcpSocket* socket, const PageScript& script);

    QMap<QByteArray, PageScript> m_answers;
    QList<QByteArray> m_requests;
    QSslCertificate m_cert;
    QSslKey m_key;
    bool m_tls = false;
    int m_open = 0;
};

} // namespace brevano::test
