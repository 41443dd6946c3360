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

#include "tests/soak/soak_rig.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QProcess>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <set>

using namespace brevano::test::soak;
using namespace std::chrono_literals;

namespace {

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

class Soak : private SoakRig {
public:
    Soak(const Plan& plan, QString relayExe, QString timewarp)
        : SoakRig("relay_year", std::move(timewarp)), m_plan(plan), m_relayExe(std::move(relayExe))
    {
    }

    int run();

private:
    bool startRelay();
    void checkTick(int tick, std::time_t from, std::time_t to);
    int report();

    const Plan& m_plan;
    QString m_relayExe;
    QProcess m_relay;
    QByteArray m_log;
    QList<QByteArray> m_lines;
    int m_badLines = 0;
};

bool Soak::startRelay()
{
    QProcessEnvironment env = environment();
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "JOURNAL_STREAM"})
        env.remove(QString::fromLatin1(name));
    QObject::connect(&m_relay, &QProcess::readyReadStandardError, [this] {
        m_log += m_relay.readAllStandardError();
        qsizetype end;
        while ((end = m_log.indexOf('\n')) >= 0) {
            m_lines.push_back(m_log.left(end));
            m_log.remove(0, end + 1);
        }
    });
    if (!launch(m_relay, env, m_relayExe))
        return false;
    if (!waitUntil([this] { return !m_lines.isEmpty(); }, 20s))
        return false;
    // The relay arms its timer just behind this line; a skip before that
    // would only move the timer's start. It is armed well within 300 ms.
    m_started = fakeMonotonic();
    pause(300ms);
    return m_lines[0].startsWith("brevano-relay: started in ");
}

void Soak::checkTick(int tick, std::time_t from, std::time_t to)
{
    const bool pageCame = m_pageState == Page::Serving;
    const bool accepted = sends();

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
            if (!clockShows(shownTime, from, to)) {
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
    checkMessages(tick, from, to);
}

int Soak::run()
{
    m_wall.start();
    if (!setUp(m_plan.year, m_plan.month, m_plan.day)) {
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
        planTick(tick, m_plan.page(tick / TicksPerDay), m_plan.mail(tick / TicksPerDay), m_plan.stepDay);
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
                sample(m_relay.processId(), day);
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
    std::printf("relay_year %s: %d days from %04d-%02d-%02d, TZ=Europe/Warsaw, interval 600000 ms\n", m_plan.name,
                m_plan.days, m_plan.year, m_plan.month, m_plan.day);
    printCounts();
    std::printf("| log lines out of place | %d |\n", m_badLines);
    printTail({});
    const bool ok = held(m_plan.days * TicksPerDay) && m_badLines == 0;
    return finish(ok, std::string("relay_year ") + m_plan.name);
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
