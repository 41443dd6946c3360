// The cycle's steps against a stand-in page source and mail sink: what it asks
// of each, in order. Links the relay alone, without either client.

#include "net/mail_sink.h"
#include "net/page_source.h"
#include "relay/quote_cycle.h"
#include "tests/support/fake_window.h"

#include <QtTest>

#include <stdexcept>

using namespace brevano;

namespace {

// Get never suspends and QCoro tasks start at once, so the log line is written and the body stored
// before the call returns. The log is a reference shared with FakeSink, which is how a single list
// can show the order of calls across both fakes.
class FakeSource : public net::PageSource {
public:
    explicit FakeSource(QStringList& log) : m_log(log) {}
    std::string page;
    bool fails = false;

    // The co_return makes this a coroutine, so the exception is kept in the task and comes out at
    // the caller's co_await, not at the call itself. It is thrown after the log line and before
    // m_body is set: a failed download is logged but brings no new body.
    QCoro::Task<void> Get(std::string url) override
    {
        m_log << QString::fromStdString("get " + url);
        if (fails)
            throw std::runtime_error("host unreachable");
        m_body = page;
        co_return;
    }
    // The view points into m_body, so it must not be used past the next Get that succeeds.
    std::string_view body() const override { return m_body; }

private:
    QStringList& m_log;
    std::string m_body;
};

class FakeSink : public net::MailSink {
public:
    explicit FakeSink(QStringList& log) : m_log(log) {}
    // Set by a test as the starting state, then changed by Connect and Disconnect, so it can also
    // be checked after the run.
    bool connected = false;
    bool refuses = false;

    void setAccount(const std::string& host, const std::string& username, const std::string& password) override
    {
        m_log << QString::fromStdString("account " + host + " " + username + " " + password);
    }
    bool Connected() const override { return connected; }
    QCoro::Task<void> Connect() override
    {
        m_log << "connect";
        connected = true;
        co_return;
    }
    // Flattens the message into one log line, with a blank before each recipient and a bar before
    // each body line. The refusal comes after the logging, so a refused send still counts among
    // the calls.
    QCoro::Task<void> Send(const net::MailMessage& m) override
    {
        std::string to;
        for (const auto& r : m.Recipients)
            to += " " + r.Address;
        std::string body;
        for (const auto& line : m.Body)
            body += "|" + line;
        m_log << QString::fromStdString("send " + m.From.Address + " " + m.Sender.Address + " ->" + to + " "
                                        + m.Subject + " " + body);
        if (refuses)
            throw std::runtime_error("5.1.1 No such user");
        co_return;
    }
    void Disconnect() override
    {
        m_log << "mail disconnect";
        connected = false;
    }

private:
    QStringList& m_log;
};

} // namespace

class TstCycleSteps : public QObject {
    Q_OBJECT
private slots:
    void steps_data()
    {
        QTest::addColumn<bool>("connected");
        QTest::addColumn<bool>("downloadFails");
        QTest::addColumn<bool>("sendRefused");
        QTest::addColumn<QStringList>("calls");
        QTest::addColumn<QString>("shown");
        QTest::addColumn<QStringList>("failures");
        QTest::addColumn<bool>("captionSet");

        const QString get = "get http://quotes.test/p";
        const QString account = "account smtp.test:2525 user secret";
        // Label6, Label4 and Label5 (600, 123, 456789) are joined to make the part before the @.
        // Without its tags the page reads "Kurs: 12,5 zl and the rest"; 6 characters on from the
        // marker's start, 7 are cut, "12,5 zl". The blank turns into an underscore and another one
        // goes in front.
        const QString send = "send me@example.org me@example.org -> 600123456789@sms.test WIG20RT |_12,5_zl";
        QTest::newRow("fresh connection")
            << false << false << false
            << QStringList{get, account, "connect", send, "mail disconnect"} << "_12,5_zl"
            << QStringList{} << true;
        QTest::newRow("kept connection: no connect")
            << true << false << false << QStringList{get, account, send, "mail disconnect"}
            << "_12,5_zl" << QStringList{} << true;
        QTest::newRow("failed download: silent, nothing mailed")
            << false << true << false << QStringList{get} << "" << QStringList{} << false;
        // The quote is put on display before it is mailed, so it shows here although the send
        // fails and the caption stays as it was.
        QTest::newRow("refused send: handed on, connection kept")
            << false << false << true << QStringList{get, account, "connect", send} << "_12,5_zl"
            << QStringList{"5.1.1 No such user"} << false;
    }
    void steps()
    {
        QFETCH(bool, connected);
        QFETCH(bool, downloadFails);
        QFETCH(bool, sendRefused);
        QFETCH(QStringList, calls);
        QFETCH(QString, shown);
        QFETCH(QStringList, failures);
        QFETCH(bool, captionSet);

        QStringList log;
        FakeSource source(log);
        source.page = "<tr><td>Kurs:</td> <td>12,5 zl</td></tr> and the rest";
        source.fails = downloadFails;
        FakeSink sink(log);
        sink.connected = connected;
        sink.refuses = sendRefused;
        test::FakeWindow window;
        window.captions[ValueLabel::Label6] = "600";
        window.captions[ValueLabel::Label4] = "123";
        window.captions[ValueLabel::Label5] = "456789";
        // Old text, so that the empty result expected after a failed download proves the field was
        // cleared and not merely left alone.
        window.richEdit = "left from before";
        const MailSettings mail{"me@example.org", "smtp.test:2525", "user", "secret"};
        net::MailMessage message;
        QStringList handedOn;
        // A rule of its own: the cycle cuts by the rule it is given.
        QuoteCycle cycle(
            window, mail, source, sink, message,
            [&](std::exception_ptr e) {
                // An exception_ptr gives no access to its message, so it has to be rethrown and
                // caught to read the text.
                try {
                    std::rethrow_exception(e);
                } catch (const std::exception& x) {
                    handedOn << x.what();
                }
            },
            QuoteEndpoints{"http://quotes.test/p", "sms.test"}, QuoteRule{"Kurs:", 6, 7});
        cycle.start();
        QTRY_VERIFY(!cycle.running());

        QCOMPARE(log, calls);
        QCOMPARE(QString::fromStdString(window.richEdit), shown);
        QCOMPARE(handedOn, failures);
        QCOMPARE(window.caption.rfind("Last SMS at ", 0) == 0, captionSet);
        // Just the refused row ends connected: after a successful send the connection is closed,
        // and after a failed download it was never opened.
        QCOMPARE(sink.connected, sendRefused);
    }
};

QTEST_GUILESS_MAIN(TstCycleSteps)
#include "tst_cycle_steps.moc"
