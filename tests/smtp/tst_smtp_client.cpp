// The SMTP client against the scripted loopback server.
#include "tests/smtp/quote_message.h"
#include "tests/support/own_netns.h"
#include "tests/support/test_ca.h"
#include "tests/support/attempt.h"
#include "net/smtp/smtp_client.h"
#include "tests/smtp/fake_smtp_server.h"

#include <QHostInfo>
#include <QtTest>
#include <QTemporaryDir>
#include <QProcess>

using namespace brevano::net;
using brevano::test::FakeReply;
using brevano::test::FakeSmtpServer;
using namespace std::chrono_literals;

// Needed for the std::string columns of the data tables, which QFETCH reads back by type.
Q_DECLARE_METATYPE(std::string)

using brevano::test::attempt;
using brevano::test::capture;

namespace {

const std::string TestUser = "relay-user";
const std::string TestPassword = "p4ss-w0rd!";

using brevano::test::quoteMessage;

// Points the client at the fake server over loopback, where a login without TLS is allowed. The
// host carries no port, so Port decides. Tests that need another name, port or limit change it
// after this call, since aim() overwrites them all.
void aim(SmtpClient& client, const FakeSmtpServer& server)
{
    client.setAccount("127.0.0.1", TestUser, TestPassword);
    client.Port = server.port();
    client.setEhloName("client.test");
    // Short limits keep a broken test from hanging; rows that test a limit set theirs.
    client.timeouts = {5s, 5s, 5s, 5s};
}

// The form in which AUTH LOGIN puts the user name and the password on the wire, and so the form to
// look for among the recorded commands.
std::string b64(const std::string& s)
{
    return QByteArray::fromStdString(s).toBase64().toStdString();
}

// Compares whole lines, unlike count(), which compares beginnings.
bool contains(const std::vector<std::string>& lines, const std::string& line)
{
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Counts lines that begin with the prefix, so "AUTH" covers "AUTH LOGIN" and every other
// mechanism.
int count(const std::vector<std::string>& lines, const std::string& prefix)
{
    return int(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }));
}

// The first empty line ends the headers: "To: x\r\n\r\nhi\r\n" gives "hi\r\n". The text must
// contain such a line, because a failed search would wrap around and cut at byte 3.
std::string bodyOf(const std::string& raw)
{
    return raw.substr(raw.find("\r\n\r\n") + 4);
}

// Offers a login but neither STARTTLS nor PIPELINING, so a client given this answer stays in plain
// text and sends one command at a time.
const std::string AuthEhlo = "250-fake.test\r\n250-AUTH PLAIN LOGIN\r\n250 8BITMIME\r\n";

} // namespace

// Each test builds its own server and client, so no connection, script or recorded command passes
// from one to the next. Only the certificates are shared. A slot whose name ends in _data fills
// the table for the slot of the same name without it.
class TestSmtpClient : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void plainConversation_data();
    void plainConversation();
    void loginWhenOffered_data();
    void loginWhenOffered();
    void ehloRefusedThenHelo();
    void refusedSteps_data();
    void refusedSteps();
    void refusedRecipientThenSendAgain();
    void serverCloses_data();
    void serverCloses();
    void replyLineLimit_data();
    void replyLineLimit();
    void replySplitAtEveryByte();
    void timeLimits_data();
    void timeLimits();
    void eventLoopRunsWhileWaiting();
    void startTls_data();
    void startTls();
    void startTlsWithPlaintextBehind220();
    void startTlsRequiredButMissing();
    void implicitTls();
    void socketErrors_data();
    void socketErrors();
    void bodyOnTheWire_data();
    void bodyOnTheWire();
    void unsafeValuesSendNothing_data();
    void unsafeValuesSendNothing();
    void hostCarriesPort();
    void whatTheServerShowed();
    void unaskedBytes_data();
    void unaskedBytes();
    void unaskedBytesWhileIdle_data();
    void unaskedBytesWhileIdle();
    void downgradeRefusedBeforeLogin();
    void loginOnItsOwn();
    void silentFirstAddress();
    void noLoginOverPlainRemote_data();
    void noLoginOverPlainRemote();

private:
    brevano::test::TestCa m_ca;
    QString tlsFile(const char* name) const { return m_ca.file(QString::fromLatin1(name)); }
    QSslConfiguration trustingTestCa() const;
};

void TestSmtpClient::initTestCase()
{
    // Made once for all tests, since the TLS tests only read the files.
    const QString error = m_ca.make();
    QVERIFY2(error.isEmpty(), qPrintable(error));
}

// Keeps the system's authorities and adds the test one, so a handshake in these tests fails for
// the reason under test and not for want of a trusted root.
QSslConfiguration TestSmtpClient::trustingTestCa() const
{
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    config.addCaCertificates(tlsFile("ca.pem"));
    return config;
}

void TestSmtpClient::plainConversation_data()
{
    QTest::addColumn<bool>("pipelining");
    QTest::newRow("one command at a time") << false;
    // RSET to DATA in one write: the server sees the same commands.
    QTest::newRow("PIPELINING offered") << true;
}

void TestSmtpClient::plainConversation()
{
    QFETCH(bool, pipelining);
    // The server lives in the test's own thread. It answers only while the client's waits run the
    // event loop, which holds for every test here.
    FakeSmtpServer server;
    QVERIFY(server.start());
    if (pipelining)
        server.script("EHLO", {{"250-fake.test\r\n250-PIPELINING\r\n250 8BITMIME\r\n"}});
    SmtpClient client;
    aim(client, server);
    QVERIFY(!client.Connected());
    QCOMPARE(attempt(client.Connect()), QString());
    QVERIFY(client.Connected());
    QCOMPARE(attempt(client.Send(quoteMessage())), QString());
    client.Disconnect();
    QVERIFY(!client.Connected());
    // Disconnect() does not wait for the server to read the QUIT, so the event loop has to turn
    // before the list is compared.
    QTRY_VERIFY(contains(server.commands(), "QUIT"));

    // No AUTH offered: no login, and the credentials never reach the wire.
    const std::vector<std::string> expected{"EHLO client.test", "RSET", "MAIL FROM:<sender@example.org>",
                                            "RCPT TO:<48600111222@sms.example.invalid>", "DATA", "QUIT"};
    // The comparison is exact, so it also shows that a RSET opens the first send and that nothing
    // follows the message but QUIT.
    QCOMPARE(server.commands(), expected);
    QCOMPARE(server.messages().size(), std::size_t(1));
    const auto& msg = server.messages()[0];
    // The fake strips just the verb and one space, which is why "FROM:" is still there.
    QCOMPARE(msg.mailFrom, std::string("FROM:<sender@example.org>"));
    QCOMPARE(msg.recipients, std::vector<std::string>{"TO:<48600111222@sms.example.invalid>"});
    QVERIFY(msg.raw.find("\r\nSubject: WIG20RT\r\n") != std::string::npos);
    QVERIFY(msg.raw.find("\r\nTo: 48600111222@sms.example.invalid\r\n") != std::string::npos);
    // The text had no line end of its own; the client added one.
    QCOMPARE(bodyOf(msg.raw), std::string("_2_345,67\r\n"));
}

void TestSmtpClient::loginWhenOffered_data()
{
    QTest::addColumn<std::string>("ehlo");
    QTest::addColumn<bool>("login");
    QTest::newRow("AUTH PLAIN LOGIN") << AuthEhlo << true;
    // An older way to announce the same login, with an equals sign in place of the space.
    QTest::newRow("old AUTH=LOGIN") << std::string("250-fake.test\r\n250 AUTH=LOGIN\r\n") << true;
    QTest::newRow("lower case") << std::string("250-fake.test\r\n250 auth login\r\n") << true;
    // The server does offer AUTH, but not the one mechanism the client speaks. The message is then
    // sent without a login instead of failing.
    QTest::newRow("PLAIN only") << std::string("250-fake.test\r\n250 AUTH PLAIN CRAM-MD5\r\n") << false;
    // The word has to stand in an AUTH line; an extension that merely ends in it offers nothing.
    QTest::newRow("LOGIN not under AUTH") << std::string("250-fake.test\r\n250 X-LOGIN\r\n") << false;
}

void TestSmtpClient::loginWhenOffered()
{
    QFETCH(std::string, ehlo);
    QFETCH(bool, login);
    FakeSmtpServer server;
    QVERIFY(server.start());
    server.script("EHLO", {{ehlo}});
    SmtpClient client;
    aim(client, server);
    QCOMPARE(attempt(client.Connect()), QString());
    QCOMPARE(attempt(client.Send(quoteMessage())), QString());

    // Refers to the server's own list, which grows as commands arrive. Iterators into it are used
    // up before the client connects again below, because growth can invalidate them.
    const auto& cmds = server.commands();
    if (!login) {
        QCOMPARE(count(cmds, "AUTH"), 0);
        // The encoded forms are searched as well, since a login may leak its credentials in lines
        // that do not begin with AUTH.
        QVERIFY(!contains(cmds, b64(TestUser)) && !contains(cmds, b64(TestPassword)));
        return;
    }
    const auto auth = std::find(cmds.begin(), cmds.end(), "AUTH LOGIN");
    // Makes the indexes -1 to 3 below valid: at least one line before the AUTH and three behind
    // it.
    QVERIFY(auth != cmds.end() && auth != cmds.begin() && cmds.end() - auth > 3);
    // The login takes place inside Send(), between the RSET and the MAIL, and not in Connect().
    QCOMPARE(auth[-1], std::string("RSET"));
    QCOMPARE(auth[1], b64(TestUser));
    QCOMPARE(auth[2], b64(TestPassword));
    QCOMPARE(auth[3], std::string("MAIL FROM:<sender@example.org>"));

    // A disconnect forgets the login: the next connection logs in again.
    client.Disconnect();
    QCOMPARE(attempt(client.Connect()), QString());
    QCOMPARE(attempt(client.Send(quoteMessage())), QString());
    QCOMPARE(count(server.commands(), "AUTH LOGIN"), 2);
    // The fake counts accepted connections, so this proves a second one was opened and the first
    // not kept.
    QCOMPARE(server.connectionCount(), 2);
}

void TestSmtpClient::ehloRefusedThenHelo()
{
    FakeSmtpServer server;
    QVERIFY(server.start());
    // Whatever the refusing server claims, only an accepted EHLO offers AUTH.
    server.script("EHLO", {{"502-AUTH LOGIN\r\n502 5.5.1 Command not implemented\r\n"}});
    SmtpClient client;
    aim(client, server);
    QCOMPARE(attempt(client.Connect()), QString());
    QCOMPARE(attempt(client.Send(quoteMessage())), QString());
    // Guards the two indexed reads that follow.
    QVERIFY(server.commands().size() > 1);
    QCOMPARE(server.commands()[0], std::string("EHLO client.test"));
    QCOMPARE(server.commands()[1], std::string("HELO client.test"));
    QCOMPARE(count(server.commands(), "AUTH"), 0);
    // The message still goes through without a login, since a HELO conversation offers no
    // extensions.
    QCOMPARE(server.messages().size(), std::size_t(1));
}

void TestSmtpClient::refusedSteps_data()
{
    QTest::addColumn<std::string>("verb");
    QTest::addColumn<std::string>("reply");
    // The expected error is the text of the reply without its codes, with the lines joined by a
    // newline: "421-busy" and "421 try later" become "busy\ntry later".
    QTest::addColumn<QString>("error");
    // A refusal while connecting ends the connection; from the login onwards a refusal costs the
    // message but not the connection.
    QTest::addColumn<bool>("stillConnected");
    QTest::addColumn<bool>("pipelining");

    QTest::newRow("greeting 554") << std::string("greeting") << std::string("554 5.3.2 No service here\r\n")
                                  << QString("5.3.2 No service here") << false << false;
    QTest::newRow("greeting multi-line 421")
        << std::string("greeting") << std::string("421-busy\r\n421 try later\r\n") << QString("busy\ntry later")
        << false << false;
    QTest::newRow("HELO refused too") << std::string("HELO") << std::string("501 5.5.4 Bad name\r\n")
                                      << QString("5.5.4 Bad name") << false << false;
    QTest::newRow("AUTH LOGIN refused") << std::string("AUTH") << std::string("504 5.5.4 Not now\r\n")
                                        << QString("5.5.4 Not now") << true << false;
    // Scripts the answer to the second credential line, so the user name is accepted first and the
    // failure belongs to the password.
    QTest::newRow("password refused") << std::string("AUTH:PASS")
                                      << std::string("535 5.7.8 Authentication credentials invalid\r\n")
                                      << QString("5.7.8 Authentication credentials invalid") << true << false;
    QTest::newRow("MAIL 451") << std::string("MAIL") << std::string("451 4.3.0 Try again\r\n")
                              << QString("4.3.0 Try again") << true << false;
    QTest::newRow("MAIL 550") << std::string("MAIL") << std::string("550 5.7.1 Sender rejected\r\n")
                              << QString("5.7.1 Sender rejected") << true << false;
    QTest::newRow("RCPT 550") << std::string("RCPT") << std::string("550 5.1.1 No such user\r\n")
                              << QString("5.1.1 No such user") << true << false;
    QTest::newRow("DATA 451") << std::string("DATA") << std::string("451 4.3.0 Later\r\n")
                              << QString("4.3.0 Later") << true << false;
    QTest::newRow("DATA 554") << std::string("DATA") << std::string("554 5.5.1 No valid recipients\r\n")
                              << QString("5.5.1 No valid recipients") << true << false;
    QTest::newRow("final 452") << std::string(".") << std::string("452 4.3.1 Insufficient storage\r\n")
                               << QString("4.3.1 Insufficient storage") << true << false;
    // The enhanced status code stays in each line of the error; only the three-digit code is cut
    // off.
    QTest::newRow("final 554 multi-line")
        << std::string(".") << std::string("554-5.7.1 Message rejected\r\n554 5.7.1 Looks like spam\r\n")
        << QString("5.7.1 Message rejected\n5.7.1 Looks like spam") << true << false;
    // Pipelined, the replies behind a refusal still come; a DATA taken behind
    // one is ended by a lone "." (the fake takes DATA whatever came before).
    QTest::newRow("MAIL 550, pipelined") << std::string("MAIL") << std::string("550 5.7.1 Sender rejected\r\n")
                                         << QString("5.7.1 Sender rejected") << true << true;
    QTest::newRow("RCPT 550, pipelined") << std::string("RCPT") << std::string("550 5.1.1 No such user\r\n")
                                         << QString("5.1.1 No such user") << true << true;
    QTest::newRow("DATA 554, pipelined") << std::string("DATA") << std::string("554 5.5.1 No valid recipients\r\n")
                                         << QString("5.5.1 No valid recipients") << true << true;
    QTest::newRow("final 452, pipelined") << std::string(".") << std::string("452 4.3.1 Insufficient storage\r\n")
                                          << QString("4.3.1 Insufficient storage") << true << true;
}

void TestSmtpClient::refusedSteps()
{
    QFETCH(std::string, verb);
    QFETCH(std::string, reply);
    QFETCH(QString, error);
    QFETCH(bool, stillConnected);
    QFETCH(bool, pipelining);
    FakeSmtpServer server;
    QVERIFY(server.start());
    // Both answers offer AUTH LOGIN, so the rows that refuse a login reach that step and the later
    // rows run with a login done.
    server.script("EHLO", {{pipelining ? "250-fake.test\r\n250-PIPELINING\r\n250 AUTH LOGIN\r\n" : AuthEhlo}});
    if (verb == "greeting")
        server.setGreeting({reply});
    else if (verb == "HELO") {
        // The client turns to HELO only after a refused EHLO, so that has to be scripted as well
        // to get to the step under test.
        server.script("EHLO", {{"500 5.5.2 What?\r\n"}});
        server.script("HELO", {{reply}});
    } else {
        server.script(verb, {{reply}});
    }
    SmtpClient client;
    aim(client, server);
    // Early rows fail here and the others in Send(); the first failure is the one compared.
    QString failure = attempt(client.Connect());
    if (failure.isEmpty())
        failure = attempt(client.Send(quoteMessage()));
    QCOMPARE(failure, error);
    // The error text may reach a user or a log, so it must not carry the password.
    QVERIFY(!failure.contains(QString::fromStdString(TestPassword)));
    QCOMPARE(client.Connected(), stillConnected);
    if (stillConnected) { // and ready: the next send goes through
        // An empty script brings back the fake's default answer, which accepts the step that was
        // refused. The other verbs keep their scripts.
        server.script(verb, {});
        QCOMPARE(attempt(client.Send(quoteMessage())), QString());
        // Looks at the last message and not at the number of them: in the pipelined rows the fake
        // may also have recorded the empty message that the lone "." ended.
        QCOMPARE(server.messages().back().recipients,
                 std::vector<std::string>{"TO:<48600111222@sms.example.invalid>"});
    }
}

void TestSmtpClient::refusedRecipientThenSendAgain()
{
    FakeSmtpServer server;
    QVERIFY(server.start());
    server.script("EHLO", {{AuthEhlo}});
    // The first recipient line is refused; the second reply serves the next one and any after it.
    server.script("RCPT", {{"550 5.1.1 Unknown recipient\r\n"}, {"250 2.1.5 OK\r\n"}});
    SmtpClient client;
    aim(client, server);
    QCOMPARE(attempt(client.Connect()), QString());
    QCOMPARE(attempt(client.Send(quoteMessage())), QString("5.1.1 Unknown recipient"));
    QVERIFY(client.Connected());
    const std::size_t firstSend = server.commands().size();

    QCOMPARE(attempt(client.Send(quoteMessage())), QString());
    // Cuts off what the first send left behind, so that only the second send is compared.
    const std::vector<std::string> second(server.commands().begin() + std::ptrdiff_t(firstSend),
                                          server.commands().end());
    const std::vector<std::string> expected{"RSET", "MAIL FROM:<sender@example.org>",
                                            "RCPT TO:<48600111222@sms.example.invalid>", "DATA"};
    // Neither EHLO nor AUTH appears: the second send uses the same connection and its login, and
    // the RSET clears what the refused one began.
    QCOMPARE(second, expected);
    QCOMPARE(count(server.commands(), "AUTH LOGIN"), 1);
    QCOMPARE(server.connectionCount(), 1);
    // The refused send must not have gone on to deliver anything.
    QCOMPARE(server.messages().size(), std::size_t(1));
}

void TestSmtpClient::serverCloses_data()
{
    QTest::addColumn<std::string>("verb");
    QTest::addColumn<std::string>("partial"); // bytes sent before the end
    QTest::addColumn<bool>("reset");          // a TCP RST instead of an orderly close
    // The same text for every orderly close, wherever in the conversation it comes.
    const QString closed = "Connection Closed Gracefully.";
    QTest::newRow("instead of greeting") << std::string("greeting") << std::string() << false;
    // One whole line and the beginning of a second: the reply is not complete, so the greeting
    // does not count as received.
    QTest::newRow("inside the greeting") << std::string("greeting") << std::string("220-fake\r\n220 ") << false;
    QTest::newRow("at EHLO") << std::string("EHLO") << std::string() << false;
    QTest::newRow("at RSET") << std::string("RSET") << std::string() << false;
    // Two digits without a line end are no reply, so the client must report the close and not a
    // success or a refusal.
    QTest::newRow("at MAIL") << std::string("MAIL") << std::string("25") << false;
    QTest::newRow("at DATA") << std::string("DATA") << std::string() << false;
    // The whole message was sent, but without an answer it does not count as accepted.
    QTest::newRow("after the final dot") << std::string(".") << std::string() << false;
    // A reset is a failure of the socket, not a close.
    QTest::newRow("reset instead of greeting") << std::string("greeting") << std::string() << true;
    QTest::newRow("reset at EHLO") << std::string("EHLO") << std::string() << true;
    QTest::newRow("reset at MAIL") << std::string("MAIL") << std::string() << true;
    QTest::newRow("reset inside the reply to MAIL") << std::string("MAIL") << std::string("25") << true;
    QTest::newRow("reset after the final dot") << std::string(".") << std::string() << true;
}

void TestSmtpClient::serverCloses()
{
    QFETCH(std::string, verb);
    QFETCH(std::string, partial);
    QFETCH(bool, reset);
    FakeSmtpServer server;
    QVERIFY(server.start());
    // An empty text writes nothing, yet send() still runs its single piece and so reaches the
    // close or the reset.
    const FakeReply end{partial, 0ms, reset ? FakeReply::Then::Reset : FakeReply::Then::Close};
    if (verb == "greeting")
        server.setGreeting(end);
    else
        server.script(verb, {end});
    SmtpClient client;
    aim(client, server);
    // Unlike attempt(), this gives the kind of failure beside its text, and both are checked
    // below.
    auto failure = brevano::test::attemptFailure(client.Connect());
    if (!failure)
        failure = brevano::test::attemptFailure(client.Send(quoteMessage()));
    QVERIFY(failure);
    if (reset) {
        // 104 is ECONNRESET on Linux.
        QCOMPARE(failure->second, QString("Socket Error # 104\nConnection reset by peer."));
        QCOMPARE(failure->first, brevano::FailureKind::Connect);
    } else {
        QCOMPARE(failure->second, QString("Connection Closed Gracefully."));
        QCOMPARE(failure->first, brevano::FailureKind::ConnectionClosed);
    }
    QVERIFY(!client.Connected());
    // Holds for the final dot as well: the scripted answer there is empty, not a 2xx, so the fake
    // records no message.
    QCOMPARE(server.messages().size(), std::size_t(0));
}

void TestSmtpClient::replyLineLimit_data()
{
    QTest::addColumn<int>("length");
    QTest::addColumn<QString>("error");
    // The longest line still accepted; the next row is one byte longer and fails.
    QTest::newRow("max-line-length") << 16384 << QString();
    QTest::newRow("line-too-long") << 16385 << QString("Max line length exceeded.");
}

void TestSmtpClient::replyLineLimit()
{
    QFETCH(int, length);
    QFETCH(QString, error);
    FakeSmtpServer server;
    QVERIFY(server.start());
    // The length covers the "250-" but not the CR LF: 4 bytes and 16380 times x make 16384.
    server.script("EHLO", {{"250-" + std::string(std::size_t(length - 4), 'x') + "\r\n250 8BITMIME\r\n"}});
    SmtpClient client;
    aim(client, server);
    QCOMPARE(attempt(client.Connect()), error);
    // A line over the limit also ends the connection, since the rest of the reply could not be
    // told apart from later ones.
    QCOMPARE(client.Connected(), error.isEmpty());
}

void TestSmtpClient::replySplitAtEveryByte()
{
    FakeSmtpServer server;
    QVERIFY(server.start());
    // At 2 ms a byte these 26 bytes take about 50 ms, far inside the 5 seconds that aim() allows.
    server.setGreeting({"220-fake.test\r\n220 ready\r\n", 0ms, FakeReply::Then::Nothing, 2ms});
    server.script("EHLO", {{AuthEhlo, 0ms, FakeReply::Then::Nothing, 2ms}});
    SmtpClient client;
    aim(client, server);
    QCOMPARE(attempt(client.Connect()), QString());
    QCOMPARE(attempt(client.Send(quoteMessage())), QString());
    // The AUTH line sits in the middle of the reply: seen only if every piece was joined.
    QCOMPARE(count(server.commands(), "AUTH LOGIN"), 1);
}

void TestSmtpClient::timeLimits_data()
{
    QTest::addColumn<std::string>("verb");
    // Picks which of the client's limits is shortened below. The first five rows share the general
    // one; DATA and the final dot each have their own.
    QTest::addColumn<int>("limit"); // 0 reply, 1 DATA reply, 2 final reply
    QTest::newRow("greeting") << std::string("greeting") << 0;
    QTest::newRow("EHLO") << std::string("EHLO") << 0;
    QTest::newRow("RSET") << std::string("RSET") << 0;
    QTest::newRow("MAIL") << std::string("MAIL") << 0;
    QTest::newRow("RCPT") << std::string("RCPT") << 0;
    QTest::newRow("DATA") << std::string("DATA") << 1;
    QTest::newRow("after the final dot") << std::string(".") << 2;
}

void TestSmtpClient::timeLimits()
{
    QFETCH(std::string, verb);
    QFETCH(int, limit);
    FakeSmtpServer server;
    QVERIFY(server.start());
    // The answer comes late for the limit under test and in time for every other,
    // so a wrong limit in the wrong place lets the send through.
    const auto late = 1500ms;
    if (verb == "greeting")
        server.setGreeting({"220 slow\r\n", late});
    else if (verb == ".")
        server.script(".", {{"250 OK\r\n", late}});
    else if (verb == "DATA")
        server.script("DATA", {{"354 go\r\n", late}});
    else
        server.script(verb, {{"250 OK\r\n", late}});
    SmtpClient client;
    aim(client, server);
    client.timeouts = {5s, 5s, 5s, 5s};
    // The answer at 1500 ms misses this limit but would meet the 5 seconds of the others. The
    // conditional expression below yields the chosen field itself, so the assignment changes just
    // that one.
    const std::chrono::milliseconds shortLimit = 200ms;
    (limit == 0 ? client.timeouts.reply : limit == 1 ? client.timeouts.dataReply : client.timeouts.finalReply) =
        shortLimit;
    QString failure = attempt(client.Connect());
    if (failure.isEmpty())
        failure = attempt(client.Send(quoteMessage()));
    // Names the limit that ran out, so it also shows that the short one was applied.
    QCOMPARE(failure, QString("The SMTP server did not answer within 200 ms; the connection was closed."));
    // A late answer would otherwise be taken for the reply to the next command, so the connection
    // cannot be kept.
    QVERIFY(!client.Connected());
}

void TestSmtpClient::eventLoopRunsWhileWaiting()
{
    FakeSmtpServer server;
    QVERIFY(server.start());
    // Long enough for many ticks of the 10 ms timer while Connect() waits.
    server.setGreeting({"220 slow\r\n", 300ms});
    // Declared before the timer, whose lambda refers to it, so it outlives the timer.
    int ticks = 0;
    QTimer ticker;
    connect(&ticker, &QTimer::timeout, [&] { ++ticks; });
    ticker.start(10ms);
    SmtpClient client;
    aim(client, server);
    QCOMPARE(attempt(client.Connect()), QString());
    // One tick is enough as proof; a higher number would depend on how busy the machine is.
    QVERIFY(ticks > 0);
}

void TestSmtpClient::startTls_data()
{
    QTest::addColumn<QString>("certificate");
    QTest::addColumn<std::string>("ehloAfterTls");
    // Only the beginning is compared, because in the untrusted row the text goes on with details
    // that are not fixed here.
    QTest::addColumn<QString>("errorStart"); // empty: success
    QTest::newRow("trusted") << QString("server") << AuthEhlo << QString();
    // AUTH was offered before TLS but not after it, so the message must go out without a login.
    QTest::newRow("capabilities from before are forgotten")
        << QString("server") << std::string("250-fake.test\r\n250 8BITMIME\r\n") << QString();
    QTest::newRow("untrusted") << QString("untrusted") << AuthEhlo
                               << QString("The TLS handshake with the SMTP server failed: the server's certificate "
                                          "leads to no certificate authority this system trusts (");
    // The certificate comes from an authority the client trusts, so only the name check can refuse
    // it.
    QTest::newRow("wrong name") << QString("wrongname") << AuthEhlo
                                << QString("The TLS handshake with the SMTP server failed: the server's certificate "
                                           "is made out for wrong.invalid, not for localhost.");
}

void TestSmtpClient::startTls()
{
    QFETCH(QString, certificate);
    QFETCH(std::string, ehloAfterTls);
    QFETCH(QString, errorStart);
    FakeSmtpServer server;
    QVERIFY(server.start());
    // The row's word selects a pair of files: "server" gives server.pem and server.key.
    server.setTls(brevano::test::serverTlsConfig(tlsFile(qPrintable(certificate + ".pem")),
                                                 tlsFile(qPrintable(certificate + ".key"))));
    // Before TLS the server tempts the client with AUTH; only what it says after counts.
    server.script("EHLO", {{"250-fake.test\r\n250-STARTTLS\r\n250 AUTH LOGIN\r\n"}, {ehloAfterTls}});
    SmtpClient client;
    aim(client, server);
    // The host name is also the name the certificate is checked against, so the address that aim()
    // sets is replaced.
    client.setAccount("localhost", TestUser, TestPassword);
    client.tls = trustingTestCa();
    const QString failure = attempt(client.Connect());
    if (!errorStart.isEmpty()) {
        QVERIFY2(failure.startsWith(errorStart), qPrintable(failure));
        QVERIFY(!client.Connected());
        // Nothing follows the STARTTLS: after a failed handshake the client neither goes on in
        // plain text nor says QUIT.
        QCOMPARE(server.commands(), (std::vector<std::string>{"EHLO client.test", "STARTTLS"}));
        return;
    }
    QCOMPARE(failure, QString());
    QCOMPARE(attempt(client.Send(quoteMessage())), QString());
    QVERIFY(server.commands().size() > 1 && !server.commandsOverTls().empty());
    // STARTTLS comes straight after the first EHLO, before any mail or login command.
    QCOMPARE(server.commands()[1], std::string("STARTTLS"));
    // The client must greet again inside TLS, because what it learned before no longer counts.
    QCOMPARE(server.commandsOverTls()[0], std::string("EHLO client.test"));
    const bool loginOffered = ehloAfterTls == AuthEhlo;
    // The same number is expected over TLS and in total, which rules out a login in plain text.
    QCOMPARE(count(server.commandsOverTls(), "AUTH LOGIN"), loginOffered ? 1 : 0);
    QCOMPARE(count(server.commands(), "AUTH LOGIN"), loginOffered ? 1 : 0);
    QCOMPARE(server.messages().size(), std::size_t(1));
}

void TestSmtpClient::startTlsWithPlaintextBehind220()
{
    FakeSmtpServer server;
    QVERIFY(server.start());
    server.setTls(brevano::test::serverTlsConfig(tlsFile("server.pem"), tlsFile("server.key")));
    server.script("EHLO", {{"250-fake.test\r\n250-STARTTLS\r\n250 AUTH LOGIN\r\n"}});
    // The two extra lines leave in one write with the 220, before TLS begins. A client that kept
    // them in its buffer would later take them for the answer to its EHLO inside TLS, although
    // they came unprotected.
    server.script("STARTTLS", {{"220 Ready\r\n250-fake.test\r\n250 AUTH LOGIN\r\n", 0ms, FakeReply::Then::StartTls}});
    SmtpClient client;
    aim(client, server);
    client.tls = trustingTestCa();
    const QString failure = attempt(client.Connect());
    // The client reports the extra bytes themselves, so the failure does not depend on how the
    // handshake would have ended.
    QVERIFY2(failure.contains("behind its answer to STARTTLS"), qPrintable(failure));
    QVERIFY(!client.Connected());
    // The login offered in plain text, both before and behind the 220, was not taken up.
    QCOMPARE(count(server.commands(), "AUTH"), 0);
}

void TestSmtpClient::startTlsRequiredButMissing()
{
    FakeSmtpServer server;
    QVERIFY(server.start());
    // Offers a login at once, which a client that ignored the requirement would accept.
    server.script("EHLO", {{AuthEhlo}});
    SmtpClient client;
    aim(client, server);
    client.security = SmtpSecurity::StartTlsRequired; // what port 587 selects
    const QString failure = attempt(client.Connect());
    QVERIFY2(failure.contains("does not offer STARTTLS"), qPrintable(failure));
    QVERIFY(!client.Connected());
    // Send() does not reconnect by itself; after a failed Connect() it reports the missing
    // connection.
    QCOMPARE(attempt(client.Send(quoteMessage())), QString("Not connected to the SMTP server."));
    QCOMPARE(server.commands(), std::vector<std::string>{"EHLO client.test"});
}

void TestSmtpClient::implicitTls()
{
    FakeSmtpServer server;
    QVERIFY(server.start());
    server.setTls(brevano::test::serverTlsConfig(tlsFile("server.pem"), tlsFile("server.key")));
    // Needs the certificate set above, because the handshake starts as soon as a connection is
    // accepted.
    server.setImplicitTls(true);
    server.script("EHLO", {{AuthEhlo}});
    SmtpClient client;
    aim(client, server);
    client.tls = trustingTestCa();
    client.security = SmtpSecurity::ImplicitTls; // what port 465 selects
    QCOMPARE(attempt(client.Connect()), QString());
    QCOMPARE(attempt(client.Send(quoteMessage())), QString());
    // Equal lists mean that every command arrived encrypted, the first EHLO included.
    QCOMPARE(server.commandsOverTls(), server.commands());
    QCOMPARE(count(server.commands(), "AUTH LOGIN"), 1);
}

void TestSmtpClient::socketErrors_data()
{
    QTest::addColumn<QString>("host");
    // The number is the system's own code on Linux: 111 is ECONNREFUSED and 110 ETIMEDOUT. The
    // negative one comes from the resolver, whose codes are a separate series.
    QTest::addColumn<QString>("error");
    QTest::newRow("connection refused") << QString("127.0.0.1") << QString("Socket Error # 111\nConnection refused.");
    // Looked up first, then refused: the lookup's success does not hide the socket's code.
    QTest::newRow("name found, connection refused") << QString("localhost")
                                                    << QString("Socket Error # 111\nConnection refused.");
    // A name that the resolver turns down without asking a name server.
    QTest::newRow("unresolvable host") << QString("no..such..host")
                                       << QString("Socket Error # -2\nName or service not known.");
    QTest::newRow("connect limit runs out") << QString("silent")
                                            << QString("Socket Error # 110\nConnection timed out.");
}

void TestSmtpClient::socketErrors()
{
    QFETCH(QString, host);
    QFETCH(QString, error);
    FakeSmtpServer server;
    QVERIFY(server.start());
    // It is never asked for its connections, but the kernel completes the TCP handshake for any
    // listening socket, so connecting as such succeeds.
    QTcpServer silent; // accepts TCP and never says a word
    SmtpClient client;
    aim(client, server);
    if (host == "silent") {
        // The TLS handshake is never answered: only our connect limit ends it.
        QVERIFY(silent.listen(QHostAddress::LocalHost, 0));
        client.Port = silent.serverPort();
        client.security = SmtpSecurity::ImplicitTls;
        // Only this limit is shortened, and the handshake counts towards it, so the test ends
        // after about 200 ms.
        client.timeouts.connect = 200ms;
    } else {
        client.setAccount(host.toStdString(), TestUser, TestPassword);
        // Done after aim() has read the port, because a closed server reports port 0.
        server.close(); // nobody listens on the port any more
    }
    QCOMPARE(attempt(client.Connect()), error);
    QVERIFY(!client.Connected());
}

void TestSmtpClient::bodyOnTheWire_data()
{
    QTest::addColumn<std::string>("text");
    // What the fake receives, with the dots still doubled, since it stores lines without undoing
    // that.
    QTest::addColumn<std::string>("wire");
    QTest::newRow("a line of one dot") << std::string("_1\r\n.\r\n_2") << std::string("_1\r\n..\r\n_2\r\n");
    // The text starts with an empty line and ends with a line break, so nothing is added at the
    // end.
    QTest::newRow("CRLF dot CRLF") << std::string("\r\n.\r\n") << std::string("\r\n..\r\n");
    // With a single dot the message would end there and the QUIT would be run as a command; the
    // doubled dot keeps both inside the text.
    QTest::newRow("smuggled commands") << std::string("x\r\n.\r\nQUIT\r\n") << std::string("x\r\n..\r\nQUIT\r\n");
    // A bare CR becomes a full CR LF, since some servers might read it as a line end and others
    // not.
    QTest::newRow("lone CR") << std::string("a\rb") << std::string("a\r\nb\r\n");
    QTest::newRow("lone LF") << std::string("a\nb\n") << std::string("a\r\nb\r\n");
    QTest::newRow("8-bit, server has 8BITMIME") << std::string("z\xB3oty") << std::string("z\xB3oty\r\n");
}

void TestSmtpClient::bodyOnTheWire()
{
    QFETCH(std::string, text);
    QFETCH(std::string, wire);
    FakeSmtpServer server;
    QVERIFY(server.start());
    SmtpClient client;
    aim(client, server);
    QCOMPARE(attempt(client.Connect()), QString());
    QCOMPARE(attempt(client.Send(quoteMessage(text))), QString());
    QCOMPARE(server.messages().size(), std::size_t(1));
    QCOMPARE(bodyOf(server.messages()[0].raw), wire);
    // Shows that the QUIT in the smuggling row stayed text: the fake recorded no such command.
    QCOMPARE(count(server.commands(), "QUIT"), 0);
    const bool eightBit = text.find('\xB3') != std::string::npos;
    // The parameter is announced only when the body holds an 8-bit byte, and the fake's default
    // EHLO answer permits it. The 7-bit rows must go without it.
    QCOMPARE(count(server.commands(), "MAIL FROM:<sender@example.org> BODY=8BITMIME"), eightBit ? 1 : 0);
}

void TestSmtpClient::unsafeValuesSendNothing_data()
{
    QTest::addColumn<std::string>("from");
    QTest::addColumn<std::string>("recipient");
    QTest::addColumn<std::string>("ehloName");
    // Put into MAIL FROM as it stands, this would close the address, end the line and add a
    // recipient of its own.
    QTest::newRow("From with CR LF") << std::string("a@b.example>\r\nRCPT TO:<evil@x.example") << std::string("r@x")
                                     << std::string("client.test");
    // The bracket would end the address early and turn the rest into a parameter of the command.
    QTest::newRow("recipient with >") << std::string("a@b") << std::string("r@x> NOTIFY=NEVER")
                                      << std::string("client.test");
    // The length is given because a plain literal would end at the NUL: r, @, x, NUL and y are
    // five bytes.
    QTest::newRow("recipient with NUL") << std::string("a@b") << std::string("r@x\0y", 5)
                                        << std::string("client.test");
    QTest::newRow("EHLO name with LF") << std::string("a@b") << std::string("r@x") << std::string("me\nQUIT");
}

void TestSmtpClient::unsafeValuesSendNothing()
{
    QFETCH(std::string, from);
    QFETCH(std::string, recipient);
    QFETCH(std::string, ehloName);
    FakeSmtpServer server;
    QVERIFY(server.start());
    SmtpClient client;
    aim(client, server);
    client.setEhloName(ehloName);
    // Starts from a message that is known to be sendable, so only the values of the row can be the
    // cause of a failure.
    MailMessage m = quoteMessage();
    m.From.Address = from;
    m.Recipients = {{recipient}};
    QString failure = attempt(client.Connect());
    // Taken between the two steps, so that whatever Send() writes would show as a difference.
    const std::size_t afterConnect = server.commands().size();
    if (failure.isEmpty())
        failure = attempt(client.Send(m));
    QVERIFY(!failure.isEmpty());
    QCOMPARE(server.commands().size(), afterConnect); // the refused send wrote nothing
    QCOMPARE(count(server.commands(), "MAIL"), 0);
    // A bad EHLO name is found before the client opens a connection at all, while a bad address is
    // found only in Send().
    if (ehloName.find('\n') != std::string::npos)
        QCOMPARE(server.connectionCount(), 0);
}

void TestSmtpClient::hostCarriesPort()
{
    FakeSmtpServer server;
    QVERIFY(server.start());
    SmtpClient client;
    aim(client, server);
    // A wrong port on purpose: if it were used, the connection could not reach the fake.
    client.Port = 25; // the host's own port wins
    client.setAccount("127.0.0.1:" + std::to_string(server.port()), TestUser, TestPassword);
    QCOMPARE(attempt(client.Connect()), QString());
    QVERIFY(client.Connected());
    // Set while the client is still connected. The next Connect() must fail on the text itself and
    // leave no old connection behind.
    client.setAccount("127.0.0.1:notaport", TestUser, TestPassword);
    QVERIFY(attempt(client.Connect()).contains("invalid port"));
    QVERIFY(!client.Connected());
}

void TestSmtpClient::whatTheServerShowed()
{
    FakeSmtpServer server;
    QVERIFY(server.start());
    server.setTls(brevano::test::serverTlsConfig(tlsFile("server.pem"), tlsFile("server.key")));
    server.setGreeting({"220-fake.test ESMTP\r\n220 welcome\r\n"});
    // The first answer is given in plain text and the second inside TLS; they differ in every
    // extension, so a mix of the two would show.
    server.script("EHLO", {{"250-fake.test\r\n250-STARTTLS\r\n250 SIZE 1000\r\n"},
                           {"250-fake.test hello\r\n250-auth login plain\r\n250 8BITMIME\r\n"}});
    SmtpClient client;
    aim(client, server);
    client.setAccount("localhost", TestUser, TestPassword);
    client.tls = trustingTestCa();
    QVERIFY(!client.isEncrypted() && client.peerCertificate().isNull());
    QCOMPARE(attempt(client.Connect()), QString());
    QCOMPARE(client.greeting().code, 220);
    QCOMPARE(client.greeting().lines, (std::vector<std::string>{"fake.test ESMTP", "welcome"}));
    // Only what the server says over TLS is kept.
    QCOMPARE(client.extensions(), (std::vector<std::string>{"auth login plain", "8BITMIME"}));
    // The offer is recognised in lower case and with LOGIN ahead of PLAIN.
    QVERIFY(client.offersAuthLogin());
    QVERIFY(client.isEncrypted());
    QCOMPARE(client.peerCertificate().subjectInfo(QSslCertificate::CommonName), QStringList{"localhost"});
    client.Disconnect();
    // The TLS state belongs to the connection and ends with it, unlike the greeting and the
    // extensions below.
    QVERIFY(!client.isEncrypted() && client.peerCertificate().isNull());
    // kept for the caller to read after the fact
    QCOMPARE(client.greeting().code, 220);
    QVERIFY(client.offersAuthLogin() && client.extensions().size() == 2);
}

void TestSmtpClient::loginOnItsOwn()
{
    FakeSmtpServer server;
    QVERIFY(server.start());
    server.script("EHLO", {{AuthEhlo}});
    // The first password line is refused and later ones are accepted, although the client sends
    // the same password each time.
    server.script("AUTH:PASS", {{"535 5.7.8 Bad credentials\r\n"}, {"235 2.7.0 Accepted\r\n"}});
    SmtpClient client;
    aim(client, server);
    // Login() does not connect by itself.
    QCOMPARE(attempt(client.Login()), QString("Not connected to the SMTP server."));
    QCOMPARE(attempt(client.Connect()), QString());
    QCOMPARE(attempt(client.Login()), QString("5.7.8 Bad credentials"));
    // A refused login is not remembered as final: the next call makes a full new attempt.
    QCOMPARE(attempt(client.Login()), QString());
    QCOMPARE(attempt(client.Login()), QString()); // done on this connection: nothing is sent
    QCOMPARE(attempt(client.Send(quoteMessage())), QString());
    const std::vector<std::string> expected{"EHLO client.test", "AUTH LOGIN", b64(TestUser), b64(TestPassword),
                                            "AUTH LOGIN", b64(TestUser), b64(TestPassword), "RSET",
                                            "MAIL FROM:<sender@example.org>",
                                            "RCPT TO:<48600111222@sms.example.invalid>", "DATA"};
    // Exactly two logins, the refused one and the accepted one. The third Login() and the Send()
    // add none, and the RSET comes behind the login because this time it was done ahead of Send().
    QCOMPARE(server.commands(), expected);

    // Nothing offered: nothing sent.
    FakeSmtpServer plain;
    QVERIFY(plain.start());
    // Points the same client at another server; Connect() then leaves the old connection, and what
    // that server offered no longer counts.
    aim(client, plain);
    QCOMPARE(attempt(client.Connect()), QString());
    QVERIFY(!client.offersAuthLogin());
    // Success without a login: having nothing to do is not a failure.
    QCOMPARE(attempt(client.Login()), QString());
    QCOMPARE(plain.commands(), std::vector<std::string>{"EHLO client.test"});
}

namespace {
const QString Unasked = "The SMTP server sent data that no command asked for; the connection was closed.";
}

// Without pipelining every reply answers one command: more bytes behind a whole
// reply fail the step waiting for it and drop the connection (behind the
// acceptance of the message they only drop it).
void TestSmtpClient::unaskedBytes_data()
{
    QTest::addColumn<std::string>("verb");
    QTest::addColumn<std::string>("reply");
    QTest::addColumn<QString>("error");
    // Holds an answer for each later step. A client that worked through its buffer would believe
    // the whole conversation had taken place before it had sent a command.
    QTest::newRow("every reply sent up front")
        << std::string("greeting")
        << std::string("220 fake.test\r\n250-fake.test\r\n250 AUTH LOGIN\r\n250 OK\r\n250 OK\r\n250 OK\r\n354 go\r\n")
        << Unasked;
    // The surplus line wins over the refusal: the error names the unasked data, because the
    // connection can no longer be kept in step.
    QTest::newRow("a second reply behind a refusal")
        << std::string("RCPT") << std::string("550 5.1.1 No such user\r\n250 2.1.5 OK\r\n") << Unasked;
    QTest::newRow("a line behind a success") << std::string("MAIL") << std::string("250 OK\r\n250 OK\r\n") << Unasked;
    // Accepted means sent: no failure, but the connection is closed all the same.
    QTest::newRow("half a line behind the final reply")
        << std::string(".") << std::string("250 Queued\r\n25") << QString();
    // Read in bounded pieces: a flood inside one reply ends at the reply's cap.
    QTest::newRow("a reply of 4 MiB in lines") << std::string("RCPT") << [] {
        // Each line has 4 + 60 + 2 = 66 bytes and the loop stops after 63551 of them. All carry
        // the hyphen that promises another line, so the reply never ends by itself.
        std::string flood;
        while (flood.size() < 4 * 1024 * 1024)
            flood += "250-" + std::string(60, 'f') + "\r\n";
        return flood;
    }() << QString("The SMTP server's reply is too long.");
}

void TestSmtpClient::unaskedBytes()
{
    QFETCH(std::string, verb);
    QFETCH(std::string, reply);
    QFETCH(QString, error);
    FakeSmtpServer server;
    QVERIFY(server.start());
    // The greeting is repeated on every connection, so that row cannot recover. Any other verb
    // gets its bad reply once and a plain 250 from then on.
    if (verb == "greeting")
        server.setGreeting({reply});
    else
        server.script(verb, {{reply}, {"250 OK\r\n"}});
    SmtpClient client;
    aim(client, server);
    QString failure = attempt(client.Connect());
    if (failure.isEmpty())
        failure = attempt(client.Send(quoteMessage()));
    QCOMPARE(failure, error);
    QVERIFY(!client.Connected());
    // Marks where the second connection's commands will begin.
    const std::size_t before = server.commands().size();
    if (verb == "greeting") {
        QCOMPARE(before, std::size_t(0)); // not even EHLO was sent
        return;
    }
    // The next run connects afresh and goes through.
    QCOMPARE(attempt(client.Connect()), QString());
    QCOMPARE(attempt(client.Send(quoteMessage())), QString());
    QCOMPARE(server.connectionCount(), 2);
    // The first command after the mark is the new EHLO, so the dropped connection sent no QUIT.
    QCOMPARE(server.commands()[before], std::string("EHLO client.test"));
}

// Between runs no command is outstanding: whatever comes then drops the kept
// connection without a word, and the next run connects afresh.
void TestSmtpClient::unaskedBytesWhileIdle_data()
{
    QTest::addColumn<std::string>("unasked");
    QTest::newRow("the reply a refusal left out of step") << std::string("250 2.1.5 OK\r\n");
    // Far more than one read or the socket buffers hold, so the client has to drop the connection
    // without first taking everything in.
    QTest::newRow("20 MiB") << std::string(20 * 1024 * 1024, 'x');
}

void TestSmtpClient::unaskedBytesWhileIdle()
{
    QFETCH(std::string, unasked);
    FakeSmtpServer server;
    QVERIFY(server.start());
    server.script("EHLO", {{AuthEhlo}});
    FakeReply refusal{"550 5.1.1 No such user\r\n"};
    refusal.unasked = unasked;
    // Late enough for Send() to return with the refusal first; the bytes then reach a client that
    // is waiting for nothing.
    refusal.unaskedAfter = 100ms;
    server.script("RCPT", {refusal, {"250 2.1.5 OK\r\n"}});
    SmtpClient client;
    aim(client, server);
    QCOMPARE(attempt(client.Connect()), QString());
    QCOMPARE(attempt(client.Send(quoteMessage())), QString("5.1.1 No such user"));
    QVERIFY(client.Connected()); // a refusal keeps the connection
    // The client notices the bytes only when the event loop runs, which this macro does while it
    // polls.
    QTRY_VERIFY(!client.Connected());

    QCOMPARE(attempt(client.Connect()), QString());
    QCOMPARE(attempt(client.Send(quoteMessage())), QString());
    QCOMPARE(server.connectionCount(), 2);
    // The refused message was not recorded, so this is the one from the second connection.
    QCOMPARE(server.messages().size(), std::size_t(1));
    // The login went with the dropped connection and had to be repeated.
    QCOMPARE(count(server.commands(), "AUTH LOGIN"), 2);
}

// Someone on the path who deletes the STARTTLS line must not get the password.
void TestSmtpClient::downgradeRefusedBeforeLogin()
{
    FakeSmtpServer server;
    QVERIFY(server.start());
    server.setTls(brevano::test::serverTlsConfig(tlsFile("server.pem"), tlsFile("server.key")));
    const std::string offer = "250-fake.test\r\n250-STARTTLS\r\n250 AUTH LOGIN\r\n";
    // Used in this order: the first connection before TLS, the same one inside TLS, then the
    // second connection, where the STARTTLS line is gone.
    server.script("EHLO", {{offer}, {AuthEhlo}, {AuthEhlo}});
    SmtpClient client;
    aim(client, server);
    client.setAccount("localhost", TestUser, TestPassword);
    client.tls = trustingTestCa();
    QCOMPARE(attempt(client.Connect()), QString());
    QVERIFY(client.isEncrypted());
    client.Disconnect();
    // The QUIT has to be recorded before the count below, or it would be taken for a command of
    // the second connection.
    QTRY_COMPARE(count(server.commands(), "QUIT"), 1);
    const std::size_t before = server.commands().size();

    const QString failure = attempt(client.Connect());
    QCOMPARE(failure, QString("The SMTP server localhost:%1 offered STARTTLS before and does not now; the connection "
                              "was refused so that the login is not sent in plain text.")
                          .arg(server.port()));
    QVERIFY(!client.Connected());
    QCOMPARE(attempt(client.Login()), QString("Not connected to the SMTP server."));
    const std::vector<std::string> after(server.commands().begin() + std::ptrdiff_t(before), server.commands().end());
    // The client stopped after reading the answer to EHLO, before any credential and without a
    // QUIT.
    QCOMPARE(after, std::vector<std::string>{"EHLO client.test"});
    // Covers both connections: the first one was encrypted but had no message to send, so it did
    // not log in either.
    QCOMPARE(count(server.commands(), "AUTH"), 0);

    // A server that never offered it is still served, login and all.
    FakeSmtpServer plain;
    QVERIFY(plain.start());
    plain.script("EHLO", {{AuthEhlo}});
    // The same client is used on purpose: what it remembers about STARTTLS belongs to one server
    // and must not block another.
    aim(client, plain);
    QCOMPARE(attempt(client.Connect()), QString());
    QCOMPARE(attempt(client.Send(quoteMessage())), QString());
    QCOMPARE(count(plain.commands(), "AUTH LOGIN"), 1);
}

// A name whose first address never answers: the next one is tried a moment
// later, within a connect limit the first would have used up.
void TestSmtpClient::silentFirstAddress()
{
    using namespace brevano::test;
    // Comes first because the addresses used below exist only inside the namespace.
    BREVANO_RUN_IN_OWN_NETNS();
    BREVANO_USE_HOSTS(QByteArray(SilentTestAddress) + " mail.test\n" + RemoteTestAddress + " mail.test\n");
    // Checks the premise: if the resolver gave the answering address first, the test would pass
    // without trying the silent one.
    QCOMPARE(QHostInfo::fromName("mail.test").addresses().value(0), QHostAddress(SilentTestAddress));
    FakeSmtpServer server;
    // start() listens on loopback only, so the address is given here.
    QVERIFY(server.listen(QHostAddress(RemoteTestAddress), 0));
    SmtpClient client;
    aim(client, server);
    client.setAccount("mail.test", TestUser, TestPassword);
    // Set after aim(), which resets all limits. The attempt at the first address and the move to
    // the second must both fit into this second.
    client.timeouts.connect = 1s;
    QCOMPARE(attempt(client.Connect()), QString());
    QVERIFY(client.Connected());
    // One EHLO shows that only one of the two attempts turned into a conversation.
    QCOMPARE(server.commands(), std::vector<std::string>{"EHLO client.test"});
}

// A plain connection to a server that is not on this machine: the password
// stays home. That needs an address that is not loopback, so the test runs
// again in a network namespace of its own (unshare -n), where 192.0.2.25 sits
// on the namespace's lo and nothing else exists.
void TestSmtpClient::noLoginOverPlainRemote_data()
{
    QTest::addColumn<std::string>("ehlo");
    // Empty means that the message is sent; otherwise it is the failure expected from Send().
    QTest::addColumn<QString>("error");
    QTest::newRow("AUTH LOGIN offered")
        << AuthEhlo
        << QString("The SMTP server offers no encryption, so the password was not sent. Use your provider's "
                   "submission port with STARTTLS (server:587) or with TLS (server:465) on line 13 of data.dat.");
    // Without an offer to log in no password is at risk, so the lack of encryption does not stop
    // the message.
    QTest::newRow("no login offered: sent without one") << std::string("250-fake.test\r\n250 8BITMIME\r\n")
                                                          << QString();
}

void TestSmtpClient::noLoginOverPlainRemote()
{
    QFETCH(std::string, ehlo);
    QFETCH(QString, error);
    // Has to come before the server, which could not listen on this address outside the namespace.
    BREVANO_RUN_IN_OWN_NETNS();
    FakeSmtpServer server;
    QVERIFY(server.listen(QHostAddress(brevano::test::RemoteTestAddress), 0));
    server.script("EHLO", {{ehlo}});
    SmtpClient client;
    aim(client, server);
    client.setAccount(brevano::test::RemoteTestAddress, TestUser, TestPassword);
    // Connecting without encryption is accepted; the refusal comes in Send(), at the point where
    // the password would be needed.
    QCOMPARE(attempt(client.Connect()), QString());
    QCOMPARE(attempt(client.Send(quoteMessage())), error);
    QCOMPARE(count(server.commands(), "AUTH"), 0);
    // Searches for the encoded password itself too, in case it was sent without an AUTH line.
    QVERIFY(!contains(server.commands(), b64(TestPassword)));
    // The refused send also delivers nothing: the message does not go out without the login the
    // server offered.
    QCOMPARE(server.messages().size(), std::size_t(error.isEmpty() ? 1 : 0));
}

// Creates a QCoreApplication without a window system, which is enough for the event loop that
// sockets and timers need.
QTEST_GUILESS_MAIN(TestSmtpClient)
#include "tst_smtp_client.moc"
