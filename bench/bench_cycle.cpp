// One whole run against loopback servers (a ~200 KB page, an SMTP server that
// answers at once), median of many, beside the same steps in Python measured
// in the same process run. Also the longest gap between two event-loop turns.
//
// Usage: bench_cycle [RUNS]   (default 200)

#include "bench/page.h"
#include "net/http/page_client.h"
#include "net/smtp/mail_message.h"
#include "net/smtp/smtp_client.h"
#include "relay/quote_cycle.h"
#include "tests/http/fake_page_server.h"
#include "tests/smtp/fake_smtp_server.h"
#include "tests/support/fake_window.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QTimer>

#include <algorithm>
#include <cstdio>

using namespace brevano;

namespace {

template<typename Done>
bool spinUntil(Done done, int timeoutMs = 60000)
{
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > timeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents); // a maxtime would spin that long
    }
    return true;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const int runs = argc > 1 ? std::max(1, atoi(argv[1])) : 200;
    const QByteArray path = "/notowania/ind_warset.shtml";

    test::FakePageServer page;
    const std::string html = bench::quotesPage();
    page.setAnswer(path, test::FakePageServer::page(QByteArray::fromStdString(html)));
    test::FakeSmtpServer smtp;
    if (!smtp.start())
        return 1;

    // The Python reference first, against the same two servers.
    QProcess python;
    python.start("/usr/bin/python3", {QStringLiteral(BREVANO_SOURCE_DIR "/bench/cycle_reference.py"),
                                      page.url(QString::fromLatin1(path)), QString::number(smtp.port()),
                                      QString::number(runs)});
    if (!spinUntil([&] { return python.state() == QProcess::NotRunning; }, 600000) || python.exitCode() != 0) {
        std::fprintf(stderr, "python reference failed: %s\n", python.readAllStandardError().constData());
        return 1;
    }
    const double pythonMedian = python.readAllStandardOutput().trimmed().toDouble();

    test::FakeWindow window;
    window.captions[ValueLabel::Label6] = "600";
    MailSettings mail{"me@example.org", "127.0.0.1:" + std::to_string(smtp.port()), "user", "secret"};
    net::PageClient NMHTTP1;
    net::SmtpClient IdSMTP1;
    IdSMTP1.setEhloName("client.test");
    net::MailMessage IdMessage1;
    int failures = 0;
    QuoteCycle cycle(window, mail, NMHTTP1, IdSMTP1, IdMessage1, [&](std::exception_ptr) { ++failures; },
                     QuoteEndpoints{page.url(QString::fromLatin1(path)).toStdString(), "sms.test"});
    int ended = 0;
    cycle.onRunEnded = [&] { ++ended; };

    // A zero-interval timer fires once per event-loop turn: the longest time
    // between two of its shots is the longest the loop was kept busy.
    QElapsedTimer loopClock;
    qint64 lastTurn = 0, longestGap = 0;
    QTimer turns;
    QObject::connect(&turns, &QTimer::timeout, [&] {
        const qint64 now = loopClock.nsecsElapsed();
        longestGap = std::max(longestGap, now - lastTurn);
        lastTurn = now;
    });

    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        QElapsedTimer t;
        t.start();
        loopClock.start();
        lastTurn = 0;
        turns.start(0);
        cycle.start();
        if (!spinUntil([&] { return ended > i; })) {
            std::fprintf(stderr, "run %d did not end\n", i);
            return 1;
        }
        turns.stop();
        times.push_back(double(t.nsecsElapsed()) / 1000.0);
    }
    const double ours = median(times);
    std::printf("runs: %d each, page %zu bytes, failures %d, messages received %zu\n", runs, html.size(), failures,
                smtp.messages().size());
    std::printf("median run   Brevano %8.0f us   Python %8.0f us   ratio %.2f (aim <= 0.33)\n", ours, pythonMedian,
                ours / pythonMedian);
    std::printf("longest event-loop gap during a run: %.2f ms (aim <= 5)\n", double(longestGap) / 1e6);
    return failures == 0 ? 0 : 1;
}
