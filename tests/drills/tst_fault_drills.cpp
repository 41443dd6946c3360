// Fault drills: whole runs of the quote cycle against loopback servers that
// misbehave in one way each. Every run must end as promised (silently when the
// page fails, with one message when the mail fails), keep the event loop
// turning, leave nothing behind that spoils the next run, and never put a
// second recipient into a message.

#include "tests/support/test_ca.h"
#include "tests/support/cycle_rig.h"

#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <malloc.h>

using namespace brevano;
using namespace std::chrono_literals;
using test::CycleRig;
using test::FakePageServer;
using test::FakeReply;
using test::PageScript;

using Arrange = std::function<void(CycleRig&)>;
// QTest::addColumn and QFETCH carry values in a QVariant, so this alias must be registered as a
// meta type, at global scope and ahead of the first test that uses it.
Q_DECLARE_METATYPE(Arrange)

#if defined(__SANITIZE_ADDRESS__)
#define BREVANO_DRILLS_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define BREVANO_DRILLS_ASAN 1
#endif
#endif

namespace {

// AddressSanitizer's allocator is not glibc's: mallinfo2 sees none of it.
#ifdef BREVANO_DRILLS_ASAN
constexpr bool MeasureHeap = false;
#else
constexpr bool MeasureHeap = true;
#endif
constexpr qint64 MiB = 1 << 20;

// Delays in the drills are sized against this: 3 * Limit (1200 ms) and the 5 s of stalled() lie
// beyond it, while the gaps of 15, 20 and 60 ms between dripped pieces lie well below it.
constexpr auto Limit = 400ms;        // every client wait in the drills
constexpr qint64 LongestGapMs = 200; // the window must not freeze longer than this
// The caption as it stands until a run sets it; a failed run must leave it so.
const std::string Untouched = "Brevano by Orvik";
const QByteArray HealthyPage = "<p>opened portfolio: 2345</p>";

// Answers any request with a status line and then writes `chunk` for as long
// as the client reads: a page that never ends, as fast as the socket takes it.
class FloodServer : public QTcpServer {
public:
    // Port 0 lets the system pick a free port. url() reads it back through serverPort(), so it is
    // meaningful only once listen() has run here.
    FloodServer(QByteArray head, QByteArray chunk, QObject* parent)
        : QTcpServer(parent), m_head(std::move(head)), m_chunk(std::move(chunk))
    {
        listen(QHostAddress::LocalHost, 0);
    }
    QByteArray url() const { return "http://127.0.0.1:" + QByteArray::number(serverPort()) + "/flood"; }
    qint64 sent = 0;

protected:
    // Takes the raw descriptor itself, so each connection gets its own socket, pump and `started`
    // flag. The socket is a child of the server and deletes itself on disconnect, whichever comes
    // first.
    void incomingConnection(qintptr descriptor) override
    {
        auto* socket = new QTcpSocket(this);
        socket->setSocketDescriptor(descriptor);
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        auto pump = [this, socket] {
            // write() only appends to the socket's buffer, so without the 256 KiB bound this loop
            // would fill memory and never return to the event loop. A chunk of 16384 bytes goes in
            // 16 times before it stops; bytesWritten then tops the buffer up as the client reads.
            while (socket->state() == QAbstractSocket::ConnectedState && socket->bytesToWrite() < 256 * 1024)
                sent += socket->write(m_chunk);
        };
        connect(socket, &QTcpSocket::bytesWritten, socket, pump);
        // The lambda is mutable because `started` lives inside it. A request may arrive in several
        // pieces: each is read and dropped, but only the first sends the head and starts the pump,
        // so the head goes out once.
        connect(socket, &QTcpSocket::readyRead, socket, [socket, pump, this, started = false]() mutable {
            socket->readAll();
            if (started)
                return;
            started = true;
            socket->write(m_head);
            pump();
        });
    }

private:
    QByteArray m_head, m_chunk;
};

// With `ended` false the line has no line end, so a reader that waits for one never gets a whole
// line. longLine("220 ", 20000) gives 4 + 20000 + 2 = 20006 bytes.
std::string longLine(const char* start, std::size_t length, bool ended = true)
{
    return start + std::string(length, 'a') + (ended ? "\r\n" : "");
}

// A fault on one verb the first time only; the replies after it are healthy.
Arrange once(const char* verb, FakeReply fault, FakeReply healthy)
{
    // The replies are copied because the returned function runs later, in the test itself, when
    // the data function has returned. Of `verb` only the pointer is copied, so it must be a string
    // literal or live as long.
    return [=](CycleRig& rig) { rig.smtp->script(verb, {fault, healthy}); };
}

const FakeReply Ok{"250 2.0.0 OK\r\n"};
// No text at all, then the connection is closed.
const FakeReply Closes{"", 0ms, FakeReply::Then::Close};
// The hyphen after 250 marks a line with more to follow; the space in the last one ends the reply.
// The AUTH LOGIN offer is what the rows striking at AUTH or AUTH:PASS build on.
const std::string LoginEhlo = "250-fake.test\r\n250-8BITMIME\r\n250 AUTH LOGIN\r\n";

// Scripts EHLO first and calls `then` afterwards, so `then` could still replace the EHLO reply.
Arrange withLogin(Arrange then)
{
    return [=](CycleRig& rig) {
        rig.smtp->script("EHLO", {FakeReply{LoginEhlo}});
        then(rig);
    };
}

Arrange greeting(FakeReply reply)
{
    return [=](CycleRig& rig) { rig.smtp->setGreeting(reply); };
}

// The text is one that would be accepted in time, so the delay is the only fault: 5 s is more than
// twelve times Limit.
FakeReply stalled(std::string text)
{
    return {std::move(text), 5s};
}

qint64 heapInUse()
{
    const struct mallinfo2 m = mallinfo2();
    // glibc counts blocks it maps separately in hblkhd, not in uordblks. Large buffers are such
    // blocks, so the sum is needed to notice a big pile-up.
    return qint64(m.uordblks + m.hblkhd);
}

// A line of /proc/self/status in bytes, e.g. "VmHWM" (peak resident size).
qint64 procStatus(const char* key)
{
    std::ifstream status("/proc/self/status");
    std::string word;
    while (status >> word) {
        // The file has lines such as "VmHWM:   5120 kB". It is read word by word, the colon being
        // part of the key's word, and the number after it is in KiB: 5120 gives 5242880 bytes.
        if (word == std::string(key) + ":") {
            qint64 kib = 0;
            status >> kib;
            return kib * 1024;
        }
    }
    // The key was not found or the file could not be read.
    return -1;
}

// BREVANO_FLOOD_MB scales the flood for a measurement by hand.
qint64 floodBytes()
{
    // atol gives 0 for text that is no number, so unset, zero, negative and unreadable values all
    // fall back to 20 MiB. A value of 100 gives 104857600 bytes.
    const char* mb = std::getenv("BREVANO_FLOOD_MB");
    const long n = mb ? std::atol(mb) : 0;
    return (n > 0 ? n : 20) * MiB;
}

// Recognises the timeout by the wording that the "stalls" rows of smtpFaults expect. If that
// wording changes, change it here too, or the checks that a failure is not a timeout would pass
// whatever happens.
bool isTimeout(const std::string& failure)
{
    return failure.find("did not answer") != std::string::npos;
}

// Every verb answered with nothing: replies then come only from the greeting or
// from the replies scripted for other verbs.
void silence(CycleRig& rig)
{
    // A list holding one empty reply keeps the server quiet on that verb. That differs from the
    // empty list in healScripts, after which the server must answer normally again.
    for (const char* verb : {"EHLO", "HELO", "RSET", "MAIL", "RCPT", "DATA", "."})
        rig.smtp->script(verb, {{""}});
}

// Covers the greeting and the verbs that the outOfStep rows script. AUTH and AUTH:PASS are not
// among them, so a new row that scripts those has to be healed here as well.
void healScripts(CycleRig& rig)
{
    rig.smtp->setGreeting({"220 fake.test ESMTP\r\n"});
    for (const char* verb : {"EHLO", "HELO", "RSET", "MAIL", "RCPT", "DATA", "."})
        rig.smtp->script(verb, {});
}

} // namespace

// Qt Test runs initTestCase first, then calls each test once for every row of its _data function.
// Each row builds its own CycleRig, so the rows share nothing but the certificate directory and
// the TLS configuration below.
class TstFaultDrills : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void pageFaults_data();
    void pageFaults();
    void smtpFaults_data();
    void smtpFaults();
    void floodBetweenRuns_data();
    void floodBetweenRuns();
    void outOfStep_data();
    void outOfStep();
    void startTlsDropped_data();
    void startTlsDropped();

private:
    bool runOnce(CycleRig& rig, qint64& gap);
    void checkHealthyRun(CycleRig& rig, std::size_t messagesBefore);

    // Holds the test CA and the server certificates as files; the directory is removed with this
    // object, so it must outlive every row that loads one.
    QTemporaryDir m_tlsDir;
    QSslConfiguration m_trustTestCa = QSslConfiguration::defaultConfiguration();
};

void TstFaultDrills::initTestCase()
{
    // A failure in initTestCase makes Qt Test skip the other tests. The order counts: the
    // directory must exist before makeTestCa writes to it, and ca.pem must be written before it is
    // loaded into the configuration.
    QVERIFY(m_tlsDir.isValid());
    QVERIFY(brevano::test::makeTestCa(m_tlsDir.path()));
    m_trustTestCa.addCaCertificates(m_tlsDir.filePath("ca.pem"));
}

// Starts a run and waits for every run it caused; `gap` is the event loop's longest pause.
bool TstFaultDrills::runOnce(CycleRig& rig, qint64& gap)
{
    // A loop of our own rather than polling, so that no sleep between polls
    // stretches the run or hides a pause of the loop.
    QEventLoop loop;
    // The rig has a single handler for the end of a run, so it is wrapped rather than replaced.
    // The old one must still be called, because it keeps rig.runsEnded, on which the result below
    // depends.
    const auto counted = rig.cycle->onRunEnded;
    rig.cycle->onRunEnded = [&] {
        counted();
        // running() is looked at one turn of the loop later, not from inside the handler, so that
        // a run which starts right behind this one is waited for too.
        QTimer::singleShot(0, &loop, [&] {
            if (!rig.cycle->running())
                loop.quit();
        });
    };
    // A backstop: if the run hangs, the loop ends after 20 s, running() is still true and the
    // function returns false. The timer belongs to `loop`, so it cannot fire after this function
    // has returned.
    QTimer::singleShot(20000, &loop, &QEventLoop::quit);
    test::GapWatch watch;
    const int before = rig.runsEnded;
    watch.start();
    rig.cycle->start();
    loop.exec();
    gap = watch.stop();
    // The wrapper refers to `loop` and `counted` by reference, so it must be gone before they are.
    rig.cycle->onRunEnded = counted;
    // Exactly one run may have ended. If one start() led to two runs, the count would be before +
    // 2 and this returns false.
    return !rig.cycle->running() && rig.runsEnded == before + 1;
}

// After a drill the same cycle, clients and message must deliver normally.
void TstFaultDrills::checkHealthyRun(CycleRig& rig, std::size_t messagesBefore)
{
    // Failures and messages are compared with their earlier counts, as the drill itself may have
    // left some. A failed QVERIFY or QCOMPARE leaves only the function it stands in; callers make
    // this call last, so nothing of theirs runs on after a failure here.
    const std::size_t failuresBefore = rig.failures.size();
    rig.setPage(HealthyPage);
    qint64 gap = 0;
    QVERIFY(runOnce(rig, gap));
    QCOMPARE(rig.failures.size(), failuresBefore);
    QCOMPARE(rig.window.richEdit, std::string("_2345"));
    QCOMPARE(rig.smtp->messages().size(), messagesBefore + 1);
    QVERIFY2(QRegularExpression("^Last SMS at \\d\\d:\\d\\d:\\d\\d$").match(QString::fromStdString(rig.window.caption)).hasMatch(),
             rig.window.caption.c_str());
    // Looks at every message the server holds, those from the drill included, not just the newest.
    for (const auto& m : rig.smtp->messages())
        QCOMPARE(m.recipients, (std::vector<std::string>{"TO:<600123456789@sms.test>"}));
    // A recipient left in the message after sending would be joined by another in the next run.
    QVERIFY(rig.IdMessage1.Recipients.empty());
    QVERIFY2(gap < LongestGapMs, qPrintable(QString::number(gap)));
}

void TstFaultDrills::pageFaults_data()
{
    QTest::addColumn<Arrange>("arrange");
    QTest::addColumn<Arrange>("heal");
    const Arrange nothing = [](CycleRig&) {};
    auto answer = [](PageScript script) {
        return Arrange([=](CycleRig& rig) { rig.page->setAnswer(test::CyclePagePath, script); });
    };
    // Stops after a header line, without the blank line that ends the head, so whatever follows
    // still counts as headers.
    const QByteArray okHead = "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\n";

    // Healing has to listen on the same port again, because the cycle goes on asking at the
    // address it was given.
    QTest::newRow("refused") << Arrange([](CycleRig& rig) { rig.page->close(); })
                             << Arrange([](CycleRig& rig) { QVERIFY(rig.page->listen(QHostAddress::LocalHost, rig.pagePort)); });
    QTest::newRow("never answers") << answer({{}, 0ms, 0ms, false, true}) << nothing;
    QTest::newRow("answers after the idle limit")
        << answer({FakePageServer::page(HealthyPage), 3 * Limit}) << nothing;
    // A piece comes every 20 ms, so a limit on silence alone (400 ms) would never end this run.
    QTest::newRow("drips forever") << answer({FakePageServer::page("opened portfolio: 1"), 0ms, 20ms, true}) << nothing;
    // The body is 22 bytes long against the 5000 announced. The figure has arrived in full, yet a
    // page cut short must not be used.
    QTest::newRow("closes mid-body")
        << answer({FakePageServer::page("opened portfolio: 2345", 200, {"Content-Length: 5000"})}) << nothing;
    QTest::newRow("closes mid-head") << answer({"HTTP/1.0 200 OK\r\nContent-Ty"}) << nothing;
    QTest::newRow("loops redirects") << Arrange([](CycleRig& rig) {
        rig.page->setAnswer(test::CyclePagePath, FakePageServer::redirect(302, "/loop"));
        rig.page->setAnswer("/loop", FakePageServer::redirect(301, test::CyclePagePath));
    }) << nothing;
    QTest::newRow("redirects to itself")
        << answer({FakePageServer::redirect(302, test::CyclePagePath)}) << nothing;
    // No address comes up twice, so looking for a repeated one does not help; only a limit on the
    // number of redirects does. The chain has 31 of them, the last from /hop29 to /hop30, which
    // has no script.
    QTest::newRow("redirects without end") << Arrange([](CycleRig& rig) {
        rig.page->setAnswer(test::CyclePagePath, FakePageServer::redirect(302, "/hop0"));
        for (int i = 0; i < 30; ++i)
            rig.page->setAnswer("/hop" + QByteArray::number(i), FakePageServer::redirect(307, "/hop" + QByteArray::number(i + 1)));
    }) << nothing;
    // This row and the next lead out of HTTP. Following the file: address could succeed on Linux,
    // as that file is normally there and readable, so the client must turn down the scheme.
    QTest::newRow("redirects to ftp:")
        << answer({FakePageServer::redirect(302, "ftp://127.0.0.1/notowania/ind_warset.shtml")}) << nothing;
    QTest::newRow("redirects to file:") << answer({FakePageServer::redirect(301, "file:///etc/passwd")}) << nothing;
    // The https address points to the port that speaks plain HTTP, so the handshake cannot
    // succeed. /x does hold a healthy page: a client that went back to http would show a quote and
    // fail the test.
    QTest::newRow("redirects to https with no TLS there") << Arrange([](CycleRig& rig) {
        rig.page->setAnswer(test::CyclePagePath, FakePageServer::redirect(302, rig.page->url("/x").replace("http:", "https:").toLatin1()));
        rig.page->setAnswer("/x", FakePageServer::page(HealthyPage));
    }) << nothing;
    // The page server only redirects; the endless part comes from a FloodServer on its own port.
    // That one is a child of the page server, so it lives through the run and is freed with the
    // rig. Each chunk is 500 lines of 22 bytes, 11000 bytes in all.
    QTest::newRow("sends header lines forever") << Arrange([okHead](CycleRig& rig) {
        auto* flood = new FloodServer(okHead, QByteArray("X-Filler: 0123456789\r\n").repeated(500), rig.page.get());
        rig.page->setAnswer(test::CyclePagePath, FakePageServer::redirect(302, flood->url()));
    }) << nothing;
    // The line never ends, so a limit on the number of header lines, or one checked only at a line
    // end, would not stop it.
    QTest::newRow("sends one header line forever") << Arrange([](CycleRig& rig) {
        auto* flood = new FloodServer("HTTP/1.0 200 OK\r\nX-Filler: ", QByteArray(8192, 'y'), rig.page.get());
        rig.page->setAnswer(test::CyclePagePath, FakePageServer::redirect(302, flood->url()));
    }) << nothing;
    QTest::newRow("drips header lines") << answer({okHead + "X-A: 1\r\n", 0ms, 15ms, true}) << nothing;
    QTest::newRow("body over the cap")
        << answer({FakePageServer::page("opened portfolio: 2345" + QByteArray(64 * 1024, 'z'))}) << nothing;
    // Just 22 bytes of body are sent, far below the cap, so the announced length is all that shows
    // the page to be too large.
    QTest::newRow("body over the cap by its length")
        << answer({FakePageServer::page("opened portfolio: 2345", 200, {"Content-Length: 999999999"}), 0ms, 0ms, false, true})
        << nothing;
    // The head is complete and gives no length, so the cap must be applied to the bytes as they
    // arrive.
    QTest::newRow("body without end") << Arrange([](CycleRig& rig) {
        auto* flood = new FloodServer("HTTP/1.0 200 OK\r\n\r\nopened portfolio: 1", QByteArray(16384, 'z'), rig.page.get());
        rig.page->setAnswer(test::CyclePagePath, FakePageServer::redirect(302, flood->url()));
    }) << nothing;
    QTest::newRow("not HTTP") << answer({"SSH-2.0-OpenSSH_9.2\r\n\r\n"}) << nothing;
}

void TstFaultDrills::pageFaults()
{
    QFETCH(Arrange, arrange);
    QFETCH(Arrange, heal);
    CycleRig rig(Limit);
    // Lowered so that the row with 22 + 65536 bytes of body is well over the cap.
    rig.NMHTTP1.limits.maxBody = 16 * 1024;
    // Text from an earlier run, so that the empty field checked below proves that this run cleared
    // it.
    rig.window.richEdit = "the last quote";
    arrange(rig);

    qint64 gap = 0;
    QVERIFY(runOnce(rig, gap));
    QCOMPARE(rig.failures, std::vector<std::string>{});
    QCOMPARE(rig.window.richEdit, std::string());
    // Without a quote the mail server must not even be connected to.
    QCOMPARE(rig.smtp->connectionCount(), 0);
    QCOMPARE(rig.window.caption, Untouched);
    QCOMPARE(rig.window.captionSets, 0);
    QVERIFY2(gap < LongestGapMs, qPrintable(QString::number(gap)));
    // The server hears of the closed connection only as the event loop turns, so this one is
    // retried while the other checks are immediate.
    QTRY_COMPARE(rig.page->openConnections(), 0); // the client let go of the server

    heal(rig);
    checkHealthyRun(rig, 0);
}

void TstFaultDrills::smtpFaults_data()
{
    QTest::addColumn<Arrange>("arrange");
    QTest::addColumn<Arrange>("heal");
    QTest::addColumn<QString>("message"); // ending in "...": the message starts so
    const Arrange nothing = [](CycleRig&) {};
    const Arrange healGreeting = [](CycleRig& rig) { rig.smtp->setGreeting({"220 fake.test ESMTP\r\n"}); };

    // Refused, step by step.
    QTest::newRow("refuses the greeting")
        << greeting({"554 5.3.2 No service here\r\n"}) << healGreeting << "5.3.2 No service here";
    // HELO is tried after EHLO is refused, and the failure shown comes from the HELO reply: 5.7.1,
    // not 5.5.1. The second reply in each list serves the healthy run afterwards.
    QTest::newRow("refuses EHLO and HELO") << Arrange([](CycleRig& rig) {
        rig.smtp->script("EHLO", {{"500 5.5.1 What?\r\n"}, {"250 fake.test\r\n"}});
        rig.smtp->script("HELO", {{"550 5.7.1 Go away\r\n"}, Ok});
    }) << nothing << "5.7.1 Go away";
    QTest::newRow("refuses AUTH LOGIN")
        << withLogin(once("AUTH", {"504 5.5.4 Unrecognized authentication type\r\n"}, {"334 VXNlcm5hbWU6\r\n"}))
        << nothing << "5.5.4 Unrecognized authentication type";
    QTest::newRow("refuses the password")
        << withLogin(once("AUTH:PASS", {"535 5.7.8 Authentication credentials invalid\r\n"}, {"235 2.7.0 Accepted\r\n"}))
        << nothing << "5.7.8 Authentication credentials invalid";
    QTest::newRow("refuses MAIL") << once("MAIL", {"550 5.7.1 Sender rejected\r\n"}, Ok) << nothing
                                  << "5.7.1 Sender rejected";
    QTest::newRow("refuses RCPT") << once("RCPT", {"550 5.1.1 No such user\r\n"}, Ok) << nothing
                                  << "5.1.1 No such user";
    QTest::newRow("refuses DATA") << once("DATA", {"554 5.5.1 No valid recipients\r\n"}, {"354 Go ahead\r\n"})
                                  << nothing << "5.5.1 No valid recipients";
    QTest::newRow("refuses the message") << once(".", {"554 5.7.1 Message rejected\r\n"}, {"250 2.0.0 Queued\r\n"})
                                         << nothing << "5.7.1 Message rejected";
    // The code is taken off every line and the lines are joined with a newline, so the whole
    // refusal is shown.
    QTest::newRow("multi-line refusal at RCPT")
        << once("RCPT", {"550-5.1.1 No such user\r\n550 5.1.1 Try again\r\n"}, Ok) << nothing
        << "5.1.1 No such user\n5.1.1 Try again";
    // The reason the server gave must be shown, not the plain notice of a closed connection,
    // although the close comes right behind it.
    QTest::newRow("421 at MAIL, then closes")
        << once("MAIL", {"421 4.3.2 Service shutting down\r\n", 0ms, FakeReply::Then::Close}, Ok) << nothing
        << "4.3.2 Service shutting down";
    QTest::newRow("421 at MAIL, stays open")
        << once("MAIL", {"421 4.3.2 Service shutting down\r\n"}, Ok) << nothing << "4.3.2 Service shutting down";

    // Closed, step by step.
    const QString closed = "Connection Closed Gracefully.";
    QTest::newRow("closes at the greeting") << greeting(Closes) << healGreeting << closed;
    QTest::newRow("closes at EHLO") << once("EHLO", Closes, {"250 fake.test\r\n"}) << nothing << closed;
    QTest::newRow("closes at AUTH") << withLogin(once("AUTH", Closes, {"334 VXNlcm5hbWU6\r\n"})) << nothing << closed;
    QTest::newRow("closes at RSET") << once("RSET", Closes, Ok) << nothing << closed;
    QTest::newRow("closes at MAIL") << once("MAIL", Closes, Ok) << nothing << closed;
    QTest::newRow("closes at RCPT") << once("RCPT", Closes, Ok) << nothing << closed;
    QTest::newRow("closes at DATA") << once("DATA", Closes, {"354 Go ahead\r\n"}) << nothing << closed;
    QTest::newRow("closes after the message") << once(".", Closes, {"250 2.0.0 Queued\r\n"}) << nothing << closed;
    // The reply breaks off inside a line that starts with 250. It must count as a closed
    // connection, never as consent to MAIL.
    QTest::newRow("closes mid-reply")
        << once("MAIL", {"250-2.1.0 Sender", 0ms, FakeReply::Then::Close}, Ok) << nothing << closed;

    // Over-long lines.
    const QString tooLong = "Max line length exceeded.";
    QTest::newRow("over-long greeting") << greeting({longLine("220 ", 20000)}) << healGreeting << tooLong;
    // Here no line end ever comes and the connection stays open, so the length has to be checked
    // on the unfinished line; otherwise the run would end with the timeout message instead.
    QTest::newRow("over-long greeting, no line end")
        << greeting({longLine("220 ", 20000, false), 0ms, FakeReply::Then::Nothing}) << healGreeting << tooLong;
    // The long line is a continuation with a proper last line behind it, so the limit must hold
    // for each line and not only for the one that ends the reply.
    QTest::newRow("over-long EHLO line")
        << once("EHLO", {longLine("250-", 20000) + "250 8BITMIME\r\n"}, {"250 fake.test\r\n"}) << nothing << tooLong;
    QTest::newRow("over-long reply to MAIL") << once("MAIL", {longLine("250 ", 20000)}, Ok) << nothing << tooLong;

    // Stalled, step by step: the client gives up at its limit.
    const QString noAnswer = "The SMTP server did not answer within ...";
    QTest::newRow("stalls at the greeting") << greeting(stalled("220 fake.test\r\n")) << healGreeting << noAnswer;
    QTest::newRow("stalls at EHLO") << once("EHLO", stalled("250 fake.test\r\n"), {"250 fake.test\r\n"}) << nothing
                                    << noAnswer;
    QTest::newRow("stalls at AUTH")
        << withLogin(once("AUTH", stalled("334 VXNlcm5hbWU6\r\n"), {"334 VXNlcm5hbWU6\r\n"})) << nothing << noAnswer;
    QTest::newRow("stalls at MAIL") << once("MAIL", stalled("250 OK\r\n"), Ok) << nothing << noAnswer;
    QTest::newRow("stalls at RCPT") << once("RCPT", stalled("250 OK\r\n"), Ok) << nothing << noAnswer;
    QTest::newRow("stalls at DATA") << once("DATA", stalled("354 Go\r\n"), {"354 Go ahead\r\n"}) << nothing << noAnswer;
    QTest::newRow("stalls after the message") << once(".", stalled("250 Queued\r\n"), {"250 2.0.0 Queued\r\n"})
                                              << nothing << noAnswer;
    // Pieces arrive 60 ms apart. A wait that began anew with each piece would never reach 400 ms,
    // so the expected timeout shows that the limit covers the reply as a whole.
    QTest::newRow("dribbles a reply past the limit")
        << once("RCPT", {"250 2.1.5 Recipient OK\r\n", 0ms, FakeReply::Then::Nothing, 60ms}, Ok) << nothing << noAnswer;

    // STARTTLS with a certificate the client must not trust; healed with a trusted one.
    for (const char* cert : {"untrusted", "wrongname"}) {
        // The server is addressed as localhost because a certificate is checked against the name
        // used. The client's configuration is the same before and after healing; only the server's
        // certificate changes. m_trustTestCa is read when the row runs, after initTestCase has
        // added the CA.
        QTest::newRow(qPrintable(QString("STARTTLS with the %1 certificate").arg(cert)))
            << Arrange([this, cert](CycleRig& rig) {
                   rig.mail.SmtpServer = "localhost:" + std::to_string(rig.smtpPort);
                   rig.IdSMTP1.tls = m_trustTestCa;
                   rig.smtp->setTls(test::serverTlsConfig(m_tlsDir.filePath(QString(cert) + ".pem"),
                                                          m_tlsDir.filePath(QString(cert) + ".key")));
                   rig.smtp->script("EHLO", {{"250-fake.test\r\n250-STARTTLS\r\n250 AUTH LOGIN\r\n"}});
               })
            << Arrange([this](CycleRig& rig) {
                   rig.smtp->setTls(test::serverTlsConfig(m_tlsDir.filePath("server.pem"), m_tlsDir.filePath("server.key")));
               })
            << "The TLS handshake with the SMTP server failed: ...";
    }
}

void TstFaultDrills::smtpFaults()
{
    QFETCH(Arrange, arrange);
    QFETCH(Arrange, heal);
    QFETCH(QString, message);
    CycleRig rig(Limit);
    rig.setPage(HealthyPage);
    arrange(rig);

    qint64 gap = 0;
    QVERIFY(runOnce(rig, gap));
    QCOMPARE(rig.failures.size(), std::size_t(1));
    const QString failure = QString::fromStdString(rig.failures[0]);
    // The rest of such a message varies, so only the part before the three dots is compared.
    if (message.endsWith("..."))
        QVERIFY2(failure.startsWith(message.chopped(3)), qPrintable(failure));
    else
        QCOMPARE(failure, message);
    QCOMPARE(rig.window.richEdit, std::string("_2345"));
    QCOMPARE(rig.window.caption, Untouched);
    QCOMPARE(rig.window.captionSets, 0);
    QVERIFY2(gap < LongestGapMs, qPrintable(QString::number(gap)));
    for (const auto& m : rig.smtp->messages())
        QCOMPARE(m.recipients.size(), std::size_t(1));

    heal(rig);
    // Counted now rather than taken as 0, since a run that failed at the final "." may have left
    // its message with the server.
    checkHealthyRun(rig, rig.smtp->messages().size());
}

// A refused step keeps the connection open; whatever the server then streams
// while no run is going must not pile up in the program, nor stall it.
void TstFaultDrills::floodBetweenRuns_data()
{
    QTest::addColumn<Arrange>("arrange");
    QTest::addColumn<QString>("refusal");
    QTest::addColumn<QByteArray>("pattern");
    // Each line has a hyphen after the code, so the reply it belongs to never ends. The other
    // pattern has no line end at all, so not even one line is ever complete.
    const QByteArray replyLines = "250-unasked 0123456789abcdefghijklmnopqrstuvwxyz\r\n";
    const QByteArray oneLine(4096, 'x');

    QTest::newRow("refused recipient, reply lines")
        << once("RCPT", {"550 5.1.1 No such user\r\n"}, Ok) << "5.1.1 No such user" << replyLines;
    QTest::newRow("refused recipient, one endless line")
        << once("RCPT", {"550 5.1.1 No such user\r\n"}, Ok) << "5.1.1 No such user" << oneLine;
    QTest::newRow("refused password, reply lines")
        << withLogin(once("AUTH:PASS", {"535 5.7.8 Authentication credentials invalid\r\n"}, {"235 2.7.0 Accepted\r\n"}))
        << "5.7.8 Authentication credentials invalid" << replyLines;
}

void TstFaultDrills::floodBetweenRuns()
{
    QFETCH(Arrange, arrange);
    QFETCH(QString, refusal);
    QFETCH(QByteArray, pattern);
    CycleRig rig(Limit);
    rig.setPage(HealthyPage);
    arrange(rig);

    qint64 gap = 0;
    QVERIFY(runOnce(rig, gap));
    QCOMPARE(rig.failures, std::vector<std::string>{refusal.toStdString()});
    // The refusal must have left the connection open, or the flood below would have nowhere to go.
    QCOMPARE(rig.smtp->openConnections(), 1);
    const int connections = rig.smtp->connectionCount();

    // The flood, with no run going; a zero-interval timer counts the loop's
    // turns and samples the heap, through the flood and the next run.
    const qint64 bytes = floodBytes();
    // The temporary stream is closed at the end of the statement, which writes the 5 out before
    // the readings below are taken.
    std::ofstream("/proc/self/clear_refs") << "5"; // restarts the peak resident size (VmHWM)
    // Taken after a first run, so that memory the program sets up once is not counted as growth.
    const qint64 heapBefore = heapInUse(), residentBefore = procStatus("VmRSS");
    qint64 heapPeak = heapBefore;
    int turns = 0;
    QTimer turn;
    connect(&turn, &QTimer::timeout, [&] {
        ++turns;
        heapPeak = std::max(heapPeak, heapInUse());
    });
    test::GapWatch watch;
    QElapsedTimer clock;
    clock.start();
    watch.start();
    turn.start(0);
    rig.smtp->flood(pattern, bytes);
    // Two outcomes are fine: the client takes in the whole flood, or it drops the connection
    // before the end.
    QTRY_VERIFY_WITH_TIMEOUT(rig.smtp->floodSent() >= bytes || rig.smtp->openConnections() == 0, 60000);
    QTest::qWait(200); // what is still on its way reaches the program
    const qint64 floodGap = watch.stop();
    const qint64 floodMs = clock.elapsed();
    // Saved here because the timer goes on counting through the next run.
    const int floodTurns = turns;

    // The next run must connect afresh and deliver.
    const std::size_t failures = rig.failures.size(), messages = rig.smtp->messages().size();
    clock.restart();
    rig.setPage(HealthyPage);
    QVERIFY(runOnce(rig, gap));
    const double nextRunMs = clock.nsecsElapsed() / 1e6;
    turn.stop();
    qInfo("flood of %.1f MiB (%.1f MiB written) in %lld ms: heap %+.1f MiB at its peak, resident %.1f MiB, "
          "peak %.1f MiB; %d loop turns, longest pause %lld ms; next run %.1f ms%s%s",
          double(bytes) / MiB, double(rig.smtp->floodSent()) / MiB, floodMs, double(heapPeak - heapBefore) / MiB,
          double(residentBefore) / MiB, double(procStatus("VmHWM")) / MiB, floodTurns, floodGap, nextRunMs,
          rig.failures.size() > failures ? ", failed: " : "",
          rig.failures.size() > failures ? rig.failures.back().c_str() : "");

    QVERIFY2(floodGap < LongestGapMs, qPrintable(QString::number(floodGap)));
    // A loop that stood still while the flood came in would have turned only a few times.
    QVERIFY(floodTurns > 10);
    if (MeasureHeap)
        QVERIFY2(heapPeak - heapBefore < 4 * MiB, qPrintable(QString::number(heapPeak - heapBefore)));
    // The next run adds no failure and one message, over a new connection: a reply read from the
    // flooded one could not be told from the flood. The caption is set once in all, as the first
    // run was refused.
    QCOMPARE(rig.failures.size(), failures);
    QCOMPARE(rig.smtp->connectionCount(), connections + 1);
    QCOMPARE(rig.smtp->messages().size(), messages + 1);
    QCOMPARE(rig.window.captionSets, 1);
    QVERIFY2(gap < LongestGapMs, qPrintable(QString::number(gap)));
}

// Replies that answer no command: the run must not take them for answers.
void TstFaultDrills::outOfStep_data()
{
    QTest::addColumn<Arrange>("arrange");
    QTest::addColumn<Arrange>("between"); // after the first run, with none going

    const Arrange nothing = [](CycleRig&) {};
    QTest::newRow("all replies with the greeting") << Arrange([](CycleRig& rig) {
        silence(rig);
        rig.smtp->setGreeting({"220 fake.test ESMTP\r\n250 fake.test\r\n250 2.0.0 OK\r\n250 2.1.0 OK\r\n"
                               "250 2.1.5 OK\r\n354 Go ahead\r\n250 2.0.0 Queued\r\n"});
    }) << nothing;
    // The greeting already brings the reply to EHLO, EHLO brings the one to RSET, and so on until
    // DATA brings the final 250. A client that just reads the next line after each command would
    // see a perfect conversation and report success.
    QTest::newRow("each reply one command early") << Arrange([](CycleRig& rig) {
        silence(rig);
        rig.smtp->setGreeting({"220 fake.test ESMTP\r\n250 fake.test\r\n"});
        rig.smtp->script("EHLO", {{"250 2.0.0 OK\r\n"}});
        rig.smtp->script("RSET", {{"250 2.1.0 OK\r\n"}});
        rig.smtp->script("MAIL", {{"250 2.1.5 OK\r\n"}});
        rig.smtp->script("RCPT", {{"354 Go ahead\r\n"}});
        rig.smtp->script("DATA", {{"250 2.0.0 Queued\r\n"}});
    }) << nothing;
    // The 250 arrives together with the refusal, so it may already be in the client's buffer when
    // the next command is sent.
    QTest::newRow("extra line behind a refusal")
        << once("RCPT", {"550 5.1.1 No such user\r\n250 2.0.0 OK\r\n"}, Ok) << nothing;
    QTest::newRow("extra line after a refusal, while idle")
        << once("RCPT", {"550 5.1.1 No such user\r\n"}, Ok) << Arrange([](CycleRig& rig) {
               // The text is 14 bytes long, so the flood is exactly one copy of it. The wait lets
               // it arrive before the next run starts.
               rig.smtp->flood("250 2.0.0 OK\r\n", 14);
               QTest::qWait(50);
           });
}

void TstFaultDrills::outOfStep()
{
    QFETCH(Arrange, arrange);
    QFETCH(Arrange, between);
    CycleRig rig(Limit);
    rig.setPage(HealthyPage);
    arrange(rig);

    qint64 gap = 0;
    QVERIFY(runOnce(rig, gap));
    QCOMPARE(rig.window.captionSets, 0);
    QCOMPARE(rig.failures.size(), std::size_t(1));
    QVERIFY2(!isTimeout(rig.failures[0]), rig.failures[0].c_str());
    // A failure that quotes an "OK" would mean that a leftover reply was taken for the answer to a
    // later command.
    QVERIFY2(rig.failures[0].find("OK") == std::string::npos, rig.failures[0].c_str());
    const auto& sent = rig.smtp->commands();
    // Either the recipient was truly refused, or the run stopped before DATA; handing over the
    // message on the strength of early replies is ruled out.
    QVERIFY(rig.failures[0].find("No such user") != std::string::npos
            || std::find(sent.begin(), sent.end(), "DATA") == sent.end());

    between(rig);
    healScripts(rig);
    // The next run sends, or fails with a clear message and the one after sends;
    // never a stale "OK" nor a wait for a reply that was already spent.
    const std::size_t messages = rig.smtp->messages().size();
    QVERIFY(runOnce(rig, gap));
    // One more failure is allowed, for a client that notices the stale replies only now.
    // `messages` still holds then, because checkHealthyRun expects exactly one message more than
    // before this second run.
    if (rig.failures.size() > 1) {
        QVERIFY2(!isTimeout(rig.failures[1]), rig.failures[1].c_str());
        QVERIFY2(rig.failures[1].find("OK") == std::string::npos, rig.failures[1].c_str());
        checkHealthyRun(rig, messages);
    } else {
        QCOMPARE(rig.window.captionSets, 1);
        QCOMPARE(rig.smtp->messages().size(), messages + 1);
    }
}

// Once the server has offered STARTTLS, a connection to it without the offer
// is someone in between: no login goes over it.
void TstFaultDrills::startTlsDropped_data()
{
    QTest::addColumn<Arrange>("dropOffer");
    const std::string plainEhlo = "250-fake.test\r\n250 AUTH LOGIN\r\n";
    QTest::newRow("EHLO without STARTTLS") << Arrange([=](CycleRig& rig) {
        rig.smtp->script("EHLO", {{plainEhlo}});
    });
    // A HELO reply carries no list of extensions, so the offer is missing here as well, by another
    // road.
    QTest::newRow("EHLO refused, HELO accepted") << Arrange([](CycleRig& rig) {
        rig.smtp->script("EHLO", {{"500 5.5.1 What?\r\n"}});
    });
}

void TstFaultDrills::startTlsDropped()
{
    QFETCH(Arrange, dropOffer);
    CycleRig rig(Limit);
    rig.setPage(HealthyPage);
    rig.mail.SmtpServer = "localhost:" + std::to_string(rig.smtpPort);
    rig.IdSMTP1.tls = m_trustTestCa;
    rig.smtp->setTls(test::serverTlsConfig(m_tlsDir.filePath("server.pem"), m_tlsDir.filePath("server.key")));
    rig.smtp->script("EHLO", {{"250-fake.test\r\n250-STARTTLS\r\n250 AUTH LOGIN\r\n"}});

    qint64 gap = 0;
    QVERIFY(runOnce(rig, gap));
    // The first run has to succeed over TLS, for only then has the client seen the offer whose
    // absence is tested next.
    QCOMPARE(rig.failures, std::vector<std::string>{});
    QCOMPARE(rig.smtp->messages().size(), std::size_t(1));
    QVERIFY(!rig.smtp->commandsOverTls().empty());

    dropOffer(rig);
    const std::size_t before = rig.smtp->commands().size();
    QVERIFY(runOnce(rig, gap));
    // One connection for each run: the second run did connect, and did not try again without TLS
    // after giving up.
    QCOMPARE(rig.smtp->connectionCount(), 2);
    QCOMPARE(rig.failures.size(), std::size_t(1));
    QVERIFY2(QString::fromStdString(rig.failures[0]).contains("STARTTLS"), rig.failures[0].c_str());
    const std::vector<std::string> later(rig.smtp->commands().begin() + std::ptrdiff_t(before), rig.smtp->commands().end());
    for (const auto& line : later) {
        // rfind with position 0 matches only at the start of the line, so this asks whether the
        // line begins with the verb.
        QVERIFY2(line.rfind("AUTH", 0) != 0 && line.rfind("MAIL", 0) != 0, line.c_str());
        // AUTH LOGIN sends the password in Base64 on a line of its own, which the check for AUTH
        // above would not notice.
        QVERIFY2(line.find(QByteArray("secret").toBase64().toStdString()) == std::string::npos, "password sent");
    }
    QCOMPARE(rig.smtp->messages().size(), std::size_t(1));
    QCOMPARE(rig.window.captionSets, 1);
}

// Creates a QCoreApplication, which gives the event loop the drills need without requiring a
// display.
QTEST_GUILESS_MAIN(TstFaultDrills)
#include "tst_fault_drills.moc"
