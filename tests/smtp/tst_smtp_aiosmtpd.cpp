// The SMTP client against a real server: Debian's aiosmtpd, with STARTTLS and
// AUTH LOGIN required, checking what its email parser makes of our message.
#include "tests/smtp/quote_message.h"
#include "tests/support/test_ca.h"
#include "tests/support/attempt.h"
#include "net/smtp/smtp_client.h"

#include <QtTest>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>

using namespace brevano::net;
using namespace std::chrono_literals;

// Lets the data tables below carry std::string columns, which Qt Test stores by their meta-type.
Q_DECLARE_METATYPE(std::string)

using brevano::test::attempt;
using brevano::test::capture;

namespace {

// Given both to the server on its command line and to the client in aim(), so the two sides agree.
const QString TestUser = "relay-user";
const QString TestPassword = "s3cret pass";

// The wrapper process, stopped by closing its stdin.
class Aiosmtpd {
public:
    // Returns true once the script has printed its port. It gives up when the process does not
    // start within 10 seconds, when a wait of 20 seconds brings no output, or when the line is not
    // a usable port number.
    bool start(const QString& dir)
    {
        // Counts across all instances, so each server writes a file of its own and a test never
        // reads the messages of an earlier one.
        static int started = 0;
        m_out = dir + QString("/received-%1.jsonl").arg(++started);
        m_process.setProgram("/usr/bin/python3");
        m_process.setArguments({QStringLiteral(BREVANO_TESTS_SOURCE_DIR "/smtp/aiosmtpd_server.py"), "--cert", dir + "/server.pem", "--key",
                                dir + "/server.key", "--out", m_out, "--user", TestUser, "--password", TestPassword});
        // The script's errors show up in the test's own output, while its standard output stays
        // reserved for the port line.
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.start();
        if (!m_process.waitForStarted(10000))
            return false;
        // One readyRead may bring only part of the line, hence the loop until a whole one is
        // there.
        while (!m_process.canReadLine()) {
            if (!m_process.waitForReadyRead(20000))
                return false;
        }
        // Text that is not a number converts to 0, which counts as a failed start.
        m_port = quint16(m_process.readLine().trimmed().toUInt());
        return m_port != 0;
    }
    ~Aiosmtpd()
    {
        // Asks for an orderly end first, kills the process after 5 seconds, and waits again so
        // that the QProcess is not destroyed while its child still runs.
        m_process.closeWriteChannel();
        if (!m_process.waitForFinished(5000))
            m_process.kill();
        m_process.waitForFinished(5000);
    }
    quint16 port() const { return m_port; }
    // Reads the whole file anew on each call, so a test can poll it. A file that does not exist
    // yet counts as no messages.
    QList<QJsonObject> received() const
    {
        QList<QJsonObject> out;
        QFile f(m_out);
        if (!f.open(QIODevice::ReadOnly))
            return out;
        for (const QByteArray& line : f.readAll().split('\n')) {
            // The piece behind the last newline is empty and holds no record.
            if (!line.isEmpty())
                out.append(QJsonDocument::fromJson(line).object());
        }
        return out;
    }

private:
    QProcess m_process;
    QString m_out;
    quint16 m_port = 0;
};

// Maps each byte to the character of the same number, so "z\xB3oty" becomes five characters with
// U+00B3 second, whatever the locale.
QString latin1(const std::string& s)
{
    return QString::fromLatin1(s.data(), qsizetype(s.size()));
}

// Comparing with a list of one also proves that a header came exactly once.
QStringList one(const QString& s)
{
    return {s};
}

// A value that is no array gives an empty list, so a missing header fails the comparison in the
// ordinary way.
QStringList strings(const QJsonValue& v)
{
    QStringList out;
    for (const auto& item : v.toArray())
        out << item.toString();
    return out;
}

} // namespace

class TestSmtpAiosmtpd : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void messageArrivesFieldByField_data();
    void messageArrivesFieldByField();
    void wrongPasswordIsRefused();

private:
    void aim(SmtpClient& client, quint16 port) const;
    QTemporaryDir m_dir;
};

void TestSmtpAiosmtpd::initTestCase()
{
    QVERIFY(m_dir.isValid());
    // Start of every test: the servers read server.pem and server.key from this directory and
    // aim() reads ca.pem.
    QVERIFY(brevano::test::makeTestCa(m_dir.path()));
}

void TestSmtpAiosmtpd::aim(SmtpClient& client, quint16 port) const
{
    client.setAccount("localhost:" + std::to_string(port), TestUser.toStdString(), TestPassword.toStdString());
    client.setEhloName("client.test");
    client.timeouts = {10s, 10s, 10s, 10s};
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    // Added to the system's authorities for this client only; without it the test server's
    // certificate would not be trusted.
    config.addCaCertificates(m_dir.filePath("ca.pem"));
    client.tls = config;
}

void TestSmtpAiosmtpd::messageArrivesFieldByField_data()
{
    QTest::addColumn<std::string>("text");
    QTest::addColumn<std::string>("body"); // as the parser decodes it
    QTest::addColumn<QString>("encoding");
    QTest::newRow("quote") << std::string("_2_345,67") << std::string("_2_345,67\r\n") << QString("7bit");
    // The lone CR and the lone LF both arrive as CR LF, none is added behind the last one, and the
    // lines that begin with dots come back unchanged.
    QTest::newRow("dots and every line break")
        << std::string("_1\r\n.\r\n..x\rlast\n") << std::string("_1\r\n.\r\n..x\r\nlast\r\n") << QString("7bit");
    QTest::newRow("8-bit over 8BITMIME") << std::string("z\xB3oty") << std::string("z\xB3oty\r\n")
                                         << QString("8bit");
    // 1401 bytes with one 8-bit byte among them. That is over the 998 allowed in a line, so
    // 8BITMIME alone cannot carry it and the body has to be encoded.
    const std::string longLine = std::string(700, '.') + "\xB3" + std::string(700, '=');
    QTest::newRow("long line goes as quoted-printable")
        << longLine + "\n." << longLine + "\r\n.\r\n" << QString("quoted-printable");
}

void TestSmtpAiosmtpd::messageArrivesFieldByField()
{
    QFETCH(std::string, text);
    QFETCH(std::string, body);
    QFETCH(QString, encoding);
    Aiosmtpd server;
    QVERIFY(server.start(m_dir.path()));

    SmtpClient client;
    aim(client, server.port());
    const MailMessage m = brevano::test::quoteMessage(text);
    QCOMPARE(attempt(client.Connect()), QString());
    QCOMPARE(attempt(client.Send(m)), QString());
    client.Disconnect();

    // The record is written by another process, so the test polls until it appears.
    QTRY_COMPARE(server.received().size(), 1);
    const QJsonObject r = server.received().first();
    QCOMPARE(r["helo"].toString(), QString("client.test"));
    QCOMPARE(r["tls"].toBool(), true);
    QCOMPARE(r["login"].toString(), TestUser);
    QCOMPARE(r["mail_from"].toString(), QString("sender@example.org"));
    QCOMPARE(strings(r["rcpt_tos"]), one("48600111222@sms.example.invalid"));
    const QJsonObject h = r["headers"].toObject();
    QCOMPARE(strings(h["From"]), one("sender@example.org"));
    QCOMPARE(strings(h["Sender"]), one("sender@example.org"));
    QCOMPARE(strings(h["To"]), one("48600111222@sms.example.invalid"));
    QCOMPARE(strings(h["Subject"]), one("WIG20RT"));
    QCOMPARE(strings(h["MIME-Version"]), one("1.0"));
    QCOMPARE(strings(h["Content-Transfer-Encoding"]), one(encoding));
    QCOMPARE(strings(h["Date"]).size(), 1);
    QVERIFY(r["date_parses"].toBool());
    const QStringList id = strings(h["Message-ID"]);
    QCOMPARE(id.size(), 1);
    // The part behind the @ is the domain of the sender's address.
    QVERIFY2(id[0].startsWith('<') && id[0].endsWith("@example.org>"), qPrintable(id[0]));
    // isNull() holds for a JSON null but not for a missing key, so the record has to name these
    // headers with a null.
    for (const char* absent : {"Cc", "Bcc", "Reply-To", "X-Priority"})
        QVERIFY2(h[absent].isNull(), absent);
    QCOMPARE(r["content_type"].toString(), QString("text/plain"));
    QCOMPARE(r["body"].toString(), latin1(body));
    // Nothing the sender wrote may be longer than the line limit on the wire.
    for (const QString& line : r["raw"].toString().split("\r\n"))
        QVERIFY(line.size() <= 998);
}

void TestSmtpAiosmtpd::wrongPasswordIsRefused()
{
    Aiosmtpd server;
    QVERIFY(server.start(m_dir.path()));
    SmtpClient client;
    aim(client, server.port());
    // Replaces the account that aim() set, with the password as the one difference.
    client.setAccount("localhost:" + std::to_string(server.port()), TestUser.toStdString(), "wrong");
    MailMessage m;
    m.From.Address = "sender@example.org";
    m.Recipients.push_back({"48600111222@sms.example.invalid"});
    m.SetBodyText("_1");
    // Connecting succeeds with a wrong password, because the login is part of Send().
    QCOMPARE(attempt(client.Connect()), QString());
    QCOMPARE(attempt(client.Send(m)), QString("5.7.8 Authentication credentials invalid"));
    QVERIFY(client.Connected()); // a refusal leaves the connection open
    client.Disconnect();
    QCOMPARE(server.received().size(), 0);
}

QTEST_GUILESS_MAIN(TestSmtpAiosmtpd)
#include "tst_smtp_aiosmtpd.moc"
