#pragma once
// SMTP client (RFC 5321) with AUTH LOGIN (RFC 4954) and STARTTLS (RFC 3207),
// one connection at a time, driven by coroutines on the caller's event loop.
//
// Command order:
//   Connect: TCP (TLS at once for implicit TLS) -> 220 greeting -> EHLO (HELO
//            when EHLO is refused) -> when STARTTLS is offered: STARTTLS -> 220
//            -> TLS handshake with certificate and host name checked -> EHLO again.
//   Send:    RSET (any answer) -> AUTH LOGIN, user, password (only when LOGIN is
//            offered and no login was made on this connection) -> MAIL FROM ->
//            RCPT TO for each recipient in order -> DATA -> message -> ".".
//   Disconnect: QUIT without waiting for its answer, then close.
//
// Every failure is an SmtpError whose what() is the text shown to the user:
//   - a refused step: the server's reply, each line from its fifth character on,
//     joined with "\n"; the connection stays open (a refused greeting or EHLO
//     ends the connect, which closes it);
//   - a socket failure: "Socket Error # <errno>\n<strerror>." (111 "Connection
//     refused.", 110 "Connection timed out." also when our connect limit runs
//     out); a failed host lookup reports the resolver's getaddrinfo code and
//     its gai_strerror text, e.g. "Socket Error # -2\nName or service not known.";
//   - the server closed the connection: "Connection Closed Gracefully.";
//   - a reply line over 16384 characters: "Max line length exceeded.";
//   - no reply within a time limit, a malformed reply, a failed TLS upgrade,
//     plaintext queued behind the 220 to STARTTLS, no STARTTLS on a port that
//     requires it, an unsafe address or EHLO name: a sentence saying so.
// Socket failures, time-outs and unreadable replies close the connection.
// The password is never logged nor put into a message.
//
// The client must outlive any Connect() or Send() it has started; only one of
// them runs at a time (a second call while one runs fails at once).

#include "net/smtp/mail_message.h"
#include "net/smtp/smtp_reply.h"
#include "net/smtp/smtp_wire.h"

#include <QSslCertificate>
#include <QSslConfiguration>
#include <QString>
#include <qcoro/qcorotask.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

class QSslSocket;

namespace brevano::net {

class SmtpError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct SmtpTimeouts {
    // RFC 5321 sets no limit for opening the connection (section 4.5.3.2 begins
    // at the greeting); 30 s spares the user the system's minutes-long TCP retry
    // and also bounds the host lookup and a TLS handshake.
    std::chrono::milliseconds connect{30000};
    // Section 4.5.3.2.1, .2, .3: 5 minutes for the greeting, MAIL and RCPT, and
    // we use it for every other reply too.
    std::chrono::milliseconds reply{300000};
    // Section 4.5.3.2.4: 2 minutes for the 354 answer to DATA.
    std::chrono::milliseconds dataReply{120000};
    // Section 4.5.3.2.6: 10 minutes after the final "."; a client that gives up
    // sooner makes the server deliver a message the client sends again.
    std::chrono::milliseconds finalReply{600000};
};

class SmtpClient {
public:
    SmtpClient();
    ~SmtpClient();
    SmtpClient(const SmtpClient&) = delete;
    SmtpClient& operator=(const SmtpClient&) = delete;

    // Server name or address; may carry a port as "host:port" or "[v6]:port",
    // which then wins over Port.
    std::string Host;
    std::uint16_t Port = 25;
    std::string Username, Password;
    SmtpTimeouts timeouts;
    // Trust anchors and TLS settings. Empty: the system's defaults, loaded only
    // when a connection is made, since loading them costs start-up time.
    std::optional<QSslConfiguration> tls;
    // ByPort: 465 implicit TLS, 587 STARTTLS required, else STARTTLS when offered.
    SmtpSecurity security = SmtpSecurity::ByPort;

    // The name given in EHLO/HELO; empty (the default) means the local host name.
    void setEhloName(std::string name) { m_ehloName = std::move(name); }

    // True while a connect has succeeded and the connection is not seen closed.
    bool Connected() const;
    QCoro::Task<void> Connect();
    // The message is copied before the first suspension.
    QCoro::Task<void> Send(const MailMessage& message);
    void Disconnect();
    // Logs in exactly as Send() does before its transaction: AUTH LOGIN when the
    // server offers it and no login was made on this connection, else nothing.
    // A refused login is an SmtpError with the server's reply.
    QCoro::Task<void> Login();

    // What the last connection showed of the server, for checking the settings.
    // Greeting and extensions are kept until the next Connect().
    const SmtpReply& greeting() const { return m_greeting; }
    // The lines of the last accepted EHLO reply behind its first, as sent.
    const std::vector<std::string>& extensions() const { return m_extensions; }
    bool offersAuthLogin() const { return m_caps.authLogin; }
    bool isEncrypted() const;
    // The server's certificate while the connection is encrypted, else a null one.
    QSslCertificate peerCertificate() const;

private:
    struct Capabilities {
        bool authLogin = false;
        bool startTls = false;
        bool eightBitMime = false;
        bool size = false;
    };

    QCoro::Task<void> openConnection(QString host, std::uint16_t port, bool implicitTls);
    QCoro::Task<void> startTls();
    QCoro::Task<void> greet(std::string name);
    QCoro::Task<void> login();
    QCoro::Task<SmtpReply> command(std::string line, std::chrono::milliseconds limit);
    QCoro::Task<SmtpReply> readReply(std::chrono::milliseconds limit);
    void write(const std::string& bytes);
    [[noreturn]] void failSocket();
    [[noreturn]] void failTimeout(std::chrono::milliseconds limit);
    void dropConnection();
    std::string ehloName() const;

    std::unique_ptr<QSslSocket> m_socket;
    std::string m_buffer;
    std::string m_ehloName;
    std::string m_tlsErrors; // certificate complaints of the last handshake
    SmtpReply m_greeting;
    std::vector<std::string> m_extensions;
    Capabilities m_caps;
    bool m_ready = false;
    bool m_loggedIn = false;
    bool m_busy = false;
};

} // namespace brevano::net
