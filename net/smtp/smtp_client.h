#pragma once
// SMTP client (RFC 5321) with AUTH LOGIN (RFC 4954) and STARTTLS (RFC 3207),
// one connection at a time, driven by coroutines on the caller's event loop.
// The dialogue itself, its command order and the rules for every reply, is
// SmtpSession's (smtp_session.h); the client opens the socket, does the TLS
// handshake, keeps the time limits and carries bytes between the two.
//
// Every failure is an SmtpError whose what() is the text shown to the user.
// Those of the dialogue are listed in smtp_session.h (a refused step reads as
// the server's reply, each line from its fifth character on, joined with
// "\n"). Below it:
//   - a socket failure: "Socket Error # <errno>\n<strerror>." (111 "Connection
//     refused.", 110 "Connection timed out." also when our connect limit runs
//     out, the name lookup included; 104 "Connection reset by peer." for a
//     reset at any point of the dialogue);
//   - a failed name lookup (the name is looked up before the connection is
//     made): "Socket Error # <code>\n<gai_strerror>." with the resolver's code,
//     e.g. -3 "Temporary failure in name resolution."; a name the resolver does
//     not know reads -2 "Name or service not known." (EAI_NODATA and
//     EAI_FAIL read -2 as well);
//   - the server closed the connection: "Connection Closed Gracefully.";
//   - no reply within a time limit, a failed TLS upgrade: a sentence saying so.
// Socket failures and time-outs close the connection. Bytes that arrive on a
// kept-open connection while no command is outstanding close it too, without
// a message: the next run connects afresh.
// The socket never buffers more than 16 KiB ahead, nor the reply reader more
// than about one reply's cap, at any moment.
// The password is never logged nor put into a message.
//
// The client must outlive any Connect(), Send() or Login() it has started; only
// one of them runs at a time (a second call while one runs fails at once).

#include "base/failure.h"
#include "net/mail_sink.h"
#include "net/smtp/mail_message.h"
#include "net/smtp/smtp_reply.h"
#include "net/smtp/smtp_session.h"
#include "net/smtp/smtp_wire.h"
#include "net/transport.h"

#include <QSslCertificate>
#include <QObject>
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

namespace brevano::net {

class SmtpError : public Failure {
public:
    SmtpError(FailureKind kind, std::string text, CertificateCauses certificate = {})
        : Failure(kind, std::move(text)), m_certificate(certificate)
    {
    }
    // A refusal: the server's reply text.
    explicit SmtpError(std::string refusal) : Failure(FailureKind::ServerRefusal, std::move(refusal)) {}
    // For TlsCertificate: what the refusal of the server's certificate comes down to.
    const CertificateCauses& certificate() const { return m_certificate; }

private:
    CertificateCauses m_certificate;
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

class SmtpClient : public MailSink {
public:
    SmtpClient();
    ~SmtpClient();
    SmtpClient(const SmtpClient&) = delete;
    SmtpClient& operator=(const SmtpClient&) = delete;

    // The port when the server named in setAccount() carries none.
    std::uint16_t Port = 25;
    SmtpTimeouts timeouts;
    // Trust anchors and TLS settings. Empty: the system's defaults, loaded only
    // when a connection is made, since loading them costs start-up time.
    std::optional<QSslConfiguration> tls;
    // ByPort: 465 implicit TLS, 587 STARTTLS required, else STARTTLS when offered.
    SmtpSecurity security = SmtpSecurity::ByPort;

    // The name given in EHLO/HELO; empty (the default) means the local host name.
    void setEhloName(std::string name) { m_ehloName = std::move(name); }
    // Server name or address; may carry a port as "host:port" or "[v6]:port",
    // which then wins over Port.
    void setAccount(const std::string& host, const std::string& username, const std::string& password) override
    {
        m_host = host;
        m_username = username;
        m_password = password;
    }

    // True while a connect has succeeded and the connection is not seen closed.
    bool Connected() const override;
    QCoro::Task<void> Connect() override;
    // The message is copied before the first suspension.
    QCoro::Task<void> Send(const MailMessage& message) override;
    void Disconnect() override;
    // Logs in exactly as Send() does before its transaction: AUTH LOGIN when
    // loginDecision() is Due, else nothing. A refused login is an SmtpError
    // with the server's reply.
    QCoro::Task<void> Login();
    // What Send() or Login() would do about the login on this connection.
    LoginDecision loginDecision() const { return m_session.loginDecision(); }

    // What the last connection showed of the server, for checking the settings.
    // Greeting and extensions are kept until the next Connect().
    const SmtpReply& greeting() const { return m_session.greeting(); }
    // The lines of the last accepted EHLO reply behind its first, as sent.
    const std::vector<std::string>& extensions() const { return m_session.extensions(); }
    bool offersAuthLogin() const { return parseCapabilities(extensions()).authLogin; }
    bool isEncrypted() const;
    // The server's certificate while the connection is encrypted, else a null one.
    QSslCertificate peerCertificate() const;

    // ---- for brevano-check ----
    // The server's answer to the final "." of the last Send() that succeeded.
    const SmtpReply& messageReply() const { return m_session.messageReply(); }
    // The last Send() failed after the whole message was written and before
    // the server answered it: the server may have the message.
    bool messageUnanswered() const { return m_messageUnanswered; }
    // True while the socket is open, also while Disconnect() is still closing it.
    bool socketOpen() const;
    // Until the socket has closed after Disconnect(), or `limit` has passed.
    QCoro::Task<void> waitClosed(std::chrono::milliseconds limit);

private:
    QCoro::Task<void> openConnection(QString host, std::uint16_t port, bool implicitTls);
    QCoro::Task<void> encrypt();
    // Carries out the session's actions until it says Done or Fail.
    QCoro::Task<void> drive(SmtpAction action);
    // Reads what the socket has (waiting for it until `deadline`) and hands it to the session.
    QCoro::Task<SmtpAction> readMore(std::chrono::steady_clock::time_point deadline, std::chrono::milliseconds limit);
    // Hands bytes that arrived while no command was outstanding to the session.
    void takeUnasked();
    std::chrono::milliseconds limitFor(ReplyWait wait) const;
    void newSocket();
    void watchWhileIdle();
    void write(const std::string& bytes);
    [[noreturn]] void failSocket();
    [[noreturn]] void failTimeout(std::chrono::milliseconds limit);
    // Drops the connection, then fails with `message`.
    [[noreturn]] void fail(FailureKind kind, const std::string& message, CertificateCauses certificate = {});
    // Drops the connection when the action says so, then fails with its text.
    [[noreturn]] void raise(const SmtpFail& failure);
    void dropConnection();
    std::string ehloName() const;

    QObject m_guard; // context of the client's own callbacks: they end with it
    // How far Qt may read ahead of the reply reader, which takes at most this
    // much at a time. A reply is judged whole against MaxReplyLength, so at no
    // moment is much more than that held for a server, whatever it sends.
    static constexpr qint64 ReadAhead = 16 * 1024;
    Transport m_transport{ReadAhead};
    std::string m_ehloName;
    std::string m_host, m_username, m_password;
    SmtpSession m_session;
    bool m_busy = false;
    bool m_messageUnanswered = false;
    bool m_finalWritten = false; // this Send has written what ends in the final "."
};

} // namespace brevano::net
