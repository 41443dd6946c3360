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
// 16:00 in winter; the monotonic clock untouched), two ticks with a page
// server that accepts and never answers and two with such an SMTP server
// (both time limits run out; the run after recovers), a day with the page
// server down, a day on which it resets every connection, a spell of SMTP
// refusals (4xx, then 5xx) whose connections the relay keeps, ended by a
// server that closes connections idle for five minutes (the run after the
// last close delivers), and a restart of the SMTP server every 50 ticks; the
// year also a day on which the SMTP server resets every connection. Checked
// from outside: every run begins within a second of its tick's moment on the
// relay's schedule; one message for each tick whose page came and whose mail
// server took it, with that tick's quote, and no other; each Date header's
// offset and local time; every Message-ID distinct; one log line per tick
// and no other; a silent server's run ends at its limit; resident memory,
// descriptors and threads at day 1, 7, 30, 180 and 365. Prints a table; exit
// status 0 when all holds.

#include "tests/soak/soak_rig.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QProcess>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <set>
#include <vector>

using namespace brevano::test::soak;
using namespace std::chrono_literals;

namespace {

// A stretch of the calendar in which a server misbehaves, in ticks from the
// plan's first, `to` not included.
struct Spell {
    int from, to;
    Page page = Page::Serving;
    Mail mail = Mail::Accepting;
    bool closesIdle = false; // the SMTP server closes connections idle for five minutes
};

// The first tick of a day's hour.
constexpr int at(int day, int hour = 0) { return day * TicksPerDay + hour * 6; }

struct Plan {
    const char* name;
    int year, month, day, days;
    int stepDay;
    std::vector<Spell> spells;

    Page page(int tick) const
    {
        for (const Spell& s : spells)
            if (tick >= s.from && tick < s.to && s.page != Page::Serving)
                return s.page;
        return Page::Serving;
    }
    Mail mail(int tick) const
    {
        for (const Spell& s : spells)
            if (tick >= s.from && tick < s.to && s.mail != Mail::Accepting)
                return s.mail;
        return Mail::Accepting;
    }
    bool closesIdle(int tick) const
    {
        for (const Spell& s : spells)
            if (tick >= s.from && tick < s.to && s.closesIdle)
                return true;
        return false;
    }
};

// Days count from 0, the plan's first day.
const Plan Year{"year", 2026, 1, 1, 365, 149,
                {{at(44), at(45), Page::Down},
                 {at(100, 6), at(100, 6) + 2, Page::Silent},
                 {at(100, 7), at(100, 7) + 2, Page::Serving, Mail::Silent},
                 {at(199), at(202), Page::Serving, Mail::Temporary},
                 {at(202), at(206), Page::Serving, Mail::Permanent},
                 {at(202), at(207), Page::Serving, Mail::Accepting, true},
                 {at(249), at(250), Page::Resetting},
                 {at(250), at(251), Page::Serving, Mail::Resetting}}};
const Plan Week{"week", 2026, 3, 26, 7, 1,
                {{at(0, 6), at(0, 6) + 2, Page::Silent},
                 {at(0, 7), at(0, 7) + 2, Page::Serving, Mail::Silent},
                 {at(2), at(3), Page::Down},
                 {at(4), at(5), Page::Serving, Mail::Temporary},
                 {at(5), at(5, 12), Page::Serving, Mail::Permanent},
                 {at(5), at(6), Page::Serving, Mail::Accepting, true},
                 {at(6), at(7), Page::Resetting}}};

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
                              : m_pageState == Page::Silent             ? "page server silent"
                              : m_mailState == Mail::Temporary          ? "SMTP 4xx"
                              : m_mailState == Mail::Permanent          ? "SMTP 5xx"
                              : m_mailState == Mail::Silent             ? "SMTP server silent"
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
        planTick(tick, m_plan.page(tick), m_plan.mail(tick), m_plan.stepDay);
        const std::int64_t due = m_started + std::int64_t(tick + 1) * Interval;
        const auto ended = [&] { return m_lines.size() >= tick + 2 || m_relay.state() != QProcess::Running; };
        reachTick(tick, due, ended);
        const std::time_t from = std::time_t(wallAt(std::min(due, m_runAt)) / Second);
        sitOutSilence(tick, ended);
        if (!waitUntil(ended, 120s)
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
        if (m_plan.closesIdle(tick))
            closeIdle(tick, due + Interval);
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
    // The calendar's spells did what they are there for.
    int pageSilent = 0, mailSilent = 0;
    bool refusedWhileClosing = false;
    for (int tick = 0; tick < m_ticks; ++tick) {
        pageSilent += m_plan.page(tick) == Page::Silent;
        mailSilent += m_plan.page(tick) == Page::Serving && m_plan.mail(tick) == Mail::Silent;
        refusedWhileClosing = refusedWhileClosing
            || (m_plan.closesIdle(tick) && m_plan.page(tick) == Page::Serving
                && (m_plan.mail(tick) == Mail::Temporary || m_plan.mail(tick) == Mail::Permanent));
    }
    if (m_pageSilence.runs != pageSilent || m_mailSilence.runs != mailSilent)
        odd(m_ticks, "runs timed out against the silent servers: " + std::to_string(m_pageSilence.runs) + " and "
                         + std::to_string(m_mailSilence.runs) + " where " + std::to_string(pageSilent) + " and "
                         + std::to_string(mailSilent) + " were due");
    if (refusedWhileClosing && m_idleClosed == 0)
        odd(m_ticks, "no refused run left a connection for the server to close when idle");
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
