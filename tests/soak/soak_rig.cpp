/*
 * Takes another program through days of simulated time by sharing three 64-bit words with a
 * library preloaded into it: the skip and the wall step, written here, and the deadline the
 * program's side writes back. setUp() must succeed before the clocks or servers are used, since it
 * maps those words and settles the two ports. Within a tick the steps build on one another:
 * planTick() puts the servers in their states, reachTick() moves the clocks to the run,
 * sitOutSilence() jumps an unanswered wait and checkMessages() judges what arrived. Counts and
 * oddities gather in members from which held() draws the verdict.
 */
#include "tests/soak/soak_rig.h"

#include "tests/support/built_in_page.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>

#include <cstdio>
#include <tuple>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

using namespace std::chrono_literals;

namespace brevano::test::soak {

namespace {

constexpr int RestartEvery = 50;
// Real time for a program whose timer is due to start its run: a poll slice
// of the preload, a look-up of the page's host and a loopback connection;
// and for one just done with a run to go back to waiting for its timer.
constexpr auto Glance = 15ms;

// The sign is kept for positive values too, so early and late read apart: 1500000000 ns gives
// "+1500.0 ms". The largest 64-bit value needs 19 characters, well within the buffer.
std::string milliseconds(std::int64_t ns)
{
    char text[32];
    std::snprintf(text, sizeof text, "%+.1f ms", double(ns) / 1e6);
    return text;
}

} // namespace

SoakRig::SoakRig(std::string name, QString timewarp) : m_name(std::move(name)), m_timewarp(std::move(timewarp))
{
    // waitUntil() blocks in processEvents() until some event comes. Without this timer a quiet
    // spell would hold it there past its limit, and changes in the shared words, which raise no
    // event, would go unseen.
    m_heartbeat.setInterval(1);
    m_heartbeat.start();
    // The silent servers stamp connections on the skipped clock, so that sitOutSilence() can
    // compare them with the program's deadlines. The clock reads m_control, which is null until
    // setUp() has mapped it.
    m_pageSilent.clock = m_smtpSilent.clock = [this] { return fakeMonotonic(); };
}

bool SoakRig::setUp(int year, int month, int day)
{
    if (!m_folder.isValid())
        return false;
    const QString control = m_folder.filePath(QStringLiteral("timewarp"));
    const int fd = ::open(QFile::encodeName(control).constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    // Growing the new file fills it with zeros: no skip, no step, no wait. The mapping needs these
    // bytes behind it, as touching a page beyond the end of a file raises SIGBUS.
    if (fd < 0 || ::ftruncate(fd, 24) != 0)
        return false;
    // Shared, so that stores here reach the program's mapping of the same file and its deadline
    // comes back. The mapping outlives the descriptor, which can be closed at once.
    void* map = ::mmap(nullptr, 24, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close(fd);
    if (map == MAP_FAILED)
        return false;
    m_control = static_cast<std::int64_t*>(map);
    const std::time_t first = localMidnight(year, month, day);
    // The skip is still 0, so real time plus this step reads one Interval before the first
    // midnight. A plain store will do because the program has not been started yet.
    m_control[1] = (std::int64_t(first) * Second - Interval) - clockNs(CLOCK_REALTIME);

    const QString whyNot = serveBuiltInPage(m_page);
    if (!whyNot.isEmpty()) {
        std::fprintf(stderr, "%s: %s\n", m_name.c_str(), qPrintable(whyNot));
        return false;
    }
    // The port is chosen once and kept: setPage() has whichever server stands in for the page
    // listen on this same number.
    m_pagePort = m_page.serverPort();
    m_smtp = std::make_unique<FakeSmtpServer>();
    if (!m_smtp->start())
        return false;
    m_smtpPort = m_smtp->port();

    QByteArray settings = settingsFor(m_smtpPort);
    // replace() changes nothing when the text is absent, so this relies on settingsFor() writing
    // exactly 900000.
    settings.replace("900000", "600000");
    QFile file(m_folder.filePath(QStringLiteral("data.dat")));
    return file.open(QIODevice::WriteOnly) && file.write(settings) == settings.size();
}

QProcessEnvironment SoakRig::environment() const
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("TZ"), QStringLiteral("Europe/Warsaw"));
    env.insert(QStringLiteral("LC_ALL"), QStringLiteral("C.UTF-8"));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_folder.path());
    env.insert(QStringLiteral("LD_PRELOAD"), m_timewarp);
    // Under AddressSanitizer the preload comes before its runtime, on purpose.
    const QString asan = env.value(QStringLiteral("ASAN_OPTIONS"));
    // Options already set are kept in front: "detect_leaks=0" becomes
    // "detect_leaks=0:verify_asan_link_order=0".
    env.insert(QStringLiteral("ASAN_OPTIONS"),
               (asan.isEmpty() ? QString() : asan + QLatin1Char(':')) + QStringLiteral("verify_asan_link_order=0"));
    // This must name the file setUp() mapped; with another one the program's clocks would not
    // follow skipTo() and stepWall().
    env.insert(QStringLiteral("BREVANO_TIMEWARP"), m_folder.filePath(QStringLiteral("timewarp")));
    return env;
}

bool SoakRig::launch(QProcess& program, const QProcessEnvironment& env, const QString& exe)
{
    program.setProcessEnvironment(env);
    program.setWorkingDirectory(m_folder.path());
    program.setStandardOutputFile(QProcess::nullDevice());
    program.start(exe, {});
    return program.waitForStarted(10000);
}

// The limit is real time: the preload is put into the program's environment, not the rig's, so a
// skip does not shorten it. `done` is asked before the clock, so a condition that already holds
// succeeds without handling events, and one that comes true during the last events still counts.
// It may be called many times.
bool SoakRig::waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit)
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

// Events go on being handled meanwhile, so the servers keep answering. The extra second in the
// limit leaves it to the condition to end the pause.
void SoakRig::pause(std::chrono::milliseconds how)
{
    QElapsedTimer clock;
    clock.start();
    waitUntil([&] { return clock.elapsed() >= how.count(); }, how + 1s);
}

// Moves forward or not at all: with the clock at 100 s, a target of 700 s adds 600 s to the skip,
// and a target of 90 s does nothing. The wall clock moves along, since it includes the skip.
// Reading the old skip plainly is enough because the preload writes just the third word; the
// release store pairs with its acquire load.
void SoakRig::skipTo(std::int64_t monotonic)
{
    const std::int64_t now = fakeMonotonic();
    if (monotonic > now)
        __atomic_store_n(&m_control[0], m_control[0] + (monotonic - now), __ATOMIC_RELEASE);
}

void SoakRig::stepWall(std::int64_t by)
{
    __atomic_store_n(&m_control[1], m_control[1] + by, __ATOMIC_RELEASE);
}

void SoakRig::planTick(int tick, Page page, Mail mail, int stepDay)
{
    const int day = tick / TicksPerDay;
    if (tick > 0 && tick % RestartEvery == 0) {
        // The old server has to go before the new one can have its port. The new one does not
        // listen yet; setMail() below sees to that, or leaves the port to a failing server. Its
        // message list starts afresh, hence the index going back to 0.
        m_smtp.reset(); // drops every connection it holds
        m_smtp = std::make_unique<FakeSmtpServer>();
        m_messagesSeen = 0;
        ++m_restarts;
    }
    setPage(page);
    setMail(mail);
    // The silent servers' counts run on over the ticks, so sitOutSilence() needs this starting
    // value to tell a new connection from earlier ones. When both are silent the page's count is
    // taken, as the run meets the page first there too.
    m_silentBefore = page == Page::Silent ? m_pageSilent.connections : m_smtpSilent.connections;
    m_page.setAnswer("/notowania/ind_warset.shtml",
                     FakePageServer::page(QByteArray("<html><body><p>WIG20 opened portfolio: ")
                                          + QByteArray::fromStdString(quoteOf(tick)) + "</p></body></html>"));
    // NTP steps the wall clock; the monotonic one goes on.
    if (day == stepDay && tick % TicksPerDay == 60) {
        stepWall(-3600 * Second);
        m_stepped = true;
    }
    // The two steps cancel out, 3600 s back and 3600 s forward, which returns the wall clock to
    // its old offset. In between, m_stepped tells the ledger's check that the wall clock is off.
    if (day == stepDay && tick % TicksPerDay == 96) {
        stepWall(3600 * Second);
        m_stepped = false;
    }
}

void SoakRig::setPage(Page state)
{
    if (state == m_pageState)
        return;
    // The three servers share one port, so all let go of it before one listens. For Page::Down
    // none does, and a connection is refused.
    m_page.close();
    m_pageResetter.close();
    m_pageSilent.close();
    if ((state == Page::Serving && !m_page.listen(QHostAddress::LocalHost, m_pagePort))
        || (state == Page::Resetting && !m_pageResetter.listen(QHostAddress::LocalHost, m_pagePort))
        || (state == Page::Silent && !m_pageSilent.listen(QHostAddress::LocalHost, m_pagePort)))
        odd(m_ticks, "cannot listen again on the page's port");
    m_pageState = state;
}

// Unlike setPage(), this does not return early on an unchanged state: after a restart the new
// server still has to listen and be given its script.
void SoakRig::setMail(Mail state)
{
    m_mailState = state;
    if (state == Mail::Resetting || state == Mail::Silent) {
        m_smtp->close();
        QTcpServer& other = state == Mail::Resetting ? static_cast<QTcpServer&>(m_smtpSilent) : m_smtpResetter;
        QTcpServer& taking = state == Mail::Resetting ? static_cast<QTcpServer&>(m_smtpResetter) : m_smtpSilent;
        // The port must be free before the other server can take it; going straight from resetting
        // to silent, or back, would fail otherwise.
        other.close();
        if (!taking.isListening() && !taking.listen(QHostAddress::LocalHost, m_smtpPort))
            odd(m_ticks, "cannot take the SMTP port for a server that resets or stays silent");
        return;
    }
    m_smtpResetter.close();
    m_smtpSilent.close();
    if (!m_smtp->isListening() && !m_smtp->listen(QHostAddress::LocalHost, m_smtpPort))
        odd(m_ticks, "cannot listen again on the SMTP port");
    // These three states differ just in the reply to MAIL. In SMTP a 4xx code invites a later try
    // and a 5xx code is a final refusal.
    m_smtp->script("MAIL", {state == Mail::Temporary   ? FakeReply{"451 4.3.0 Try again later\r\n"}
                            : state == Mail::Permanent ? FakeReply{"554 5.7.1 Relaying denied\r\n"}
                                                       : FakeReply{"250 2.1.0 OK\r\n"}});
}

// Going straight to `due` would hide an early timer, as its run would show with the clock already
// there and look punctual. So unless the program is seen waiting until at least a second before
// `due`, the clock first stops 1.2 s short: for a moment at 600 s, at 598.8 s.
bool SoakRig::reachTick(int tick, std::int64_t due, const std::function<bool()>& shown)
{
    // Counted over all three page servers, so that a connection shows the run whichever of them
    // holds the port.
    const int before = pageConnections();
    std::int64_t at = 0;
    auto showed = [&] {
        if (at == 0 && (pageConnections() != before || shown()))
            at = fakeMonotonic();
        return at != 0;
    };
    // Its timer is what it waits for between runs; one that would run early
    // is let run, a little over a second early.
    std::int64_t timerAt = 0;
    if (!waitUntil([&] { return (timerAt = programWaitsUntil()) >= due - Second; }, Glance)) {
        skipTo(due - Second - Second / 5);
        waitUntil(showed, Glance);
    }
    if (at == 0) {
        skipTo(due);
        waitUntil(showed, 20s);
    }
    ++m_timedTicks;
    m_runAt = due;
    if (at == 0) {
        ++m_offSchedule;
        odd(tick, "no run within 20 s of its moment");
        return false;
    }
    m_runAt = at;
    const std::int64_t off = at - due;
    m_earliest = m_timedTicks == 1 ? off : std::min(m_earliest, off);
    m_latest = m_timedTicks == 1 ? off : std::max(m_latest, off);
    if (off < -Second || off > Second) {
        ++m_offSchedule;
        odd(tick, "the run began " + milliseconds(off) + " off its moment"
                      + (timerAt ? " (the program's wait before it ended " + milliseconds(timerAt - due) + " off)" : ""));
    }
    return true;
}

void SoakRig::sitOutSilence(int tick, const std::function<bool()>& ended)
{
    const bool page = m_pageState == Page::Silent;
    if (!page && m_mailState != Mail::Silent)
        return;
    Silent& server = page ? m_pageSilent : m_smtpSilent;
    Silence& seen = page ? m_pageSilence : m_mailSilence;
    const std::int64_t limit = page ? PageSilenceLimit : MailSilenceLimit;
    const std::string what = page ? "page" : "SMTP";
    // The wait also stops when the run ends, which may happen without a connection; the second
    // test catches that case as well as the timeout.
    if (!waitUntil([&] { return server.connections > m_silentBefore || ended(); }, 20s)
        || server.connections == m_silentBefore) {
        odd(tick, "no connection to the silent " + what + " server");
        return;
    }
    // A skip before the program has armed its limit would only move the limit.
    const std::int64_t from = server.lastAccepted;
    std::int64_t end = 0;
    auto over = [&] {
        if (end == 0 && ended())
            end = fakeMonotonic();
        return end != 0;
    };
    auto waitsText = [&] {
        const std::int64_t waits = programWaitsUntil();
        return waits ? " (the program waits until " + milliseconds(waits - from) + " from the connection)" : std::string();
    };
    std::int64_t armed = 0;
    // For the page's 30 s the program's wait must reach at least 29 s past the connection. Asking
    // over() first lets a run that has already ended through to be measured.
    if (!waitUntil([&] { return over() || (armed = programWaitsUntil()) >= from + limit - Second; }, 2s)) {
        odd(tick, "with a silent " + what + " server the program keeps no limit near " + std::to_string(limit / Second)
                      + " s" + waitsText());
        return;
    }
    if (end == 0) {
        // Stops a fifth of a second short and lets the rest pass for real: a deadline at 30 s
        // gives 29.8 s. The minimum keeps a program that waits too long from being carried past
        // the expected limit, so its lateness still shows.
        skipTo(std::min(armed, from + limit) - Second / 5);
        waitUntil(over, 10s);
    }
    if (end == 0) {
        odd(tick, "the run against the silent " + what + " server did not end within 10 s of its limit" + waitsText());
        return;
    }
    const std::int64_t took = end - from;
    // The first run sets both ends; the initial 0 would otherwise remain the shortest for good.
    seen.shortest = seen.runs == 0 ? took : std::min(seen.shortest, took);
    seen.longest = seen.runs == 0 ? took : std::max(seen.longest, took);
    ++seen.runs;
    if (took < limit - Second || took > limit + Second)
        odd(tick, "the run against the silent " + what + " server ended " + milliseconds(took - limit)
                      + " off its limit");
}

void SoakRig::closeIdle(int tick, std::int64_t nextDue)
{
    const std::int64_t at = fakeMonotonic() + 300 * Second;
    // The two seconds kept free before the next moment match the longest wait below, so that the
    // hang-up does not run into the next tick's run.
    if (m_smtp->openConnections() == 0 || at > nextDue - 2 * Second)
        return;
    skipTo(at);
    m_smtp->hangUp("421 4.4.2 fake.test Idle for too long, closing the connection\r\n");
    ++m_idleClosed;
    if (!waitUntil([&] { return m_smtp->openConnections() == 0; }, 2s))
        odd(tick, "the program kept its side of a connection the SMTP server closed");
}

void SoakRig::checkMessages(int tick, std::time_t from, std::time_t to)
{
    const bool accepted = sends();
    m_expected += accepted;
    const auto& messages = m_smtp->messages();
    // m_messagesSeen marks where the last check stopped in the server's growing list, so the
    // difference is what this tick brought.
    const std::size_t arrived = messages.size() - m_messagesSeen;
    m_received += int(arrived);
    if (accepted && arrived == 0) {
        ++m_lost;
        odd(tick, "no message");
    }
    // With 3 messages on a sending tick 2 count as doubled; on a tick that should send none all 3
    // are stray.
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

// Figures that cannot be read stay 0, as when the process is gone. From "VmRSS:   12345 kB" the
// first word after the label is taken, 12345.
void SoakRig::sample(qint64 pid, int day)
{
    const QString proc = QStringLiteral("/proc/%1/").arg(pid);
    QFile status(proc + QStringLiteral("status"));
    Sample s{day, 0, 0, 0};
    if (status.open(QIODevice::ReadOnly))
        for (const QByteArray& line : status.readAll().split('\n')) {
            if (line.startsWith("VmRSS:"))
                s.rssKiB = line.mid(6).trimmed().split(' ').value(0).toLong();
            if (line.startsWith("Threads:"))
                s.threads = line.mid(8).trimmed().toLong();
        }
    // Descriptors of sockets and pipes appear as links to no existing path, which QDir lists only
    // with the System flag.
    s.fds = long(QDir(proc + QStringLiteral("fd")).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot).size());
    m_samples.push_back(s);
}

void SoakRig::odd(int tick, const std::string& what)
{
    // Counting goes on beyond the 20 that are kept and printed, and a single one is enough to make
    // held() fail.
    if (++m_oddCount > 20)
        return;
    m_oddities.push_back("tick " + std::to_string(tick) + ": " + what);
    // As it happens too, for whoever watches a long run.
    std::fprintf(stderr, "%s: tick %d: %s\n", m_name.c_str(), tick, what.c_str());
}

void SoakRig::printCounts() const
{
    std::printf("| what | count |\n|---|---|\n");
    std::printf("| ticks | %d |\n| messages expected | %d |\n| messages received | %d |\n", m_ticks, m_expected,
                m_received);
    std::printf("| doubled (more than one on a tick) | %d |\n| lost | %d |\n"
                "| messages on a tick that should send none | %d |\n",
                m_doubled, m_lost, m_stray);
    m_ledger.print();
    std::printf("| caption time wrong | %d |\n", m_badCaption);
}

void SoakRig::printTail(const std::vector<std::string>& notes) const
{
    // Real time, from an m_wall that the rig itself never starts; the driver has to do so before
    // its first tick.
    const double seconds = m_wall.elapsed() / 1000.0;
    std::printf("| SMTP server restarts | %d |\n", m_restarts);
    if (m_timedTicks > 0)
        std::printf("| runs begun more than a second off their moment | %d |\n"
                    "| runs against a silent page server | %d |\n| runs against a silent SMTP server | %d |\n"
                    "| idle SMTP connections closed by the server | %d |\n",
                    m_offSchedule, m_pageSilence.runs, m_mailSilence.runs, m_idleClosed);
    std::printf("\n| day | RSS | descriptors | threads |\n|---|---|---|---|\n");
    for (const Sample& s : m_samples)
        std::printf("| %d | %.2f MiB | %ld | %ld |\n", s.day, s.rssKiB / 1024.0, s.fds, s.threads);
    if (!MeasureMemory)
        std::printf("(resident memory not checked under AddressSanitizer)\n");
    std::printf("\nwall time %.0f s (%.1f ms a tick)\n", seconds, m_ticks ? seconds * 1000 / m_ticks : 0.0);
    if (m_timedTicks > 0)
        std::printf("runs began from %s to %s against their moments\n", milliseconds(m_earliest).c_str(),
                    milliseconds(m_latest).c_str());
    // The limit is subtracted from both ends: a run that took 30.004 s against the page's 30 s
    // prints as "+4.0 ms".
    for (const auto& [what, seen, limit] : {std::tuple{"page", m_pageSilence, PageSilenceLimit},
                                            std::tuple{"SMTP", m_mailSilence, MailSilenceLimit}})
        if (seen.runs > 0)
            std::printf("silent %s server: runs ended from %s to %s against the limit of %lld s\n", what,
                        milliseconds(seen.shortest - limit).c_str(), milliseconds(seen.longest - limit).c_str(),
                        static_cast<long long>(limit / Second));
    for (const std::string& note : notes)
        std::printf("%s\n", note.c_str());
    for (const auto& [kind, example] : m_ledger.examples)
        std::printf("example, %s: %s\n", kind.c_str(), example.c_str());
    for (const std::string& o : m_oddities)
        std::printf("ODD %s\n", o.c_str());
}

// Growth is measured against the first sample: at most 1024 KiB more resident memory and two more
// descriptors, while threads are printed but not compared. No samples at all means failure. Equal
// totals alone prove little, since one lost message and one doubled one cancel out, so those are
// tested separately.
bool SoakRig::held(int ticks) const
{
    bool flat = !m_samples.empty();
    for (const Sample& s : m_samples)
        flat = flat && (!MeasureMemory || s.rssKiB <= m_samples[0].rssKiB + 1024) && s.fds <= m_samples[0].fds + 2;
    return m_ticks == ticks && m_received == m_expected && m_doubled == 0 && m_lost == 0 && m_stray == 0
        && m_ledger.clean() && m_badCaption == 0 && m_offSchedule == 0 && m_oddCount == 0 && flat;
}

int SoakRig::finish(bool ok, const std::string& title)
{
    if (!ok) {
        // Kept for a look: data.dat, the control file, a core if one was dumped.
        m_folder.setAutoRemove(false);
        std::printf("the folder is kept: %s\n", qPrintable(m_folder.path()));
    }
    std::printf("%s: %s\n", title.c_str(), ok ? "all checks hold" : "FAILED");
    return ok ? 0 : 1;
}

} // namespace brevano::test::soak
