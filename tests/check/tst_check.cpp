// brevano-check, step by step, against loopback servers: the exit code and the
// lines a user reads. The checker runs in-process with the servers' addresses
// and the test CA handed in where the installed command uses its built-in ones.

#include "check/checker.h"
#include "instance/folder_lock.h"
#include "instance/holder_server.h"
#include "tests/http/fake_page_server.h"
#include "tests/smtp/fake_smtp_server.h"
#include "tests/support/own_netns.h"
#include "tests/support/test_ca.h"

#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>
#include <qcoro/qcorotask.h>

#include <fstream>
#include <future>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

using namespace brevano;
using brevano::test::FakePageServer;
using brevano::test::FakeSmtpServer;

namespace {

const QByteArray PagePath = "/notowania/ind_warset.shtml";
// Eleven characters, the length that the expected lines name. steps() also checks that the text
// itself is never printed.
const std::string Password = "s3cret-Pa55";

// How data.dat is written for a run of steps(); everything but Sloppy and Missing gets mode 0600
// and the user name "me".
enum class File {
    CrLf,
    Sloppy, // CR LF, but readable by all and a blank behind the user name
    LfOnly,
    LfTail, // CR LF up to line 15, LF behind: line 16 runs on to the end, password included
    Missing,
};
// What goes wrong at the mail server. Untrusted and WrongName pick another certificate, so the
// session fails at the handshake; RefusesLogin and SilentAtLogin change the reply to the password,
// so the session gets as far as the login.
enum class Smtp { Good, RefusesLogin, SilentAtLogin, Untrusted, WrongName };

std::string settingsText(const std::string& smtpServer, const char* lineEnd, const char* user = "me")
{
    const char* lines[] = {"Brevano settings", "", "Phone number:", "600123456789", "", "Interval:", "900000", "",
                           "Sender:", "me@example.test", "", "SMTP server:", smtpServer.c_str(), "", "User:",
                           user, "", "Password:", Password.c_str()};
    std::string text;
    for (const char* line : lines)
        text += std::string(line) + lineEnd;
    return text;
}

std::string settingsWithLfTail(const std::string& smtpServer)
{
    std::string text = settingsText(smtpServer, "\r\n");
    const std::size_t line16 = text.find("\r\nme\r\n") + 2;
    std::string tail = text.substr(line16);
    // Each round removes one CR LF and the LF put in cannot form a new one, so the loop ends.
    for (std::size_t at; (at = tail.find("\r\n")) != std::string::npos;)
        tail.replace(at, 2, "\n");
    return text.substr(0, line16) + tail;
}

// What a checker built to fetch from `pages` knows; `placeholder`: one whose
// values are still the build's placeholders.
check::BuildValues buildFor(const FakePageServer& pages, bool placeholder = false)
{
    check::BuildValues build;
    build.quotesHost = "127.0.0.1:" + std::to_string(pages.port());
    build.endpoints = {pages.url(QString::fromLatin1(PagePath)).toStdString(), "sms.test"};
    // A build counts as unfinished when its value equals the placeholder. With `placeholder` set
    // the two are made equal, otherwise they differ, so the addresses the test really uses stay
    // the same in both cases.
    build.quotesHostPlaceholder = placeholder ? build.quotesHost : "localhost:8080";
    build.gatewayPlaceholder = placeholder ? "sms.test" : "sms.example.invalid";
    return build;
}

} // namespace

// These let the data tables carry the types as columns. They stand outside the unnamed namespace
// because the macro specialises a Qt template and has to be used at global scope.
Q_DECLARE_METATYPE(File)
Q_DECLARE_METATYPE(brevano::test::FakeReply)
Q_DECLARE_METATYPE(Smtp)

class TestCheck : public QObject {
    Q_OBJECT
private slots:
    // Qt Test calls initTestCase() before the other slots. A slot with a twin named _data runs
    // once for each row that the twin adds.
    void initTestCase();
    void steps_data();
    void steps();
    void runningHere_data();
    void runningHere();
    void pageWithoutMarker();
    void noLoginOverPlainRemote();
    void tlsHints_data();
    void tlsHints();
    void sendKeepsTheDowngradeRule();
    void sendFailsAfterTheMessage_data();
    void sendFailsAfterTheMessage();

private:
    // Runs the checker with --send against `mail` (its TLS from the test CA):
    // what it printed, and its exit code.
    std::pair<int, QString> sendThrough(FakeSmtpServer& mail, std::chrono::milliseconds finalReply);
    // Both folders live as long as the test object, since the slots read certificates and sockets
    // from them, and are removed with it.
    QTemporaryDir m_tlsDir;
    QTemporaryDir m_runtime;
    QString tlsFile(const char* name) const { return m_tlsDir.filePath(QString::fromLatin1(name)); }
    // The system's trust and the test CA that signed the fake servers' certificates.
    QSslConfiguration trustingTestCa() const
    {
        // This is a copy, so adding the test CA leaves the default configuration of the process as
        // it was.
        QSslConfiguration trust = QSslConfiguration::defaultConfiguration();
        trust.addCaCertificates(tlsFile("ca.pem"));
        return trust;
    }
};

// Makes what the slots share: certificates for the fake servers and a runtime folder of the test's
// own, so that its sockets do not mix with those of a Brevano the user runs. When a check fails
// here, Qt Test does not go on to the other slots.
void TestCheck::initTestCase()
{
    QVERIFY(m_tlsDir.isValid());
    QVERIFY(brevano::test::makeTestCa(m_tlsDir.path()));
    // The sockets of a Brevano that runs in a folder live here.
    QVERIFY(m_runtime.isValid());
    // A runtime directory is meant to be open to its owner alone, so the mode is set outright.
    QVERIFY(QFile::setPermissions(m_runtime.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    // This has to be in place before runningHere() asks runtimeDir() where the sockets belong.
    qputenv("XDG_RUNTIME_DIR", m_runtime.path().toLocal8Bit());
}

// One row for each kind of holder: none, the two programs that answer with their name, and one
// that has the lock but no socket. `expected` is compared with the start of the answer, so a row
// may stop before wording it does not care about.
void TestCheck::runningHere_data()
{
    QTest::addColumn<QString>("holder"); // who holds the folder: "", or the program that answers; "-" answers nothing
    QTest::addColumn<QString>("expected");
    // The test holds the folder itself, so the pid in the answer is its own.
    const QString pid = QString::number(::getpid());
    QTest::newRow("nobody") << QString() << QStringLiteral("nothing: neither brevano nor brevano-relay runs in this folder");
    QTest::newRow("the window") << QStringLiteral("brevano")
                                << QStringLiteral("brevano (the window, pid %1), which sends every quote").arg(pid);
    QTest::newRow("the relay") << QStringLiteral("brevano-relay")
                               << QStringLiteral("brevano-relay (pid %1), which sends every quote").arg(pid);
    QTest::newRow("a holder that does not answer") << QStringLiteral("-")
                                                   << QStringLiteral("a Brevano that does not answer, which sends");
}

// Plays the holder in this thread and asks from another one. The holder first takes the folder's
// lock, then listens on a socket whose path is made from the lock's id, so the order of the two
// cannot be swapped.
void TestCheck::runningHere()
{
    using namespace brevano::instance;
    QFETCH(QString, holder);
    QFETCH(QString, expected);
    QTemporaryDir folder;
    const std::string path = QFile::encodeName(folder.path()).toStdString();
    const std::string runtime = runtimeDir().path;
    QVERIFY(!runtime.empty());
    // Stays empty in the "nobody" row, where the folder must be free when the question comes.
    std::optional<FolderLock> lock;
    HolderServer server(holder.toStdString(), {});
    if (!holder.isEmpty()) {
        lock.emplace(FolderLock::tryTake(path));
        QCOMPARE(lock->state(), FolderLock::State::Taken);
        // The "-" holder keeps the lock without listening, so the question finds the folder taken
        // and gets no answer.
        if (holder != QLatin1String("-"))
            QVERIFY(server.listen(socketPath(runtime, lock->id())));
    }
    // It asks over the socket and waits for the answer, which this thread's loop gives.
    auto line = std::async(std::launch::async, [&] { return check::runningIn(path); });
    // This polls without blocking, and the macro runs the event loop between polls. Calling get()
    // straight away would stop the loop that has to answer, and the question would wait for a
    // reply that cannot come.
    QTRY_VERIFY_WITH_TIMEOUT(line.wait_for(std::chrono::seconds(0)) == std::future_status::ready, 10000);
    const QString text = QString::fromStdString(line.get());
    QVERIFY2(text.startsWith(expected), qPrintable(text));
    // Asking takes nothing: the holder keeps the folder, and a free one stays free.
    QCOMPARE(FolderLock::tryTake(path).state(), holder.isEmpty() ? FolderLock::State::Taken : FolderLock::State::Held);
}

// Each row is one run of the checker: the first four columns set the scene, the last three say
// what must come out. The texts are fragments, cut short where a port or a path follows that
// differs from run to run.
void TestCheck::steps_data()
{
    QTest::addColumn<File>("file");
    QTest::addColumn<Smtp>("smtp");
    QTest::addColumn<bool>("placeholder");
    QTest::addColumn<bool>("send");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QStringList>("expected");   // lines that must be there, in this order
    QTest::addColumn<QStringList>("unexpected"); // texts that must not be there

    // The full report of a run without faults, in the order it is printed. The twelve digits of
    // the phone number appear as three parts of 3, 3 and 6, and 900000 ms divided by 60000 gives
    // the 15 minutes. The password shows up as a length.
    const QStringList good = {
        "[1/4] Reading the settings file",
        "phone number    '600' '123' '456789' (line 4)",
        "interval        '900000 ms (15 min)', the timer runs every 900000 ms",
        "SMTP server     '127.0.0.1:",
        "SMTP password   11 characters (not shown)",
        "[2/4] Checking the values built into the program",
        "recipient       600123456789@sms.test",
        "[3/4] Downloading the quotes page http://127.0.0.1:",
        "answer          301, redirected to /moved",
        "answer          200",
        "quote           '_2_345,67_pkt._(+0,42%)'",
        "[4/4] Talking to the SMTP server 127.0.0.1, port ",
        "greeting        220 fake.test ESMTP",
        "extensions      AUTH LOGIN PLAIN; STARTTLS; 8BITMIME",
        "TLS             yes: subject localhost, issuer Brevano Test CA",
        "AUTH LOGIN      accepted for 'me'",
        "ok, session ended without sending",
        "All 4 steps passed.",
    };
    QTest::newRow("good settings") << File::CrLf << Smtp::Good << false << false << 0 << good
                                   << QStringList{"hint:", "FAILED"};
    // Both slips cost a hint but no step, so the exit code stays 0. The closing quote behind 'me '
    // is what makes the blank visible.
    QTest::newRow("readable by all, blank behind a value")
        << File::Sloppy << Smtp::Good << false << false << 0
        << QStringList{"SMTP user name  'me '",
                       "hint: the SMTP user name (line 16) begins or ends with a blank or tab",
                       "hint: other users of this machine can read data.dat, which holds your SMTP password: "
                       "chmod 600 data.dat",
                       "All 4 steps passed."}
        << QStringList{"FAILED"};
    QTest::newRow("LF-only file")
        << File::LfOnly << Smtp::Good << false << false << 1
        << QStringList{"phone number    '' '' '' (line 4)", "hint: the file's lines end in a lone LF",
                       "FAILED: the program cannot load its settings; it says: \"'' is not a valid integer value\"",
                       "[4/4] Talking to the SMTP server", "FAILED: not checked: the settings did not load",
                       "2 of 4 steps failed:"}
        << QStringList{"greeting"};
    // The user name now runs on to the end of the file and swallows the password, so the password
    // is empty. The fake server accepts the login all the same, and the run passes with a hint.
    // The name must be printed shortened, or the report would give the password away.
    QTest::newRow("lone LF from line 16 on")
        << File::LfTail << Smtp::Good << false << false << 0
        << QStringList{"SMTP user name  'me\\n...' (", "SMTP password   empty",
                       "hint: 4 line(s) end in a lone LF", "AUTH LOGIN      accepted for 'me\\n...' ("}
        << QStringList{"FAILED"};
    // 'aaa' is the design caption of Label6, which the window keeps when the load stops early.
    QTest::newRow("missing file")
        << File::Missing << Smtp::Good << false << false << 1
        << QStringList{"phone number    not read (the window shows 'aaa')", "hint: there is no data.dat in ",
                       "FAILED: the program cannot load its settings; it says: \"File not found\"",
                       "2 of 4 steps failed:"}
        << QStringList{"greeting"};
    // The server's own words belong in the report, the password does not. The last fragment is the
    // entry in the closing list of failed steps.
    QTest::newRow("refused AUTH")
        << File::CrLf << Smtp::RefusesLogin << false << false << 1
        << QStringList{"TLS             yes", "AUTH LOGIN      refused",
                       "FAILED: the server refused the login of 'me' (password of 11 characters): 5.7.8 Bad "
                       "credentials",
                       "1 of 4 steps failed:", "  - Talking to the SMTP server"}
        << QStringList{"All 4 steps passed"};
    // The "2 seconds" come from the reply limit that steps() sets for this case. An answer that
    // never came must not be reported as a refusal, hence "refused" among the unexpected texts.
    QTest::newRow("silent at the password")
        << File::CrLf << Smtp::SilentAtLogin << false << false << 1
        << QStringList{"AUTH LOGIN      no answer",
                       "FAILED: the server did not answer the login of 'me' (password of 11 characters): The SMTP "
                       "server did not answer within 2 seconds",
                       "1 of 4 steps failed:", "  - Talking to the SMTP server"}
        << QStringList{"refused", "All 4 steps passed"};
    // The handshake fails before any login, so AUTH LOGIN must not appear. The hints for a wrong
    // name and for an empty certificate store belong to other causes and must stay out.
    QTest::newRow("untrusted certificate")
        << File::CrLf << Smtp::Untrusted << false << false << 1
        << QStringList{"FAILED: cannot open a session with the SMTP server: The TLS handshake with the SMTP "
                       "server failed: the server's certificate leads to no certificate authority this system trusts",
                       "hint: the server's certificate comes from a certificate authority this system does not "
                       "know"}
        << QStringList{"AUTH LOGIN", "line 13 of data.dat must name", "ca-certificates:"};
    QTest::newRow("certificate for another name")
        << File::CrLf << Smtp::WrongName << false << false << 1
        << QStringList{"FAILED: cannot open a session with the SMTP server: The TLS handshake with the SMTP "
                       "server failed: the server's certificate is made out for wrong.invalid, not for 127.0.0.1.",
                       "hint: line 13 of data.dat must name the server as its certificate does"}
        << QStringList{"AUTH LOGIN", "certificate authority"};
    // Both built-in values are placeholders, yet this counts as one failed step. The download and
    // the login are still tried and still succeed, so the user sees in one run what else works.
    QTest::newRow("placeholder build")
        << File::CrLf << Smtp::Good << true << false << 1
        << QStringList{"[2/4] Checking the values built into the program",
                       "the quotes host '127.0.0.1:", "' is a placeholder, so the program downloads no quote",
                       "FAILED: the gateway domain 'sms.test' is a placeholder, so no text message can reach a "
                       "phone",
                       "quote           '_2_345,67_pkt._(+0,42%)'", "AUTH LOGIN      accepted",
                       "1 of 4 steps failed:", "  - Checking the values built into the program"}
        << QStringList{};
    // Sending adds a fifth step, which changes the count in every heading. The fourth step still
    // ends its own session without sending.
    QTest::newRow("--send")
        << File::CrLf << Smtp::Good << false << true << 0
        << QStringList{"[4/5] Talking to the SMTP server", "ok, session ended without sending",
                       "[5/5] Sending one message '_2_345,67_pkt._(+0,42%)' to 600123456789@sms.test",
                       "sent; the server answered: 250 2.0.0 Queued", "All 5 steps passed."}
        << QStringList{"FAILED"};
    // The fifth step is announced but not carried out once an earlier one has failed, so a broken
    // set-up sends nothing.
    QTest::newRow("--send after a failed step")
        << File::CrLf << Smtp::RefusesLogin << false << true << 1
        << QStringList{"[5/5] Sending one message", "FAILED: not sent, since an earlier step failed"}
        << QStringList{"sent;"};
}

// Builds the scene a row describes, runs the checker once, and compares the exit code, the printed
// text and what the mail server saw. The servers must be up before the settings are written,
// because data.dat and the build values contain their ports.
void TestCheck::steps()
{
    QFETCH(File, file);
    QFETCH(Smtp, smtp);
    QFETCH(bool, placeholder);
    QFETCH(bool, send);
    QFETCH(int, exitCode);
    QFETCH(QStringList, expected);
    QFETCH(QStringList, unexpected);

    FakePageServer pages;
    pages.setAnswer(PagePath, FakePageServer::redirect(301, "/moved"));
    // The tag behind the marker must be gone before the quote is cut out, or "</b>" would stand in
    // it. What follows the marker's colon is "2 345,67 pkt. (+0,42%)", which the report shows with
    // underscores for blanks.
    pages.setAnswer("/moved", FakePageServer::page("<p>WIG20 <b>opened portfolio</b>: 2 345,67 pkt. (+0,42%)</p>"));

    FakeSmtpServer mail;
    QVERIFY(mail.start());
    auto reply = [](const char* text) {
        brevano::test::FakeReply r;
        r.text = text;
        return r;
    };
    mail.script("EHLO", {reply("250-fake.test\r\n250-AUTH LOGIN PLAIN\r\n250-STARTTLS\r\n250 8BITMIME\r\n")});
    // The name picks a certificate and its key from the folder that initTestCase() filled.
    const char* cert = smtp == Smtp::Untrusted ? "untrusted" : smtp == Smtp::WrongName ? "wrongname" : "server";
    mail.setTls(brevano::test::serverTlsConfig(m_tlsDir.filePath(QString::fromLatin1(cert) + ".pem"),
                                               m_tlsDir.filePath(QString::fromLatin1(cert) + ".key")));
    if (smtp == Smtp::RefusesLogin)
        mail.script("AUTH:PASS", {reply("535 5.7.8 Bad credentials\r\n")});
    if (smtp == Smtp::SilentAtLogin) {
        // The reply itself would accept the login. It comes after 10 s and the limit below is 2 s,
        // so the delay alone makes this case fail.
        brevano::test::FakeReply late = reply("235 2.7.0 Accepted\r\n");
        late.delay = std::chrono::seconds(10);
        mail.script("AUTH:PASS", {late});
    }

    QTemporaryDir folder;
    QVERIFY(folder.isValid());
    const std::string path = folder.filePath(QStringLiteral("data.dat")).toStdString();
    if (file != File::Missing) {
        const std::string server = "127.0.0.1:" + std::to_string(mail.port());
        // The stream is a temporary and closes at the end of the statement, so the file is
        // complete before its mode is set and the checker reads it.
        std::ofstream(path, std::ios::binary)
            << (file == File::LfTail ? settingsWithLfTail(server)
                                     : settingsText(server, file == File::LfOnly ? "\n" : "\r\n",
                                                    file == File::Sloppy ? "me " : "me"));
        // The mode is set outright, since the umask would otherwise decide who can read the file.
        // 0644 brings up the hint of the Sloppy row, 0600 keeps it out of the others.
        QCOMPARE(::chmod(path.c_str(), file == File::Sloppy ? 0644 : 0600), 0);
    }

    const check::BuildValues build = buildFor(pages, placeholder);
    check::CheckOptions options;
    options.settingsPath = path;
    options.send = send;
    options.smtpTls = trustingTestCa();
    if (smtp == Smtp::SilentAtLogin) // the real limit, 300 s, is too long to wait for here
        options.smtpTimeouts.reply = std::chrono::seconds(2);

    std::ostringstream out;
    // waitFor() blocks here but keeps an event loop turning until the checker has its exit code.
    const int code = QCoro::waitFor(check::runCheck(build, options, out));
    const QString text = QString::fromStdString(out.str());
    // Set up before the first comparison: a failing check returns from the function at once, and
    // the guard then still prints the whole report.
    const auto showOnFailure = qScopeGuard([&] {
        if (QTest::currentTestFailed())
            qWarning().noquote() << "brevano-check printed:\n" << text;
    });

    QCOMPARE(code, exitCode);
    qsizetype from = 0;
    for (const QString& line : expected) {
        // The search goes on behind the previous hit, which checks the order too. A row that
        // expects "FAILED" twice therefore needs two such lines in the report.
        const qsizetype at = text.indexOf(line, from);
        QVERIFY2(at >= 0, qPrintable(QStringLiteral("missing, or out of order: ") + line));
        from = at + line.size();
    }
    for (const QString& line : unexpected)
        QVERIFY2(!text.contains(line), qPrintable(QStringLiteral("should not be there: ") + line));
    // Holds for each row, also for the one whose user name has swallowed the password.
    QVERIFY(!text.contains(QString::fromStdString(Password)));

    // Nothing is sent without --send; with it, exactly one message to one recipient.
    const bool delivered = send && exitCode == 0;
    QCOMPARE(mail.messages().size(), std::size_t(delivered ? 1 : 0));
    if (delivered) {
        // One entry in the list proves that the gateway address was the sole recipient.
        QCOMPARE(mail.messages()[0].recipients, std::vector<std::string>{"TO:<600123456789@sms.test>"});
        QVERIFY(mail.messages()[0].raw.find("_2_345,67_pkt._(+0,42%)") != std::string::npos);
    }
    // Every session the checker opened ends with QUIT, bar one whose TLS handshake
    // failed and one the server fell silent in, which is dropped.
    const auto quits = std::count(mail.commands().begin(), mail.commands().end(), std::string("QUIT"));
    const bool dropped = smtp == Smtp::Untrusted || smtp == Smtp::WrongName || smtp == Smtp::SilentAtLogin;
    // Runs that never connect compare 0 with 0. A run that sends opens a second connection, and
    // that one must end with QUIT as well.
    QCOMPARE(quits, std::ptrdiff_t(dropped ? 0 : mail.connectionCount()));
}

// The checker says when the marker is missing, and shows what a run takes instead.
void TestCheck::pageWithoutMarker()
{
    FakePageServer pages;
    // Without its tags the text has 17 characters in front of the H, so H is character 18.
    // Characters 18 to 40 are 23: the 19 letters H to Z and then 0123, which the expected quote
    // shows behind an underscore.
    pages.setAnswer(PagePath, FakePageServer::page("<p>0123456789abcdefg</p>HIJKLMNOPQRSTUVWXYZ0123456789"));
    QTemporaryDir folder;
    check::BuildValues build;
    build.endpoints = {pages.url(QString::fromLatin1(PagePath)).toStdString(), "sms.test"};
    check::CheckOptions options;
    options.settingsPath = folder.filePath(QStringLiteral("data.dat")).toStdString(); // none: no SMTP step

    std::ostringstream out;
    // The exit code is left aside: there is no settings file, so the run cannot succeed, and the
    // test is about the download step.
    QCoro::waitFor(check::runCheck(build, options, out));
    const QString text = QString::fromStdString(out.str());
    QVERIFY2(text.contains("the page text does not hold the marker \"opened portfolio\"; the program then takes "
                           "characters 18 to 40 of the page text"),
             qPrintable(text));
    QVERIFY2(text.contains("quote           '_HIJKLMNOPQRSTUVWXYZ0123'"), qPrintable(text));
}

// Over a plain connection to a server that is not on this machine the SMTP
// step stops before the login, as a run does, in the run's own words. The
// server needs an address that is not loopback: the test runs again in a
// network namespace of its own, with 192.0.2.25 on the namespace's lo.
void TestCheck::noLoginOverPlainRemote()
{
    BREVANO_RUN_IN_OWN_NETNS();
    FakePageServer pages;
    pages.setAnswer(PagePath, FakePageServer::page("<p>opened portfolio: 2 345,67</p>"));
    FakeSmtpServer mail;
    QVERIFY(mail.listen(QHostAddress(brevano::test::RemoteTestAddress), 0));
    brevano::test::FakeReply ehlo;
    // No STARTTLS is offered, so the connection stays plain, while AUTH is offered, so a login
    // would be possible.
    ehlo.text = "250-fake.test\r\n250-AUTH LOGIN PLAIN\r\n250 8BITMIME\r\n";
    mail.script("EHLO", {ehlo});
    QTemporaryDir folder;
    const std::string path = folder.filePath(QStringLiteral("data.dat")).toStdString();
    std::ofstream(path, std::ios::binary) << settingsText(std::string(brevano::test::RemoteTestAddress) + ":" + std::to_string(mail.port()), "\r\n");
    QCOMPARE(::chmod(path.c_str(), 0600), 0);
    const check::BuildValues build = buildFor(pages);
    check::CheckOptions options;
    options.settingsPath = path;
    // Asking for a message as well shows that the refused login also stops the fifth step.
    options.send = true;

    std::ostringstream out;
    QCOMPARE(QCoro::waitFor(check::runCheck(build, options, out)), 1);
    const QString text = QString::fromStdString(out.str());
    for (const char* line : {"TLS             no, the connection is plain text",
                             "AUTH LOGIN      offered, but not tried: the connection is plain text",
                             "FAILED: The SMTP server offers no encryption, so the password was not sent. Use your "
                             "provider's submission port with STARTTLS (server:587) or with TLS (server:465) on "
                             "line 13 of data.dat.",
                             "FAILED: not sent, since an earlier step failed"})
        QVERIFY2(text.contains(QString::fromUtf8(line)), qPrintable(text));
    // rfind() with position 0 matches at the start alone, so this looks for commands that begin
    // with AUTH or MAIL. It asks the server rather than the report: neither a login nor a message
    // may even have been begun.
    for (const std::string& command : mail.commands())
        QVERIFY2(command.rfind("AUTH", 0) != 0 && command.rfind("MAIL", 0) != 0, command.c_str());
    QVERIFY(mail.messages().empty());
}

// Each row names the causes of a failed handshake and the hints they must lead to. The texts are
// beginnings, so the wording behind them is free to change.
void TestCheck::tlsHints_data()
{
    QTest::addColumn<bool>("emptyStore");
    QTest::addColumn<bool>("unknownAuthority");
    QTest::addColumn<bool>("nameMismatch");
    QTest::addColumn<bool>("packageInstalled");
    QTest::addColumn<QStringList>("hints"); // the start of each, in order
    const QString rebuild = "the package ca-certificates is installed, but its store is empty: rebuild it as root "
                            "with update-ca-certificates.";
    const QString install = "install the trusted certificate authorities as root: apt-get install ca-certificates.";
    const QString authority = "the server's certificate comes from a certificate authority this system does not know";
    const QString name = "line 13 of data.dat must name the server as its certificate does";
    // An empty store has two remedies, and the installed package decides between them: rebuild the
    // store when it is there, install it when it is not.
    QTest::newRow("empty store, package installed") << true << false << false << true << QStringList{rebuild};
    QTest::newRow("empty store, no package") << true << false << false << false << QStringList{install};
    QTest::newRow("unknown authority") << false << true << false << true << QStringList{authority};
    QTest::newRow("name mismatch") << false << false << true << true << QStringList{name};
    // Two causes at once give two hints, the authority first.
    QTest::newRow("both, a self-signed certificate for another name")
        << false << true << true << false << QStringList{authority, name};
    // A cause that no hint covers must give an empty list rather than a misleading one.
    QTest::newRow("none of them (expired...)") << false << false << false << true << QStringList{};
}

// Calls the function that picks the hints directly, with no server or handshake, so the state of
// this machine's certificate store plays no part.
void TestCheck::tlsHints()
{
    QFETCH(bool, emptyStore);
    QFETCH(bool, unknownAuthority);
    QFETCH(bool, nameMismatch);
    QFETCH(bool, packageInstalled);
    QFETCH(QStringList, hints);
    const auto given = check::tlsHints({emptyStore, unknownAuthority, nameMismatch}, packageInstalled);
    // The sizes are compared first because a mismatch leaves the function here, which keeps the
    // index below within `given`.
    QCOMPARE(qsizetype(given.size()), hints.size());
    for (qsizetype i = 0; i < hints.size(); ++i)
        QVERIFY2(QString::fromStdString(given[std::size_t(i)]).startsWith(hints[i]), given[std::size_t(i)].c_str());
}

// The caller starts and scripts `mail` beforehand, since the port goes into the settings file.
// QVERIFY cannot be used in here: it leaves with a bare return, and this method has a value to
// give back. The callers check the result instead.
std::pair<int, QString> TestCheck::sendThrough(FakeSmtpServer& mail, std::chrono::milliseconds finalReply)
{
    FakePageServer pages;
    pages.setAnswer(PagePath, FakePageServer::page("<p>opened portfolio: 2 345,67</p>"));
    mail.setTls(brevano::test::serverTlsConfig(tlsFile("server.pem"), tlsFile("server.key")));
    QTemporaryDir folder;
    const std::string path = folder.filePath(QStringLiteral("data.dat")).toStdString();
    std::ofstream(path, std::ios::binary) << settingsText("127.0.0.1:" + std::to_string(mail.port()), "\r\n");
    ::chmod(path.c_str(), 0600);
    const check::BuildValues build = buildFor(pages);
    check::CheckOptions options;
    options.settingsPath = path;
    options.send = true;
    options.smtpTls = trustingTestCa();
    // Limits the wait for the answer to the finished message; the other time limits keep their
    // defaults.
    options.smtpTimeouts.finalReply = finalReply;
    std::ostringstream out;
    const int code = QCoro::waitFor(check::runCheck(build, options, out));
    return {code, QString::fromStdString(out.str())};
}

// A server that offered STARTTLS on the first connection and not on the
// second gets no login in plain text, loopback or not: the window and the
// relay refuse it too.
void TestCheck::sendKeepsTheDowngradeRule()
{
    // The server lives in the test and not in the helper, so its record of commands can still be
    // read after the run.
    FakeSmtpServer mail;
    QVERIFY(mail.start());
    auto reply = [](const char* text) {
        brevano::test::FakeReply r;
        r.text = text;
        return r;
    };
    // The replies are used in turn. The login check spends two of them, since the client greets
    // again once TLS is up, and the connection that sends gets the third.
    mail.script("EHLO", {reply("250-fake.test\r\n250-AUTH LOGIN\r\n250 STARTTLS\r\n"),
                         reply("250-fake.test\r\n250 AUTH LOGIN\r\n"), // over TLS
                         reply("250-fake.test\r\n250 AUTH LOGIN\r\n")}); // the second connection, plain
    const auto [code, text] = sendThrough(mail, std::chrono::seconds(5));
    QCOMPARE(code, 1);
    // The fourth step succeeded, so the failure below belongs to the sending step.
    QVERIFY2(text.contains("AUTH LOGIN      accepted for 'me'"), qPrintable(text));
    QVERIFY2(text.contains("FAILED: the message was not sent: The SMTP server 127.0.0.1:"
                           + QString::number(mail.port()) + " offered STARTTLS before and does not now"),
             qPrintable(text));
    // The message goes over a connection of its own, which is what lets the offer change between
    // the two.
    QCOMPARE(mail.connectionCount(), 2);
    const auto logins = [](const std::vector<std::string>& commands) {
        return std::count(commands.begin(), commands.end(), std::string("AUTH LOGIN"));
    };
    // One login in all and one over TLS are the same login, so none went out in plain text.
    QCOMPARE(logins(mail.commands()), std::ptrdiff_t(1));
    QCOMPARE(logins(mail.commandsOverTls()), std::ptrdiff_t(1));
    QVERIFY(mail.messages().empty());
}

// Ends the sending at a chosen command and gives the words the report must use. What matters is
// whether the message was already complete when the connection failed.
void TestCheck::sendFailsAfterTheMessage_data()
{
    using brevano::test::FakeReply;
    QTest::addColumn<QString>("verb");
    QTest::addColumn<FakeReply>("end");
    QTest::addColumn<QString>("failure");
    // Behind the final dot the server may have taken the message before it went quiet. The report
    // has to say so, because a user who simply tries again might send it twice.
    const QString mayHave = "FAILED: the whole message was written, but the server's answer never came, so it may "
                            "have been received all the same: ";
    QTest::newRow("closed behind the final dot")
        << "." << FakeReply{"", {}, FakeReply::Then::Close} << mayHave + "Connection Closed Gracefully.";
    // 104 is ECONNRESET on Linux.
    QTest::newRow("reset behind the final dot")
        << "." << FakeReply{"", {}, FakeReply::Then::Reset}
        << mayHave + "Socket Error # 104; Connection reset by peer.";
    // The good answer is held back for 10 s, and the test below allows 1 s for it.
    QTest::newRow("silent behind the final dot")
        << "." << FakeReply{"250 2.0.0 Queued\r\n", std::chrono::seconds(10)}
        << mayHave + "The SMTP server did not answer within 1 second; the connection was closed.";
    // At DATA no line of the message has been written yet, so the report can say plainly that it
    // was not sent.
    QTest::newRow("closed at DATA: nothing of the message went out")
        << "DATA" << FakeReply{"", {}, FakeReply::Then::Close}
        << "FAILED: the message was not sent: Connection Closed Gracefully.";
}

// The scripted failure hits the sending step alone, since the session of the fourth step sends no
// DATA and no message. That step passes, and the fifth is reached.
void TestCheck::sendFailsAfterTheMessage()
{
    QFETCH(QString, verb);
    QFETCH(brevano::test::FakeReply, end);
    QFETCH(QString, failure);
    FakeSmtpServer mail;
    QVERIFY(mail.start());
    mail.script(verb.toStdString(), {end});
    // This limit must stay below the 10 s delay of the silent row, and it is the "1 second" in
    // that row's text.
    const auto [code, text] = sendThrough(mail, std::chrono::seconds(1));
    QCOMPARE(code, 1);
    // Shows that the run got as far as sending, so the failure checked next cannot stem from an
    // earlier step.
    QVERIFY2(text.contains("[5/5] Sending one message"), qPrintable(text));
    QVERIFY2(text.contains(failure), qPrintable(text));
}

// Starts the tests with a QCoreApplication, which has an event loop but needs no display. The moc
// file is included below because the Q_OBJECT class is defined in this source and not in a header.
QTEST_GUILESS_MAIN(TestCheck)
#include "tst_check.moc"
