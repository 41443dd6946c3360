// The window (build/brevano) under Xvfb through a simulated month at the
// shortest interval, its clocks driven through the timewarp preload as the
// relay's year is (relay_year.cpp), against loopback page and SMTP servers.
//
//   window_month WINDOW_EXE TIMEWARP_SO
//
// Runs inside a network namespace of its own (in_netns.sh). 15 March to 13
// April 2026, 4,320 ticks, across the change to summer time: the page server
// down for a day, three days of SMTP refusals (4xx, then 5xx) with the wall
// clock stepped back an hour at 10:00 and forward at 16:00 on the middle one,
// a day on which the page server resets every connection and one on which
// the SMTP server does, and a restart of the SMTP server every 50 ticks.
// Checked from outside: one message per tick whose page came and whose mail
// server took it, with that tick's quote, and no other; each Date and
// Message-ID; the caption's time after each message; never more than the
// window and three boxes; the topmost box's counting line, its count and
// its two times, read with Ctrl+C just after the clock went back and at the
// end of each spell of failures; resident memory, descriptors and threads at
// day 1, 7 and 30. Prints a table; exit status 0 when all holds.

#include "tests/soak/soak_rig.h"
#include "tests/soak/x_view.h"
#include "tests/ui/x_clipboard.h"
#include "tests/ui/x_close.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QProcess>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <optional>

using namespace brevano::test;
using namespace brevano::test::soak;
using namespace std::chrono_literals;

namespace {

constexpr int Days = 30;
constexpr int PageDownDay = 3, RefuseFrom = 8, StepDay = 9, PageResetDay = 20, SmtpResetDay = 21;

Page pageOn(int day)
{
    return day == PageDownDay ? Page::Down : day == PageResetDay ? Page::Resetting : Page::Serving;
}

Mail mailOn(int day)
{
    if (day == SmtpResetDay)
        return Mail::Resetting;
    if (day == RefuseFrom || day == RefuseFrom + 1)
        return Mail::Temporary;
    return day == RefuseFrom + 2 ? Mail::Permanent : Mail::Accepting;
}

// A first short spell in the small hours of day 1, so that what the first
// boxes load once (their icon, glyphs, style) is in the day-1 baseline.
Mail mailAt(int tick)
{
    const int slot = tick % TicksPerDay;
    return tick < TicksPerDay && slot >= 6 && slot < 12 ? Mail::Temporary : mailOn(tick / TicksPerDay);
}

// A failure's moment, from and to, as the window's clock read it.
struct Moment {
    std::time_t from, to;
};

class Month : private SoakRig {
public:
    Month(QString windowExe, QString timewarp)
        : SoakRig("window_month", std::move(timewarp)), m_windowExe(std::move(windowExe))
    {
    }
    ~Month()
    {
        m_x.reset(); // before its server goes
        for (QProcess* p : {&m_window, &m_xvfb})
            if (p->state() != QProcess::NotRunning) {
                p->kill();
                p->waitForFinished(5000);
            }
    }

    int run();

private:
    bool startXvfb();
    bool startWindow();
    std::vector<unsigned long> boxes();
    void checkCountingLine(int tick);
    void closeBoxes(int tick);
    int report();

    int mailCommands() const
    {
        const auto& c = m_smtp->commands();
        return int(std::count_if(c.begin(), c.end(), [](const std::string& line) { return line.rfind("MAIL", 0) == 0; }));
    }

    QString m_windowExe;
    QProcess m_xvfb, m_window;
    std::string m_display;
    std::unique_ptr<XView> m_x;
    unsigned long m_main = 0;
    std::string m_title;

    int m_mostBoxes = 0, m_tooMany = 0, m_countingLines = 0, m_badCounting = 0;
    std::vector<Moment> m_spell; // the failures since the boxes were last closed
    std::vector<std::string> m_countingShown;
};

bool Month::startXvfb()
{
    // -displayfd: the server picks a free display number and tells it on fd 1;
    // -noreset: it does not reset when its last client (a short xdotool) leaves.
    m_xvfb.start(QStringLiteral("Xvfb"), {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"),
                                          QStringLiteral("0"), QStringLiteral("1024x768x24"),
                                          QStringLiteral("-nolisten"), QStringLiteral("tcp"),
                                          QStringLiteral("-noreset")});
    if (!m_xvfb.waitForStarted(10000)
        || !waitUntil([&] { return m_xvfb.canReadLine() || m_xvfb.state() != QProcess::Running; }, 20s))
        return false;
    const QByteArray number = m_xvfb.readLine().trimmed();
    if (number.isEmpty())
        return false;
    m_display = ":" + number.toStdString();
    return waitUntil([&] {
        m_x = std::make_unique<XView>(m_display);
        return m_x->connected();
    }, 20s);
}

bool Month::startWindow()
{
    QProcessEnvironment env = environment();
    env.remove(QStringLiteral("WAYLAND_DISPLAY"));
    env.remove(QStringLiteral("QT_QPA_PLATFORMTHEME"));
    env.insert(QStringLiteral("DISPLAY"), QString::fromStdString(m_display));
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    env.insert(QStringLiteral("HOME"), m_folder.path());
    env.remove(QStringLiteral("XDG_CONFIG_HOME"));
    env.remove(QStringLiteral("XDG_STATE_HOME"));
    m_window.setStandardErrorFile(m_folder.filePath(QStringLiteral("stderr")));
    if (!launch(m_window, env, m_windowExe))
        return false;
    // The timer is armed before the window shows; a skip comes only once it is drawn.
    if (!waitUntil([&] { return !m_x->windowsOf(long(m_window.processId())).empty(); }, 60s))
        return false;
    m_started = fakeMonotonic();
    m_main = m_x->windowsOf(long(m_window.processId())).front();
    m_title = m_x->title(m_main);
    pause(1000ms);
    return m_title == "Brevano by Orvik";
}

std::vector<unsigned long> Month::boxes()
{
    std::vector<unsigned long> all = m_x->windowsOf(long(m_window.processId()));
    all.erase(std::remove(all.begin(), all.end(), m_main), all.end());
    return all;
}

// Ctrl+C on the topmost box: its text, and under it the counting line,
// "and N more failures since T1, the last at T2: ...".
void Month::checkCountingLine(int tick)
{
    const std::vector<unsigned long> shown = boxes();
    if (shown.size() != 3 || m_spell.size() < 4)
        return;
    QProcess xdotool;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), QString::fromStdString(m_display));
    xdotool.setProcessEnvironment(env);
    xdotool.start(QStringLiteral("xdotool"), {QStringLiteral("windowfocus"), QStringLiteral("--sync"),
                                              QString::number(shown.back()), QStringLiteral("key"),
                                              QStringLiteral("ctrl+c")});
    xdotool.waitForFinished(20000);
    std::optional<std::string> copied;
    waitUntil([&] { return (copied = clipboardText(m_display)).has_value(); }, 10s);
    ++m_countingLines;
    const std::string text = copied.value_or("");
    const auto at = text.rfind("\nand ");
    int count = 0;
    char since[16] = {}, last[16] = {};
    const bool reads = at != std::string::npos
        && std::sscanf(text.c_str() + at + 1, "and %d more failures since %8[0-9:], the last at %8[0-9:]:", &count,
                       since, last)
            == 3;
    auto within = [](const std::string& shownTime, const Moment& m) { return clockShows(shownTime, m.from, m.to); };
    m_countingShown.push_back(at == std::string::npos ? text : text.substr(at + 1));
    if (!reads || count != int(m_spell.size()) - 3 || !within(since, m_spell[3]) || !within(last, m_spell.back())) {
        ++m_badCounting;
        odd(tick, "counting line after " + std::to_string(m_spell.size()) + " failures (the fourth at "
                      + localClock(m_spell[3].from) + ", the last at " + localClock(m_spell.back().from)
                      + "): " + text);
    }
}

void Month::closeBoxes(int tick)
{
    for (int round = 0; round < 3; ++round) {
        const std::vector<unsigned long> shown = boxes();
        if (shown.empty())
            break;
        sendWindowClose(m_display, shown.back());
        const std::size_t before = shown.size();
        waitUntil([&] { return boxes().size() < before; }, 20s);
    }
    if (!boxes().empty())
        odd(tick, "the boxes would not close");
    m_spell.clear();
}

int Month::run()
{
    m_wall.start();
    if (!setUp(2026, 3, 15) || !startXvfb()) {
        std::fprintf(stderr, "window_month: cannot set up the folder, the servers or Xvfb\n");
        return 2;
    }
    if (!startWindow()) {
        std::fprintf(stderr, "window_month: the window did not come up (title '%s')\n", m_title.c_str());
        return 2;
    }
    const int ticks = Days * TicksPerDay;
    for (int tick = 0; tick < ticks; ++tick) {
        planTick(tick, pageOn(tick / TicksPerDay), mailAt(tick), StepDay);
        const bool pageCame = m_pageState == Page::Serving;
        const bool accepted = sends();
        const int mailBefore = mailCommands(), resetsBefore = m_smtpResetter.connections;
        const std::size_t boxesBefore = boxes().size();
        skipTo(m_started + std::int64_t(tick + 1) * Interval + 300000000);
        const std::time_t from = std::time_t(fakeWall() / Second);
        bool ended = true;
        if (accepted) {
            ended = waitUntil([&] {
                return m_smtp->messages().size() > m_messagesSeen && m_x->title(m_main) != m_title;
            }, 60s);
        } else if (!pageCame) {
            pause(60ms); // refused or reset at once; the window stays silent
        } else {
            ended = waitUntil([&] {
                return m_mailState == Mail::Resetting ? m_smtpResetter.connections > resetsBefore
                                                      : mailCommands() > mailBefore;
            }, 60s);
            // The box, while there is room for one; else the count in the topmost.
            waitUntil([&] { return boxes().size() > boxesBefore; }, boxesBefore < 3 ? 10000ms : 60ms);
        }
        if (!ended)
            odd(tick, "the run did not end within 60 s");
        const std::time_t to = std::time_t(fakeWall() / Second) + 1;
        if (m_window.state() != QProcess::Running) {
            odd(tick, "the window ended");
            break;
        }
        if (pageCame && !accepted)
            m_spell.push_back({from, to});
        checkMessages(tick, from, to);

        if (accepted) {
            m_title = m_x->title(m_main);
            const std::string prefix = "Last SMS at ";
            if (m_title.rfind(prefix, 0) != 0 || m_title.size() != prefix.size() + 8
                || !clockShows(m_title.substr(prefix.size()), from, to)) {
                ++m_badCaption;
                odd(tick, "caption '" + m_title + "' for a moment from " + localClock(from) + " to " + localClock(to));
            }
        }

        const std::size_t shown = boxes().size();
        m_mostBoxes = std::max(m_mostBoxes, int(shown));
        if (shown > 3) {
            ++m_tooMany;
            odd(tick, std::to_string(shown) + " boxes");
        }
        // The count just after the clock went back, and at the end of each spell.
        const int day = tick / TicksPerDay;
        const bool spellEnds = !m_spell.empty() && (tick + 1 == ticks || mailAt(tick + 1) == Mail::Accepting);
        if ((day == StepDay && tick % TicksPerDay == 61) || spellEnds) {
            checkCountingLine(tick);
            if (spellEnds)
                closeBoxes(tick);
        }
        ++m_ticks;
        if ((tick + 1) % TicksPerDay == 0) {
            const int done = (tick + 1) / TicksPerDay;
            if (done == 1 || done == 7)
                sample(m_window.processId(), done);
            if (done % 5 == 0) {
                sample(m_window.processId(), done);
                std::fprintf(stderr, "window_month: day %d, %.0f s, %.2f MiB resident\n", done,
                             m_wall.elapsed() / 1000.0, m_samples.back().rssKiB / 1024.0);
                if (done != 30)
                    m_samples.pop_back();
            }
        }
    }
    sendWindowClose(m_display, m_main);
    if (!m_window.waitForFinished(10000) || m_window.exitCode() != 0)
        odd(m_ticks, "the window did not end with status 0 when closed");
    return report();
}

int Month::report()
{
    std::printf("window_month: %d days from 2026-03-15, TZ=Europe/Warsaw, interval 600000 ms\n", Days);
    printCounts();
    std::printf("| most boxes at once | %d |\n| ticks with more than three | %d |\n", m_mostBoxes, m_tooMany);
    std::printf("| counting lines read | %d |\n| counting lines wrong | %d |\n", m_countingLines, m_badCounting);
    std::vector<std::string> notes;
    for (const std::string& line : m_countingShown)
        notes.push_back("counting line: " + line);
    printTail(notes);
    const bool ok = held(Days * TicksPerDay) && m_tooMany == 0 && m_badCounting == 0 && m_countingLines > 0;
    return finish(ok, "window_month");
}

} // namespace

int main(int argc, char** argv)
{
    ::setenv("TZ", "Europe/Warsaw", 1);
    ::tzset();
    QCoreApplication application(argc, argv);
    if (argc != 3) {
        std::fprintf(stderr, "usage: window_month WINDOW_EXE TIMEWARP_SO\n");
        return 2;
    }
    Month month(QFileInfo(QString::fromLocal8Bit(argv[1])).absoluteFilePath(),
                QFileInfo(QString::fromLocal8Bit(argv[2])).absoluteFilePath());
    return month.run();
}
