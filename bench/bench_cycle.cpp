// Brevano's side of the cycle benchmark: whole runs of the quote cycle against
// the servers of bench_servers (another process), on request, one process kept
// alive between requests so that bench/cycle.py can alternate it with the
// Python reference in small blocks, and let it idle in between.
//
// Usage: bench_cycle PAGE_BASE_URL SMTP_PORT      (e.g. http://127.0.0.1:4711 4712)
// Reads lines "run PATH COUNT [probe]" from standard input and answers each run
// with "run us=<wall> minflt=<minor faults> majflt=<major faults> gap_us=<gap>",
// then "done failures=<runs of the batch that sent nothing>". With "probe", a zero-interval timer fires at every
// turn of the event loop during the runs and gap_us is the longest time between
// two of its shots; without it gap_us is 0 and the loop sleeps as the program's
// does (the probe keeps the loop spinning, so probed runs are not timed ones).
// Ends when its standard input closes.

#include "net/http/page_client.h"
#include "net/smtp/mail_message.h"
#include "net/smtp/smtp_client.h"
#include "relay/quote_cycle.h"
#include "tests/support/fake_window.h"
#include "bench/stdin_lines.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>

#include <cstdio>
#include <map>
#include <memory>
#include <sstream>
#include <sys/resource.h>

using namespace brevano;

namespace {

struct Faults {
    long minor, major;
};

Faults faultsNow()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return {u.ru_minflt, u.ru_majflt};
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (argc != 3) {
        std::fprintf(stderr, "usage: bench_cycle PAGE_BASE_URL SMTP_PORT\n");
        return 2;
    }
    const std::string base = argv[1];

    test::FakeWindow window;
    window.captions[ValueLabel::Label6] = "600";
    window.captions[ValueLabel::Label4] = "123";
    window.captions[ValueLabel::Label5] = "456789";
    MailSettings mail{"me@example.org", std::string("127.0.0.1:") + argv[2], "user", "secret"};
    net::PageClient NMHTTP1;
    net::SmtpClient IdSMTP1;
    IdSMTP1.setEhloName("client.test");
    net::MailMessage IdMessage1;
    int failures = 0;
    std::map<std::string, std::unique_ptr<QuoteCycle>> cycles; // one per page, sharing the components

    // The probe: one shot per turn of the event loop while it runs.
    QElapsedTimer loopClock;
    qint64 lastTurn = 0, longestGap = 0;
    QTimer turns;
    QObject::connect(&turns, &QTimer::timeout, [&] {
        const qint64 now = loopClock.nsecsElapsed();
        longestGap = std::max(longestGap, now - lastTurn);
        lastTurn = now;
    });

    // One batch at a time: the caller waits for "done" before it asks again.
    std::string path;
    int left = 0;
    bool probe = false;
    QuoteCycle* cycle = nullptr;
    QElapsedTimer runClock;
    Faults before{};
    std::function<void()> next = [&] {
        if (left-- <= 0) {
            std::printf("done failures=%d\n", failures);
            std::fflush(stdout);
            failures = 0;
            return;
        }
        window.caption.clear();
        before = faultsNow();
        lastTurn = longestGap = 0;
        runClock.start();
        if (probe) {
            loopClock.start();
            turns.start(0);
        }
        cycle->start();
    };
    auto ended = [&] {
        const qint64 ns = runClock.nsecsElapsed();
        turns.stop();
        const Faults after = faultsNow();
        // A failed download ends a run silently: a run counts when it sent its message.
        if (window.caption.rfind("Last SMS at ", 0) != 0 || window.richEdit.size() < 2)
            ++failures;
        std::printf("run us=%.1f minflt=%ld majflt=%ld gap_us=%.1f\n", double(ns) / 1e3, after.minor - before.minor,
                    after.major - before.major, double(longestGap) / 1e3);
        std::fflush(stdout);
        QTimer::singleShot(0, next); // after the run's coroutine has unwound
    };

    const auto input = brevano::bench::onStdinLines([&](const std::string& text) {
        std::istringstream line(text);
        std::string word, flag;
        line >> word >> path >> left >> flag;
        if (word != "run" || path.empty() || left < 1) {
            std::fprintf(stderr, "bench_cycle: expected \"run PATH COUNT [probe]\"\n");
            QCoreApplication::exit(2);
            return;
        }
        probe = flag == "probe";
        auto& c = cycles[path];
        if (!c) {
            c = std::make_unique<QuoteCycle>(window, mail, NMHTTP1, IdSMTP1, IdMessage1,
                                             [](std::exception_ptr) {}, // counted at the run's end
                                             QuoteEndpoints{base + path, "sms.test"});
            c->onRunEnded = ended;
        }
        cycle = c.get();
        next();
    });
    return QCoreApplication::exec();
}
