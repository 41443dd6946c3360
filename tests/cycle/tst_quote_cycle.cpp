// One run end to end: a fake window, a loopback page server, a loopback SMTP server.

#include "net/http/page_client.h"
#include "net/smtp/mail_message.h"
#include "net/smtp/smtp_client.h"
#include "relay/quote_cycle.h"
#include "tests/http/fake_page_server.h"
#include "tests/smtp/fake_smtp_server.h"
#include "tests/support/cycle_rig.h"

#include <QRegularExpression>
#include <QtTest>

using namespace brevano;
using namespace std::chrono_literals;
using test::FakePageServer;
using test::FakeReply;
using test::FakeSmtpServer;
using test::FakeWindow;

// Lets a FakeReply travel through the QVariant behind addColumn and QFETCH. The macro specialises
// a Qt template, so it has to stand outside the unnamed namespace.
Q_DECLARE_METATYPE(test::FakeReply)

namespace {

const QByteArray PagePath = test::CyclePagePath;
// Copies by explicit length, so a NUL byte inside the text does not cut it short.
QByteArray q(const std::string& s) { return QByteArray(s.data(), qsizetype(s.size())); }

// The body lines of a message as the server received it, dot-stuffing undone.
QByteArrayList bodyLines(const std::string& raw)
{
    // Headers end at the first empty line; a message without one gives an empty list. For example,
    // a body of "_x", "..", "..y", each ended by CR LF, comes back as "_x", ".", ".y".
    QByteArray data = q(raw);
    const qsizetype split = data.indexOf("\r\n\r\n");
    if (split < 0)
        return {};
    QByteArray body = data.mid(split + 4);
    // Removes just the final line end, which would otherwise add an empty last element in the
    // split. Empty lines before it are kept.
    if (body.endsWith("\r\n"))
        body.chop(2);
    QByteArrayList lines;
    for (QByteArray line : body.split('\n')) {
        if (line.endsWith('\r'))
            line.chop(1);
        lines << (line.startsWith('.') ? line.mid(1) : line);
    }
    return lines;
}

// Takes the first header whose name matches exactly, case included, and does not join folded
// lines. An absent header and an empty one both give an empty result.
QByteArray header(const std::string& raw, const QByteArray& name)
{
    for (const QByteArray& line : q(raw).split('\n')) {
        if (line.startsWith(name + ": "))
            return line.mid(name.size() + 2).trimmed();
        // The split leaves a lone CR for the empty line that ends the headers. Stopping there
        // keeps a body line such as "To: x" from being taken for a header.
        if (line == "\r")
            break;
    }
    return {};
}

// Spins the loop until `done`; unlike QTest::qWaitFor it does not sleep 10 ms
// between turns, which a run's many round trips to in-process servers would add up.
bool waitUntil(const std::function<bool()>& done, int ms = 15000)
{
    QDeadlineTimer deadline(ms);
    // WaitForMoreEvents blocks until something happens, and the deadline is checked only between
    // turns. Without this repeating timer a silent server would leave the loop blocked past the
    // deadline. The condition is tested first, so one that already holds succeeds without a turn.
    QTimer wake; // so that a wait for events always ends
    wake.start(50);
    while (!done()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    return true;
}

// The cycle wired like the window wires it, with limits that fail fast.
struct Rig : test::CycleRig {
    Rig() : CycleRig(5s) {}
    // Starts a run and waits until every run it caused has ended.
    bool run()
    {
        // Counted before start(), because a run that ended inside that call would otherwise be
        // missed and the wait would last until its deadline. A false result means that the
        // deadline passed.
        const int before = runsEnded;
        cycle->start();
        return waitUntil([&] { return !cycle->running() && runsEnded > before; });
    }
    QStringList failureTexts() const
    {
        QStringList out;
        for (const std::string& f : failures)
            out << QString::fromStdString(f);
        return out;
    }
};

} // namespace

class TstQuoteCycle : public QObject {
    Q_OBJECT
private slots:
    // What a page becomes: RichEdit1's text and the body lines that were sent.
    void pageToPhone_data()
    {
        QTest::addColumn<QByteArray>("answer");
        QTest::addColumn<QByteArray>("shown");
        QTest::addColumn<QByteArrayList>("sent");

        // Longer than the 23 characters that are cut, so the row also fixes the end of the cut:
        // "WIG20 2 345,67 +0,42%" is 21 characters, "xy" makes 23, and "z-tail" is dropped. The
        // cut starts 18 characters after the marker's first one, just behind "opened portfolio: ".
        const QByteArray quote = "WIG20 2 345,67 +0,42%xyz-tail";
        QTest::newRow("marker at position 100")
            << FakePageServer::page(QByteArray(99, '.') + "opened portfolio: " + quote)
            << QByteArray("_WIG20_2_345,67_+0,42%xy") << QByteArrayList{"_WIG20_2_345,67_+0,42%xy"};
        // A missing marker acts as position 0, so the cut starts at character 0 + 18, counted from
        // 1. The digits and a to g fill the first 17 places; H to Z and then 0123 are the 23
        // characters taken.
        QTest::newRow("no marker: characters 18 to 40")
            << FakePageServer::page("0123456789abcdefgHIJKLMNOPQRSTUVWXYZ0123456789") << QByteArray("_HIJKLMNOPQRSTUVWXYZ0123")
            << QByteArrayList{"_HIJKLMNOPQRSTUVWXYZ0123"};
        // With nothing left to cut, the underscore in front is still shown and mailed, so a run
        // with an empty quote sends a message all the same.
        QTest::newRow("page shorter than 18") << FakePageServer::page("short") << QByteArray("_") << QByteArrayList{"_"};
        QTest::newRow("empty page") << FakePageServer::page("") << QByteArray("_") << QByteArrayList{"_"};
        QTest::newRow("page ends before the quote")
            << FakePageServer::page("xx opened portfolio: ") << QByteArray("_") << QByteArrayList{"_"};
        QTest::newRow("marker twice: first counts")
            << FakePageServer::page("opened portfolio: FIRST..................opened portfolio: SECOND")
            << QByteArray("_FIRST..................") << QByteArrayList{"_FIRST.................."};
        QTest::newRow("marker split by tags")
            << FakePageServer::page("<td>opened <b>portfolio</b></td><td>: 2345,67</td>")
            << QByteArray("_2345,67") << QByteArrayList{"_2345,67"};
        // Falls back to character 18, which is the blank after the colon here. It becomes an
        // underscore behind the one put in front, hence two of them.
        QTest::newRow("marker case differs: not found")
            << FakePageServer::page("Opened Portfolio: 2345,67 and more text here")
            << QByteArray("__2345,67_and_more_text_") << QByteArrayList{"__2345,67_and_more_text_"};
        // Only one blank belongs to the 18 skipped characters. The second is part of the quote and
        // becomes an underscore.
        QTest::newRow("blanks in the quote")
            << FakePageServer::page("opened portfolio:  1 2,5") << QByteArray("__1_2,5") << QByteArrayList{"__1_2,5"};
        QTest::newRow("CR LF in the quote: two lines")
            << FakePageServer::page("opened portfolio: 2345,67\r\n+0,42%") << QByteArray("_2345,67\r\n+0,42%")
            << QByteArrayList{"_2345,67", "+0,42%"};
        QTest::newRow("only the blank is replaced")
            << FakePageServer::page("opened portfolio: 1\t2&nbsp;3 4") << QByteArray("_1\t2&nbsp;3_4")
            << QByteArrayList{"_1\t2&nbsp;3_4"};
        QTest::newRow("a line starting with a dot arrives intact")
            << FakePageServer::page("opened portfolio: x\r\n.\r\n.y") << QByteArray("_x\r\n.\r\n.y")
            << QByteArrayList{"_x", ".", ".y"};
        QTest::newRow("404 is a page too")
            << FakePageServer::page("opened portfolio: gone", 404) << QByteArray("_gone") << QByteArrayList{"_gone"};
        // Large pages are stripped a quarter of a MiB of body at a time.
        constexpr int Edge = 256 * 1024;
        // The first slice ends after "opened p", so the marker is found only if the search carries
        // text over from one slice to the next.
        QTest::newRow("marker across a slice edge")
            << FakePageServer::page(QByteArray(Edge - 8, '.') + "opened portfolio: 2 345,67")
            << QByteArray("_2_345,67") << QByteArrayList{"_2_345,67"};
        // The marker and its blank take 18 of the 30 characters before the edge. A to L lie in the
        // first slice and M to W in the second, 23 in all.
        QTest::newRow("quote across a slice edge")
            << FakePageServer::page(QByteArray(Edge - 30, '.') + "opened portfolio: ABCDEFGHIJKLMNOPQRSTUVWXYZ")
            << QByteArray("_ABCDEFGHIJKLMNOPQRSTUVW") << QByteArrayList{"_ABCDEFGHIJKLMNOPQRSTUVW"};
        // The first slice ends after "<b", so the state of being inside a tag must last into the
        // next one. If it were lost, the marker within the tag would count and FALSE would be
        // shown.
        QTest::newRow("tag across a slice edge hides a marker")
            << FakePageServer::page(QByteArray(Edge - 2, '.') + "<b opened portfolio: FALSE> opened portfolio: REAL")
            << QByteArray("_REAL") << QByteArrayList{"_REAL"};
        // A slice holds 262144 characters, so the first marker lies in the second slice and the
        // other, past 600000, in the third.
        QTest::newRow("marker twice, slices apart: first counts")
            << FakePageServer::page(QByteArray(300000, '.') + "opened portfolio: FIRST" + QByteArray(300000, '.')
                                    + "opened portfolio: SECOND")
            << QByteArray("_FIRST..................") << QByteArrayList{"_FIRST.................."};
        // That there is no marker is known only at the end of the page, yet characters 18 to 40
        // come from the first slice and must still be at hand.
        QTest::newRow("no marker in a page of several slices")
            << FakePageServer::page("0123456789abcdefgHIJKLMNOPQRSTUVWXYZ0123456789" + QByteArray(600000, '.'))
            << QByteArray("_HIJKLMNOPQRSTUVWXYZ0123") << QByteArrayList{"_HIJKLMNOPQRSTUVWXYZ0123"};
        QTest::newRow("301 followed")
            << FakePageServer::redirect(301, "/moved") << QByteArray("_moved_here")
            << QByteArrayList{"_moved_here"};
        QTest::newRow("302 followed")
            << FakePageServer::redirect(302, "/moved") << QByteArray("_moved_here")
            << QByteArrayList{"_moved_here"};
    }
    void pageToPhone()
    {
        QFETCH(QByteArray, answer);
        QFETCH(QByteArray, shown);
        QFETCH(QByteArrayList, sent);
        Rig rig;
        rig.page->setAnswer(PagePath, answer);
        // Set for each row, though only the two redirects ask for this path.
        rig.page->setAnswer("/moved", FakePageServer::page("opened portfolio: moved here"));
        QVERIFY(rig.run());

        QCOMPARE(rig.failureTexts(), QStringList());
        QCOMPARE(q(rig.window.richEdit), shown);
        QCOMPARE(rig.smtp->messages().size(), std::size_t(1));
        const test::ReceivedMessage& m = rig.smtp->messages()[0];
        QCOMPARE(m.recipients, (std::vector<std::string>{"TO:<600123456789@sms.test>"}));
        QCOMPARE(bodyLines(m.raw), sent);
        QCOMPARE(header(m.raw, "Subject"), QByteArray("WIG20RT"));
        QCOMPARE(header(m.raw, "To"), QByteArray("600123456789@sms.test"));
        QCOMPARE(header(m.raw, "From"), QByteArray("me@example.org"));
        QVERIFY2(QRegularExpression("^Last SMS at \\d\\d:\\d\\d:\\d\\d$").match(QString::fromStdString(rig.window.caption)).hasMatch(),
                 rig.window.caption.c_str());
        // The message object outlives the run, so its recipient list has to be empty again before
        // the next one.
        QCOMPARE(rig.IdMessage1.Recipients.size(), std::size_t(0));
    }

    void unreachableQuotesHost()
    {
        Rig rig;
        rig.cycle = std::make_unique<QuoteCycle>(rig.window, rig.mail, rig.NMHTTP1, rig.IdSMTP1, rig.IdMessage1,
                                                 [&](std::exception_ptr) { rig.failures.push_back("failure"); },
                                                 QuoteEndpoints{"http://127.0.0.1:1/notowania/ind_warset.shtml", "sms.test"});
        // The hook belongs to the cycle that was just replaced. Unless it is set again, runsEnded
        // stays at 0 and run() waits until its deadline.
        rig.cycle->onRunEnded = [&] { ++rig.runsEnded; };
        rig.window.richEdit = "old quote";
        QVERIFY(rig.run());
        QCOMPARE(rig.failureTexts(), QStringList()); // silent
        // The old quote is cleared even though no new one arrives, so a stale value is not left on
        // display.
        QCOMPARE(rig.window.richEdit, std::string());
        QCOMPARE(rig.smtp->connectionCount(), 0);
        QCOMPARE(rig.window.caption, std::string("Brevano by Orvik"));
        QVERIFY(rig.IdMessage1.Recipients.empty());
    }

    // The reminder replaces the whole run: neither the page server nor the mail server sees a
    // connection.
    void checkBoxCleared()
    {
        Rig rig;
        rig.setPage("opened portfolio: 2345");
        rig.window.checked = false;
        QVERIFY(rig.run());
        QCOMPARE(rig.window.richEdit, std::string("Moze bys tak zaznaczyl ponizsze opcje :)"));
        QCOMPARE(rig.page->connections(), 0);
        QCOMPARE(rig.smtp->connectionCount(), 0);
        QCOMPARE(rig.window.caption, std::string("Brevano by Orvik"));
    }

    // The user clears CheckBox1 while the page is on its way: shown, then the reminder, nothing sent.
    void checkBoxClearedDuringDownload()
    {
        Rig rig;
        rig.page->setAnswer(PagePath, test::PageScript{FakePageServer::page("opened portfolio: 2345"), 300ms});
        std::vector<std::string> shown;
        // The page is held back for 300 ms, so the box is cleared at 100 ms while the run is
        // waiting for it. This shows that the box is looked at again after the download, not just
        // at the start.
        QTimer::singleShot(100, [&] { rig.window.checked = false; });
        QVERIFY(rig.run());
        QCOMPARE(rig.page->connections(), 1);
        QCOMPARE(rig.window.richEdit, std::string("Moze bys tak zaznaczyl ponizsze opcje :)"));
        QCOMPARE(rig.smtp->connectionCount(), 0);
        QCOMPARE(rig.window.caption, std::string("Brevano by Orvik"));
    }

    void placeholdersGoIntoTheAddress()
    {
        Rig rig;
        // The captions are joined into the address as they are, with no check that they are
        // digits.
        rig.window.captions = FakeWindow{}.captions; // the placeholders
        rig.setPage("opened portfolio: 1");
        QVERIFY(rig.run());
        QCOMPARE(rig.smtp->messages().at(0).recipients, (std::vector<std::string>{"TO:<aaaxxxyyyyyy@sms.test>"}));
    }

    // A failed send must not leave its recipient behind for the next message.
    void refusedRecipientThenSameConnection()
    {
        Rig rig;
        rig.setPage("opened portfolio: 2345");
        // AUTH LOGIN is the only extension offered.
        rig.smtp->script("EHLO", {FakeReply{"250-fake.test\r\n250 AUTH LOGIN\r\n"}});
        // The replies are used in order: the first run's recipient is refused, the second run's is
        // accepted.
        rig.smtp->script("RCPT", {FakeReply{"550 5.1.1 No such user\r\n"}, FakeReply{"250 OK\r\n"}});
        rig.window.caption = "Last SMS at 08:00:00";
        QVERIFY(rig.run());
        // The text handed on has lost the leading 550 reply code but keeps the 5.1.1 status.
        QCOMPARE(rig.failureTexts(), QStringList{"5.1.1 No such user"});
        QCOMPARE(rig.window.richEdit, std::string("_2345"));
        QCOMPARE(rig.window.caption, std::string("Last SMS at 08:00:00"));
        QVERIFY(rig.IdSMTP1.Connected());

        rig.setPage("opened portfolio: 2346");
        QVERIFY(rig.run());
        QCOMPARE(int(rig.failures.size()), 1);
        // Still one connection and, below, one AUTH: the second run uses the session that the
        // refused send left open.
        QCOMPARE(rig.smtp->connectionCount(), 1);
        const auto& cmds = rig.smtp->commands();
        QCOMPARE(std::count_if(cmds.begin(), cmds.end(), [](const std::string& c) { return c.rfind("AUTH", 0) == 0; }), 1);
        // RSET makes the server drop the sender and recipients of an unfinished transaction, so
        // nothing of the refused message gets into the next one on the same connection.
        QCOMPARE(std::count(cmds.begin(), cmds.end(), std::string("RSET")), 2);
        QCOMPARE(rig.smtp->messages().size(), std::size_t(1));
        QCOMPARE(rig.smtp->messages()[0].recipients, (std::vector<std::string>{"TO:<600123456789@sms.test>"}));
        QCOMPARE(bodyLines(rig.smtp->messages()[0].raw), QByteArrayList{"_2346"});
        QVERIFY(rig.window.caption != "Last SMS at 08:00:00");
        QVERIFY(!rig.IdSMTP1.Connected());
    }

    void twoRunsOneRecipientEach()
    {
        Rig rig;
        rig.setPage("opened portfolio: 2345");
        QVERIFY(rig.run());
        QVERIFY(rig.run());
        QCOMPARE(rig.smtp->messages().size(), std::size_t(2));
        for (const auto& m : rig.smtp->messages())
            QCOMPARE(m.recipients.size(), std::size_t(1));
        QCOMPARE(rig.smtp->connectionCount(), 2); // each run connects and disconnects
    }

    // Once the server has taken the message, nothing it does after can make
    // the run a failure, nor make the next run send the quote again.
    void acceptedMeansSent_data()
    {
        QTest::addColumn<FakeReply>("finalReply");
        QTest::addColumn<FakeReply>("quitReply");
        const FakeReply bye{"221 2.0.0 Bye\r\n", 0ms, FakeReply::Then::Close};
        QTest::newRow("221 in the same packet as the 250")
            << FakeReply{"250 2.0.0 Queued\r\n221 2.0.0 Bye\r\n"} << bye;
        QTest::newRow("an unrelated line behind the 250")
            << FakeReply{"250 2.0.0 Queued\r\n250 2.0.0 OK\r\n"} << bye;
        // The lone 5 could be the start of an error reply. The 250 before it is complete and
        // already decides the outcome.
        QTest::newRow("half a line behind the 250") << FakeReply{"250 2.0.0 Queued\r\n5"} << bye;
        QTest::newRow("closed right after the 250")
            << FakeReply{"250 2.0.0 Queued\r\n", 0ms, FakeReply::Then::Close} << bye;
        QTest::newRow("QUIT answered with nonsense") << FakeReply{"250 2.0.0 Queued\r\n"}
                                                     << FakeReply{"what?\r\n\r\n", 0ms, FakeReply::Then::Close};
        // Nothing comes back for QUIT, so the run has to end as a success without waiting for an
        // answer forever.
        QTest::newRow("QUIT not answered") << FakeReply{"250 2.0.0 Queued\r\n"} << FakeReply{""};
    }
    void acceptedMeansSent()
    {
        QFETCH(FakeReply, finalReply);
        QFETCH(FakeReply, quitReply);
        Rig rig;
        rig.setPage("opened portfolio: 2345");
        rig.smtp->script(".", {finalReply});
        rig.smtp->script("QUIT", {quitReply});
        for (int run = 1; run <= 2; ++run) {
            // Put back before each run, so that the caption found afterwards must come from this
            // one. Writing the field directly leaves captionSets alone, which therefore has to
            // grow by exactly one per run.
            rig.window.caption = "Brevano by Orvik";
            QVERIFY(rig.run());
            QCOMPARE(rig.failureTexts(), QStringList());
            QVERIFY2(rig.window.caption.rfind("Last SMS at ", 0) == 0, rig.window.caption.c_str());
            QCOMPARE(rig.window.captionSets, run);
            QCOMPARE(rig.smtp->messages().size(), std::size_t(run));
        }
        // One connection per run: no message was sent again over an extra one.
        QCOMPARE(rig.smtp->connectionCount(), 2);
    }

    void unreachableSmtpThenFresh()
    {
        Rig rig;
        rig.setPage("opened portfolio: 2345");
        // Read before close(), because the server must later listen on the same port for the
        // cycle's unchanged settings to reach it.
        const quint16 port = rig.smtp->port();
        rig.smtp->close();
        QVERIFY(rig.run());
        // 111 is the Linux number for a refused connection, so this text holds on that platform
        // only.
        QCOMPARE(rig.failureTexts(), QStringList{"Socket Error # 111\nConnection refused."});
        QCOMPARE(rig.window.richEdit, std::string("_2345"));
        QVERIFY(!rig.IdSMTP1.Connected());

        QVERIFY(rig.smtp->listen(QHostAddress::LocalHost, port));
        QVERIFY(rig.run());
        QCOMPARE(int(rig.failures.size()), 1);
        QCOMPARE(rig.smtp->messages().size(), std::size_t(1));
        // One recipient, not two: the failed run's address did not stay in the message.
        QCOMPARE(rig.smtp->messages()[0].recipients.size(), std::size_t(1));
    }

    // Starts while a run waits are held back: one more run, after the first.
    void startDuringSlowDownload()
    {
        Rig rig;
        rig.page->setAnswer(PagePath, test::PageScript{FakePageServer::page("opened portfolio: 2345"), 300ms});
        rig.cycle->start();
        QVERIFY(rig.cycle->running());
        rig.cycle->start();
        rig.cycle->start();
        QCOMPARE(rig.page->connections() <= 1, true);
        // Waits directly, since rig.run() would add another start. This relies on running()
        // staying true between the first run and the held-back one; the three starts then give two
        // runs, two downloads and two messages.
        QVERIFY(waitUntil([&] { return !rig.cycle->running(); }));
        QCOMPARE(rig.runsEnded, 2);
        QCOMPARE(rig.page->connections(), 2);
        QCOMPARE(rig.smtp->messages().size(), std::size_t(2));
        QCOMPARE(rig.failureTexts(), QStringList());
    }

    void timeFormats_data()
    {
        QTest::addColumn<QString>("format");
        QTest::addColumn<QString>("expected");
        QTest::newRow("24-hour, leading zero") << "%H:%M:%S" << "09:05:07";
        QTest::newRow("12-hour, no leading zero, AM behind") << "%-I:%M:%S %p" << "9:05:07 AM";
        QTest::newRow("designator in front") << "%p %I.%M.%S" << "AM 09.05.07";
    }
    void timeFormats()
    {
        QFETCH(QString, format);
        QFETCH(QString, expected);
        // Zeroed first, and only the clock fields are filled in, because the formats tested use no
        // date.
        std::tm t{};
        t.tm_hour = 9;
        t.tm_min = 5;
        t.tm_sec = 7;
        QCOMPARE(QString::fromStdString(formatTime(t, format.toStdString())), expected);
    }
    void localeTimeFormatIsTheEnvironments()
    {
        QCOMPARE(QString::fromStdString(localeTimeFormat()), QString("%H:%M:%S")); // the tests run under C.UTF-8
    }
};

// Provides a QCoreApplication without a display; its event loop drives the timers and the loopback
// sockets.
QTEST_GUILESS_MAIN(TstQuoteCycle)
#include "tst_quote_cycle.moc"
