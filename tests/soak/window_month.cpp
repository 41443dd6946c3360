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

#include "tests/smtp/fake_smtp_server.h"
#include "tests/soak/soak_common.h"
#include "tests/soak/x_view.h"
#include "tests/support/built_in_page.h"
#include "tests/ui/x_clipboard.h"
#include "tests/ui/x_close.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <fcntl.h>
#include <functional>
#include <optional>
#include <memory>
#include <sys/mman.h>

using namespace brevano::test;
using namespace brevano::test::soak;
using namespace std::chrono_literals;

namespace {

constexpr int Days = 30;
constexpr int RestartEvery = 50;
constexpr int PageDownDay = 3, RefuseFrom = 8, StepDay = 9, PageResetDay = 20, SmtpResetDay = 21;

enum class Page { Serving, Down, Resetting };
enum class Mail { Accepting, Temporary, Permanent, Resetting };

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

struct Sample {
    int day;
    long rssKiB, fds, threads;
};

// A failure's moment, from and to, as the window's clock read it.
struct Moment {
    std::time_t from, to;
};

class Month {
public:
    Month(QString windowExe, QString timewarp) : m_windowExe(std::move(windowExe)), m_timewarp(std::move(timewarp))
    {
        m_heartbeat.setInterval(1);
        m_heartbeat.start();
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
    bool setUp();
    bool startXvfb();
    bool startWindow();
    void planTick(int tick);
    void setPage(Page state);
    void setMail(Mail state);
    bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit);
    void pause(std::chrono::milliseconds how);
    std::vector<unsigned long> boxes();
    void checkCountingLine(int tick);
    void closeBoxes(int tick);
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
    int mailCommands() const
    {
        const auto& c = m_smtp->commands();
        return int(std::count_if(c.begin(), c.end(), [](const std::string& line) { return line.rfind("MAIL", 0) == 0; }));
    }

    QString m_windowExe, m_timewarp;
    QTemporaryDir m_folder;
    std::int64_t* m_control = nullptr;
    QTimer m_heartbeat;
    QProcess m_xvfb, m_window;
    std::string m_display;
    std::unique_ptr<XView> m_x;
    unsigned long m_main = 0;
    std::string m_title;

    FakePageServer m_page;
    quint16 m_pagePort = 0;
    Resetter m_pageResetter;
    std::unique_ptr<FakeSmtpServer> m_smtp;
    quint16 m_smtpPort = 0;
    Resetter m_smtpResetter;
    std::size_t m_messagesSeen = 0;
    Page m_pageState = Page::Serving;
    Mail m_mailState = Mail::Accepting;
    bool m_stepped = false;

    std::int64_t m_started = 0;
    int m_ticks = 0, m_expected = 0, m_received = 0, m_doubled = 0, m_lost = 0, m_stray = 0;
    int m_badCaption = 0, m_restarts = 0, m_mostBoxes = 0, m_tooMany = 0, m_countingLines = 0, m_badCounting = 0;
    std::vector<Moment> m_spell; // the failures since the boxes were last closed
    Ledger m_ledger;
    std::vector<Sample> m_samples;
    std::vector<std::string> m_oddities;
    std::vector<std::string> m_countingShown;
    int m_oddCount = 0;
    QElapsedTimer m_wall;
};

bool Month::waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit)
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

void Month::pause(std::chrono::milliseconds how)
{
    QElapsedTimer clock;
    clock.start();
    waitUntil([&] { return clock.elapsed() >= how.count(); }, how + 1s);
}

bool Month::setUp()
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
    const std::time_t first = localMidnight(2026, 3, 15);
    m_control[1] = (std::int64_t(first) * Second - Interval) - clockNs(CLOCK_REALTIME);

    const QString whyNot = serveBuiltInPage(m_page);
    if (!whyNot.isEmpty()) {
        std::fprintf(stderr, "window_month: %s\n", qPrintable(whyNot));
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
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove(QStringLiteral("WAYLAND_DISPLAY"));
    env.remove(QStringLiteral("QT_QPA_PLATFORMTHEME"));
    env.insert(QStringLiteral("DISPLAY"), QString::fromStdString(m_display));
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    env.insert(QStringLiteral("TZ"), QStringLiteral("Europe/Warsaw"));
    env.insert(QStringLiteral("LC_ALL"), QStringLiteral("C.UTF-8"));
    env.insert(QStringLiteral("HOME"), m_folder.path());
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_folder.path());
    env.remove(QStringLiteral("XDG_CONFIG_HOME"));
    env.remove(QStringLiteral("XDG_STATE_HOME"));
    env.insert(QStringLiteral("LD_PRELOAD"), m_timewarp);
    env.insert(QStringLiteral("BREVANO_TIMEWARP"), m_folder.filePath(QStringLiteral("timewarp")));
    const QString asan = env.value(QStringLiteral("ASAN_OPTIONS"));
    env.insert(QStringLiteral("ASAN_OPTIONS"),
               (asan.isEmpty() ? QString() : asan + QLatin1Char(':')) + QStringLiteral("verify_asan_link_order=0"));
    m_window.setProcessEnvironment(env);
    m_window.setWorkingDirectory(m_folder.path());
    m_window.setStandardOutputFile(QProcess::nullDevice());
    m_window.setStandardErrorFile(m_folder.filePath(QStringLiteral("stderr")));
    m_window.start(m_windowExe, {});
    if (!m_window.waitForStarted(10000))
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

void Month::setPage(Page state)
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

void Month::setMail(Mail state)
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

void Month::planTick(int tick)
{
    const int day = tick / TicksPerDay;
    if (tick > 0 && tick % RestartEvery == 0) {
        m_smtp.reset();
        m_smtp = std::make_unique<FakeSmtpServer>();
        m_messagesSeen = 0;
        ++m_restarts;
    }
    setPage(pageOn(day));
    setMail(mailAt(tick));
    m_page.setAnswer("/notowania/ind_warset.shtml",
                     FakePageServer::page(QByteArray("<html><body><p>WIG20 opened portfolio: ")
                                          + QByteArray::fromStdString(quoteOf(tick)) + "</p></body></html>"));
    if (day == StepDay && tick % TicksPerDay == 60) {
        stepWall(-3600 * Second);
        m_stepped = true;
    }
    if (day == StepDay && tick % TicksPerDay == 96) {
        stepWall(3600 * Second);
        m_stepped = false;
    }
}

void Month::odd(int tick, const std::string& what)
{
    if (++m_oddCount <= 20)
        m_oddities.push_back("tick " + std::to_string(tick) + ": " + what);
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
    auto within = [](const std::string& shownTime, const Moment& m) {
        for (std::time_t t = m.from; t <= m.to; ++t)
            if (localClock(t) == shownTime)
                return true;
        return false;
    };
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

void Month::sample(int day)
{
    const QString proc = QStringLiteral("/proc/%1/").arg(m_window.processId());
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

int Month::run()
{
    m_wall.start();
    if (!setUp() || !startXvfb()) {
        std::fprintf(stderr, "window_month: cannot set up the folder, the servers or Xvfb\n");
        return 2;
    }
    if (!startWindow()) {
        std::fprintf(stderr, "window_month: the window did not come up (title '%s')\n", m_title.c_str());
        return 2;
    }
    const int ticks = Days * TicksPerDay;
    for (int tick = 0; tick < ticks; ++tick) {
        planTick(tick);
        const bool pageCame = m_pageState == Page::Serving;
        const bool accepted = pageCame && m_mailState == Mail::Accepting;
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
        m_expected += accepted;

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

        if (accepted) {
            m_title = m_x->title(m_main);
            const std::string prefix = "Last SMS at ";
            bool right = m_title.rfind(prefix, 0) == 0 && m_title.size() == prefix.size() + 8;
            if (right) {
                right = false;
                for (std::time_t t = from; t <= to && !right; ++t)
                    right = localClock(t) == m_title.substr(prefix.size());
            }
            if (!right) {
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
                sample(done);
            if (done % 5 == 0) {
                sample(done);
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
    const double seconds = m_wall.elapsed() / 1000.0;
    std::printf("window_month: %d days from 2026-03-15, TZ=Europe/Warsaw, interval 600000 ms\n", Days);
    std::printf("| what | count |\n|---|---|\n");
    std::printf("| ticks | %d |\n| messages expected | %d |\n| messages received | %d |\n", m_ticks, m_expected,
                m_received);
    std::printf("| doubled (more than one on a tick) | %d |\n| lost | %d |\n"
                "| messages on a tick that should send none | %d |\n",
                m_doubled, m_lost, m_stray);
    m_ledger.print();
    std::printf("| caption time wrong | %d |\n| most boxes at once | %d |\n| ticks with more than three | %d |\n",
                m_badCaption, m_mostBoxes, m_tooMany);
    std::printf("| counting lines read | %d |\n| counting lines wrong | %d |\n| SMTP server restarts | %d |\n",
                m_countingLines, m_badCounting, m_restarts);
    std::printf("\n| day | RSS | descriptors | threads |\n|---|---|---|---|\n");
    for (const Sample& s : m_samples)
        std::printf("| %d | %.2f MiB | %ld | %ld |\n", s.day, s.rssKiB / 1024.0, s.fds, s.threads);
    if (!MeasureMemory)
        std::printf("(resident memory not checked under AddressSanitizer)\n");
    std::printf("\nwall time %.0f s (%.1f ms a tick)\n", seconds, m_ticks ? seconds * 1000 / m_ticks : 0.0);
    for (const std::string& line : m_countingShown)
        std::printf("counting line: %s\n", line.c_str());
    for (const auto& [kind, example] : m_ledger.examples)
        std::printf("example, %s: %s\n", kind.c_str(), example.c_str());
    for (const std::string& o : m_oddities)
        std::printf("ODD %s\n", o.c_str());
    bool flat = !m_samples.empty();
    for (const Sample& s : m_samples)
        flat = flat && (!MeasureMemory || s.rssKiB <= m_samples[0].rssKiB + 1024) && s.fds <= m_samples[0].fds + 2;
    const bool ok = m_ticks == Days * TicksPerDay && m_received == m_expected && m_doubled == 0 && m_lost == 0
        && m_stray == 0 && m_ledger.clean() && m_badCaption == 0 && m_tooMany == 0 && m_badCounting == 0
        && m_countingLines > 0 && m_oddCount == 0 && flat;
    if (!ok) {
        // Kept for a look: data.dat, the control file, a core if one was dumped.
        m_folder.setAutoRemove(false);
        std::printf("the folder is kept: %s\n", qPrintable(m_folder.path()));
    }
    std::printf("window_month: %s\n", ok ? "all checks hold" : "FAILED");
    return ok ? 0 : 1;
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
