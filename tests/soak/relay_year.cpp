// The real brevano-relay through a simulated stretch of the calendar, at the
// shortest interval, against loopback page and SMTP servers, its clocks
// driven through the timewarp preload (timewarp.cpp): between two ticks the
// soak skips the idle minutes; while a run works, time passes at its pace.
//
//   relay_year year|week RELAY_EXE TIMEWARP_SO
//
// Runs inside a network namespace of its own (in_netns.sh), where the quotes
// page is served on the port the relay was built to fetch from. TZ is
// Europe/Warsaw for the relay and for the checks.
//
// year: 2026, 52,560 ticks; week: 26 March to 1 April 2026, 1,008 ticks,
// across the change to summer time. Both have a day with the wall clock
// stepped back an hour at the 61st tick and forward at the 97th (10:00 and
// 16:00 in winter; the monotonic clock untouched), a day with the page server
// down, a day on which it resets every connection, a spell of SMTP refusals
// (4xx, then 5xx) and a restart of the SMTP server every 50 ticks; the year
// also a day on which the SMTP server resets every connection. Checked from outside: one message for each tick whose page came
// and whose mail server took it, with that tick's quote, and no other; each
// Date header's offset and local time; every Message-ID distinct; one log
// line per tick and no other; resident memory, descriptors and threads at
// day 1, 7, 30, 180 and 365. Prints a table; exit status 0 when all holds.

#include "tests/smtp/fake_smtp_server.h"
#include "tests/soak/soak_common.h"
#include "tests/support/built_in_page.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace brevano::test;
using namespace brevano::test::soak;
using namespace std::chrono_literals;

namespace {

constexpr int RestartEvery = 50;

enum class Page { Serving, Down, Resetting };
enum class Mail { Accepting, Temporary, Permanent, Resetting };

struct Plan {
    const char* name;
    int year, month, day, days;
    int stepDay, pageDownDay, pageResetDay, smtpResetDay;
    int refuseFrom, temporaryDays, permanentDays;
    Page page(int day) const
    {
        return day == pageDownDay ? Page::Down : day == pageResetDay ? Page::Resetting : Page::Serving;
    }
    Mail mail(int day) const
    {
        if (day == smtpResetDay)
            return Mail::Resetting;
        if (day >= refuseFrom && day < refuseFrom + temporaryDays)
            return Mail::Temporary;
        if (day >= refuseFrom + temporaryDays && day < refuseFrom + temporaryDays + permanentDays)
            return Mail::Permanent;
        return Mail::Accepting;
    }
};

// Days count from 0, the plan's first day.
const Plan Year{"year", 2026, 1, 1, 365, 149, 44, 249, 250, 199, 3, 4};
const Plan Week{"week", 2026, 3, 26, 7, 1, 2, 6, -1, 4, 1, 1};

struct Sample {
    int day;
    long rssKiB, fds, threads;
};

class Soak {
public:
    Soak(const Plan& plan, QString relayExe, QString timewarp)
        : m_plan(plan), m_relayExe(std::move(relayExe)), m_timewarp(std::move(timewarp))
    {
        m_heartbeat.setInterval(1);
        m_heartbeat.start();
    }

    int run();

private:
    bool setUp();
    bool startRelay();
    void planTick(int tick);
    void setPage(Page state);
    void setMail(Mail state);
    void restartMail();
    bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit);
    void checkTick(int tick, std::time_t from, std::time_t to);
    void sample(int day);
    void odd(int tick, const std::string& what);
    int report();

    std::int64_t fakeMonotonic() const { return clockNs(CLOCK_MONOTONIC) + m_control[0]; }
    std::int64_t fakeWall() const { return clockNs(CLOCK_REALTIME) + m_control[0] + m_control[1]; }
    void skipTo(std::int64_t monotonic)
    {
        const std::int64_t now = fakeMonotonic();
        if (monotonic > now)
            __atomic_store_n(&m_control[0], m_control[0] + (monotonic - now), __ATOMIC_RELEASE);
    }
    void stepWall(std::int64_t by) { __atomic_store_n(&m_control[1], m_control[1] + by, __ATOMIC_RELEASE); }

    const Plan& m_plan;
    QString m_relayExe, m_timewarp;
    QTemporaryDir m_folder;
    std::int64_t* m_control = nullptr;
    QTimer m_heartbeat; // wakes the waits below at least every millisecond
    QProcess m_relay;
    QByteArray m_log;
    QList<QByteArray> m_lines;

    FakePageServer m_page;
    quint16 m_pagePort = 0;
    Resetter m_pageResetter;
    std::unique_ptr<FakeSmtpServer> m_smtp;
    quint16 m_smtpPort = 0;
    Resetter m_smtpResetter;
    std::size_t m_messagesSeen = 0;
    Page m_pageState = Page::Serving;
    Mail m_mailState = Mail::Accepting;

    std::int64_t m_started = 0; // the relay's monotonic time when its start line came
    int m_ticks = 0, m_expected = 0, m_received = 0, m_doubled = 0, m_lost = 0, m_stray = 0;
    int m_badCaption = 0, m_badLines = 0, m_restarts = 0;
    Ledger m_ledger;
    std::vector<Sample> m_samples;
    std::vector<std::string> m_oddities;
    bool m_stepped = false;
    int m_oddCount = 0;
    QElapsedTimer m_wall;
};

bool Soak::setUp()
{
    if (!m_folder.isValid())
        return false;
    const QString control = m_folder.filePath(QStringLiteral("timewarp"));
    const int fd = ::open(QFile::encodeName(control).constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0 || ::ftruncate(fd, 16) != 0)
        return false;
    void* map = ::mmap(nullptr, 16, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close(fd);
    if (map == MAP_FAILED)
        return false;
    m_control = static_cast<std::int64_t*>(map);
    // The relay starts one interval before midnight of the plan's first day.
    const std::time_t first = localMidnight(m_plan.year, m_plan.month, m_plan.day);
    m_control[1] = (std::int64_t(first) * Second - Interval) - clockNs(CLOCK_REALTIME);

    const QString whyNot = serveBuiltInPage(m_page);
    if (!whyNot.isEmpty()) {
        std::fprintf(stderr, "relay_year: %s\n", qPrintable(whyNot));
        return false;
    }
    m_pagePort = m_page.serverPort();
    m_smtp = std::make_unique<FakeSmtpServer>();
    if (!m_smtp->start())
        return false;
    m_smtpPort = m_smtp->port();

    QByteArray settings = settingsFor(m_smtpPort);
    settings.replace("900000", "600000");
    QFile file(m_folder.filePath(QStringLiteral("data.dat")));
    return file.open(QIODevice::WriteOnly) && file.write(settings) == settings.size();
}

bool Soak::waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit)
{
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > limit.count())
            return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    return true;
}

bool Soak::startRelay()
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "JOURNAL_STREAM"})
        env.remove(QString::fromLatin1(name));
    env.insert(QStringLiteral("TZ"), QStringLiteral("Europe/Warsaw"));
    env.insert(QStringLiteral("LC_ALL"), QStringLiteral("C.UTF-8"));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_folder.path());
    env.insert(QStringLiteral("LD_PRELOAD"), m_timewarp);
    // Under AddressSanitizer the preload comes before its runtime, on purpose.
    const QString asan = env.value(QStringLiteral("ASAN_OPTIONS"));
    env.insert(QStringLiteral("ASAN_OPTIONS"),
               (asan.isEmpty() ? QString() : asan + QLatin1Char(':')) + QStringLiteral("verify_asan_link_order=0"));
    env.insert(QStringLiteral("BREVANO_TIMEWARP"), m_folder.filePath(QStringLiteral("timewarp")));
    m_relay.setProcessEnvironment(env);
    m_relay.setWorkingDirectory(m_folder.path());
    m_relay.setStandardOutputFile(QProcess::nullDevice());
    QObject::connect(&m_relay, &QProcess::readyReadStandardError, [this] {
        m_log += m_relay.readAllStandardError();
        qsizetype end;
        while ((end = m_log.indexOf('\n')) >= 0) {
            m_lines.push_back(m_log.left(end));
            m_log.remove(0, end + 1);
        }
    });
    m_relay.start(m_relayExe, {});
    if (!m_relay.waitForStarted(10000))
        return false;
    if (!waitUntil([this] { return !m_lines.isEmpty(); }, 20s))
        return false;
    // The relay arms its timer just behind this line; a skip before that
    // would only move the timer's start. It is armed well within 300 ms.
    m_started = fakeMonotonic();
    QElapsedTimer settle;
    settle.start();
    waitUntil([&] { return settle.elapsed() >= 300; }, 1s);
    return m_lines[0].startsWith("brevano-relay: started in ");
}

void Soak::setPage(Page state)
{
    if (state == m_pageState)
        return;
    m_page.close();
    m_pageResetter.close();
    if ((state == Page::Serving && !m_page.listen(QHostAddress::LocalHost, m_pagePort))
        || (state == Page::Resetting && !m_pageResetter.listen(QHostAddress::LocalHost, m_pagePort)))
        odd(m_ticks, "cannot listen again on the page's port");
    m_pageState = state;
}

void Soak::restartMail()
{
    m_smtp.reset(); // drops every connection it holds
    m_smtp = std::make_unique<FakeSmtpServer>();
    m_messagesSeen = 0;
    ++m_restarts;
    setMail(m_mailState);
}

void Soak::setMail(Mail state)
{
    m_mailState = state;
    if (state == Mail::Resetting) {
        m_smtp->close();
        if (!m_smtpResetter.isListening() && !m_smtpResetter.listen(QHostAddress::LocalHost, m_smtpPort))
            odd(m_ticks, "cannot reset on the SMTP port");
        return;
    }
    m_smtpResetter.close();
    if (!m_smtp->isListening() && !m_smtp->listen(QHostAddress::LocalHost, m_smtpPort))
        odd(m_ticks, "cannot listen again on the SMTP port");
    m_smtp->script("MAIL", {state == Mail::Temporary   ? FakeReply{"451 4.3.0 Try again later\r\n"}
                            : state == Mail::Permanent ? FakeReply{"554 5.7.1 Relaying denied\r\n"}
                                                       : FakeReply{"250 2.1.0 OK\r\n"}});
}

void Soak::planTick(int tick)
{
    const int day = tick / TicksPerDay;
    if (tick > 0 && tick % RestartEvery == 0)
        restartMail();
    setPage(m_plan.page(day));
    setMail(m_plan.mail(day));
    m_page.setAnswer("/notowania/ind_warset.shtml",
                     FakePageServer::page(QByteArray("<html><body><p>WIG20 opened portfolio: ")
                                          + QByteArray::fromStdString(quoteOf(tick)) + "</p></body></html>"));
    // NTP steps the wall clock; the monotonic one goes on.
    if (day == m_plan.stepDay && tick % TicksPerDay == 60) {
        stepWall(-3600 * Second);
        m_stepped = true;
    }
    if (day == m_plan.stepDay && tick % TicksPerDay == 96) {
        stepWall(3600 * Second);
        m_stepped = false;
    }
}

void Soak::odd(int tick, const std::string& what)
{
    if (++m_oddCount <= 20)
        m_oddities.push_back("tick " + std::to_string(tick) + ": " + what);
}

void Soak::checkTick(int tick, std::time_t from, std::time_t to)
{
    const bool pageCame = m_pageState == Page::Serving;
    const bool accepted = pageCame && m_mailState == Mail::Accepting;
    m_expected += accepted;

    // Its line, and none other.
    if (m_lines.size() != tick + 2) {
        ++m_badLines;
        odd(tick, "the log has " + std::to_string(m_lines.size()) + " lines where " + std::to_string(tick + 2)
                      + " were due");
    }
    const std::string line = m_lines.size() > tick + 1 ? m_lines[tick + 1].toStdString() : std::string();
    const std::string sentPrefix = "brevano-relay: Last SMS at ";
    bool lineRight = false;
    if (accepted) {
        const std::string tail = ": '" + shownQuote(tick) + "'";
        lineRight = line.rfind(sentPrefix, 0) == 0 && line.size() == sentPrefix.size() + 8 + tail.size()
            && line.compare(sentPrefix.size() + 8, std::string::npos, tail) == 0;
        if (lineRight) {
            const std::string shownTime = line.substr(sentPrefix.size(), 8);
            bool timeRight = false;
            for (std::time_t at = from; at <= to && !timeRight; ++at)
                timeRight = localClock(at) == shownTime;
            if (!timeRight) {
                ++m_badCaption;
                odd(tick, "the caption's time " + shownTime + " is not the local time of its moment, "
                              + localClock(from) + " to " + localClock(to));
            }
        }
    } else if (!pageCame) {
        lineRight = line.rfind("brevano-relay: the quotes page could not be downloaded (", 0) == 0;
    } else {
        const char* refusal = m_mailState == Mail::Temporary ? "4.3.0 Try again later"
                              : m_mailState == Mail::Permanent ? "5.7.1 Relaying denied"
                                                               : "";
        lineRight = line.rfind("brevano-relay: ", 0) == 0 && line.find("Last SMS") == std::string::npos
            && line.find("quotes page") == std::string::npos && line.find(refusal) != std::string::npos;
    }
    m_ledger.examples.emplace(accepted                                 ? "sent"
                              : m_pageState == Page::Down               ? "page server down"
                              : m_pageState == Page::Resetting          ? "page server resets"
                              : m_mailState == Mail::Temporary          ? "SMTP 4xx"
                              : m_mailState == Mail::Permanent          ? "SMTP 5xx"
                                                                        : "SMTP server resets",
                              line);
    if (!lineRight) {
        ++m_badLines;
        odd(tick, "log line: " + line);
    }

    // Its message, and none other.
    const auto& messages = m_smtp->messages();
    const std::size_t arrived = messages.size() - m_messagesSeen;
    m_received += int(arrived);
    if (accepted && arrived == 0) {
        ++m_lost;
        odd(tick, "no message");
    }
    if (arrived > (accepted ? 1u : 0u)) {
        if (accepted)
            m_doubled += int(arrived) - 1;
        else
            m_stray += int(arrived);
        odd(tick, std::to_string(arrived) + " messages");
    }
    for (; m_messagesSeen < messages.size(); ++m_messagesSeen)
        if (const std::string wrong = m_ledger.check(messages[m_messagesSeen].raw, tick, from, to, m_stepped);
            !wrong.empty())
            odd(tick, wrong);
}

void Soak::sample(int day)
{
    const QString proc = QStringLiteral("/proc/%1/").arg(m_relay.processId());
    QFile status(proc + QStringLiteral("status"));
    Sample s{day, 0, 0, 0};
    if (status.open(QIODevice::ReadOnly))
        for (const QByteArray& line : status.readAll().split('\n')) {
            if (line.startsWith("VmRSS:"))
                s.rssKiB = line.mid(6).trimmed().split(' ').value(0).toLong();
            if (line.startsWith("Threads:"))
                s.threads = line.mid(8).trimmed().toLong();
        }
    s.fds = long(QDir(proc + QStringLiteral("fd")).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot).size());
    m_samples.push_back(s);
}

int Soak::run()
{
    m_wall.start();
    if (!setUp()) {
        std::fprintf(stderr, "relay_year: cannot set up the folder, the clock's control file or the servers\n");
        return 2;
    }
    if (!startRelay()) {
        std::fprintf(stderr, "relay_year: the relay did not start: %s\n%s\n", qPrintable(m_relay.errorString()),
                     m_lines.isEmpty() ? "" : m_lines[0].constData());
        return 2;
    }
    const int ticks = m_plan.days * TicksPerDay;
    const std::set<int> marks{1, 7, 30, 180, 365};
    for (int tick = 0; tick < ticks; ++tick) {
        planTick(tick);
        skipTo(m_started + std::int64_t(tick + 1) * Interval + 300000000);
        const std::time_t from = std::time_t(fakeWall() / Second);
        if (!waitUntil([&] { return m_lines.size() >= tick + 2 || m_relay.state() != QProcess::Running; }, 120s)
            || m_relay.state() != QProcess::Running) {
            std::string last;
            for (const std::string& c : m_smtp->commands())
                last += " [" + c + "]";
            const bool ended = m_relay.state() != QProcess::Running;
            odd(tick, (ended ? "the relay ended (" + std::string(m_relay.exitStatus() == QProcess::CrashExit ? "crashed" : "exit")
                               + " " + std::to_string(m_relay.exitCode()) + ", unfinished output '" + m_log.toStdString() + "')"
                             : std::string("no line within 120 s"))
                          + "; page connections "
                          + std::to_string(m_page.connections()) + ", SMTP commands since the restart:" + last
                          + ", last log line: " + m_lines.back().toStdString());
            ++m_badLines;
            break;
        }
        // The run is over with its line; its connections close behind it.
        waitUntil([&] { return m_page.openConnections() == 0; }, 2s);
        if (m_lines.size() > tick + 1 && m_lines[tick + 1].startsWith("brevano-relay: Last SMS"))
            waitUntil([&] { return m_smtp->openConnections() == 0; }, 2s);
        const std::time_t to = std::time_t(fakeWall() / Second) + 1;
        checkTick(tick, from, to);
        ++m_ticks;
        if ((tick + 1) % TicksPerDay == 0) {
            const int day = (tick + 1) / TicksPerDay;
            if (marks.count(day))
                sample(day);
            if (day % 30 == 0)
                std::fprintf(stderr, "relay_year: day %d, %.0f s\n", day, m_wall.elapsed() / 1000.0);
        }
    }
    ::kill(pid_t(m_relay.processId()), SIGTERM);
    m_relay.waitForFinished(10000);
    m_relay.readAllStandardError(); // the last line, through the slot
    if (!m_lines.isEmpty() && m_lines.back() == "brevano-relay: stopped by SIGTERM")
        m_lines.pop_back();
    else
        odd(m_ticks, "no line for the SIGTERM");
    if (m_lines.size() != m_ticks + 1) {
        ++m_badLines;
        odd(m_ticks, "the log ends with " + std::to_string(m_lines.size()) + " lines");
    }
    return report();
}

int Soak::report()
{
    const double seconds = m_wall.elapsed() / 1000.0;
    std::printf("relay_year %s: %d days from %04d-%02d-%02d, TZ=Europe/Warsaw, interval 600000 ms\n", m_plan.name,
                m_plan.days, m_plan.year, m_plan.month, m_plan.day);
    std::printf("| what | count |\n|---|---|\n");
    std::printf("| ticks | %d |\n| messages expected | %d |\n| messages received | %d |\n", m_ticks, m_expected,
                m_received);
    std::printf("| doubled (more than one on a tick) | %d |\n| lost | %d |\n"
                "| messages on a tick that should send none | %d |\n",
                m_doubled, m_lost, m_stray);
    m_ledger.print();
    std::printf("| caption time wrong | %d |\n| log lines out of place | %d |\n| SMTP server restarts | %d |\n",
                m_badCaption, m_badLines, m_restarts);
    std::printf("\n| day | RSS | descriptors | threads |\n|---|---|---|---|\n");
    for (const Sample& s : m_samples)
        std::printf("| %d | %.2f MiB | %ld | %ld |\n", s.day, s.rssKiB / 1024.0, s.fds, s.threads);
    if (!MeasureMemory)
        std::printf("(resident memory not checked under AddressSanitizer)\n");
    std::printf("\nwall time %.0f s (%.1f ms a tick)\n", seconds, m_ticks ? seconds * 1000 / m_ticks : 0.0);
    for (const auto& [kind, example] : m_ledger.examples)
        std::printf("example, %s: %s\n", kind.c_str(), example.c_str());
    for (const std::string& o : m_oddities)
        std::printf("ODD %s\n", o.c_str());

    bool flat = true;
    for (const Sample& s : m_samples)
        flat = flat && (!MeasureMemory || s.rssKiB <= m_samples[0].rssKiB + 1024) && s.fds <= m_samples[0].fds + 2;
    const bool ok = m_ticks == m_plan.days * TicksPerDay && m_received == m_expected && m_doubled == 0
        && m_lost == 0 && m_stray == 0 && m_ledger.clean() && m_badCaption == 0
        && m_badLines == 0 && m_oddCount == 0 && flat;
    if (!ok) {
        // Kept for a look: data.dat, the control file, a core if one was dumped.
        m_folder.setAutoRemove(false);
        std::printf("the folder is kept: %s\n", qPrintable(m_folder.path()));
    }
    std::printf("relay_year %s: %s\n", m_plan.name, ok ? "all checks hold" : "FAILED");
    return ok ? 0 : 1;
}

} // namespace

int main(int argc, char** argv)
{
    ::setenv("TZ", "Europe/Warsaw", 1);
    ::tzset();
    QCoreApplication application(argc, argv);
    if (argc != 4 || (std::strcmp(argv[1], "year") != 0 && std::strcmp(argv[1], "week") != 0)) {
        std::fprintf(stderr, "usage: relay_year year|week RELAY_EXE TIMEWARP_SO\n");
        return 2;
    }
    // Absolute: the relay starts in a folder of its own.
    Soak soak(std::strcmp(argv[1], "year") == 0 ? Year : Week, QFileInfo(QString::fromLocal8Bit(argv[2])).absoluteFilePath(),
              QFileInfo(QString::fromLocal8Bit(argv[3])).absoluteFilePath());
    return soak.run();
}
