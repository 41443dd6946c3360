// The soak: many runs of one quote cycle in one process, against loopback
// servers that fail at a random step a fixed share of the time.
//
//   soak [runs=2000] [seed=20261216]
//
// Afterwards it checks that no run was lost or doubled (every run ended, and
// ended one way only: the caption set, one failure shown, or silently after a
// failed download), that the server accepted as many messages as runs set the
// caption, that no message had more than one recipient, and that resident
// memory at the end is within a small margin of that after the first 100 runs.
// Exit status 0 when all holds.

#include "tests/soak/measure_memory.h"
#include "tests/support/cycle_rig.h"

#include <QCoreApplication>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <malloc.h>
#include <random>
#include <unistd.h>

using namespace brevano;
using namespace std::chrono_literals;
using test::FakePageServer;
using test::FakeReply;

namespace {

// Where resident size says nothing, LeakSanitizer checks the memory instead.
using test::soak::MeasureMemory;

constexpr int FaultPercent = 20;
constexpr int DoubleStartPercent = 5; // a second press of "Start" during the run
constexpr int RenewEvery = 100;        // servers forget what they recorded
constexpr int BaselineAfter = 100;
const std::string LoginEhlo = "250-fake.test\r\n250-8BITMIME\r\n250 AUTH LOGIN\r\n";
const QByteArray HealthyPage = "<p>opened portfolio: 2345</p>";

long residentBytes()
{
    std::ifstream statm("/proc/self/statm");
    long size = 0, resident = 0;
    statm >> size >> resident;
    return resident * sysconf(_SC_PAGESIZE);
}

enum class Fault { None, PageRefused, PageCut, Page404, SmtpTemporary, SmtpPermanent, SmtpClose };
const char* const FaultNames[] = {"none", "page refused", "page cut short", "page 404",
                                  "SMTP 4xx", "SMTP 5xx", "SMTP close"};
// Where an SMTP fault strikes; "GREETING" is the server's first reply.
const char* const Steps[] = {"GREETING", "EHLO", "RSET", "AUTH", "AUTH:PASS", "MAIL", "RCPT", "DATA", "."};

bool isPageFault(Fault f) { return f == Fault::PageRefused || f == Fault::PageCut; }
bool isSmtpFault(Fault f) { return f >= Fault::SmtpTemporary; }

class Soak : public QObject {
public:
    Soak(int runs, unsigned seed) : m_runs(runs), m_seed(seed), m_random(seed), m_rig(2s)
    {
        m_rig.cycle->onRunEnded = [this] { runEnded(); };
        m_watchdog.setSingleShot(true);
        connect(&m_watchdog, &QTimer::timeout, this, [this] {
            std::fprintf(stderr, "iteration %d did not end within 60 s\n", m_iteration);
            QCoreApplication::exit(2);
        });
        healServers();
    }

    void begin() { QTimer::singleShot(0, this, [this] { nextIteration(); }); }

    int report()
    {
        const bool flat = m_rssEnd <= m_rssBaseline + std::max<long>(2L << 20, m_rssBaseline / 10);
        std::printf("soak: %d iterations, seed %u, %d%% with a fault\n", m_iteration, m_seed, FaultPercent);
        std::printf("  faults planned:");
        for (int f = 1; f < 7; ++f)
            std::printf(" %s %d;", FaultNames[f], m_faultCounts[f]);
        std::printf("\n  runs started %d, ended %d\n", m_started, m_rig.runsEnded);
        std::printf("  captions set %d, messages accepted %d (kept by the server %d), failures shown %d, silent ends %d\n",
                    m_rig.window.captionSets, m_accepted, m_received, m_failures, m_silent);
        std::printf("  runs that ended in more than one way or none %d; failures in runs without a mail fault %d; "
                    "silent ends without a page fault %d\n",
                    m_oddRuns, m_strayFailures, m_straySilent);
        std::printf("  messages with other than one recipient %d\n", m_badRecipients);
        std::printf("  resident memory after %d runs %.2f MiB, at the end %.2f MiB (%+.2f MiB)%s\n", BaselineAfter,
                    m_rssBaseline / 1048576.0, m_rssEnd / 1048576.0, (m_rssEnd - m_rssBaseline) / 1048576.0,
                    MeasureMemory ? "" : ", not checked under AddressSanitizer");
        std::printf("  wall time %.1f s\n", m_clock.elapsed() / 1000.0);

        bool ok = true;
        auto check = [&](bool holds, const char* what) {
            if (!holds) {
                std::printf("FAIL: %s\n", what);
                ok = false;
            }
        };
        check(m_iteration == m_runs, "not every iteration ran");
        check(m_started == m_rig.runsEnded, "runs started != runs ended");
        check(m_accepted == m_rig.window.captionSets, "messages accepted != captions set");
        check(m_oddRuns == 0, "a run ended in more than one way, or in none");
        check(m_strayFailures == 0 && m_straySilent == 0, "a run failed without a fault to explain it");
        check(m_badRecipients == 0, "a message had other than one recipient");
        check(!MeasureMemory || m_runs <= BaselineAfter || flat, "resident memory grew beyond the margin");
        if (ok)
            std::printf("soak: all checks hold\n");
        return ok ? 0 : 1;
    }

private:
    void nextIteration()
    {
        if (m_iteration == m_runs) {
            takeStock();
            m_rig.renewServers();
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            m_rssEnd = residentBytes();
            QCoreApplication::exit(0);
            return;
        }
        if (m_iteration == 0)
            m_clock.start();
        planFault();
        m_inIteration = true;
        m_watchdog.start(60s);
        m_commandsBefore = m_rig.smtp->commands().size();
        ++m_started;
        m_rig.cycle->start();
        if (percent() < DoubleStartPercent && m_rig.cycle->running()) {
            ++m_started; // held back until the first ends
            m_rig.cycle->start();
        }
    }

    int percent() { return std::uniform_int_distribution<int>(0, 99)(m_random); }

    void planFault()
    {
        m_fault = Fault::None;
        m_step = "";
        if (percent() >= FaultPercent)
            return;
        m_fault = Fault(std::uniform_int_distribution<int>(1, 6)(m_random));
        ++m_faultCounts[int(m_fault)];
        switch (m_fault) {
        case Fault::PageRefused:
            m_rig.page->close();
            return;
        case Fault::PageCut:
            m_rig.page->setAnswer(test::CyclePagePath,
                                  FakePageServer::page(HealthyPage, 200, {"Content-Length: 4000"}));
            return;
        case Fault::Page404:
            m_rig.page->setAnswer(test::CyclePagePath, FakePageServer::page(HealthyPage, 404));
            return;
        default:
            break;
        }
        m_step = Steps[std::uniform_int_distribution<std::size_t>(0, std::size(Steps) - 1)(m_random)];
        FakeReply fault = m_fault == Fault::SmtpClose       ? FakeReply{"", 0ms, FakeReply::Then::Close}
                          : m_fault == Fault::SmtpTemporary ? FakeReply{"451 4.3.0 Try later\r\n"}
                                                            : FakeReply{"554 5.7.1 Refused\r\n"};
        if (m_step == "GREETING")
            m_rig.smtp->setGreeting(fault);
        else if (m_step == "EHLO")
            m_rig.smtp->script("EHLO", {fault, {LoginEhlo}});
        else
            m_rig.smtp->script(m_step, {fault, healthyReply(m_step)});
    }

    static FakeReply healthyReply(const std::string& step)
    {
        if (step == "AUTH")
            return {"334 VXNlcm5hbWU6\r\n"};
        if (step == "AUTH:PASS")
            return {"235 2.7.0 Accepted\r\n"};
        if (step == "DATA")
            return {"354 Go ahead\r\n"};
        if (step == ".")
            return {"250 2.0.0 Queued\r\n"};
        return {"250 2.0.0 OK\r\n"};
    }

    void healServers()
    {
        if (!m_rig.page->isListening() && !m_rig.page->listen(QHostAddress::LocalHost, m_rig.pagePort)) {
            std::fprintf(stderr, "cannot listen again on port %u\n", unsigned(m_rig.pagePort));
            QCoreApplication::exit(2);
        }
        m_rig.setPage(HealthyPage);
        m_rig.smtp->setGreeting({"220 fake.test ESMTP\r\n"});
        for (const char* step : Steps)
            m_rig.smtp->script(step, {});
        m_rig.smtp->script("EHLO", {{LoginEhlo}});
    }

    // Each run ends one way only: caption set, one failure shown, or silent.
    void runEnded()
    {
        ++m_rig.runsEnded;
        const int captions = m_rig.window.captionSets - m_captionsSeen;
        // The rig's list is emptied after each run so that it does not grow the heap we watch.
        const int failures = int(m_rig.failures.size());
        m_failures += failures;
        m_rig.failures.clear();
        const int silent = m_rig.window.richEdit.empty() ? 1 : 0;
        m_captionsSeen = m_rig.window.captionSets;
        m_silent += silent;
        if (captions + failures + silent != 1)
            ++m_oddRuns;
        if (failures && !isSmtpFault(m_fault))
            ++m_strayFailures;
        if (silent && !isPageFault(m_fault))
            ++m_straySilent;
        QTimer::singleShot(0, this, [this] {
            if (m_inIteration && !m_rig.cycle->running())
                endIteration();
        });
    }

    void endIteration()
    {
        m_inIteration = false;
        m_watchdog.stop();
        // Messages are counted from the conversation, whatever the server keeps:
        // each DATA hands over one message unless the fault struck at DATA or at
        // its final ".", which then refused or cut off one of them.
        const auto& commands = m_rig.smtp->commands();
        const int transmitted = int(std::count(commands.begin() + std::ptrdiff_t(m_commandsBefore), commands.end(),
                                               std::string("DATA")));
        const int refused = (m_step == "DATA" || m_step == ".") && transmitted > 0 ? 1 : 0;
        m_accepted += transmitted - refused;
        healServers();
        ++m_iteration;
        if (m_iteration % RenewEvery == 0) {
            takeStock();
            if (!m_rig.renewServers()) {
                std::fprintf(stderr, "cannot listen again on the same ports\n");
                QCoreApplication::exit(2);
                return;
            }
            healServers();
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            if (m_iteration == BaselineAfter)
                m_rssBaseline = residentBytes();
            if (m_iteration % 1000 == 0)
                std::fprintf(stderr, "  %6d runs, %.1f s, %.2f MiB resident, %.0f KiB of heap in use\n", m_iteration,
                             m_clock.elapsed() / 1000.0, residentBytes() / 1048576.0, mallinfo2().uordblks / 1024.0);
        }
        QTimer::singleShot(0, this, [this] { nextIteration(); });
    }

    // What the SMTP server received, before it is replaced.
    void takeStock()
    {
        for (const auto& m : m_rig.smtp->messages()) {
            ++m_received;
            if (m.recipients.size() != 1)
                ++m_badRecipients;
        }
    }

    int m_runs;
    unsigned m_seed = 0;
    std::mt19937 m_random;
    test::CycleRig m_rig;
    QTimer m_watchdog;
    QElapsedTimer m_clock;

    int m_iteration = 0;
    bool m_inIteration = false;
    Fault m_fault = Fault::None;
    std::string m_step;
    std::size_t m_commandsBefore = 0;
    int m_faultCounts[7] = {};

    int m_started = 0, m_accepted = 0, m_received = 0, m_silent = 0;
    int m_captionsSeen = 0, m_failures = 0;
    int m_oddRuns = 0, m_strayFailures = 0, m_straySilent = 0, m_badRecipients = 0;
    long m_rssBaseline = 0, m_rssEnd = 0;
};

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const int runs = argc > 1 ? std::atoi(argv[1]) : 2000;
    const unsigned seed = argc > 2 ? unsigned(std::strtoul(argv[2], nullptr, 10)) : 20261216u;
    if (runs < 1) {
        std::fprintf(stderr, "usage: soak [runs] [seed]\n");
        return 2;
    }
    int status = 0;
    {
        Soak soak(runs, seed);
        soak.begin();
        status = app.exec();
        if (status == 0)
            status = soak.report();
    }
    return status;
}
