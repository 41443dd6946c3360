// The SMTP dialogue without a socket: tables of server bytes in, actions out.
// Every row runs twice, the server's pieces fed whole and byte by byte (each
// byte told that the rest of its piece is already waiting): the same actions
// must come out.
#include "net/smtp/smtp_session.h"
#include "tests/smtp/quote_message.h"

#include <QtTest>

using namespace brevano;
using namespace brevano::net;

namespace {

// Plays both ends around an SmtpSession: scripted server pieces go in, and the actions that come
// back are written to a text transcript and compared with the row's expected text. Player stands
// where the socket would be: it records a write, then feeds the next piece as the reply, and goes
// on until the session reports done or failure. The session, the transcript and the position in
// the script are shared by the operations of one row, so login state and a remembered STARTTLS
// carry over between them. A connect has to be followed by opened(), and a TLS start by tlsUp(),
// before the dialogue can go on.
const SmtpCredentials Credentials{"relay-user", "p4ss-w0rd!"};
// Base64 of the two credentials above, kept as literals so that an encoder fault cannot also creep
// into the expected text. Change them together with Credentials.
const QString User64 = "cmVsYXktdXNlcg==";
const QString Pass64 = "cDRzcy13MHJkIQ==";

const char* kindName(FailureKind kind)
{
    switch (kind) {
    case FailureKind::BadRequest: return "BadRequest";
    case FailureKind::Connect: return "Connect";
    case FailureKind::ConnectionClosed: return "ConnectionClosed";
    case FailureKind::NoEncryption: return "NoEncryption";
    case FailureKind::ServerRefusal: return "ServerRefusal";
    case FailureKind::Protocol: return "Protocol";
    // A failure kind without a case of its own shows up as "other", which no expected transcript
    // contains, so the row fails visibly.
    default: return "other";
    }
}

// Makes one transcript entry of one write. The message body is reduced to a marker, since these
// rows test the order of commands and not the formatting.
QString shown(const std::string& bytes)
{
    // A message is told from commands by its blank line and its closing dot line. The size test
    // keeps size() - 5 from wrapping around on short writes. A lone ".\r\n" has three bytes and no
    // blank line, so it is shown as "." instead.
    if (bytes.find("\r\n\r\n") != std::string::npos && bytes.size() > 5 && bytes.compare(bytes.size() - 5, 5, "\r\n.\r\n") == 0)
        return "<message>";
    QString line = QString::fromStdString(bytes);
    // One final CR LF is expected and dropped. If it is missing, the entry says so, because a
    // server would go on waiting for the end of the command.
    if (line.endsWith("\r\n"))
        line.chop(2);
    else
        line += "<no CR LF>";
    // Only the breaks inside the write are left by now: "RSET\r\nDATA\r\n" becomes "RSET + DATA",
    // while two separate writes would be joined by " | ".
    return line.replace("\r\n", " + "); // commands written together
}

QString outcome(const SmtpAction& a)
{
    if (const auto* done = std::get_if<SmtpDone>(&a))
        return done->close ? "done, closed" : "done";
    if (const auto* f = std::get_if<SmtpFail>(&a)) {
        // A reply of several lines arrives with line feeds between them; "5.5.4 Bad\nname" is
        // shown as "5.5.4 Bad/name" to keep the transcript on one line.
        const QString text = QString("fail %1: %2").arg(kindName(f->kind), QString::fromStdString(f->text).replace('\n', "/"));
        return f->close ? text + ", closed" : text;
    }
    // Reached when connect() answers with something that is neither an open, a success nor a
    // failure.
    return "not an end";
}

struct Player {
    SmtpSession session;
    QStringList transcript;
    QStringList pieces;
    // Index of the next unread piece. It runs on across operations, and dialogue() compares it
    // with the size of the list to find replies that were never asked for.
    qsizetype next = 0;
    bool byteByByte = false;

    // Hands exactly one piece to the session. The caller must know that one is left: carry()
    // checks this, and "idle" relies on its row to supply one.
    SmtpAction feed()
    {
        const std::string piece = pieces[next++].toStdString();
        if (!byteByByte)
            return session.received(piece);
        SmtpAction a;
        for (std::size_t i = 0; i < piece.size(); ++i) {
            // The second argument says whether more of the piece is already waiting. For "250
            // OK\r\n" it is true for the first seven bytes and false for the last. This lets the
            // session notice data behind a reply at the moment the reply's own LF arrives, as it
            // would with the whole piece in hand.
            a = session.received(piece.substr(i, 1), i + 1 < piece.size());
            // An answer other than "read on" ends the piece early and its remaining bytes are
            // dropped, though the piece already counts as read. A session that wrote a command in
            // the middle of a piece would thus lose replies and give a different transcript from
            // the whole-piece run.
            if (!std::holds_alternative<SmtpRead>(a) && i + 1 < piece.size())
                return a; // judged before its piece was through
        }
        return a;
    }

    // Follows the session from one action to the next until it ends or the script is used up. A
    // request to read leaves no entry of its own and simply leads to the next piece.
    void carry(SmtpAction a)
    {
        for (;;) {
            if (const auto* w = std::get_if<SmtpWrite>(&a)) {
                QString line = shown(w->bytes);
                // The wait tag is part of the entry, so a row also fails when the session asks for
                // the wrong time limit after DATA or after the message.
                if (w->wait == ReplyWait::DataReply)
                    line += " [data limit]";
                if (w->wait == ReplyWait::FinalReply)
                    line += " [final limit]";
                transcript << line;
            } else if (std::holds_alternative<SmtpStartTls>(a)) {
                transcript << "<tls>";
                // The TLS handshake is taken to succeed at once. The loop restarts without
                // feeding, because the action from tlsUp() has to be recorded before a reply to it
                // is read.
                a = session.tlsUp();
                continue;
            } else if (std::holds_alternative<SmtpDone>(a) || std::holds_alternative<SmtpFail>(a)) {
                transcript << outcome(a);
                return;
            }
            // The session still wants input but the script has ended. The marker turns a dialogue
            // that would hang into a plain mismatch and keeps feed() from reading past the list.
            if (next == pieces.size()) {
                transcript << "<waits>";
                return;
            }
            a = feed();
        }
    }

    // Runs the operations of a row in order on the same session. A failed one does not stop those
    // after it, so a row can show what a later send does on a closed or a kept connection.
    void run(const QString& ops, const QString& server, bool loopback)
    {
        for (const QString& op : ops.split(' ')) {
            if (op == "connect") {
                // 25 is the port for a server text that names none; in "mail.test:587" the 587
                // wins. ByPort leaves the choice of encryption to the resulting port.
                const SmtpAction action = session.connect(server.toStdString(), 25, SmtpSecurity::ByPort, "client.test");
                const auto* open = std::get_if<SmtpOpen>(&action);
                if (!open) {
                    // A bad address fails before anything is opened, so there is no "<open" entry
                    // and opened() must not be called.
                    transcript << outcome(action);
                    continue;
                }
                transcript << QString("<open %1:%2%3>").arg(QString::fromStdString(open->host)).arg(open->port)
                                  .arg(open->tls ? " tls" : "");
                carry(session.opened(loopback));
            } else if (op == "send") {
                // Date and message id do not show in the transcript, where the message is just a
                // marker. The addresses do: MAIL and RCPT take them from quoteMessage(), so
                // Transaction and Group must agree with it.
                MessageFormat format{"Tue, 15 Dec 2026 09:05:07 +0100", "<1@example.org>"};
                carry(session.send(brevano::test::quoteMessage(), format, Credentials));
            } else if (op == "login") {
                carry(session.login(Credentials));
            } else if (op == "quit") {
                // quit() returns its bytes directly instead of an action, and no reply to QUIT is
                // fed. The piece after it in a row is therefore the greeting of the next
                // connection.
                transcript << shown(session.quit());
            } else if (op == "idle") { // the next piece arrives with no command outstanding
                // Feeding comes before any action here, so the bytes reach a session that has
                // nothing outstanding.
                carry(feed());
            }
        }
    }
};

const QString Greeting = "220 mail.test ESMTP\r\n";
const QString Ehlo = "250-mail.test\r\n250 8BITMIME\r\n";
const QString AuthEhlo = "250-mail.test\r\n250-AUTH PLAIN LOGIN\r\n250 8BITMIME\r\n";
// Offers both STARTTLS and AUTH, so that rows can show whether the AUTH heard before the upgrade
// is wrongly kept after it.
const QString TlsEhlo = "250-mail.test\r\n250-STARTTLS\r\n250 AUTH LOGIN\r\n";
const QString Ok = "250 OK\r\n";
const QString Go = "354 Go ahead\r\n";
const QString Queued = "250 2.0.0 Queued\r\n";
const QString Ready = "220 Ready to start TLS\r\n";
// Three separate writes, each waiting for its reply: the command, the user name, then the
// password.
const QString Login = "AUTH LOGIN | " + User64 + " | " + Pass64;
const QString Connected = "<open mail.test:25> | EHLO client.test | done";
const QString Transaction =
    "MAIL FROM:<sender@example.org> | RCPT TO:<48600111222@sms.example.invalid> | DATA [data limit] | <message> [final limit]";
// Replies to RSET, MAIL, RCPT, DATA and the message, in that order. Rows with a login in between
// give the RSET reply themselves and append mid(1), the other four.
const QStringList SendReplies{Ok, Ok, Ok, Go, Queued};
const QString PipeEhlo = "250-mail.test\r\n250-PIPELINING\r\n250 8BITMIME\r\n";
const QString PipeAuthEhlo = "250-mail.test\r\n250-PIPELINING\r\n250 AUTH LOGIN\r\n";
// One write holding four commands. It carries no limit tag, so the session must not ask for the
// DATA wait here although DATA closes the group.
const QString Group = "RSET + MAIL FROM:<sender@example.org> + RCPT TO:<48600111222@sms.example.invalid> + DATA";
const QString Message = "<message> [final limit]";


} // namespace

class TestSmtpSession : public QObject {
    Q_OBJECT
private slots:
    void dialogue_data();
    void dialogue();
    void loginDecision();
};

// In "expected", " | " separates entries, " + " joins commands of one write, and ", closed" marks
// an end after which the connection is gone.
void TestSmtpSession::dialogue_data()
{
    QTest::addColumn<QString>("ops");
    QTest::addColumn<QString>("server");
    QTest::addColumn<bool>("loopback");
    QTest::addColumn<QStringList>("pieces");
    QTest::addColumn<QString>("expected");

    const QString plain = "mail.test";

    // Credentials are passed to send() in this row too; without an AUTH offer they stay unused and
    // the message still goes out.
    QTest::newRow("no AUTH offered: no login")
        << "connect send" << plain << true << QStringList{Greeting, Ehlo} + SendReplies
        << Connected + " | RSET | " + Transaction + " | done";
    QTest::newRow("AUTH LOGIN offered: login after RSET")
        << "connect send" << plain << true << QStringList{Greeting, AuthEhlo, Ok, "334 VXNlcm5hbWU6\r\n", "334 UGFzc3dvcmQ6\r\n", "235 OK\r\n"} + SendReplies.mid(1)
        << Connected + " | RSET | " + Login + " | " + Transaction + " | done";
    // RSET only clears leftovers, so even a 502 to it does not stop the send.
    QTest::newRow("RSET answered anything")
        << "connect send" << plain << true << QStringList{Greeting, Ehlo, "502 5.5.1 No\r\n"} + SendReplies.mid(1)
        << Connected + " | RSET | " + Transaction + " | done";
    // The refusal's text contains "AUTH LOGIN", but a refused EHLO announces nothing. After HELO
    // the session has no capabilities, and the send goes without a login.
    QTest::newRow("EHLO refused: HELO, and the refusal's AUTH counts for nothing")
        << "connect send" << plain << true << QStringList{Greeting, "502-AUTH LOGIN\r\n502 No\r\n", Ok} + SendReplies
        << "<open mail.test:25> | EHLO client.test | HELO client.test | done | RSET | " + Transaction + " | done";
    QTest::newRow("HELO refused too: the connect fails")
        << "connect" << plain << true << QStringList{Greeting, "500 What?\r\n", "501-5.5.4 Bad\r\n501 name\r\n"}
        << "<open mail.test:25> | EHLO client.test | HELO client.test | fail ServerRefusal: 5.5.4 Bad/name, closed";
    QTest::newRow("greeting refused")
        << "connect" << plain << true << QStringList{"554 5.3.2 No service\r\n"}
        << "<open mail.test:25> | fail ServerRefusal: 5.3.2 No service, closed";
    // A refused recipient ends the send without ", closed". The second send starts with RSET to
    // drop the half-made transaction, and MAIL follows directly because the login still holds.
    QTest::newRow("refused recipient keeps the connection; the next send resets, no second login")
        << "connect send send" << plain << true
        << QStringList{Greeting, AuthEhlo, Ok, "334 x\r\n", "334 y\r\n", "235 OK\r\n", Ok, "550 5.1.1 No such user\r\n"}
               + SendReplies
        << Connected + " | RSET | " + Login
               + " | MAIL FROM:<sender@example.org> | RCPT TO:<48600111222@sms.example.invalid>"
                 " | fail ServerRefusal: 5.1.1 No such user | RSET | " + Transaction + " | done";
    // After the 535 the login is still due, so the second send goes through the whole AUTH
    // exchange again on the same connection.
    QTest::newRow("refused password: not logged in, tried again on the next send")
        << "connect send send" << plain << true
        << QStringList{Greeting, AuthEhlo, Ok, "334 x\r\n", "334 y\r\n", "535 5.7.8 Bad credentials\r\n", Ok,
                       "334 x\r\n", "334 y\r\n", "235 OK\r\n"} + SendReplies.mid(1)
        << Connected + " | RSET | " + Login + " | fail ServerRefusal: 5.7.8 Bad credentials | RSET | " + Login + " | "
               + Transaction + " | done";
    QTest::newRow("refused message")
        << "connect send" << plain << true
        << QStringList{Greeting, Ehlo, Ok, Ok, Ok, Go, "554-5.7.1 Rejected\r\n554 5.7.1 Spam\r\n"}
        << Connected + " | RSET | " + Transaction + " | fail ServerRefusal: 5.7.1 Rejected/5.7.1 Spam";
    // The first EHLO reply offered AUTH and the one inside TLS does not. The send therefore runs
    // without a login, which shows that the earlier capabilities were replaced and not merged.
    QTest::newRow("STARTTLS offered: upgrade, EHLO again, forget what came before")
        << "connect send" << plain << false << QStringList{Greeting, TlsEhlo, Ready, Ehlo} + SendReplies
        << "<open mail.test:25> | EHLO client.test | STARTTLS | <tls> | EHLO client.test | done | RSET | "
               + Transaction + " | done";
    QTest::newRow("STARTTLS refused")
        << "connect" << plain << true << QStringList{Greeting, TlsEhlo, "454 4.7.0 TLS not available\r\n"}
        << "<open mail.test:25> | EHLO client.test | STARTTLS | fail ServerRefusal: 4.7.0 TLS not available, closed";
    // The EHLO reply behind the 220 came in plain text. Were it kept, it would pass for an answer
    // received inside TLS, so the connect fails before "<tls>".
    QTest::newRow("plain text behind the 220 to STARTTLS")
        << "connect" << plain << true << QStringList{Greeting, TlsEhlo, Ready + AuthEhlo}
        << "<open mail.test:25> | EHLO client.test | STARTTLS | fail Protocol: The SMTP server sent data behind its "
           "answer to STARTTLS; the connection was refused as unsafe., closed";
    // Loopback is true here and changes nothing: port 587 demands STARTTLS whatever the peer is.
    QTest::newRow("port 587 without STARTTLS")
        << "connect" << "mail.test:587" << true << QStringList{Greeting, AuthEhlo}
        << "<open mail.test:587> | EHLO client.test | fail NoEncryption: The SMTP server at port 587 does not offer "
           "STARTTLS; the login is not sent over a plain connection., closed";
    // The server offers STARTTLS inside TLS as well, and the session must not start a second
    // upgrade.
    QTest::newRow("port 465: TLS from the first byte, no STARTTLS")
        << "connect" << "mail.test:465" << false << QStringList{Greeting, TlsEhlo}
        << "<open mail.test:465 tls> | EHLO client.test | done";
    // What was learned about STARTTLS outlives the quit. The failure text gives the host in lower
    // case, while the open keeps the spelling of the row.
    QTest::newRow("STARTTLS offered once and then not")
        << "connect quit connect" << "MAIL.test" << true << QStringList{Greeting, TlsEhlo, Ready, AuthEhlo, Greeting, AuthEhlo}
        << "<open MAIL.test:25> | EHLO client.test | STARTTLS | <tls> | EHLO client.test | done | QUIT | <open "
           "MAIL.test:25> | EHLO client.test | fail NoEncryption: The SMTP server mail.test:25 offered STARTTLS before "
           "and does not now; the connection was refused so that the login is not sent in plain text., closed";
    const QString unasked = "fail Protocol: The SMTP server sent data that no command asked for; the connection was closed., closed";
    // The EHLO reply sits in the same piece as the greeting, before EHLO was written. Accepting it
    // would put each later reply one command out of step.
    QTest::newRow("a reply before its command")
        << "connect" << plain << true << QStringList{Greeting + Ehlo} << "<open mail.test:25> | " + unasked;
    // The surplus reply outweighs the refusal: once replies no longer match commands, the
    // connection cannot be kept for another send.
    QTest::newRow("a second reply behind a refusal")
        << "connect send" << plain << true << QStringList{Greeting, Ehlo, Ok, Ok, "550 No\r\n250 OK\r\n"}
        << Connected + " | RSET | MAIL FROM:<sender@example.org> | RCPT TO:<48600111222@sms.example.invalid> | " + unasked;
    QTest::newRow("bytes while no command is outstanding")
        << "connect idle send" << plain << true << QStringList{Greeting, Ehlo, "250 late\r\n"}
        << Connected + " | " + unasked + " | fail Connect: Not connected to the SMTP server.";
    QTest::newRow("not SMTP") << "connect" << plain << true << QStringList{"SSH-2.0-OpenSSH_9.2\r\n"}
                              << "<open mail.test:25> | fail Protocol: The SMTP server sent a reply that is not SMTP., closed";
    // "220 " and 16381 letters make 16385 characters without the line end, one too many; the next
    // row has 16384 and passes.
    QTest::newRow("line over the limit")
        << "connect" << plain << true << QStringList{"220 " + QString(16381, 'x') + "\r\n"}
        << "<open mail.test:25> | fail Protocol: Max line length exceeded., closed";
    QTest::newRow("line at the limit")
        << "connect" << plain << true << QStringList{"220 " + QString(16380, 'x') + "\r\n", Ehlo} << Connected;
    QTest::newRow("send before connect") << "send" << plain << true << QStringList{}
                                         << "fail Connect: Not connected to the SMTP server.";
    QTest::newRow("a port that is no port") << "connect" << "mail.test:99999" << true << QStringList{}
                                            << "fail BadRequest: The SMTP server address \"mail.test:99999\" has an invalid port.";
    // The second login and the send find the login done: the former ends at once without a write,
    // the latter goes from RSET straight to MAIL.
    QTest::newRow("login on its own, once per connection")
        << "connect login login send" << plain << true
        << QStringList{Greeting, AuthEhlo, "334 x\r\n", "334 y\r\n", "235 OK\r\n"} + SendReplies
        << Connected + " | " + Login + " | done | done | RSET | " + Transaction + " | done";
    QTest::newRow("login with nothing offered writes nothing")
        << "connect login" << plain << true << QStringList{Greeting, Ehlo} << Connected + " | done";
    QTest::newRow("a quit forgets the login")
        << "connect login quit connect send" << plain << true
        << QStringList{Greeting, AuthEhlo, "334 x\r\n", "334 y\r\n", "235 OK\r\n", Greeting, AuthEhlo, Ok, "334 x\r\n",
                       "334 y\r\n", "235 OK\r\n"} + SendReplies.mid(1)
        << Connected + " | " + Login + " | done | QUIT | " + Connected + " | RSET | " + Login + " | " + Transaction
               + " | done";
    const QString noEncryption = "fail NoEncryption: The SMTP server offers no encryption, so the password was not "
                                 "sent. Use your provider's submission port with STARTTLS (server:587) or with TLS "
                                 "(server:465) on line 13 of data.dat.";
    // The check comes before RSET, so the failure is the first entry of the send. The end is not
    // ", closed", and a login on the same connection gets the same answer.
    QTest::newRow("plain, remote, AUTH offered: nothing written, the connection kept")
        << "connect send login" << plain << false << QStringList{Greeting, AuthEhlo}
        << Connected + " | " + noEncryption + " | " + noEncryption;
    // Without an AUTH offer no password would be sent, so the lack of encryption does not block
    // the message.
    QTest::newRow("plain, remote, no AUTH offered: sent")
        << "connect send" << plain << false << QStringList{Greeting, Ehlo} + SendReplies
        << Connected + " | RSET | " + Transaction + " | done";
    QTest::newRow("STARTTLS to a remote: login inside TLS")
        << "connect send" << plain << false
        << QStringList{Greeting, TlsEhlo, Ready, AuthEhlo, Ok, "334 x\r\n", "334 y\r\n", "235 OK\r\n"} + SendReplies.mid(1)
        << "<open mail.test:25> | EHLO client.test | STARTTLS | <tls> | EHLO client.test | done | RSET | " + Login
               + " | " + Transaction + " | done";
    QTest::newRow("port 465 to a remote: login")
        << "connect login" << "mail.test:465" << false
        << QStringList{Greeting, AuthEhlo, "334 x\r\n", "334 y\r\n", "235 OK\r\n"}
        << "<open mail.test:465 tls> | EHLO client.test | done | " + Login + " | done";

    // PIPELINING (RFC 2920): RSET to DATA in one write, the replies in order.
    QTest::newRow("PIPELINING: the replies in one piece")
        << "connect send" << plain << true << QStringList{Greeting, PipeEhlo, Ok + Ok + Ok + Go, Queued}
        << Connected + " | " + Group + " | " + Message + " | done";
    // The first three replies must each lead to another read. The message may only be written once
    // DATA itself has been answered.
    QTest::newRow("PIPELINING: the replies one by one")
        << "connect send" << plain << true << QStringList{Greeting, PipeEhlo, Ok, Ok, Ok, Go, Queued}
        << Connected + " | " + Group + " | " + Message + " | done";
    // All four commands are already on their way, so four replies must be taken before the failure
    // is reported; otherwise a 503 would be read as the answer to the next RSET. The first refusal
    // is the one reported, since the two behind it merely follow from it.
    QTest::newRow("PIPELINING: a refused sender, the replies behind it taken, the connection kept")
        << "connect send send" << plain << true
        << QStringList{Greeting, PipeEhlo,
                       Ok + "550 5.7.1 Sender refused\r\n503 5.5.1 No sender\r\n503 5.5.1 No recipients\r\n",
                       Ok + Ok + Ok + Go, Queued}
        << Connected + " | " + Group + " | fail ServerRefusal: 5.7.1 Sender refused | " + Group + " | " + Message
               + " | done";
    // After a 354 the server waits for a message even though no recipient stands. The lone dot
    // ends it empty, its 554 is read to stay in step, and the refusal of the recipient is still
    // what the caller gets.
    QTest::newRow("PIPELINING: DATA taken behind a refused recipient gets a lone dot")
        << "connect send" << plain << true
        << QStringList{Greeting, PipeEhlo, Ok + Ok + "550 5.1.1 No such user\r\n" + Go, "554 5.5.1 No recipients\r\n"}
        << Connected + " | " + Group + " | . [final limit] | fail ServerRefusal: 5.1.1 No such user";
    QTest::newRow("PIPELINING: a refused DATA")
        << "connect send" << plain << true << QStringList{Greeting, PipeEhlo, Ok + Ok + Ok + "451 4.3.0 Later\r\n"}
        << Connected + " | " + Group + " | fail ServerRefusal: 4.3.0 Later";
    // Each login step needs the reply before it, so RSET and the login go singly. The rest of the
    // group then follows as one write, with three replies before the message instead of four.
    QTest::newRow("PIPELINING with a login: RSET and the login alone, then the group")
        << "connect send" << plain << true
        << QStringList{Greeting, PipeAuthEhlo, Ok, "334 x\r\n", "334 y\r\n", "235 OK\r\n", Ok + Ok + Go, Queued}
        << Connected + " | RSET | " + Login + " | " + Group.mid(QString("RSET + ").size()) + " | " + Message + " | done";
    // The extra line arrives before the message is written, so nothing has been accepted yet and
    // the send may fail as out of step.
    QTest::newRow("PIPELINING: bytes behind the answer to DATA are out of step")
        << "connect send" << plain << true << QStringList{Greeting, PipeEhlo, Ok + Ok + Ok + Go + "250 extra\r\n"}
        << Connected + " | " + Group + " | " + unasked;

    // Accepted means sent: what follows the acceptance only closes the connection.
    QTest::newRow("the final reply with a line behind it")
        << "connect send send" << plain << true << QStringList{Greeting, Ehlo, Ok, Ok, Ok, Go, Queued + "221 Bye\r\n"}
        << Connected + " | RSET | " + Transaction
               + " | done, closed | fail Connect: Not connected to the SMTP server.";
    // A single stray byte, not even a full reply, is enough to close the connection, but it does
    // not turn the accepted message into a failure, which could lead to a second sending.
    QTest::newRow("the final reply with half a line behind it")
        << "connect send" << plain << true << QStringList{Greeting, Ehlo, Ok, Ok, Ok, Go, Queued + "2"}
        << Connected + " | RSET | " + Transaction + " | done, closed";
    // Only an acceptance outranks the surplus line. Here nothing was sent, so the result is the
    // protocol failure and not the 554.
    QTest::newRow("a refusal of the message with a line behind it is still out of step")
        << "connect send" << plain << true << QStringList{Greeting, Ehlo, Ok, Ok, Ok, Go, "554 No\r\n250 OK\r\n"}
        << Connected + " | RSET | " + Transaction + " | " + unasked;
}

void TestSmtpSession::dialogue()
{
    QFETCH(QString, ops);
    QFETCH(QString, server);
    QFETCH(bool, loopback);
    QFETCH(QStringList, pieces);
    QFETCH(QString, expected);
    for (const bool byteByByte : {false, true}) {
        // A new Player for each pass, or the login and the STARTTLS remembered from the first
        // would change the second.
        Player player;
        player.pieces = pieces;
        player.byteByByte = byteByByte;
        player.run(ops, server, loopback);
        QCOMPARE(player.transcript.join(" | "), expected);
        QCOMPARE(player.next, pieces.size()); // every piece the row gives was read
    }
}

// What brevano-check asks before it tries a login.
void TestSmtpSession::loginDecision()
{
    Player player;
    // Before a connect no capabilities are known, which counts as not offered.
    QCOMPARE(player.session.loginDecision(), LoginDecision::NotOffered);
    player.pieces = {Greeting, AuthEhlo, "334 x\r\n", "334 y\r\n", "235 OK\r\n"};
    player.run("connect", "mail.test", true);
    QCOMPARE(player.session.loginDecision(), LoginDecision::Due);
    // run() continues with the same session and script position, so the login reads on from the
    // third piece.
    player.run("login", "mail.test", true);
    QCOMPARE(player.session.loginDecision(), LoginDecision::AlreadyDone);
    player.run("quit", "mail.test", true);
    // Closing drops both the login and the offer, so the answer returns to what it was before the
    // connect.
    QCOMPARE(player.session.loginDecision(), LoginDecision::NotOffered);

    Player remote;
    remote.pieces = {Greeting, AuthEhlo};
    remote.run("connect", "mail.test", false);
    // AUTH is offered as above; only the loopback flag differs. The decision is known after the
    // connect, without a login being tried.
    QCOMPARE(remote.session.loginDecision(), LoginDecision::NoEncryption);
}

QTEST_APPLESS_MAIN(TestSmtpSession)
#include "tst_smtp_session.moc"
