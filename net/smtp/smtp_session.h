#pragma once
// The SMTP dialogue (RFC 5321, AUTH LOGIN of RFC 4954, STARTTLS of RFC 3207)
// as a state machine that does no I/O: it is fed the server's bytes and the
// events of the connection, and answers each with the next action. The
// client around it only carries bytes and keeps the time limits.
//
// Command order:
//   Connect: open (TLS from the first byte for implicit TLS) -> 220 greeting ->
//            EHLO (HELO when EHLO is refused) -> when STARTTLS is offered:
//            STARTTLS -> 220 -> TLS handshake -> EHLO again.
//   Send:    RSET (any answer) -> AUTH LOGIN, user, password (see
//            loginDecision) -> MAIL FROM -> RCPT TO for each recipient in order
//            -> DATA -> message -> ".".
//            Where the server offers PIPELINING (RFC 2920), RSET (when no login
//            follows it), MAIL FROM, every RCPT TO and DATA go in one write, and
//            their replies are taken in order as they come: the first refused
//            step is the Send's failure, reported once every reply of the group
//            is in; a DATA accepted behind a refused step gets a lone "." so
//            that the connection is ready for the next Send.
//   Login:   the login of Send on its own.
//   Quit:    QUIT, its answer not awaited, then the connection is closed.
//
// What ends an operation, and what is left of the connection (Fail.close):
//   - a refused greeting, HELO or STARTTLS: ServerRefusal, closed;
//   - a refused login step, MAIL, RCPT, DATA or message: ServerRefusal, the
//     connection stays open and ready for the next Send (which begins with RSET
//     and makes no second login once one succeeded);
//   - bytes that no command asked for (a reply sent before its command, more
//     behind a whole reply, anything while no command is outstanding), a
//     reply that is malformed, over-long or has a line over 16384 characters:
//     Protocol, closed;
//   - no STARTTLS where it is required (port 587), or no longer offered by a
//     server that offered it on an earlier connection of this session:
//     NoEncryption, closed, before any login;
//   - once the server has accepted the message (250 to the final "."), the
//     Send is done whatever follows: bytes behind that reply close the
//     connection (Done.close) instead of failing the Send;
//   - a login due on a plain connection to a peer that is not a loopback
//     address (see LoginDecision): NoEncryption, before RSET, nothing written,
//     the connection stays open; a server that asks for no login is served;
//   - an unsafe value for a command (sender, recipient, EHLO name) or a bad
//     port in the server setting: BadRequest, nothing written.

#include "base/failure.h"
#include "net/smtp/mail_message.h"
#include "net/smtp/smtp_reply.h"
#include "net/smtp/smtp_wire.h"

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace brevano::net {

// Which of the client's time limits a reply is awaited with.
enum class ReplyWait { Reply, DataReply, FinalReply };

// What the session asks of the client next: one of these, each with only its own fields.
struct SmtpOpen { // open a connection to host:port (TLS from the first byte when `tls`), then opened()
    std::string host;
    std::uint16_t port = 0;
    bool tls = false;
};
struct SmtpWrite { // write `bytes`, then read the reply within the limit `wait` names
    std::string bytes;
    ReplyWait wait = ReplyWait::Reply;
};
struct SmtpRead {}; // the reply is not whole yet: keep reading within the same limit
struct SmtpStartTls {}; // begin the TLS handshake, then tlsUp()
struct SmtpDone { // the operation succeeded; `close`: drop the connection now
    bool close = false;
};
struct SmtpFail { // the operation failed; `close`: drop the connection
    FailureKind kind = FailureKind::Protocol;
    std::string text;
    bool close = false;
};
using SmtpAction = std::variant<SmtpOpen, SmtpWrite, SmtpRead, SmtpStartTls, SmtpDone, SmtpFail>;

// The action drops the connection (a Done or Fail that says so).
inline bool closesConnection(const SmtpAction& action)
{
    if (const auto* done = std::get_if<SmtpDone>(&action))
        return done->close;
    if (const auto* fail = std::get_if<SmtpFail>(&action))
        return fail->close;
    return false;
}

struct SmtpCredentials {
    std::string username, password;
};

// What a Send (or Login) would do about the login on this connection.
enum class LoginDecision {
    NotOffered,   // no AUTH LOGIN in the accepted EHLO: no login, the secrets stay unused
    AlreadyDone,  // one login per connection
    Due,          // AUTH LOGIN comes next
    NoEncryption, // due, but the connection is plain and the peer not on this machine:
                  // Send and Login fail (NoEncryption) before anything is written
};

class SmtpSession {
public:
    // Checks the setting "host", "host:port" or "[v6]:port" (the port wins over
    // defaultPort) and the EHLO name; answers Open, or Fail(BadRequest).
    SmtpAction connect(std::string_view server, std::uint16_t defaultPort, SmtpSecurity security,
                       std::string ehloName);
    // The connection asked for by Open is up (and encrypted, for implicit TLS).
    // `loopbackPeer`: the address connected to is a loopback address.
    SmtpAction opened(bool loopbackPeer);
    // The handshake asked for by StartTls has succeeded.
    SmtpAction tlsUp();
    // The message is formatted at once; `format` brings date and Message-ID.
    SmtpAction send(const MailMessage& message, MessageFormat format, const SmtpCredentials& credentials);
    SmtpAction login(const SmtpCredentials& credentials);
    // Bytes from the server. `moreWaiting`: further bytes already arrived
    // behind these (they count as sent before any command that follows).
    SmtpAction received(std::string_view bytes, bool moreWaiting = false);
    // The line to write before closing; the connection is forgotten.
    std::string quit();
    // The connection is gone (closed by either side, or dropped).
    void closed();

    // Greeted and not closed since, whether or not an operation runs.
    bool established() const { return m_step >= Step::Ready; }
    // Established with no operation running.
    bool idle() const { return m_step == Step::Ready; }
    bool encrypted() const { return m_encrypted; }
    LoginDecision loginDecision() const;
    // The whole message is written and its answer not yet in.
    bool awaitingMessageReply() const { return m_step == Step::Message; }

    // What the server showed, kept until the next connect().
    const SmtpReply& greeting() const { return m_greeting; }
    const std::vector<std::string>& extensions() const { return m_extensions; }
    // The answer to the final "." of the last Send that succeeded.
    const SmtpReply& messageReply() const { return m_messageReply; }

private:
    enum class Step {
        Closed, Opening, Greeting, Ehlo, Helo, StartTls, Handshake,
        Ready, Rset, Auth, AuthUser, AuthPass, Mail, Rcpt, Data, Message, Abandon,
    };
    enum class Operation { None, Connect, Send, Login };

    SmtpAction onReply(const SmtpReply& reply);
    SmtpAction onOpeningReply(const SmtpReply& reply);
    SmtpAction onLoginReply(const SmtpReply& reply);
    SmtpAction onMailReply(const SmtpReply& reply);
    SmtpAction afterGreeting();
    SmtpAction afterRset();
    SmtpAction startLogin();
    SmtpAction write(Step next, std::string line, ReplyWait wait = ReplyWait::Reply);
    SmtpAction startMail();
    // `first` (RSET, or nothing), MAIL FROM, every RCPT TO and DATA in one write.
    SmtpAction writeGroup(const std::string& first);
    SmtpAction afterMailOrRcpt();
    // A refused step of a Send; in a group the replies behind it still come.
    SmtpAction refusedStep(const SmtpReply& reply);
    // More replies of the pipelined group follow the one now awaited.
    bool groupGoesOn() const;
    void endGroup();
    SmtpAction finish(bool close = false);
    SmtpAction refused(const SmtpReply& reply);
    SmtpAction fail(FailureKind kind, std::string text, bool close);
    void forgetCredentials();

    Step m_step = Step::Closed;
    Operation m_op = Operation::None;
    std::string m_buffer;
    std::string m_ehloName;
    std::string m_server; // host:port, the key of the STARTTLS memory
    std::uint16_t m_port = 0;
    SmtpSecurity m_mode = SmtpSecurity::StartTlsIfOffered;
    SmtpCapabilities m_caps;
    bool m_encrypted = false;
    bool m_loopback = false;
    bool m_loggedIn = false;

    // the Send under way
    std::string m_mailFrom;
    std::vector<std::string> m_recipients;
    std::size_t m_nextRecipient = 0;
    std::string m_data;
    SmtpCredentials m_credentials;
    // The commands up to DATA went out in one write (RFC 2920).
    bool m_pipelined = false;
    std::size_t m_rcptRepliesLeft = 0;
    // The first refusal of that group, reported when the group's replies are in.
    std::optional<SmtpReply> m_groupRefusal;

    SmtpReply m_greeting;
    std::vector<std::string> m_extensions;
    SmtpReply m_messageReply;
    // Servers (host:port) that offered STARTTLS; kept for the session's life.
    std::set<std::string> m_offeredStartTls;
};

} // namespace brevano::net
