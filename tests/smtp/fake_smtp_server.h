#pragma once
// A scripted SMTP server for tests, on 127.0.0.1 at a port the system picks.
//
// It answers each command line by its verb (the first word, upper-cased) from a
// script; a verb's replies are used in order and its last one is repeated.
// Unscripted verbs get a plain success (EHLO: "250-fake.test" and "250 8BITMIME";
// HELO, RSET, MAIL, RCPT, NOOP: 250; DATA: 354; QUIT: 221 and a close; STARTTLS:
// 220 and the TLS handshake, when a certificate is set; anything else: 502).
// Three pseudo-verbs cover replies to lines that are not commands:
//   "AUTH:USER"  the line after a 334 to "AUTH LOGIN"  (default "334 UGFzc3dvcmQ6")
//   "AUTH:PASS"  the line after that                   (default "235 2.7.0 Accepted")
//   "."          the end of the message after DATA     (default "250 2.0.0 Queued")
// Every command line is recorded, and every message that the scripted answer to
// its final "." accepts (a 2xx), with its envelope. One connection or several,
// one after another or at once; each keeps its own state.

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QPointer>
#include <QSslConfiguration>
#include <QTcpServer>

#include <chrono>
#include <string>
#include <vector>

class QSslSocket;

namespace brevano::test {

struct FakeReply {
    enum class Then {
        Nothing,
        Close,      // close the connection after the reply
        Reset,      // reset it after the reply (SO_LINGER 0 and close: a TCP RST)
        StartTls,   // begin the server side of TLS after the reply
    };
    std::string text;  // sent as is: give the CR LF line ends yourself; empty sends nothing
    std::chrono::milliseconds delay{0}; // before the first byte
    Then then = Then::Nothing;
    std::chrono::milliseconds byteGap{0}; // > 0: send one byte at a time, this far apart
    // Sent this long after the reply as a write of its own, asked for by nobody.
    std::string unasked{};
    std::chrono::milliseconds unaskedAfter{0};
};

struct ReceivedMessage {
    std::string mailFrom;                // the MAIL FROM line's argument as sent
    std::vector<std::string> recipients; // the RCPT TO arguments, in order
    std::string raw; // the bytes between the 354 and the final ".\r\n", as they came
};

class FakeSmtpServer : public QTcpServer {
public:
    explicit FakeSmtpServer(QObject* parent = nullptr);
    ~FakeSmtpServer() override;

    // Listens on 127.0.0.1, port 0. False when that fails.
    bool start();
    quint16 port() const { return serverPort(); }

    // The greeting on each new connection; default "220 fake.test ESMTP\r\n".
    void setGreeting(FakeReply reply) { m_greeting = std::move(reply); }
    // Replaces the replies for a verb (see above).
    void script(const std::string& verb, std::vector<FakeReply> replies);
    // Certificate and key for STARTTLS and implicit TLS.
    void setTls(const QSslConfiguration& config) { m_tls = config; m_hasTls = true; }
    // TLS from the first byte; the greeting follows the handshake.
    void setImplicitTls(bool on) { m_implicitTls = on; }

    // Every command line received (without CR LF), on every connection.
    const std::vector<std::string>& commands() const { return m_commands; }
    // The command lines that arrived over TLS.
    const std::vector<std::string>& commandsOverTls() const { return m_tlsCommands; }
    // The accepted messages, in the order their final "." arrived.
    const std::vector<ReceivedMessage>& messages() const { return m_messages; }
    // Connections accepted so far.
    int connectionCount() const { return m_connections; }
    // Connections the server still holds open.
    int openConnections() const;

    // Writes `bytes` bytes of `pattern`, repeated, to every open connection,
    // unasked, as fast as each peer takes them (never more than 256 KiB queued);
    // commands that arrive meanwhile are still answered, behind the flood.
    void flood(const QByteArray& pattern, qint64 bytes);
    // Bytes written by flood() so far, on all connections.
    qint64 floodSent() const { return m_floodSent; }
    // Says `farewell` on every open connection and shuts its sending side, as
    // a server does to a client idle too long; each stays in openConnections()
    // until the client closes its side.
    void hangUp(const std::string& farewell);

protected:
    void incomingConnection(qintptr descriptor) override;

private:
    struct Session;
    void onReadable(Session* session);
    void handleLine(Session* session, const std::string& line);
    void send(Session* session, FakeReply reply);
    FakeReply next(const std::string& verb);

    FakeReply m_greeting{"220 fake.test ESMTP\r\n"};
    QMap<QString, std::vector<FakeReply>> m_script;
    QMap<QString, int> m_used;
    QSslConfiguration m_tls;
    bool m_hasTls = false;
    bool m_implicitTls = false;
    int m_connections = 0;
    qint64 m_floodSent = 0;
    std::vector<std::string> m_commands;
    std::vector<std::string> m_tlsCommands;
    std::vector<ReceivedMessage> m_messages;
    std::vector<Session*> m_sessions;
};

// Certificate and key files made by tests/support/make_test_ca.sh, as a server
// configuration; aborts the test process when they cannot be read.
QSslConfiguration serverTlsConfig(const QString& certFile, const QString& keyFile);

} // namespace brevano::test
