// The window's clients from the network module: what a load that cannot go
// through says, and a whole run that starts before the load has finished.

#include "relay/quote_cycle.h"
#include "tests/http/fake_page_server.h"
#include "tests/smtp/fake_smtp_server.h"
#include "tests/support/fake_window.h"
#include "ui/network_module.h"

#include <QTemporaryDir>
#include <QtTest>
#include <qcoro/qcorotask.h>

#include <algorithm>
#include <exception>
#include <string>
#include <vector>

using namespace brevano;

namespace {

const std::string Module = BREVANO_NETWORK_MODULE;
const std::string Foreign = BREVANO_FOREIGN_MODULE;

// What parts() ended with: empty when it gave the parts.
std::string loadError(NetworkModule& module)
{
    std::string error = "(not settled)";
    bool done = false;
    auto wait = [&]() -> QCoro::Task<void> {
        try {
            const net::NetworkParts* parts = co_await module.parts();
            error = parts && parts->makePageSource && parts->makeMailSink ? "" : "(empty parts)";
        } catch (const std::exception& e) {
            error = e.what();
        }
        done = true;
    };
    auto task = wait();
    if (!QTest::qWaitFor([&] { return done; }, 10000))
        return "(timed out)";
    return error;
}

} // namespace

class TestNetworkModule : public QObject {
    Q_OBJECT
private slots:
    void loadOutcomes_data();
    void loadOutcomes();
    void runBeforeTheLoadWaitsForIt();
};

void TestNetworkModule::loadOutcomes_data()
{
    QTest::addColumn<QStringList>("candidates");
    QTest::addColumn<QString>("error"); // a part of it; empty: loaded
    QTest::newRow("installed place missing, own folder has it")
        << QStringList{"/nonexistent/brevano-network.so", QString::fromStdString(Module)} << QString();
    QTest::newRow("missing everywhere")
        << QStringList{"/nonexistent/a.so", "/nonexistent/b.so"}
        << "the network module is missing (looked for /nonexistent/a.so, /nonexistent/b.so)";
    QTest::newRow("not a shared object") << QStringList{"TEXT"} << "cannot load ";
    QTest::newRow("another build's module")
        << QStringList{QString::fromStdString(Foreign)} << " is not this build's network module";
}

void TestNetworkModule::loadOutcomes()
{
    QFETCH(QStringList, candidates);
    QFETCH(QString, error);
    QTemporaryDir dir;
    std::vector<std::string> paths;
    for (const QString& candidate : candidates) {
        if (candidate != "TEXT") {
            paths.push_back(candidate.toStdString());
            continue;
        }
        QFile text(dir.filePath("brevano-network.so"));
        QVERIFY(text.open(QIODevice::WriteOnly));
        text.write("not an ELF file\n");
        paths.push_back(text.fileName().toStdString());
    }
    NetworkModule module(paths);
    const QString got = QString::fromStdString(loadError(module));
    if (error.isEmpty())
        QCOMPARE(got, QString());
    else
        QVERIFY2(got.contains(error), qPrintable(got));
    // Settled once: asking again gives the same answer without a second load.
    QCOMPARE(QString::fromStdString(loadError(module)), got);
}

void TestNetworkModule::runBeforeTheLoadWaitsForIt()
{
    // The window's wiring: stand-ins whose module has not begun to load when
    // the run starts, an account set before the mail client exists.
    test::FakePageServer page;
    test::FakeSmtpServer smtp;
    QVERIFY(smtp.start());
    smtp.script("EHLO", {test::FakeReply{"250-fake.test\r\n250 AUTH LOGIN\r\n"}});
    page.setAnswer("/q", test::FakePageServer::page("opened portfolio: 2345,67"));
    test::FakeWindow window;
    window.captions[ValueLabel::Label6] = "600";
    window.captions[ValueLabel::Label4] = "123";
    window.captions[ValueLabel::Label5] = "456789";
    const MailSettings mail{"me@example.org", "127.0.0.1:" + std::to_string(smtp.port()), "user", "secret"};
    NetworkModule module({Module});
    auto pageSource = lazyPageSource(module);
    auto mailSink = lazyMailSink(module);
    net::MailMessage message;
    std::vector<std::string> failures;
    int ended = 0;
    QuoteCycle cycle(
        window, mail, *pageSource, *mailSink, message,
        [&](std::exception_ptr e) {
            try {
                std::rethrow_exception(e);
            } catch (const std::exception& x) {
                failures.push_back(x.what());
            }
        },
        QuoteEndpoints{page.url("/q").toStdString(), "sms.test"});
    cycle.onRunEnded = [&] { ++ended; };
    QVERIFY(!module.loadedParts());

    cycle.start();
    QTRY_COMPARE_WITH_TIMEOUT(ended, 1, 10000);
    QVERIFY(module.loadedParts());
    QCOMPARE(failures, std::vector<std::string>());
    QCOMPARE(window.richEdit, std::string("_2345,67"));
    QCOMPARE(smtp.messages().size(), std::size_t(1));
    QCOMPARE(smtp.messages()[0].recipients, (std::vector<std::string>{"TO:<600123456789@sms.test>"}));
    const auto& commands = smtp.commands();
    QVERIFY2(std::find(commands.begin(), commands.end(), "AUTH LOGIN") != commands.end(),
             "the account set before the load was not used");
}

QTEST_MAIN(TestNetworkModule)
#include "tst_network_module.moc"
